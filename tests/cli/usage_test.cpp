#include <gtest/gtest.h>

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
