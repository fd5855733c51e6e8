#include <gtest/gtest.h>

#include <vector>

#include "support/reference_scan.hpp"

namespace dapt::testing {
namespace {

TEST(ScanFile, MatchAcrossRefillIsReportedOnceWithTrueOffset) {
  CompiledPattern pattern;
  compile_pattern("41424344", pattern);
  std::vector<std::uint8_t> data(3 * SCAN_BUFFER_SIZE, 0);
  const std::uint8_t needle[] = {0x41, 0x42, 0x43, 0x44};
  std::copy(std::begin(needle), std::end(needle), data.begin() + SCAN_BUFFER_SIZE - 2);
  const RealScan scan = real_scan(pattern, 5, data);
  EXPECT_EQ(scan.matches, plain_scan(pattern, 5, data));
  ASSERT_EQ(scan.matches.size(), 1u);
  EXPECT_EQ(scan.matches[0].offset, SCAN_BUFFER_SIZE - 2);
}

}  // namespace
}  // namespace dapt::testing
