// The typos a new user makes on first contact, each told: a number option
// with more after its digits, a name at the root read as an option, the
// hex-string form typed without /X or without quotes, a /X sequence that no
// match can fit, --version. Each row: the command as typed, what it prints
// on both streams, and its status.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli_support.hpp"
#include "support/run_binary.hpp"

namespace dapt::testing {
namespace {

std::string line(const std::string& message) {
  return "DAPT: " + message + ".\n";
}

const std::string NOT_FOUND = line("hex sequence not found");

std::string found(int count) {
  return line(std::to_string(count) + " occurrences found");
}

std::string shown(const std::vector<std::string>& arguments) {
  std::string text;
  for (const auto& a : arguments) {
    text += '[';
    text.append(a, 0, 40);
    text += "] ";
  }
  return text;
}

// Two PE headers 58 bytes after their MZ: found with /R200, not with /R2.
std::string pe_contents() {
  const std::string header = "MZ" + std::string(58, 'x') + std::string("PE\0\0", 4);
  return header + "...." + header;
}

// An MZ whose PE lies 15000 bytes on, then one 100 bytes on.
std::string gap_contents() {
  return "MZ" + std::string(15000, 'x') + "PE" + "MZ" + std::string(100, 'y') + "PE";
}

// /X and a hex string of 50 bytes without quotes: 52 arguments.
std::vector<std::string> long_hex_string() {
  std::vector<std::string> arguments{"/X", "f.bin", "{"};
  arguments.insert(arguments.end(), 50, "4D");
  arguments.emplace_back("}");
  return arguments;
}

struct TypoCase {
  std::vector<std::string> typed;  // run in the fixture directory
  // The command whose standard output this one's must equal (the search
  // as it runs today); empty: the output is `out`.
  std::vector<std::string> out_as;
  std::string out;
  std::string err;
  int status = 0;
};

// The fixture: pe.exe, gap.bin, and f.bin holding 7F 45 4C 46.
std::vector<TypoCase> typo_cases() {
  const std::string gap = gap_contents();
  return {
      // The number of an option ends where its digits end: the search runs
      // as with the number, with a word.
      {{"/R2OO", "pe.exe", "4D5A**50450000"},
       {},
       "",
       line("\"/R2OO\" is taken as /R2") + NOT_FOUND},
      {{"/R200", "pe.exe", "4D5A**50450000"}, {"/R200", "pe.exe", "4D5A**50450000"}, "", found(2)},
      {{"/R1e3", "pe.exe", "4D5A**50"},
       {"/R1", "pe.exe", "4D5A**50"},
       "",
       line("\"/R1e3\" is taken as /R1") + NOT_FOUND},
      {{"/RR", "pe.exe", "4D5A**"},
       {"/R0", "pe.exe", "4D5A**"},
       "",
       line("\"/RR\" is taken as /R0") + found(2)},
      {{"/M1O", "pe.exe", "4D5A"},
       {"/M1", "pe.exe", "4D5A"},
       "",
       line("\"/M1O\" is taken as /M1") + found(1)},
      {{"/C1O", "pe.exe", "4D5A"},
       {"/C1", "pe.exe", "4D5A"},
       "",
       line("\"/C1O\" is taken as /C1") + found(2)},
      {{"/J4x", "pe.exe", "4D5A"},
       {"/J4", "pe.exe", "4D5A"},
       "",
       line("\"/J4x\" is taken as /J4") + found(2)},
      // A number out of range with more after it: one word, the nearest
      // number allowed.
      {{"/R500x", "pe.exe", "4D5A"},
       {"/R200", "pe.exe", "4D5A"},
       "",
       line("\"/R500x\" is taken as /R200") + found(2)},
      // The hex-string form without /X: searched as today, with the hint.
      {{"f.bin", "{ 7F 45 4C 46 }"},
       {},
       "",
       line("pair \"{ \" at character 1 and 4 more are not hexadecimal and match any byte") +
           line("the last character \"}\" of the hex sequence has no pair and is ignored") +
           line("\"{ 7F 45 4C 46 }\" is a hex string; /X reads it") + NOT_FOUND},
      {{"f.bin", "4D5A[0-300]5045"},
       {},
       "",
       line("pair \"[0\" at character 5 and 2 more are not hexadecimal and match any byte") +
           line("the last character \"5\" of the hex sequence has no pair and is ignored") +
           line("\"4D5A[0-300]5045\" is a hex string; /X reads it") + NOT_FOUND},
      {{"f.bin", "(7F | 4D) 45"},
       {},
       "",
       line("pair \"(7\" at character 1 and 3 more are not hexadecimal and match any byte") +
           line("\"(7F | 4D) 45\" is a hex string; /X reads it") + NOT_FOUND},
      // ... and without quotes: the arguments joined read as one.
      {{"f.bin", "{", "7F", "45", "4C", "46", "}"},
       {},
       "",
       line("5 arguments after the hex sequence are ignored") +
           line("write the hex string in quotes after /X: '{ 7F 45 4C 46 }'") +
           line("the last character \"{\" of the hex sequence has no pair and is ignored") +
           line("the hex sequence holds no pair and matches nothing") + NOT_FOUND},
      // With /X and no quotes: the refusal, then the hint.
      {{"/X", "f.bin", "{", "4D", "5A", "}"},
       {},
       "",
       line("3 arguments after the hex sequence are ignored") +
           line("hex sequence: \"{\" at character 1 is not closed") +
           line("write the hex string in quotes: '{ 4D 5A }'"),
       1},
      {{"/X", "f.bin", "4D", "[2", "-", "3]", "5A"},
       {},
       "",
       line("4 arguments after the hex sequence are ignored") +
           line("write the hex string in quotes: '4D [2 - 3] 5A'") + NOT_FOUND,
       0},
      // One that the message cannot hold whole, or that holds a quote or a
      // control, is not shown.
      {long_hex_string(),
       {},
       "",
       line("51 arguments after the hex sequence are ignored") +
           line("hex sequence: \"{\" at character 1 is not closed") +
           line("write the hex string in quotes, as one argument"),
       1},
      {{"/X", "f.bin", "{", "4D", "\"it's\"", "}"},
       {},
       "",
       line("3 arguments after the hex sequence are ignored") +
           line("hex sequence: \"{\" at character 1 is not closed") +
           line("write the hex string in quotes, as one argument"),
       1},
      {{"f.bin", "{", "\"\x1b[2J\"", "}"},
       {},
       "",
       line("2 arguments after the hex sequence are ignored") +
           line("write the hex string in quotes, as one argument after /X") +
           line("the last character \"{\" of the hex sequence has no pair and is ignored") +
           line("the hex sequence holds no pair and matches nothing") + NOT_FOUND},
      // Joined, they do not read as one: the refusal alone.
      {{"/X", "f.bin", "{", "4D", "5G", "}"},
       {},
       "",
       line("3 arguments after the hex sequence are ignored") +
           line("hex sequence: \"{\" at character 1 is not closed"),
       1},
      // Every match would be longer than a match may be: refused before
      // the file is looked up.
      {{"/X", "gap.bin", "{ 4D 5A [15000] 50 45 }"},
       {},
       "",
       line("hex sequence: every match is longer than 10240 bytes ([15000] at character 9)"),
       1},
      {{"/X", "missing.bin", "4D 5A [15000] 50 45"},
       {},
       "",
       line("hex sequence: every match is longer than 10240 bytes ([15000] at character 7)"),
       1},
      // A jump whose most passes the limit but whose least does not: the
      // word a plain sequence gets, and matches cut at the limit.
      {{"/X", "gap.bin", "{ 4D 5A [0-15000] 50 45 }"},
       {},
       report_line(15004, gap.substr(15004, 104)),
       line("matches limited to 10240 bytes") + found(1)},
      {{"/X", "/R3", "gap.bin", "4D 5A [0-15000] 50 45"},
       {},
       report_line(15004, gap.substr(15004, 104)),
       line("/R has no effect with /X; jumps are written [n-m]") +
           line("matches limited to 10240 bytes") + found(1)},
      {{"/X", "gap.bin", "{ 4D 5A [0-] 50 45 }"},
       {},
       report_line(15004, gap.substr(15004, 104)),
       found(1)},
      // The version, and the usage screen for the other ways to ask.
      {{"--version"}, {}, "dapt " DAPT_VERSION "\n", "", 0},
      {{"--help"}, {}, USAGE_SCREEN, "", 0},
      {{"-h"}, {}, USAGE_SCREEN, "", 0},
      {{"/?"}, {}, USAGE_SCREEN, "", 0},
      {{"--VERSION"}, {}, USAGE_SCREEN, "", 0},
  };
}

TEST(FirstContact, EveryTypoIsTold) {
  TempDir dir;
  dir.write_file("pe.exe", pe_contents());
  dir.write_file("gap.bin", gap_contents());
  dir.write_file("f.bin",
                 "\x7F"
                 "ELF");
  RunOptions options;
  options.working_directory = dir.path();
  for (const TypoCase& c : typo_cases()) {
    SCOPED_TRACE("arguments " + shown(c.typed));
    const RunOutcome run = run_dapt(c.typed, options);
    if (c.out_as.empty()) {
      EXPECT_EQ(run.out, c.out);
    } else {
      const RunOutcome today = run_dapt(c.out_as, options);
      EXPECT_EQ(run.out, today.out);
    }
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, c.status);
  }
}

// A file name and a sequence were typed, but the name named nothing at the
// root and was read as an option: the usage screen, a word on why, and
// status 1, for no search ran. An option shaped as one (a letter, a number)
// keeps the screen alone and status 0, as when no sequence was typed.
TEST(FirstContact, NameAtTheRootThatNamesNothing) {
  for (const std::string name : {"/evidence.img", "/evidence", "/d.b"}) {
    if (std::filesystem::exists(name)) GTEST_SKIP() << name << " exists here";
  }
  struct Case {
    std::vector<std::string> arguments;
    std::string err;
    int status;
  };
  const std::string unknown = line("unknown parameter \"/evidence.img\" ignored");
  const std::string no_file = line(
      "no file \"/evidence.img\" exists; a name at the root that names nothing is read as an "
      "option");
  const Case cases[] = {
      {{"/evidence.img", "4D5A"}, unknown + no_file, 1},
      {{"/S", "/evidence.img", "4D5A"}, unknown + no_file, 1},
      {{"/evidence.img", "/R3", "4D5A"}, unknown + no_file, 1},
      {{"/evidence", "4D5A"},
       line("unknown parameter \"/evidence\" ignored") +
           line("no file \"/evidence\" exists; a name at the root that names nothing is read as "
                "an option"),
       1},
      {{"/d.b", "4D5A"},
       line("unknown parameter \"/d.b\" ignored") +
           line("no file \"/d.b\" exists; a name at the root that names nothing is read as an "
                "option"),
       1},
      // Shaped as options: the screen as before.
      {{"/Q", "4D5A"}, line("unknown parameter \"/Q\" ignored"), 0},
      {{"/xR3", "4D5A"}, line("unknown parameter \"/xR3\" ignored"), 0},
      {{"/S10", "4D5A"}, line("unknown parameter \"/S10\" ignored"), 0},
      // No sequence typed: the screen as before.
      {{"/S", "/evidence.img"}, unknown, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("arguments " + shown(c.arguments));
    const RunOutcome run = run_dapt(c.arguments);
    expect_banner_and_usage(run.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, c.status);
  }
  // One argument alone keeps the screen without the banner, status 0.
  const RunOutcome run = run_dapt({"/evidence.img"});
  EXPECT_EQ(run.out, USAGE_SCREEN);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
}

// With standard output unwritable the version fails as the screen does.
TEST(FirstContact, VersionToAFullDevice) {
  const RunOutcome run = run_dapt({"--version"}, to_full_device());
  EXPECT_EQ(run.err, line("cannot write output: No space left on device"));
  EXPECT_EQ(run.status, 1);
}

// A line of a sequence file gets the hints a hex sequence gets, after its
// line number: the hex-string form without /X, and with /X a jump wider
// than a match may be, or a line that no match can fit (refused).
TEST(FirstContact, HintsInSequenceFiles) {
  TempDir dir;
  dir.write_file("f.bin",
                 "\x7F"
                 "ELF");
  dir.write_file("sigs.txt", "elf: 7F454C46\ngap: 4D [2] 5A\n");
  RunOptions options;
  options.working_directory = dir.path();
  RunOutcome run = run_dapt({"/P", "f.bin", "sigs.txt"}, options);
  // A sequence file is strict: a hex string there stands in { }.
  EXPECT_EQ(run.err,
            line("line 2: \"4D [2] 5...\" is not a sequence; a hex string is written in { }"));
  EXPECT_EQ(run.status, 1);
  dir.write_file("wide.txt", "wide: 4D [0-20000] 5A\nfar: 4D [20000] 5A\n");
  run = run_dapt({"/P", "/X", "f.bin", "wide.txt"}, options);
  EXPECT_EQ(run.err,
            line("line 1: matches limited to 10240 bytes") +
                line("line 2: hex sequence: every match is longer than 10240 bytes ([20000] at "
                     "character 4)"));
  EXPECT_EQ(run.status, 1);
}

}  // namespace
}  // namespace dapt::testing
