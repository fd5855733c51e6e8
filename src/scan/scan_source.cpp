/*
 * Fixes once, when the source is built, how far a range's scan may read, then cuts each read of
 * the range to that limit.
 */
#include "scan/scan_source.hpp"

#include <algorithm>

namespace dapt {

ScanSource source_for(int fd, const ScanRange* range, std::ptrdiff_t window) {
  ScanSource source{fd, range, 0};
  if (range != nullptr) {
    const auto tail = static_cast<std::uint64_t>(std::max<std::ptrdiff_t>(window - 1, 0));
    // The last candidate, at stop - 1, takes `window` bytes: with stop 100 and window 8, byte 106
    // is the last needed and the limit is 107. The comparison keeps the sum from wrapping.
    source.needed_end = range->stop > UINT64_MAX - tail ? UINT64_MAX : range->stop + tail;
    source.needed_end = std::min(source.needed_end, range->end);
  }
  return source;
}

platform::ReadResult read_once(const ScanSource& source, std::span<std::uint8_t> space,
                               std::uint64_t at) {
  const std::size_t most = std::min(SCAN_BUFFER_SIZE, space.size());
  if (source.range == nullptr) return platform::read_some(source.fd, space.first(most));
  // Must come before the subtraction below, which would wrap for `at` past the limit.
  if (at >= source.needed_end) return {0, 0};
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(most, source.needed_end - at));
  if (source.range->in_order) return platform::read_some(source.fd, space.first(want));
  return platform::read_at(source.fd, space.first(want), at);
}

}  // namespace dapt
