// The matches of a hex string whose matches are all at most HEX_MATCH_LIMIT
// bytes long (hex.most <= HEX_MATCH_LIMIT), one bit per item and position.
//
// For an item k let M_k be the set of positions y from which item k and
// everything after it match (within the bytes held). Taken from the last
// item to the first, over a whole block at once, 64 positions a word:
//
//   byte:  M_k = S_k & (M_next >> 1), S_k the positions whose byte is in
//          the item's set;
//   jump:  M_k(y) = OR of M_next(y + d) for d in [lo, hi]: a shift by lo,
//          then a widening by hi - lo in doubling steps (ceil(log2(hi - lo
//          + 1)) shifts and ORs);
//   group: M_k = OR of its branches' first items.
//
// M_0 is then exactly the set of match starts: every way to match is at
// most hex.most bytes long, so none passes the limit. From a start p the
// shortest end comes from the forward sets R_k (the positions where item k
// can begin on a way from p) over a window from p that starts at 64 bits
// (one word per item, in registers) and doubles until the end item holds a
// position; a way reaches an end in
// the window only through positions in it, so the least of those ends is
// exact.
//
// Bound, per block of N bytes: each byte item costs N / 64 word steps, each
// jump (1 + ceil(log2(hi - lo + 1))) N / 64 (at most 15 N / 64, for the
// widest jump of HEX_MATCH_LIMIT bytes); a word of positions none of which
// is under way costs one test. A forward pass from a start costs the same
// per word of its window, and the windows of a match add up to at most four
// times its length plus 128 bits; matches never overlap, so the forward
// passes cost at most about as much again as the backward ones plus a term
// per match. Memory, fixed by prepare_hex_bits: one bit per block position
// and one per position of the widest forward window (hex.most + 128) for
// each row in use at once. A row is in use from the first item that leads
// to its item to the item itself, so a sequence without groups keeps 2 or
// 3 rows (about 4 KiB each for the buffer of 20480 bytes); a group keeps a
// row for each branch under way, and no sequence more than one per item.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "pattern/hex_string.hpp"

namespace dapt {

// A byte item's set as the pass tests it: (byte & mask) == value, or the
// opposite, or any other set through `set`.
struct HexBitSet {
  std::uint8_t mask = 0;
  std::uint8_t value = 0;
  bool negate = false;
  bool general = false;
  ByteSet set{};
};

// An item as the first forward window takes it: rows by slot.
struct HexNearOp {
  HexItemKind kind = HexItemKind::byte;
  int in = 0;      // its own row
  int next = 0;    // the row it leads to (a group: its first branch's)
  int clears = 0;  // rows cleared before it: near_clears[clear_from, + clears)
  int clear_from = 0;
  int set = 0;       // byte: the item whose set word it uses
  int lo = 0;        // jump: its least (64 or more: past the window)
  int width = 0;     // jump: hi - lo, at most 63
  int branches = 0;  // group: rows near_branches[branch_from, + branches)
  int branch_from = 0;
};

struct HexBits {
  std::size_t words = 0;          // per backward row: block positions + 1, in words
  std::size_t forward_words = 0;  // per forward row, the widest window
  // Rows are shared: the row of item j (index item_count: the end) is in
  // use from its first reader, the least item k that leads to it, to j
  // itself, in both passes; rows whose spans of use do not meet share a
  // slot. slot[j] is its slot; `opens` lists (k, slot) by k: the forward
  // pass clears those slots before it takes item k.
  std::vector<int> slot;
  std::vector<std::pair<int, int>> opens;
  int slots = 0;
  std::vector<std::uint64_t> backward;  // slots rows of `words`
  std::vector<std::uint64_t> forward;   // slots + 1 rows of `forward_words`, the last a spare
  std::vector<std::uint64_t> near;      // slots rows of one word: the first forward window
  std::vector<HexBitSet> sets;          // by item
  // By item: the first item with the same set, whose word the first
  // forward window computes once for all of them.
  std::vector<int> same_set;
  std::vector<std::uint64_t> near_words;  // by item, valid where near_known
  std::vector<std::uint8_t> near_known;
  std::vector<HexNearOp> near_ops;  // by item
  std::vector<int> near_clears;
  std::vector<int> near_branches;
};

// The bit-parallel pass applies: no match can pass the limit.
inline bool hex_bits_apply(const HexString& hex) {
  return hex.most <= HEX_MATCH_LIMIT;
}

// Sizes `bits` for `hex` and blocks of up to `block` bytes. The only
// allocation.
void prepare_hex_bits(const HexString& hex, HexBits& bits, std::ptrdiff_t block);

// The match starts among bytes[from, n) (n - from at most the block):
// returns the row whose bit i is set when a match within bytes[0, n)
// starts at from + i.
const std::uint64_t* hex_match_starts(const HexString& hex, HexBits& bits,
                                      const std::uint8_t* bytes, std::ptrdiff_t from,
                                      std::ptrdiff_t n);

// The length of the shortest match at p, which hex_match_starts gave as a
// start with the same bytes[0, n).
std::ptrdiff_t hex_shortest_from(const HexString& hex, HexBits& bits, const std::uint8_t* bytes,
                                 std::ptrdiff_t p, std::ptrdiff_t n);

}  // namespace dapt
