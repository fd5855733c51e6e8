// Shared expectations for the end-to-end tests: the usage screen, the banner
// check, and report lines built independently of the tool's formatter.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "cli/option_table.hpp"
#include "support/run_binary.hpp"

namespace dapt::testing {

inline const std::string USAGE =
    "Use:  DAPT [/Rx] file hex_sequence\n"
    "Desc: this  utility  finds all  the occurrences of a hex sequence\n"
    "      in a file; ?? stands for any character and ** for any group\n"
    "      of characters (up to 5,  or the number specified  with /R).\n"
    "      An invalid  hex character is substituted  with ??. For each\n"
    "      match, the sequence and its absolute offset are reported.\n"
    "      To specify a literal character c in hex_sequence use '=c'.\n";

// The options of `group` as its line lists them: each name with its
// argument, in the order of the table, separated by blanks.
inline std::string group_options(OptionGroup group) {
  std::string names;
  for (const OptionInfo& option : OPTIONS) {
    if (option.group != group) continue;
    if (!names.empty()) names += ' ';
    names += std::string(option.name) + std::string(option.argument);
  }
  return names;
}

// The lines after those seven: the command as typed, each group of options
// on a line with an example below it, and where to read more. The groups'
// lines hold every option of the table.
inline const std::string OPTIONS_USAGE =
    "Form: dapt [options] file hex_sequence; the options, by group:\n"
    "Search:     " +
    group_options(OptionGroup::search) +
    "\n"
    "      dapt /X disk.img '{ 4D 5A [0-300] 50 45 }'  # MZ, PE within 300\n"
    "Many files: " +
    group_options(OptionGroup::many_files) +
    "\n"
    "      dapt /S /L fw 7F454C46                      # ELF files under fw\n"
    "Output:     " +
    group_options(OptionGroup::output) +
    "\n"
    "      dapt /C16 app.exe 50450000                  # hex dump, 16 bytes around\n"
    "Limits:     " +
    group_options(OptionGroup::limits) +
    "\n"
    "      dapt /A4096 /M1 disk.img FFD8FF             # cluster starts, 1 match\n"
    "See man dapt for what each option does.\n";

// The whole usage screen.
inline const std::string USAGE_SCREEN = USAGE + OPTIONS_USAGE;

// Checks that `out` is the banner (a title naming DAPT and version 1.0, the
// maker's notice, an empty line) followed by the whole usage screen.
inline void expect_banner_and_usage(const std::string& out) {
  const std::size_t title_end = out.find('\n');
  ASSERT_NE(title_end, std::string::npos) << out;
  const std::string title = out.substr(0, title_end);
  EXPECT_EQ(title.rfind("DAPT", 0), 0u) << title;
  EXPECT_NE(title.find("1.0"), std::string::npos) << title;
  const std::size_t notice_end = out.find('\n', title_end + 1);
  ASSERT_NE(notice_end, std::string::npos) << out;
  EXPECT_GT(notice_end, title_end + 1) << "the maker's notice is empty";
  EXPECT_EQ(out.substr(notice_end + 1), "\n" + USAGE_SCREEN);
}

// A message holds at most 119 characters. A longer one that names a file or
// an option keeps the text around the name whole and loses the middle of
// the name: `name` as it is shown when `room` bytes are left for it (ASCII
// names; the head keeps the odd byte).
inline std::string shortened(const std::string& name, std::size_t room) {
  if (name.size() <= room) return name;
  const std::size_t kept = room - 3;
  std::string shown(name, 0, (kept + 1) / 2);
  shown.append("...");
  shown.append(name, name.size() - kept / 2);
  return shown;
}

// Options that send standard output to a file that is always full.
inline RunOptions to_full_device() {
  RunOptions options;
  options.stdout_path = "/dev/full";
  return options;
}

}  // namespace dapt::testing
