/*
 * Finds where matches of a hex string start and how long the shortest match from a start is,
 * handling 64 positions in each word operation. prepare_hex_bits must run first for the same hex
 * string: it lays out the shared rows and reduces the items to quick tests. hex_match_starts then
 * goes through the items from last to first over a block, and hex_shortest_from goes from first to
 * last from one start. Both write their working rows into HexBits, so one HexBits serves one
 * search at a time. They use separate buffers, so the row of starts stays valid while lengths are
 * being asked for.
 */
#include "pattern/hex_bits.hpp"

#include <algorithm>
#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dapt {
namespace {

// The set as a mask test: {b : (b & mask) == value} or its opposite.
HexBitSet describe_set(const ByteSet& set) {
  // Tries the plain forms before the negated ones and stops at the first that agrees with the set
  // on all 256 values. The set 40h to 4Fh fails with mask FFh, since 41h is a member but differs
  // from 40h, and fits with mask F0h and value 40h.
  HexBitSet out;
  out.set = set;
  for (const bool negate : {false, true}) {
    for (const int mask : {0xFF, 0xF0, 0x0F, 0x00}) {
      // The value: that of the first member (of the first non-member when
      // negated), masked.
      int first = -1;
      for (int b = 0; b < 256 && first < 0; ++b) {
        if (byte_set_has(set, static_cast<std::uint8_t>(b)) != negate) first = b;
      }
      // An empty set has no first member, so the plain round is passed over; it is then described
      // as the negation of mask 0, value 0, which matches nothing. A full set fits mask 0 without
      // negation.
      if (first < 0) continue;
      const int value = first & mask;
      bool same = true;
      for (int b = 0; b < 256 && same; ++b) {
        same = byte_set_has(set, static_cast<std::uint8_t>(b)) == (((b & mask) == value) != negate);
      }
      if (same) {
        out.mask = static_cast<std::uint8_t>(mask);
        out.value = static_cast<std::uint8_t>(value);
        out.negate = negate;
        return out;
      }
    }
  }
  // Sets such as {01h, 05h, 30h} fit none of the eight forms and are looked up byte by byte.
  out.general = true;
  return out;
}

// Bit i: bytes[from + i] is in the set, for from + i < n and i < 64.
inline std::uint64_t set_word(const HexBitSet& s, const std::uint8_t* bytes, std::ptrdiff_t from,
                              std::ptrdiff_t n) {
  const std::ptrdiff_t count = std::min<std::ptrdiff_t>(64, n - from);
  // Positions at or past n give zero bits, so no byte item can match beyond the bytes held.
  if (count <= 0) return 0;
  const std::uint8_t* at = bytes + from;
  std::uint64_t word = 0;
  if (s.general) {
    for (std::ptrdiff_t i = 0; i < count; ++i) {
      word |= static_cast<std::uint64_t>(byte_set_has(s.set, at[i])) << i;
    }
    return word;
  }
#if defined(__SSE2__)
  // The vector path loads 64 bytes, so it is taken only when that many remain before n; a shorter
  // tail goes through the loop below.
  if (count == 64) {
    const __m128i mask = _mm_set1_epi8(static_cast<char>(s.mask));
    const __m128i value = _mm_set1_epi8(static_cast<char>(s.value));
    for (std::ptrdiff_t part = 0; part < 4; ++part) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16 * part));
      const __m128i equal = _mm_cmpeq_epi8(_mm_and_si128(bytes, mask), value);
      word |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(equal)))
              << (16 * part);
    }
    return s.negate ? ~word : word;
  }
#endif
  for (std::ptrdiff_t i = 0; i < count; ++i) {
    word |= static_cast<std::uint64_t>((at[i] & s.mask) == s.value) << i;
  }
  // Negating also turns on the bits past the last byte, so they are masked off. The case of 64
  // stands apart because shifting a 64-bit value by 64 is undefined.
  if (s.negate) word = ~word & (count == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1);
  return word;
}

// Word w of row x (of `used` words) seen `shift` positions higher: bit i
// of the result is bit i + shift of x.
inline std::uint64_t higher(const std::uint64_t* x, std::size_t used, std::size_t w,
                            std::size_t shift) {
  // With shift 70, q is w + 1 and r is 6: the result takes bits 6 to 63 of that word and the low 6
  // bits of the one after. Words past the row count as zero.
  const std::size_t q = w + shift / 64;
  const unsigned r = shift % 64;
  const std::uint64_t low = q < used ? x[q] : 0;
  // Without this return the last line would shift by 64, which is undefined.
  if (r == 0) return low;
  const std::uint64_t high = q + 1 < used ? x[q + 1] : 0;
  return (low >> r) | (high << (64 - r));
}

// Word w of row x seen `shift` positions lower: bit i of the result is bit
// i - shift of x.
inline std::uint64_t lower(const std::uint64_t* x, std::size_t w, std::size_t shift) {
  const std::size_t q = shift / 64;
  const unsigned r = shift % 64;
  // Bits shifted in from below position 0 are zero. No row length is needed, because only words at
  // or below w are read.
  if (w < q) return 0;
  const std::uint64_t high = x[w - q];
  if (r == 0) return high;
  const std::uint64_t low = w > q ? x[w - q - 1] : 0;
  return (high << r) | (low >> (64 - r));
}

// x(i) |= x(i + t) for every t in [1, width]: doubling steps, each an OR
// with a shifted copy, in place (ascending words read only words above).
void widen_down(std::uint64_t* x, std::size_t used, std::int64_t width) {
  // The clamp changes no result, since a wider reach would only bring in zeros from beyond the
  // row.
  width = std::min(width, static_cast<std::int64_t>(64 * used));  // no wider than the row
  std::int64_t span = 1;                                          // x holds the OR over [0, span)
  while (span < width + 1) {
    // The last step is cut short so that the reach ends exactly at width. For width 5 the steps
    // are 1, 2 and 2, and span goes 1, 2, 4, 6. Reading a word already updated in the same step
    // would reach too far, hence the ascending order.
    const std::int64_t step = std::min(span, width + 1 - span);
    for (std::size_t w = 0; w < used; ++w) {
      x[w] |= higher(x, used, w, static_cast<std::size_t>(step));
    }
    span += step;
  }
}

// x(i) |= x(i - t) for every t in [1, width], in place (descending words
// read only words below).
void widen_up(std::uint64_t* x, std::size_t used, std::int64_t width) {
  width = std::min(width, static_cast<std::int64_t>(64 * used));
  std::int64_t span = 1;
  while (span < width + 1) {
    const std::int64_t step = std::min(span, width + 1 - span);
    // The order is reversed from widen_down because lower reads the words below, which must still
    // hold their values from before this step.
    for (std::size_t w = used; w-- > 0;) x[w] |= lower(x, w, static_cast<std::size_t>(step));
    span += step;
  }
}

}  // namespace

// Works out which rows can share memory, sizes the buffers, then flattens the items into near_ops
// for the one-word pass. Both passes take the items in index order, so an item has to lead only to
// items of higher index or to the end.
void prepare_hex_bits(const HexString& hex, HexBits& bits, std::ptrdiff_t block) {
  const int count = hex.item_count;
  const auto index = [count](int k) { return static_cast<std::size_t>(k == HEX_END ? count : k); };
  // The first reader of each row: the least item that leads to it.
  std::vector<int> first_reader(static_cast<std::size_t>(count) + 1, count + 1);
  // Row 0 is read by no earlier item; the forward passes seed it with the start, so its use begins
  // at item 0.
  first_reader[0] = 0;
  for (int k = 0; k < count; ++k) {
    const HexItem& item = hex.items[static_cast<std::size_t>(k)];
    if (item.kind == HexItemKind::group) {
      for (int b = 0; b < item.branches; ++b) {
        int& reader = first_reader[index(branch_first(hex, item, b))];
        reader = std::min(reader, k);
      }
    } else {
      int& reader = first_reader[index(item.next)];
      reader = std::min(reader, k);
    }
  }
  // Spans [first reader, j], taken by their starts; a slot is free again
  // after the span that held it ends.
  std::vector<int> by_start(static_cast<std::size_t>(count) + 1);
  for (int j = 0; j <= count; ++j) by_start[static_cast<std::size_t>(j)] = j;
  // Taking the spans by rising start lets a slot be reused as soon as its last span is over, and
  // leaves `opens` sorted by item, which the forward passes need to walk it with one iterator.
  std::stable_sort(by_start.begin(), by_start.end(), [&](int a, int b) {
    return first_reader[static_cast<std::size_t>(a)] < first_reader[static_cast<std::size_t>(b)];
  });
  bits.slot.assign(static_cast<std::size_t>(count) + 1, 0);
  bits.opens.clear();
  std::vector<int> slot_end;  // by slot: the last item of its span
  for (const int j : by_start) {
    const int start = first_reader[static_cast<std::size_t>(j)];
    int free = 0;
    // A slot whose span ends at `start` itself is still taken: that item reads its own row while
    // writing the row it leads to, so the two must differ. Three byte items in sequence have the
    // spans [0,0], [0,1], [1,2] and [2,3], which get the slots 0, 1, 0, 1.
    while (free < static_cast<int>(slot_end.size()) &&
           slot_end[static_cast<std::size_t>(free)] >= start) {
      ++free;
    }
    if (free == static_cast<int>(slot_end.size())) slot_end.push_back(0);
    slot_end[static_cast<std::size_t>(free)] = j;
    bits.slot[static_cast<std::size_t>(j)] = free;
    bits.opens.emplace_back(start, free);
  }
  bits.slots = static_cast<int>(slot_end.size());
  bits.words = static_cast<std::size_t>(block) / 64 + 2;
  // The widest window reaches past hex.most, so an end that a match can have lies inside it.
  bits.forward_words = static_cast<std::size_t>(std::min(hex.most, HEX_MATCH_LIMIT)) / 64 + 3;
  bits.backward.assign(static_cast<std::size_t>(bits.slots) * bits.words, 0);
  // The extra row is the spare in which hex_shortest_from widens its jumps.
  bits.forward.assign((static_cast<std::size_t>(bits.slots) + 1) * bits.forward_words, 0);
  bits.near.assign(static_cast<std::size_t>(bits.slots), 0);
  bits.sets.assign(static_cast<std::size_t>(count), HexBitSet{});
  for (int k = 0; k < count; ++k) {
    const HexItem& item = hex.items[static_cast<std::size_t>(k)];
    if (item.kind == HexItemKind::byte) {
      bits.sets[static_cast<std::size_t>(k)] =
          describe_set(hex.sets[static_cast<std::size_t>(item.set)]);
    }
  }
  bits.same_set.assign(static_cast<std::size_t>(count), 0);
  for (int k = 0; k < count; ++k) {
    int first = 0;
    // Only byte items can own a set word. When no earlier one has the same set, the search stops
    // at k, which then owns its word. Entries of other kinds are not read by the one-word pass.
    while (first < k && (hex.items[static_cast<std::size_t>(first)].kind != HexItemKind::byte ||
                         bits.sets[static_cast<std::size_t>(first)].set !=
                             bits.sets[static_cast<std::size_t>(k)].set)) {
      ++first;
    }
    bits.same_set[static_cast<std::size_t>(k)] = first;
  }
  bits.near_words.assign(static_cast<std::size_t>(count), 0);
  bits.near_known.assign(static_cast<std::size_t>(count), 0);
  bits.near_ops.assign(static_cast<std::size_t>(count), HexNearOp{});
  bits.near_clears.clear();
  bits.near_branches.clear();
  auto open = bits.opens.begin();
  for (int k = 0; k < count; ++k) {
    const HexItem& item = hex.items[static_cast<std::size_t>(k)];
    HexNearOp& op = bits.near_ops[static_cast<std::size_t>(k)];
    op.kind = item.kind;
    op.in = bits.slot[static_cast<std::size_t>(k)];
    op.next = bits.slot[index(item.next)];
    op.clear_from = static_cast<int>(bits.near_clears.size());
    for (; open != bits.opens.end() && open->first == k; ++open) {
      bits.near_clears.push_back(open->second);
    }
    op.clears = static_cast<int>(bits.near_clears.size()) - op.clear_from;
    op.set = bits.same_set[static_cast<std::size_t>(k)];
    // Clamping to 64 keeps the meaning "past the window", and a width of 63 already covers a whole
    // word, so large jumps still fit an int.
    op.lo = static_cast<int>(std::min<std::int64_t>(item.lo, 64));
    op.width = static_cast<int>(std::min<std::int64_t>(item.hi - item.lo, 63));
    op.branch_from = static_cast<int>(bits.near_branches.size());
    op.branches = item.kind == HexItemKind::group ? item.branches : 0;
    for (int b = 0; b < op.branches; ++b) {
      bits.near_branches.push_back(bits.slot[index(branch_first(hex, item, b))]);
    }
  }
}

// The returned pointer leads into bits.backward, and the next call on the same `bits` overwrites
// it. Only the first (n - from) / 64 + 1 words are filled in.
const std::uint64_t* hex_match_starts(const HexString& hex, HexBits& bits,
                                      const std::uint8_t* bytes, std::ptrdiff_t from,
                                      std::ptrdiff_t n) {
  const std::ptrdiff_t size = n - from;
  const std::size_t used = static_cast<std::size_t>(size) / 64 + 1;  // positions 0 .. size
  const std::size_t stride = bits.words;
  auto row = [&](int k) {
    const auto j = static_cast<std::size_t>(k == HEX_END ? hex.item_count : k);
    return bits.backward.data() + static_cast<std::size_t>(bits.slot[j]) * stride;
  };
  std::uint64_t* end = row(HEX_END);
  std::fill(end, end + used, ~std::uint64_t{0});
  // The end may lie at any position from 0 to size, the one after the last byte included. With
  // size 130 there are three words and the last is all ones shifted right by 61, or 7: positions
  // 128, 129 and 130.
  end[used - 1] = ~std::uint64_t{0} >> (63 - static_cast<unsigned>(size % 64));
  for (int k = hex.item_count; k-- > 0;) {
    const HexItem& item = hex.items[static_cast<std::size_t>(k)];
    std::uint64_t* out = row(k);
    if (item.kind == HexItemKind::group) {
      // The slot may still hold the row of a later item, so it is emptied before the branches are
      // merged. The other kinds assign every word and need no clearing.
      std::fill(out, out + used, std::uint64_t{0});
      for (int b = 0; b < item.branches; ++b) {
        const std::uint64_t* branch = row(branch_first(hex, item, b));
        for (std::size_t w = 0; w < used; ++w) out[w] |= branch[w];
      }
      continue;
    }
    const std::uint64_t* next = row(item.next);
    if (item.kind == HexItemKind::byte) {
      const HexBitSet& set = bits.sets[static_cast<std::size_t>(k)];
      for (std::size_t w = 0; w < used; ++w) {
        // An item at y needs what follows to match at y + 1. When no position in the word
        // qualifies, the bytes are not looked at.
        const std::uint64_t after = higher(next, used, w, 1);
        const auto at = from + static_cast<std::ptrdiff_t>(64 * w);
        out[w] = after == 0 ? 0 : after & set_word(set, bytes, at, n);
      }
      continue;
    }
    for (std::size_t w = 0; w < used; ++w) {
      // With lo 2, hi 4 and a following match at 10, the shift sets bit 8 and the widening by 2
      // adds 7 and 6, the three positions the jump can start from.
      out[w] = higher(next, used, w, static_cast<std::size_t>(item.lo));
    }
    widen_down(out, used, item.hi - item.lo);
  }
  return row(0);
}

namespace {

// The forward pass over the 64 positions from p, a word per row: the
// length of the shortest match at p when it is under 64, else -1.
std::ptrdiff_t shortest_near(const HexString& hex, HexBits& bits, const std::uint8_t* bytes,
                             std::ptrdiff_t p, std::ptrdiff_t n) {
  std::uint64_t* rows = bits.near.data();
  std::fill(bits.near_known.begin(), bits.near_known.end(), std::uint8_t{0});
  const int* clears = bits.near_clears.data();
  const HexNearOp* ops = bits.near_ops.data();
  for (int k = 0; k < hex.item_count; ++k) {
    const HexNearOp& op = ops[k];
    // Clearing comes before the seed below, since row 0 is itself among the rows opened at item 0,
    // and before the skip of an empty row, or stale bits would stay in the rows this item opens.
    for (int c = 0; c < op.clears; ++c) rows[clears[op.clear_from + c]] = 0;
    if (k == 0) rows[op.in] = 1;
    const std::uint64_t in = rows[op.in];
    if (in == 0) continue;
    switch (op.kind) {
      case HexItemKind::group:
        for (int b = 0; b < op.branches; ++b) {
          rows[bits.near_branches[static_cast<std::size_t>(op.branch_from) +
                                  static_cast<std::size_t>(b)]] |= in;
        }
        break;
      case HexItemKind::byte: {
        const auto first = static_cast<std::size_t>(op.set);
        // The word of a set is computed when first needed and then shared by the items with that
        // set; it holds for this p only, so the flags are reset on each call.
        if (bits.near_known[first] == 0) {
          bits.near_words[first] = set_word(bits.sets[first], bytes, p, n);
          bits.near_known[first] = 1;
        }
        // A match on bit 63 moves out of the word: its end is 64 bytes away, which is left to the
        // wider windows.
        rows[op.next] |= (in & bits.near_words[first]) << 1;
        break;
      }
      case HexItemKind::jump: {
        if (op.lo >= 64) break;
        std::uint64_t reach = in << op.lo;
        // The width was clamped, so 63 stands for 63 or more. The test for zero is needed because
        // countr_zero would give 64, an undefined shift.
        if (op.width == 63) {
          // Every position from the first one on.
          reach = reach == 0 ? 0 : ~std::uint64_t{0} << std::countr_zero(reach);
        } else {
          for (int span = 1; span < op.width + 1;) {
            const int step = std::min(span, op.width + 1 - span);
            reach |= reach << step;
            span += step;
          }
        }
        rows[op.next] |= reach;
        break;
      }
    }
  }
  const std::uint64_t end = rows[bits.slot[static_cast<std::size_t>(hex.item_count)]];
  // No end within 63 bytes says nothing about longer matches, so the caller goes on with wider
  // windows.
  if (end == 0) return -1;
  const auto at = static_cast<std::ptrdiff_t>(std::countr_zero(end));
  // A jump reads no bytes, so an end can fall past n. This is already the least end, so 0 is
  // returned instead of -1: a wider window could not find a nearer one.
  return at <= n - p ? at : 0;
}

}  // namespace

std::ptrdiff_t hex_shortest_from(const HexString& hex, HexBits& bits, const std::uint8_t* bytes,
                                 std::ptrdiff_t p, std::ptrdiff_t n) {
  const std::ptrdiff_t near = shortest_near(hex, bits, bytes, p, n);
  if (near >= 0) return near;
  const std::size_t stride = bits.forward_words;
  const std::ptrdiff_t last = n - p;  // the farthest end, as a bit
  auto row = [&](int k) {
    const auto j = static_cast<std::size_t>(k == HEX_END ? hex.item_count : k);
    return bits.forward.data() + static_cast<std::size_t>(bits.slot[j]) * stride;
  };
  std::uint64_t* spare = bits.forward.data() + static_cast<std::size_t>(bits.slots) * stride;
  // Each round starts again from p with twice the words, up to the full row. Only the first `used`
  // words are cleared and read, so what a row holds beyond them does not matter.
  for (std::size_t used = std::min<std::size_t>(2, stride);; used = std::min(2 * used, stride)) {
    auto open = bits.opens.begin();
    for (int k = 0; k < hex.item_count; ++k) {
      // The rows whose use starts here begin empty (row 0 with p).
      for (; open != bits.opens.end() && open->first == k; ++open) {
        std::uint64_t* cleared =
            bits.forward.data() + static_cast<std::size_t>(open->second) * stride;
        std::fill(cleared, cleared + used, std::uint64_t{0});
      }
      if (k == 0) row(0)[0] = 1;
      const HexItem& item = hex.items[static_cast<std::size_t>(k)];
      const std::uint64_t* in = row(k);
      if (std::all_of(in, in + used, [](std::uint64_t word) { return word == 0; })) continue;
      if (item.kind == HexItemKind::group) {
        for (int b = 0; b < item.branches; ++b) {
          std::uint64_t* branch = row(branch_first(hex, item, b));
          for (std::size_t w = 0; w < used; ++w) branch[w] |= in[w];
        }
        continue;
      }
      std::uint64_t* next = row(item.next);
      if (item.kind == HexItemKind::byte) {
        const HexBitSet& set = bits.sets[static_cast<std::size_t>(k)];
        std::uint64_t carry = 0;
        for (std::size_t w = 0; w < used; ++w) {
          const auto at = p + static_cast<std::ptrdiff_t>(64 * w);
          const std::uint64_t fit = in[w] == 0 ? 0 : in[w] & set_word(set, bytes, at, n);
          next[w] |= (fit << 1) | carry;
          // A byte matched at position 63 of a word puts the next item at position 0 of the
          // following word.
          carry = fit >> 63;
        }
        continue;
      }
      // The jump is widened in the spare row because `next` may already hold positions from other
      // branches, which widening in place would spread as well.
      for (std::size_t w = 0; w < used; ++w)
        spare[w] = lower(in, w, static_cast<std::size_t>(item.lo));
      widen_up(spare, used, item.hi - item.lo);
      for (std::size_t w = 0; w < used; ++w) next[w] |= spare[w];
    }
    const std::uint64_t* end = row(HEX_END);
    for (std::size_t w = 0; w < used; ++w) {
      // Words are taken from low to high, so the lowest bit of the first word that is not zero is
      // the nearest end.
      if (end[w] == 0) continue;
      const auto at =
          static_cast<std::ptrdiff_t>(64 * w + static_cast<std::size_t>(std::countr_zero(end[w])));
      return at <= last ? at : 0;
    }
    // Reached only when p is not a start, as the full row has room for the longest match.
    if (used == stride) return 0;
  }
}

}  // namespace dapt
