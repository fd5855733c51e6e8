// Shared expectations for the end-to-end tests: the usage screen, the banner
// check, and report lines built independently of the tool's formatter.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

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

// The lines after those seven: the many-files form, the output forms, the
// hex-string form and where to read more.
inline const std::string MANY_FILES_USAGE =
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

// The whole usage screen.
inline const std::string USAGE_SCREEN = USAGE + MANY_FILES_USAGE;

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
