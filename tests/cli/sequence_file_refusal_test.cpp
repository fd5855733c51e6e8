// A sequence file is strict: each line that does not read stops the run
// before any data is read, with its number and what would make it right;
// plain and hex-string lines mix; data given in its place, over-long lines,
// too many sequences and one stream named twice are refused, in bounded
// memory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_binary.hpp"
#include "support/sanitized.hpp"

namespace dapt::testing {
namespace {

std::string named_line(std::uint64_t offset, const std::string& name, std::string_view bytes) {
  std::string line = report_line(offset, bytes);
  return line.insert(line.find(": ") + 2, name + ": ");
}

TEST(SequenceFileLines, EachLineThatDoesNotReadIsRefusedWithWhatWouldMendIt) {
  TempDir dir;
  const std::string data = dir.write_file("d.bin", "xx\x89PNG\r\n\x1a\nGIF89a");
  struct Case {
    std::string line;
    std::string err;  // after "DAPT: line 3: "
  };
  const std::string long_name(65, 'n');
  const Case cases[] = {
      {"png 89504E470D0A1A0A",
       "\"png 8950...\" is not a sequence; a name ends with a colon and a blank"},
      {"gif:=G=I=F=8", "\"gif:=G=I...\" is not a sequence; a name ends with a colon and a blank"},
      {"ab:4D5A", "\"ab:4D5A\" is not a sequence; a name ends with a colon and a blank"},
      {"my sig: 25504446",
       "\"my sig: ...\" is not a sequence; a name holds only letters, digits, \"_\", \".\" and "
       "\"-\""},
      {long_name + ": 4D", "\"nnnnnnnn...\" is not a sequence; a name has at most 64 characters"},
      {"mz:", "\"mz:\" names no sequence"},
      {"mz: \t", "\"mz:\" names no sequence"},
      {"89 50 4E 47",
       "\"89 50 4E...\" is not a sequence; write the pairs without separators: 89504E47"},
      {"7F:45:4C:46",
       "\"7F:45:4C...\" is not a sequence; write the pairs without separators: 7F454C46"},
      {"0x4D,0x5A", "\"0x4D,0x5...\" is not a sequence; write the pairs without separators: 4D5A"},
      {"4D 5A [0-1024] 50 45 00 00",
       "\"4D 5A [0...\" is not a sequence; a hex string is written in { }"},
      {"x: 4D5A ( 50 | 51 )", "\"4D5A ( 5...\" is not a sequence; a hex string is written in { }"},
      {"?5", "\"?5\" is not a sequence; a hex string is written in { }"},
      {"4D5A { 50 45 }", "\"{\" starts a hex string only at the start of the sequence"},
      {"pe: 4D5A{5045}", "\"{\" starts a hex string only at the start of the sequence"},
      {"4G5A", "pair \"4G\" at character 1 is not two hex digits, \"??\", \"**\" or \"=c\""},
      {"4D5A?x", "pair \"?x\" at character 5 is not two hex digits, \"??\", \"**\" or \"=c\""},
      {"4D*15A", "pair \"*1\" at character 3 is not two hex digits, \"??\", \"**\" or \"=c\""},
      {"4D\x01\x02", "byte 01 at character 3 is no part of a sequence"},
      {"\xC3\xA9\xC3\xA9", "byte C3 at character 1 is no part of a sequence"},
      {"7", "\"7\" is not a sequence; its last character \"7\" has no pair"},
      {"4D5A0", "\"4D5A0\" is not a sequence; its last character \"0\" has no pair"},
      {"4D5A}", "\"4D5A}\" is not a sequence; its last character \"}\" has no pair"},
      {"4D5A\v", "byte 0B at character 5 is no part of a sequence"},
      {"mz:\xC2\xA0"
       "4D5A",
       "byte C2 at character 4 is no part of a sequence"},
      // A name only where one may stand, and only when what follows reads.
      {"a: b: 4D5A", "\"b: 4D5A\" is not a sequence; a line holds one name"},
      {"a: : 4D5A", "\": 4D5A\" is not a sequence; a line holds one name"},
      {": 4D5A", "\": 4D5A\" is not a sequence; a name comes before the colon"},
      {"a: 4D x: 5A", "\"4D x: 5A\" is not a sequence; a line holds one name"},
      {"* ??,", "pair \"* \" at character 1 is not two hex digits, \"??\", \"**\" or \"=c\""},
      {"png { 89 50 }", "\"png { 89...\" is not a sequence; a name ends with a colon and a blank"},
      {"a: 4D5A zz", "pair \" z\" at character 5 is not two hex digits, \"??\", \"**\" or \"=c\""},
      {"4D5A # MZ", "pair \" #\" at character 5 is not two hex digits, \"??\", \"**\" or \"=c\""},
      {"a: 4D 5A }", "\"4D 5A }\" is not a sequence; a hex string is written in { }"},
      {"4D 5A 90 ]", "pair \" 5\" at character 3 is not two hex digits, \"??\", \"**\" or \"=c\""},
      {std::string(std::size_t{2} * 257, 'A'), "hex sequence longer than 256 pairs"},
      // In braces: the hex-string form's own refusals.
      {"pe: { 4D 5A", "hex sequence: \"{\" at character 1 is not closed"},
      {"{ 4D 5A } 50",
       "hex sequence: \"5\" at character 11 follows the closing \"}\"; only blanks and comments "
       "may follow it"},
      {"{ 4D G5 }", "hex sequence: \"G\" at character 6 is not part of a hex string"},
      {"{ 4D // 5A }", "hex sequence: \"{\" at character 1 is not closed"},
  };
  for (const Case& c : cases) {
    const std::string seqs = dir.write_file("s.txt", "ok: 4D5A\n# comment\n" + c.line + "\n4D\n");
    const RunOutcome run = run_dapt({"/P", data, seqs});
    EXPECT_EQ(run.err, "DAPT: line 3: " + c.err + ".\n") << c.line;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.status, 1) << c.line;
  }
}

// Lines in "{ }" take the hex-string form beside plain lines, with or
// without /X; with /X every line takes it.
TEST(SequenceFileLines, PlainAndHexStringLinesMix) {
  TempDir dir;
  const std::string data =
      dir.write_file("d.bin", std::string("xx\x89PNG\r\n\x1a\nGIF89a MZ..PE\0\0", 25));
  const std::string seqs = dir.write_file("s.txt",
                                          "png: 89504E470D0A1A0A\n"
                                          "gif: { \"GIF8\" ( 37 | 39 ) 61 }\n"
                                          "pe: { 4D 5A [0-1024] 50 45 00 00 }\n"
                                          "{ 4D 5A // MZ\t}\n"
                                          "mz: =M=Z\n");
  // The fourth line's comment takes its closing brace: refused.
  RunOutcome run = run_dapt({"/P", data, seqs});
  EXPECT_EQ(run.err, "DAPT: line 4: hex sequence: \"{\" at character 1 is not closed.\n");
  const std::string good = dir.write_file("g.txt",
                                          "png: 89504E470D0A1A0A\n"
                                          "gif: { \"GIF8\" ( 37 | 39 ) 61 }\n"
                                          "pe: { 4D 5A [0-1024] 50 45 00 00 }\n"
                                          "{ 4D 5A /* MZ */ }\n"
                                          "mz: =M=Z\n");
  run = run_dapt({"/P", data, good});
  EXPECT_EQ(run.out, named_line(2, "png", "\x89PNG\r\n\x1a\n") + named_line(10, "gif", "GIF89a") +
                         named_line(17, "pe", std::string("MZ..PE\0\0", 8)) +
                         named_line(17, "{ 4D 5A /* MZ */ }", "MZ") + named_line(17, "mz", "MZ"));
  EXPECT_EQ(run.err, "DAPT: 5 occurrences of 5 of 5 sequences found.\n");
  EXPECT_EQ(run.status, 0);
  // With /X a line without braces is a hex string too; a plain one that
  // reads as none is refused in that form's words.
  run = run_dapt({"/X", "/P", data, dir.write_file("x.txt", "{ 4D 5A }\n50 45 00\n")});
  EXPECT_EQ(run.out,
            named_line(17, "{ 4D 5A }", "MZ") + named_line(21, "50 45 00", std::string("PE\0", 3)));
  run = run_dapt({"/X", "/P", data, dir.write_file("y.txt", "4D5A\n=M=Z\n")});
  EXPECT_EQ(run.err,
            "DAPT: line 2: hex sequence: \"=\" at character 1 is not part of a hex string.\n");
  EXPECT_EQ(run.status, 1);
}

// A hex string whose "{" has no "}" on its line goes on to the line that
// holds one, as a pasted rule does; messages name its first line.
TEST(SequenceFileLines, AHexStringMaySpanLines) {
  TempDir dir;
  const std::string data =
      dir.write_file("d.bin", std::string("..MZ\x90\0\x03\0PE\0\0..GIF89a", 20));
  const std::string seqs = dir.write_file("s.txt",
                                          "pe: {\r\n"
                                          "  4D 5A          // MZ\r\n"
                                          "\r\n"
                                          "  [0-1024]       /* to the header */\r\n"
                                          "  50 45 00 00\r\n"
                                          "}\r\n"
                                          "{ 47 49 46 38\n"
                                          "  (37 | 39) 61 }\n"
                                          "mz: 4D5A\n");
  RunOutcome run = run_dapt({"/P", data, seqs});
  EXPECT_EQ(run.out, named_line(2, "pe", std::string("MZ\x90\0\x03\0PE\0\0", 10)) +
                         named_line(2, "mz", "MZ") +
                         named_line(14, "{ 47 49 46 38   (37 | 39) 61 }", "GIF89a"));
  EXPECT_EQ(run.err, "DAPT: 3 occurrences of 3 of 3 sequences found.\n");
  run = run_dapt({"/P", data, dir.write_file("bad.txt", "4D5A\n\nx: {\n 4D\n 5G\n}\n4D\n")});
  EXPECT_EQ(run.err, "DAPT: line 3: hex sequence: \"5\" at character 8 is half a byte.\n");
  run = run_dapt({"/P", data, dir.write_file("open.txt", "4D5A\nx: {\n 4D\n 5A\n")});
  EXPECT_EQ(run.err, "DAPT: line 2: hex sequence: \"{\" at character 1 is not closed.\n");
  EXPECT_EQ(run.status, 1);
  // More than a comment after the "}" on its line: named where it stands,
  // counting the lines before it and their breaks.
  run = run_dapt({"/P", data, dir.write_file("after.txt", "x: {\n 4D\n 5A } // MZ\n")});
  EXPECT_EQ(run.out, named_line(2, "x", "MZ"));
  run = run_dapt({"/P", data, dir.write_file("junk.txt", "4D5A\nx: {\n 4D\n 5A } 90\n4D\n")});
  EXPECT_EQ(run.err,
            "DAPT: line 2: hex sequence: \"9\" at character 13 follows the closing \"}\"; only "
            "blanks and comments may follow it.\n");
  EXPECT_EQ(run.status, 1);
}

// A "}" inside a comment or a quoted text closes nothing: the hex string
// goes on to the line whose "}" stands outside them.
TEST(SequenceFileLines, ABraceInACommentOrTextDoesNotEndTheHexString) {
  TempDir dir;
  const std::string data = dir.write_file("d.bin", "..MZ..a}b..");
  const std::string seqs = dir.write_file("s.txt",
                                          "c: { 4D // }\n"
                                          "  5A }\n"
                                          "b: {\n"
                                          "  4D /* } */\n"
                                          "  5A\n"
                                          "}\n"
                                          "t: { \"a}b\"\n"
                                          "}\n"
                                          "mz: 4D5A\n");
  const RunOutcome run = run_dapt({"/P", "/N", data, seqs});
  EXPECT_EQ(run.out, "c: 1\nb: 1\nt: 1\nmz: 1\n");
  EXPECT_EQ(run.err, "DAPT: 4 occurrences of 4 of 4 sequences found.\n");
  EXPECT_EQ(run.status, 0);
}

// A file saved with a byte order mark (as some editors do) reads as the
// same file without it; such bytes anywhere else are no part of a line.
TEST(SequenceFileLines, AByteOrderMarkStartsTheFileUnseen) {
  TempDir dir;
  const std::string data = dir.write_file("d.bin", "..MZ..");
  const std::string marked = dir.write_file("m.txt", "\xEF\xBB\xBFmz: 4D5A\n");
  RunOutcome run = run_dapt({"/P", data, marked});
  EXPECT_EQ(run.out, "000002: mz: 4D 5A \n");
  EXPECT_EQ(run.err, "DAPT: 1 occurrences of 1 of 1 sequences found.\n");
  EXPECT_EQ(run.status, 0);
  const std::string second = dir.write_file("s.txt", "4D5A\n\xEF\xBB\xBFmz: 4D5A\n");
  run = run_dapt({"/P", data, second});
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "DAPT: line 2: \"\xEF\xBB\xBFmz: 4D5...\" is not a sequence; a name holds only "
            "letters, digits, \"_\", \".\" and \"-\".\n");
  EXPECT_EQ(run.status, 1);
}

// What is not a sequence file: data in its place, lines beyond the most,
// more sequences than a set holds. The run says which and reads no data.
TEST(SequenceFileLines, DataInPlaceOfTheFileAndItsLimits) {
  TempDir dir;
  const std::string data = dir.write_file("d.bin", "MZ");
  std::string nul_line = "4D5A\n4D";
  nul_line += '\0';
  nul_line += "5A\n";
  std::string long_line = "4D5A\n" + std::string((std::size_t{1} << 20) + 1, 'A') + "\n";
  std::string just_long = "4D5A\n" + std::string(std::size_t{1} << 20, 'A');
  const std::string nul_file = dir.write_file("nul.txt", nul_line);
  const std::string long_file = dir.write_file("long.txt", long_line);
  const std::string just_file = dir.write_file("just.txt", just_long);
  RunOutcome run = run_dapt({"/P", data, nul_file});
  EXPECT_EQ(run.err, "DAPT: sequence file " + nul_file +
                         " holds a NUL byte on line 2: it is data, not a file of sequences.\n");
  EXPECT_EQ(run.status, 1);
  run = run_dapt({"/P", data, long_file});
  EXPECT_EQ(run.err, "DAPT: sequence file " + long_file +
                         ": line 2 is longer than 1 MiB; a line holds one sequence.\n");
  EXPECT_EQ(run.status, 1);
  // A line of exactly 1 MiB is read (and refused as a sequence).
  run = run_dapt({"/P", data, just_file});
  EXPECT_EQ(run.err, "DAPT: line 2: hex sequence longer than 256 pairs.\n");
  // Neither a byte order mark before a line of 1 MiB nor the CR of its
  // CR LF counts towards it; a byte more does, with or without them.
  const std::string mib_hex = "{ 4D 5A" + std::string((std::size_t{1} << 20) - 8, ' ') + "}";
  const std::string found = "DAPT: 1 occurrences of 1 of 1 sequences found.\n";
  const std::string longer = ": line 1 is longer than 1 MiB; a line holds one sequence.\n";
  const struct {
    std::string text;
    bool read;
  } edges[] = {
      {mib_hex + "\n", true},
      {mib_hex, true},
      {mib_hex + "\r\n", true},
      {mib_hex + "\r", true},
      {"\xEF\xBB\xBF" + mib_hex + "\r\n", true},
      {"\xEF\xBB\xBF" + mib_hex, true},
      {mib_hex + " \n", false},
      {mib_hex + " \r\n", false},
      {"\xEF\xBB\xBF" + mib_hex + " \r\n", false},
      {"\xEF\xBB\xBF\xEF\xBB\xBF" + mib_hex + "\n", false},
  };
  for (const auto& edge : edges) {
    const std::string file = dir.write_file("edge.txt", edge.text);
    run = run_dapt({"/N", "/P", data, file});
    std::string refused = "DAPT: sequence file " + file;
    refused += longer;
    EXPECT_EQ(run.err, edge.read ? found : refused) << edge.text.size();
    EXPECT_EQ(run.status, edge.read ? 0 : 1) << edge.text.size();
  }

  // 1,048,576 sequences are held; one more is refused at its line.
  std::string seqs;
  seqs.reserve(std::size_t{12} << 20);
  char line[16];
  for (std::uint32_t s = 0; s <= (1u << 20); ++s) {
    // Bytes 40-7F only: never 2A or 3F.
    std::snprintf(line, sizeof line, "%02X%02X%02X%02X\n", 0x40 + (s & 63), 0x40 + (s >> 6 & 63),
                  0x40 + (s >> 12 & 63), 0x40 + (s >> 18));
    seqs += line;
  }
  const std::string too_many = dir.write_file("many.txt", seqs);
  run = run_dapt({"/P", data, too_many});
  EXPECT_EQ(run.err, "DAPT: sequence file " + too_many +
                         " holds more than 1048576 sequences (line 1048577).\n");
  EXPECT_EQ(run.status, 1);
  seqs.resize(seqs.size() - 9);
  run = run_dapt({"/P", data, dir.write_file("most.txt", seqs)});
  EXPECT_EQ(run.err, "DAPT: none of 1048576 sequences found.\n");
  EXPECT_EQ(run.status, 0);
}

// The run under a limit on its address space: a shell sets it, then runs
// the tool.
RunOutcome run_limited(const std::string& kilobytes, const std::vector<std::string>& arguments) {
  std::vector<std::string> shell = {"-c", "ulimit -v " + kilobytes + " && exec \"$0\" \"$@\"",
                                    dapt_binary()};
  shell.insert(shell.end(), arguments.begin(), arguments.end());
  RunOptions options;
  options.binary = "/bin/sh";
  return run_dapt(shell, options);
}

TEST(SequenceFileLines, DataInPlaceOfTheFileUnderAMemoryLimit) {
  if (SANITIZED) GTEST_SKIP() << "an address-space limit and a sanitizer do not mix";
  TempDir dir;
  const std::string data = dir.write_file("d.bin", "MZ");
  RunOutcome run = run_limited("3000000", {"/P", data, "/dev/zero"});
  EXPECT_EQ(run.err,
            "DAPT: sequence file /dev/zero holds a NUL byte on line 1: it is data, not a file of "
            "sequences.\n");
  EXPECT_EQ(run.status, 1);
  // The arguments swapped: a big image (sparse) as the sequence file, and
  // a big one without a line break.
  const std::string image = dir.path() + "/big.img";
  const int fd = ::open(image.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, std::int64_t{4} << 30), 0);
  ::close(fd);
  const std::string sigs = dir.write_file("sigs.txt", "mz: 4D5A\n");
  run = run_limited("300000", {"/P", sigs, image});
  EXPECT_EQ(run.err, "DAPT: sequence file " + image +
                         " holds a NUL byte on line 1: it is data, not a file of sequences.\n");
  EXPECT_EQ(run.status, 1);
  const std::string text = dir.write_file("text.img", std::string(std::size_t{64} << 20, 'A'));
  run = run_limited("300000", {"/P", sigs, text});
  EXPECT_EQ(run.err, "DAPT: sequence file " + text +
                         ": line 1 is longer than 1 MiB; a line holds one sequence.\n");
  EXPECT_EQ(run.status, 1);
  // Many hex strings in a small address space: refused, never aborted.
  std::string hex;
  for (int s = 0; s < 20000; ++s) hex += "{ 4D ( 5A | 4D ) [0-9] 50 ~45 }\n";
  run = run_limited("300000", {"/P", data, dir.write_file("hex.txt", hex)});
  EXPECT_TRUE(run.status == 0 || run.status == 1) << run.status;
  EXPECT_EQ(run.err.rfind("DAPT: ", 0), 0U) << run.err;
}

// Standard input, or one FIFO, as both the sequences and the data.
TEST(SequenceFileLines, OneStreamIsNotBothSequencesAndData) {
  TempDir dir;
  const std::string both =
      "DAPT: the sequences and the data cannot both come from standard input.\n";
  for (const auto& pair : std::vector<std::pair<std::string, std::string>>{
           {"-", "-"}, {"/dev/stdin", "/dev/stdin"}, {"-", "/dev/stdin"}, {"/dev/fd/0", "-"}}) {
    RunOptions options;
    options.stdin_data = "4D5A\n";
    const RunOutcome run = run_dapt({"/P", pair.first, pair.second}, options);
    EXPECT_EQ(run.err, both) << pair.first << " " << pair.second;
    EXPECT_EQ(run.status, 1);
  }
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  RunOutcome run = run_dapt({"/P", fifo, fifo});
  EXPECT_EQ(run.err, "DAPT: the sequences and the data cannot both come from " + fifo +
                         "; it can be read only once.\n");
  EXPECT_EQ(run.status, 1);
  // One regular file may be both: each is read from its start.
  const std::string file = dir.write_file("s.txt", "# 4D\n=4=D\n");
  run = run_dapt({"/P", file, file});
  EXPECT_EQ(run.out, named_line(2, "=4=D", "4D"));
  RunOptions options;
  options.stdin_data = "# 4D\n=4=D\n";
  run = run_dapt({"/P", file, "/dev/stdin"}, options);
  EXPECT_EQ(run.out, named_line(2, "=4=D", "4D"));
}

}  // namespace
}  // namespace dapt::testing
