// Where a scan's bytes come from: the descriptor's next bytes (read(2), as
// they come), or, for a range of a file, reads by offset of the bytes its
// candidates need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/file.hpp"
#include "scan/scan_file.hpp"

namespace dapt {

struct ScanSource {
  int fd = -1;
  const ScanRange* range = nullptr;  // null: the descriptor's next bytes
  std::uint64_t needed_end = 0;      // with a range: no byte from here on is read
};

// `window`: the most bytes a candidate takes.
ScanSource source_for(int fd, const ScanRange* range, std::ptrdiff_t window);

// One read of at most SCAN_BUFFER_SIZE bytes into `space`, of the bytes from
// file offset `at` on (the next ones, without a range). A range's read past
// its needed bytes gives nothing, as at the end of the file.
platform::ReadResult read_once(const ScanSource& source, std::span<std::uint8_t> space,
                               std::uint64_t at);

}  // namespace dapt
