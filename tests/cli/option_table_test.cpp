// Every option of the tool's table is described in the three places a person
// reads about options: the manual page's OPTIONS section, the usage screen
// and the guide's option table. An option added to the table and not to one
// of them, or renamed in one of them, fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/arguments.hpp"
#include "cli/option_table.hpp"
#include "cli/source_file.hpp"
#include "support/dump_reference.hpp"
#include "support/run_binary.hpp"

namespace dapt::testing {
namespace {

bool is_word_character(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

// `text` holds the option as typed: its name, then its argument or a
// character that cannot continue a name ("/F" is not found in "/F0").
bool mentions(std::string_view text, const OptionInfo& option) {
  for (std::size_t at = text.find(option.name); at != std::string_view::npos;
       at = text.find(option.name, at + 1)) {
    const std::string_view after = text.substr(at + option.name.size());
    if (after.empty() || !is_word_character(after.front())) return true;
    if (!option.argument.empty() && after.starts_with(option.argument) &&
        (after.size() == option.argument.size() ||
         !is_word_character(after[option.argument.size()]))) {
      return true;
    }
  }
  return false;
}

// The names the manual page's OPTIONS section gives an entry of its own: the
// line after ".TP" (or ".TQ"), as ".B /S" or ".BI /R n".
std::vector<std::string> manual_entries() {
  std::vector<std::string> entries;
  bool in_options = false;
  bool after_tag = false;
  for (const std::string& line : lines_of(source_file("doc/dapt.1"))) {
    if (line.starts_with(".SH")) in_options = line == ".SH OPTIONS";
    if (!in_options) continue;
    if (after_tag && (line.starts_with(".B ") || line.starts_with(".BI "))) {
      std::istringstream words(line);
      std::string macro;
      std::string name;
      words >> macro >> name;
      entries.push_back(name);
    }
    after_tag = line == ".TP" || line == ".TQ";
  }
  return entries;
}

// The first cell of each row of the guide's option table, the table under
// the heading "Options at a glance": "`/Rx`" gives "/Rx".
std::vector<std::string> guide_rows() {
  std::vector<std::string> rows;
  bool in_table = false;
  for (const std::string& line : lines_of(source_file("doc/GUIDE.md"))) {
    if (line.starts_with("#")) in_table = line.ends_with("Options at a glance");
    if (!in_table || !line.starts_with("| `")) continue;
    const std::size_t end = line.find('`', 3);
    if (end != std::string::npos) rows.push_back(line.substr(3, end - 3));
  }
  return rows;
}

TEST(OptionTable, EveryOptionHasAManualPageEntry) {
  const std::vector<std::string> entries = manual_entries();
  ASSERT_FALSE(entries.empty()) << "no entries found under .SH OPTIONS in doc/dapt.1";
  for (const OptionInfo& option : OPTIONS) {
    bool found = false;
    for (const std::string& entry : entries) found = found || entry == option.name;
    EXPECT_TRUE(found) << "doc/dapt.1 has no entry (.TP, then .B or .BI " << option.name
                       << ") under OPTIONS";
  }
}

TEST(OptionTable, EveryOptionIsOnTheUsageScreen) {
  const RunOutcome run = run_dapt({"x"});
  ASSERT_EQ(run.status, 0);
  for (const OptionInfo& option : OPTIONS) {
    EXPECT_TRUE(mentions(run.out, option))
        << "the usage screen (dapt with one argument) does not show " << option.name
        << option.argument << "\n"
        << run.out;
  }
}

TEST(OptionTable, EveryOptionHasARowInTheGuide) {
  const std::vector<std::string> rows = guide_rows();
  ASSERT_FALSE(rows.empty()) << "no table under \"Options at a glance\" in doc/GUIDE.md";
  for (const OptionInfo& option : OPTIONS) {
    const std::string typed = std::string(option.name) + std::string(option.argument);
    bool found = false;
    for (const std::string& row : rows) found = found || row == typed;
    EXPECT_TRUE(found) << "doc/GUIDE.md's option table has no row | `" << typed << "` |";
  }
}

// And the other way: what the manual page and the guide list as options is
// in the table, so a renamed option does not live on in the documents.
TEST(OptionTable, TheDocumentsListNoOptionTheTableLacks) {
  for (const std::string& entry : manual_entries()) {
    if (entry == "/r" || entry == "/") continue;  // /R in lower case; "/ other"
    bool known = false;
    for (const OptionInfo& option : OPTIONS) known = known || entry == option.name;
    EXPECT_TRUE(known) << "doc/dapt.1 lists " << entry << ", which the option table lacks";
  }
  for (const std::string& row : guide_rows()) {
    bool known = false;
    for (const OptionInfo& option : OPTIONS) {
      known = known || row == std::string(option.name) + std::string(option.argument);
    }
    EXPECT_TRUE(known) << "doc/GUIDE.md's option table lists " << row
                       << ", which the option table lacks";
  }
}

// The options the command line reads are the table's, both ways: every
// entry is read in either case, alone and with the argument the table
// shows; and every "/" with a character, or with a character and "0", that
// is read as an option is an entry of the table, or the letter of one that
// takes an argument ("/R0", "/G0").
TEST(OptionTable, TheCommandLineReadsTheTableAndNoOtherOption) {
  for (const OptionInfo& option : OPTIONS) {
    std::string lower(option.name);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string with_argument(option.name);
    if (!option.argument.empty()) with_argument += option.argument == "glob" ? "*.bin" : "3";
    for (const std::string& typed : {std::string(option.name), lower, with_argument}) {
      Settings settings;
      EXPECT_TRUE(take_option(typed.c_str(), settings)) << typed << " is in the table, not read";
    }
  }
  const auto in_table = [](const std::string& typed) {
    return std::ranges::any_of(OPTIONS, [&](const OptionInfo& option) {
      return typed == option.name || (!option.argument.empty() && typed.starts_with(option.name));
    });
  };
  int read = 0;
  for (int c = '!'; c <= '~'; ++c) {
    const std::string letter(1, static_cast<char>(std::toupper(c)));
    for (const std::string& typed : {"/" + letter, "/" + letter + "0"}) {
      Settings settings;
      const bool taken = take_option(typed.c_str(), settings);
      EXPECT_EQ(taken, in_table(typed)) << typed;
      read += taken ? 1 : 0;
    }
  }
  EXPECT_GE(read, static_cast<int>(OPTIONS.size()));
}

// The same on the command line as a whole: no option of the table, in the
// form the usage screen shows it, is an unknown parameter.
TEST(OptionTable, NoOptionOfTheTableIsUnknown) {
  TempDir dir;
  const std::string file = dir.write_file("f.bin", "xxMZ");
  for (const OptionInfo& option : OPTIONS) {
    std::string typed(option.name);
    if (option.argument == "glob") {
      typed += "*.bin";
    } else if (!option.argument.empty()) {
      typed += "2";
    }
    const RunOutcome run = run_dapt({typed, file, "4D5A"});
    EXPECT_EQ(run.err.find("unknown parameter"), std::string::npos) << typed << ": " << run.err;
  }
}

}  // namespace
}  // namespace dapt::testing
