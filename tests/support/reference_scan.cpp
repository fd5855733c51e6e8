/*
 * Scans data held in memory by trying a matcher at one offset after another, and runs scan_file
 * over the same bytes so that the two lists of matches can be compared. For the second, real_scan
 * writes the data to an in-memory file, scan_with_plan prepares a plan before it scans, and
 * collect appends each match to the result.
 */
#include "support/reference_scan.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "support/nearest_fit_matcher.hpp"
#include "support/reference_matcher.hpp"

namespace dapt::testing {

std::vector<FoundMatch> plain_scan(const CompiledPattern& pattern, int max_group,
                                   std::span<const std::uint8_t> data, std::size_t window_cap,
                                   Matcher matcher) {
  const std::int64_t window = std::min<std::int64_t>(window_size(pattern, max_group),
                                                     static_cast<std::int64_t>(window_cap));
  std::vector<FoundMatch> found;
  const auto size = static_cast<std::int64_t>(data.size());
  for (std::int64_t p = 0; p < size;) {
    // Near the end the limit shrinks to the bytes left: with a window of 16, a size of 20 and p at
    // 10 it is 10, so the matcher stays inside the data.
    const std::ptrdiff_t limit = static_cast<std::ptrdiff_t>(std::min(window, size - p));
    const std::ptrdiff_t g = matcher == Matcher::production
                                 ? match_at(pattern, data.data() + p, limit)
                                 : reference_match_at(pattern, data.data() + p, limit);
    if (g != 0) {
      found.push_back({static_cast<std::uint64_t>(p), static_cast<std::size_t>(g)});
      p += g;
    } else {
      // A match of zero bytes also gives 0, and stepping one byte on keeps the loop moving.
      ++p;
    }
  }
  return found;
}

namespace {

bool collect(void* context, std::uint64_t offset, const std::uint8_t* /*bytes*/,
             std::size_t count) {
  static_cast<std::vector<FoundMatch>*>(context)->push_back({offset, count});
  return true;
}

}  // namespace

ScanResult scan_with_plan(int fd, const CompiledPattern& pattern, int max_group,
                          std::span<std::uint8_t> buffer, MatchSink& sink) {
  const auto plan = std::make_unique<ScanPlan>();
  const auto scratch = std::make_unique<ScanScratch>();
  prepare_scan(pattern, max_group, *plan);
  return scan_file(fd, *plan, *scratch, buffer, sink);
}

RealScan real_scan(const CompiledPattern& pattern, int max_group,
                   std::span<const std::uint8_t> data, std::size_t capacity) {
  const int fd = memfd_create("dapt-scan", MFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error("memfd_create failed");
  // write may take fewer bytes than asked, so the loop goes on from what is done; empty data skips
  // it.
  for (std::size_t done = 0; done < data.size();) {
    const ssize_t put = write(fd, data.data() + done, data.size() - done);
    if (put <= 0) throw std::runtime_error("write failed");
    done += static_cast<std::size_t>(put);
  }
  // The writes left the file offset at the end of the data.
  lseek(fd, 0, SEEK_SET);
  RealScan scan;
  std::vector<std::uint8_t> buffer(capacity);
  CallbackSink sink(collect, &scan.matches);
  scan.result = scan_with_plan(fd, pattern, max_group, buffer, sink);
  close(fd);
  return scan;
}

}  // namespace dapt::testing
