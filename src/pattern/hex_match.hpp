// The shortest match of a hex string at every position of a block, in one
// pass over the block from its end to its start.
//
// For an item k and a position y, let V_k(y) be the least end of a way to
// match item k and everything after it from y (none: NO_END). Then, with
// C(z) the value of the item after k at z (z itself after the last item):
//
//   byte:  V(y) = C(y + 1) if byte y is in the item's set;
//   jump:  V(y) = min of C(z) for z in [y + lo, y + hi];
//   group: V(y) = min over its branches of V_first(y).
//
// The shortest match at p ends at V_0(p). Taking the least end is exact
// for the length limit too: of two ways on from the same item and position
// the one that ends first is shorter for every start, so it is the only
// one worth keeping. Positions are taken from the end of the block to its
// start; at each position the items are taken from the last to the first
// (what follows an item always comes after it in the row).
//
// Bound: per byte of the block, at most one step for each item, plus, for
// a bounded jump, an amortized constant for its sliding minimum (a
// monotone queue of the window's ends: each end enters and leaves it once).
// So the pass is linear in the block, with a constant set by the number of
// items (at most HEX_ITEMS), never by the jumps' widths. It does less where
// it can: while no way to match is under way it skips to the previous place
// where the sequence's last bytes fit, and, told where matches can start,
// it takes each item only at the positions a match from there can reach.
// Memory, allocated once by prepare_hex_matcher: two rows of a 32-bit end
// per item, and for each jump two bytes per byte of its least and four per
// byte of its width, a width of the match limit or more needing none, so
// at most about 4 x 10240 bytes per jump: about 5 MiB for 128 jumps of
// 10240 bytes, the most any sequence can ask. The scan uses this pass only
// for sequences whose matches may pass HEX_MATCH_LIMIT (an unbounded jump
// among bounded ones, or bounded ones adding up to more): there a start
// can be kept only if its shortest way is within the limit, so the least
// end itself must be known at every position, not only whether a way
// exists, and a set of bits per item (hex_bits.hpp) cannot tell that. The
// others take the bit pass, one bit per item and position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pattern/hex_string.hpp"

namespace dapt {

struct HexJumpState {
  // The values C(z) of the last lo + 1 positions, by step.
  std::size_t ring = 0;  // offset in HexMatcher::ends
  std::size_t ring_size = 0;
  std::size_t slot = 0;  // where this position's C goes
  int ring_live = 0;     // entries that hold an end
  // Bounded jumps: the window's candidates, (position, end) pairs, oldest
  // (largest position) first, ends rising from the newest to the oldest.
  std::size_t queue = 0;  // offset in HexMatcher::queue
  std::size_t queue_size = 0;
  std::size_t head = 0;  // oldest entry
  std::size_t count = 0;
  bool unbounded = false;
  bool never = false;  // its least is beyond any match
};

// An item as the pass reads it: its successor's slot resolved, its set
// beside it.
struct HexOp {
  ByteSet set{};
  HexItemKind kind = HexItemKind::byte;
  int next = 0;  // slot of the item after it (item_count: the end)
  int first_branch = 0;
  int branches = 0;
};

struct HexMatcher {
  std::vector<HexOp> ops;  // by item
  // How far from the match's start each item can begin (most capped at
  // HEX_UNBOUNDED), and, for one pass, the positions where it is taken.
  std::vector<std::int64_t> offset_least;
  std::vector<std::int64_t> offset_most;
  std::vector<std::ptrdiff_t> take_from;
  std::vector<std::ptrdiff_t> take_to;
  std::vector<std::int32_t> current;   // V at the position being taken
  std::vector<std::int32_t> previous;  // V at the position after it
  std::vector<HexJumpState> jumps;     // by item
  std::vector<std::uint16_t> ends;
  std::vector<std::uint32_t> queue;
  // Bytes that end a match when no way is under way; `skip` clear when a
  // match can end without a byte (a jump at the end of a branch).
  ByteSet enders{};
  bool skip = false;
  // The sequence's last byte positions (none when it ends with a group):
  // with nothing under way the pass skips to the previous place where they
  // all fit, looking first at the rarest single byte among them.
  std::vector<ByteSet> tail;
  int tail_anchor = -1;
  std::uint8_t tail_value = 0;
};

// Sizes `matcher` for `hex`. The only allocation of the matcher.
void prepare_hex_matcher(const HexString& hex, HexMatcher& matcher);

// The block bytes[0, n) with n at most HEX_BLOCK_LIMIT. For every p in
// [from, n): lengths[p - from] = the length of the shortest match at p that
// lies within the block and is at most HEX_MATCH_LIMIT bytes long, 0 when
// there is none. When the caller knows that no match starts before
// `first_start` or after `last_start`, it may say so: each item is then
// taken only at the positions where a match from there can reach it, and
// lengths outside the two are 0.
inline constexpr std::ptrdiff_t HEX_BLOCK_LIMIT = 65534;  // ends fit 16 bits, 0xFFFF is none
void hex_shortest_matches(const HexString& hex, HexMatcher& matcher, const std::uint8_t* bytes,
                          std::ptrdiff_t from, std::ptrdiff_t n, std::uint16_t* lengths,
                          std::ptrdiff_t first_start = -1, std::ptrdiff_t last_start = -1);

}  // namespace dapt
