#include "scan/hex_scan.hpp"

#include <algorithm>
#include <cstring>

#include "platform/file.hpp"

namespace dapt {

ScanResult scan_hex_file(int fd, const HexString& hex, HexScratch& scratch,
                         std::span<std::uint8_t> buffer, MatchSink sink) {
  if (hex.plain) return scan_file(fd, hex.plain_pattern, hex.plain_max_group, buffer, sink);
  if (scratch.prepared != &hex) {
    prepare_hex_matcher(hex, scratch.matcher);
    scratch.prepared = &hex;
  }
  ScanResult result;
  const auto capacity = static_cast<std::ptrdiff_t>(
      std::min({buffer.size(), scratch.lengths.size(), static_cast<std::size_t>(HEX_BLOCK_LIMIT)}));
  // The most bytes a match takes: a candidate is decided once they are in.
  const auto window = static_cast<std::ptrdiff_t>(std::min(hex.most, HEX_MATCH_LIMIT));
  std::uint8_t* bytes = buffer.data();
  std::ptrdiff_t n = 0;
  std::ptrdiff_t pos = 0;
  std::uint64_t base_offset = 0;
  for (bool first = true;; first = false) {
    if (!first && sink.on_wait != nullptr && !sink.on_wait(sink.context)) {
      result.status = ScanStatus::stopped;
      return result;
    }
    if (pos > 0 && (pos == n || pos >= capacity / 2 || n == capacity)) {
      base_offset += static_cast<std::uint64_t>(pos);
      n -= pos;
      std::memmove(bytes, bytes + pos, static_cast<std::size_t>(n));
      pos = 0;
    }
    const std::size_t room = std::min(SCAN_BUFFER_SIZE, static_cast<std::size_t>(capacity - n));
    const platform::ReadResult got =
        platform::read_some(fd, buffer.subspan(static_cast<std::size_t>(n), room));
    if (got.error != 0) {
      result.status = ScanStatus::read_failed;
      result.error = got.error;
      return result;
    }
    n += static_cast<std::ptrdiff_t>(got.count);
    const bool at_end = got.count == 0;
    const std::ptrdiff_t stop = at_end ? n : n - window + 1;
    if (pos < stop) {
      hex_shortest_matches(hex, scratch.matcher, bytes, pos, n, scratch.lengths.data());
      const std::ptrdiff_t from = pos;
      while (pos < stop) {
        const std::ptrdiff_t length = scratch.lengths[static_cast<std::size_t>(pos - from)];
        if (length == 0) {
          ++pos;
          continue;
        }
        ++result.occurrence_count;
        if (!sink.on_match(sink.context, base_offset + static_cast<std::uint64_t>(pos), bytes + pos,
                           static_cast<std::size_t>(length))) {
          result.status = ScanStatus::stopped;
          return result;
        }
        pos += length;
      }
    }
    if (at_end) return result;
  }
}

}  // namespace dapt
