#include "pattern/pattern_text.hpp"

#include <gtest/gtest.h>

#include <array>
#include <span>
#include <string>
#include <utility>

namespace dapt {
namespace {

struct TextCase {
  std::string text;
  std::size_t bad_pairs;
  std::size_t first_at;  // 0 when there is no bad pair
  std::string first;
  bool unpaired;
  char last;
  std::string suggestion;  // empty: none
};

const TextCase TEXT_CASES[] = {
    // Clean sequences: nothing to say, and no suggestion is even looked for.
    {"7F454C46", 0, 0, "", false, 0, ""},
    {"4D5A????5045", 0, 0, "", false, 0, ""},
    {"=M=Z", 0, 0, "", false, 0, ""},
    {"?,*x= ", 0, 0, "", false, 0, ""},
    {"", 0, 0, "", false, 0, ""},
    // The ways people write bytes, and how to write them instead.
    {"7F 45 4C 46", 3, 3, " 4", true, '6', "7F454C46"},
    {"0x7F 0x45", 3, 1, "0x", true, '5', "7F45"},
    {"\\x7f\\x45", 2, 1, "\\x", false, 0, "7f45"},
    {"\\X7F\\X45", 2, 1, "\\X", false, 0, "7F45"},
    {"0X7f,0X45", 3, 1, "0X", true, '5', "7f45"},
    {"4d-5a-90", 2, 3, "-5", false, 0, "4d5a90"},
    {"4D:5A:90", 2, 3, ":5", false, 0, "4D5A90"},
    {"4D,5A, 90", 3, 3, ",5", true, '0', "4D5A90"},
    {"4D\t5A", 1, 3, "\t5", true, 'A', "4D5A"},
    {"4D 5A ?? ?? 50 45", 4, 3, " 5", true, '5', "4D5A????5045"},
    {"4D 5A ** 50", 3, 3, " 5", true, '0', "4D5A**50"},
    {"=M =Z", 1, 3, " =", true, 'Z', "=M=Z"},
    // "=", "?" and "*" take whatever follows, separators included.
    {"= 41 ", 0, 0, "", true, ' ', "= 41"},
    {"?, 41", 1, 3, " 4", true, '1', "?,41"},
    {"7F  45", 1, 3, "  ", false, 0, "7F45"},
    // The reading must end exactly at the end, with valid pairs only.
    {"4G", 1, 1, "4G", false, 0, ""},
    {"414G", 1, 3, "4G", false, 0, ""},
    {"b.bin", 2, 1, "b.", true, 'n', ""},
    {"/R3", 1, 1, "/R", true, '3', ""},
    {"7F 45 4", 2, 3, " 4", true, '4', ""},
    {"7F454C4", 0, 0, "", true, '4', ""},
    {"4", 0, 0, "", true, '4', ""},
    {" ", 0, 0, "", true, ' ', ""},
    {" , ", 1, 1, " ,", true, ' ', ""},
    {"0x", 1, 1, "0x", false, 0, ""},
    // The user's letter case is kept.
    {"de AD be EF", 3, 3, " A", true, 'F', "deADbeEF"},
};

TEST(PatternText, TableOfCases) {
  for (const TextCase& c : TEXT_CASES) {
    SCOPED_TRACE("text [" + c.text + "]");
    std::array<char, 64> storage{};
    const PatternTextFindings found = describe_pattern_text(c.text, storage);
    EXPECT_EQ(found.bad_pair_count, c.bad_pairs);
    EXPECT_EQ(found.first_bad_pair_at, c.first_at);
    if (c.bad_pairs > 0) {
      EXPECT_EQ(std::string(found.first_bad_pair.data(), 2), c.first);
    }
    EXPECT_EQ(found.unpaired_last, c.unpaired);
    if (c.unpaired) {
      EXPECT_EQ(found.last_character, c.last);
    }
    EXPECT_EQ(std::string(storage.data(), found.suggestion_size), c.suggestion);
    EXPECT_EQ(found.suggestion_pairs, c.suggestion.size() / 2);
  }
}

// The suggestion is written only into the storage given, as many whole
// pairs as fit; its pairs are counted all the same.
TEST(PatternText, SuggestionNeedsRoom) {
  std::array<char, 9> storage{};
  PatternTextFindings found = describe_pattern_text("7F 45 4C 46", storage);
  EXPECT_EQ(std::string(storage.data(), found.suggestion_size), "7F454C46");
  EXPECT_EQ(found.suggestion_pairs, 4u);
  found = describe_pattern_text("7F 45 4C 46 00", storage);
  EXPECT_EQ(std::string(storage.data(), found.suggestion_size), "7F454C46");
  EXPECT_EQ(found.suggestion_pairs, 5u);
  found = describe_pattern_text("7F 45", std::span<char>());
  EXPECT_EQ(found.suggestion_size, 0u);
  EXPECT_EQ(found.suggestion_pairs, 2u);
  // No reading, no pairs.
  found = describe_pattern_text("7F 4", storage);
  EXPECT_EQ(found.suggestion_pairs, 0u);
}

// A text that reads badly, has no reading without separators and follows
// the hex-string form as it stands is noted as such: /X reads it. A clean
// text, one with a suggestion, and one outside the form are not.
TEST(PatternText, HexStringFormIsNoted) {
  const std::pair<const char*, bool> cases[] = {
      {"{ 7F 45 4C 46 }", true},
      {"4D5A[0-300]5045", true},
      {"4D 5A [2] 50 45", true},
      {"(7F|4D)45", true},
      {"( 7F | 4D ) 45", true},
      {"4?5A", true},
      {"~00 41", true},
      {"\"MZ\"", true},
      // Clean, or clean with the separators left out: the plain form's own
      // hint serves.
      {"7F454C46", false},
      {"7F 45 4C 46", false},
      {"4D 5A ?? 50", false},
      // Neither form.
      {"4G", false},
      {"b.bin", false},
      {"{ 4D 5A", false},
      {"4D [9-3] 5A", false},
      {"7F 45 4", false},
      {"{ 4D 5A [15000] 50 45 }", false},  // refused by /X too
  };
  for (const auto& [text, hex] : cases) {
    std::array<char, 64> storage{};
    EXPECT_EQ(describe_pattern_text(text, storage).hex_string, hex) << text;
  }
}

}  // namespace
}  // namespace dapt
