// The straightforward scan the benchmark checks dapt against: the whole
// file in memory, the matcher tried at every candidate p with limit
// min(W, bytes left), W capped at 10240, and one report line per match.
// Same command line as dapt: [/Rx] FILE HEX_SEQUENCE (no other options).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pattern/compiled_pattern.hpp"
#include "print/print_match.hpp"
#include "support/nearest_fit_matcher.hpp"

int main(int argc, char** argv) {
  int next = 1;
  int max_group = 5;
  if (argc > 1 && argv[1][0] == '/' && (argv[1][1] == 'R' || argv[1][1] == 'r')) {
    max_group = std::min(200, std::atoi(argv[1] + 2));
    ++next;
  }
  if (argc - next != 2) {
    std::fprintf(stderr, "usage: plain_scan [/Rx] FILE HEX_SEQUENCE\n");
    return 2;
  }
  dapt::CompiledPattern pattern;
  dapt::compile_pattern(argv[next + 1], pattern);
  const int fd = open(argv[next], O_RDONLY);
  struct stat info {};
  if (fd < 0 || fstat(fd, &info) != 0) return 1;
  const auto size = static_cast<std::int64_t>(info.st_size);
  const auto* data = static_cast<const std::uint8_t*>(
      size > 0 ? mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0)
               : nullptr);
  const std::int64_t window =
      std::min<std::int64_t>(dapt::window_size(pattern, max_group), dapt::SCAN_BUFFER_SIZE);
  static char line[dapt::MAX_REPORT_LINE];
  std::uint64_t count = 0;
  for (std::int64_t p = 0; p < size;) {
    const auto limit = static_cast<std::ptrdiff_t>(std::min(window, size - p));
    const std::ptrdiff_t g = dapt::testing::match_at(pattern, data + p, limit);
    if (g == 0) {
      ++p;
      continue;
    }
    ++count;
    const std::size_t length = dapt::format_match_line(static_cast<std::uint64_t>(p), data + p,
                                                       static_cast<std::size_t>(g), line);
    std::fwrite(line, 1, length, stdout);
    p += g;
  }
  std::fprintf(stderr, "%llu\n", static_cast<unsigned long long>(count));
  return std::fflush(stdout) == 0 ? 0 : 1;
}
