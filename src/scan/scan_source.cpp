#include "scan/scan_source.hpp"

#include <algorithm>
#include <cstring>

namespace dapt {

ScanSource source_for(int fd, const ScanRange* range, std::ptrdiff_t window) {
  ScanSource source{fd, range, 0};
  if (range != nullptr) {
    const auto tail = static_cast<std::uint64_t>(std::max<std::ptrdiff_t>(window - 1, 0));
    source.needed_end = range->stop > UINT64_MAX - tail ? UINT64_MAX : range->stop + tail;
  }
  return source;
}

platform::ReadResult read_once(const ScanSource& source, std::span<std::uint8_t> space,
                               std::uint64_t at) {
  const std::size_t most = std::min(SCAN_BUFFER_SIZE, space.size());
  if (source.range == nullptr) return platform::read_some(source.fd, space.first(most));
  if (at >= source.needed_end) return {0, 0};
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(most, source.needed_end - at));
  return platform::read_at(source.fd, space.first(want), at);
}

platform::ReadResult refill_blocks(const ScanSource& source, ScanBlocks& blocks) {
  const auto capacity = static_cast<std::ptrdiff_t>(blocks.buffer.size());
  blocks.shift = 0;
  if (blocks.pos > 0 &&
      (blocks.pos == blocks.n || blocks.pos >= capacity / 2 || blocks.n == capacity)) {
    blocks.shift = blocks.pos;
    blocks.base += static_cast<std::uint64_t>(blocks.pos);
    blocks.n -= blocks.pos;
    std::memmove(blocks.bytes, blocks.bytes + blocks.pos, static_cast<std::size_t>(blocks.n));
    blocks.pos = 0;
  }
  const platform::ReadResult got =
      read_once(source, blocks.buffer.subspan(static_cast<std::size_t>(blocks.n)),
                blocks.base + static_cast<std::uint64_t>(blocks.n));
  if (got.error == 0) {
    blocks.n += static_cast<std::ptrdiff_t>(got.count);
    blocks.at_end = got.count == 0;
  }
  return got;
}

std::ptrdiff_t decided_stop(const ScanBlocks& blocks, std::ptrdiff_t window) {
  std::ptrdiff_t stop = blocks.at_end ? blocks.n : blocks.n - window + 1;
  // base + pos is before the range's stop.
  if (blocks.range_stop - blocks.base <
      static_cast<std::uint64_t>(std::max<std::ptrdiff_t>(stop, 0))) {
    stop = static_cast<std::ptrdiff_t>(blocks.range_stop - blocks.base);
  }
  return stop;
}

}  // namespace dapt
