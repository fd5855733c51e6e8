// /T: the exit statuses a script branches on (0 a match was reported, 1 none,
// 2 an error), for each way a run ends, in every mode and output form; the
// output and the messages exactly as without /T, whose statuses stay.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "search/big_file.hpp"
#include "support/run_binary.hpp"

namespace dapt::testing {
namespace {

TEST(TestStatus, EachEnding) {
  TempDir dir;
  const std::string hit = dir.write_file("hit.bin", "xxMZ");
  const std::string miss = dir.write_file("miss.bin", "xxxx");
  const std::string tree = dir.path() + "/tree";
  ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
  dir.write_file("tree/a.bin", "MZ");
  // /proc/self/mem opens, but reading it from the start fails, since nothing is mapped at address
  // 0. It stands after the file with the match, so the case shows that an error outweighs a match
  // already reported.
  const std::string list = dir.write_file("list", hit + "\n/proc/self/mem\n" + miss + "\n");
  const std::string set = dir.write_file("set", "mz: 4D5A\n");
  const std::string no_set = dir.write_file("noset", "pe: 5045\n");
  // The file is larger than BIG_FILE_MIN and its only MZ is the last two bytes, so a search in
  // parts finds it only if the result of the last part reaches the exit status.
  std::string big_bytes(BIG_FILE_MIN + 65536, '\0');
  big_bytes.replace(big_bytes.size() - 2, 2, "MZ");
  const std::string big = dir.write_file("big.bin", big_bytes);
  struct Case {
    std::string what;
    std::vector<std::string> arguments;
    int status;         // with /T
    int plain;          // without it
    // Each write to /dev/full fails for lack of space.
    bool full = false;  // standard output is /dev/full
  };
  // With /O a summary is written even when nothing matches, so that run can fail on its output
  // too. The usage screen gives 0 without /T but 2 with it, so a script does not take a missing
  // sequence for a match. A tree whose files are all left out by /G counts as no match, not as an
  // error. The 600 digits are 300 pairs, over the limit of 256.
  const std::vector<Case> cases{
      {"found", {hit, "4D5A"}, 0, 0},
      {"none", {miss, "4D5A"}, 1, 0},
      {"a missing file", {dir.path() + "/missing", "4D5A"}, 2, 1},
      {"a read error among many files, after a match", {"/F", list, "4D5A"}, 2, 1},
      {"a failed write", {hit, "4D5A"}, 2, 1, true},
      {"a failed write, many files", {"/S", tree, "4D5A"}, 2, 1, true},
      {"a failed write of nothing found", {"/O", miss, "4D5A"}, 2, 1, true},
      {"the usage screen", {"/N", hit}, 2, 0},
      {"a sequence that does not read", {"/X", hit, "{ 4D"}, 2, 1},
      {"a sequence too long", {hit, std::string(600, 'A')}, 2, 1},
      {"warnings alone", {"/Q", hit, "4D5G"}, 0, 0},
      {"counts, found", {"/N", hit, "4D5A"}, 0, 0},
      {"counts, none", {"/N", miss, "4D5A"}, 1, 0},
      {"a limit", {"/M1", hit, "4D5A"}, 0, 0},
      {"JSON, none", {"/O", miss, "4D5A"}, 1, 0},
      {"a dump", {"/C2", hit, "4D5A"}, 0, 0},
      {"names, found", {"/L", hit, "4D5A"}, 0, 0},
      {"names, none", {"/L", miss, "4D5A"}, 1, 0},
      {"a tree, found", {"/S", tree, "4D5A"}, 0, 0},
      {"a tree, none", {"/S", tree, "5045"}, 1, 0},
      {"a tree, all left out", {"/S", "/G*.txt", tree, "4D5A"}, 1, 0},
      {"a set, found", {"/P", hit, set}, 0, 0},
      {"a set, none", {"/P", hit, no_set}, 1, 0},
      {"a set over a tree, none", {"/P", "/S", tree, no_set}, 1, 0},
      {"a missing sequence file", {"/P", hit, dir.path() + "/nofile"}, 2, 1},
      {"a split big file, found", {"/J4", "/N", big, "4D5A"}, 0, 0},
      {"a split big file, none", {"/J4", big, "5045"}, 1, 0},
  };
  // Each case runs twice with the same arguments, first plain and then with /T in front. The plain
  // run supplies the output and messages the second must repeat, so only the status may differ.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunOptions options;
    if (c.full) options.stdout_path = "/dev/full";
    const RunOutcome plain = run_dapt(c.arguments, options);
    std::vector<std::string> with_t{"/T"};
    with_t.insert(with_t.end(), c.arguments.begin(), c.arguments.end());
    const RunOutcome tested = run_dapt(with_t, options);
    EXPECT_EQ(plain.status, c.plain) << plain.err;
    EXPECT_EQ(tested.status, c.status) << tested.err;
    EXPECT_EQ(tested.out, plain.out);
    EXPECT_EQ(tested.err, plain.err);
  }
  // Either case, anywhere among the options; "/tmp" stays a name.
  EXPECT_EQ(run_dapt({"/N", "/t", miss, "4D5A"}).status, 1);
  // /tmp begins like the option in lower case but is taken as the file name. It is a directory, so
  // the run ends in an error.
  const RunOutcome named = run_dapt({"/T", "/tmp", "4D5A"});
  EXPECT_EQ(named.status, 2);
  // Only the first 22 characters are compared, which leaves out the hint about /S that follows for
  // a directory.
  EXPECT_EQ(named.err.substr(0, 22), "DAPT: file /tmp not fo");
}

}  // namespace
}  // namespace dapt::testing
