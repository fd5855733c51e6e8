// Diagnostics for the common mistakes: hex sequences written with
// separators or odd lengths, arguments in the wrong place, names that
// cannot be looked up, an input that is also the output, and messages that
// would carry terminal controls, split a character or lose their reason.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_support.hpp"
#include "print/diagnostic.hpp"
#include "support/run_binary.hpp"
#include "support/tree_fixture.hpp"

namespace dapt::testing {
namespace {

std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int k = 0; k < times; ++k) out += text;
  return out;
}

std::string line(const std::string& message) {
  return "DAPT: " + message + ".\n";
}

const std::string NOT_FOUND = line("hex sequence not found");

std::string found(int count) {
  return line(std::to_string(count) + " occurrences found");
}

// "a.bin" and `pairs` arguments of "4D".
std::vector<std::string> joined_pairs(int pairs) {
  std::vector<std::string> arguments{"a.bin"};
  arguments.insert(arguments.end(), static_cast<std::size_t>(pairs), "4D");
  return arguments;
}

struct WarningCase {
  std::vector<std::string> arguments;  // run in the fixture directory
  std::string err;
  int status = 0;
};

// The fixture: a.bin holds 7F 45 4C 46 4D 5A; b.bin, ab.c, 4D5A and sub/
// exist.
const WarningCase WARNING_CASES[] = {
    {{"a.bin", "7F454C46"}, found(1)},
    {{"a.bin", "7F 45 4C 46"},
     line("pair \" 4\" at character 3 and 2 more are not hexadecimal and match any byte") +
         line("the last character \"6\" of the hex sequence has no pair and is ignored") +
         line("write the pairs without separators: 7F454C46") + NOT_FOUND},
    {{"a.bin", "4G"},
     line("pair \"4G\" at character 1 is not hexadecimal and matches any byte") + found(6)},
    {{"a.bin", "4D4G"},
     line("pair \"4G\" at character 3 is not hexadecimal and matches any byte") + found(1)},
    {{"a.bin", "0x7F 0x45"},
     line("pair \"0x\" at character 1 and 2 more are not hexadecimal and match any byte") +
         line("the last character \"5\" of the hex sequence has no pair and is ignored") +
         line("write the pairs without separators: 7F45") + NOT_FOUND},
    {{"a.bin", "\\x7f\\x45"},
     line("pair \"\\x\" at character 1 and 1 more are not hexadecimal and match any byte") +
         line("write the pairs without separators: 7f45") + NOT_FOUND},
    {{"a.bin", "4d-5a-90"},
     line("pair \"-5\" at character 3 and 1 more are not hexadecimal and match any byte") +
         line("write the pairs without separators: 4d5a90") + NOT_FOUND},
    {{"a.bin", "4D 5A ** 50"},
     line("pair \" 5\" at character 3 and 2 more are not hexadecimal and match any byte") +
         line("the last character \"0\" of the hex sequence has no pair and is ignored") +
         line("write the pairs without separators: 4D5A**50") + NOT_FOUND},
    {{"a.bin", "=M =Z"},
     line("pair \" =\" at character 3 is not hexadecimal and matches any byte") +
         line("the last character \"Z\" of the hex sequence has no pair and is ignored") +
         line("write the pairs without separators: =M=Z") + found(1)},
    {{"a.bin", "7F454C4"},
     line("the last character \"4\" of the hex sequence has no pair and is ignored") + found(1)},
    // A shell wildcard that matched several files: a hex sequence without a
    // single pair that names a file or a directory is refused, after the
    // options' warnings and before anything else.
    {{"a.bin", "b.bin", "4D5A"},
     line("\"b.bin\" names a file, not a hex sequence; /F or /S searches several files"),
     1},
    {{"/R500", "a.bin", "sub"},
     line("\"/R500\" is taken as /R200") +
         line("\"sub\" names a directory, not a hex sequence; /F or /S searches several files"),
     1},
    {{"missing.bin", "b.bin"},
     line("\"b.bin\" names a file, not a hex sequence; /F or /S searches several files"),
     1},
    // With one pair that reads, it is searched for, with a word; a clean
    // sequence that names a file is not worth one.
    {{"a.bin", "ab.c"},
     line("\"ab.c\" is read as the hex sequence but names a file") +
         line("pair \".c\" at character 3 is not hexadecimal and matches any byte") + NOT_FOUND},
    {{"a.bin", "4D5A"}, found(1)},
    // An option after the file name.
    {{"a.bin", "/R3", "4D5A"},
     line("\"/R3\" is read as the hex sequence; options come before the file name") +
         line("1 argument after the hex sequence is ignored") +
         line("pair \"/R\" at character 1 is not hexadecimal and matches any byte") +
         line("the last character \"3\" of the hex sequence has no pair and is ignored") +
         found(6)},
    {{"a.bin", "4D5A", "x", "y", "z"},
     line("3 arguments after the hex sequence are ignored") + found(1)},
    // Pairs given as separate arguments: when the sequence and the
    // arguments after it read cleanly together, the hint follows the count,
    // and the sequence's own hint is not repeated.
    {{"a.bin", "7F", "45", "4C", "46"},
     line("3 arguments after the hex sequence are ignored") +
         line("write the pairs without separators: 7F454C46") + found(1)},
    {{"a.bin", "0x7F,", "0x45"},
     line("1 argument after the hex sequence is ignored") +
         line("write the pairs without separators: 7F45") +
         line("pair \"0x\" at character 1 is not hexadecimal and matches any byte") +
         line("the last character \",\" of the hex sequence has no pair and is ignored") +
         NOT_FOUND},
    {{"a.bin", "7F", "4"}, line("1 argument after the hex sequence is ignored") + found(1)},
    // The hint fits the message whole up to 41 pairs; a longer one is cut
    // after a whole pair and says how many pairs are left out.
    {joined_pairs(41), line("40 arguments after the hex sequence are ignored") +
                           line("write the pairs without separators: " + repeat("4D", 41)) +
                           found(1)},
    {joined_pairs(42),
     line("41 arguments after the hex sequence are ignored") +
         line("write the pairs without separators: " + repeat("4D", 32) + "... (10 more pairs)") +
         found(1)},
    {joined_pairs(100),
     line("99 arguments after the hex sequence are ignored") +
         line("write the pairs without separators: " + repeat("4D", 31) + "... (69 more pairs)") +
         found(1)},
    // A sequence without a single pair matches nothing, and says so last.
    {{"a.bin", ""}, line("the hex sequence holds no pair and matches nothing") + NOT_FOUND},
    {{"a.bin", "7", "x"},
     line("1 argument after the hex sequence is ignored") +
         line("the last character \"7\" of the hex sequence has no pair and is ignored") +
         line("the hex sequence holds no pair and matches nothing") + NOT_FOUND},
    // Every warning at once, in order; the suggestion is cut after a whole
    // pair. (2A, any byte, then groups: one group of the whole window.)
    {{"/Q", "/R200", "a.bin", "2A " + repeat("**", 60), "x"},
     line("unknown parameter \"/Q\" ignored") +
         line("1 argument after the hex sequence is ignored") +
         line("pair \" *\" at character 3 is not hexadecimal and matches any byte") +
         line("the last character \"*\" of the hex sequence has no pair and is ignored") +
         line("write the pairs without separators: 2A" + std::string(62, '*') +
              "... (29 more pairs)") +
         line("bytes 2A and 3F in a hex sequence act as wildcards") +
         line("matches limited to 10240 bytes") + found(1)},
    // The argument warnings come before the target check.
    {{"missing.bin", "4D 5A", "x"},
     line("1 argument after the hex sequence is ignored") + line("file missing.bin not found"),
     1},
};

TEST(Diagnostics, MisreadSequencesAndMisplacedArguments) {
  TempDir dir;
  dir.write_file("a.bin",
                 "\x7F"
                 "ELFMZ");
  dir.write_file("b.bin", "MZ");
  dir.write_file("ab.c", "");
  dir.write_file("4D5A", "");
  std::filesystem::create_directory(dir.path() + "/sub");
  for (const WarningCase& c : WARNING_CASES) {
    std::string shown;
    for (const auto& a : c.arguments) {
      shown += '[';
      shown.append(a, 0, 20);
      shown += "] ";
    }
    SCOPED_TRACE("arguments " + shown);
    RunOptions options;
    options.working_directory = dir.path();
    const RunOutcome run = run_dapt(c.arguments, options);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, c.status);
  }
}

// Only a name that does not exist is "not found"; a lookup that fails for
// another reason says why, with status 1.
TEST(Diagnostics, LookupFailuresSayWhy) {
  TempDir dir;
  const std::string& d = dir.path();
  std::filesystem::create_symlink(d + "/loop", d + "/loop");
  const std::string file = dir.write_file("data.bin", "AB");
  struct Case {
    std::string name;
    std::string err;
  };
  const Case cases[] = {
      {d + "/loop", line("cannot open file " + d + "/loop: Too many levels of symbolic links")},
      {d + "/loop/x", line("cannot open file " + d + "/loop/x: Too many levels of symbolic links")},
      {d + "/" + std::string(300, 'n'),
       line("cannot open file " + shortened(d + "/" + std::string(300, 'n'), 82) +
            ": File name too long")},
      {d + "/missing", line("file " + d + "/missing not found")},
      {file + "/x", line("file " + file + "/x not found")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 60));
    const RunOutcome run = run_dapt({c.name, "41"});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, 1);
  }
}

// A directory on the path that the user may not search.
TEST(Diagnostics, PermissionDeniedOnThePath) {
  TempDir dir;
  const std::string locked = dir.path() + "/locked";
  std::filesystem::create_directory(locked);
  const std::string file = locked + "/data.bin";
  std::ofstream(file) << "AB";
  RunOptions options;
  if (geteuid() == 0) {
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user 'nobody' to drop to";
    options.binary = copy_binary_to(dir.path());
    ASSERT_EQ(chmod(locked.c_str(), 0700), 0);
    options.run_as_uid = static_cast<int>(nobody->pw_uid);
    options.run_as_gid = static_cast<int>(nobody->pw_gid);
  } else {
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
  }
  const RunOutcome run = run_dapt({file, "4142"}, options);
  chmod(locked.c_str(), 0700);
  if (run.status == 127) GTEST_SKIP() << "the user 'nobody' cannot run a copy in " << dir.path();
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, line("cannot open file " + file + ": Permission denied"));
  EXPECT_EQ(run.status, 1);
}

std::string contents_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Standard output that is the input file itself is refused before anything
// is read or written; the file stays as it was.
TEST(Diagnostics, InputThatIsAlsoTheOutputIsRefused) {
  TempDir dir;
  const std::string file = dir.write_file("data.bin", "000000");
  const std::string link = dir.path() + "/hard-link.bin";
  ASSERT_EQ(::link(file.c_str(), link.c_str()), 0);
  for (const std::string& name : {file, link}) {
    SCOPED_TRACE(name);
    RunOptions options;
    options.stdout_path = file;
    options.stdout_append = true;
    const RunOutcome run = run_dapt({name, "30"}, options);
    EXPECT_EQ(run.err, line("input file " + name + " is also the output"));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(contents_of(file), "000000");
  }

  // Standard input as "-", from the file that is also the output.
  const int in = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(in, 0);
  RunOptions options;
  options.stdin_fd = in;
  options.stdout_path = file;
  options.stdout_append = true;
  RunOutcome run = run_dapt({"-", "30"}, options);
  close(in);
  EXPECT_EQ(run.err, line("input file - is also the output"));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(contents_of(file), "000000");

  // Another file, and a device that is both, are fine.
  const std::string other = dir.path() + "/out.txt";
  options = RunOptions{};
  options.stdout_path = other;
  run = run_dapt({file, "3030"}, options);
  EXPECT_EQ(run.err, found(3));
  EXPECT_EQ(contents_of(other), "000000: 30 30 \n000002: 30 30 \n000004: 30 30 \n");
  options.stdout_path = "/dev/null";
  run = run_dapt({"/dev/null", "30"}, options);
  EXPECT_EQ(run.err, NOT_FOUND);
  EXPECT_EQ(run.status, 0);
}

// Terminal controls in a message are shown as "?": C0, DEL, C1 as UTF-8 and
// as single bytes. Other characters, UTF-8 ones included, stay.
TEST(Diagnostics, ControlsInMessagesAreReplaced) {
  TempDir dir;
  const std::string file = dir.write_file("a.bin", "A");
  struct Case {
    std::string option;
    std::string shown;
  };
  const Case cases[] = {
      {"/\x1b[31m", "/?[31m"},
      {"/a\x07\x7f\tb\rc\nd", "/a???b?c?d"},
      {"/\xc2\x9b"
       "2J",
       "/?2J"},
      {"/\xc2\x80\xc2\x9f", "/??"},
      {"/\x9b"
       "2J\x85",
       "/?2J?"},
      {"/\xc2\xa0\xc3\xa9\xe2\x82\xac", "/\xc2\xa0\xc3\xa9\xe2\x82\xac"},
      {"/\xc3\xa9\x85", "/\xc3\xa9?"},
      // Bytes 80-9F outside a well-formed character: after a lead byte that
      // is cut short, in an overlong form, a surrogate, past 10FFFF.
      {"/\xe0\x9b"
       "2J",
       "/\xe0?2J"},
      {"/\xe2\x82", "/\xe2?"},
      {"/\xf0\x9f\x98", "/\xf0??"},
      {"/\xc0\x9b\xe0\x80\x80", "/\xc0?\xe0??"},
      {"/\xed\xa0\x80\xed\x9f\xbf", "/\xed\xa0?\xed\x9f\xbf"},
      {"/\xf4\x90\x80\x80\xf4\x8f\xbf\xbf", "/\xf4???\xf4\x8f\xbf\xbf"},
      {"/\xf0\x9f\x98\x80\x9b", "/\xf0\x9f\x98\x80?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    const RunOutcome run = run_dapt({c.option, file, "41"});
    EXPECT_EQ(run.err, line("unknown parameter \"" + c.shown + "\" ignored") + found(1));
  }
  // A file name in the "not found" message is treated alike.
  const RunOutcome run = run_dapt({"\x1b]0;title\x07", "41"});
  EXPECT_EQ(run.err, line("file ?]0;title? not found"));
  // And so are the names that lead report lines.
  TempDir tree;
  tree.write_file(
      "y\xe0\x9b"
      "2J",
      "MZ");
  RunOptions options;
  options.working_directory = tree.path();
  const RunOutcome walk = run_dapt({"/S", ".", "4D5A"}, options);
  EXPECT_EQ(walk.out, "./y\xe0?2J:000000: 4D 5A \n");
  EXPECT_EQ(walk.err, line("1 occurrences found in 1 of 1 files"));
}

// A message that would pass 119 characters loses the middle of the option
// in it; the two ends kept are whole characters, whatever their length in
// UTF-8, and the text after the option stays.
TEST(Diagnostics, ShorteningNeverSplitsACharacter) {
  TempDir dir;
  const std::string file = dir.write_file("a.bin", "A");
  // "unknown parameter \"" and "\" ignored" leave 91 bytes for the option:
  // 44 at each end around the "...", less any character they would split.
  struct Case {
    std::string option;
    std::string shown;
  };
  const std::string e_acute = "\xc3\xa9";
  const std::string euro = "\xe2\x82\xac";
  const std::string face = "\xf0\x9f\x98\x80";
  const Case cases[] = {
      {"/" + repeat(e_acute, 60), "/" + repeat(e_acute, 21) + "..." + repeat(e_acute, 22)},
      {"/x" + repeat(e_acute, 60), "/x" + repeat(e_acute, 21) + "..." + repeat(e_acute, 22)},
      {"/" + repeat(euro, 40), "/" + repeat(euro, 14) + "..." + repeat(euro, 14)},
      {"/xx" + repeat(euro, 40), "/xx" + repeat(euro, 13) + "..." + repeat(euro, 14)},
      {"/" + repeat(face, 30), "/" + repeat(face, 10) + "..." + repeat(face, 11)},
      {"/xxx" + repeat(face, 30) + "x", "/xxx" + repeat(face, 10) + "..." + repeat(face, 10) + "x"},
      // Exactly 91 bytes: nothing is lost.
      {"/" + repeat(euro, 30), "/" + repeat(euro, 30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.option.size()) + " bytes of option");
    const RunOutcome run = run_dapt({c.option, file, "41"});
    EXPECT_EQ(run.err, line("unknown parameter \"" + c.shown + "\" ignored") + found(1));
  }
}

// A long name in a message about a file keeps the reason: the name loses
// its middle.
TEST(Diagnostics, LongNamesKeepTheReason) {
  TempDir dir;
  const int root = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root, 0);
  ASSERT_EQ(mkdirat(root, "dfz", 0700), 0);
  const int top = openat(root, "dfz", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int deepest = make_chain(top, "d", 60);
  ASSERT_GE(deepest, 0);
  ASSERT_EQ(mkdirat(deepest, "locked", 0), 0);
  close(deepest);
  close(top);
  close(root);
  RunOptions options;
  options.working_directory = dir.path();
  if (geteuid() == 0) {
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user 'nobody' to drop to";
    options.binary = copy_binary_to(dir.path());
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path() + "/dfz")) {
      if (entry.path().filename() != "locked") {
        std::filesystem::permissions(entry.path(), std::filesystem::perms::all);
      }
    }
    std::filesystem::permissions(dir.path() + "/dfz", std::filesystem::perms::all);
    options.run_as_uid = static_cast<int>(nobody->pw_uid);
    options.run_as_gid = static_cast<int>(nobody->pw_gid);
  }
  const RunOutcome run = run_dapt({"/S", "dfz", "4D5A"}, options);
  if (run.status == 127) GTEST_SKIP() << "the user 'nobody' cannot run a copy in " << dir.path();
  const std::string name = "dfz/" + deep_path("d", 60) + "locked";
  // "cannot read directory " is 22 characters, ": Permission denied" 19.
  EXPECT_EQ(run.err, line("cannot read directory " + shortened(name, 78) + ": Permission denied") +
                         line("hex sequence not found in 0 files"));
  EXPECT_EQ(run.status, 1);
}

// The well-formed UTF-8 character at the start of `text`, by the table of
// well-formed byte sequences: its length, or 0 when none starts there.
std::size_t well_formed_length(std::string_view text) {
  struct Row {
    unsigned char first_low, first_high, second_low, second_high;
    std::size_t length;
  };
  constexpr Row ROWS[] = {
      {0x00, 0x7F, 0, 0, 1},       {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3},
      {0xE1, 0xEC, 0x80, 0xBF, 3}, {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3},
      {0xF0, 0xF0, 0x90, 0xBF, 4}, {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
  };
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  for (const Row& row : ROWS) {
    if (byte(0) < row.first_low || byte(0) > row.first_high) continue;
    if (text.size() < row.length) return 0;
    if (row.length > 1 && (byte(1) < row.second_low || byte(1) > row.second_high)) return 0;
    for (std::size_t k = 2; k < row.length; ++k) {
      if (byte(k) < 0x80 || byte(k) > 0xBF) return 0;
    }
    return row.length;
  }
  return 0;
}

// Random names full of broken and whole UTF-8, controls and bytes 80-9F, in
// a message with a reason after the name: the line is never longer than its
// area, shows no control, keeps no byte 80-9F outside a well-formed
// character, and a long name never costs the reason.
TEST(Diagnostics, RandomNamesGiveSafeWholeMessages) {
  const std::vector<std::string> pieces = {
      "d/",       "x",    "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
      "\xc2\x9b", "\x1b", "\x7f",     "\x85",         "\x9f",
      "\xa0",     "\xbf", "\xc2",     "\xe0",         "\xed",
      "\xf0",     "\xf4", "\xc0",     "\xff"};
  const std::string_view reason = ": Permission denied.\n";
  std::uint32_t state = 2024;
  const auto next = [&](std::uint32_t bound) {
    state = state * 1103515245u + 12345u;
    return (state >> 8) % bound;
  };
  for (int round = 0; round < 20000; ++round) {
    std::string name;
    const std::uint32_t count = next(120);
    for (std::uint32_t k = 0; k < count; ++k)
      name += pieces[next(static_cast<std::uint32_t>(pieces.size()))];
    std::array<char, DIAGNOSTIC_LINE_CAPACITY> out{};
    const std::size_t length =
        compose_diagnostic(out, "cannot read directory %s: %s", name.c_str(), "Permission denied");
    const std::string_view shown(out.data(), length);
    SCOPED_TRACE(std::string(shown));
    ASSERT_LE(length, DIAGNOSTIC_LINE_CAPACITY);
    ASSERT_EQ(shown.substr(0, 28), "DAPT: cannot read directory ");
    ASSERT_EQ(shown.substr(shown.size() - reason.size()), reason);
    const std::string_view message = shown.substr(6, shown.size() - 6 - 2);
    for (std::size_t k = 0; k < message.size();) {
      const auto c = static_cast<unsigned char>(message[k]);
      const std::size_t whole = well_formed_length(message.substr(k));
      if (whole == 0) {
        ASSERT_FALSE(c >= 0x80 && c <= 0x9F) << "a lone byte 80-9F at " << k;
        ++k;
        continue;
      }
      ASSERT_FALSE(whole == 1 && (c < 0x20 || c == 0x7F)) << "a control at " << k;
      ASSERT_FALSE(whole == 2 && c == 0xC2 && static_cast<unsigned char>(message[k + 1]) <= 0x9F)
          << "a C1 control at " << k;
      k += whole;
    }
  }
}

}  // namespace
}  // namespace dapt::testing
