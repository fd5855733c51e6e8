// /P over many files: the set's lines are the separate runs' lines merged,
// whatever the number of workers.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_binary.hpp"
#include "support/tree_fixture.hpp"

namespace dapt::testing {
namespace {

// Runs the tool with a set of named sequences and checks its output against a result built
// independently: one run per sequence, with the lines split, labelled and merged by file, offset
// and place in the set. The set run with one worker is held to that merge, and a run with sixteen
// workers to the run with one, so a failure shows whether matching or ordering went wrong. Smaller
// cases pin exact text for names, lists and standard input.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A tree of files with many matches: random bytes of few values, text, a
// copy of the tool's own binary, an empty file, files deeper down.
void make_tree(const TempDir& dir) {
  // The fixed seed gives the same tree on each run.
  std::mt19937 random(77);
  for (int f = 0; f < 40; ++f) {
    std::string contents(static_cast<std::size_t>(random() % 30000), '\0');
    // The nine characters are indexed 0 to 8, so the written zero is drawn but the literal's own
    // terminator is not. The literal is split because E after \x7F would be read as another hex
    // digit.
    for (char& c : contents)
      c = "MZPE\x7F"
          "ELF\0"[random() % 9];
    dir.write_file((f < 10 ? "f0" : "f") + std::to_string(f), contents);
  }
  dir.write_file("empty", "");
  dir.write_file("text", "MZ is not PE; ELF is. MZ..PE");
  mkdir((dir.path() + "/sub").c_str(), 0755);
  // The one "MZ" starts at offset 19999, after a long run of near misses on its first byte.
  dir.write_file("sub/deep", std::string(20000, 'M') + "ZPE");
  dir.write_file("sub/tool", read_file(dapt_binary()));
}

// A member's index in the vector matters as well: it breaks ties between sequences that match at
// one offset.
struct Member {
  std::string name;
  std::string text;
};

// The lines of each sequence's own run, merged: per file (in walk order)
// by offset, at one offset in the set's order.
std::string merged_separate_runs(const std::vector<Member>& members,
                                 const std::vector<std::string>& options, const TempDir& dir) {
  // The last argument is a placeholder that each pass of the loop below overwrites with one
  // sequence.
  std::vector<std::string> arguments = options;
  arguments.push_back(dir.path());
  arguments.push_back("??");
  std::map<std::string, std::size_t> file_order;
  for (const std::string& name : lines_of(run_dapt({"/S", "/L", dir.path(), "??"}).out)) {
    file_order.emplace(name, file_order.size());
  }
  // The map's key order does the merging: file rank, then offset, then index in the set. At one
  // offset "mz" (0) comes before "mzpe" (2) and "mz2" (6).
  std::map<std::tuple<std::size_t, std::uint64_t, std::size_t>, std::string> merged;
  for (std::size_t s = 0; s < members.size(); ++s) {
    arguments.back() = members[s].text;
    std::map<std::pair<std::size_t, std::uint64_t>, int> seen;
    for (const std::string& line : lines_of(run_dapt(arguments).out)) {
      // The first colon must end the path, so paths in this tree may hold none. "T/a:000002: 4D 5A
      // " splits into "T/a" and "000002", and with the name put in becomes "T/a:000002: mz: 4D 5A
      // ".
      const std::size_t colon = line.find(':');
      const std::string file = line.substr(0, colon);
      const std::size_t space = line.find(": ", colon + 1);
      const std::string offset = line.substr(colon + 1, space - colon - 1);
      std::string named = file;
      named += ":" + offset + ": ";
      named += members[s].name;
      named += line.substr(space);
      // The offset is parsed as hex so that lines sort by value, not by their digits as text.
      merged.emplace(std::make_tuple(file_order.at(file), std::stoull(offset, nullptr, 16), s),
                     named);
    }
  }
  std::string text;
  for (const auto& [key, line] : merged) text += line + "\n";
  return text;
}

TEST(SequenceSetMany, LinesAreTheSeparateRunsMerged) {
  TempDir dir;
  make_tree(dir);
  // "mz" and "mz2" have the same text, so each of their matches is a tie that the set's order must
  // settle.
  const std::vector<Member> members = {
      {"mz", "4D5A"},     {"pe", "5045"},        {"mzpe", "4D5A**5045"}, {"elf", "7F454C46"},
      {"any", "??5A??"},  {"z", "5A"},           {"mz2", "4D5A"},        {"tail", "45**"},
      {"lead", "**4C46"}, {"gap", "4D??????50"}, {"text", "=M=Z"},
  };
  std::string seqs = "# a set\n";
  for (const Member& member : members) seqs += member.name + ": " + member.text + "\n";
  // The sequence file lives outside the searched tree; inside it, it would be searched too and the
  // count of 44 files would be 45.
  TempDir side;
  const std::string seq_file = side.write_file("s.txt", seqs);
  for (const std::string& r : {std::string("/R5"), std::string("/R40")}) {
    const std::string expected = merged_separate_runs(members, {"/S", "/J1", r}, dir);
    // Without this, two empty outputs would compare equal and prove nothing.
    ASSERT_FALSE(expected.empty());
    const RunOutcome one = run_dapt({"/P", "/S", "/J1", r, dir.path(), seq_file});
    EXPECT_EQ(one.out, expected) << r;
    EXPECT_EQ(one.status, 0);
    const RunOutcome many = run_dapt({"/P", "/S", "/J16", r, dir.path(), seq_file});
    EXPECT_EQ(many.out, one.out) << r;
    EXPECT_EQ(many.err, one.err) << r;
  }
  const RunOutcome run = run_dapt({"/P", "/S", dir.path(), seq_file});
  const std::string summary = run.err;
  // The number of occurrences depends on the random data, so just the fixed parts are checked: 11
  // sequences, and 40 random files plus four others.
  EXPECT_NE(summary.find(" of 11 sequences found in "), std::string::npos) << summary;
  EXPECT_NE(summary.find(" of 44 files.\n"), std::string::npos) << summary;
}

// More files than the workers' queues hold, one of them large and slow to
// search: sixteen workers give the lines of one.
TEST(SequenceSetMany, ManyWorkersGiveTheLinesOfOne) {
  TempDir dir;
  for (int f = 0; f < 300; ++f) {
    std::string contents(static_cast<std::size_t>(f % 7) * 40, 'x');
    contents += "MZ";
    contents.append(static_cast<std::size_t>(f % 5), '-');
    contents += "PE";
    // File 150 sits mid-order and grows by 600000 bytes, so later small files can be finished
    // while it is still being searched, yet their lines must come after its own.
    if (f == 150) {
      for (int k = 0; k < 100000; ++k) contents += "MZPE--";
    }
    std::string name = "f";
    // Starting at 1000 keeps the names at four digits, so name order is number order.
    name += std::to_string(1000 + f);
    dir.write_file(name, contents);
  }
  TempDir side;
  const std::string seqs =
      side.write_file("s.txt", "mz: 4D5A\npe: 5045\nboth: 4D5A**5045\nany: ??5A??\n");
  const RunOutcome one = run_dapt({"/P", "/S", "/J1", dir.path(), seqs});
  const RunOutcome many = run_dapt({"/P", "/S", "/J16", dir.path(), seqs});
  EXPECT_EQ(one.status, 0);
  EXPECT_NE(one.err.find(" of 4 of 4 sequences found in 300 of 300 files.\n"), std::string::npos)
      << one.err;
  EXPECT_EQ(many.out, one.out);
  EXPECT_EQ(many.err, one.err);
}

TEST(SequenceSetMany, NamesOnlyAndLists) {
  TempDir dir;
  dir.write_file("a", "xxMZ");
  dir.write_file("b", "nothing");
  dir.write_file("c", "PE");
  // This file is in the walked folder and is the fourth file searched. Its lower-case names and
  // hex digits do not contain the bytes of either sequence.
  const std::string seqs = dir.write_file("s.txt", "mz: 4D5A\npe: 5045\n");
  RunOutcome run = run_dapt({"/P", "/S", "/L", "/J4", dir.path(), seqs});
  EXPECT_EQ(run.out, dir.path() + "/a\n" + dir.path() + "/c\n");
  EXPECT_EQ(run.err, "DAPT: 2 of 4 files hold the hex sequence.\n");
  run = run_dapt({"/P", "/S", "/L0", dir.path(), seqs});
  // The zero is built as a one-character string because appending the literal "\0" would add
  // nothing.
  EXPECT_EQ(run.out,
            dir.path() + "/a" + std::string(1, '\0') + dir.path() + "/c" + std::string(1, '\0'));
  RunOptions list;
  // The names are listed backwards to show that output follows the list and is not sorted.
  list.stdin_data = dir.path() + "/c\n" + dir.path() + "/b\n" + dir.path() + "/a\n";
  run = run_dapt({"/P", "/F", "-", seqs}, list);
  EXPECT_EQ(run.out,
            dir.path() + "/c:000000: pe: 50 45 \n" + dir.path() + "/a:000002: mz: 4D 5A \n");
  EXPECT_EQ(run.err, "DAPT: 2 occurrences of 2 of 2 sequences found in 2 of 3 files.\n");
  RunOptions nul_list;
  nul_list.stdin_data =
      dir.path() + "/c" + std::string(1, '\0') + dir.path() + "/a" + std::string(1, '\0');
  // Here "pe" comes first in the set and has an alternative; the files come from the list, so
  // x.txt itself is not searched.
  run = run_dapt({"/P", "/X", "/F0", "-", dir.write_file("x.txt", "pe: 50 (45 | 46)\nmz: 4D 5A\n")},
                 nul_list);
  EXPECT_EQ(run.out,
            dir.path() + "/c:000000: pe: 50 45 \n" + dir.path() + "/a:000002: mz: 4D 5A \n");
  // A sequence without a name is accepted, and no listed file has two M bytes in a row.
  run = run_dapt({"/P", "/F", "-", dir.write_file("n.txt", "4D4D\n")}, list);
  EXPECT_EQ(run.err, "DAPT: none of 1 sequences found in 3 files.\n");
  // The list on standard input leaves no room for the sequences there.
  run = run_dapt({"/P", "/F", "-", "-"}, list);
  EXPECT_EQ(run.err, "DAPT: the sequences and the data cannot both come from standard input.\n");
  EXPECT_EQ(run.status, 1);
}

}  // namespace
}  // namespace dapt::testing
