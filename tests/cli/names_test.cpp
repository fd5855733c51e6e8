// End to end: /L0 writes each matching file's name as it is, ended by a NUL
// byte, so that the names can feed `xargs -0` whatever bytes they hold.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/run_binary.hpp"

namespace dapt::testing {
namespace {

using namespace std::string_literals;

TEST(NamesEndedByNul, EachNameAsItIs) {
  TempDir dir;
  const std::string& t = dir.path();
  dir.write_file("a.bin", "xxMZ");
  dir.write_file("bad\xFF\x1b.bin", "MZ");
  dir.write_file("new\nline", "MZMZ");
  dir.write_file("none", "ZM");
  std::filesystem::create_directory(t + "/sub");
  dir.write_file("sub/c.bin", "MZ");
  TempDir elsewhere;  // the list, outside the tree
  const std::string list = elsewhere.write_file(
      "list0", t + "/new\nline"s + '\0' + t + "/none" + '\0' + t + "/sub/c.bin" + '\0');

  const std::string raw = t + "/a.bin" + '\0' + t + "/bad\xFF\x1b.bin" + '\0' + t + "/new\nline" +
                          '\0' + t + "/sub/c.bin" + '\0';
  const std::string shown =
      t + "/a.bin\n" + t + "/bad\xFF?.bin\n" + t + "/new?line\n" + t + "/sub/c.bin\n";
  const std::string tree_summary = "DAPT: 4 of 5 files hold the hex sequence.\n";
  struct Case {
    std::vector<std::string> arguments;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"/S", "/L0", t, "4D5A"}, raw, tree_summary},
      {{"/s", "/l0", t, "4D5A"}, raw, tree_summary},
      // The last of /L and /L0 holds; an unknown form changes nothing.
      {{"/S", "/L", "/L0", t, "4D5A"}, raw, tree_summary},
      {{"/S", "/L0", "/L", t, "4D5A"}, shown, tree_summary},
      {{"/S", "/L0", "/L00", t, "4D5A"},
       raw,
       "DAPT: unknown parameter \"/L00\" ignored.\n" + tree_summary},
      {{"/F0", "/L0", list, "4D5A"},
       t + "/new\nline" + '\0' + t + "/sub/c.bin" + '\0',
       "DAPT: 2 of 3 files hold the hex sequence.\n"},
      {{"/L0", t + "/none", "4D5A"}, "", "DAPT: 0 of 1 files hold the hex sequence.\n"},
  };
  for (const Case& c : cases) {
    for (const char* workers : {"/J1", "/J8"}) {
      std::vector<std::string> arguments{workers};
      arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
      SCOPED_TRACE(std::string(workers) + " " + c.arguments[0] + " " + c.arguments[1]);
      const RunOutcome run = run_dapt(arguments);
      EXPECT_EQ(run.out, c.out);
      EXPECT_EQ(run.err, c.err);
      EXPECT_EQ(run.status, 0);
    }
  }
}

}  // namespace
}  // namespace dapt::testing
