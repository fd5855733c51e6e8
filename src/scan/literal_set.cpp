#include "scan/literal_set.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "pattern/pattern_plan.hpp"
#include "scan/candidate_filter.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#ifdef DAPT_HAVE_VECTORSCAN
#include <hs/hs.h>
#endif

namespace dapt {
namespace {

// A distinct literal: its bytes and the ids it was given, in increasing
// order.
struct Unique {
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  std::uint32_t ids_begin = 0;
  std::uint32_t ids_end = 0;
};

// Literals are found by their first 1, 2, 4 or 8 bytes (the anchor): the
// widest that every literal of the class holds. A bit array, indexed by a
// hash of the anchor (by the anchor itself for widths 1 and 2), rules out
// most positions with one probe; a hash table keyed by the exact anchor
// gives the distinct literals to compare at the rest.
struct Slot {
  std::uint64_t key = 0;
  std::uint32_t begin = 0;  // members[begin, end); end == 0 marks an empty slot
  std::uint32_t end = 0;
};

struct AnchorClass {
  std::size_t width = 0;
  std::uint64_t mask = 0;
  std::uint64_t multiplier = 1;
  int filter_shift = 0;
  int table_shift = 0;
  std::vector<std::uint64_t> filter;
  std::vector<Slot> table;
  std::vector<std::uint32_t> members;  // unique indices grouped by anchor
};

constexpr std::size_t anchor_widths[4] = {1, 2, 4, 8};
constexpr std::uint64_t golden = 0x9E3779B97F4A7C15u;

int class_of(std::size_t length) {
  return length >= 8 ? 3 : length >= 4 ? 2 : length >= 2 ? 1 : 0;
}

std::uint64_t load_anchor(const std::uint8_t* at, std::size_t width) {
  std::uint64_t value = 0;
  std::memcpy(&value, at, width);  // little-endian order does not matter: both sides use it
  return value;
}

// A literal of up to 8 bytes as a word and the mask of its bytes in a word
// loaded from the data: compared in one step, which costs less than
// memcmp's call in a flood of hits.
struct ShortWord {
  std::uint64_t word = 0;
  std::uint64_t mask = 0;  // 0: longer than 8 bytes (or a big-endian build), compared by memcmp
};

ShortWord short_word(const std::uint8_t* literal, std::size_t length) {
  ShortWord w;
  if (std::endian::native != std::endian::little || length > 8) return w;
  std::memcpy(&w.word, literal, length);
  w.mask = length == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * length)) - 1;
  return w;
}

// Whether the `length` bytes at `at` (of `left` bytes there) are those of
// `literal`.
inline bool same_bytes(const std::uint8_t* at, std::size_t left, const std::uint8_t* literal,
                       std::size_t length, ShortWord w) {
  if (w.mask != 0 && left >= 8) {
    std::uint64_t a = 0;
    std::memcpy(&a, at, 8);
    return ((a ^ w.word) & w.mask) == 0;
  }
  return std::memcmp(at, literal, length) == 0;
}

}  // namespace

struct LiteralSet {
  LiteralEngine engine = LiteralEngine::own;
  std::size_t count = 0;
  // The most ids found at one place: room for them in each scratch.
  std::size_t most_at_one_place = 0;
  std::vector<std::uint8_t> bytes;
  std::vector<Unique> uniques;
  std::vector<std::uint32_t> ids;
  // Own engine. One distinct literal: the pair search for its rarest two
  // bytes.
  FindAnchorPair find_pair = nullptr;
  AnchorByte single_anchors[2];
  // A few distinct literals (up to `few_limit`) that share two byte
  // positions holding at most two values each across them, such as GIF87a
  // and GIF89a: the choice-pair search for those, then a comparison of each.
  bool few = false;
  AnchorChoice few_choices[2];
  std::uint32_t few_shortest = 0;
  // Both positions of one value each: the faster pair search of bytes.
  bool few_bytes = false;
  // One distinct literal or a few: each one's first bytes as a word.
  std::vector<ShortWord> short_words;
  // Small sets: the nibble masks of the first `nibble_width` bytes, bucket
  // b's bit set for every literal of bucket b (see find_small).
  std::uint8_t nibble_low[3][32] = {};
  std::uint8_t nibble_high[3][32] = {};
  // Bucket b holds small_members[begin[b], begin[b + 1]).
  std::uint32_t bucket_begin[9] = {};
  std::vector<std::uint32_t> small_members;
  int nibble_width = 0;
  // Behind the nibble masks, which let runs of one byte through for every
  // literal whose first bytes repeat one nibble (00 00 01 00 on zeros): bit
  // h of `prefix4` set for the hashed first 4 bytes of some literal of 4
  // bytes or more, bit (b0 | b1 << 8) of `prefix2` for the first two bytes
  // (or first byte and any) of every shorter one.
  std::vector<std::uint64_t> prefix4;
  std::vector<std::uint64_t> prefix2;
  // Larger sets: the classes by anchor width.
  unsigned class_mask = 0;
  int window_shift = 0;
  AnchorClass classes[4];
  // When every literal has 8 bytes or more: the 4-byte windows at offsets
  // 0 to `step` - 1 of each, hashed to a byte whose bit k says some literal
  // holds that window at offset k (see find_sampled).
  std::size_t step = 0;
  std::vector<std::uint8_t> windows;
  // The first two bytes of every literal shorter than 8 bytes, each pair
  // with its first byte for those of 1 byte: one probe a position rules out
  // most positions for all three shorter classes.
  std::vector<std::uint8_t> pair_filter;
  bool pair_first = true;  // whether the probe of the pair comes first
  // Both long literals (sampled) and shorter ones (by the small-set filter
  // or their anchor classes): two searches, merged (see find_split).
  bool split = false;
#ifdef DAPT_HAVE_VECTORSCAN
  hs_database_t* database = nullptr;
  ~LiteralSet() {
    hs_free_database(database);
  }
#endif
};

// A hit in a block of starts: its position in the block in the high 32
// bits, its id in the low ones, so that hits order as numbers as they are
// reported.
using BlockHit = std::uint64_t;

struct LiteralScratch {
  std::vector<std::uint32_t> found;  // ids at one position, room for every literal
  std::vector<BlockHit> split_hits[2];
#ifdef DAPT_HAVE_VECTORSCAN
  hs_scratch_t* vectorscan = nullptr;
  std::vector<std::uint64_t> pending;  // (start << 32 | unique) of one chunk
  ~LiteralScratch() {
    hs_free_scratch(vectorscan);
  }
#endif
};

void LiteralSetDeleter::operator()(LiteralSet* set) const {
  delete set;
}
void LiteralScratchDeleter::operator()(LiteralScratch* scratch) const {
  delete scratch;
}

namespace {

// Sorts the literals, keeps one of each and gives it the ids it was given.
bool collect_uniques(std::span<const std::span<const std::uint8_t>> literals, LiteralSet& set) {
  std::size_t total = 0;
  for (const auto& literal : literals) total += literal.size();
  std::vector<std::uint32_t> order(literals.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const auto& x = literals[a];
    const auto& y = literals[b];
    const int c = std::memcmp(x.data(), y.data(), std::min(x.size(), y.size()));
    if (c != 0) return c < 0;
    if (x.size() != y.size()) return x.size() < y.size();
    return a < b;
  });
  set.bytes.reserve(total);
  set.ids.reserve(order.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    const auto& literal = literals[order[k]];
    if (k == 0 || !std::ranges::equal(literal, literals[order[k - 1]])) {
      Unique unique;
      unique.offset = static_cast<std::uint32_t>(set.bytes.size());
      unique.length = static_cast<std::uint32_t>(literal.size());
      unique.ids_begin = static_cast<std::uint32_t>(set.ids.size());
      set.bytes.insert(set.bytes.end(), literal.begin(), literal.end());
      set.uniques.push_back(unique);
    }
    set.ids.push_back(order[k]);
    set.uniques.back().ids_end = static_cast<std::uint32_t>(set.ids.size());
  }
  // The literals found at one place are prefixes of the longest of them;
  // in byte order a literal's prefixes come before it, each a prefix of
  // the next, so a chain of them held while the next one extends it gives
  // the most ids one place can have.
  std::vector<std::pair<std::uint32_t, std::size_t>> chain;  // unique, ids up to it
  for (std::uint32_t k = 0; k < set.uniques.size(); ++k) {
    const Unique& u = set.uniques[k];
    while (!chain.empty()) {
      const Unique& top = set.uniques[chain.back().first];
      if (top.length <= u.length && std::memcmp(set.bytes.data() + top.offset,
                                                set.bytes.data() + u.offset, top.length) == 0) {
        break;
      }
      chain.pop_back();
    }
    const std::size_t ids = (chain.empty() ? 0 : chain.back().second) + (u.ids_end - u.ids_begin);
    chain.emplace_back(k, ids);
    set.most_at_one_place = std::max(set.most_at_one_place, ids);
  }
  return true;
}

void build_class(LiteralSet& set, int c) {
  AnchorClass& cls = set.classes[c];
  cls.width = anchor_widths[c];
  cls.mask = cls.width == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * cls.width)) - 1;
  for (std::uint32_t u = 0; u < set.uniques.size(); ++u) {
    if (class_of(set.uniques[u].length) == c) cls.members.push_back(u);
  }
  if (cls.members.empty()) return;
  set.class_mask |= 1u << c;
  const auto key_of = [&](std::uint32_t u) {
    return load_anchor(set.bytes.data() + set.uniques[u].offset, cls.width);
  };
  // The uniques are in byte order, so the members sharing an anchor sit
  // side by side.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> groups;
  for (std::uint32_t k = 0; k < cls.members.size(); ++k) {
    if (k == 0 || key_of(cls.members[k]) != key_of(cls.members[k - 1])) groups.emplace_back(k, k);
    groups.back().second = k + 1;
  }
  int filter_bits;
  if (cls.width <= 2) {
    cls.multiplier = 1;
    filter_bits = static_cast<int>(8 * cls.width);
    cls.filter_shift = 0;
  } else {
    // About 32 bits for each anchor: one position in 32 with an unrelated
    // anchor passes the probe.
    cls.multiplier = golden;
    filter_bits = std::clamp(static_cast<int>(std::bit_width(groups.size() * 32 - 1)), 10, 23);
    cls.filter_shift = 64 - filter_bits;
  }
  cls.filter.assign((std::size_t{1} << filter_bits) / 64 + 1, 0);
  const int table_bits = std::max(4, static_cast<int>(std::bit_width(groups.size() * 2 - 1)));
  cls.table_shift = 64 - table_bits;
  cls.table.assign(std::size_t{1} << table_bits, Slot{});
  const std::size_t table_mask = cls.table.size() - 1;
  for (const auto& [begin, end] : groups) {
    const std::uint64_t key = key_of(cls.members[begin]);
    const std::uint64_t f = (key * cls.multiplier) >> cls.filter_shift;
    cls.filter[f / 64] |= std::uint64_t{1} << (f % 64);
    std::size_t slot = (key * golden) >> cls.table_shift;
    while (cls.table[slot].end != 0) slot = (slot + 1) & table_mask;
    cls.table[slot] = Slot{key, begin, end};
  }
}

bool passes(const AnchorClass& cls, std::uint64_t window) {
  const std::uint64_t f = ((window & cls.mask) * cls.multiplier) >> cls.filter_shift;
  return (cls.filter[f / 64] >> (f % 64)) & 1;
}

// The share of places passing the probe of the pair past which the
// classes' filters are looked at everywhere instead.
constexpr double PAIR_PASSING = 0.05;

// A rough share of the places in executables and text that hold `byte`:
// about 2 (zero) to 8 bits (the rarest bytes) of narrowing, the shares of
// all bytes adding up to one.
double byte_share(std::uint8_t byte) {
  static const double total = [] {
    double sum = 0;
    for (int b = 0; b < 256; ++b) {
      sum += std::exp2(-2.0 - (256 - byte_commonness(static_cast<std::uint8_t>(b))) / 40.0);
    }
    return sum;
  }();
  return std::exp2(-2.0 - (256 - byte_commonness(byte)) / 40.0) / total;
}

void plan_pairs(LiteralSet& set) {
  set.pair_filter.assign(65536, 0);
  double passing = 0;  // the share of places expected to pass the probe
  const auto add = [&](unsigned pair) {
    if (set.pair_filter[pair] != 0) return;
    set.pair_filter[pair] = 1;
    passing += byte_share(static_cast<std::uint8_t>(pair & 0xFF)) *
               byte_share(static_cast<std::uint8_t>(pair >> 8));
  };
  for (int c = 0; c < 3; ++c) {
    for (const std::uint32_t u : set.classes[c].members) {
      const std::uint8_t* literal = set.bytes.data() + set.uniques[u].offset;
      if (c == 0) {
        for (unsigned next = 0; next < 256; ++next) add(literal[0] | next << 8);
      } else {
        add(literal[0] | unsigned{literal[1]} << 8);
      }
    }
  }
  // Past one place in twenty, the probe costs more than it saves: the
  // classes' own filters are looked at everywhere instead.
  set.pair_first = passing < PAIR_PASSING;
}

// Reports the ids found at data[p] (those of `matched` literals), in
// increasing order.
inline bool report_found(std::uint32_t* found, std::size_t count, int matched, std::size_t p,
                         LiteralHits& hits) {
  if (matched > 1) std::sort(found, found + count);
  for (std::size_t i = 0; i < count; ++i) {
    if (!hits.hit(p, found[i])) return false;
  }
  return true;
}

// Every literal that occurs at data[p], its ids in increasing order.
bool report_at(const LiteralSet& set, LiteralScratch& scratch, const std::uint8_t* data,
               std::size_t n, std::size_t p, std::uint64_t window, unsigned classes,
               LiteralHits& hits) {
  std::uint32_t* found = scratch.found.data();
  std::size_t count = 0;
  int matched = 0;
  for (int c = 0; c < 4; ++c) {
    if ((classes >> c & 1) == 0) continue;
    const AnchorClass& cls = set.classes[c];
    if (cls.width > n - p || !passes(cls, window)) continue;
    const std::uint64_t key = window & cls.mask;
    const std::size_t table_mask = cls.table.size() - 1;
    std::size_t slot = (key * golden) >> cls.table_shift;
    while (cls.table[slot].end != 0 && cls.table[slot].key != key) slot = (slot + 1) & table_mask;
    const Slot& s = cls.table[slot];
    for (std::uint32_t k = s.begin; k < s.end; ++k) {
      const Unique& u = set.uniques[cls.members[k]];
      if (u.length > n - p ||
          std::memcmp(data + p + cls.width, set.bytes.data() + u.offset + cls.width,
                      u.length - cls.width) != 0) {
        continue;
      }
      for (std::uint32_t i = u.ids_begin; i < u.ids_end; ++i) found[count++] = set.ids[i];
      ++matched;
    }
  }
  return report_found(found, count, matched, p, hits);
}

template <unsigned Mask>
bool find_anchored(const LiteralSet& set, LiteralScratch& scratch, const std::uint8_t* data,
                   std::size_t n, std::size_t stop, LiteralHits& hits) {
  std::size_t p = 0;
  const std::size_t body = n >= 8 ? std::min(stop, n - 7) : 0;
  // The filters' fields in locals, which the calls of report_at cannot
  // change, so that they stay in registers.
  const std::uint64_t* filter[4];
  std::uint64_t mask[4];
  std::uint64_t multiplier[4];
  int shift[4];
  for (int c = 0; c < 4; ++c) {
    filter[c] = set.classes[c].filter.data();
    mask[c] = set.classes[c].mask;
    multiplier[c] = set.classes[c].multiplier;
    shift[c] = set.classes[c].filter_shift;
  }
  // Whether some class's filter lets the anchor at a window through.
  const auto any_passes = [&](std::uint64_t window) {
    bool any = false;
    for (int c = 0; c < 4; ++c) {
      if (Mask >> c & 1) {
        const std::uint64_t f = ((window & mask[c]) * multiplier[c]) >> shift[c];
        any |= (filter[c][f / 64] >> (f % 64)) & 1;
      }
    }
    return any;
  };
  if constexpr ((Mask & 8) == 0) {
    // Without 8-byte anchors, one probe of the first two bytes stands for
    // every class, four positions a turn; the classes' filters then rule
    // out most of those that pass it (a literal 00 00 01 00 lets every
    // place in a run of zeros pass the first probe) before report_at.
    const std::uint8_t* pairs = set.pair_filter.data();
    const auto pair_at = [&](std::size_t at) {
      std::uint16_t pair;
      std::memcpy(&pair, data + at, 2);
      return pairs[pair];
    };
    // Only when few places pass it (plan_pairs).
    const bool pair_first = set.pair_first;
    for (; pair_first && p + 4 <= body; p += 4) {
      if ((pair_at(p) | pair_at(p + 1) | pair_at(p + 2) | pair_at(p + 3)) == 0) continue;
      for (std::size_t q = p; q < p + 4; ++q) {
        if (pair_at(q) == 0) continue;
        std::uint64_t window;
        std::memcpy(&window, data + q, 8);
        if (any_passes(window) && !report_at(set, scratch, data, n, q, window, Mask, hits)) {
          return false;
        }
      }
    }
  }
  for (; p < body; ++p) {
    std::uint64_t window;
    std::memcpy(&window, data + p, 8);
    if (any_passes(window) && !report_at(set, scratch, data, n, p, window, Mask, hits)) {
      return false;
    }
  }
  // The last positions, read through a zero-padded copy; report_at checks
  // that each anchor fits.
  for (; p < stop; ++p) {
    std::uint64_t window = load_anchor(data + p, n - p);
    if (!report_at(set, scratch, data, n, p, window, Mask, hits)) return false;
  }
  return true;
}

using FindAnchored = bool (*)(const LiteralSet&, LiteralScratch&, const std::uint8_t*, std::size_t,
                              std::size_t, LiteralHits&);
template <std::size_t... M>
constexpr auto anchored_table(std::index_sequence<M...>) {
  return std::array<FindAnchored, sizeof...(M)>{&find_anchored<M>...};
}
constexpr auto anchored_finders = anchored_table(std::make_index_sequence<16>());

// Literals of 8 bytes or more, each `step` positions: a literal of length
// L >= step + 3 starting at p holds the 4-byte window at the one sampled
// position q in [p, p + step), at offset q - p. The windows of every literal
// at offsets 0 to step - 1 are indexed, so a window found at q names the
// offsets k for which q - k may start a literal; report_at confirms each.
// The starts from q lie in (q - step, q], after those of the last sample.
// About 32 table bytes for each window, at least 64 KiB: few samples pass
// with no literal near them.
void plan_sampled(LiteralSet& set) {
  const AnchorClass& cls = set.classes[3];
  std::uint32_t shortest = max_literal_length;
  for (const std::uint32_t u : cls.members) shortest = std::min(shortest, set.uniques[u].length);
  set.step = std::min<std::size_t>(8, shortest - 3);
  const int bits =
      std::clamp(static_cast<int>(std::bit_width(cls.members.size() * set.step * 32 - 1)), 16, 22);
  set.window_shift = 64 - bits;
  set.windows.assign(std::size_t{1} << bits, 0);
  for (const std::uint32_t u : cls.members) {
    for (std::size_t k = 0; k < set.step; ++k) {
      const std::uint64_t window = load_anchor(set.bytes.data() + set.uniques[u].offset + k, 4);
      set.windows[(window * golden) >> set.window_shift] |= static_cast<std::uint8_t>(1u << k);
    }
  }
}

bool find_sampled(const LiteralSet& set, LiteralScratch& scratch, const std::uint8_t* data,
                  std::size_t n, std::size_t stop, LiteralHits& hits) {
  if (n < 8) return true;
  const std::size_t step = set.step;
  const std::uint8_t* windows = set.windows.data();
  const int shift = set.window_shift;
  // Starts below `stop` with 8 bytes after them: samples up to
  // last + step - 1, each with 4 bytes after it (a literal holds the window
  // of its sample).
  const std::size_t last = std::min(stop - 1, n - 8);
  const std::size_t end = std::min(last + step, n - 3);
  for (std::size_t q = 0; q < end; q += step) {
    std::uint32_t window;
    std::memcpy(&window, data + q, 4);
    unsigned offsets = windows[(std::uint64_t{window} * golden) >> shift];
    if (offsets == 0) continue;
    // The highest offset is the earliest start.
    while (offsets != 0) {
      const int k = static_cast<int>(std::bit_width(offsets)) - 1;
      offsets &= ~(1u << k);
      if (static_cast<std::size_t>(k) > q) continue;
      const std::size_t p = q - k;
      if (p > last) return true;
      std::uint64_t anchor;
      std::memcpy(&anchor, data + p, 8);
      // The 8-byte filter here, before the call: in runs of one byte most
      // samples pass the window table at several offsets and fail here.
      if (!passes(set.classes[3], anchor)) continue;
      if (!report_at(set, scratch, data, n, p, anchor, 8, hits)) return false;
    }
  }
  return true;
}

// One distinct literal: the pair search for its two rarest bytes, then a
// comparison of the whole.
void plan_single(LiteralSet& set) {
  const Unique& u = set.uniques[0];
  const std::uint8_t* literal = set.bytes.data() + u.offset;
  const auto length = static_cast<int>(u.length);
  int first = 0;
  for (int i = 1; i < length; ++i) {
    if (byte_commonness(literal[i]) < byte_commonness(literal[first])) first = i;
  }
  int second = first == 0 ? length - 1 : 0;
  for (int i = 0; i < length; ++i) {
    if (i == first) continue;
    const int rank = byte_commonness(literal[i]);
    if (rank < byte_commonness(literal[second]) ||
        (rank == byte_commonness(literal[second]) &&
         std::abs(i - first) > std::abs(second - first))) {
      second = i;
    }
  }
  set.single_anchors[0] = {first, literal[first]};
  set.single_anchors[1] = {second, literal[second]};
  set.find_pair = anchor_pair_finder();
  set.short_words.push_back(short_word(literal, u.length));
}

bool find_single(const LiteralSet& set, const std::uint8_t* data, std::size_t n, std::size_t stop,
                 LiteralHits& hits) {
  const Unique& u = set.uniques[0];
  const std::uint8_t* literal = set.bytes.data() + u.offset;
  if (u.length > n) return true;
  stop = std::min(stop, n - u.length + 1);
  const auto sn = static_cast<std::ptrdiff_t>(n);
  const auto sstop = static_cast<std::ptrdiff_t>(stop);
  for (std::ptrdiff_t p = 0; p < sstop; ++p) {
    p = u.length == 1
            ? find_anchor(data, p, sstop, sn, set.single_anchors[0])
            : set.find_pair(data, p, sstop, sn, set.single_anchors[0], set.single_anchors[1]);
    if (p >= sstop) break;
    if (!same_bytes(data + p, n - static_cast<std::size_t>(p), literal, u.length,
                    set.short_words[0])) {
      continue;
    }
    for (std::uint32_t i = u.ids_begin; i < u.ids_end; ++i) {
      if (!hits.hit(static_cast<std::size_t>(p), set.ids[i])) return false;
    }
  }
  return true;
}

// A few distinct literals: two positions within the shortest where their
// bytes take at most two values, the rarest such pair. False when there are
// not two such positions.
constexpr std::size_t few_limit = 8;

bool plan_few(LiteralSet& set) {
  if (set.uniques.size() < 2 || set.uniques.size() > few_limit) return false;
  std::uint32_t shortest = UINT32_MAX;
  for (const Unique& u : set.uniques) shortest = std::min(shortest, u.length);
  if (shortest < 2) return false;
  struct Option {
    AnchorChoice choice;
    int cost = 0;
    bool single = false;
  };
  std::vector<Option> options;
  for (std::uint32_t k = 0; k < shortest; ++k) {
    std::uint8_t values[2] = {0, 0};
    int distinct = 0;
    for (const Unique& u : set.uniques) {
      const std::uint8_t byte = set.bytes[u.offset + k];
      if (distinct > 0 && (byte == values[0] || (distinct > 1 && byte == values[1]))) continue;
      if (distinct == 2) {
        distinct = 3;
        break;
      }
      values[distinct++] = byte;
    }
    if (distinct > 2) continue;
    if (distinct == 1) values[1] = values[0];
    int cost = byte_commonness(values[0]);
    if (distinct == 2) cost += byte_commonness(values[1]);
    options.push_back({{static_cast<int>(k), {values[0], values[1]}}, cost, distinct == 1});
  }
  // Two positions of one value each are searched for twice as fast as two
  // of two values: those alone when there are two.
  if (std::count_if(options.begin(), options.end(), [](const Option& o) { return o.single; }) >=
      2) {
    std::erase_if(options, [](const Option& o) { return !o.single; });
  }
  if (options.size() < 2) return false;
  // The rarest position, then the rarest of the others, the farthest of
  // equal ones (bytes apart repeat together less often).
  std::size_t first = 0;
  for (std::size_t i = 1; i < options.size(); ++i) {
    if (options[i].cost < options[first].cost) first = i;
  }
  std::size_t second = first == 0 ? 1 : 0;
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (i == first) continue;
    const int distance = std::abs(options[i].choice.offset - options[first].choice.offset);
    const int best = std::abs(options[second].choice.offset - options[first].choice.offset);
    if (options[i].cost < options[second].cost ||
        (options[i].cost == options[second].cost && distance > best)) {
      second = i;
    }
  }
  set.few = true;
  set.few_choices[0] = options[first].choice;
  set.few_choices[1] = options[second].choice;
  set.few_shortest = shortest;
  for (const Unique& u : set.uniques) {
    set.short_words.push_back(short_word(set.bytes.data() + u.offset, u.length));
  }
  set.few_bytes = options[first].single && options[second].single;
  if (set.few_bytes) {
    set.single_anchors[0] = {set.few_choices[0].offset, set.few_choices[0].values[0]};
    set.single_anchors[1] = {set.few_choices[1].offset, set.few_choices[1].values[0]};
    set.find_pair = anchor_pair_finder();
  }
  return true;
}

bool find_few(const LiteralSet& set, LiteralScratch& scratch, const std::uint8_t* data,
              std::size_t n, std::size_t stop, LiteralHits& hits) {
  if (set.few_shortest > n) return true;
  stop = std::min(stop, n - set.few_shortest + 1);
  const auto sn = static_cast<std::ptrdiff_t>(n);
  const auto sstop = static_cast<std::ptrdiff_t>(stop);
  std::uint32_t* found = scratch.found.data();
  for (std::ptrdiff_t p = 0; p < sstop; ++p) {
    p = set.few_bytes
            ? set.find_pair(data, p, sstop, sn, set.single_anchors[0], set.single_anchors[1])
            : find_choice_pair(data, p, sstop, sn, set.few_choices[0], set.few_choices[1]);
    if (p >= sstop) break;
    std::size_t count = 0;
    int matched = 0;
    const auto at = static_cast<std::size_t>(p);
    for (std::size_t k = 0; k < set.uniques.size(); ++k) {
      const Unique& u = set.uniques[k];
      if (u.length > n - at || !same_bytes(data + at, n - at, set.bytes.data() + u.offset, u.length,
                                           set.short_words[k])) {
        continue;
      }
      ++matched;
      for (std::uint32_t i = u.ids_begin; i < u.ids_end; ++i) found[count++] = set.ids[i];
    }
    if (count > 0 && !report_found(found, count, matched, at, hits)) return false;
  }
  return true;
}

// Small sets (up to 64 distinct literals) spread over 8 buckets of
// neighbours in byte order. For each of the first 1 to 3 bytes, two
// 16-entry tables give, for a byte's low and high nibble, the buckets with
// a literal holding such a nibble there; the AND over both nibbles and every
// byte leaves the buckets worth comparing at a position, 32 positions at a
// time with AVX2.
constexpr std::size_t small_set_limit = 64;
constexpr std::size_t prefix_words = 1024;  // 65,536 bits each

std::uint32_t prefix_hash(const std::uint8_t* at) {
  std::uint32_t word;
  std::memcpy(&word, at, 4);
  return (word * 0x9E3779B1u) >> 16;
}

// Some literal may begin at data[p]: its first 4 bytes (or 2, for the
// shorter ones) are those of one. Near the end, always.
bool prefix_may_match(const LiteralSet& set, const std::uint8_t* data, std::size_t n,
                      std::size_t p) {
  if (p + 4 > n) return true;
  const std::uint32_t h = prefix_hash(data + p);
  const std::uint32_t pair = data[p] | (std::uint32_t{data[p + 1]} << 8);
  return ((set.prefix4[h >> 6] >> (h & 63)) & 1) != 0 ||
         ((set.prefix2[pair >> 6] >> (pair & 63)) & 1) != 0;
}

bool plan_small(LiteralSet& set, const std::vector<std::uint32_t>& members) {
  const std::size_t count = members.size();
#if defined(__x86_64__)
  if (count > small_set_limit || !__builtin_cpu_supports("avx2")) return false;
#else
  return false;
#endif
  std::uint32_t shortest = max_literal_length;
  for (const std::uint32_t k : members) shortest = std::min(shortest, set.uniques[k].length);
  set.small_members = members;
  set.nibble_width = static_cast<int>(std::min<std::uint32_t>(3, shortest));
  set.prefix4.assign(prefix_words, 0);
  set.prefix2.assign(prefix_words, 0);
  for (const std::uint32_t k : members) {
    const Unique& u = set.uniques[k];
    const std::uint8_t* literal = set.bytes.data() + u.offset;
    if (u.length >= 4) {
      const std::uint32_t h = prefix_hash(literal);
      set.prefix4[h >> 6] |= std::uint64_t{1} << (h & 63);
    } else if (u.length >= 2) {
      const std::uint32_t pair = literal[0] | (std::uint32_t{literal[1]} << 8);
      set.prefix2[pair >> 6] |= std::uint64_t{1} << (pair & 63);
    } else {
      for (std::uint32_t next = 0; next < 256; ++next) {
        const std::uint32_t pair = literal[0] | (next << 8);
        set.prefix2[pair >> 6] |= std::uint64_t{1} << (pair & 63);
      }
    }
  }
  for (int b = 0; b <= 8; ++b) set.bucket_begin[b] = static_cast<std::uint32_t>(count * b / 8);
  for (int b = 0; b < 8; ++b) {
    for (std::uint32_t k = set.bucket_begin[b]; k < set.bucket_begin[b + 1]; ++k) {
      const std::uint8_t* literal = set.bytes.data() + set.uniques[members[k]].offset;
      for (int i = 0; i < set.nibble_width; ++i) {
        // Both 16-byte lanes of the AVX2 register hold the same table.
        for (const int lane : {0, 16}) {
          set.nibble_low[i][lane + (literal[i] & 15)] |= static_cast<std::uint8_t>(1u << b);
          set.nibble_high[i][lane + (literal[i] >> 4)] |= static_cast<std::uint8_t>(1u << b);
        }
      }
    }
  }
  return true;
}

// Compares the literals of `buckets` at data[p] and reports those found.
bool report_buckets(const LiteralSet& set, LiteralScratch& scratch, const std::uint8_t* data,
                    std::size_t n, std::size_t p, unsigned buckets, LiteralHits& hits) {
  std::uint32_t* found = scratch.found.data();
  std::size_t count = 0;
  int matched = 0;
  for (; buckets != 0; buckets &= buckets - 1) {
    const int b = std::countr_zero(buckets);
    for (std::uint32_t k = set.bucket_begin[b]; k < set.bucket_begin[b + 1]; ++k) {
      const Unique& u = set.uniques[set.small_members[k]];
      if (u.length > n - p || std::memcmp(data + p, set.bytes.data() + u.offset, u.length) != 0) {
        continue;
      }
      for (std::uint32_t i = u.ids_begin; i < u.ids_end; ++i) found[count++] = set.ids[i];
      ++matched;
    }
  }
  return report_found(found, count, matched, p, hits);
}

#if defined(__x86_64__)
template <int Width>
__attribute__((target("avx2"))) bool find_small(const LiteralSet& set, LiteralScratch& scratch,
                                                const std::uint8_t* data, std::size_t n,
                                                std::size_t stop, LiteralHits& hits) {
  __m256i low[Width];
  __m256i high[Width];
  for (int i = 0; i < Width; ++i) {
    low[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(set.nibble_low[i]));
    high[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(set.nibble_high[i]));
  }
  const __m256i nibble = _mm256_set1_epi8(15);
  std::size_t p = 0;
  for (; p < stop && p + 32 + Width - 1 <= n; p += 32) {
    __m256i buckets = _mm256_set1_epi8(-1);
    for (int i = 0; i < Width; ++i) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + p + i));
      const __m256i lo = _mm256_shuffle_epi8(low[i], _mm256_and_si256(v, nibble));
      const __m256i hi =
          _mm256_shuffle_epi8(high[i], _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
      buckets = _mm256_and_si256(buckets, _mm256_and_si256(lo, hi));
    }
    auto mask = ~static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(buckets, _mm256_setzero_si256())));
    if (mask == 0) continue;
    // A run of one byte over the block and the 3 bytes after it gives every
    // position the same first 4 bytes: one look at the prefix tables for
    // all of them.
    if (p + 35 <= n) {
      const __m256i same = _mm256_set1_epi8(static_cast<char>(data[p]));
      const __m256i head = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + p));
      const __m256i tail = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + p + 3));
      const __m256i equal =
          _mm256_and_si256(_mm256_cmpeq_epi8(head, same), _mm256_cmpeq_epi8(tail, same));
      if (_mm256_movemask_epi8(equal) == -1 && !prefix_may_match(set, data, n, p)) continue;
    }
    alignas(32) std::uint8_t lanes[32];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), buckets);
    for (; mask != 0; mask &= mask - 1) {
      const int j = std::countr_zero(mask);
      if (p + j >= stop) return true;
      if (!prefix_may_match(set, data, n, p + j)) continue;
      if (!report_buckets(set, scratch, data, n, p + j, lanes[j], hits)) return false;
    }
  }
  // The last positions one at a time through the same tables.
  for (; p < stop && p + Width <= n; ++p) {
    unsigned buckets = 0xff;
    for (int i = 0; i < Width; ++i) {
      buckets &= set.nibble_low[i][data[p + i] & 15] & set.nibble_high[i][data[p + i] >> 4];
    }
    if (buckets != 0 && !report_buckets(set, scratch, data, n, p, buckets, hits)) return false;
  }
  return true;
}
#endif

bool find_small_any(const LiteralSet& set, LiteralScratch& scratch, const std::uint8_t* data,
                    std::size_t n, std::size_t stop, LiteralHits& hits) {
#if defined(__x86_64__)
  switch (set.nibble_width) {
    case 1:
      return find_small<1>(set, scratch, data, n, stop, hits);
    case 2:
      return find_small<2>(set, scratch, data, n, stop, hits);
    case 3:
      return find_small<3>(set, scratch, data, n, stop, hits);
    default:
      break;
  }
#endif
  return true;
}

// Gathers one search's hits, each its position in the block (under
// 2^32: a block holds few starts) and its id, 8 bytes; refuses a hit at a
// new position once `cap` are held, so the hits gathered are those of
// every position before `cut` (counted from `base`, the block's first).
struct Gather final : LiteralHits {
  std::vector<BlockHit>& out;
  std::size_t base;
  std::size_t cap;
  std::size_t cut = SIZE_MAX;
  Gather(std::vector<BlockHit>& into, std::size_t from, std::size_t limit)
      : out(into), base(from), cap(limit) {
    out.clear();
  }
  bool hit(std::size_t position, std::uint32_t id) override {
    if (out.size() >= cap && position != (out.back() >> 32)) {
      cut = position + base;
      return false;
    }
    out.push_back(static_cast<std::uint64_t>(position) << 32 | id);
    return true;
  }
};

// Long literals sampled, shorter ones by their own filter: each search runs
// over a block of starts, and the two ordered lists of hits are merged. A
// flood of hits shortens the block to the positions both lists cover.
bool find_split(const LiteralSet& set, LiteralScratch& scratch, const std::uint8_t* data,
                std::size_t n, std::size_t stop, LiteralHits& hits) {
  constexpr std::size_t block = 4096;
  const std::size_t cap = 4 * block;
  auto& long_hits = scratch.split_hits[0];
  auto& short_hits = scratch.split_hits[1];
  for (std::size_t from = 0; from < stop;) {
    const std::size_t to = std::min(stop, from + block);
    Gather a(long_hits, from, cap);
    find_sampled(set, scratch, data + from, n - from, to - from, a);
    const std::size_t long_end = std::min(to, a.cut);
    Gather b(short_hits, from, cap);
    if (set.nibble_width != 0) {
      find_small_any(set, scratch, data + from, n - from, long_end - from, b);
    } else {
      anchored_finders[set.class_mask & 7](set, scratch, data + from, n - from, long_end - from, b);
    }
    const std::size_t end = std::min(long_end, b.cut);
    std::size_t i = 0;
    std::size_t j = 0;
    for (;;) {
      const bool take_long = i < long_hits.size() && from + (long_hits[i] >> 32) < end;
      const bool take_short = j < short_hits.size() && from + (short_hits[j] >> 32) < end;
      if (!take_long && !take_short) break;
      const BlockHit next = !take_short || (take_long && long_hits[i] < short_hits[j])
                                ? long_hits[i++]
                                : short_hits[j++];
      if (!hits.hit(from + static_cast<std::size_t>(next >> 32), static_cast<std::uint32_t>(next)))
        return false;
    }
    from = end;
  }
  return true;
}

#ifdef DAPT_HAVE_VECTORSCAN

// hs_compile_lit_multi refuses a literal whose first byte is 0 ("Pure
// literal API doesn't support empty string."), so a set holding one is
// compiled as expressions of escaped bytes instead.
bool build_vectorscan(LiteralSet& set) {
  const std::size_t count = set.uniques.size();
  std::vector<const char*> expressions;
  std::vector<unsigned> flags(count, 0);
  std::vector<unsigned> ids;
  std::vector<std::size_t> lengths;
  bool leading_nul = false;
  for (std::uint32_t u = 0; u < count; ++u) {
    const Unique& unique = set.uniques[u];
    expressions.push_back(reinterpret_cast<const char*>(set.bytes.data() + unique.offset));
    ids.push_back(u);
    lengths.push_back(unique.length);
    leading_nul |= set.bytes[unique.offset] == 0;
  }
  std::vector<std::string> escaped;
  if (leading_nul) {
    static constexpr char hex[] = "0123456789abcdef";
    escaped.resize(count);
    for (std::uint32_t u = 0; u < count; ++u) {
      const Unique& unique = set.uniques[u];
      for (std::uint32_t i = 0; i < unique.length; ++i) {
        const std::uint8_t b = set.bytes[unique.offset + i];
        escaped[u] += {'\\', 'x', hex[b >> 4], hex[b & 15]};
      }
      expressions[u] = escaped[u].c_str();
    }
  }
  hs_compile_error_t* error = nullptr;
  const hs_error_t status =
      leading_nul ? hs_compile_multi(expressions.data(), flags.data(), ids.data(),
                                     static_cast<unsigned>(count), HS_MODE_BLOCK, nullptr,
                                     &set.database, &error)
                  : hs_compile_lit_multi(expressions.data(), flags.data(), ids.data(),
                                         lengths.data(), static_cast<unsigned>(count),
                                         HS_MODE_BLOCK, nullptr, &set.database, &error);
  if (status != HS_SUCCESS) {
    hs_free_compile_error(error);
    set.database = nullptr;
    return false;
  }
  return true;
}

struct ChunkHits {
  const LiteralSet* set;
  std::vector<std::uint64_t>* pending;
  std::size_t from;  // the chunk's first start, relative to the scanned bytes
  std::size_t stop;  // starts at or past this belong to the next chunk
};

int on_vectorscan_match(unsigned int id, unsigned long long, unsigned long long to, unsigned int,
                        void* context) {
  auto& chunk = *static_cast<ChunkHits*>(context);
  const std::size_t start = chunk.from + to - chunk.set->uniques[id].length;
  if (start < chunk.stop) chunk.pending->push_back(std::uint64_t{start - chunk.from} << 32 | id);
  return 0;
}

// Vectorscan reports by end offset: each chunk's hits are gathered, sorted
// by start and then handed on, a chunk's scan reaching 255 bytes past its
// last start.
bool find_vectorscan(const LiteralSet& set, LiteralScratch& scratch, const std::uint8_t* data,
                     std::size_t n, std::size_t stop, LiteralHits& hits) {
  constexpr std::size_t chunk_size = std::size_t{1} << 16;
  for (std::size_t from = 0; from < stop; from += chunk_size) {
    scratch.pending.clear();
    ChunkHits chunk{&set, &scratch.pending, from, std::min(stop, from + chunk_size)};
    const std::size_t end = std::min(n, chunk.stop + max_literal_length - 1);
    hs_scan(set.database, reinterpret_cast<const char*>(data + from),
            static_cast<unsigned>(end - from), 0, scratch.vectorscan, on_vectorscan_match, &chunk);
    std::sort(scratch.pending.begin(), scratch.pending.end());
    for (std::size_t k = 0; k < scratch.pending.size();) {
      const std::uint64_t start = scratch.pending[k] >> 32;
      std::size_t count = 0;
      int matched = 0;
      for (; k < scratch.pending.size() && scratch.pending[k] >> 32 == start; ++k, ++matched) {
        const Unique& u = set.uniques[scratch.pending[k] & 0xffffffffu];
        for (std::uint32_t i = u.ids_begin; i < u.ids_end; ++i) scratch.found[count++] = set.ids[i];
      }
      if (matched > 1) std::sort(scratch.found.begin(), scratch.found.begin() + count);
      for (std::size_t i = 0; i < count; ++i) {
        if (!hits.hit(from + start, scratch.found[i])) return false;
      }
    }
  }
  return true;
}

#endif

}  // namespace

bool literal_engine_available(LiteralEngine engine) {
#ifdef DAPT_HAVE_VECTORSCAN
  constexpr bool with_vectorscan = true;
#else
  constexpr bool with_vectorscan = false;
#endif
  return with_vectorscan || engine != LiteralEngine::vectorscan;
}

LiteralSetPtr build_literal_set(std::span<const std::span<const std::uint8_t>> literals,
                                LiteralEngine engine) {
  if (engine == LiteralEngine::standard) {
#if defined(DAPT_HAVE_VECTORSCAN) && DAPT_VECTORSCAN_STANDARD
    engine = LiteralEngine::vectorscan;
#else
    engine = LiteralEngine::own;
#endif
  }
  if (!literal_engine_available(engine) || literals.size() > max_literal_count) return nullptr;
  std::size_t total = 0;
  for (const auto& literal : literals) {
    if (literal.empty() || literal.size() > max_literal_length) return nullptr;
    total += literal.size();
  }
  if (total > max_literal_set_bytes) return nullptr;

  LiteralSetPtr set(new (std::nothrow) LiteralSet);
  if (!set) return nullptr;
  set->engine = engine;
  set->count = literals.size();
  collect_uniques(literals, *set);
#ifdef DAPT_HAVE_VECTORSCAN
  if (engine == LiteralEngine::vectorscan) {
    if (!set->uniques.empty() && !build_vectorscan(*set)) return nullptr;
    return set;
  }
#endif
  std::vector<std::uint32_t> all(set->uniques.size());
  for (std::uint32_t u = 0; u < all.size(); ++u) all[u] = u;
  if (set->uniques.size() == 1) {
    plan_single(*set);
  } else if (!plan_few(*set) && !plan_small(*set, all)) {
    for (int c = 0; c < 4; ++c) build_class(*set, c);
    if (set->class_mask & 8) plan_sampled(*set);
    plan_pairs(*set);
    if (set->class_mask != 8 && set->class_mask & 8) {
      set->split = true;
      std::vector<std::uint32_t> short_ones;
      for (int c = 0; c < 3; ++c) {
        const auto& members = set->classes[c].members;
        short_ones.insert(short_ones.end(), members.begin(), members.end());
      }
      plan_small(*set, short_ones);
    }
  }
  return set;
}

LiteralSetPtr build_literal_set(std::span<const std::span<const std::uint8_t>> literals) {
  return build_literal_set(literals, LiteralEngine::standard);
}

LiteralScratchPtr make_literal_scratch(const LiteralSet& set) {
  LiteralScratchPtr scratch(new (std::nothrow) LiteralScratch);
  if (!scratch) return nullptr;
  scratch->found.resize(set.most_at_one_place);
#ifdef DAPT_HAVE_VECTORSCAN
  if (set.database != nullptr &&
      hs_alloc_scratch(set.database, &scratch->vectorscan) != HS_SUCCESS) {
    return nullptr;
  }
#endif
  return scratch;
}

bool find_literals(const LiteralSet& set, LiteralScratch& scratch,
                   std::span<const std::uint8_t> bytes, std::size_t starts, LiteralHits& hits) {
  const std::size_t n = bytes.size();
  const std::size_t stop = std::min(starts, n);
  if (set.uniques.empty() || stop == 0) return true;
#ifdef DAPT_HAVE_VECTORSCAN
  if (set.engine == LiteralEngine::vectorscan) {
    return find_vectorscan(set, scratch, bytes.data(), n, stop, hits);
  }
#endif
  if (set.uniques.size() == 1) return find_single(set, bytes.data(), n, stop, hits);
  if (set.few) return find_few(set, scratch, bytes.data(), n, stop, hits);
  if (set.split) return find_split(set, scratch, bytes.data(), n, stop, hits);
  if (set.nibble_width != 0) return find_small_any(set, scratch, bytes.data(), n, stop, hits);
  if (set.step != 0) return find_sampled(set, scratch, bytes.data(), n, stop, hits);
  return anchored_finders[set.class_mask](set, scratch, bytes.data(), n, stop, hits);
}

std::size_t literal_count(const LiteralSet& set) {
  return set.count;
}

std::size_t literal_set_bytes(const LiteralSet& set) {
  std::size_t total = sizeof(LiteralSet) + set.bytes.capacity() +
                      set.uniques.capacity() * sizeof(Unique) + set.ids.capacity() * 4;
  for (const AnchorClass& cls : set.classes) {
    total += cls.filter.capacity() * 8 + cls.table.capacity() * sizeof(Slot) +
             cls.members.capacity() * 4;
  }
  total += set.windows.capacity() + set.pair_filter.capacity() + set.small_members.capacity() * 4 +
           (set.prefix4.capacity() + set.prefix2.capacity()) * 8;
#ifdef DAPT_HAVE_VECTORSCAN
  std::size_t size = 0;
  if (set.database != nullptr && hs_database_size(set.database, &size) == HS_SUCCESS) total += size;
#endif
  return total;
}

std::size_t literal_scratch_bytes(const LiteralSet& set) {
  std::size_t total = sizeof(LiteralScratch) + set.most_at_one_place * 4;
#ifdef DAPT_HAVE_VECTORSCAN
  if (set.database != nullptr) {
    hs_scratch_t* scratch = nullptr;
    std::size_t size = 0;
    if (hs_alloc_scratch(set.database, &scratch) == HS_SUCCESS &&
        hs_scratch_size(scratch, &size) == HS_SUCCESS) {
      total += size;
    }
    hs_free_scratch(scratch);
  }
#endif
  return total;
}

}  // namespace dapt
