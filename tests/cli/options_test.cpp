#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli_support.hpp"
#include "support/run_binary.hpp"

namespace dapt::testing {
namespace {

struct OptionCase {
  std::vector<std::string> before;  // arguments before the file name
  std::vector<std::string> after;   // arguments after the pattern
  std::string pattern;
  int match_length;  // of the one match at offset 0; 0 for none
  std::string warnings;
};

// A 41 followed by 299 zero bytes. With the pattern 41** the one match
// covers W = max_group + 2 bytes, so its length shows what /R set.
const std::string CONTENTS = "A" + std::string(299, '\0');

const OptionCase OPTION_CASES[] = {
    {{}, {}, "41**", 7, ""},  // default 5
    {{"/R3"}, {}, "41**", 5, ""},
    {{"/r12"}, {}, "41**", 14, ""},
    {{"/R199"}, {}, "41**", 201, ""},
    {{"/R200"}, {}, "41**", 202, ""},
    // A number above the limit is cut to it, with a word.
    {{"/R201"}, {}, "41**", 202, "DAPT: \"/R201\" is taken as /R200.\n"},
    {{"/R" + std::string(40, '9')},
     {},
     "41**",
     202,
     "DAPT: \"/R" + std::string(40, '9') + "\" is taken as /R200.\n"},
    {{"/R+7"}, {}, "41**", 9, ""},
    {{"/R 7"}, {}, "41**", 9, ""},
    // The number ends where its digits end; what follows is dropped, with a
    // word.
    {{"/R7x"}, {}, "41**", 9, "DAPT: \"/R7x\" is taken as /R7.\n"},
    {{"/R7 "}, {}, "41**", 9, "DAPT: \"/R7 \" is taken as /R7.\n"},
    // No digits at all give 0: the group may take one byte. Only /R alone
    // says nothing.
    {{"/R"}, {}, "41**", 2, ""},
    {{"/Rabc"}, {}, "41**", 2, "DAPT: \"/Rabc\" is taken as /R0.\n"},
    {{"/R-"}, {}, "41**", 2, "DAPT: \"/R-\" is taken as /R0.\n"},
    {{"/R0"}, {}, "41**", 2, ""},
    // Negative values stay negative and shrink the window: W = 1, then 0.
    {{"/R-1"}, {}, "41**", 1, ""},
    {{"/R-2"}, {}, "41**", 0, ""},
    {{"/R-3"}, {}, "41**", 0, ""},
    {{"/R-99999999999999999999"}, {}, "41**", 0, ""},
    // Two groups and the lowest max_group: W must not wrap round to 3.
    {{"/R-99999999999999999999"}, {}, "****41", 0, ""},
    {{"/R-2147483648"}, {}, "****41", 0, ""},
    // The last /R wins; unknown options warn and change nothing.
    {{"/R3", "/R8"}, {}, "41**", 10, ""},
    {{"/R500", "/R8"}, {}, "41**", 10, "DAPT: \"/R500\" is taken as /R200.\n"},
    {{"/Q", "/R3"}, {}, "41**", 5, "DAPT: unknown parameter \"/Q\" ignored.\n"},
    // /J is read like /R and kept within 1 to 256; /J alone gives 1 without
    // a word. The warnings come in the order of the options.
    {{"/J0"}, {}, "41**", 7, "DAPT: \"/J0\" is taken as /J1.\n"},
    {{"/j-2"}, {}, "41**", 7, "DAPT: \"/j-2\" is taken as /J1.\n"},
    {{"/J1", "/J256", "/J"}, {}, "41**", 7, ""},
    {{"/J1", "/Jx", "/J4x"},
     {},
     "41**",
     7,
     "DAPT: \"/Jx\" is taken as /J1.\nDAPT: \"/J4x\" is taken as /J4.\n"},
    {{"/J999", "/Q", "/R300"},
     {},
     "41**",
     202,
     "DAPT: \"/J999\" is taken as /J256.\nDAPT: unknown parameter \"/Q\" ignored.\n"
     "DAPT: \"/R300\" is taken as /R200.\n"},
    {{"/xR3", "/Q1", "/r1"},
     {},
     "41**",
     3,
     "DAPT: unknown parameter \"/xR3\" ignored.\nDAPT: unknown parameter \"/Q1\" ignored.\n"},
    // After the file name nothing is an option, and every argument past the
    // pattern is ignored, with a word.
    {{}, {"/R3"}, "41**", 7, "DAPT: 1 argument after the hex sequence is ignored.\n"},
    {{}, {"/X"}, "41**", 7, "DAPT: 1 argument after the hex sequence is ignored.\n"},
    {{}, {"42", "/R1", "x"}, "41**", 7, "DAPT: 3 arguments after the hex sequence are ignored.\n"},
};

TEST(Options, MaxGroupAndUnknownParameters) {
  TempDir dir;
  // An absolute path: a name with a further "/" is never an option.
  const std::string file = dir.write_file("data.bin", CONTENTS);
  ASSERT_EQ(file[0], '/');
  for (const OptionCase& c : OPTION_CASES) {
    std::vector<std::string> arguments = c.before;
    arguments.push_back(file);
    arguments.push_back(c.pattern);
    arguments.insert(arguments.end(), c.after.begin(), c.after.end());
    std::string shown;
    for (const auto& a : arguments) shown += "[" + a + "] ";
    SCOPED_TRACE("arguments " + shown);
    const RunOutcome run = run_dapt(arguments);
    if (c.match_length == 0) {
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, c.warnings + "DAPT: hex sequence not found.\n");
    } else {
      EXPECT_EQ(run.out, report_line(0, CONTENTS.substr(0, c.match_length)));
      EXPECT_EQ(run.err, c.warnings + "DAPT: 1 occurrences found.\n");
    }
    EXPECT_EQ(run.status, 0);
  }
}

// An argument that begins with "/" and holds no further "/" is an option
// when it is one of the tool's options or names nothing on disk. One that
// names an existing entry is the file argument, and option reading stops
// there. (Such names lie in the root directory: these use entries that
// every system has.)
TEST(Options, SlashArgumentThatNamesAnEntryIsTheFile) {
  const auto not_found = [](const std::string& name) {
    return "DAPT: file " + name + " not found.\nDAPT: \"" + name +
           "\" is a directory; /S searches the files under it.\n";
  };
  struct Case {
    std::vector<std::string> arguments;
    std::string err;
  };
  std::vector<Case> cases = {
      {{"/tmp", "41"}, not_found("/tmp")},
      {{"/R3", "/tmp", "41"}, not_found("/tmp")},
      {{"/", "41"}, not_found("/")},
      // The many-files mode takes it the same way.
      {{"/L", "/tmp", "41"}, not_found("/tmp")},
      // After the file argument nothing is an option.
      {{"/tmp", "/R3", "41"},
       "DAPT: \"/R3\" is read as the hex sequence; options come before the file name.\n"
       "DAPT: 1 argument after the hex sequence is ignored.\n" +
           not_found("/tmp")},
  };
  // An option letter followed by more than a number is a name when it
  // names something.
  if (std::filesystem::is_directory("/root")) {
    cases.push_back({{"/root", "41"}, not_found("/root")});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[0] + " " + c.arguments[1]);
    const RunOutcome run = run_dapt(c.arguments);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, 1);
  }
}

// The composition area holds 119 characters: a longer message loses the
// middle of the option or name in it, and the line still ends with the text
// after it and the full stop.
TEST(Options, LongMessagesAreShortened) {
  TempDir dir;
  const std::string file = dir.write_file("a.bin", "A");
  struct Case {
    std::size_t option_length;
    std::string line;
  };
  // "unknown parameter \"" is 19 characters and "\" ignored" 9: 91 are left
  // for the option.
  const auto option_of = [](std::size_t length) {
    std::string option(length, 'X');
    option[0] = '/';
    return option;
  };
  const Case cases[] = {
      {91, "DAPT: unknown parameter \"" + option_of(91) + "\" ignored.\n"},
      {92, "DAPT: unknown parameter \"/" + std::string(43, 'X') + "..." + std::string(44, 'X') +
               "\" ignored.\n"},
      {100, "DAPT: unknown parameter \"" + shortened(option_of(100), 91) + "\" ignored.\n"},
      {1000, "DAPT: unknown parameter \"" + shortened(option_of(1000), 91) + "\" ignored.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("option of " + std::to_string(c.option_length) + " characters");
    std::string option(c.option_length, 'X');
    option[0] = '/';
    const RunOutcome run = run_dapt({option, file, "41"});
    EXPECT_EQ(run.out, "000000: 41 \n");
    EXPECT_EQ(run.err, c.line + "DAPT: 1 occurrences found.\n");
    EXPECT_EQ(run.status, 0);
  }

  // The longest file names are shortened the same way.
  const std::string missing = dir.path() + "/" + std::string(200, 'm');
  const RunOutcome run = run_dapt({missing, "41"});
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "DAPT: file " + shortened(missing, 104) + " not found.\n");
  EXPECT_EQ(run.status, 1);
}

}  // namespace
}  // namespace dapt::testing
