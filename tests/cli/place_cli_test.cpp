// /Bn, /En and /An on the command line: read as the other number options,
// in every mode and output form, with the file's own offsets. A range's
// matches are those of its bytes searched as a file of their own, each
// offset moved on by /B; aligned starts give the same matches whichever
// way the file is read (one pass, split, a pipe, among many files).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/run_binary.hpp"

namespace dapt::testing {
namespace {

// Bytes over a small alphabet, so that short patterns match often.
std::string mixed(std::size_t size, std::uint32_t seed) {
  static constexpr char ALPHABET[] = {'A', 'B', 'C', '\0'};
  std::string data(size, '\0');
  for (char& byte : data) {
    seed = seed * 1664525u + 1013904223u;
    byte = ALPHABET[(seed >> 24) % 4];
  }
  return data;
}

std::vector<std::string> words(std::vector<std::string> options, const std::string& file,
                               const std::string& pattern) {
  options.push_back(file);
  options.push_back(pattern);
  return options;
}

// The report lines "OFFSET: BYTES" as (offset, bytes), each offset moved
// on by `shift`.
std::vector<std::pair<std::uint64_t, std::string>> lines_of(const std::string& out,
                                                            std::uint64_t shift = 0) {
  std::vector<std::pair<std::uint64_t, std::string>> lines;
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      lines.emplace_back(std::stoull(line.substr(0, colon), nullptr, 16) + shift,
                         line.substr(colon));
    }
    at = end + 1;
  }
  return lines;
}

// The lines of a many-files run about `name`, without the name.
std::string lines_named(const std::string& out, const std::string& name) {
  std::string lines;
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end - at + 1);
    if (line.rfind(name + ":", 0) == 0) lines += line.substr(name.size() + 1);
    at = end + 1;
  }
  return lines;
}

std::string label_of(const std::vector<std::string>& arguments) {
  std::string label;
  for (const std::string& word : arguments) label += word + " ";
  return label;
}

TEST(PlaceCli, NumbersAreReadAsTheOtherOptionsRead) {
  TempDir dir;
  const std::string file = dir.write_file("data", "xxABCxxABCxxxxABC");
  struct Case {
    std::vector<std::string> options;
    const char* warning;  // "" for none
    const char* lines;
  };
  const std::vector<Case> cases = {
      {{"/B3"}, "", "000007: 41 42 43 \n00000E: 41 42 43 \n"},
      {{"/b0x3", "/E0XE"}, "", "000007: 41 42 43 \n"},
      {{"/E0x11"}, "", "000002: 41 42 43 \n000007: 41 42 43 \n00000E: 41 42 43 \n"},
      {{"/E16"}, "", "000002: 41 42 43 \n000007: 41 42 43 \n"},
      {{"/A7"}, "", "000007: 41 42 43 \n00000E: 41 42 43 \n"},
      {{"/a0x2", "/B3"}, "", "00000E: 41 42 43 \n"},
      {{"/B-3"},
       "DAPT: \"/B-3\" is taken as /B0.\n",
       "000002: 41 42 43 \n000007: 41 42 43 \n00000E: 41 42 43 \n"},
      {{"/A0"},
       "DAPT: \"/A0\" is taken as /A1.\n",
       "000002: 41 42 43 \n000007: 41 42 43 \n00000E: 41 42 43 \n"},
      {{"/E"},
       "DAPT: \"/E\" is taken as /E0.\nDAPT: /B0 is not before /E0; no byte is searched.\n",
       ""},
      {{"/B99999999999999999999999"},
       "DAPT: \"/B99999999999999999999999\" is taken as /B9223372036854775807.\n",
       ""},
      {{"/B9", "/E9"}, "DAPT: /B9 is not before /E9; no byte is searched.\n", ""},
      {{"/B100"}, "", ""},  // past the end: nothing, and no error
      // Anything but a whole number after the letter is no such option.
      {{"/Bogus"},
       "DAPT: unknown parameter \"/Bogus\" ignored.\n",
       "000002: 41 42 43 \n000007: 41 42 43 \n00000E: 41 42 43 \n"},
      {{"/A4k"},
       "DAPT: unknown parameter \"/A4k\" ignored.\n",
       "000002: 41 42 43 \n000007: 41 42 43 \n00000E: 41 42 43 \n"},
      {{"/E0x"},
       "DAPT: unknown parameter \"/E0x\" ignored.\n",
       "000002: 41 42 43 \n000007: 41 42 43 \n00000E: 41 42 43 \n"},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> arguments = words(c.options, file, "414243");
    const RunOutcome run = run_dapt(arguments);
    EXPECT_EQ(run.out, c.lines) << label_of(arguments);
    EXPECT_EQ(run.err.substr(0, std::string(c.warning).size()), c.warning)
        << label_of(arguments) << run.err;
    EXPECT_EQ(run.status, 0) << label_of(arguments);
  }
}

// "/bin", "/etc" and the like name the directories where they exist: they
// are the file argument, never /B or /E with a strange number.
TEST(PlaceCli, NamesAtTheRootStayNames) {
  for (const char* name : {"/bin", "/boot", "/etc", "/home", "/tmp", "/bin/"}) {
    struct stat info {};
    if (::stat(name, &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    const RunOutcome run = run_dapt({name, "41"});
    EXPECT_NE(run.err.find(std::string("\"") + name + "\" is a directory"), std::string::npos)
        << name << ": " << run.err;
    EXPECT_EQ(run.err.find("taken as"), std::string::npos) << name << ": " << run.err;
    EXPECT_EQ(run.status, 1) << name;
  }
  // Followed by its number, the option counts even where a name begins so.
  const RunOutcome run = run_dapt({"/E0", "/etc/hostname", "41"});
  EXPECT_NE(run.err.find("no byte is searched"), std::string::npos) << run.err;
}

// A range is its bytes searched as a file of their own, the offsets the
// file's: in one file, from a pipe, and in each file of a tree.
TEST(PlaceCli, ARangeIsItsBytesSearchedAlone) {
  TempDir dir;
  const std::string data = mixed(300000, 28);
  const std::string file = dir.write_file("data", data);
  TempDir tree;
  const std::string in_tree = tree.write_file("data", data);
  tree.write_file("short", data.substr(0, 5000));
  const std::vector<std::string> patterns = {"4142", "41**42", "4141"};
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges = {
      {0, 1000}, {1, 1001}, {4095, 70001}, {123457, 299999}, {299990, 300000}, {250000, UINT64_MAX},
      {0, 2},    {5, 6}};
  for (const auto& [first, end] : ranges) {
    const std::uint64_t stop = std::min<std::uint64_t>(end, data.size());
    const std::string slice =
        dir.write_file("slice", data.substr(first, stop - std::min<std::uint64_t>(first, stop)));
    std::vector<std::string> options = {"/B" + std::to_string(first)};
    if (end != UINT64_MAX) options.push_back("/E" + std::to_string(end));
    for (const std::string& pattern : patterns) {
      const RunOutcome alone = run_dapt({slice, pattern});
      const auto expected = lines_of(alone.out, first);
      const std::vector<std::string> arguments = words(options, file, pattern);
      const RunOutcome run = run_dapt(arguments);
      EXPECT_EQ(lines_of(run.out), expected) << label_of(arguments);
      EXPECT_EQ(run.err, alone.err) << label_of(arguments);
      RunOptions piped;
      piped.stdin_data = data;
      const RunOutcome from_pipe = run_dapt(words(options, "-", pattern), piped);
      EXPECT_EQ(lines_of(from_pipe.out), expected) << "pipe " << label_of(arguments);
      std::vector<std::string> walk = {"/S", "/J3"};
      walk.insert(walk.end(), options.begin(), options.end());
      const RunOutcome walked = run_dapt(words(walk, tree.path(), pattern));
      EXPECT_EQ(lines_of(lines_named(walked.out, in_tree)), expected)
          << "/S " << label_of(arguments);
    }
  }
}

// Aligned starts give the same output whichever way the file is read; a
// tree of files gives each file's own.
TEST(PlaceCli, AlignedStartsAgreeInEveryMode) {
  TempDir dir;
  const std::string data = mixed(200000, 2828);
  const std::string file = dir.write_file("data", data);
  TempDir tree;
  tree.write_file("a", data);
  tree.write_file("b", data.substr(777));
  const std::string list = dir.write_file("list", tree.path() + "/a\n");
  for (const std::string align : {"/A2", "/A3", "/A512", "/A0x1000"}) {
    for (const std::string pattern : {"4142", "41**4243", "??41"}) {
      const RunOutcome one = run_dapt({align, "/J1", file, pattern});
      EXPECT_EQ(one.status, 0);
      const std::uint64_t n = std::stoull(align.substr(2), nullptr, 0);
      for (const auto& line : lines_of(one.out)) EXPECT_EQ(line.first % n, 0u) << align;
      RunOptions piped;
      piped.stdin_data = data;
      EXPECT_EQ(run_dapt({align, "-", pattern}, piped).out, one.out) << align << pattern;
      const std::string a = tree.path() + "/a";
      const std::string b = tree.path() + "/b";
      const RunOutcome alone_b = run_dapt({align, "/J1", b, pattern});
      const RunOutcome walked = run_dapt({"/S", "/J3", align, tree.path(), pattern});
      EXPECT_EQ(lines_named(walked.out, a), one.out) << align << pattern;
      EXPECT_EQ(lines_named(walked.out, b), alone_b.out) << align << pattern;
      const RunOutcome listed = run_dapt({"/F", align, list, pattern});
      EXPECT_EQ(lines_named(listed.out, a), one.out) << align << pattern;
    }
  }
}

// A file big enough to be split: every form with a range and aligned
// starts gives what one pass gives, and a range what its bytes give alone.
TEST(PlaceCli, ASplitFileGivesTheOnePass) {
  TempDir dir;
  const std::string data = mixed(std::size_t{19} << 20, 41);
  const std::string file = dir.write_file("big", data);
  const std::uint64_t first = 0x123457;
  const std::uint64_t end = 0x11FFFFD;
  const std::string slice = dir.write_file("slice", data.substr(first, end - first));
  const std::vector<std::string> range = {"/B0x123457", "/E0x11FFFFD"};
  const RunOutcome alone = run_dapt({"/J1", slice, "41**4243"});
  const RunOutcome split = run_dapt(words({"/J5", range[0], range[1]}, file, "41**4243"));
  EXPECT_EQ(lines_of(split.out), lines_of(alone.out, first));
  EXPECT_EQ(split.err, alone.err);
  const std::vector<std::vector<std::string>> runs = {
      {"/A512"},
      {"/A3", "/B1000", "/E0x1000001"},
      {"/N", "/A4", "/B0x800001"},
      {"/O", "/A2", "/E0x900000"},
      {"/M9", "/A16", "/B0x900000"},
      {"/C3", "/A8", "/B0x10", "/E0xA00003"},
      {"/X", "/A4", "/B77", "\"AB\"i [1-3] 43"},
  };
  for (std::vector<std::string> run : runs) {
    std::string pattern = "414243";
    if (run.front() == "/X") {
      pattern = run.back();
      run.pop_back();
    }
    std::vector<std::string> one = {"/J1"};
    one.insert(one.end(), run.begin(), run.end());
    std::vector<std::string> many = {"/J5"};
    many.insert(many.end(), run.begin(), run.end());
    const RunOutcome a = run_dapt(words(one, file, pattern));
    const RunOutcome b = run_dapt(words(many, file, pattern));
    EXPECT_EQ(a.status, 0) << label_of(run);
    EXPECT_EQ(b.err, a.err) << label_of(run);
    EXPECT_TRUE(b.out == a.out) << label_of(run);
    EXPECT_FALSE(a.out.empty()) << label_of(run);
  }
}

// A set keeps each sequence's own aligned candidates, in a split file too.
TEST(PlaceCli, ASetGivesEachSequenceItsOwnRun) {
  TempDir dir;
  const std::string data = mixed(std::size_t{9} << 20, 7);
  const std::string file = dir.write_file("big", data);
  const std::string sequences = dir.write_file("set", "ab: 4142\nbc: 42**43\nx: { 41 [1-2] 43 }\n");
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"/A4"}, {"/A3", "/B0x100001", "/E0x700000"}, {"/O", "/A512"}}) {
    std::vector<std::string> one = {"/P", "/J1"};
    one.insert(one.end(), options.begin(), options.end());
    std::vector<std::string> many = {"/P", "/J4"};
    many.insert(many.end(), options.begin(), options.end());
    const RunOutcome a = run_dapt(words(one, file, sequences));
    const RunOutcome b = run_dapt(words(many, file, sequences));
    EXPECT_EQ(a.status, 0) << label_of(options) << a.err;
    EXPECT_FALSE(a.out.empty()) << label_of(options);
    EXPECT_EQ(b.err, a.err) << label_of(options);
    EXPECT_TRUE(b.out == a.out) << label_of(options);
  }
}

// A dump shows the bytes of the part searched only: the rows are cut at
// /B and /E, the first beginning at /B.
TEST(PlaceCli, ADumpIsCutAtTheRange) {
  TempDir dir;
  const std::string file = dir.write_file("data", "0123456789abcdefABC456789abcdefXYZ");
  const RunOutcome rows = run_dapt({"/C8", "/B12", "/E0x16", file, "414243"});
  EXPECT_EQ(rows.out,
            "000010: 41 42 43 \n"
            "  00000C  63 64 65 66                                       |cdef|\n"
            "  000010  41 42 43 34 35 36                                 |ABC456|\n"
            "          ^^ ^^ ^^\n");
  const RunOutcome json = run_dapt({"/C8", "/O", "/B12", "/E0x16", file, "414243"});
  EXPECT_EQ(json.out.substr(0, json.out.find('\n')),
            "{\"type\":\"match\",\"file\":\"" + file +
                "\",\"offset\":16,\"length\":3,\"bytes\":\"414243\",\"before\":\"63646566\","
                "\"after\":\"343536\"}");
}

}  // namespace
}  // namespace dapt::testing
