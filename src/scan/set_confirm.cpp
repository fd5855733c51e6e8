#include "scan/set_confirm.hpp"

#include <algorithm>
#include <cstring>

#include "pattern/compiled_pattern.hpp"
#include "scan/set_scan.hpp"

namespace dapt {
namespace {

// A stretch of `length` elements without groups fits at `bytes`.
inline bool stretch_fits(const std::uint8_t* elements, int length, const std::uint8_t* bytes) {
  for (int e = 0; e < length; ++e) {
    if (elements[e] != ANY_BYTE && elements[e] != bytes[e]) return false;
  }
  return true;
}

constexpr std::ptrdiff_t NO_FIT = -1;

// The first start in [x, last] of bytes[0, n) where `stretch` (its first
// element a literal) fits, or NO_FIT; `known` is what the thread knows of
// it (set_confirm.hpp), bytes[0] at file offset `base_offset`. Questions
// come in increasing order; each looks only at starts no earlier one
// looked at.
std::ptrdiff_t nearest_fit(const std::uint8_t* stretch, int length, std::uint64_t& known,
                           const std::uint8_t* bytes, std::uint64_t base_offset, std::ptrdiff_t x,
                           std::ptrdiff_t last) {
  const std::uint64_t from = base_offset + static_cast<std::uint64_t>(x);
  if ((known & STRETCH_UNKNOWN) == 0 && known >= from) {
    return static_cast<std::ptrdiff_t>(known - base_offset);
  }
  // A fit before `from`, or a clear stretch up to `known`: look on from
  // the later of the two.
  const std::uint64_t clear = known & ~STRETCH_UNKNOWN;
  auto at = static_cast<std::ptrdiff_t>(std::max(from, clear) - base_offset);
  const std::ptrdiff_t start = at;
  while (at <= last) {
    // The next copy is often near: a few bytes in place before a call.
    const std::ptrdiff_t near = std::min(last + 1, at + 8);
    while (at < near && bytes[at] != stretch[0]) ++at;
    if (at == near) {
      if (at > last) break;
      const void* hit =
          std::memchr(bytes + at, stretch[0], static_cast<std::size_t>(last - at + 1));
      if (hit == nullptr) break;
      at = static_cast<const std::uint8_t*>(hit) - bytes;
    }
    if (stretch_fits(stretch + 1, length - 1, bytes + at + 1)) {
      known = base_offset + static_cast<std::uint64_t>(at);
      return at;
    }
    ++at;
  }
  known = STRETCH_UNKNOWN | (base_offset + static_cast<std::uint64_t>(std::max(start, last + 1)));
  return NO_FIT;
}

}  // namespace

void plan_set_stretches(SequenceSet& set, std::uint32_t s) {
  SetSequence& sequence = set.sequences[s];
  const std::uint8_t* elements = set.elements.data() + sequence.first_element;
  const int count = sequence.element_count;
  int i = 0;
  while (i < count && elements[i] != ANY_GROUP) ++i;
  sequence.head = static_cast<std::uint16_t>(i);
  sequence.first_stretch = -1;
  sequence.stretch_count = 0;
  sequence.trailing_gap = -1;
  int fixed_after = 0;  // non-group elements from i on
  for (int k = i; k < count; ++k) fixed_after += elements[k] != ANY_GROUP ? 1 : 0;
  while (i < count) {
    // A group, the ANY_BYTE elements after it and any groups they lead to.
    int gap = 0;
    while (i < count && (elements[i] == ANY_GROUP || elements[i] == ANY_BYTE)) {
      if (elements[i] == ANY_BYTE) ++gap;
      ++i;
    }
    fixed_after -= gap;
    if (i == count) {
      sequence.trailing_gap = static_cast<std::int16_t>(gap);
      break;
    }
    SetStretch stretch;
    stretch.gap = static_cast<std::uint16_t>(gap);
    stretch.from = static_cast<std::uint16_t>(i);
    while (i < count && elements[i] != ANY_GROUP) ++i;
    stretch.length = static_cast<std::uint16_t>(i - stretch.from);
    fixed_after -= stretch.length;
    stretch.rest = static_cast<std::uint16_t>(fixed_after);
    if (sequence.first_stretch < 0) {
      sequence.first_stretch = static_cast<std::int32_t>(set.stretches.size());
    }
    set.stretches.push_back(stretch);
    ++sequence.stretch_count;
  }
}

Confirmed confirm_candidate(const SequenceSet& set, SetScratch& scratch,
                            const SetSequence& sequence, const std::uint8_t* bytes,
                            std::ptrdiff_t p, std::ptrdiff_t n, std::uint64_t base_offset) {
  const std::ptrdiff_t window = sequence.window;
  const std::ptrdiff_t limit = std::min<std::ptrdiff_t>(window, n - p);
  const Confirmed failed{0, p + 1};
  if (sequence.exact)
    return limit >= sequence.element_count ? Confirmed{sequence.element_count, 0} : failed;
  const std::uint8_t* elements = set.elements.data() + sequence.first_element;
  const int head = sequence.head;
  if (head > limit || !stretch_fits(elements, head, bytes + p)) return failed;
  const std::ptrdiff_t end = p + limit;
  std::ptrdiff_t j = p + head;
  // A match that must reach `least` starts at `least` - window or later.
  auto too_far = [&](std::ptrdiff_t least) {
    return Confirmed{0, std::max(p + 1, least - window)};
  };
  if (sequence.stretch_count > 0) {
    const auto first = static_cast<std::size_t>(sequence.first_stretch);
    const SetStretch* stretches = set.stretches.data() + first;
    std::uint64_t* known = scratch.fits.data() + first;
    for (int k = 0; k < sequence.stretch_count; ++k) {
      const SetStretch& stretch = stretches[k];
      const std::ptrdiff_t x = j + stretch.gap;
      const std::ptrdiff_t after = stretch.length + stretch.rest;
      // The last start that leaves room for the stretch and what follows.
      const std::ptrdiff_t last = end - after;
      if (x > last) return too_far(x + after);
      // A window further on, within the bytes held.
      const std::ptrdiff_t look_to = std::min(last + window, n - stretch.length);
      const std::ptrdiff_t q = nearest_fit(elements + stretch.from, stretch.length, known[k], bytes,
                                           base_offset, x, look_to);
      if (q == NO_FIT) return too_far(look_to + 1 + after);
      if (q > last) return too_far(q + after);
      j = q + stretch.length;
    }
  }
  if (sequence.trailing_gap >= 0) {
    return j + sequence.trailing_gap <= end ? Confirmed{limit, 0}
                                            : too_far(j + sequence.trailing_gap);
  }
  return {j - p, 0};
}

std::ptrdiff_t next_possible_start(const SequenceSet& set, SetScratch& scratch,
                                   const SetSequence& sequence, const std::uint8_t* bytes,
                                   std::ptrdiff_t n, std::ptrdiff_t p, std::ptrdiff_t stop,
                                   std::uint64_t base_offset) {
  if (sequence.stretch_count == 0) return p;
  const auto first = static_cast<std::size_t>(sequence.first_stretch);
  const SetStretch& stretch = set.stretches[first];
  const std::uint8_t* elements = set.elements.data() + sequence.first_element + stretch.from;
  // No match of any start in the bytes held has it past here.
  const std::ptrdiff_t last = n - stretch.length - stretch.rest;
  while (p < stop) {
    const std::ptrdiff_t x = p + sequence.head + stretch.gap;
    if (x > last) return stop;
    const std::ptrdiff_t q =
        nearest_fit(elements, stretch.length, scratch.fits[first], bytes, base_offset, x, last);
    if (q == NO_FIT || q > last) return stop;
    // The stretch and what follows it must end within the window.
    const std::ptrdiff_t least_end = q + stretch.length + stretch.rest;
    if (least_end <= p + sequence.window) return p;
    p = least_end - sequence.window;
  }
  return stop;
}

void forget_stretch_fits(SetScratch& scratch) {
  std::fill(scratch.fits.begin(), scratch.fits.end(), STRETCH_UNKNOWN);
  forget_set_skips(scratch);
}

}  // namespace dapt
