// Differential target for the buffered scan: the real scan_file over an
// in-memory file, with buffers of many sizes, against the plain
// candidate-by-candidate scan of the same data held whole.
//
// Input: a byte for max_group, a byte for the buffer capacity (its
// quotient by the number of capacities picks how many bytes a read may
// return at most, so that short reads come up), two bytes for
// the data size (a base near one or more buffers, or near 10240 and 20480,
// plus a signed offset), a byte for the pattern text's length, the pattern
// text, then a seed that is repeated to the data size.
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "cli/run.hpp"
#include "fuzz_input.hpp"
#include "pattern/compiled_pattern.hpp"
#include "platform/system_calls.hpp"
#include "support/reference_scan.hpp"

namespace {

using dapt::SCAN_BUFFER_SIZE;

constexpr std::size_t CAPACITIES[] = {
    SCAN_BUFFER_SIZE, 1, 2, 3, 4, 5, 7, 16, 63, 64, 100, 255, 1000, 4096, 10239, 10241, 8191,
    SCAN_BUFFER_SIZE};

// Both scans try every candidate; one try looks at up to min(W, capacity)
// bytes when the pattern has a group, and up to its element count when not.
// Keep size times that within a budget, and the number of refills (each a
// read call) bounded, so that one input runs in milliseconds.
// Most bytes one read returns: 0 for no limit.
constexpr std::size_t PIECES[] = {0, 1, 2, 3, 7, 100, 4097, 0, 0, 0, 0, 0, 0, 0, 0};
std::size_t read_piece = 0;
ssize_t short_read(int fd, void* buffer, std::size_t count) {
  return ::read(fd, buffer, read_piece == 0 ? count : std::min(count, read_piece));
}

constexpr std::int64_t WORK_BUDGET = std::int64_t{1} << 20;
constexpr std::int64_t MAX_REFILLS = 512;

int decode_max_group(std::uint8_t byte) {
  const auto value = static_cast<std::int8_t>(byte);
  if (value == INT8_MAX) return dapt::MAX_GROUP_LIMIT;
  if (value == INT8_MIN) return INT_MIN;
  return value;
}

std::int64_t decode_size(std::uint8_t base_byte, std::uint8_t delta_byte, std::size_t capacity,
                         std::size_t seed_size) {
  const auto cap = static_cast<std::int64_t>(capacity);
  const std::int64_t bases[] = {0,
                                static_cast<std::int64_t>(seed_size),
                                cap,
                                2 * cap,
                                3 * cap,
                                static_cast<std::int64_t>(SCAN_BUFFER_SIZE),
                                2 * static_cast<std::int64_t>(SCAN_BUFFER_SIZE),
                                3 * static_cast<std::int64_t>(SCAN_BUFFER_SIZE)};
  const std::int64_t base = bases[base_byte % std::size(bases)];
  // The high bits of the base byte scale the offset for sizes in between.
  const std::int64_t delta =
      std::int64_t{static_cast<std::int8_t>(delta_byte)} * (1 + (base_byte >> 5));
  return std::max<std::int64_t>(0, base + delta);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  dapt::fuzz::FuzzInput input(data, size);
  const int max_group = decode_max_group(input.byte());
  const std::uint8_t capacity_byte = input.byte();
  const std::size_t capacity = CAPACITIES[capacity_byte % std::size(CAPACITIES)];
  read_piece = PIECES[capacity_byte / std::size(CAPACITIES) % std::size(PIECES)];
  const std::uint8_t base_byte = input.byte();
  const std::uint8_t delta_byte = input.byte();
  const std::string_view text = input.text(input.byte());
  const std::span<const std::uint8_t> seed = input.rest();

  dapt::CompiledPattern pattern;
  dapt::compile_pattern(text, pattern);
  std::int64_t try_cost = std::clamp<std::int64_t>(dapt::window_size(pattern, max_group), 1,
                                                   static_cast<std::int64_t>(capacity));
  const std::span<const std::uint8_t> elements(pattern.elements.data(),
                                               static_cast<std::size_t>(pattern.element_count));
  if (std::find(elements.begin(), elements.end(), dapt::ANY_GROUP) == elements.end()) {
    try_cost = std::min<std::int64_t>(try_cost, pattern.element_count + 1);
  }
  std::int64_t wanted = decode_size(base_byte, delta_byte, capacity, seed.size());
  wanted =
      std::min({wanted, WORK_BUDGET / try_cost, MAX_REFILLS * static_cast<std::int64_t>(capacity)});

  if (read_piece != 0) {
    wanted = std::min(wanted, static_cast<std::int64_t>(read_piece) * 2048);
  }
  std::vector<std::uint8_t> file(static_cast<std::size_t>(wanted));
  if (!seed.empty()) {
    for (std::size_t b = 0; b < file.size(); ++b) file[b] = seed[b % seed.size()];
  }

  dapt::platform::system_calls().read = short_read;
  const dapt::testing::RealScan real = dapt::testing::real_scan(pattern, max_group, file, capacity);
  dapt::platform::reset_system_calls();
  const std::vector<dapt::testing::FoundMatch> plain =
      dapt::testing::plain_scan(pattern, max_group, file, capacity);
  const bool counted = real.result.occurrence_count == real.matches.size();
  if (real.result.status != dapt::ScanStatus::done || !counted || real.matches != plain) {
    std::fprintf(stderr,
                 "scan mismatch: pattern \"%.*s\", max_group %d, capacity %zu, size %zu: "
                 "status %d, count %llu, %zu matches reported, %zu expected\n",
                 static_cast<int>(text.size()), text.data(), max_group, capacity, file.size(),
                 static_cast<int>(real.result.status),
                 static_cast<unsigned long long>(real.result.occurrence_count), real.matches.size(),
                 plain.size());
    const std::size_t shown = std::min(real.matches.size(), plain.size());
    for (std::size_t m = 0; m < shown; ++m) {
      if (real.matches[m] != plain[m]) {
        std::fprintf(stderr, "first difference at match %zu: (%llu, %zu) against (%llu, %zu)\n", m,
                     static_cast<unsigned long long>(real.matches[m].offset),
                     real.matches[m].length, static_cast<unsigned long long>(plain[m].offset),
                     plain[m].length);
        break;
      }
    }
    std::abort();
  }
  return 0;
}
