#include "cli/usage.hpp"

#include <string_view>

#include "cli/run.hpp"
#include "platform/output.hpp"

namespace dapt {
namespace {

constexpr std::string_view BANNER =
    "DAPT 1.0 (2026) - find every occurrence of a hex sequence in a file\n"
    "Copyright (c) 2026 the dapt developers; free to use, copy and change.\n"
    "\n";

constexpr std::string_view USAGE =
    "Use:  DAPT [/Rx] file hex_sequence\n"
    "Desc: this  utility  finds all  the occurrences of a hex sequence\n"
    "      in a file; ?? stands for any character and ** for any group\n"
    "      of characters (up to 5,  or the number specified  with /R).\n"
    "      An invalid  hex character is substituted  with ??. For each\n"
    "      match, the sequence and its absolute offset are reported.\n"
    "      To specify a literal character c in hex_sequence use '=c'.\n";

// After the screen above: the many-files form, the output forms, the
// hex dump, the hex-string form and where to read more.
constexpr std::string_view MANY_FILES_USAGE =
    "Many: DAPT [/Rx] [/S] [/F | /F0] [/L | /L0] [/Jn] file hex_sequence\n"
    "      /S searches every file in the tree under the directory file,\n"
    "      /F the files that file lists one a line (/F0: ended by NUL),\n"
    "      /L prints only the names of the files that hold the sequence\n"
    "      (/L0: ended by NUL), /Jn searches with n workers.\n"
    "      /H follows links; /Gglob searches only the names a glob\n"
    "      matches (/G!glob: all but those); /T exits 0 found, 1 none,\n"
    "      2 on error.\n"
    "Out:  /N prints a count per file, /Mn stops each file's search at\n"
    "      its n-th match, /O writes JSON Lines (one object a line).\n"
    "Dump: DAPT /Cn [...] file hex_sequence shows each match in rows\n"
    "      of a hex dump, with n bytes (0 to 4096) before and after it.\n"
    "Hex:  DAPT /X [...] file hex_string, such as { 4D 5A [0-300] 50\n"
    "      45 } or { (7F | 4D) 4? ~00 \"text\" }.\n"
    "Sets: DAPT /P [...] file sequence_file searches for the sequence\n"
    "      of every line (NAME: SEQUENCE) in one pass; to carve a disk:\n"
    "      printf 'png: 89504E47\\njpg: FFD8FF\\n' | DAPT /P disk.img -\n"
    "      See man dapt.\n";

}  // namespace

void show_banner() {
  (void)platform::output_text(BANNER);
}

std::optional<int> show_usage_and_exit(int count) {
  if (count == 1) show_banner();
  if (count >= 3) return std::nullopt;
  (void)platform::output_text(USAGE);
  (void)platform::output_text(MANY_FILES_USAGE);
  return exit_status({});
}

}  // namespace dapt
