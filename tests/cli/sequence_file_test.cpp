// How each line of a sequence file reads.
#include "cli/sequence_file.hpp"

#include <gtest/gtest.h>

#include <string>

namespace dapt {
namespace {

struct LineCase {
  std::string line;
  bool sequence;
  std::string name;
  std::string text;
};

TEST(SequenceFile, EachLineReads) {
  const std::string long_name(64, 'n');
  const LineCase cases[] = {
      {"", false, "", ""},
      {"   \t ", false, "", ""},
      {"\r", false, "", ""},
      {"# a comment", false, "", ""},
      {"  # indented comment", false, "", ""},
      {"4D5A", true, "", "4D5A"},
      {"  4D5A \t\r", true, "", "4D5A"},
      {"mz: 4D5A", true, "mz", "4D5A"},
      {"mz:\t \t4D5A\r", true, "mz", "4D5A"},
      {"a.b_c-9: 4D ?? 5A", true, "a.b_c-9", "4D ?? 5A"},
      {"mz:4D5A", true, "", "mz:4D5A"},  // no blank after the colon
      {"mz: ", true, "", "mz:"},         // blanks at the end are dropped first
      {"m z: 4D", true, "", "m z: 4D"},  // a blank is no name character
      {"m/z: 4D", true, "", "m/z: 4D"},  // nor is "/"
      {": 4D", true, "", ": 4D"},        // a name has at least one character
      {long_name + ": 4D", true, long_name, "4D"},
      {long_name + "n: 4D", true, "", long_name + "n: 4D"},  // 65 characters
      {"4D: 5A", true, "4D", "5A"},
      {"x: # not a comment", true, "x", "# not a comment"},
      {"png: 89 50 4E 47", true, "png", "89 50 4E 47"},
  };
  for (const LineCase& c : cases) {
    const SequenceLine read = read_sequence_line(c.line);
    EXPECT_EQ(read.sequence, c.sequence) << "\"" << c.line << "\"";
    if (!c.sequence) continue;
    EXPECT_EQ(read.name, c.name) << "\"" << c.line << "\"";
    EXPECT_EQ(read.text, c.text) << "\"" << c.line << "\"";
  }
}

}  // namespace
}  // namespace dapt
