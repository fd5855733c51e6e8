// /X end to end: report lines, refusals, the warnings it leaves out, and
// slow input (many files: tests/many/hex_string_many_test.cpp).
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cerrno>
#include <string>

#include "cli/cli_support.hpp"
#include "support/run_binary.hpp"

namespace dapt::testing {
namespace {

TEST(HexStringOption, ReportsTheShortestMatches) {
  TempDir dir;
  const std::string file = dir.write_file("f.bin",
                                          "\xAA\xBB\x01\x02\x03\xBB\xCC-\x7F"
                                          "ELF*?");
  RunOutcome run = run_dapt({"/X", file, "{ AA [0-10] BB [0-2] CC }"});
  EXPECT_EQ(run.out, report_line(0, "\xAA\xBB\x01\x02\x03\xBB\xCC"));
  EXPECT_EQ(run.err, "DAPT: 1 occurrences found.\n");
  EXPECT_EQ(run.status, 0);

  // Blanks are allowed, 2A and 3F are plain bytes, and nothing is guessed,
  // so there is nothing to warn about but /R, which has no groups to widen
  // (given before or after /X, with any value).
  for (const char* allowance : {"/R9", "/R5", "/R0"}) {
    run = run_dapt({allowance, "/x", file, "7F 45 4C 46 2A 3F"});
    EXPECT_EQ(run.out, report_line(8,
                                   "\x7F"
                                   "ELF*?"));
    EXPECT_EQ(run.err,
              "DAPT: /R has no effect with /X; jumps are written [n-m].\n"
              "DAPT: 1 occurrences found.\n");
  }
  run = run_dapt({"/x", file, "7F 45 4C 46 2A 3F"});
  EXPECT_EQ(run.err, "DAPT: 1 occurrences found.\n");
  run = run_dapt({"/X", "/R900", file, "7F 45 4C 46"});
  EXPECT_EQ(run.err,
            "DAPT: \"/R900\" is taken as /R200.\n"
            "DAPT: /R has no effect with /X; jumps are written [n-m].\n"
            "DAPT: 1 occurrences found.\n");

  run = run_dapt({"/X", file, "(7F | AA) (45 | BB) ~00"});
  EXPECT_EQ(run.out, report_line(0, "\xAA\xBB\x01") + report_line(8,
                                                                  "\x7F"
                                                                  "EL"));

  run = run_dapt({"/X", file, "AA [0-3] BB [0-1] CC"});
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "DAPT: hex sequence not found.\n");
  EXPECT_EQ(run.status, 0);

  run = run_dapt({"/X1", file, "AABB"});
  EXPECT_EQ(run.err, "DAPT: unknown parameter \"/X1\" ignored.\nDAPT: 1 occurrences found.\n");
}

// A refused sequence stops the run before the file is looked up or read.
TEST(HexStringOption, RefusesASequenceOutsideTheForm) {
  TempDir dir;
  const std::string file = dir.write_file("f.bin", "\xAA\xBB");
  for (const std::string& name : {file, dir.path() + "/missing"}) {
    const RunOutcome run = run_dapt({"/X", name, "AA [9-3] BB"});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "DAPT: hex sequence: jump [9-3] at character 4 has its least above its most.\n");
    EXPECT_EQ(run.status, 1);
  }
  RunOutcome run = run_dapt({"/X", "/S", dir.path(), "4G"});
  EXPECT_EQ(run.err, "DAPT: hex sequence: \"4\" at character 1 is half a byte.\n");
  EXPECT_EQ(run.status, 1);
  // After the closing "}" the fault is what follows it, not the "{".
  run = run_dapt({"/X", file, "{ AA BB } junk"});
  EXPECT_EQ(run.err,
            "DAPT: hex sequence: \"j\" at character 11 follows the closing \"}\"; only blanks and "
            "comments may follow it.\n");
  EXPECT_EQ(run.status, 1);
  // A text that does not parse but names a file: most likely a wildcard
  // that matched two files.
  run = run_dapt({"/X", file, file});
  EXPECT_EQ(run.err, "DAPT: \"" + file +
                         "\" names a file, not a hex sequence; /F or /S searches several files.\n");
  EXPECT_EQ(run.status, 1);
}

std::string first_line(const StartedChild& child) {
  std::string text;
  char chunk[4096];
  while (text.find('\n') == std::string::npos) {
    const ssize_t got = read(child.stdout_fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  return text;
}

bool write_all(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t put = write(fd, text.data() + done, text.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<std::size_t>(put);
  }
  return true;
}

// On slow input a match is printed once the most bytes the sequence can
// take after its start have arrived, while the writer holds the rest back.
TEST(HexStringOption, SlowInputIsSearchedAsItComes) {
  for (const char* seq : {"44 41 [-] 50 54", "(44 41 | 45) [0-20] (50 | 51 51) 54"}) {
    std::string first(100, 'x');
    first += "DAPT";
    first += std::string(10240, 'x');
    int input[2];
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    RunOptions options;
    options.stdin_fd = input[0];
    std::string early;
    options.after_start = [&](const StartedChild& child) {
      close(input[0]);
      if (!write_all(input[1], first)) return;
      early = first_line(child);
      (void)write_all(input[1], "DAPT");
      close(input[1]);
    };
    const RunOutcome run = run_dapt({"/X", "-", seq}, options);
    EXPECT_EQ(early, report_line(100, "DAPT")) << seq;
    EXPECT_EQ(run.out, report_line(first.size(), "DAPT")) << seq;
    EXPECT_EQ(run.err, "DAPT: 2 occurrences found.\n");
  }
}

}  // namespace
}  // namespace dapt::testing
