// /P with one file: report lines, summaries, warnings and refusals.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "support/run_binary.hpp"

namespace dapt::testing {
namespace {

// Builds the expected report line of a set by putting the name after the first ": ", the one that
// ends the offset: report_line gives "00000C: 4D 5A \n" for offset 12, and the name "mz" makes it
// "00000C: mz: 4D 5A \n". The line must hold ": ", since the place of insertion is counted from
// it.
std::string named_line(std::uint64_t offset, const std::string& name, std::string_view bytes) {
  std::string line = report_line(offset, bytes);
  return line.insert(line.find(": ") + 2, name + ": ");
}

TEST(SequenceSetRun, ReportsEachSequenceByName) {
  TempDir dir;
  // The PNG signature takes offsets 2 to 9, and MZ stands at 12 and again at 16.
  const std::string data = dir.write_file("d.bin", "xx\x89PNG\r\n\x1a\nyyMZ..MZ");
  // The lines mix CR LF and LF ends, a tab after a name, blanks around a line, an empty line and a
  // comment. None of these may reach a name or count as a sequence, so four sequences remain.
  const std::string seqs = dir.write_file(
      "s.txt",
      "# file signatures\r\npng: 89504E470D0A1A0A\r\n\r\n  mz:\t4D5A  \n4D5A\ngif: 474946\n");
  const RunOutcome run = run_dapt({"/P", data, seqs});
  // Matches come by offset, and at one offset in the order of the lines: mz before 4D5A at both 12
  // and 16. The sequence without a name is shown by its text.
  EXPECT_EQ(run.out, named_line(2, "png", "\x89PNG\r\n\x1a\n") + named_line(12, "mz", "MZ") +
                         named_line(12, "4D5A", "MZ") + named_line(16, "mz", "MZ") +
                         named_line(16, "4D5A", "MZ"));
  // One png, two mz and two 4D5A make 5 occurrences. Only gif has none, hence 3 of 4.
  EXPECT_EQ(run.err, "DAPT: 5 occurrences of 3 of 4 sequences found.\n");
  EXPECT_EQ(run.status, 0);

  // A set that finds nothing has its own summary wording and still ends with status 0.
  const RunOutcome none = run_dapt({"/P", data, dir.write_file("n.txt", "gif: 474946\n4D4D\n")});
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "DAPT: none of 2 sequences found.\n");
  EXPECT_EQ(none.status, 0);
}

TEST(SequenceSetRun, SequencesFromStandardInputAndOptions) {
  TempDir dir;
  // MZ stands at 0 and 8, PE at 4 and 10. Two bytes part the first pair and none the second, so
  // the size of the window decides whether pe matches at 0.
  const std::string data = dir.write_file("d.bin", "MZ\x01\x02PE..MZPE");
  RunOptions input;
  input.stdin_data = "pe: 4D5A**5045\nmz: =M=Z\n";
  // /R0: the window holds no byte for the group.
  RunOutcome run = run_dapt({"/R0", "/P", data, "-"}, input);
  // At 8 both sequences match and pe comes first, because its line does.
  EXPECT_EQ(run.out,
            named_line(0, "mz", "MZ") + named_line(8, "pe", "MZPE") + named_line(8, "mz", "MZ"));
  EXPECT_EQ(run.err, "DAPT: 3 occurrences of 2 of 2 sequences found.\n");
  run = run_dapt({"/R1", "/P", data, "-"}, input);
  // With /R1 the group takes the bytes 01 02 at offset 0 and nothing at offset 8, so pe now
  // matches at both places.
  EXPECT_EQ(run.out, named_line(0, "pe", "MZ\x01\x02PE") + named_line(0, "mz", "MZ") +
                         named_line(8, "pe", "MZPE") + named_line(8, "mz", "MZ"));
  // /X reads every line in the hex-string form.
  input.stdin_data = "pe: { 4D 5A [0-4] (50 | 51) 45 }\n";
  // The jump [0-4] spans two bytes at offset 0 and none at 8, and 50 is the branch of the
  // alternation that matches.
  run = run_dapt({"/X", "/P", data, "-"}, input);
  EXPECT_EQ(run.out, named_line(0, "pe", "MZ\x01\x02PE") + named_line(8, "pe", "MZPE"));
  EXPECT_EQ(run.err, "DAPT: 2 occurrences of 1 of 1 sequences found.\n");
}

TEST(SequenceSetRun, NamesShowControlsAsQuestionMarks) {
  TempDir dir;
  const std::string data = dir.write_file("d.bin", "A\x1b[2J");
  // The line has no name, so its text, with a raw ESC in it, is what the report shows. The ESC
  // becomes "?" there, as it could otherwise start a terminal control sequence, while the search
  // still matches the real byte 1B.
  const RunOutcome run = run_dapt({"/P", data, dir.write_file("s.txt", "41=\x1b=[\n")});
  EXPECT_EQ(run.out, named_line(0, "41=?=[", "A\x1b["));
}

// A warning that many lines would repeat comes once: the first line and
// how many more.
TEST(SequenceSetRun, WarningsNameTheirLine) {
  TempDir dir;
  const std::string data = dir.write_file("d.bin", "DATA");
  // One pair and 60 groups of "**42" make 121 pairs, within the 256 allowed, so the line is
  // accepted and only the length of its matches is limited.
  std::string wide = "wide: 41";
  for (int g = 0; g < 60; ++g) wide += "**42";
  std::string seqs = "ok: 4D5A\n\n# x\nstar: 3F5A\n=D=A=T=A\n" + wide + "\n";
  for (int s = 0; s < 1000; ++s) seqs += "2A4D4D4D4D4D\n";
  const RunOutcome run = run_dapt({"/R5000", "/P", data, dir.write_file("s.txt", seqs)});
  EXPECT_EQ(run.err,
            "DAPT: \"/R5000\" is taken as /R200.\n"
            "DAPT: line 4 and 1000 more: bytes 2A and 3F in a hex sequence act as wildcards.\n"
            "DAPT: line 6: matches limited to 10240 bytes.\n"
            "DAPT: 1 occurrences of 1 of 1004 sequences found.\n");
  EXPECT_EQ(run.out, named_line(0, "=D=A=T=A", "DATA"));
  // The warnings about the lines before a refused one come before it.
  const RunOutcome refused =
      run_dapt({"/P", data, dir.write_file("r.txt", "3F41\n3F42\n4G\n3F43\n")});
  EXPECT_EQ(refused.err,
            "DAPT: line 1 and 1 more: bytes 2A and 3F in a hex sequence act as wildcards.\n"
            "DAPT: line 3: pair \"4G\" at character 1 is not two hex digits, \"??\", \"**\" or "
            "\"=c\".\n");
  EXPECT_EQ(refused.status, 1);
}

TEST(SequenceSetRun, Refusals) {
  TempDir dir;
  const std::string data = dir.write_file("d.bin", "MZ");
  const std::string missing = dir.path() + "/none.txt";
  struct Refusal {
    std::vector<std::string> arguments;
    std::string stdin_data;
    std::string err;
  };
  const std::string long_line = "4D\n\n\n\n\n\n" + std::string(std::size_t{2} * 257, 'A') + "\n";
  // Each entry gives the arguments, the standard input and the whole error text. The character in
  // a message counts from 1 within the sequence, after the name: in "bad: 4D G5" the G is at 4.
  // The last entry has a good set, so there the data file is what is refused.
  const Refusal refusals[] = {
      {{"/P", "-", "-"},
       "",
       "DAPT: the sequences and the data cannot both come from standard input.\n"},
      {{"/P", data, missing}, "", "DAPT: sequence file " + missing + " not found.\n"},
      {{"/P", data, dir.path()},
       "",
       "DAPT: cannot open sequence file " + dir.path() + ": Is a directory.\n"},
      {{"/P", data, dir.write_file("e.txt", "\n# only a comment\n  \r\n")},
       "",
       "DAPT: sequence file " + dir.path() + "/e.txt holds no sequence.\n"},
      {{"/P", data, "-"}, "", "DAPT: sequence file - holds no sequence.\n"},
      {{"/P", data, dir.write_file("l.txt", long_line)},
       "",
       "DAPT: line 7: hex sequence longer than 256 pairs.\n"},
      {{"/X", "/P", data, "-"},
       "mz: 4D5A\nbad: 4D G5\n",
       "DAPT: line 2: hex sequence: \"G\" at character 4 is not part of a hex string.\n"},
      {{"/P", missing + "-data", dir.write_file("m.txt", "4D\n")},
       "",
       "DAPT: file " + missing + "-data not found.\n"},
  };
  for (const Refusal& refusal : refusals) {
    RunOptions options;
    options.stdin_data = refusal.stdin_data;
    const RunOutcome run = run_dapt(refusal.arguments, options);
    EXPECT_EQ(run.err, refusal.err) << refusal.arguments.back();
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.status, 1) << refusal.arguments.back();
  }
  // Root may read a file whatever its mode, so the refusal can only be seen as another user.
  if (geteuid() != 0) {
    const std::string locked = dir.write_file("locked.txt", "4D\n");
    chmod(locked.c_str(), 0);
    const RunOutcome run = run_dapt({"/P", data, locked});
    EXPECT_EQ(run.err, "DAPT: cannot open sequence file " + locked + ": Permission denied.\n");
    EXPECT_EQ(run.status, 1);
  }
}

// 100,000 sequences are read and searched.
TEST(SequenceSetRun, AHundredThousandSequences) {
  TempDir dir;
  std::string seqs;
  char line[32];
  // Four bytes 40-7F each from the number: never 2A or 3F.
  const auto bytes_of = [](int s) {
    // Each byte carries six bits of the number, so different numbers give different sequences:
    // 99999 becomes 5F 5A 58 40 and 5 becomes 45 40 40 40. Without 2A and 3F there is no wildcard
    // warning, and the summary is the only message. Bytes below 80 also stay positive as char,
    // which keeps %02X at two digits.
    return std::string{static_cast<char>(0x40 + (s & 63)), static_cast<char>(0x40 + (s >> 6 & 63)),
                       static_cast<char>(0x40 + (s >> 12 & 63)),
                       static_cast<char>(0x40 + (s >> 18))};
  };
  for (int s = 0; s < 100000; ++s) {
    const std::string b = bytes_of(s);
    std::snprintf(line, sizeof line, "s%d: %02X%02X%02X%02X\n", s, b[0], b[1], b[2], b[3]);
    seqs += line;
  }
  // The four zero bytes occur in no sequence, so nothing matches across the gap and the second
  // match is at 8.
  const std::string data =
      dir.write_file("d.bin", bytes_of(99999) + std::string(4, '\0') + bytes_of(5));
  const RunOutcome run = run_dapt({"/P", data, dir.write_file("s.txt", seqs)});
  EXPECT_EQ(run.out, named_line(0, "s99999", bytes_of(99999)) + named_line(8, "s5", bytes_of(5)));
  EXPECT_EQ(run.err, "DAPT: 2 occurrences of 2 of 100000 sequences found.\n");
}

}  // namespace
}  // namespace dapt::testing

namespace dapt::testing {
namespace {

// Counts, a limit and JSON Lines with a set.
TEST(SequenceSetRun, OutputForms) {
  TempDir dir;
  const std::string data = dir.write_file("d.bin", "MZ..MZ..PE");
  const std::string seqs = dir.write_file("s.txt", "pe: 5045\nmz: 4D5A\nnone: 4D4D\n");
  RunOutcome run = run_dapt({"/P", "/N", data, seqs});
  // Counts follow the order of the lines, not of the offsets: pe comes first though its match is
  // last in the data. A sequence without a match gets no line.
  EXPECT_EQ(run.out, "pe: 1\nmz: 2\n");
  EXPECT_EQ(run.err, "DAPT: 3 occurrences of 2 of 3 sequences found.\n");
  // The folder also holds s.txt, but the digits in it are not the bytes MZ or PE, so d.bin alone
  // is listed.
  run = run_dapt({"/P", "/N", "/S", dir.path(), seqs});
  EXPECT_EQ(run.out, dir.path() + "/d.bin:pe: 1\n" + dir.path() + "/d.bin:mz: 2\n");
  // /M counts the matches of every sequence together.
  run = run_dapt({"/P", "/M2", data, seqs});
  // The two MZ use up the limit, so PE at 8 is not reported. A limit for each sequence would have
  // let it through.
  EXPECT_EQ(run.out, named_line(0, "mz", "MZ") + named_line(4, "mz", "MZ"));
  EXPECT_EQ(run.err, "DAPT: 2 occurrences of 1 of 3 sequences found.\n");
  // JSON names the sequence as written, controls escaped.
  const std::string control = dir.write_file("c.bin", "MZ..MZ..PE\x01");
  run = run_dapt({"/P", "/O", control, dir.write_file("j.txt", "5045=\x01\n")});
  EXPECT_EQ(run.out, "{\"type\":\"match\",\"file\":\"" + control +
                         "\",\"sequence\":\"5045=\\u0001\",\"offset\":8,\"length\":3,\"bytes\":"
                         "\"504501\"}\n"
                         "{\"type\":\"summary\",\"occurrences\":1,\"files_with_matches\":1,"
                         "\"files_searched\":1,\"errors\":0}\n");
  // The names as written are kept from the first that differs from its
  // shown one on: the names before it, it and those after it are each
  // their own.
  run = run_dapt({"/P", "/O", control, dir.write_file("k.txt", "mz: 4D5A\n5045=\x01\n2E2E\n")});
  // Two hex digits stand for one byte, hence the length is half of the string. The name goes in as
  // given, so a caller passes it already escaped.
  const auto json_match = [&control](int offset, const std::string& name, const char* bytes) {
    return "{\"type\":\"match\",\"file\":\"" + control + "\",\"sequence\":\"" + name +
           "\",\"offset\":" + std::to_string(offset) +
           ",\"length\":" + std::to_string(std::strlen(bytes) / 2) + ",\"bytes\":\"" + bytes +
           "\"}\n";
  };
  EXPECT_EQ(run.out, json_match(0, "mz", "4D5A") + json_match(2, "2E2E", "2E2E") +
                         json_match(4, "mz", "4D5A") + json_match(6, "2E2E", "2E2E") +
                         json_match(8, "5045=\\u0001", "504501") +
                         "{\"type\":\"summary\",\"occurrences\":5,\"files_with_matches\":1,"
                         "\"files_searched\":1,\"errors\":0}\n");
  run = run_dapt({"/P", "/N", "/O", "/S", dir.path(), seqs});
  // By now the folder holds c.bin as well, which also matches, so the test looks for one line
  // instead of comparing the whole output.
  EXPECT_NE(run.out.find("{\"type\":\"count\",\"file\":\"" + dir.path() +
                         "/d.bin\",\"sequence\":\"mz\",\"count\":2}\n"),
            std::string::npos)
      << run.out;
}

}  // namespace
}  // namespace dapt::testing
