/*
 * Builds and writes the texts shown when the program is started with too few arguments or asked
 * for its version. The usage gate writes fixed text first, then a screen assembled on each call by
 * matching the option table against a small table of groups. Write results are dropped on the
 * spot; the status returned at the end comes from exit_status, which reports a failed standard
 * output.
 */
#include "cli/usage.hpp"

#include <string>
#include <string_view>

#include "cli/option_table.hpp"
#include "cli/run.hpp"
#include "platform/output.hpp"

#ifndef DAPT_VERSION
#error "DAPT_VERSION is set by the build from the project's version"
#endif

namespace dapt {
namespace {

constexpr std::string_view BANNER =
    "DAPT 1.0 (2026) - find every occurrence of a hex sequence in a file\n"
    "Copyright (c) 2026 the dapt developers; free to use, copy and change.\n"
    "\n";

// The 5 is plain text and has to agree with DEFAULT_MAX_GROUP.
constexpr std::string_view USAGE =
    "Use:  DAPT [/Rx] file hex_sequence\n"
    "Desc: this  utility  finds all  the occurrences of a hex sequence\n"
    "      in a file; ?? stands for any character and ** for any group\n"
    "      of characters (up to 5,  or the number specified  with /R).\n"
    "      An invalid  hex character is substituted  with ??. For each\n"
    "      match, the sequence and its absolute offset are reported.\n"
    "      To specify a literal character c in hex_sequence use '=c'.\n";

// After the screen above: the command as it is typed, then each group of
// options on a line of its own (from the table, so that every option is
// there) with an example below it.
struct GroupLines {
  OptionGroup group;
  std::string_view title;    // padded to the width of the longest
  std::string_view example;  // a command and what it finds
};

// Row order is screen order. An option whose group has no row here is left out of the screen, so a
// new OptionGroup needs a row.
constexpr GroupLines GROUP_LINES[] = {
    {OptionGroup::search,
     "Search:     ", "dapt /X disk.img '{ 4D 5A [0-300] 50 45 }'  # MZ, PE within 300"},
    {OptionGroup::many_files,
     "Many files: ", "dapt /S /L fw 7F454C46                      # ELF files under fw"},
    {OptionGroup::output,
     "Output:     ", "dapt /C16 app.exe 50450000                  # hex dump, 16 bytes around"},
    {OptionGroup::limits,
     "Limits:     ", "dapt /A4096 /M1 disk.img FFD8FF             # cluster starts, 1 match"},
};

constexpr std::string_view EXAMPLE_INDENT = "      ";
constexpr std::string_view FORM =
    "Form: dapt [options] file hex_sequence; the options, by group:\n";
constexpr std::string_view MORE = "See man dapt for what each option does.\n";

std::string options_screen() {
  std::string screen(FORM);
  for (const GroupLines& lines : GROUP_LINES) {
    screen += lines.title;
    // Reset for each group: the blank goes before every option but the first, so no line ends in
    // one.
    bool first = true;
    for (const OptionInfo& option : OPTIONS) {
      if (option.group != lines.group) continue;
      if (!first) screen += ' ';
      first = false;
      screen += option.name;
      screen += option.argument;
    }
    screen += '\n';
    screen += EXAMPLE_INDENT;
    screen += lines.example;
    screen += '\n';
  }
  screen += MORE;
  return screen;
}

}  // namespace

void show_banner() {
  (void)platform::output_text(BANNER);
}

std::optional<int> show_usage_and_exit(int count) {
  if (count == 1) show_banner();
  // Counts below 3 fall through to the usage text: 1 has had the banner by now, 2 goes without it.
  if (count >= 3) return std::nullopt;
  (void)platform::output_text(USAGE);
  (void)platform::output_text(options_screen());
  return exit_status({});
}

// DAPT_VERSION must be a string literal, since it is joined to its neighbours at compile time.
int show_version() {
  (void)platform::output_text("dapt " DAPT_VERSION "\n");
  return exit_status({});
}

}  // namespace dapt
