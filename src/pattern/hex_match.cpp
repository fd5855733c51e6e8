#include "pattern/hex_match.hpp"

#include <algorithm>
#include <climits>

#include "pattern/pattern_plan.hpp"

namespace dapt {
namespace {

constexpr std::int32_t NO_END = INT32_MAX;
constexpr std::uint16_t RING_NONE = 0xFFFF;

struct Pass {
  const HexString& hex;
  HexMatcher& m;
  const std::uint8_t* bytes;
  std::ptrdiff_t n;
  int end_slot;      // the slot of "after the last item"
  int live = 0;      // ring and queue entries that hold an end
  bool any = false;  // some item holds an end at the position just taken
};

// The jump's value at y, with c = C(y) just computed.
// Puts C(y) = c into the jump's ring and returns C(y + lo), written lo
// steps ago (none before the first step).
inline std::int32_t delay(Pass& pass, HexJumpState& jump, std::int32_t c) {
  std::uint16_t* ring = pass.m.ends.data() + jump.ring;
  // This step's slot; the next one holds C(y + lo), written lo steps ago.
  const std::size_t slot = jump.slot;
  const std::size_t delayed_slot = slot + 1 == jump.ring_size ? 0 : slot + 1;
  jump.slot = delayed_slot;
  if (ring[slot] != RING_NONE) {
    --jump.ring_live;
    --pass.live;
  }
  ring[slot] = c == NO_END ? RING_NONE : static_cast<std::uint16_t>(c);
  if (ring[slot] != RING_NONE) {
    ++jump.ring_live;
    ++pass.live;
  }
  // C(y + lo), written lo steps ago (none before the first step).
  const std::uint16_t delayed = ring[delayed_slot];
  return delayed == RING_NONE ? NO_END : delayed;
}

inline std::int32_t jump_value(Pass& pass, HexJumpState& jump, std::int32_t c,
                               std::int32_t previous, std::ptrdiff_t y) {
  if (jump.never) return NO_END;
  std::int32_t entering = c;  // C(y + lo)
  if (jump.ring_size > 1) entering = delay(pass, jump, c);
  if (jump.unbounded) return std::min(entering, previous);

  std::uint32_t* queue = pass.m.queue.data() + jump.queue;
  const std::size_t size = jump.queue_size;
  const auto hi =
      static_cast<std::ptrdiff_t>(size) - 1 + (static_cast<std::ptrdiff_t>(jump.ring_size) - 1);
  // Drop what left the window: positions beyond y + hi.
  while (jump.count > 0 && static_cast<std::ptrdiff_t>(queue[jump.head] >> 16) > y + hi) {
    jump.head = jump.head + 1 == size ? 0 : jump.head + 1;
    --jump.count;
    --pass.live;
  }
  if (entering != NO_END) {
    const auto z = static_cast<std::uint32_t>(y + static_cast<std::ptrdiff_t>(jump.ring_size) - 1);
    // Newer entries with ends no smaller are never the least again.
    while (jump.count > 0) {
      std::size_t back = jump.head + jump.count - 1;
      if (back >= size) back -= size;
      if (static_cast<std::int32_t>(queue[back] & 0xFFFF) < entering) break;
      --jump.count;
      --pass.live;
    }
    std::size_t put = jump.head + jump.count;
    if (put >= size) put -= size;
    queue[put] = (z << 16) | static_cast<std::uint32_t>(entering);
    ++jump.count;
    ++pass.live;
  }
  return jump.count == 0 ? NO_END : static_cast<std::int32_t>(queue[jump.head] & 0xFFFF);
}

// Takes position y: every item's V(y) into `current`, from `previous`
// (V(y + 1)).
void take_position(Pass& pass, std::ptrdiff_t y) {
  HexMatcher& m = pass.m;
  std::int32_t* current = m.current.data();
  const std::int32_t* previous = m.previous.data();
  const HexOp* ops = m.ops.data();
  const int* branch_firsts = pass.hex.branch_firsts.data();
  current[pass.end_slot] = static_cast<std::int32_t>(y);
  const bool has_byte = y < pass.n;
  const std::uint8_t byte = has_byte ? pass.bytes[y] : 0;
  const std::size_t word = byte >> 6;
  const std::uint64_t bit = std::uint64_t{1} << (byte & 63);
  const auto too_far = static_cast<std::int32_t>(y + HEX_MATCH_LIMIT);
  bool any = false;
  const std::ptrdiff_t* take_from = m.take_from.data();
  const std::ptrdiff_t* take_to = m.take_to.data();
  for (int k = pass.hex.item_count; k-- > 0;) {
    if (y < take_from[k] || y > take_to[k]) {
      current[k] = NO_END;
      continue;
    }
    const HexOp& op = ops[k];
    std::int32_t value = NO_END;
    if (op.kind == HexItemKind::byte) {
      if ((op.set[word] & bit) != 0 && has_byte) value = previous[op.next];
    } else if (op.kind == HexItemKind::jump) {
      value =
          jump_value(pass, m.jumps[static_cast<std::size_t>(k)], current[op.next], previous[k], y);
    } else {
      for (int b = 0; b < op.branches; ++b) {
        value = std::min(value, current[branch_firsts[op.first_branch + b]]);
      }
    }
    if (value > too_far) value = NO_END;
    current[k] = value;
    any |= value != NO_END;
  }
  pass.any = any;
}

// The last position at or before y, and at or after from, that can hold
// the last byte of a match: where the tail fits, or, without a tail, a
// byte that ends one; below `from` when there is none.
std::ptrdiff_t previous_end(const HexMatcher& m, const std::uint8_t* bytes, std::ptrdiff_t from,
                            std::ptrdiff_t y) {
  const auto tail = static_cast<std::ptrdiff_t>(m.tail.size());
  if (tail == 0) {
    while (y >= from && !byte_set_has(m.enders, bytes[y])) --y;
    return y;
  }
  // The tail's first byte sits at t - tail + 1, never before `from`.
  for (std::ptrdiff_t t = y; t - tail + 1 >= from; --t) {
    const std::uint8_t* start = bytes + t - tail + 1;
    if (m.tail_anchor >= 0 && start[m.tail_anchor] != m.tail_value) continue;
    bool fits = true;
    for (std::ptrdiff_t i = 0; i < tail && fits; ++i) {
      fits = byte_set_has(m.tail[static_cast<std::size_t>(i)], start[i]);
    }
    if (fits) return t;
  }
  return from - 1;
}

}  // namespace

void prepare_hex_matcher(const HexString& hex, HexMatcher& matcher) {
  const auto slots = static_cast<std::size_t>(hex.item_count) + 1;
  matcher.current.assign(slots, NO_END);
  matcher.previous.assign(slots, NO_END);
  matcher.jumps.assign(static_cast<std::size_t>(hex.item_count), HexJumpState{});
  matcher.ops.assign(static_cast<std::size_t>(hex.item_count), HexOp{});
  // Offsets from the front: what comes before an item has a smaller index.
  matcher.offset_least.assign(slots, HEX_UNBOUNDED);
  matcher.offset_most.assign(slots, 0);
  matcher.offset_least[0] = 0;
  for (int k = 0; k < hex.item_count; ++k) {
    const HexItem& item = hex.items[static_cast<std::size_t>(k)];
    const std::int64_t at_least = matcher.offset_least[static_cast<std::size_t>(k)];
    const std::int64_t at_most = matcher.offset_most[static_cast<std::size_t>(k)];
    std::int64_t own_least = 1;
    std::int64_t own_most = 1;
    if (item.kind == HexItemKind::jump) {
      own_least = item.lo;
      own_most = item.hi;
    } else if (item.kind == HexItemKind::group) {
      own_least = HEX_UNBOUNDED;
      own_most = 0;
      for (int b = 0; b < item.branches; ++b) {
        const auto first = static_cast<std::size_t>(branch_first(hex, item, b));
        matcher.offset_least[first] = at_least;
        matcher.offset_most[first] = at_most;
        own_least = std::min(own_least, hex.items[first].rest_least);
        own_most = std::max(own_most, hex.items[first].rest_most);
      }
      // The branches lead to the item after the group themselves.
      continue;
    }
    const auto next = static_cast<std::size_t>(item.next == HEX_END ? hex.item_count : item.next);
    matcher.offset_least[next] =
        std::min(matcher.offset_least[next], std::min(at_least + own_least, HEX_UNBOUNDED));
    matcher.offset_most[next] =
        std::max(matcher.offset_most[next], std::min(at_most + own_most, HEX_UNBOUNDED));
  }
  matcher.take_from.assign(slots, 0);
  matcher.take_to.assign(slots, 0);
  for (int k = 0; k < hex.item_count; ++k) {
    const HexItem& item = hex.items[static_cast<std::size_t>(k)];
    HexOp& op = matcher.ops[static_cast<std::size_t>(k)];
    op.kind = item.kind;
    op.next = item.next == HEX_END ? hex.item_count : item.next;
    if (item.kind == HexItemKind::byte) op.set = hex.sets[static_cast<std::size_t>(item.set)];
    op.first_branch = item.first_branch;
    op.branches = item.branches;
  }
  std::size_t ring_total = 0;
  std::size_t queue_total = 0;
  matcher.enders = ByteSet{};
  matcher.skip = true;
  for (int k = 0; k < hex.item_count; ++k) {
    const HexItem& item = hex.items[static_cast<std::size_t>(k)];
    if (item.kind == HexItemKind::byte && item.next == HEX_END) {
      const ByteSet& set = hex.sets[static_cast<std::size_t>(item.set)];
      for (std::size_t w = 0; w < set.size(); ++w) matcher.enders[w] |= set[w];
    }
    if (item.kind != HexItemKind::jump) continue;
    if (item.next == HEX_END) matcher.skip = false;
    HexJumpState& jump = matcher.jumps[static_cast<std::size_t>(k)];
    if (item.lo > HEX_MATCH_LIMIT) {
      jump.never = true;
      continue;
    }
    jump.ring = ring_total;
    jump.ring_size = static_cast<std::size_t>(item.lo) + 1;
    ring_total += jump.ring_size;
    // A jump that may reach the match limit is as good as unbounded.
    jump.unbounded = item.hi >= HEX_MATCH_LIMIT;
    if (!jump.unbounded) {
      jump.queue = queue_total;
      jump.queue_size = static_cast<std::size_t>(item.hi - item.lo) + 1;
      queue_total += jump.queue_size;
    }
  }
  matcher.tail.clear();
  matcher.tail_anchor = -1;
  int last_top = hex.item_count - 1;
  while (last_top > 0 && !hex.items[static_cast<std::size_t>(last_top)].top) --last_top;
  int first_tail = last_top + 1;
  for (int k = last_top; k >= 0; --k) {
    const HexItem& item = hex.items[static_cast<std::size_t>(k)];
    if (!item.top) continue;
    if (item.kind != HexItemKind::byte) break;
    first_tail = k;
  }
  for (int k = first_tail; k <= last_top; ++k) {
    const HexItem& item = hex.items[static_cast<std::size_t>(k)];
    const ByteSet& set = hex.sets[static_cast<std::size_t>(item.set)];
    int values = 0;
    int value = 0;
    for (int b = 0; b < 256; ++b) {
      if (!byte_set_has(set, static_cast<std::uint8_t>(b))) continue;
      ++values;
      value = b;
    }
    const auto byte = static_cast<std::uint8_t>(value);
    if (values == 1 &&
        (matcher.tail_anchor < 0 || byte_commonness(byte) < byte_commonness(matcher.tail_value))) {
      matcher.tail_anchor = static_cast<int>(matcher.tail.size());
      matcher.tail_value = byte;
    }
    matcher.tail.push_back(set);
  }
  matcher.ends.assign(ring_total, RING_NONE);
  matcher.queue.assign(queue_total, 0);
}

void hex_shortest_matches(const HexString& hex, HexMatcher& matcher, const std::uint8_t* bytes,
                          std::ptrdiff_t from, std::ptrdiff_t n, std::uint16_t* lengths,
                          std::ptrdiff_t first_start, std::ptrdiff_t last_start) {
  if (first_start < 0) {
    first_start = from;
    last_start = n;
  }
  // An item is taken where a match from [first_start, last_start] can begin
  // it; a jump also where its window reads, up to its most past that.
  for (int k = 0; k < hex.item_count; ++k) {
    const auto index = static_cast<std::size_t>(k);
    const HexItem& item = hex.items[index];
    const std::int64_t reach = item.kind == HexItemKind::jump ? item.hi : 0;
    matcher.take_from[index] = static_cast<std::ptrdiff_t>(
        std::min<std::int64_t>(first_start + matcher.offset_least[index], n + 1));
    matcher.take_to[index] = static_cast<std::ptrdiff_t>(
        std::min<std::int64_t>(last_start + matcher.offset_most[index] + reach, n + 1));
  }
  std::fill(matcher.previous.begin(), matcher.previous.end(), NO_END);
  // Only the rings that still hold ends need clearing.
  for (HexJumpState& jump : matcher.jumps) {
    if (jump.ring_live > 0) {
      const auto ring = matcher.ends.begin() + static_cast<std::ptrdiff_t>(jump.ring);
      std::fill(ring, ring + static_cast<std::ptrdiff_t>(jump.ring_size), RING_NONE);
    }
    jump.ring_live = 0;
    jump.slot = 0;
    jump.head = 0;
    jump.count = 0;
  }
  Pass pass{hex, matcher, bytes, n, hex.item_count};
  std::fill(lengths, lengths + (n - from), std::uint16_t{0});
  // The position n itself: a match may end there.
  take_position(pass, n);
  for (std::ptrdiff_t y = n - 1; y >= from; --y) {
    if (matcher.skip && !pass.any && pass.live == 0) {
      // Nothing under way: positions down to the previous byte that can
      // end a match have no match and leave nothing behind; the rings are
      // all empty, so where their slots stand does not matter.
      const std::ptrdiff_t back = previous_end(matcher, bytes, from, y);
      if (back < from) return;
      y = back;
      std::fill(matcher.current.begin(), matcher.current.end(), NO_END);
      matcher.current[static_cast<std::size_t>(pass.end_slot)] = static_cast<std::int32_t>(y + 1);
    }
    matcher.previous.swap(matcher.current);
    take_position(pass, y);
    const std::int32_t end = matcher.current[0];
    if (end != NO_END && end > y) lengths[y - from] = static_cast<std::uint16_t>(end - y);
  }
}

}  // namespace dapt
