// Ground truth for whole scans: the candidate-by-candidate scan over data
// held in memory, and a way to run the real `scan_file` over the same data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pattern/compiled_pattern.hpp"
#include "scan/scan_file.hpp"

namespace dapt::testing {

struct FoundMatch {
  std::uint64_t offset;
  std::size_t length;
  friend bool operator==(const FoundMatch&, const FoundMatch&) = default;
};

enum class Matcher { production, reference };

// Tries every candidate p in turn with limit min(W, size - p), W capped at
// `window_cap`; after a match the next candidate is the byte after it.
std::vector<FoundMatch> plain_scan(const CompiledPattern& pattern, int max_group,
                                   std::span<const std::uint8_t> data,
                                   std::size_t window_cap = SCAN_BUFFER_SIZE,
                                   Matcher matcher = Matcher::production);

struct RealScan {
  std::vector<FoundMatch> matches;
  ScanResult result;
};

// Puts `data` in an in-memory file and runs `scan_file` over it with a
// buffer of `capacity` bytes, collecting every match the sink receives.
RealScan real_scan(const CompiledPattern& pattern, int max_group,
                   std::span<const std::uint8_t> data, std::size_t capacity = SCAN_BUFFER_SIZE);

}  // namespace dapt::testing
