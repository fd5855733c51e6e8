// A set of one plain sequence is searched with that sequence's own scan:
// whatever it prints must be what the set's scan of many sequences prints.
// The reference is the same file with a second line whose sequence matches
// nowhere, which keeps the set's own scan: every form gives the same
// standard output, and the same standard error but for the number of
// sequences in the summary: in the one pass of a file and of standard
// input, and where workers search (those under ThreadSanitizer, fewer, in
// many/one_sequence_set_many_test.cpp).
#include <gtest/gtest.h>

#include <string>
#include <vector>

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
  EXPECT_EQ(compare_with_sets_scan(dir, places, sequences(), forms()),
            sequences().size() * places.size() * forms().size());
}

TEST(OneSequenceSet, PrintsWhatTheSetsOwnScanPrintsWhereWorkersSearch) {
  const TempDir dir;
  const std::vector<Place> places = worker_places(dir);
  std::vector<Sequence> chosen;
  for (const Sequence& sequence : sequences()) {
    if (sequence.with_workers) chosen.push_back(sequence);
  }
  const std::vector<std::vector<std::string>> all = forms();
  const std::vector<std::vector<std::string>> chosen_forms(all.begin(), all.begin() + WORKER_FORMS);
  EXPECT_EQ(compare_with_sets_scan(dir, places, chosen, chosen_forms),
            chosen.size() * places.size() * WORKER_FORMS);
}

}  // namespace
}  // namespace dapt::testing
