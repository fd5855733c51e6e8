#include "scan/hex_scan.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "pattern/pattern_plan.hpp"
#include "platform/file.hpp"
#include "scan/bit_row.hpp"
#include "scan/scan_source.hpp"

namespace dapt {
namespace {

// The sequence's leading byte positions: they sit at fixed offsets from the
// candidate, so every match starts where they fit. The anchor is the one
// with a single value that is rarest in typical files, looked for with
// memchr.
struct HexHead {
  int count = 0;
  int anchor = -1;
  std::uint8_t value = 0;
  // Without a head (the sequence starts with a group): the bytes a match
  // can start with, and, when they are two at most, where each is next.
  ByteSet first{};
  bool any_first = false;
  int first_values = 0;
  std::array<std::uint8_t, 2> first_bytes{};
  std::array<std::ptrdiff_t, 2> next_first{};
  bool cursors_valid = false;  // cleared whenever the bytes move
  // Later byte positions of the sequence that sit within a short range of
  // offsets from the start: a place where the head fits is a candidate
  // only when each of them has a byte of its set somewhere in its range.
  struct Check {
    std::int64_t least = 0;
    std::int64_t most = 0;
    const ByteSet* set = nullptr;
  };
  std::array<Check, 3> checks{};
  int check_count = 0;
};

// The bytes a match of the items from `item` on can start with (every byte
// when a jump may come first).
ByteSet first_bytes(const HexString& hex, int item) {
  ByteSet all{};
  all.fill(~std::uint64_t{0});
  if (item == HEX_END) return all;
  const HexItem& it = hex.items[static_cast<std::size_t>(item)];
  switch (it.kind) {
    case HexItemKind::byte:
      return hex.sets[static_cast<std::size_t>(it.set)];
    case HexItemKind::jump:
      return all;
    case HexItemKind::group: {
      ByteSet set{};
      for (int b = 0; b < it.branches; ++b) {
        const ByteSet branch = first_bytes(hex, branch_first(hex, it, b));
        for (std::size_t w = 0; w < set.size(); ++w) set[w] |= branch[w];
      }
      return set;
    }
  }
  return all;
}

HexHead find_head(const HexString& hex, const HexMatcher& matcher) {
  HexHead head;
  int rarest = 0;
  for (int k = 0; k < hex.item_count; ++k) {
    const HexItem& item = hex.items[static_cast<std::size_t>(k)];
    if (!item.top) continue;
    if (item.kind != HexItemKind::byte) break;
    const ByteSet& set = hex.sets[static_cast<std::size_t>(item.set)];
    int values = 0;
    for (const std::uint64_t word : set) values += std::popcount(word);
    if (values == 1) {
      std::uint8_t value = 0;
      while (!byte_set_has(set, value)) ++value;
      if (head.anchor < 0 || byte_commonness(value) < rarest) {
        head.anchor = head.count;
        head.value = value;
        rarest = byte_commonness(value);
      }
    }
    ++head.count;
  }
  head.first = first_bytes(hex, 0);
  head.any_first = std::all_of(head.first.begin(), head.first.end(),
                               [](std::uint64_t word) { return word == ~std::uint64_t{0}; });
  // The checks: top-level byte positions after the head with the narrowest
  // ranges of offsets (at most 64 wide), the first ones on a tie.
  int seen = 0;
  for (int k = 0; k < hex.item_count; ++k) {
    const HexItem& item = hex.items[static_cast<std::size_t>(k)];
    if (!item.top || item.kind != HexItemKind::byte || seen++ < head.count) continue;
    const std::int64_t least = matcher.offset_least[static_cast<std::size_t>(k)];
    const std::int64_t most = matcher.offset_most[static_cast<std::size_t>(k)];
    if (most - least > 64 || most >= HEX_UNBOUNDED) continue;
    const HexHead::Check check{least, most, &hex.sets[static_cast<std::size_t>(item.set)]};
    if (head.check_count < static_cast<int>(head.checks.size())) {
      head.checks[static_cast<std::size_t>(head.check_count++)] = check;
      continue;
    }
    for (HexHead::Check& kept : head.checks) {
      if (most - least < kept.most - kept.least) {
        kept = check;
        break;
      }
    }
  }
  int values = 0;
  for (const std::uint64_t word : head.first) values += std::popcount(word);
  if (values <= 2) {
    for (int b = 0; b < 256; ++b) {
      if (byte_set_has(head.first, static_cast<std::uint8_t>(b))) {
        head.first_bytes[static_cast<std::size_t>(head.first_values++)] =
            static_cast<std::uint8_t>(b);
      }
    }
  }
  return head;
}

// Does the head fit at p (with p + head.count <= n)?
bool head_fits(const HexString& hex, const HexHead& head, const std::uint8_t* bytes,
               std::ptrdiff_t p) {
  if (head.count == 0) return head.any_first || byte_set_has(head.first, bytes[p]);
  if (head.anchor >= 0 && bytes[p + head.anchor] != head.value) return false;
  for (int k = 0, item = 0; k < head.count; ++k) {
    while (!hex.items[static_cast<std::size_t>(item)].top) ++item;
    const HexItem& position = hex.items[static_cast<std::size_t>(item++)];
    if (!byte_set_has(hex.sets[static_cast<std::size_t>(position.set)], bytes[p + k])) {
      return false;
    }
  }
  return true;
}

// Does every check find a byte of its set within its range from p?
bool checks_pass(const HexHead& head, const std::uint8_t* bytes, std::ptrdiff_t p,
                 std::ptrdiff_t n) {
  for (int c = 0; c < head.check_count; ++c) {
    const HexHead::Check& check = head.checks[static_cast<std::size_t>(c)];
    const std::ptrdiff_t to = std::min<std::ptrdiff_t>(p + check.most, n - 1);
    bool found = false;
    for (std::ptrdiff_t at = p + check.least; at <= to && !found; ++at) {
      found = byte_set_has(*check.set, bytes[at]);
    }
    if (!found) return false;
  }
  return true;
}

// The first candidate in [p, stop) where the head fits within bytes[0, n),
// or `stop`.
std::ptrdiff_t next_head(const HexString& hex, HexHead& head, const std::uint8_t* bytes,
                         std::ptrdiff_t p, std::ptrdiff_t stop, std::ptrdiff_t n) {
  if (head.count == 0) {
    if (head.any_first) return p;
    if (head.first_values > 0) {
      // The next copy of each first byte, kept from call to call while the
      // calls move forward in one pass.
      std::ptrdiff_t nearest = stop;
      for (int v = 0; v < head.first_values; ++v) {
        std::ptrdiff_t& next = head.next_first[v];
        if (next < p || next > stop || !head.cursors_valid) {
          const void* hit =
              std::memchr(bytes + p, head.first_bytes[v], static_cast<std::size_t>(stop - p));
          next = hit == nullptr ? stop : static_cast<const std::uint8_t*>(hit) - bytes;
        }
        nearest = std::min(nearest, next);
      }
      head.cursors_valid = true;
      return nearest;
    }
    while (p < stop && !byte_set_has(head.first, bytes[p])) ++p;
    return p;
  }
  const std::ptrdiff_t last = std::min(stop, n - head.count + 1);  // the head fits before n
  while (p < last) {
    if (head.anchor >= 0) {
      const void* hit =
          std::memchr(bytes + p + head.anchor, head.value, static_cast<std::size_t>(last - p));
      if (hit == nullptr) return stop;
      p = static_cast<const std::uint8_t*>(hit) - bytes - head.anchor;
    }
    if (head_fits(hex, head, bytes, p) && checks_pass(head, bytes, p, n)) return p;
    ++p;
  }
  return stop;
}

// For a sequence whose matches all have one length: do the items from
// `item` up to `stop_item` fit at `at`? Each group is tried branch by
// branch on its own bytes, so no item is tried twice.
bool fixed_fits(const HexString& hex, int item, int stop_item, const std::uint8_t* at) {
  while (item != stop_item) {
    const HexItem& it = hex.items[static_cast<std::size_t>(item)];
    switch (it.kind) {
      case HexItemKind::byte:
        if (!byte_set_has(hex.sets[static_cast<std::size_t>(it.set)], *at)) return false;
        ++at;
        break;
      case HexItemKind::jump:
        at += it.lo;
        break;
      case HexItemKind::group: {
        bool any = false;
        for (int b = 0; b < it.branches && !any; ++b) {
          any = fixed_fits(hex, branch_first(hex, it, b), it.next, at);
        }
        if (!any) return false;
        at += hex.items[static_cast<std::size_t>(branch_first(hex, it, 0))].rest_least;
        break;
      }
    }
    item = it.next;
  }
  return true;
}

// A stretch of heads whose longest matches overlap: the heads from `first`
// to `last`, every match of them within [first, end), the next head at or
// after `end` (or `stop`) in `next`.
struct HeadStretch {
  std::ptrdiff_t first = 0;
  std::ptrdiff_t last = 0;
  std::ptrdiff_t end = 0;
  std::ptrdiff_t next = 0;
};

// The stretch of the head `p`, each stretch reaching `window` bytes past
// its last head (or to n), so no byte is in two stretches.
HeadStretch head_stretch(const HexString& hex, HexHead& head, const std::uint8_t* bytes,
                         std::ptrdiff_t p, std::ptrdiff_t stop, std::ptrdiff_t n,
                         std::ptrdiff_t window) {
  HeadStretch stretch{p, p, std::min(p + window, n), 0};
  std::ptrdiff_t q = next_head(hex, head, bytes, p + 1, stop, n);
  while (q < stop && q < stretch.end) {
    // Where heads are dense the last one before `end` is found sooner
    // from the back; the bytes looked at from the back are never looked
    // at from the front again.
    const std::ptrdiff_t limit = std::min({stretch.end, stop, n - head.count + 1});
    for (std::ptrdiff_t r = limit - 1; r > q; --r) {
      if (head_fits(hex, head, bytes, r)) {
        q = r;
        break;
      }
    }
    stretch.end = std::min(q + window, n);
    stretch.last = q;
    q = next_head(hex, head, bytes, std::max(q + 1, limit), stop, n);
  }
  stretch.next = q;
  return stretch;
}

// Gives the shortest match at every head in [from, stop) into lengths[p -
// from] (0 elsewhere before stop): one block pass over each stretch of
// heads.
void shortest_at_heads(const HexString& hex, HexHead& head, HexMatcher& matcher,
                       const std::uint8_t* bytes, std::ptrdiff_t from, std::ptrdiff_t stop,
                       std::ptrdiff_t n, std::ptrdiff_t window, std::uint16_t* lengths) {
  std::fill(lengths, lengths + (stop - from), std::uint16_t{0});
  std::ptrdiff_t p = next_head(hex, head, bytes, from, stop, n);
  while (p < stop) {
    const HeadStretch stretch = head_stretch(hex, head, bytes, p, stop, n, window);
    hex_shortest_matches(hex, matcher, bytes, p, stretch.end, lengths + (p - from), p,
                         stretch.last);
    p = stretch.next;
  }
}

ScanResult scan_hex_source(int fd, const ScanRange* range, const HexString& hex,
                           HexScratch& scratch, std::span<std::uint8_t> buffer, MatchSink& sink) {
  ScanResult result;
  const auto capacity = static_cast<std::ptrdiff_t>(
      std::min({buffer.size(), scratch.lengths.size(), static_cast<std::size_t>(HEX_BLOCK_LIMIT)}));
  const std::uint64_t align = range != nullptr ? range->align : 1;
  // Aligned candidates only (/A) are taken from the shortest match at
  // every start.
  const bool use_bits = hex_bits_apply(hex) && align <= 1;
  if (scratch.prepared != hex.id ||
      (use_bits && scratch.bits.words < static_cast<std::size_t>(capacity) / 64 + 2)) {
    // The matcher's offsets place the head's checks.
    prepare_hex_matcher(hex, scratch.matcher);
    if (use_bits) prepare_hex_bits(hex, scratch.bits, capacity);
    scratch.prepared = hex.id;
  }
  // The most bytes a match takes: a candidate is decided once they are in.
  const auto window = static_cast<std::ptrdiff_t>(std::min(hex.most, HEX_MATCH_LIMIT));
  HexHead head = find_head(hex, scratch.matcher);
  const bool fixed = hex.least == hex.most && hex.most <= HEX_MATCH_LIMIT;
  const ScanSource source = source_for(fd, range, window);
  ScanBlocks blocks =
      start_blocks(buffer.first(static_cast<std::size_t>(capacity)),
                   range != nullptr ? range->from : 0, range != nullptr ? range->stop : UINT64_MAX);
  for (;;) {
    if (next_block(source, blocks, sink, result) != BlockStep::scan) return result;
    const std::uint8_t* const bytes = blocks.bytes;
    const std::ptrdiff_t n = blocks.n;
    const std::uint64_t base_offset = blocks.base;
    const bool at_end = blocks.at_end;
    std::ptrdiff_t pos = blocks.pos;
    head.cursors_valid = false;
    const std::ptrdiff_t stop = decided_stop(blocks, window);
    if (pos < stop && fixed) {
      // One length for every match: try each place the head fits.
      while (pos < stop) {
        pos = aligned_candidate(pos, stop, base_offset, align);
        if (pos >= stop) break;
        pos = next_head(hex, head, bytes, pos, stop, n);
        if (pos >= stop) break;
        if (!is_aligned(base_offset + static_cast<std::uint64_t>(pos), align)) continue;
        if (pos + window > n || !fixed_fits(hex, 0, HEX_END, bytes + pos)) {
          ++pos;
          continue;
        }
        ++result.occurrence_count;
        if (!sink.match(base_offset + static_cast<std::uint64_t>(pos), 0, bytes + pos,
                        static_cast<std::size_t>(window))) {
          result.status = ScanStatus::stopped;
          return result;
        }
        pos += window;
      }
    } else if (pos < stop && use_bits) {
      // Per stretch of heads: every start at once, then the shortest end
      // of each start taken.
      std::ptrdiff_t p = next_head(hex, head, bytes, pos, stop, n);
      std::ptrdiff_t after = stop;  // past the last match taken, if that is later
      while (p < stop) {
        const HeadStretch stretch = head_stretch(hex, head, bytes, p, stop, n, window);
        const std::uint64_t* starts = hex_match_starts(hex, scratch.bits, bytes, p, stretch.end);
        const std::ptrdiff_t take_to = std::min(stretch.last + 1, stop) - p;
        for (std::ptrdiff_t at = next_bit(starts, 0, take_to); at < take_to;
             at = next_bit(starts, at, take_to)) {
          const std::ptrdiff_t length = hex_shortest_from(hex, scratch.bits, bytes, p + at, n);
          if (length == 0) {
            ++at;
            continue;
          }
          ++result.occurrence_count;
          if (!sink.match(base_offset + static_cast<std::uint64_t>(p + at), 0, bytes + p + at,
                          static_cast<std::size_t>(length))) {
            result.status = ScanStatus::stopped;
            return result;
          }
          at += length;
          after = std::max(after, p + at);
        }
        p = stretch.next;
      }
      pos = after;
    } else if (pos < stop) {
      shortest_at_heads(hex, head, scratch.matcher, bytes, pos, stop, n, window,
                        scratch.lengths.data());
      const std::ptrdiff_t from = pos;
      while (pos < stop) {
        pos = aligned_candidate(pos, stop, base_offset, align);
        if (pos >= stop) break;
        const std::uint16_t* at = scratch.lengths.data() + (pos - from);
        const std::ptrdiff_t length = *at;
        if (length == 0 && align > 1) {
          ++pos;
          continue;
        }
        if (length == 0) {
          // Matches are few: pass over four empty entries at a time.
          std::uint64_t four = 0;
          ++pos;
          ++at;
          while (pos + 4 <= stop && (std::memcpy(&four, at, sizeof four), four == 0)) {
            pos += 4;
            at += 4;
          }
          continue;
        }
        ++result.occurrence_count;
        if (!sink.match(base_offset + static_cast<std::uint64_t>(pos), 0, bytes + pos,
                        static_cast<std::size_t>(length))) {
          result.status = ScanStatus::stopped;
          return result;
        }
        pos += length;
      }
    }
    blocks.pos = pos;
    if (at_end) {
      end_blocks(blocks, sink, result);
      return result;
    }
  }
}

}  // namespace

ScanResult scan_hex_file(int fd, const HexString& hex, HexScratch& scratch,
                         std::span<std::uint8_t> buffer, MatchSink& sink) {
  return scan_hex_source(fd, nullptr, hex, scratch, buffer, sink);
}

ScanResult scan_hex_file_range(int fd, const HexString& hex, HexScratch& scratch,
                               std::span<std::uint8_t> buffer, MatchSink& sink,
                               const ScanRange& range) {
  return scan_hex_source(fd, &range, hex, scratch, buffer, sink);
}

}  // namespace dapt
