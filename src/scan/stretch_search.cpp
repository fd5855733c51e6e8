#include "scan/stretch_search.hpp"

#include <algorithm>
#include <cstring>

namespace dapt {
namespace {

// `answer` before any question, or after the buffer moved past it.
constexpr std::ptrdiff_t NO_ANSWER = -1;
// `answer` when the stretch does not fit again before the buffer's end.
constexpr std::ptrdiff_t NO_FIT = PTRDIFF_MAX;

template <int WORDS>
struct State {
  std::uint64_t bits[WORDS];

  void clear() {
    for (int w = 0; w < WORDS; ++w) bits[w] = 0;
  }
  // One byte further: every partial fit grows by one element, a new one
  // starts (if `start`), and those the byte breaks drop out.
  void step(const std::uint64_t (*rows)[256], std::uint8_t byte, bool start) {
    std::uint64_t carry = start ? 1 : 0;
    for (int w = 0; w < WORDS; ++w) {
      const std::uint64_t moved = (bits[w] << 1) | carry;
      carry = bits[w] >> 63;
      bits[w] = moved & rows[w][byte];
    }
  }
  // Keeps the partial fits of fewer than `count` elements, that is those
  // that start no more than `count` bytes before the frontier.
  void keep_below(std::ptrdiff_t count) {
    for (int w = 0; w < WORDS; ++w) {
      const std::ptrdiff_t low = count - std::ptrdiff_t{64} * w;
      if (low <= 0) {
        bits[w] = 0;
      } else if (low < 64) {
        bits[w] &= (std::uint64_t{1} << low) - 1;
      }
    }
  }
  // Some partial fit has got past element `k` (none past the last: a
  // stretch of classes without a literal asks with k = its length).
  bool beyond(int k) const {
    const int word = k / 64;
    if (word >= WORDS) return false;
    if ((bits[word] >> (k % 64)) != 0) return true;
    for (int w = word + 1; w < WORDS; ++w) {
      if (bits[w] != 0) return true;
    }
    return false;
  }
};

// Does the stretch fit at `bytes`? A stretch with classes is read through
// its mask rows.
inline bool fits_at(const Stretch& stretch, const std::uint64_t (*rows)[256],
                    const std::uint8_t* elements, const std::uint8_t* bytes) {
  if (stretch.classes) {
    for (int i = 0; i < stretch.length; ++i) {
      if (((rows[i / 64][bytes[i]] >> (i % 64)) & 1) == 0) return false;
    }
    return true;
  }
  if (!stretch.wild) {
    // The first literal in place, compared here, turns most misses away
    // without a call; a stretch of one byte needs nothing more.
    const int k = stretch.first_literal;
    const int rest = stretch.length - k - 1;
    if (rest < 0) return true;
    if (bytes[k] != elements[k]) return false;
    return rest == 0 ||
           std::memcmp(elements + k + 1, bytes + k + 1, static_cast<std::size_t>(rest)) == 0;
  }
  for (int i = stretch.first_literal; i < stretch.length; ++i) {
    if (elements[i] != ANY_BYTE && elements[i] != bytes[i]) return false;
  }
  return true;
}

// The alternatives of one length that lie in a stretch, each checked as a
// whole where the stretch's elements (their bytes' unions) fit.
struct StretchAlternatives {
  const AlternativeChecks& checks;
  StretchChecks own;
  int from;  // the stretch's first element

  bool pass(const std::uint8_t* fit) const {
    return own.count == 0 || checks_fit(checks, own.first, own.count, from, fit);
  }
};

// A question past the frontier: the nearest fit is often right there. A
// direct look at bytes no earlier look has read answers it at once; true
// when the stretch fits at x (the cursor then says so).
inline bool direct_look(const Stretch& stretch, const std::uint64_t (*rows)[256],
                        const std::uint8_t* elements, const StretchAlternatives& alternatives,
                        StretchCursor& cursor, const std::uint8_t* bytes, std::ptrdiff_t n,
                        std::ptrdiff_t x) {
  if (x <= cursor.frontier || x < cursor.checked || x + stretch.length > n) return false;
  cursor.checked = x + stretch.length;
  if (!fits_at(stretch, rows, elements, bytes + x) || !alternatives.pass(bytes + x)) return false;
  cursor.frontier = x;
  cursor.answer = x;
  std::memset(cursor.state, 0, sizeof cursor.state);
  return true;
}

// The first x' >= x where `stretch` fits wholly in bytes[0, n), or NO_FIT.
template <int WORDS>
std::ptrdiff_t find_fit(const Stretch& stretch, const std::uint64_t (*rows)[256],
                        const StretchAlternatives& alternatives, StretchCursor& cursor,
                        FindAnchorPair find_pair, const std::uint8_t* elements,
                        const std::uint8_t* bytes, std::ptrdiff_t n, std::ptrdiff_t x) {
  if (x <= cursor.answer) return cursor.answer;
  if (direct_look(stretch, rows, elements, alternatives, cursor, bytes, n, x)) return x;
  State<WORDS> state;
  std::ptrdiff_t f = cursor.frontier;
  if (x > f) {
    f = x;
    state.clear();
  } else {
    std::memcpy(state.bits, cursor.state, sizeof state.bits);
    state.keep_below(f - x);
  }
  const int last_word = (stretch.length - 1) / 64;
  const std::uint64_t last_bit = std::uint64_t{1} << ((stretch.length - 1) % 64);
  const int k = stretch.first_literal;
  const std::uint8_t literal = stretch.literal;
  // A partial fit starts only where the stretch's two anchors are in place
  // (or lie past the buffer's end).
  const bool paired = stretch.anchor_count == 2;
  const AnchorByte one = stretch.anchors[0];
  const AnchorByte two = stretch.anchors[1];
  const std::ptrdiff_t reach = std::max(one.offset, two.offset);
  auto may_start = [&](std::ptrdiff_t at) {
    return !paired || at + reach >= n ||
           (bytes[at + one.offset] == one.value && bytes[at + two.offset] == two.value);
  };
  std::ptrdiff_t answer = NO_FIT;
  while (f < n) {
    std::ptrdiff_t until = -1;  // read bytes up to and including this one
    // (A stretch of classes without a literal reads every byte.)
    if (k < stretch.length && !state.beyond(k)) {
      // No partial fit has reached the first literal, so the next fit has
      // that literal at f or later: jump to the next place where it (or,
      // if the stretch has two, its two anchors) is in place.
      std::ptrdiff_t start = 0;
      if (paired) {
        const std::ptrdiff_t from = std::max(f - k, x);
        const std::ptrdiff_t last = n - stretch.length + 1;  // fits start before it
        start = from < last ? find_pair(bytes, from, last, n, one, two) : last;
        // With no fit left, only partial fits at the very end still count
        // (for when the buffer grows).
        until = start >= last ? n - 1 : start + k;
      } else {
        std::ptrdiff_t hit = f;
        const std::ptrdiff_t near = std::min(n, f + 8);
        while (hit < near && bytes[hit] != literal) ++hit;
        if (hit == near && hit < n) {
          const void* found = std::memchr(bytes + hit, literal, static_cast<std::size_t>(n - hit));
          hit = found == nullptr ? n : static_cast<const std::uint8_t*>(found) - bytes;
        }
        // The fit would start k bytes before the literal; with no literal
        // left only the last k bytes can still begin a partial fit.
        start = hit - k;
        until = std::min(hit, n - 1);
      }
      if (start > f) {
        f = start;
        state.clear();
      }
    }
    if (f >= n) break;
    // Read at least to `until`, then on while some partial fit is past the
    // first literal.
    for (;;) {
      state.step(rows, bytes[f], may_start(f));
      ++f;
      // The elements fit; with alternatives among them, the fit counts
      // when their checks pass too (and the reading goes on otherwise).
      if ((state.bits[last_word] & last_bit) != 0 &&
          alternatives.pass(bytes + f - stretch.length)) {
        answer = f - stretch.length;
        break;
      }
      if (f >= n || (f > until && !state.beyond(k))) break;
    }
    if (answer != NO_FIT) break;
  }
  cursor.frontier = f;
  cursor.answer = answer;
  std::memcpy(cursor.state, state.bits, sizeof state.bits);
  return answer;
}

// The first copy of `literal` at or after x (past the cursor's last
// answer) in bytes[0, n), or NO_FIT: the fits of a stretch of one literal.
// Bytes before the frontier hold no copy after the last answer, so the
// look starts at the frontier or later and reads each byte once, as the
// shift-and would; the state stays as the shift-and leaves it: the one
// element matched just before the frontier, or nothing.
std::ptrdiff_t literal_fit(StretchCursor& cursor, std::uint8_t literal, const std::uint8_t* bytes,
                           std::ptrdiff_t n, std::ptrdiff_t x) {
  std::ptrdiff_t hit = std::max(x, cursor.frontier);
  const std::ptrdiff_t near = std::min(n, hit + 8);
  while (hit < near && bytes[hit] != literal) ++hit;
  if (hit == near && hit < n) {
    const void* found = std::memchr(bytes + hit, literal, static_cast<std::size_t>(n - hit));
    hit = found == nullptr ? n : static_cast<const std::uint8_t*>(found) - bytes;
  }
  if (hit == n) {
    cursor.frontier = n;
    cursor.answer = NO_FIT;
    cursor.state[0] = 0;
    return NO_FIT;
  }
  cursor.frontier = hit + 1;
  cursor.answer = hit;
  cursor.state[0] = 1;
  return hit;
}

// The first fit of stretch `s` at or after `x` in bytes[0, n), or NO_FIT,
// from its cursor.
std::ptrdiff_t cursor_fit(const ScanPlan& plan, ScanScratch& scratch, int s,
                          const std::uint8_t* bytes, std::ptrdiff_t n, std::ptrdiff_t x) {
  const Stretch& stretch = plan.shape.stretches[s];
  const std::uint8_t* elements = plan.pattern.elements.data() + stretch.from;
  StretchCursor& cursor = scratch.cursors[s];
  if (stretch.length == 1 && stretch.first_literal == 0) {
    return literal_fit(cursor, stretch.literal, bytes, n, x);
  }
  const StretchRows rows = plan.rows[s];
  const std::uint64_t(*masks)[256] = plan.masks + rows.first;
  const StretchAlternatives alternatives{plan.checks, plan.stretch_checks[s], stretch.from};
  switch (rows.words) {
    case 1:
      return find_fit<1>(stretch, masks, alternatives, cursor, plan.find_pair, elements, bytes, n,
                         x);
    case 2:
      return find_fit<2>(stretch, masks, alternatives, cursor, plan.find_pair, elements, bytes, n,
                         x);
    case 3:
      return find_fit<3>(stretch, masks, alternatives, cursor, plan.find_pair, elements, bytes, n,
                         x);
    default:
      return find_fit<4>(stretch, masks, alternatives, cursor, plan.find_pair, elements, bytes, n,
                         x);
  }
}

std::ptrdiff_t find_fit(const ScanPlan& plan, ScanScratch& scratch, int s,
                        const std::uint8_t* bytes, std::ptrdiff_t n, std::ptrdiff_t x) {
  if (x <= scratch.cursors[s].answer) return scratch.cursors[s].answer;
  return cursor_fit(plan, scratch, s, bytes, n, x);
}

// A candidate `p` that fails because the match would need to reach
// `least`: the next one that might is `least` - window on (E_s only
// grows), and none in this buffer if `least` lies past it.
Attempt failed_at(std::ptrdiff_t p, std::ptrdiff_t n, std::ptrdiff_t window, std::ptrdiff_t least) {
  if (least > n) return Attempt{0, n};
  return Attempt{0, std::max(p + 1, least - window)};
}

// Sets the mask rows of stretch `s` from `next_row` on.
void set_masks(ScanPlan& plan, int s, int& next_row) {
  const Stretch& stretch = plan.shape.stretches[s];
  StretchRows& rows = plan.rows[s];
  rows.words = (stretch.length + 63) / 64;
  rows.first = next_row;
  next_row += rows.words;
  for (int w = 0; w < rows.words; ++w) {
    std::fill(std::begin(plan.masks[rows.first + w]), std::end(plan.masks[rows.first + w]), 0);
  }
  for (int i = 0; i < stretch.length; ++i) {
    const std::uint8_t element = plan.pattern.elements[stretch.from + i];
    std::uint64_t(&row)[256] = plan.masks[rows.first + i / 64];
    const std::uint64_t bit = std::uint64_t{1} << (i % 64);
    const std::uint16_t c =
        plan.pattern.class_of[static_cast<std::size_t>(stretch.from) + static_cast<std::size_t>(i)];
    if (c != 0) {
      const ByteSet& set = plan.pattern.classes[c - 1U];
      for (int b = 0; b < 256; ++b) {
        if (byte_set_has(set, static_cast<std::uint8_t>(b))) row[b] |= bit;
      }
    } else if (element == ANY_BYTE) {
      for (std::uint64_t& m : row) m |= bit;
    } else {
      row[element] |= bit;
    }
  }
}

// Do the two stretches, of one length and the same element values, have
// the same classes?
bool same_classes(const CompiledPattern& pattern, const Stretch& one, const Stretch& two) {
  if (!one.classes && !two.classes) return true;
  for (int i = 0; i < one.length; ++i) {
    const std::uint16_t a =
        pattern.class_of[static_cast<std::size_t>(one.from) + static_cast<std::size_t>(i)];
    const std::uint16_t b =
        pattern.class_of[static_cast<std::size_t>(two.from) + static_cast<std::size_t>(i)];
    if ((a == 0) != (b == 0) || (a != 0 && pattern.classes[a - 1U] != pattern.classes[b - 1U])) {
      return false;
    }
  }
  return true;
}

// A candidate at or past the end of the last chain: that chain meets none
// of its stretches, and every question the last chain asked lies before
// that end, so it answers none of this candidate's. Each stretch asks its
// cursor and nothing is written down on the way: a failed candidate's chain
// is its cursors' last answers, and after a match the next candidate starts
// past it, so a match leaves no chain.
Attempt fresh_chain(const ScanPlan& plan, ScanScratch& scratch, const std::uint8_t* bytes,
                    std::ptrdiff_t n, std::ptrdiff_t p, std::ptrdiff_t end, std::ptrdiff_t window) {
  const Stretch* stretches = plan.shape.stretches;
  const int count = plan.shape.stretch_count;
  std::ptrdiff_t j = p + stretches[0].length;
  Attempt result{0, 0};
  int s = 1;
  for (; s <= count; ++s) {
    const Stretch& stretch = stretches[s];
    const std::ptrdiff_t x = j + stretch.gap;
    if (x + stretch.length + stretch.rest > end) {
      result = failed_at(p, n, window, x + stretch.length + stretch.rest);
      break;
    }
    const std::ptrdiff_t q = find_fit(plan, scratch, s, bytes, n, x);
    if (q == NO_FIT) {
      result = {0, n};
      break;
    }
    j = q + stretch.length;
    if (j + stretch.rest > end) {
      result = failed_at(p, n, window, j + stretch.rest);
      break;
    }
  }
  StretchChain& chain = scratch.chain;
  if (s > count) {
    chain.reach = -1;
    return {plan.shape.trailing_group ? end - p : j - p, 0};
  }
  chain.ends[0] = p + stretches[0].length;
  for (int k = 1; k < s; ++k) chain.ends[k] = scratch.cursors[k].answer + stretches[k].length;
  chain.reach = s - 1;
  return result;
}

}  // namespace

void prepare_stretch_search(ScanPlan& plan) {
  int next_row = 0;
  if (plan.head_cursor) set_masks(plan, 0, next_row);
  for (int s = 1; s <= plan.shape.stretch_count; ++s) set_masks(plan, s, next_row);
  const std::uint8_t* elements = plan.pattern.elements.data();
  std::fill(std::begin(plan.twin), std::end(plan.twin), -1);
  for (int s = 1; s <= plan.shape.stretch_count; ++s) {
    if (plan.twin[s] >= 0) continue;
    const Stretch& first = plan.shape.stretches[s];
    for (int t = s + 1; t <= plan.shape.stretch_count; ++t) {
      const Stretch& other = plan.shape.stretches[t];
      // Stretches with alternatives are never twins: their checks differ
      // where their elements do not.
      if (other.length == first.length && plan.stretch_checks[s].count == 0 &&
          plan.stretch_checks[t].count == 0 &&
          std::equal(elements + first.from, elements + first.from + first.length,
                     elements + other.from) &&
          same_classes(plan.pattern, first, other)) {
        plan.twin[s] = s;
        plan.twin[t] = s;
      }
    }
  }
}

void reset_stretch_cursors(const ScanPlan& plan, ScanScratch& scratch) {
  for (int s = 0; s <= plan.shape.stretch_count; ++s) {
    scratch.cursors[s] = StretchCursor{-1, NO_ANSWER, -1};
  }
  scratch.chain.reach = -1;
}

void shift_stretch_cursors(const ScanPlan& plan, ScanScratch& scratch, std::ptrdiff_t shift) {
  for (int s = 0; s <= plan.shape.stretch_count; ++s) {
    StretchCursor& cursor = scratch.cursors[s];
    cursor.frontier = std::max<std::ptrdiff_t>(cursor.frontier - shift, -1);
    cursor.checked = std::max<std::ptrdiff_t>(cursor.checked - shift, -1);
    // "No fit before the end" held only for the old end.
    if (cursor.answer == NO_FIT || cursor.answer - shift < 0) {
      cursor.answer = NO_ANSWER;
    } else {
      cursor.answer -= shift;
    }
  }
  // A fit found stays the nearest one when bytes are added after the end,
  // so the last chain still holds for the bytes that stay. Ends that left
  // the buffer go below 0, where no later candidate's chain can meet them.
  StretchChain& chain = scratch.chain;
  for (int s = 0; s <= chain.reach; ++s) chain.ends[s] -= shift;
}

Attempt try_stretches(const ScanPlan& plan, ScanScratch& scratch, const std::uint8_t* bytes,
                      std::ptrdiff_t n, std::ptrdiff_t p, std::ptrdiff_t limit,
                      std::ptrdiff_t window) {
  const std::ptrdiff_t end = p + limit;
  auto failed = [&](std::ptrdiff_t least) { return failed_at(p, n, window, least); };

  const Stretch& head = plan.shape.stretches[0];
  if (p + head.length + head.rest > end) return failed(p + head.length + head.rest);
  if (plan.head_cursor) {
    const std::ptrdiff_t q = find_fit(plan, scratch, 0, bytes, n, p);
    if (q == NO_FIT) return {0, n};
    if (q != p) return {0, q};
  } else if (head.classes) {
    for (int e = 0; e < head.length; ++e) {
      if (!element_matches(plan.pattern, e, bytes[p + e])) return {0, p + 1};
    }
  } else {
    const std::uint8_t* elements = plan.pattern.elements.data();
    for (int e = head.first_literal; e < head.length; ++e) {
      if (elements[e] != ANY_BYTE && elements[e] != bytes[p + e]) return {0, p + 1};
    }
  }
  if (!plan.head_cursor && plan.stretch_checks[0].count > 0 &&
      !checks_fit(plan.checks, plan.stretch_checks[0].first, plan.stretch_checks[0].count, 0,
                  bytes + p)) {
    return {0, p + 1};
  }

  // E_{s+1} depends on E_s alone and the bytes, and the end p + limit only
  // grows from candidate to candidate: once this candidate's chain meets
  // the last one's, the rest of the last chain is this one's too, within
  // the limit, without asking the cursors again. Before that, a question
  // the last chain asked of a later stretch with the same elements has its
  // answer there: both chains ask in increasing order, so one pass over the
  // last chain finds them. The chain is overwritten as this candidate goes,
  // each stretch after it was compared.
  StretchChain& chain = scratch.chain;
  if (chain.reach < 0 || chain.ends[chain.reach] <= p) {
    return fresh_chain(plan, scratch, bytes, n, p, end, window);
  }
  std::ptrdiff_t* ends = chain.ends;
  const int last_reach = chain.reach;
  const Stretch* stretches = plan.shape.stretches;
  std::ptrdiff_t j = p + head.length;
  ends[0] = j;
  chain.reach = 0;
  int t = 2;  // the last chain's next question: stretch t at ends[t - 1] + its gap
  for (int s = 1; s <= plan.shape.stretch_count; ++s) {
    const Stretch& stretch = stretches[s];
    const std::ptrdiff_t x = j + stretch.gap;
    if (x + stretch.length + stretch.rest > end) return failed(x + stretch.length + stretch.rest);
    StretchCursor& cursor = scratch.cursors[s];
    std::ptrdiff_t q = cursor.answer;
    if (x > q) {
      q = NO_ANSWER;
      if (plan.twin[s] >= 0) {
        // ends[t - 1] and ends[t] for t > s still hold the last chain.
        t = std::max(t, s + 1);
        while (t <= last_reach && ends[t - 1] + stretches[t].gap < x) ++t;
        if (t <= last_reach && ends[t - 1] + stretches[t].gap == x &&
            plan.twin[t] == plan.twin[s]) {
          q = ends[t] - stretch.length;
          // The first fit at or after x is so for any question between them.
          cursor.answer = q;
        }
      }
      if (q == NO_ANSWER) q = cursor_fit(plan, scratch, s, bytes, n, x);
    }
    if (q == NO_FIT) return {0, n};
    j = q + stretch.length;
    if (j + stretch.rest > end) return failed(j + stretch.rest);
    if (s <= last_reach && ends[s] == j) {
      s = last_reach;
      j = ends[s];
    } else {
      ends[s] = j;
    }
    chain.reach = s;
  }
  if (plan.shape.trailing_group) return {limit, 0};
  return {j - p, 0};
}

}  // namespace dapt
