// Every option of the command line, once: its name, the argument it takes,
// the group the usage screen shows it in, and a one-line summary. The usage
// screen, the manual page and the guide's option table are held to this
// list.
#pragma once

#include <array>
#include <string_view>

namespace dapt {

enum class OptionGroup { search, many_files, output, limits };

struct OptionInfo {
  std::string_view name;      // as typed, e.g. "/R", "/F0"
  std::string_view argument;  // what follows the name, e.g. "x", "n"; empty for none
  OptionGroup group;
  std::string_view summary;
};

inline constexpr std::array OPTIONS = {
    OptionInfo{"/R", "x", OptionGroup::limits, "a group ** takes up to x bytes (default 5)"},
    OptionInfo{"/X", "", OptionGroup::search, "read the sequence in the hex-string form"},
    OptionInfo{"/P", "", OptionGroup::search, "search for every sequence of a sequence file"},
    OptionInfo{"/S", "", OptionGroup::many_files,
               "search every file in the tree under a directory"},
    OptionInfo{"/F", "", OptionGroup::many_files, "search the files a list names, one a line"},
    OptionInfo{"/F0", "", OptionGroup::many_files,
               "search the files a list names, each ended by NUL"},
    OptionInfo{"/L", "", OptionGroup::output, "print only the names of files that hold a match"},
    OptionInfo{"/L0", "", OptionGroup::output, "as /L, each name ended by NUL"},
    OptionInfo{"/J", "n", OptionGroup::many_files, "search with n workers"},
    OptionInfo{"/N", "", OptionGroup::output, "print a count of matches per file"},
    OptionInfo{"/M", "n", OptionGroup::limits, "stop each file's search at its n-th match"},
    OptionInfo{"/O", "", OptionGroup::output, "write JSON Lines, one object a line"},
    OptionInfo{"/C", "n", OptionGroup::output,
               "show each match in a hex dump with n bytes around it"},
    OptionInfo{"/B", "n", OptionGroup::limits, "search from offset n (decimal or 0x hex)"},
    OptionInfo{"/E", "n", OptionGroup::limits, "end the search at offset n; no match passes it"},
    OptionInfo{"/A", "n", OptionGroup::limits, "a match starts only at a multiple of n"},
    OptionInfo{"/H", "", OptionGroup::many_files, "with /S, follow links to files and folders"},
    OptionInfo{"/G", "glob", OptionGroup::many_files,
               "search only the names the glob matches (/G!glob: leave them out)"},
    OptionInfo{"/T", "", OptionGroup::output,
               "exit 0 when a match was found, 1 when none, 2 on error"},
};

}  // namespace dapt
