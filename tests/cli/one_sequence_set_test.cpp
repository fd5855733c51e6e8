// A set of one plain sequence is searched with that sequence's own scan:
// whatever it prints must be what the set's scan of many sequences prints.
// The reference is the same file with a second line whose sequence matches
// nowhere, which keeps the set's own scan: every form in every place gives
// the same standard output, and the same standard error but for the number
// of sequences in the summary.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <vector>

#include "support/run_binary.hpp"

namespace dapt::testing {
namespace {

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Bytes where the cases' sequences match, back to back (floods), one over
// another (AAAA for 4141), with near misses and groups of every length;
// more than the scan's buffer holds.
std::string small_data(std::size_t seed) {
  std::string data;
  const char* pieces[] = {"MZMZMZMZ", "AAAAAAA", "M.Z",  "M..Z",  "M......Z",
                          "xxMZyy",   "MMZZ",    "=MZ=", "M\x00Z"};
  std::size_t state = seed * 2654435761u + 1;
  for (int k = 0; k < 3000; ++k) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    data += pieces[(state >> 33) % (sizeof(pieces) / sizeof(pieces[0]))];
    data += std::string((state >> 40) % 7, static_cast<char>('a' + (state >> 50) % 26));
  }
  return data;
}

// Big enough to be split between workers (more than 8 MiB): a flood of
// "MZ" across the first chunks' seams, pieces of small_data spread over
// the rest.
std::string big_data() {
  std::string data = std::string(std::size_t{3} << 20, 'q');
  for (std::size_t at = 0; at + 2 <= (std::size_t{2} << 20); at += 2) data.replace(at, 2, "MZ");
  const std::string piece = small_data(7);
  while (data.size() < (std::size_t{9} << 20)) {
    data += piece;
    data += std::string(200000, 'r');
  }
  return data;
}

struct Place {
  const char* label;
  std::vector<std::string> arguments;  // the options and the data, before the sequence file
  std::string input;                   // standard input, when the data is "-"
  bool big = false;                    // a big file: only the sequences and forms marked for it
};

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

Outcome run(const Place& place, const std::vector<std::string>& form, const std::string& set) {
  std::vector<std::string> arguments = form;
  arguments.emplace_back("/P");
  arguments.insert(arguments.end(), place.arguments.begin(), place.arguments.end());
  arguments.push_back(set);
  RunOptions options;
  options.stdin_data = place.input;
  const RunOutcome outcome = run_dapt(arguments, options);
  return {outcome.status, outcome.out, outcome.err};
}

TEST(OneSequenceSet, PrintsWhatTheSetsOwnScanPrintsInEveryFormAndPlace) {
  const TempDir dir;
  const std::string small = small_data(1);
  const std::string small_file = dir.write_file("data.bin", small);
  const std::string big_file = dir.write_file("big.bin", big_data());
  mkdir((dir.path() + "/tree").c_str(), 0755);
  for (int k = 0; k < 6; ++k) {
    // One file without a match among them.
    dir.write_file("tree/f" + std::to_string(k) + ".bin", k == 3 ? "nothing" : small_data(k + 2));
  }
  mkdir((dir.path() + "/bigtree").c_str(), 0755);
  dir.write_file("bigtree/a.bin", small_data(9));
  dir.write_file("bigtree/big.bin", big_data());
  dir.write_file("bigtree/c.bin", small_data(10));
  const std::string list = dir.write_file(
      "list.txt", small_file + "\n" + big_file + "\n" + dir.path() + "/tree/f0.bin\n");

  // Plain sequences, and hex strings that read as plain patterns; each
  // with its name or without (the text is the name).
  struct Sequence {
    std::string line;
    std::vector<std::string> options;
    bool on_big = false;  // also over the big files
  };
  const std::vector<Sequence> sequences = {
      {"mz: 4D5A", {}, true},
      {"4141", {}},
      {"gap: 4D??5A", {}},
      {"group: 4D**5A", {}, true},
      {"4D**5A", {"/R2"}},
      {"=M=Z", {}},
      {"long: 4D5A4D5A4D5A4D5A4D5A4D5A4D5A4D5A4D5A", {}},
      {"hex: { 4D 5A }", {}},
      {"jump: { 4D [0-3] 5A }", {}, true},
      {"{ 4D ?? 5A }", {"/X"}},
  };
  const std::vector<Place> places = {
      {"one pass", {small_file}, ""},
      {"standard input", {"-"}, small},
      {"one big file split", {"/J4", big_file}, "", true},
      {"many files", {"/S", "/J3", dir.path() + "/tree"}, ""},
      {"a list", {"/F", "/J2", list}, "", true},
      {"a big file among many", {"/S", "/J4", dir.path() + "/bigtree"}, "", true},
  };
  // The last three take the set's scan, or read too little to split.
  constexpr std::size_t BIG_FORMS = 8;
  const std::vector<std::vector<std::string>> forms = {
      {},      {"/N"},  {"/O"},        {"/O", "/N"},       {"/M3"}, {"/N", "/M5"}, {"/L"},
      {"/A2"}, {"/C4"}, {"/O", "/C2"}, {"/B7", "/E900000"}};
  std::size_t compared = 0;
  for (const Sequence& sequence : sequences) {
    const std::string one = dir.write_file("one.txt", sequence.line + "\n");
    // Sixteen bytes that none of the data holds.
    const std::string two =
        dir.write_file("two.txt", sequence.line + "\nnever: 0102030405060708090A0B0C0D0E0F10\n");
    for (const Place& place : places) {
      if (place.big && !sequence.on_big) continue;
      for (std::size_t k = 0; k < (place.big ? BIG_FORMS : forms.size()); ++k) {
        std::vector<std::string> form = forms[k];
        form.insert(form.end(), sequence.options.begin(), sequence.options.end());
        std::string label = sequence.line + " | " + place.label + " |";
        for (const std::string& option : form) label += " " + option;
        const Outcome alone = run(place, form, one);
        const Outcome reference = run(place, form, two);
        EXPECT_EQ(alone.status, reference.status) << label;
        EXPECT_TRUE(alone.out == reference.out) << label;
        EXPECT_EQ(alone.err, replaced(reference.err, " of 2 sequences", " of 1 sequences"))
            << label;
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, sequences.size() * forms.size() * 3);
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
