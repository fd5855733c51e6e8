// The cases of a set of one sequence against the set's own scan, shared by
// the tests of one pass and those of the workers: the data, the
// sequences, the forms, and a run of each form with the set of one line
// and with the same line and one that matches nowhere.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <vector>

#include "support/run_binary.hpp"

namespace dapt::testing {

inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Bytes where the cases' sequences match, back to back (floods), one over
// another (AAAA for 4141), with near misses and groups of every length;
// more than the scan's buffer holds.
inline std::string small_data(std::size_t seed) {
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
inline std::string big_data() {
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
};

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

inline Outcome run(const Place& place, const std::vector<std::string>& form,
                   const std::string& set) {
  std::vector<std::string> arguments = form;
  arguments.emplace_back("/P");
  arguments.insert(arguments.end(), place.arguments.begin(), place.arguments.end());
  arguments.push_back(set);
  RunOptions options;
  options.stdin_data = place.input;
  const RunOutcome outcome = run_dapt(arguments, options);
  return {outcome.status, outcome.out, outcome.err};
}

// Plain sequences, and hex strings that read as plain patterns; each
// with its name or without (the text is the name).
struct Sequence {
  std::string line;
  std::vector<std::string> options;
  bool with_workers = false;  // also where workers search
};

inline std::vector<Sequence> sequences() {
  return {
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
}

// The forms; the last three take the set's scan (/C), or read too little
// to be split: where workers search, the others.
inline constexpr std::size_t WORKER_FORMS = 8;
inline std::vector<std::vector<std::string>> forms() {
  return {{},      {"/N"},  {"/O"},        {"/O", "/N"},       {"/M3"}, {"/N", "/M5"}, {"/L"},
          {"/A2"}, {"/C4"}, {"/O", "/C2"}, {"/B7", "/E900000"}};
}

// Runs every form with every sequence in every place: the set of one line
// prints what the set with a second line that matches nowhere prints, but
// for the number of sequences in the summary. Returns the cases compared.
inline std::size_t compare_with_sets_scan(const TempDir& dir, const std::vector<Place>& places,
                                          const std::vector<Sequence>& sequences,
                                          const std::vector<std::vector<std::string>>& forms) {
  std::size_t compared = 0;
  for (const Sequence& sequence : sequences) {
    const std::string one = dir.write_file("one.txt", sequence.line + "\n");
    // Sixteen bytes that none of the data holds.
    const std::string two =
        dir.write_file("two.txt", sequence.line + "\nnever: 0102030405060708090A0B0C0D0E0F10\n");
    for (const Place& place : places) {
      for (std::vector<std::string> form : forms) {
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
  return compared;
}

// The places where workers search, with their data made in `dir`: a big
// file split, many files (one without a match), a list, a big file among
// many.
inline std::vector<Place> worker_places(const TempDir& dir) {
  const std::string small_file = dir.write_file("data.bin", small_data(1));
  const std::string big_file = dir.write_file("big.bin", big_data());
  mkdir((dir.path() + "/tree").c_str(), 0755);
  for (int k = 0; k < 6; ++k) {
    dir.write_file("tree/f" + std::to_string(k) + ".bin", k == 3 ? "nothing" : small_data(k + 2));
  }
  mkdir((dir.path() + "/bigtree").c_str(), 0755);
  dir.write_file("bigtree/a.bin", small_data(9));
  dir.write_file("bigtree/big.bin", big_data());
  dir.write_file("bigtree/c.bin", small_data(10));
  const std::string list = dir.write_file(
      "list.txt", small_file + "\n" + big_file + "\n" + dir.path() + "/tree/f0.bin\n");
  return {
      {"one big file split", {"/J4", big_file}, ""},
      {"many files", {"/S", "/J3", dir.path() + "/tree"}, ""},
      {"a list", {"/F", "/J2", list}, ""},
      {"a big file among many", {"/S", "/J4", dir.path() + "/bigtree"}, ""},
  };
}

}  // namespace dapt::testing
