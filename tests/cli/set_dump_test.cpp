// /C with a set of sequences (/P): each report line names its sequence and
// is followed by its own block, for a file, a pipe and input that comes
// slowly, against the dump built from the whole input and the matches the
// same set reports without /C; with /O the context goes into each line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/dump_reference.hpp"
#include "support/json_line.hpp"
#include "support/run_binary.hpp"

namespace dapt::testing {
namespace {

struct Case {
  const char* name;
  std::string data;
  std::string set;
  std::vector<std::string> options;  // before /P
  std::size_t context;
};

std::vector<Case> cases() {
  const std::string random = bytes_from(30000, 7);
  return {
      {"at the start and the end", "MZ" + std::string(20, '.') + "MZ", "mz: 4D5A\nz: 5A\n", {}, 16},
      {"several sequences at one place, blocks sharing rows",
       std::string("..MZPE\0\0", 8) + std::string(30, '.') + "MZ",
       "a: 4D5A\nb: 4D5A50\nc: 4D\nd: ??5A\n"
       "e: 4D5A**45\nf: 5045\n",
       {},
       8},
      {"across a refill, the widest context",
       with(with(with(random, 10239, "MZ"), 20470, "MZ"), 29990, "MZ"),
       "mz: 4D5A\nany: 4D??\n",
       {},
       4096},
      {"a match longer than a row, the widest window",
       with(with(random, 5000, "MZ"), 5070, "EE"),
       "long: 4D5A**4545\nmz: 4D5A\n",
       {"/R200"},
       100},
      {"context cut by both ends", "xMZx", "mz: 4D5A\nall: ????\n", {}, 4096},
  };
}

std::vector<std::string> arguments(const Case& c, std::vector<std::string> extra,
                                   const std::string& file, const std::string& set) {
  std::vector<std::string> args = c.options;
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("/P");
  args.push_back(file);
  args.push_back(set);
  return args;
}

TEST(SetDump, CasesThroughAFileAPipeAndSlowInput) {
  TempDir dir;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.write_file("data.bin", c.data);
    const std::string set = dir.write_file("set.txt", c.set);
    const RunOutcome lines = run_dapt(arguments(c, {}, file, set));
    const std::vector<NamedMatch> matches = named_matches_of_lines(lines.out);
    ASSERT_GE(matches.size(), 2u);
    const std::string option = "/C" + std::to_string(c.context);
    const std::string expected = expected_set_dump(c.data, matches, c.context);
    RunOptions slow;
    slow.stdin_data = c.data;
    slow.stdin_chunk_size = c.data.size() > 1000 ? 997 : 3;
    slow.stdin_pause_ms = 1;
    const RunOutcome from_file = run_dapt(arguments(c, {option}, file, set));
    EXPECT_EQ(from_file.out, expected);
    EXPECT_EQ(from_file.err, lines.err);
    const RunOutcome from_pipe = run_dapt(arguments(c, {option}, "-", set), slow);
    EXPECT_EQ(from_pipe.out, expected);
    EXPECT_EQ(from_pipe.err, lines.err);
    // /M2: the first two matches of all sequences, each block whole.
    const RunOutcome limited = run_dapt(arguments(c, {"/M2", option}, "-", set), slow);
    EXPECT_EQ(limited.out, expected_set_dump(c.data, {matches[0], matches[1]}, c.context));
  }
}

// With /O each match line names its sequence and carries its context,
// cut at the ends of the input; every line is read back with a strict
// JSON reader.
TEST(SetDump, JsonLinesCarryTheSequenceAndTheContext) {
  TempDir dir;
  const std::string tree = dir.path() + "/tree";
  ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.write_file("tree/data.bin", c.data);
    const std::string set = dir.write_file("set.txt", c.set);
    const std::vector<NamedMatch> matches =
        named_matches_of_lines(run_dapt(arguments(c, {}, file, set)).out);
    const RunOutcome run =
        run_dapt(arguments(c, {"/O", "/C" + std::to_string(c.context)}, file, set));
    const std::vector<std::string> lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), matches.size() + 1);
    const std::string_view data = c.data;
    for (std::size_t k = 0; k < matches.size(); ++k) {
      const std::optional<JsonObject> object = parse_json_object(lines[k]);
      ASSERT_TRUE(object.has_value()) << lines[k];
      const NamedMatch& m = matches[k];
      const std::size_t from = m.offset > c.context ? m.offset - c.context : 0;
      EXPECT_EQ(json_string(*object, "sequence"), m.name);
      EXPECT_EQ(json_number(*object, "offset"), m.offset);
      EXPECT_EQ(json_string(*object, "bytes"), hex_of(data.substr(m.offset, m.length)));
      EXPECT_EQ(json_string(*object, "before"), hex_of(data.substr(from, m.offset - from)));
      EXPECT_EQ(json_string(*object, "after"), hex_of(data.substr(m.offset + m.length, c.context)));
    }
    EXPECT_TRUE(parse_json_object(lines.back()).has_value());
    // Among many files, the same lines (the file named as the walk names it).
    const RunOutcome many =
        run_dapt(arguments(c, {"/S", "/O", "/C" + std::to_string(c.context)}, tree, set));
    EXPECT_EQ(many.out, run.out);
  }
}

}  // namespace
}  // namespace dapt::testing
