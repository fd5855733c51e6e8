// /Cn end to end: the dump after each report line for a file, a pipe and
// input that comes slowly, the option's range, and the rows of slow input
// shown as their bytes arrive.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/dump_reference.hpp"
#include "support/json_line.hpp"
#include "support/run_binary.hpp"

namespace dapt::testing {
namespace {

// The issue's own example: 16 bytes of context before an MZ at 1A0 and 14
// after, so that the rows are 190 and 1A0.
TEST(DumpCli, ShowsTheRowsAroundTheMatch) {
  TempDir dir;
  std::string data(0x1C0, '\0');
  data = with(data, 0x1A0,
              std::string("MZ\x90\x00\x03\x00\x00\x00\x04\x00\x00\x00\xFF\xFF\x00\x00", 16));
  const std::string file = dir.write_file("boot.img", data);
  const RunOutcome run = run_dapt({"/C14", file, "4D5A"});
  EXPECT_EQ(run.out,
            "0001A0: 4D 5A \n"
            "  000190  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n"
            "  0001A0  4D 5A 90 00 03 00 00 00  04 00 00 00 FF FF 00 00  |MZ..............|\n"
            "          ^^ ^^\n");
  EXPECT_EQ(run.err, "DAPT: 1 occurrences found.\n");
  EXPECT_EQ(run.status, 0);
}

// Each case through a file, a pipe and a pipe fed a few bytes at a time:
// the dump of the matches the plain run reports, built from the whole
// input.
TEST(DumpCli, CasesThroughAFileAPipeAndSlowInput) {
  const std::string random = bytes_from(30000, 11);
  std::string long_match;
  for (int k = 0; k < 40; ++k) long_match += "=A";
  struct Case {
    const char* name;
    std::string data;
    std::vector<std::string> options;
    std::string sequence;
  };
  const Case cases[] = {
      {"at offset 0", with(random.substr(0, 50), 0, "MZ"), {"/C16"}, "4D5A"},
      {"at the end", with(random.substr(0, 50), 48, "MZ"), {"/C16"}, "4D5A"},
      {"across a refill", with(random, 10239, "MZ"), {"/C100"}, "4D5A"},
      {"context before the bytes held",
       with(with(random, 20470, "MZ"), 20500, "MZ"),
       {"/C4096"},
       "4D5A"},
      {"longer than a row",
       with(random.substr(0, 200), 70, std::string(40, 'A')),
       {"/C4"},
       long_match},
      {"cut by both ends", "xxMZxx", {"/C4096"}, "4D5A"},
      {"two in one row", "..MZ..MZ..", {"/C2"}, "4D5A"},
      {"no context", with(random.substr(0, 100), 33, "MZ"), {"/C"}, "4D5A"},
      {"every byte", random.substr(0, 300), {"/C16"}, "??"},
      {"a group", random, {"/C20"}, "41**42"},
      {"hex string", random, {"/X", "/C9"}, "{ 41 [0-20] (42 | 43) }"},
      {"no match", "abc", {"/C16"}, "4D5A"},
      {"empty input", "", {"/C16"}, "4D5A"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.write_file("data.bin", c.data);
    std::vector<std::string> plain_arguments;
    for (const std::string& option : c.options) {
      if (option.rfind("/C", 0) != 0) plain_arguments.push_back(option);
    }
    plain_arguments.push_back(file);
    plain_arguments.push_back(c.sequence);
    const RunOutcome plain = run_dapt(plain_arguments);
    ASSERT_EQ(plain.status, 0) << plain.err;
    const std::size_t context = std::stoul("0" + c.options.back().substr(2));
    const std::string expected = expected_dump(c.data, matches_of_lines(plain.out), context);

    std::vector<std::string> arguments = c.options;
    arguments.push_back(file);
    arguments.push_back(c.sequence);
    const RunOutcome from_file = run_dapt(arguments);
    EXPECT_EQ(from_file.out, expected);
    EXPECT_EQ(from_file.err, plain.err);

    arguments[arguments.size() - 2] = "-";
    RunOptions piped;
    piped.stdin_data = c.data;
    EXPECT_EQ(run_dapt(arguments, piped).out, expected) << "pipe";
    RunOptions slow = piped;
    slow.stdin_chunk_size = c.data.size() > 1000 ? 997 : 3;
    slow.stdin_pause_ms = 1;
    EXPECT_EQ(run_dapt(arguments, slow).out, expected) << "slow pipe";
  }
}

TEST(DumpCli, ContextRange) {
  TempDir dir;
  const std::string file = dir.write_file("data.bin", "..MZ..");
  const struct {
    const char* option;
    std::size_t context;
    const char* warning;
  } cases[] = {
      {"/C", 0, ""},
      {"/c3", 3, ""},
      {"/C4096", 4096, ""},
      {"/C9000", 4096, "DAPT: \"/C9000\" is taken as /C4096.\n"},
      {"/C-1", 0, "DAPT: \"/C-1\" is taken as /C0.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    const RunOutcome run = run_dapt({c.option, file, "4D5A"});
    EXPECT_EQ(run.out, expected_dump("..MZ..", {{2, 2}}, c.context));
    EXPECT_EQ(run.err, std::string(c.warning) + "DAPT: 1 occurrences found.\n");
  }
}

// Among many files the report line carries the name and the rows follow
// without it; /L prints names alone, /C or not.
TEST(DumpCli, ManyFilesAndNames) {
  TempDir dir;
  const std::string a = dir.write_file("a.bin", "....MZ");
  const std::string b = dir.write_file("b.bin", "MZ" + std::string(40, '.'));
  const RunOutcome run = run_dapt({"/S", "/C8", dir.path(), "4D5A"});
  EXPECT_EQ(run.out, expected_dump("....MZ", {{4, 2}}, 8, a + ":") +
                         expected_dump("MZ" + std::string(40, '.'), {{0, 2}}, 8, b + ":"));
  const RunOutcome names = run_dapt({"/S", "/L", "/C8", dir.path(), "4D5A"});
  EXPECT_EQ(names.out, a + "\n" + b + "\n");
  EXPECT_EQ(names.err,
            "DAPT: /L prints names only; /C changes nothing.\nDAPT: 2 of 2 files hold the hex "
            "sequence.\n");
}

// With /O each match line carries its context as "before" and "after",
// cut at the ends of the input, from a file and from slow input alike;
// every line is read back with a strict JSON reader.
TEST(DumpCli, JsonLinesCarryTheContext) {
  const std::string random = bytes_from(30000, 5);
  const struct {
    const char* name;
    std::string data;
    std::size_t context;
  } cases[] = {
      {"across a refill", with(with(random, 10239, "MZ"), 10250, "MZ"), 100},
      {"the widest context", with(with(random, 20470, "MZ"), 20500, "MZ"), 4096},
      {"cut by both ends", "xxMZxx", 4096},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.write_file("data.bin", c.data);
    const std::vector<FoundMatch> matches = matches_of_lines(run_dapt({file, "4D5A"}).out);
    ASSERT_FALSE(matches.empty());
    const std::string option = "/C" + std::to_string(c.context);
    RunOptions slow;
    slow.stdin_data = c.data;
    slow.stdin_chunk_size = 997;
    slow.stdin_pause_ms = 1;
    for (const bool piped : {false, true}) {
      const RunOutcome run = piped ? run_dapt({"/O", option, "-", "4D5A"}, slow)
                                   : run_dapt({"/O", option, file, "4D5A"});
      std::vector<std::string> lines;
      for (std::size_t at = 0; at < run.out.size();) {
        const std::size_t end = run.out.find('\n', at);
        lines.push_back(run.out.substr(at, end - at));
        at = end + 1;
      }
      ASSERT_EQ(lines.size(), matches.size() + 1);
      for (std::size_t k = 0; k < matches.size(); ++k) {
        const std::optional<JsonObject> object = parse_json_object(lines[k]);
        ASSERT_TRUE(object.has_value()) << lines[k];
        const FoundMatch& m = matches[k];
        const std::size_t from = m.offset > c.context ? m.offset - c.context : 0;
        EXPECT_EQ(json_number(*object, "offset"), m.offset);
        EXPECT_EQ(json_string(*object, "before"),
                  hex_of(std::string_view(c.data).substr(from, m.offset - from)));
        EXPECT_EQ(json_string(*object, "after"),
                  hex_of(std::string_view(c.data).substr(m.offset + m.length, c.context)));
      }
      EXPECT_TRUE(parse_json_object(lines.back()).has_value());
    }
  }
}

// /Mn stops after the n-th match, once the rows of its context are out:
// a later match within them is shown as a byte, not as a match.
TEST(DumpCli, LimitKeepsTheLastBlockWhole) {
  TempDir dir;
  const std::string data = "..MZ..MZ" + std::string(40, '.') + "MZ";
  const std::string file = dir.write_file("data.bin", data);
  RunOptions slow;
  slow.stdin_data = data;
  slow.stdin_chunk_size = 3;
  slow.stdin_pause_ms = 1;
  for (const bool piped : {false, true}) {
    SCOPED_TRACE(piped ? "slow pipe" : "file");
    const RunOutcome run = piped ? run_dapt({"/M1", "/C20", "-", "4D5A"}, slow)
                                 : run_dapt({"/M1", "/C20", file, "4D5A"});
    EXPECT_EQ(run.out, expected_dump(data, {{2, 2}}, 20));
    EXPECT_EQ(run.err, "DAPT: 1 occurrences found.\n");
    EXPECT_EQ(run.status, 0);
  }
  EXPECT_EQ(run_dapt({"/M2", "/C1", file, "4D5A"}).out, expected_dump(data, {{2, 2}, {6, 2}}, 1));
  // Counts have no rows, and say so; a set of sequences shows them.
  const RunOutcome counts = run_dapt({"/N", "/C20", file, "4D5A"});
  EXPECT_EQ(counts.out, "3\n");
  EXPECT_EQ(counts.err,
            "DAPT: /N prints counts only; /C changes nothing.\nDAPT: 3 occurrences found.\n");
  const std::string sequences = dir.write_file("set.txt", "mz: 4D5A\n");
  const RunOutcome set = run_dapt({"/P", "/C20", file, sequences});
  EXPECT_EQ(set.out, expected_set_dump(data, {{2, 2, "mz"}, {6, 2, "mz"}, {48, 2, "mz"}}, 20));
  EXPECT_EQ(set.err, "DAPT: 3 occurrences of 1 of 1 sequences found.\n");
}

// Reads from `fd` until `text` holds `size` bytes.
void read_up_to(int fd, std::string& text, std::size_t size) {
  char chunk[4096];
  while (text.size() < size) {
    const ssize_t got = read(fd, chunk, std::min(sizeof chunk, size - text.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    text.append(chunk, static_cast<std::size_t>(got));
  }
}

bool write_text(int fd, const std::string& text) {
  return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// From slow input each row comes once its bytes have arrived, before any
// more input: the report line with the row still short, then the row,
// then the last row at the end of the input.
TEST(DumpCli, RowsOfSlowInputComeAsTheirBytesArrive) {
  const std::string data = "MZ" + std::string(14, 'a') + "bc";
  const std::string whole = expected_dump(data, {{0, 2}}, 16);
  const std::string line = "000000: 4D 5A \n";
  const std::string first_row = expected_dump(data.substr(0, 16), {{0, 2}}, 0);
  int input[2];
  ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
  RunOptions options;
  options.stdin_fd = input[0];
  std::string early;
  std::string after_row;
  options.after_start = [&](const StartedChild& child) {
    close(input[0]);
    if (!write_text(input[1], data.substr(0, 15))) return;
    read_up_to(child.stdout_fd, early, line.size());
    if (!write_text(input[1], data.substr(15, 1))) return;
    read_up_to(child.stdout_fd, after_row, first_row.size() - line.size());
    (void)write_text(input[1], data.substr(16));
    close(input[1]);
  };
  const RunOutcome run = run_dapt({"/C16", "-", "4D5A"}, options);
  EXPECT_EQ(early, line);
  EXPECT_EQ(line + after_row, first_row);
  EXPECT_EQ(early + after_row + run.out, whole);
}

}  // namespace
}  // namespace dapt::testing
