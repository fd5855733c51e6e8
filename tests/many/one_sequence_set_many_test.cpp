// A set of one sequence, searched with its own scan, prints what the set's
// own scan prints where workers search: many files, a list, a big file
// split between workers, alone and among many (see
// cli/one_sequence_set_test.cpp for the reference and more cases). Its
// summary counts the sequence, and a set's JSON lines name their sequences
// in every place.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/one_sequence_set.hpp"
#include "support/run_binary.hpp"

namespace dapt::testing {
namespace {

// Fewer cases than the one-pass tests' own of the workers' places, for
// ThreadSanitizer: one sequence, whose flood crosses the chunks' seams.
TEST(OneSequenceSetWorkers, PrintsWhatTheSetsOwnScanPrints) {
  const TempDir dir;
  const std::vector<Place> places = worker_places(dir);
  const std::vector<std::vector<std::string>> chosen_forms = {{}, {"/N"}, {"/O"}, {"/M3"}, {"/L"}};
  EXPECT_EQ(compare_with_sets_scan(dir, places, {sequences()[0]}, chosen_forms),
            places.size() * chosen_forms.size());
}

// The summary counts the one sequence found or not, in one file and among
// many, and /T's status follows it.
TEST(OneSequenceSet, TheSummaryCountsTheSequenceAsMatchedOrNot) {
  const TempDir dir;
  const std::string data = dir.write_file("data.bin", "xxMZyyMZ");
  const std::string big = dir.write_file("big.bin", std::string(std::size_t{9} << 20, 'M') + "Z");
  const std::string found = dir.write_file("found.txt", "4D5A\n");
  const std::string missing = dir.write_file("missing.txt", "5A4D\n");
  EXPECT_EQ(run_dapt({"/P", data, found}).err, "DAPT: 2 occurrences of 1 of 1 sequences found.\n");
  EXPECT_EQ(run_dapt({"/P", data, missing}).err, "DAPT: none of 1 sequences found.\n");
  EXPECT_EQ(run_dapt({"/J4", "/P", big, found}).err,
            "DAPT: 1 occurrences of 1 of 1 sequences found.\n");
  EXPECT_EQ(run_dapt({"/T", "/P", data, missing}).status, 1);
  EXPECT_EQ(run_dapt({"/T", "/J4", "/P", big, found}).status, 0);
}

// A set's JSON lines share a head per sequence: with the matches of three
// sequences taking turns, every place writes the lines of the one pass
// (each with its own sequence's name), and a set of one writes its lines
// with its name after a flood.
TEST(OneSequenceSet, JsonLinesOfSequencesTakingTurnsAreAlikeInEveryPlace) {
  const TempDir dir;
  std::string data(std::size_t{9} << 20, '.');
  for (std::size_t at = 0; at + 16 < data.size(); at += 4093) {
    data.replace(at, 2, (at / 4093) % 3 == 0 ? "MZ" : (at / 4093) % 3 == 1 ? "PE" : "EL");
  }
  data.replace(1000, 12, "MZMZMZMZMZMZ");
  const std::string file = dir.write_file("big.bin", data);
  const std::string list = dir.write_file("list.txt", file + "\n");
  const std::string three = dir.write_file("three.txt", "mz: 4D5A\npe: 5045\nel: 454C\n");
  const std::string one = dir.write_file("one.txt", "mz: 4D5A\n");
  const std::vector<std::vector<std::string>> places = {
      {"/J1", file}, {"/J4", file}, {"/F", "/J1", list}, {"/F", "/J4", list}};
  for (const std::string& set : {three, one}) {
    std::vector<std::string> outputs;
    for (const std::vector<std::string>& place : places) {
      std::vector<std::string> arguments = {"/O", "/P"};
      arguments.insert(arguments.end(), place.begin(), place.end());
      arguments.push_back(set);
      const RunOutcome run = run_dapt(arguments);
      EXPECT_EQ(run.status, 0) << place[0];
      outputs.push_back(run.out);
    }
    const std::string& out = outputs[0];
    const std::string head = "{\"type\":\"match\",\"file\":\"" + file + "\",\"sequence\":\"";
    EXPECT_NE(out.find(head + "mz\",\"offset\":0,"), std::string::npos);
    EXPECT_NE(out.find(head + "mz\",\"offset\":1010,"), std::string::npos);
    if (set == three) {
      EXPECT_NE(out.find(head + "pe\",\"offset\":4093,"), std::string::npos);
      EXPECT_NE(out.find(head + "el\",\"offset\":8186,"), std::string::npos);
    } else {
      EXPECT_EQ(out.find("\"pe\""), std::string::npos);
    }
    for (std::size_t k = 1; k < outputs.size(); ++k) {
      EXPECT_TRUE(outputs[k] == out) << places[k][0] << " " << places[k][1];
    }
  }
}

}  // namespace
}  // namespace dapt::testing
