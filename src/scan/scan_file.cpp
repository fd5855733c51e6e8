#include "scan/scan_file.hpp"

#include <algorithm>
#include <cstring>

#include "platform/file.hpp"

namespace dapt {

std::int64_t window_size(const CompiledPattern& pattern, int max_group) {
  return static_cast<std::int64_t>(max_group) * pattern.star_count + pattern.element_count;
}

ScanResult scan_file(int fd, const CompiledPattern& pattern, int max_group,
                     std::span<std::uint8_t> buffer, MatchSink sink) {
  ScanResult result;
  const auto capacity = static_cast<std::ptrdiff_t>(buffer.size());
  // A candidate never needs more bytes than the buffer holds, so the scan
  // always advances.
  const std::ptrdiff_t window = static_cast<std::ptrdiff_t>(
      std::min<std::int64_t>(window_size(pattern, max_group), capacity));
  std::uint8_t* bytes = buffer.data();

  platform::ReadResult got = platform::read_full(fd, buffer);
  std::ptrdiff_t n = static_cast<std::ptrdiff_t>(got.count);
  std::uint64_t base_offset = 0;
  for (;;) {
    // A full buffer means more data may follow: a candidate that needs bytes
    // past the buffer waits for the refill. A short fill means the end of the
    // file, and the last candidates get limits cut to the bytes that remain.
    // After a failed read nothing more will come, but the end of the file is
    // unknown, so only candidates whose whole window is here are tried: every
    // match reported is a true one.
    const bool buffer_full = n == capacity || got.error != 0;
    std::ptrdiff_t pos = 0;
    while (pos < n) {
      const std::ptrdiff_t r = n - pos;
      if (window > r && buffer_full) break;
      const std::ptrdiff_t g = match_at(pattern, bytes + pos, std::min(window, r));
      if (g != 0) {
        ++result.occurrence_count;
        if (!sink.on_match(sink.context, base_offset + static_cast<std::uint64_t>(pos), bytes + pos,
                           static_cast<std::size_t>(g))) {
          result.status = ScanStatus::stopped;
          return result;
        }
        pos += g;
      } else {
        ++pos;
      }
    }
    if (got.error != 0) {
      result.status = ScanStatus::read_failed;
      result.error = got.error;
      return result;
    }
    if (n < capacity) return result;
    // Refill: keep the unexamined tail, read behind it.
    base_offset += static_cast<std::uint64_t>(pos);
    const std::ptrdiff_t r = n - pos;
    std::memmove(bytes, bytes + pos, static_cast<std::size_t>(r));
    got = platform::read_full(fd, buffer.subspan(static_cast<std::size_t>(r)));
    n = r + static_cast<std::ptrdiff_t>(got.count);
  }
}

}  // namespace dapt
