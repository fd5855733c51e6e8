#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "pattern/compiled_pattern.hpp"

namespace dapt {
namespace {

constexpr std::uint8_t G = ANY_GROUP;
constexpr std::uint8_t Q = ANY_BYTE;

struct CompileCase {
  std::string text;
  std::vector<std::uint8_t> elements;
  int star_count;
  bool literal_marker;
};

const CompileCase COMPILE_CASES[] = {
    // Hex pairs in either case, the whole range of byte values.
    {"41", {0x41}, 0, false},
    {"00ff", {0x00, 0xFF}, 0, false},
    {"FF7f", {0xFF, 0x7F}, 0, false},
    {"aBcD", {0xAB, 0xCD}, 0, false},
    {"4D5A**50", {0x4D, 0x5A, G, 0x50}, 1, false},
    // An unpaired last character is dropped; so is a lone one.
    {"", {}, 0, false},
    {"4", {}, 0, false},
    {"414", {0x41}, 0, false},
    {"41*", {0x41}, 0, false},
    {"41=", {0x41}, 0, false},
    // "?" and "*" pairs: the second character is never looked at.
    {"??", {Q}, 0, false},
    {"?Z", {Q}, 0, false},
    {"?4", {Q}, 0, false},
    {"**", {G}, 1, false},
    {"*x", {G}, 1, false},
    {"*4", {G}, 1, false},
    {"41****42", {0x41, G, G, 0x42}, 2, false},
    // "=c" is the byte of c, whatever c is.
    {"=A", {0x41}, 0, false},
    {"==", {0x3D}, 0, false},
    {"= ", {0x20}, 0, false},
    {"=4=1", {0x34, 0x31}, 0, false},
    {"=\xE9", {0xE9}, 0, false},
    // Pairs that are not two hex digits become ANY_BYTE, without a warning.
    {"4G", {Q}, 0, false},
    {"G4", {Q}, 0, false},
    {"0x", {Q}, 0, false},
    {"4=", {Q}, 0, false},
    {"  ", {Q}, 0, false},
    {"41zz42", {0x41, Q, 0x42}, 0, false},
    // The marker bytes written as values are wildcards and are flagged; they
    // never count as stars.
    {"2A", {G}, 0, true},
    {"2a", {G}, 0, true},
    {"3F", {Q}, 0, true},
    {"3f", {Q}, 0, true},
    {"=*", {G}, 0, true},
    {"=?", {Q}, 0, true},
    {"41**2a", {0x41, G, G}, 1, true},
    {"??**4G41", {Q, G, Q, 0x41}, 1, false},
};

TEST(CompilePattern, TableOfCases) {
  for (const CompileCase& c : COMPILE_CASES) {
    SCOPED_TRACE("text \"" + c.text + "\"");
    // Leftovers of an earlier pattern must not survive.
    CompiledPattern pattern;
    pattern.elements.fill(0xEE);
    pattern.element_count = 9;
    pattern.star_count = 4;
    const CompileResult result = compile_pattern(c.text, pattern);
    EXPECT_EQ(result.status, CompileStatus::ok);
    EXPECT_EQ(result.literal_marker, c.literal_marker);
    ASSERT_EQ(pattern.element_count, static_cast<int>(c.elements.size()));
    EXPECT_EQ(pattern.star_count, c.star_count);
    const std::vector<std::uint8_t> got(
        pattern.elements.begin(),
        pattern.elements.begin() + static_cast<std::ptrdiff_t>(c.elements.size()));
    EXPECT_EQ(got, c.elements);
  }
}

// Every pair of characters gives exactly one element. The expectation is
// built from the other side: every byte value written out in hex, each digit
// in either case (by printf), is that value; "=c" is c; "*c" is a group and
// "?c" any byte; every other pair is any byte. The marker values are flagged.
TEST(CompilePattern, EveryPairOfCharacters) {
  struct Want {
    std::uint8_t element = Q;
    bool marker = false;
  };
  std::map<std::string, Want> wanted;
  for (int value = 0; value < 256; ++value) {
    const bool marker = value == G || value == Q;
    char upper[3];
    char lower[3];
    std::snprintf(upper, sizeof upper, "%02X", value);
    std::snprintf(lower, sizeof lower, "%02x", value);
    for (const char first : {upper[0], lower[0]}) {
      for (const char second : {upper[1], lower[1]}) {
        wanted[{first, second}] = {static_cast<std::uint8_t>(value), marker};
      }
    }
  }
  for (int c = 1; c < 256; ++c) {
    const auto byte = static_cast<std::uint8_t>(c);
    wanted[{'=', static_cast<char>(c)}] = {byte, byte == G || byte == Q};
    wanted[{'*', static_cast<char>(c)}] = {G, false};
    wanted[{'?', static_cast<char>(c)}] = {Q, false};
  }
  int literal_pairs = 0;
  for (int first = 1; first < 256; ++first) {
    for (int second = 1; second < 256; ++second) {
      const std::string text{static_cast<char>(first), static_cast<char>(second)};
      const auto found = wanted.find(text);
      const Want want = found == wanted.end() ? Want{} : found->second;
      CompiledPattern pattern;
      const CompileResult result = compile_pattern(text, pattern);
      ASSERT_EQ(pattern.element_count, 1) << first << " " << second;
      ASSERT_EQ(pattern.elements[0], want.element) << first << " " << second;
      ASSERT_EQ(pattern.star_count, first == '*' ? 1 : 0) << first << " " << second;
      ASSERT_EQ(result.literal_marker, want.marker) << first << " " << second;
      if (first != '=' && pattern.elements[0] != Q && pattern.elements[0] != G) ++literal_pairs;
    }
  }
  // Only pairs of hex digits (22 characters each) give a byte, every one of
  // them but the four spellings of the markers 2A and 3F.
  EXPECT_EQ(literal_pairs, 22 * 22 - 4);
}

TEST(CompilePattern, UpTo256PairsAreCompiledMoreAreRefused) {
  struct LengthCase {
    std::string text;
    CompileStatus status;
    int element_count;
  };
  const LengthCase cases[] = {
      {std::string(std::size_t{2} * 256, '4'), CompileStatus::ok, 256},
      // The 513th character is unpaired and dropped: still 256 pairs.
      {std::string(std::size_t{2} * 256 + 1, '4'), CompileStatus::ok, 256},
      {std::string(std::size_t{2} * 257, '4'), CompileStatus::too_long, 0},
      {std::string(std::size_t{2} * 257, '*'), CompileStatus::too_long, 0},
      {std::string(100000, '4'), CompileStatus::too_long, 0},
  };
  for (const LengthCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.text.size()) + " characters of " + c.text.substr(0, 1));
    CompiledPattern pattern;
    const CompileResult result = compile_pattern(c.text, pattern);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(pattern.element_count, c.element_count);
    if (c.status == CompileStatus::ok) {
      EXPECT_EQ(pattern.elements[0], 0x44);
      EXPECT_EQ(pattern.elements[255], 0x44);
    }
  }
  CompiledPattern pattern;
  compile_pattern(std::string(std::size_t{2} * 256, '*'), pattern);
  EXPECT_EQ(pattern.element_count, 256);
  EXPECT_EQ(pattern.star_count, 256);
}

}  // namespace
}  // namespace dapt
