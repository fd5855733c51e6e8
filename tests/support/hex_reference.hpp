// The ground truth for hex strings, kept only in the tests: at each
// candidate, every length from the least the sequence allows upwards is
// tried, and the first whose bytes the whole sequence matches wins. Slow:
// call it on small inputs only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pattern/hex_string.hpp"
#include "scan/hex_scan.hpp"
#include "scan/scan_file.hpp"

namespace dapt::testing {

struct HexHit {
  std::size_t offset;
  std::size_t length;
  bool operator==(const HexHit&) const = default;
};

// The length of the shortest match at the start of `bytes` (at most
// HEX_MATCH_LIMIT), 0 for none.
std::size_t reference_hex_match(const HexString& hex, std::span<const std::uint8_t> bytes);

// Every match of a scan from offset 0: candidates in order, never
// overlapping.
std::vector<HexHit> reference_hex_scan(const HexString& hex, std::span<const std::uint8_t> bytes);

struct RealHexScan {
  std::vector<HexHit> hits;
  ScanResult result;
};

// Puts `data` in an in-memory file and runs scan_hex_file over it (with
// `scratch` when given, else a new one).
RealHexScan real_hex_scan(const HexString& hex, std::span<const std::uint8_t> data,
                          HexScratch* scratch = nullptr);

}  // namespace dapt::testing
