/*
 * Runs the tool once on a tiny file and checks both output streams and the exit status.
 */
#include <gtest/gtest.h>

#include "support/run_binary.hpp"

namespace dapt::testing {
namespace {

TEST(Smoke, FindsTwoNonOverlappingMatches) {
  TempDir dir;
  const std::string file = dir.write_file("a.bin", "AAAA");
  const RunOutcome run = run_dapt({file, "4141"});
  // Offset 1 also holds 41 41 but overlaps the match at 0.
  EXPECT_EQ(run.out, "000000: 41 41 \n000002: 41 41 \n");
  EXPECT_EQ(run.err, "DAPT: 2 occurrences found.\n");
  EXPECT_EQ(run.status, 0);
}

}  // namespace
}  // namespace dapt::testing
