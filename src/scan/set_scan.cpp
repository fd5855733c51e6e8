#include "scan/set_scan.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>

#include "pattern/pattern_plan.hpp"
#include "platform/file.hpp"
#include "scan/scan_source.hpp"

namespace dapt {
namespace {

// Start positions taken at a time: the candidates of a chunk are sorted
// together. Fewer when a chunk holds very many (a flood of matches of many
// sequences), so the candidates stay few.
constexpr std::size_t CHUNK_STARTS = 4096;
constexpr std::size_t CHUNK_CANDIDATES = std::size_t{1} << 16;
// The filter's hits a chunk collects at most (a few more at its first
// starts): past them the chunk ends at its last start whose hits are all in,
// and the next one begins there. Keeps the list small in sets whose short
// literals make dozens of candidates a byte.
constexpr std::size_t CHUNK_HITS = std::size_t{1} << 14;
static_assert(CHUNK_STARTS < (std::size_t{1} << 16) && SCAN_BUFFER_SIZE < (std::size_t{1} << 16));
// A literal keeps at least this many bytes of its run, and in small sets
// at least SHORT_LITERAL: there fewer, rarer leading bytes find fewer
// places to look at than more, commoner ones.
constexpr int LONG_LITERAL = 8;
constexpr int SHORT_LITERAL = 4;
constexpr std::size_t SMALL_SET = 32;
// A hex string read as a plain pattern is taken as a hex string when its
// pieces score this much more than its plain literal (about two bits): its
// confirm costs more.
constexpr int PLAIN_MARGIN = 80;

// The literal of a sequence: of the runs of literal elements in
// elements[0, head), the one whose first bytes from where they are rarest
// (literal_start) score best (of equal ones, the first), from there on.
void choose_literal(const std::uint8_t* elements, int head, int keep_least, SetSequence& sequence) {
  int best_from = 0;
  int best_length = 0;
  int best_score = 0;
  for (int i = 0; i < head;) {
    if (elements[i] == ANY_BYTE) {
      ++i;
      continue;
    }
    const int run = i;
    while (i < head && elements[i] != ANY_BYTE) ++i;
    const auto length = static_cast<std::size_t>(i - run);
    const std::size_t start =
        literal_start(elements + run, length, static_cast<std::size_t>(keep_least));
    const int score = literal_quality(elements + run + start, length - start);
    if (score > best_score) {
      best_from = run + static_cast<int>(start);
      best_length = static_cast<int>(length - start);
      best_score = score;
    }
  }
  sequence.anchor_offset = static_cast<std::uint16_t>(best_from);
  sequence.anchor_length = static_cast<std::uint16_t>(best_length);
}

// A candidate: its start in the chunk, its sequence, and its length when
// already known (a sequence tried at every start found it), 0 when it is
// to be tried;
// sorted as numbers, they come in start order, then sequence order.
constexpr std::uint64_t candidate_key(std::size_t start, std::uint32_t sequence,
                                      std::size_t length) {
  return static_cast<std::uint64_t>(start) << 48 | static_cast<std::uint64_t>(sequence) << 16 |
         length;
}

// A range of `width` starts of hex string `sequence` from `start` in the
// chunk; sorted as numbers, a sequence's come together in start order.
constexpr std::uint64_t range_key(std::uint32_t sequence, std::size_t start, std::size_t width) {
  return static_cast<std::uint64_t>(sequence) << 32 | static_cast<std::uint64_t>(start) << 16 |
         width;
}

// The matches of hex strings in the chunk's ranges of starts [c0 + first,
// c0 + first + width), as candidates of known length. Each sequence's
// ranges are taken in start order from where it may match next: a range
// no start of which passes a pass from all at once is passed over, and in
// another each start is tried, a match's end the next start looked at.
void range_matches(const SequenceSet& set, SetScratch& scratch, const std::uint8_t* bytes,
                   std::ptrdiff_t n, std::ptrdiff_t c0, std::uint64_t base_offset,
                   std::vector<std::uint64_t>& candidates) {
  std::vector<std::uint64_t>& ranges = scratch.ranges;
  std::sort(ranges.begin(), ranges.end());
  std::uint32_t current = UINT32_MAX;
  std::ptrdiff_t cursor = 0;  // in the chunk: no match of `current` starts before it
  const std::uint64_t chunk = base_offset + static_cast<std::uint64_t>(c0);
  for (const std::uint64_t range : ranges) {
    const auto s = static_cast<std::uint32_t>(range >> 32);
    const auto first = static_cast<std::ptrdiff_t>(range >> 16 & 0xFFFF);
    const std::ptrdiff_t end = first + static_cast<std::ptrdiff_t>(range & 0xFFFF);
    if (s != current) {
      current = s;
      const std::uint64_t next = may_match_from(scratch, s);
      cursor = next <= chunk ? 0
                             : static_cast<std::ptrdiff_t>(
                                   std::min<std::uint64_t>(next - chunk, std::uint64_t{1} << 32));
    }
    const std::ptrdiff_t from = std::max(first, cursor);
    if (from >= end) continue;
    const SetSequence& sequence = set.sequences[s];
    cursor = end;
    // A string that may take its own pass has some of its passes here
    // measured, as its single tries are: a piece found everywhere with a
    // wide jump after it would cost the bytes times the jump.
    const std::uint32_t k = own_of(set.own_index, s);
    const bool measured = k != NOT_OWN && measure_own_try(scratch, k);
    if (end - from > 1 && !hex_range_may_match(set, scratch, sequence, bytes, c0 + from, end - from,
                                               n, base_offset, scratch.align)) {
      if (measured) count_own_try(scratch, k, sequence.hex_items);
      continue;
    }
    if (measured) count_own_try(scratch, k, sequence.hex_items);
    for (std::ptrdiff_t q = from; q < end;) {
      const std::ptrdiff_t p = c0 + q;
      if (!is_aligned(base_offset + static_cast<std::uint64_t>(p), scratch.align)) {
        ++q;
        continue;
      }
      const bool measured_try = k != NOT_OWN && measure_own_try(scratch, k);
      const Confirmed tried = confirm_hex(set, scratch, sequence, bytes, p, n);
      if (measured_try) count_own_try(scratch, k, sequence.hex_items);
      if (tried.length == 0) {
        ++q;
        continue;
      }
      candidates.push_back(
          candidate_key(static_cast<std::size_t>(q), s, static_cast<std::size_t>(tried.length)));
      q += tried.length;
      cursor = std::max(cursor, q);
    }
  }
}

// Tries sequence `s` at bytes[p]: its forward pass for a hex string, its
// stretches' fits for a plain pattern.
Confirmed confirm_at(const SequenceSet& set, SetScratch& scratch, const SetSequence& sequence,
                     const std::uint8_t* bytes, std::ptrdiff_t p, std::ptrdiff_t n,
                     std::uint64_t base_offset) {
  if (sequence.hex >= 0) return confirm_hex(set, scratch, sequence, bytes, p, n);
  return confirm_candidate(set, scratch, sequence, bytes, p, n, base_offset);
}

// Where sequence `s` is tried first in [c0, c1): c0, or where it may
// match next when that is later; false when that is at c1 or past it.
bool first_try(const SetScratch& scratch, std::uint32_t s, std::ptrdiff_t c0, std::ptrdiff_t c1,
               std::uint64_t base_offset, std::ptrdiff_t& p) {
  const std::uint64_t next = may_match_from(scratch, s);
  if (next > base_offset + static_cast<std::uint64_t>(c0)) {
    if (next >= base_offset + static_cast<std::uint64_t>(c1)) return false;
    p = static_cast<std::ptrdiff_t>(next - base_offset);
  }
  return true;
}

// Hex string `s` takes its own pass in the current segment.
bool own_active(const SequenceSet& set, const SetScratch& scratch, std::uint32_t s) {
  const std::uint32_t k = own_of(set.own_index, s);
  return k != NOT_OWN && scratch.own[k].active;
}

// The matches of hex string `s`, one without a piece, that start in
// [c0, c1), as candidates of known length: from where it may match next,
// each start where its narrowest leading byte position fits is tried.
void hex_unanchored_matches(const SequenceSet& set, SetScratch& scratch, std::uint32_t s,
                            const std::uint8_t* bytes, std::ptrdiff_t n, std::ptrdiff_t c0,
                            std::ptrdiff_t c1, std::uint64_t base_offset,
                            std::vector<std::uint64_t>& candidates) {
  const SetSequence& sequence = set.sequences[s];
  std::ptrdiff_t p = c0;
  if (!first_try(scratch, s, c0, c1, base_offset, p)) return;
  const ByteSet& first = set.byte_sets[sequence.first_set];
  const std::ptrdiff_t at = sequence.first_offset;
  const std::ptrdiff_t last = std::min(c1, n - at);
  while (p < last) {
    // Only starts the alignment allows (/An) are tried: a match found at
    // another would hide the aligned ones after it.
    p = aligned_candidate(p, last, base_offset, scratch.align);
    if (p >= last) return;
    if (!byte_set_has(first, bytes[p + at])) {
      ++p;
      continue;
    }
    const Confirmed tried = confirm_hex(set, scratch, sequence, bytes, p, n);
    if (tried.length == 0) {
      ++p;
      continue;
    }
    candidates.push_back(
        candidate_key(static_cast<std::size_t>(p - c0), s, static_cast<std::size_t>(tried.length)));
    p += tried.length;
  }
}

// The matches of sequence `s`, one without a literal in its head, that
// start in [c0, c1), as candidates of known length: from where it may
// match next, each start whose first stretch after a group fits within its
// window is tried, and the others are passed over at once.
void unanchored_matches(const SequenceSet& set, SetScratch& scratch, std::uint32_t s,
                        const std::uint8_t* bytes, std::ptrdiff_t n, std::ptrdiff_t c0,
                        std::ptrdiff_t c1, std::uint64_t base_offset,
                        std::vector<std::uint64_t>& candidates) {
  const SetSequence& sequence = set.sequences[s];
  std::ptrdiff_t p = c0;
  if (!first_try(scratch, s, c0, c1, base_offset, p)) return;
  for (;;) {
    p = aligned_candidate(p, c1, base_offset, scratch.align);
    if (p >= c1) return;
    p = next_possible_start(set, scratch, sequence, bytes, n, p, c1, base_offset);
    if (p >= c1) return;
    if (!is_aligned(base_offset + static_cast<std::uint64_t>(p), scratch.align)) continue;
    const Confirmed tried = confirm_candidate(set, scratch, sequence, bytes, p, n, base_offset);
    if (tried.length == 0) {
      p = tried.next;
      continue;
    }
    candidates.push_back(
        candidate_key(static_cast<std::size_t>(p - c0), s, static_cast<std::size_t>(tried.length)));
    p += tried.length;
  }
}

// The filter's hits of one chunk as candidates.
class ChunkCandidates final : public LiteralHits {
 public:
  // The filter's positions count from `lead` bytes into the chunk.
  ChunkCandidates(const SequenceSet& set, const SetScratch& scratch,
                  std::vector<std::uint64_t>& out, std::vector<std::uint64_t>& ranges,
                  std::size_t starts, std::size_t lead)
      : set_(set),
        scratch_(scratch),
        out_(out),
        ranges_(ranges),
        starts_(starts),
        lead_(lead),
        complete_(starts) {}
  bool hit(std::size_t position, std::uint32_t id) override {
    const std::uint32_t owner = set_.literal_owner[id];
    // A string in its own pass has its matches already.
    if (scratch_.own_active && own_active(set_, scratch_, owner)) return true;
    const std::size_t offset = set_.literal_offset[id];
    const std::size_t at = position + lead_;
    // Hits come in position order: every hit of a start before
    // at - anchor_reach is in. Stop there once there are enough, when that
    // leaves at least one start.
    const auto reach = static_cast<std::size_t>(set_.anchor_reach);
    if (out_.size() + ranges_.size() >= CHUNK_HITS && at > reach) {
      complete_ = std::min(starts_, at - reach);
      return false;
    }
    // Starts before the chunk were the last chunk's.
    if (at < offset) return true;
    if (set_.literal_ranged[id] == 0) {
      if (at - offset < starts_) out_.push_back(candidate_key(at - offset, owner, 0));
      return true;
    }
    // A hex string's piece may lie at any of a range of distances from its
    // start: the range of starts it gives.
    const std::size_t span = set_.literal_span[id];
    const std::size_t last = std::min(at - offset, starts_ - 1);
    const std::size_t first = at - offset >= span ? at - offset - span : 0;
    if (first <= last) ranges_.push_back(range_key(owner, first, last - first + 1));
    return true;
  }
  // The starts whose hits are all in: the chunk's, or fewer when it
  // stopped.
  std::size_t complete() const { return complete_; }

 private:
  const SequenceSet& set_;
  const SetScratch& scratch_;
  std::vector<std::uint64_t>& out_;
  std::vector<std::uint64_t>& ranges_;
  std::size_t starts_;
  std::size_t lead_;
  std::size_t complete_;
};

// Where the filter's look at chunk [c0, c1) may begin: no sequence with a
// literal matches before the least place where one may match again. Worth
// knowing in small sets, where a failed candidate passes the rest of its
// window over, and that can be every chunk.
std::ptrdiff_t filter_from(const SequenceSet& set, const SetScratch& scratch, std::ptrdiff_t c0,
                           std::ptrdiff_t c1, std::uint64_t base_offset) {
  if (set.literal_owner.size() > SMALL_SET) return c0;
  std::uint64_t least = UINT64_MAX;
  for (const std::uint32_t s : set.literal_owner) {
    least = std::min(least, may_match_from(scratch, s));
  }
  const std::uint64_t chunk = base_offset + static_cast<std::uint64_t>(c0);
  if (least <= chunk) return c0;
  return static_cast<std::ptrdiff_t>(
             std::min<std::uint64_t>(least - chunk, static_cast<std::uint64_t>(c1 - c0))) +
         c0;
}

// The table of marks starts this small, and gives way to two words for
// every sequence once its marks are more than one in DENSE_SHARE of the
// sequences (then the table would take more than about 6 bytes a
// sequence).
constexpr std::size_t LEAST_MARKS = 64;
// The table is at most a quarter full: a sequence not in it is found
// missing at its first or second look, mostly.
constexpr std::size_t MARK_LOAD = 4;
constexpr std::size_t DENSE_SHARE = 8;
// What failed candidates say is only a shortcut: the table grows for it
// up to this size, past it what does not find room is not kept (the
// candidates it would pass over are tried).
constexpr std::size_t SKIP_MARKS = 4096;
// ...unless words for every sequence take no more than this.
constexpr std::size_t SKIP_DENSE_BYTES = std::size_t{128} << 10;

// The table of `size` empty marks.
void empty_marks(SetScratch& scratch, std::size_t size) {
  scratch.marks.assign(size, SetMark{NO_MARK, {0, 0}});
  scratch.mark_count = 0;
}

// No sequence marked: a small table, the words per sequence given back.
void clear_marks(SetScratch& scratch) {
  if (!scratch.dense.empty()) std::vector<std::uint32_t>().swap(scratch.dense);
  if (scratch.marks.size() != LEAST_MARKS) std::vector<SetMark>().swap(scratch.marks);
  empty_marks(scratch, LEAST_MARKS);
}

// Puts a mark into the table, which has room.
SetMark& put_mark(SetScratch& scratch, std::uint32_t s) {
  const std::size_t mask = scratch.marks.size() - 1;
  std::size_t i = set_mark_slot(s, mask);
  while (scratch.marks[i].sequence != NO_MARK && scratch.marks[i].sequence != s) {
    i = (i + 1) & mask;
  }
  if (scratch.marks[i].sequence == NO_MARK) {
    scratch.marks[i].sequence = s;
    ++scratch.mark_count;
  }
  return scratch.marks[i];
}

// Moves the words' base to `at` (no candidate before it is looked at
// again) and drops the marks at or before it; then, when `grow`, the table
// doubles when still half as full as it may be, or gives way to words for
// every sequence.
void rebuild_marks(SetScratch& scratch, std::uint64_t at, bool grow) {
  auto moved = [&scratch, at](std::uint32_t word) {
    const std::uint64_t offset = set_offset(scratch, word);
    return offset <= at
               ? 0
               : static_cast<std::uint32_t>(std::min<std::uint64_t>(offset - at, UINT32_MAX));
  };
  scratch.rebuilt_at = scratch.floor;
  scratch.skips_refused = false;
  if (!scratch.dense.empty()) {
    for (std::uint32_t& word : scratch.dense) word = moved(word);
    scratch.base = at;
    return;
  }
  std::vector<SetMark> old;
  old.swap(scratch.marks);
  std::size_t live = 0;
  for (SetMark& mark : old) {
    if (mark.sequence == NO_MARK) continue;
    mark.words[0] = moved(mark.words[0]);
    mark.words[1] = moved(mark.words[1]);
    if (mark.words[0] == 0 && mark.words[1] == 0) {
      mark.sequence = NO_MARK;
    } else {
      ++live;
    }
  }
  scratch.base = at;
  const std::size_t sequences = scratch.set->sequences.size();
  if (grow && live > sequences / DENSE_SHARE) {
    scratch.dense.assign(2 * sequences, 0);
    for (const SetMark& mark : old) {
      if (mark.sequence == NO_MARK) continue;
      scratch.dense[2 * std::size_t{mark.sequence}] = mark.words[0];
      scratch.dense[2 * std::size_t{mark.sequence} + 1] = mark.words[1];
    }
    std::vector<SetMark>().swap(old);
    empty_marks(scratch, LEAST_MARKS);
    return;
  }
  const std::size_t size = grow && 2 * MARK_LOAD * live >= old.size() ? 2 * old.size() : old.size();
  empty_marks(scratch, size);
  for (const SetMark& mark : old) {
    if (mark.sequence != NO_MARK) put_mark(scratch, mark.sequence) = mark;
  }
}

// The words of sequence `s`, to be written, when the table has no room
// for its mark: the table is rebuilt. Null for `optional` words (a
// shortcut) that find no room: the table grows for them only up to
// SKIP_MARKS, or to words for every sequence in a set of few.
std::uint32_t* words_after_rebuild(SetScratch& scratch, std::uint32_t s, bool optional) {
  const std::uint64_t at = std::max(scratch.base, scratch.floor);
  if (!optional) {
    rebuild_marks(scratch, at, true);
  } else {
    const bool small =
        scratch.marks.size() < SKIP_MARKS ||
        2 * sizeof(std::uint32_t) * scratch.set->sequences.size() <= SKIP_DENSE_BYTES;
    // Rebuilt for them at most once in CHUNK_STARTS bytes of the scan.
    if (!small && scratch.floor >= scratch.rebuilt_at &&
        scratch.floor - scratch.rebuilt_at < CHUNK_STARTS) {
      scratch.skips_refused = true;
      return nullptr;
    }
    rebuild_marks(scratch, at, small);
    if (scratch.dense.empty() && MARK_LOAD * (scratch.mark_count + 1) > scratch.marks.size()) {
      return nullptr;
    }
  }
  if (!scratch.dense.empty()) return scratch.dense.data() + 2 * std::size_t{s};
  return put_mark(scratch, s).words;
}

// The words of sequence `s`, to be written: its mark's, made when missing.
inline std::uint32_t* words_to_write(SetScratch& scratch, std::uint32_t s, bool optional) {
  if (!scratch.dense.empty()) return scratch.dense.data() + 2 * std::size_t{s};
  const std::size_t mask = scratch.marks.size() - 1;
  std::size_t i = set_mark_slot(s, mask);
  for (;; i = (i + 1) & mask) {
    SetMark& mark = scratch.marks[i];
    if (mark.sequence == s) return mark.words;
    if (mark.sequence == NO_MARK) break;
  }
  if (MARK_LOAD * (scratch.mark_count + 1) > scratch.marks.size()) {
    return words_after_rebuild(scratch, s, optional);
  }
  scratch.marks[i].sequence = s;
  ++scratch.mark_count;
  return scratch.marks[i].words;
}

// Moves the base of the scratch's words to `at` when the scan looks before
// it, or 2 GiB or more past it, so that every word counts at most a
// window past where the scan looks.
void keep_base_near(SetScratch& scratch, std::uint64_t at) {
  constexpr std::uint64_t FAR = std::uint64_t{1} << 31;
  if (at >= scratch.base && at - scratch.base < FAR) return;
  rebuild_marks(scratch, at, true);
}

}  // namespace

void add_set_pattern(SequenceSet& set, const CompiledPattern& pattern, int max_group) {
  SetSequence sequence;
  sequence.first_element = static_cast<std::uint32_t>(set.elements.size());
  sequence.element_count = static_cast<std::uint16_t>(pattern.element_count);
  const std::uint8_t* elements = pattern.elements.data();
  set.elements.insert(set.elements.end(), elements, elements + pattern.element_count);
  int head = 0;
  while (head < pattern.element_count && elements[head] != ANY_GROUP) ++head;
  int fixed = 0;
  for (int i = 0; i < pattern.element_count; ++i) fixed += elements[i] != ANY_GROUP ? 1 : 0;
  const std::int64_t window = std::min<std::int64_t>(window_size(pattern, max_group),
                                                     static_cast<std::int64_t>(SCAN_BUFFER_SIZE));
  // Every match covers the non-group elements and at least one byte.
  if (window > 0 && window >= fixed && pattern.element_count > 0) {
    sequence.window = static_cast<std::int32_t>(window);
  }
  choose_literal(elements, head, LONG_LITERAL, sequence);
  sequence.exact =
      pattern.element_count > 0 && head == pattern.element_count && sequence.anchor_length == head;
  set.sequences.push_back(sequence);
}

void add_set_hex(SequenceSet& set, const HexString& hex) {
  // The compact form holds plain bytes, ANY_BYTE and groups; a pattern with
  // byte classes or alternatives gives the filter its pieces.
  if (hex.plain && hex.plain_form->pattern.class_count == 0 &&
      hex.plain_form->checks.check_count == 0) {
    const std::size_t elements = set.elements.size();
    add_set_pattern(set, hex.plain_form->pattern, hex.plain_form->max_group);
    // Its literal comes from its bytes before the first group: when a
    // piece further on narrows the candidates much more (`66 [4-7] 0D 40
    // 83 F8`), it is taken as a hex string.
    const SetSequence& added = set.sequences.back();
    const std::uint8_t* own = set.elements.data() + added.first_element;
    if (added.anchor_length >= LONG_LITERAL || added.window <= 0 ||
        std::find(own, own + added.element_count, ANY_GROUP) == own + added.element_count) {
      return;
    }
    const int plain = added.anchor_length == 0
                          ? INT_MIN / 2
                          : literal_quality(own + added.anchor_offset, added.anchor_length);
    if (hex_cover_score(hex) <= plain + PLAIN_MARGIN) return;
    set.sequences.pop_back();
    set.elements.resize(elements);
  }
  add_hex_sequence(set, hex);
  keep_own_string(set, hex);
}

std::size_t set_hex_bytes(const SequenceSet& set) {
  return set.hex_items.size() * sizeof(SetHexItem) +
         set.hex_branches.size() * sizeof(std::uint16_t) + set.pieces.size() * sizeof(SetPiece) +
         set.piece_bytes.size() + set.byte_sets.size() * (sizeof(ByteSet) + 48);
}

bool finish_sequence_set(SequenceSet& set) {
  static std::atomic<std::uint64_t> last_id{0};
  set.id = last_id.fetch_add(1, std::memory_order_relaxed) + 1;
  if (set.sequences.size() <= SMALL_SET) {
    for (SetSequence& sequence : set.sequences) {
      if (sequence.hex >= 0) continue;
      const std::uint8_t* elements = set.elements.data() + sequence.first_element;
      int head = 0;
      while (head < sequence.element_count && elements[head] != ANY_GROUP) ++head;
      choose_literal(elements, head, SHORT_LITERAL, sequence);
      sequence.exact = sequence.exact && sequence.anchor_offset == 0 &&
                       sequence.anchor_length == sequence.element_count;
    }
  }
  // Sequences come one at a time: what grew for them is cut to their size
  // first, while nothing else of the filter is held.
  set.sequences.shrink_to_fit();
  set.elements.shrink_to_fit();
  set.hex_items.shrink_to_fit();
  set.hex_branches.shrink_to_fit();
  set.byte_sets.shrink_to_fit();
  set.pieces.shrink_to_fit();
  set.piece_bytes.shrink_to_fit();
  std::vector<std::span<const std::uint8_t>> literals;
  literals.reserve(set.sequences.size());
  set.byte_set_index.clear();
  set.literal_owner.clear();
  set.literal_offset.clear();
  set.literal_span.clear();
  set.literal_ranged.clear();
  set.unanchored.clear();
  set.hex_unanchored.clear();
  set.stretches.clear();
  set.widest = 0;
  set.anchor_reach = 0;
  for (std::size_t s = 0; s < set.sequences.size(); ++s) {
    const SetSequence& sequence = set.sequences[s];
    if (sequence.window <= 0) continue;
    set.widest = std::max<std::ptrdiff_t>(set.widest, sequence.window);
    if (sequence.hex >= 0) {
      if (sequence.piece_count == 0) {
        set.hex_unanchored.push_back(static_cast<std::uint32_t>(s));
        continue;
      }
      for (std::size_t k = 0; k < sequence.piece_count; ++k) {
        const SetPiece& piece = set.pieces[static_cast<std::size_t>(sequence.first_piece) + k];
        literals.emplace_back(set.piece_bytes.data() + piece.from, piece.length);
        set.literal_owner.push_back(static_cast<std::uint32_t>(s));
        set.literal_offset.push_back(piece.offset);
        set.literal_span.push_back(piece.span);
        set.literal_ranged.push_back(1);
        set.anchor_reach = std::max<std::ptrdiff_t>(set.anchor_reach, piece.offset + piece.span);
      }
      continue;
    }
    plan_set_stretches(set, static_cast<std::uint32_t>(s));
    if (sequence.anchor_length == 0) {
      set.unanchored.push_back(static_cast<std::uint32_t>(s));
      continue;
    }
    const std::size_t from = sequence.first_element + sequence.anchor_offset;
    literals.emplace_back(set.elements.data() + from, sequence.anchor_length);
    set.literal_owner.push_back(static_cast<std::uint32_t>(s));
    set.literal_offset.push_back(sequence.anchor_offset);
    set.literal_span.push_back(0);
    set.literal_ranged.push_back(0);
    set.anchor_reach = std::max<std::ptrdiff_t>(set.anchor_reach, sequence.anchor_offset);
  }
  // The lists by literal are cut to their size before the filter is built,
  // so that its storage does not come on top of their copies.
  set.literal_owner.shrink_to_fit();
  set.literal_offset.shrink_to_fit();
  set.literal_span.shrink_to_fit();
  set.literal_ranged.shrink_to_fit();
  finish_own_strings(set);
  set.literals = build_literal_set(literals);
  return set.literals != nullptr;
}

void mark_match_end(SetScratch& scratch, std::uint32_t s, std::uint64_t end) {
  // The word once the table has room: making it may move the base.
  std::uint32_t* words = words_to_write(scratch, s, false);
  words[0] = set_word(scratch, end);
}

void mark_no_match_before(SetScratch& scratch, std::uint32_t s, std::uint64_t at) {
  // A table that refused one lately refuses the others at once.
  if (scratch.skips_refused && scratch.floor >= scratch.rebuilt_at &&
      scratch.floor - scratch.rebuilt_at < CHUNK_STARTS) {
    return;
  }
  std::uint32_t* words = words_to_write(scratch, s, true);
  if (words != nullptr) words[1] = set_word(scratch, at);
}

void forget_set_skips(SetScratch& scratch) {
  for (std::size_t w = 1; w < scratch.dense.size(); w += 2) scratch.dense[w] = 0;
  for (SetMark& mark : scratch.marks) mark.words[1] = 0;
}

bool start_set_scan(const SequenceSet& set, SetScratch& scratch) {
  if (scratch.set != &set || scratch.set_id != set.id) {
    scratch.set = &set;
    scratch.set_id = set.id;
    scratch.literal = make_literal_scratch(*set.literals);
    if (scratch.literal == nullptr) return false;
    scratch.matched.assign(set.sequences.size() / 64 + 1, 0);
    scratch.fits.assign(set.stretches.size(), STRETCH_UNKNOWN);
    scratch.chunk = CHUNK_STARTS;
    scratch.own.clear();  // prepared for another set's strings
  } else {
    forget_stretch_fits(scratch);
    std::fill(scratch.matched.begin(), scratch.matched.end(), 0);
  }
  clear_marks(scratch);
  start_own_scan(set, scratch);
  scratch.base = 0;
  scratch.floor = 0;
  scratch.rebuilt_at = 0;
  scratch.skips_refused = false;
  scratch.passed = 0;
  return true;
}

SetBlockResult scan_set_block(const SequenceSet& set, SetScratch& scratch,
                              const std::uint8_t* bytes, std::ptrdiff_t n, std::ptrdiff_t from,
                              std::ptrdiff_t stop, std::uint64_t base_offset, MatchSink& sink) {
  SetBlockResult result;
  keep_base_near(scratch, base_offset + static_cast<std::uint64_t>(from));
  // What the stretches' fits say holds for later questions only.
  if (base_offset + static_cast<std::uint64_t>(from) < scratch.passed) forget_stretch_fits(scratch);
  scratch.passed = base_offset + static_cast<std::uint64_t>(stop);
  std::vector<std::uint64_t>& candidates = scratch.candidates;
  // The own passes' segment: its first start, its end, the next of its
  // matches to take.
  std::ptrdiff_t own_from = from;
  std::ptrdiff_t own_to = from;
  std::size_t own_at = 0;
  scratch.own_matches.clear();
  scratch.own_active = false;
  for (std::ptrdiff_t c0 = from; c0 < stop;) {
    // The hex strings in their own pass: their matches a segment at a time.
    if (!set.own.empty() && c0 >= own_to) {
      own_to = own_segment(set, scratch, bytes, n, c0, stop, base_offset);
      own_from = c0;
      own_at = 0;
    }
    // A chunk stays within the segment when a string is in its own pass.
    std::ptrdiff_t c1 = std::min<std::ptrdiff_t>(scratch.own_active ? own_to : stop,
                                                 c0 + static_cast<std::ptrdiff_t>(scratch.chunk));
    auto starts = static_cast<std::size_t>(c1 - c0);
    scratch.floor = base_offset + static_cast<std::uint64_t>(c0);
    candidates.clear();
    scratch.ranges.clear();
    const std::ptrdiff_t s0 =
        set.literal_owner.empty() ? c1 : filter_from(set, scratch, c0, c1, base_offset);
    if (s0 < c1) {
      ChunkCandidates hits(set, scratch, candidates, scratch.ranges, starts,
                           static_cast<std::size_t>(s0 - c0));
      if (!find_literals(
              *set.literals, *scratch.literal,
              std::span<const std::uint8_t>(bytes + s0, static_cast<std::size_t>(n - s0)),
              static_cast<std::size_t>(c1 - s0) + static_cast<std::size_t>(set.anchor_reach),
              hits) &&
          hits.complete() < starts) {
        // The chunk ends where the hits stopped; the next begins there.
        starts = hits.complete();
        c1 = c0 + static_cast<std::ptrdiff_t>(starts);
        std::erase_if(candidates, [starts](std::uint64_t c) { return (c >> 48) >= starts; });
        std::erase_if(scratch.ranges,
                      [starts](std::uint64_t r) { return (r >> 16 & 0xFFFF) >= starts; });
        for (std::uint64_t& range : scratch.ranges) {
          const std::uint64_t first = range >> 16 & 0xFFFF;
          const std::uint64_t width = std::min<std::uint64_t>(range & 0xFFFF, starts - first);
          range = (range & ~std::uint64_t{0xFFFF}) | width;
        }
      }
    }
    bool sorted_hits = std::is_sorted(candidates.begin(), candidates.end());
    if (!scratch.ranges.empty()) {
      const std::size_t before = candidates.size();
      range_matches(set, scratch, bytes, n, c0, base_offset, candidates);
      sorted_hits = sorted_hits && candidates.size() == before;
    }
    const std::size_t own_before = candidates.size();
    for (; own_at < scratch.own_matches.size(); ++own_at) {
      const std::uint64_t match = scratch.own_matches[own_at];
      const std::ptrdiff_t p = own_from + static_cast<std::ptrdiff_t>(match >> 48);
      if (p >= c1) break;
      candidates.push_back(static_cast<std::uint64_t>(p - c0) << 48 |
                           (match & ((std::uint64_t{1} << 48) - 1)));
    }
    // The sequences without a literal: their matches in the chunk.
    for (const std::uint32_t s : set.unanchored) {
      unanchored_matches(set, scratch, s, bytes, n, c0, c1, base_offset, candidates);
    }
    for (const std::uint32_t s : set.hex_unanchored) {
      if (scratch.own_active && own_active(set, scratch, s)) continue;
      hex_unanchored_matches(set, scratch, s, bytes, n, c0, c1, base_offset, candidates);
    }
    if (!sorted_hits || !set.unanchored.empty() || !set.hex_unanchored.empty() ||
        candidates.size() > own_before) {
      std::sort(candidates.begin(), candidates.end());
    }
    std::size_t passed_over = 0;        // candidates before where their sequence may match
    std::uint64_t failed = UINT64_MAX;  // the last candidate tried that failed
    for (const std::uint64_t candidate : candidates) {
      const auto s = static_cast<std::uint32_t>(candidate >> 16);
      const std::ptrdiff_t p = c0 + static_cast<std::ptrdiff_t>(candidate >> 48);
      const std::uint64_t offset = base_offset + static_cast<std::uint64_t>(p);
      if (candidate == failed || offset < may_match_from(scratch, s) ||
          !is_aligned(offset, scratch.align)) {
        ++passed_over;
        continue;
      }
      const SetSequence& sequence = set.sequences[s];
      std::ptrdiff_t length = static_cast<std::ptrdiff_t>(candidate & 0xFFFF);
      // A string in its own pass has its matches among the candidates; one
      // tried otherwise has some of its tries measured.
      std::uint32_t measured = NOT_OWN;
      if (length == 0 && !set.own.empty()) {
        const std::uint32_t k = own_of(set.own_index, s);
        if (k != NOT_OWN && scratch.own_active && scratch.own[k].active) continue;
        if (k != NOT_OWN && measure_own_try(scratch, k)) measured = k;
      }
      if (length == 0) {
        const Confirmed tried = confirm_at(set, scratch, sequence, bytes, p, n, base_offset);
        if (measured != NOT_OWN) count_own_try(scratch, measured, sequence.hex_items);
        if (tried.length == 0) {
          // No match of this sequence starts before tried.next.
          failed = candidate;
          if (tried.next > p + 1) {
            mark_no_match_before(scratch, s, base_offset + static_cast<std::uint64_t>(tried.next));
          }
          continue;
        }
        length = tried.length;
      }
      mark_match_end(scratch, s, offset + static_cast<std::uint64_t>(length));
      scratch.matched[s / 64] |= std::uint64_t{1} << (s % 64);
      ++result.occurrence_count;
      if (!sink.match(offset, s, bytes + p, static_cast<std::size_t>(length))) {
        result.stopped = true;
        return result;
      }
    }
    // Many candidates to a chunk: smaller chunks keep them few. In a small
    // set, candidates mostly passed over (a failed one passed the rest of
    // its window over) ask for smaller chunks too: the filter then starts
    // past them.
    const bool small = set.literal_owner.size() <= SMALL_SET;
    const bool wasted = small && candidates.size() > 64 && passed_over > candidates.size() / 2;
    if ((candidates.size() > CHUNK_CANDIDATES || wasted) && scratch.chunk > 64) {
      scratch.chunk /= 2;
    } else if (candidates.size() < CHUNK_CANDIDATES / 4 && !wasted &&
               scratch.chunk < CHUNK_STARTS) {
      scratch.chunk *= 2;
    }
    c0 = c1;
  }
  return result;
}

namespace {

// The buffer refill loop of a set scan: every candidate from `from` (the
// first byte read) up to before `range_stop` is decided, each block's once
// its widest window has arrived or the bytes have ended.
ScanResult scan_set_source(const ScanSource& source, std::uint64_t from, std::uint64_t range_stop,
                           const SequenceSet& set, SetScratch& scratch,
                           std::span<std::uint8_t> buffer, MatchSink& sink) {
  ScanResult result;
  const std::ptrdiff_t window =
      std::max<std::ptrdiff_t>(set.widest, 1) + static_cast<std::ptrdiff_t>(sink.bytes_after());
  const std::uint64_t row = sink.after_row();
  ScanBlocks blocks = start_blocks(buffer, from, range_stop);
  for (;;) {
    if (next_block(source, blocks, sink, result) != BlockStep::scan) return result;
    // The sink sees the bytes read before the matches they let the scan
    // decide.
    if (!hand_held_bytes(sink, blocks, blocks.pos, blocks.at_end)) {
      result.status = ScanStatus::stopped;
      return result;
    }
    std::ptrdiff_t stop = decided_stop(blocks, window);
    if (row > 1 && !blocks.at_end) {
      // Only candidates whose bytes after them end in a row that is in.
      const auto part_row =
          static_cast<std::ptrdiff_t>((blocks.base + static_cast<std::uint64_t>(blocks.n)) % row);
      stop = std::min(stop, blocks.n - part_row - window + 1);
    }
    if (blocks.pos < stop) {
      const SetBlockResult block =
          scan_set_block(set, scratch, blocks.bytes, blocks.n, blocks.pos, stop, blocks.base, sink);
      result.occurrence_count += block.occurrence_count;
      if (block.stopped) {
        result.status = ScanStatus::stopped;
        return result;
      }
      blocks.pos = stop;
    }
    if (blocks.at_end) {
      result.next = blocks.base + static_cast<std::uint64_t>(blocks.pos);
      return result;
    }
  }
}

}  // namespace

ScanResult scan_set_file(int fd, const SequenceSet& set, SetScratch& scratch,
                         std::span<std::uint8_t> buffer, MatchSink& sink) {
  scratch.align = 1;
  return scan_set_source(source_for(fd, nullptr, 0), 0, UINT64_MAX, set, scratch, buffer, sink);
}

ScanResult scan_set_file_range(int fd, const SequenceSet& set, SetScratch& scratch,
                               std::span<std::uint8_t> buffer, MatchSink& sink,
                               const ScanRange& range) {
  const ScanSource source = source_for(fd, &range,
                                       std::max<std::ptrdiff_t>(set.widest, 1) +
                                           static_cast<std::ptrdiff_t>(sink.bytes_after()) +
                                           static_cast<std::ptrdiff_t>(sink.after_row()) - 1);
  scratch.align = std::max<std::uint64_t>(range.align, 1);
  return scan_set_source(source, range.from, range.stop, set, scratch, buffer, sink);
}

void set_state_at(const SetScratch& scratch, std::uint64_t at, std::vector<SetBlocking>& state) {
  state.clear();
  for (std::size_t w = 0; w < scratch.dense.size(); w += 2) {
    const std::uint64_t end = set_offset(scratch, scratch.dense[w]);
    if (end > at) state.push_back({static_cast<std::uint32_t>(w / 2), end});
  }
  if (!scratch.dense.empty()) return;
  for (const SetMark& mark : scratch.marks) {
    if (mark.sequence == NO_MARK) continue;
    const std::uint64_t end = set_offset(scratch, mark.words[0]);
    if (end > at) state.push_back({mark.sequence, end});
  }
  std::sort(state.begin(), state.end(),
            [](const SetBlocking& a, const SetBlocking& b) { return a.sequence < b.sequence; });
}

void resume_set_scan(SetScratch& scratch, std::span<const SetBlocking> state) {
  clear_marks(scratch);
  // What a thread knows of the stretches' fits, and where failed
  // candidates said a sequence may match next, hold for later places
  // only: a scan from elsewhere in the file asks anew.
  forget_stretch_fits(scratch);
  scratch.passed = 0;
  // The base just before the least end: the scan moves it back to where it
  // starts when that is before.
  std::uint64_t least = 1;
  if (!state.empty()) least = UINT64_MAX;
  for (const SetBlocking& blocking : state) least = std::min(least, blocking.end);
  scratch.base = least - 1;
  scratch.floor = 0;
  scratch.rebuilt_at = 0;
  scratch.skips_refused = false;
  for (const SetBlocking& blocking : state)
    mark_match_end(scratch, blocking.sequence, blocking.end);
}

}  // namespace dapt
