#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli_support.hpp"
#include "support/run_binary.hpp"

namespace dapt::testing {
namespace {

std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int k = 0; k < times; ++k) out += text;
  return out;
}

const std::string MARKER_WARNING = "DAPT: bytes 2A and 3F in a hex sequence act as wildcards.\n";
const std::string LIMIT_WARNING = "DAPT: matches limited to 10240 bytes.\n";

// The report lines: the offset as at least six upper-case hex digits, the
// matched bytes as upper-case pairs each followed by a blank. Bytes are read
// exactly as stored.
TEST(Search, ReportLinesAndSummary) {
  TempDir dir;
  std::string contents(0x1A, '\0');
  contents += "MZ\xAB\xCD\r\n\x1A\xFF";
  const std::string file = dir.write_file("data.bin", contents);

  RunOutcome run = run_dapt({file, "4D5A"});
  EXPECT_EQ(run.out, "00001A: 4D 5A \n");
  EXPECT_EQ(run.err, "DAPT: 1 occurrences found.\n");
  EXPECT_EQ(run.status, 0);

  run = run_dapt({file, "4d5a**cd"});
  EXPECT_EQ(run.out, "00001A: 4D 5A AB CD \n");
  EXPECT_EQ(run.status, 0);

  run = run_dapt({file, "0D0A1Aff"});
  EXPECT_EQ(run.out, "00001E: 0D 0A 1A FF \n");
  EXPECT_EQ(run.status, 0);

  run = run_dapt({file, "0000"});
  EXPECT_EQ(run.out.substr(0, 30), "000000: 00 00 \n000002: 00 00 \n");
  EXPECT_EQ(run.out.substr(run.out.size() - 15), "000018: 00 00 \n");
  EXPECT_EQ(run.err, "DAPT: 13 occurrences found.\n");
  EXPECT_EQ(run.status, 0);

  run = run_dapt({file, "4D5B"});
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "DAPT: hex sequence not found.\n");
  EXPECT_EQ(run.status, 0);
}

// Up to 256 pairs are searched; more are refused after the target check.
TEST(Search, PatternLength) {
  TempDir dir;
  const std::string file = dir.write_file("a.bin", std::string(300, 'A'));

  RunOutcome run = run_dapt({file, repeat("41", 256)});
  EXPECT_EQ(run.out, report_line(0, std::string(256, 'A')));
  EXPECT_EQ(run.err, "DAPT: 1 occurrences found.\n");
  EXPECT_EQ(run.status, 0);

  for (const std::string& pattern : {repeat("41", 257), repeat("**", 257), repeat("2A", 300)}) {
    SCOPED_TRACE(pattern.substr(0, 2));
    run = run_dapt({file, pattern});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "DAPT: hex sequence longer than 256 pairs.\n");
    EXPECT_EQ(run.status, 1);
  }
}

// The byte values 2A and 3F act as wildcards however they are written; the
// user is told once. The marker pairs themselves, and invalid pairs, are not
// worth a warning.
TEST(Search, MarkerBytesWarnOnce) {
  TempDir dir;
  const std::string file = dir.write_file("a.bin", "AB?*");
  const std::string each_byte = "000000: 41 \n000001: 42 \n000002: 3F \n000003: 2A \n";
  struct Case {
    std::string pattern;
    std::string out;
    int count;
    bool warned;
    std::string text_warning{};  // about the pairs, before the marker warning
  };
  const Case cases[] = {
      {"2A", each_byte, 4, true},  // a group of at most one byte
      {"2a", each_byte, 4, true},
      {"3F", each_byte, 4, true},
      {"3f", each_byte, 4, true},
      {"=*", each_byte, 4, true},
      {"=?", each_byte, 4, true},
      {"41=?", "000000: 41 42 \n", 1, true},
      {"3F2A", "000000: 41 42 \n000002: 3F 2A \n", 2, true},
      {"**", "000000: 41 42 3F 2A \n", 1, false},
      {"??", each_byte, 4, false},
      {"4G", each_byte, 4, false,
       "DAPT: pair \"4G\" at character 1 is not hexadecimal and matches any byte.\n"},
      {"=A", "000000: 41 \n", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("pattern " + c.pattern);
    const RunOutcome run = run_dapt({file, c.pattern});
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.text_warning + (c.warned ? MARKER_WARNING : "") +
                           "DAPT: " + std::to_string(c.count) + " occurrences found.\n");
    EXPECT_EQ(run.status, 0);
  }
}

// A window beyond the buffer is capped, with a warning, even for an empty
// file. Warnings come in order: unknown parameters, markers, the cap.
TEST(Search, WindowLimitWarning) {
  TempDir dir;
  const std::string empty = dir.write_file("empty.bin", "");
  const std::string small = dir.write_file("small.bin", "AB?*");
  struct Case {
    std::vector<std::string> arguments;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      // W = 199 * 51 + 91 = 10240 exactly: no warning; one more element warns.
      {{"/R199", empty, repeat("**", 51) + repeat("41", 40)},
       "",
       "DAPT: hex sequence not found.\n"},
      {{"/R199", empty, repeat("**", 51) + repeat("41", 41)},
       "",
       LIMIT_WARNING + "DAPT: hex sequence not found.\n"},
      {{"/R200", empty, "41" + repeat("**", 60)},
       "",
       LIMIT_WARNING + "DAPT: hex sequence not found.\n"},
      {{"/R200", small, "41" + repeat("**", 60)},
       "000000: 41 42 3F 2A \n",
       LIMIT_WARNING + "DAPT: 1 occurrences found.\n"},
      {{"/Q", "/R200", small, "2A" + repeat("**", 60)},
       "000000: 41 42 3F 2A \n",
       "DAPT: unknown parameter \"/Q\" ignored.\n" + MARKER_WARNING + LIMIT_WARNING +
           "DAPT: 1 occurrences found.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("pattern of " + std::to_string(c.arguments.back().size()) + " characters");
    const RunOutcome run = run_dapt(c.arguments);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, 0);
  }

  // A whole file through the capped window: pieces of 10240 bytes.
  const std::string big = dir.write_file("big.bin", std::string(3 * 10240 + 5, 'A'));
  const RunOutcome run = run_dapt({"/R200", big, "41" + repeat("**", 60)});
  const std::string piece(10240, 'A');
  EXPECT_EQ(run.out, report_line(0, piece) + report_line(10240, piece) + report_line(20480, piece) +
                         report_line(30720, "AAAAA"));
  EXPECT_EQ(run.err, LIMIT_WARNING + "DAPT: 4 occurrences found.\n");
  EXPECT_EQ(run.status, 0);
}

// Standard output that cannot be written: stop at the first failed write,
// report it, status 1 and no summary. Warnings before it stay.
TEST(Search, FailedWriteIsReported) {
  TempDir dir;
  const std::string few = dir.write_file("few.bin", "AAAA");
  const std::string many = dir.write_file("many.bin", std::string(200000, 'A'));
  const std::string failed = "DAPT: cannot write output: No space left on device.\n";
  struct Case {
    std::vector<std::string> arguments;
    std::string err;
    int status;
  };
  const Case cases[] = {
      {{few, "41"}, failed, 1},
      {{many, "41"}, failed, 1},
      {{many, "**"}, failed, 1},
      {{few, "2A"}, MARKER_WARNING + failed, 1},
      // Nothing to write, nothing fails.
      {{few, "42"}, "DAPT: hex sequence not found.\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[0] + " " + c.arguments[1]);
    const RunOutcome run = run_dapt(c.arguments, to_full_device());
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, c.status);
  }
}

}  // namespace
}  // namespace dapt::testing

namespace dapt::testing {
namespace {

// A group followed only by "??" pairs at the end of the sequence takes every
// byte of the window, like a group at the end.
TEST(Search, GroupThenAnyBytesAtTheEndTakesTheWindow) {
  TempDir dir;
  const std::string data = "MZabcdefghijklmnopqrst";
  const std::string file = dir.write_file("a.bin", data);
  struct Case {
    std::vector<std::string> arguments;
    std::size_t length;  // of the one match at offset 0
  };
  const Case cases[] = {
      {{file, "4D5A**"}, 8},                 // W = 5 + 3
      {{file, "4D5A**??"}, 9},               // W = 5 + 4
      {{file, "4D5A**????"}, 10},            // W = 5 + 5
      {{"/R2", file, "4D5A**??"}, 6},        // W = 2 + 4
      {{"/R10", file, "4D5A**??????"}, 16},  // W = 10 + 6
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    const RunOutcome run = run_dapt(c.arguments);
    EXPECT_EQ(run.out, report_line(0, data.substr(0, c.length)));
    EXPECT_EQ(run.err, "DAPT: 1 occurrences found.\n");
  }
}

}  // namespace
}  // namespace dapt::testing
