// How /H, /G and /T are read: an option alone or a name at the root where
// one exists, as the other options are; /Gglob with "/" in it an option
// where no such name exists.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/arguments.hpp"
#include "support/run_binary.hpp"

namespace dapt::testing {
namespace {

TEST(WalkOptions, OptionOrName) {
  struct Case {
    std::string argument;
    bool option;
  };
  std::vector<Case> cases{
      {"/H", true},
      {"/h", true},
      {"/T", true},
      {"/t", true},
      {"/G", true},
      {"/G*.c", true},
      {"/g!*.o", true},
      {"/Gsrc/*.c", true},       // a glob may hold "/"...
      {"/Gno/such/dir", true},   // ...where no such name exists
      {"/G/tmp", true},          // "/G" is no folder: the glob "/tmp"
      {"/tmp", false},           // not /T with "mp"
      {"/tmp/data.bin", false},  // a further "/": a path
      {"/Hx", true},             // unknown, where it names nothing
  };
  // Names at the root where this system has them.
  for (const char* name : {"/home", "/bin", "/boot", "/etc"}) {
    if (std::filesystem::exists(name)) cases.push_back({name, false});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(is_option(c.argument.c_str()), c.option) << c.argument;
  }
}

TEST(WalkOptions, UnknownFormsAndNoEffect) {
  TempDir dir;
  const std::string f = dir.write_file("f.bin", "MZ");
  struct Case {
    std::vector<std::string> arguments;
    std::string err;
  };
  const std::string found = "DAPT: 1 occurrences found.\n";
  const std::vector<Case> cases{
      {{"/H1", f, "4D5A"}, "DAPT: unknown parameter \"/H1\" ignored.\n" + found},
      {{"/T0", f, "4D5A"}, "DAPT: unknown parameter \"/T0\" ignored.\n" + found},
      {{"/HS", f, "4D5A"}, "DAPT: unknown parameter \"/HS\" ignored.\n" + found},
      {{"/H", f, "4D5A"}, "DAPT: /H has no effect without /S.\n" + found},
      {{"/H", "/F", dir.write_file("list", f + "\n"), "4D5A"},
       "DAPT: /H has no effect without /S.\nDAPT: 1 occurrences found in 1 of 1 files.\n"},
      {{"/G*.bin", f, "4D5A"}, "DAPT: /G has no effect without /S or /F.\n" + found},
      {{"/G*.bin", "/L", f, "4D5A"},
       "DAPT: /G has no effect without /S or /F.\nDAPT: 1 of 1 files hold the hex sequence.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const RunOutcome run = run_dapt(c.arguments);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, 0);
  }
}

}  // namespace
}  // namespace dapt::testing
