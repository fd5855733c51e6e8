#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/cli_support.hpp"
#include "support/run_binary.hpp"

namespace dapt::testing {
namespace {

struct GateCase {
  std::vector<std::string> arguments;
  bool banner;      // banner before the usage screen
  std::string err;  // warnings, in order
};

// Fewer than two arguments after the options give the usage screen and
// status 0. The file name is never looked up then, so it need not exist.
const GateCase GATE_CASES[] = {
    {{}, true, ""},
    // Exactly one argument, whatever it is: usage without the banner, and an
    // option is not even parsed.
    {{"DATA.BIN"}, false, ""},
    {{"/R3"}, false, ""},
    {{"/Q"}, false, ""},
    {{"41"}, false, ""},
    // Options, then at most one argument: warnings first, then banner and usage.
    {{"/R3", "DATA.BIN"}, true, ""},
    {{"/R3", "/R4"}, true, ""},
    {{"/Q", "/R3", "DATA.BIN"}, true, "DAPT: unknown parameter \"/Q\" ignored.\n"},
    {{"/Q", "/#", "/R1"},
     true,
     "DAPT: unknown parameter \"/Q\" ignored.\nDAPT: unknown parameter \"/#\" ignored.\n"},
    // An option out of range is told of before the screen.
    {{"/R999", "DATA.BIN"}, true, "DAPT: \"/R999\" is taken as /R200.\n"},
};

TEST(UsageGate, TableOfCases) {
  for (const GateCase& c : GATE_CASES) {
    std::string shown;
    for (const auto& a : c.arguments) shown += "[" + a + "] ";
    SCOPED_TRACE("arguments " + shown);
    const RunOutcome run = run_dapt(c.arguments);
    if (c.banner) {
      expect_banner_and_usage(run.out);
    } else {
      EXPECT_EQ(run.out, USAGE_SCREEN);
    }
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, 0);
  }
}

// With /T the usage screen after options is an error (status 2), as a
// command that asked for a search and named nothing to search; a single
// argument shows the screen with status 0 whatever it is, "/T" too.
TEST(UsageGate, OnlyOptionsWithTestStatus) {
  struct Case {
    std::vector<std::string> arguments;
    bool banner;
    std::string err;
    int status;
  };
  const Case cases[] = {
      {{"/T"}, false, "", 0},
      {{"/t"}, false, "", 0},
      {{"/T", "/T"}, true, "", 2},
      {{"/T", "/X"}, true, "", 2},
      {{"/X", "/T"}, true, "", 2},
      {{"/T", "/H"}, true, "DAPT: /H has no effect without /S.\n", 2},
      {{"/T", "/Q"}, true, "DAPT: unknown parameter \"/Q\" ignored.\n", 2},
      {{"/T", "DATA.BIN"}, true, "", 2},
      {{"/X", "/N"}, true, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const RunOutcome run = run_dapt(c.arguments);
    if (c.banner) {
      expect_banner_and_usage(run.out);
    } else {
      EXPECT_EQ(run.out, USAGE_SCREEN);
    }
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, c.status);
  }
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// The banner and the screen fit a terminal of 25 lines and 80 columns.
// After the seven lines as they are, the command is spelled as it is typed,
// each group of options has its line, which lists every option of the
// group, and an example that uses them below it.
TEST(UsageScreen, FitsAndListsEveryOptionByGroup) {
  const RunOutcome run = run_dapt({});
  const std::vector<std::string> lines = lines_of(run.out);
  EXPECT_LE(lines.size(), 25u);
  for (const std::string& text : lines) EXPECT_LT(text.size(), 80u) << text;
  const std::vector<std::string> after = lines_of(OPTIONS_USAGE);
  for (const std::string& text : after) {
    EXPECT_EQ(text.find("DAPT"), std::string::npos) << text;
  }
  struct Group {
    OptionGroup group;
    std::string title;
    std::vector<std::string> some;  // options it holds today
  };
  const Group groups[] = {
      {OptionGroup::search, "Search:", {"/X", "/P"}},
      {OptionGroup::many_files, "Many files:", {"/S", "/F", "/F0", "/Jn"}},
      {OptionGroup::output, "Output:", {"/L", "/L0", "/N", "/O", "/Cn"}},
      {OptionGroup::limits, "Limits:", {"/Rx", "/Mn"}},
  };
  std::size_t listed = 0;
  for (const Group& g : groups) {
    SCOPED_TRACE(g.title);
    std::size_t at = 0;
    while (at < after.size() && after[at].rfind(g.title, 0) != 0) ++at;
    ASSERT_LT(at + 1, after.size());
    const std::string names = " " + after[at].substr(g.title.size()) + " ";
    for (const std::string& name : g.some) {
      EXPECT_NE(names.find(" " + name + " "), std::string::npos) << name;
    }
    for (const OptionInfo& option : OPTIONS) {
      if (option.group != g.group) continue;
      ++listed;
      const std::string name = std::string(option.name) + std::string(option.argument);
      EXPECT_NE(names.find(" " + name + " "), std::string::npos) << name;
    }
    const std::string& example = after[at + 1];
    EXPECT_EQ(example.rfind("      dapt ", 0), 0u) << example;
    const bool uses_one = std::any_of(g.some.begin(), g.some.end(), [&](const std::string& name) {
      std::string letter = " ";
      letter.append(name, 0, 2);
      return example.find(letter) != std::string::npos;
    });
    EXPECT_TRUE(uses_one) << example;
  }
  EXPECT_EQ(listed, OPTIONS.size());
}

// When standard output cannot be written the usage screen fails too.
TEST(UsageGate, FailedWriteIsReported) {
  const std::vector<std::string> argument_sets[] = {{}, {"DATA.BIN"}, {"/Q", "DATA.BIN"}};
  for (const auto& arguments : argument_sets) {
    SCOPED_TRACE(std::to_string(arguments.size()) + " arguments");
    const RunOutcome run = run_dapt(arguments, to_full_device());
    std::string want_err;
    if (arguments.size() == 2) want_err = "DAPT: unknown parameter \"/Q\" ignored.\n";
    want_err += "DAPT: cannot write output: No space left on device.\n";
    EXPECT_EQ(run.err, want_err);
    EXPECT_EQ(run.status, 1);
  }
}

}  // namespace
}  // namespace dapt::testing
