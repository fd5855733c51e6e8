// A set of one plain sequence is searched with that sequence's own scan:
// whatever it prints must be what the set's scan of many sequences prints.
// The reference is the same file with a second line whose sequence matches
// nowhere, which keeps the set's own scan: every form gives the same
// standard output, and the same standard error but for the number of
// sequences in the summary. Here the one pass of a file and of standard
// input; where workers search, many/one_sequence_set_many_test.cpp.
#include <gtest/gtest.h>

#include "cli/one_sequence_set.hpp"
#include "support/run_binary.hpp"

namespace dapt::testing {
namespace {

TEST(OneSequenceSet, PrintsWhatTheSetsOwnScanPrintsInOnePass) {
  const TempDir dir;
  const std::string small = small_data(1);
  const std::vector<Place> places = {
      {"one pass", {dir.write_file("data.bin", small)}, ""},
      {"standard input", {"-"}, small},
  };
  EXPECT_EQ(compare_with_sets_scan(dir, places, false, forms().size()),
            sequences().size() * places.size() * forms().size());
}

}  // namespace
}  // namespace dapt::testing
