// End to end, one file: counts (/N), a limit of matches (/Mn) and JSON
// Lines (/O), alone and together, on dense matches, on input that stays
// open, on a failed write and a failed read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include <string>
#include <vector>

#include "cli/cli_support.hpp"
#include "support/json_line.hpp"
#include "support/run_binary.hpp"
#include "support/tree_fixture.hpp"

namespace dapt::testing {
namespace {

using namespace std::string_literals;

// Every line of `out` read back strictly; a line that is not valid JSON
// fails the test.
std::vector<JsonObject> json_lines(const std::string& out) {
  std::vector<JsonObject> objects;
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "last line without a newline";
    if (end == std::string::npos) break;
    const std::optional<JsonObject> object = parse_json_object(out.substr(start, end - start));
    EXPECT_TRUE(object.has_value()) << out.substr(start, end - start);
    if (object) objects.push_back(*object);
    start = end + 1;
  }
  return objects;
}

std::string json_match(const std::string& file, std::uint64_t offset, const std::string& hex) {
  return R"({"type":"match","file":")" + file + R"(","offset":)" + std::to_string(offset) +
         R"(,"length":)" + std::to_string(hex.size() / 2) + R"(,"bytes":")" + hex + "\"}\n";
}

std::string json_summary(std::uint64_t occurrences, std::uint64_t with, std::uint64_t searched,
                         std::uint64_t errors) {
  return R"({"type":"summary","occurrences":)" + std::to_string(occurrences) +
         R"(,"files_with_matches":)" + std::to_string(with) + R"(,"files_searched":)" +
         std::to_string(searched) + R"(,"errors":)" + std::to_string(errors) + "}\n";
}

TEST(OutputForms, CountsLimitsAndJson) {
  TempDir dir;
  const std::string f = dir.write_file("f.bin", "xxMZ..MZ\x01MZ");
  const std::string lines = report_line(2, "MZ") + report_line(6, "MZ") + report_line(9, "MZ");
  const std::string found3 = "DAPT: 3 occurrences found.\n";
  const std::string json3 =
      json_match(f, 2, "4D5A") + json_match(f, 6, "4D5A") + json_match(f, 9, "4D5A");
  const struct {
    std::vector<std::string> options;
    std::string pattern;
    std::string out;
    std::string err;
  } cases[] = {
      {{"/N"}, "4D5A", "3\n", found3},
      {{"/n"}, "4D5A", "3\n", found3},
      {{"/N"}, "4D5B", "0\n", "DAPT: hex sequence not found.\n"},
      {{"/N", "/X"}, "{ 4D [0-1] 5A }", "3\n", found3},
      {{"/M2", "/X"},
       "{ 4D [0-1] 5A }",
       report_line(2, "MZ") + report_line(6, "MZ"),
       "DAPT: 2 occurrences found.\n"},
      {{"/M2"},
       "4D5A",
       report_line(2, "MZ") + report_line(6, "MZ"),
       "DAPT: 2 occurrences found.\n"},
      {{"/M3"}, "4D5A", lines, found3},
      {{"/M9"}, "4D5A", lines, found3},
      {{"/M"},
       "4D5A",
       report_line(2, "MZ"),
       "DAPT: \"/M\" is taken as /M1.\nDAPT: 1 occurrences found.\n"},
      {{"/M0"},
       "4D5A",
       report_line(2, "MZ"),
       "DAPT: \"/M0\" is taken as /M1.\nDAPT: 1 occurrences found.\n"},
      {{"/m-4"},
       "4D5A",
       report_line(2, "MZ"),
       "DAPT: \"/m-4\" is taken as /M1.\nDAPT: 1 occurrences found.\n"},
      {{"/M99999999999"},
       "4D5A",
       lines,
       "DAPT: \"/M99999999999\" is taken as /M2147483647.\n" + found3},
      {{"/M2", "/N"}, "4D5A", "2\n", "DAPT: 2 occurrences found.\n"},
      {{"/O"}, "4D5A", json3 + json_summary(3, 1, 1, 0), found3},
      {{"/o", "/N"},
       "4D5A",
       R"({"type":"count","file":")" + f +
           R"(","count":3})"
           "\n" +
           json_summary(3, 1, 1, 0),
       found3},
      {{"/O", "/M1"},
       "4D5A",
       json_match(f, 2, "4D5A") + json_summary(1, 1, 1, 0),
       "DAPT: 1 occurrences found.\n"},
      {{"/O"}, "4D5B", json_summary(0, 0, 1, 0), "DAPT: hex sequence not found.\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments = c.options;
    arguments.push_back(f);
    arguments.push_back(c.pattern);
    SCOPED_TRACE(arguments[0] + " " + c.pattern);
    const RunOutcome run = run_dapt(arguments);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, 0);
    if (arguments[0] == "/O" || arguments[0] == "/o") {
      EXPECT_FALSE(json_lines(run.out).empty());
    }
  }
}

// Back-to-back matches come to the sinks in runs: a limit inside a run,
// counts and JSON lines over offsets whose digits carry.
TEST(OutputForms, DenseMatches) {
  TempDir dir;
  std::string data(20001, '\0');
  for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>(k % 251);
  const std::string f = dir.write_file("dense.bin", data);

  RunOutcome run = run_dapt({"/N", f, "????????"});
  EXPECT_EQ(run.out, "5000\n");
  EXPECT_EQ(run.err, "DAPT: 5000 occurrences found.\n");

  run = run_dapt({"/M7", f, "????"});
  std::string expected;
  for (std::size_t m = 0; m < 7; ++m) expected += report_line(2 * m, data.substr(2 * m, 2));
  EXPECT_EQ(run.out, expected);
  EXPECT_EQ(run.err, "DAPT: 7 occurrences found.\n");
  EXPECT_EQ(run.status, 0);

  // A limit past the first read's run of matches, from a pipe.
  RunOptions piped;
  piped.stdin_data = data;
  run = run_dapt({"/N", "/M12345", "-", "??"}, piped);
  EXPECT_EQ(run.out, "12345\n");
  EXPECT_EQ(run.err, "DAPT: 12345 occurrences found.\n");

  run = run_dapt({"/O", f, "????"});
  const std::vector<JsonObject> objects = json_lines(run.out);
  ASSERT_EQ(objects.size(), 10001u);
  for (std::size_t m = 0; m < 10000; ++m) {
    const JsonObject& o = objects[m];
    ASSERT_EQ(json_string(o, "type"), "match");
    ASSERT_EQ(json_number(o, "offset"), 2 * m);
    ASSERT_EQ(json_number(o, "length"), 2u);
    const auto a = static_cast<unsigned char>(data[2 * m]);
    const auto b = static_cast<unsigned char>(data[2 * m + 1]);
    char hex[5];
    std::snprintf(hex, sizeof hex, "%02X%02X", a, b);
    ASSERT_EQ(json_string(o, "bytes"), hex) << m;
    ASSERT_EQ(json_string(o, "file"), f);
  }
  EXPECT_EQ(json_number(objects.back(), "occurrences"), 10000u);
}

// A search that reached its limit has ended well: on input that is still
// open it ends at once, with the summary and status 0.
TEST(OutputForms, LimitEndsTheSearchOfInputStillOpen) {
  for (const std::string form : {"/M1", "/N"}) {
    SCOPED_TRACE(form);
    int input[2];
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    RunOptions options;
    options.stdin_fd = input[0];
    options.after_start = [&](const StartedChild&) {
      close(input[0]);
      (void)!write(input[1], "xxMZ--MZ", 8);
    };
    // /N alone would wait for the end of the input: with /M2 it ends.
    const std::vector<std::string> arguments =
        form == "/N" ? std::vector<std::string>{"/N", "/M2", "-", "4D5A"}
                     : std::vector<std::string>{"/M1", "-", "4D5A"};
    const RunOutcome run = run_dapt(arguments, options);
    close(input[1]);
    EXPECT_EQ(run.out, form == "/N" ? "2\n" : report_line(2, "MZ"));
    EXPECT_EQ(run.err,
              form == "/N" ? "DAPT: 2 occurrences found.\n" : "DAPT: 1 occurrences found.\n");
    EXPECT_EQ(run.status, 0);
  }
}

// On slow input a JSON line goes out as soon as its match has arrived,
// while the writer still holds the rest back.
TEST(OutputForms, JsonLineOfSlowInputComesAtOnce) {
  int input[2];
  ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
  RunOptions options;
  options.stdin_fd = input[0];
  std::string early;
  options.after_start = [&](const StartedChild& child) {
    close(input[0]);
    (void)!write(input[1], "xxMZ", 4);
    char chunk[4096];
    while (early.find('\n') == std::string::npos) {
      const ssize_t got = read(child.stdout_fd, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      early.append(chunk, static_cast<std::size_t>(got));
    }
    (void)!write(input[1], "MZ", 2);
    close(input[1]);
  };
  const RunOutcome run = run_dapt({"/O", "-", "4D5A"}, options);
  EXPECT_EQ(early, json_match("-", 2, "4D5A"));
  EXPECT_EQ(early + run.out,
            json_match("-", 2, "4D5A") + json_match("-", 4, "4D5A") + json_summary(2, 1, 1, 0));
}

// A write that fails is not a limit reached, and a read that fails still
// gets the count of the matches before it, then its message.
TEST(OutputForms, FailedWriteAndFailedRead) {
  TempDir dir;
  const std::string f = dir.write_file("f.bin", "xxMZ..MZ");
  for (const std::string option : {"/M1", "/N", "/O", "/M9"}) {
    SCOPED_TRACE(option);
    const RunOutcome run = run_dapt({option, f, "4D5A"}, to_full_device());
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "DAPT: cannot write output: No space left on device.\n");
    EXPECT_EQ(run.status, 1);
  }
  if (access("/proc/self/mem", R_OK) != 0) GTEST_SKIP() << "no /proc/self/mem to read";
  const std::string read_error = "DAPT: cannot read file /proc/self/mem: Input/output error.\n";
  RunOutcome run = run_dapt({"/N", "/proc/self/mem", "4D5A"});
  EXPECT_EQ(run.out, "0\n");
  EXPECT_EQ(run.err, read_error);
  EXPECT_EQ(run.status, 1);
  run = run_dapt({"/O", "/N", "/proc/self/mem", "4D5A"});
  EXPECT_EQ(run.out, R"({"type":"count","file":"/proc/self/mem","count":0})"
                     "\n" +
                         json_summary(0, 0, 1, 1));
  EXPECT_EQ(run.err, read_error);
  EXPECT_EQ(run.status, 1);
}

// A file that is also the output gets nothing written into it.
TEST(OutputForms, NothingIntoTheInputThatIsTheOutput) {
  TempDir dir;
  const std::string f = dir.write_file("f.bin", "MZ");
  for (const std::string option : {"/O", "/N"}) {
    RunOptions into_input;
    into_input.stdout_path = f;
    into_input.stdout_append = true;
    const RunOutcome run = run_dapt({option, f, "4D5A"}, into_input);
    EXPECT_EQ(run.err, "DAPT: input file " + f + " is also the output.\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(read_file(f), "MZ") << option;
  }
}

// The file as named on the command line, whatever bytes the name holds.
TEST(OutputForms, JsonNamesOfEveryKind) {
  TempDir dir;
  for (const std::string name : {"plain.bin", "qu\"ote\\", "new\nline\x1B[31m", "bad\xFF\xFE"}) {
    SCOPED_TRACE(name);
    const std::string f = dir.write_file(name, "MZ");
    const RunOutcome run = run_dapt({"/O", f, "4D5A"});
    const std::vector<JsonObject> objects = json_lines(run.out);
    ASSERT_EQ(objects.size(), 2u);
    const JsonObject& o = objects[0];
    if (name == "bad\xFF\xFE") {
      EXPECT_FALSE(o.contains("file"));
      EXPECT_EQ(decode_base64(json_string(o, "file_base64")), f);
    } else {
      EXPECT_EQ(json_string(o, "file"), f);
    }
    EXPECT_EQ(run.out.find('\x1B'), std::string::npos);
  }
  // Standard input is "-", as named.
  RunOptions piped;
  piped.stdin_data = "MZ";
  const RunOutcome run = run_dapt({"/O", "-", "4D5A"}, piped);
  EXPECT_EQ(run.out, json_match("-", 0, "4D5A") + json_summary(1, 1, 1, 0));
}

}  // namespace
}  // namespace dapt::testing
