#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "pattern/compiled_pattern.hpp"
#include "support/reference_matcher.hpp"

namespace dapt {
namespace {

constexpr std::uint8_t G = ANY_GROUP;
constexpr std::uint8_t Q = ANY_BYTE;

CompiledPattern pattern_of(const std::vector<std::uint8_t>& elements) {
  CompiledPattern pattern;
  for (std::uint8_t e : elements) {
    pattern.elements[static_cast<std::size_t>(pattern.element_count++)] = e;
    if (e == G) ++pattern.star_count;
  }
  return pattern;
}

std::string describe(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  for (std::uint8_t b : bytes) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02X ", b);
    text += hex;
  }
  return text;
}

struct MatchCase {
  std::vector<std::uint8_t> elements;
  std::vector<std::uint8_t> text;
  std::ptrdiff_t limit;
  std::ptrdiff_t length;
};

// Elements are written by value; G is a group, Q any one byte. The text is
// exactly `limit` bytes long where the limit is positive, so reading past it
// shows up under the address sanitizer.
const MatchCase MATCH_CASES[] = {
    // The group takes as few bytes as it can: the nearest 42 wins.
    {{0x41, G, 0x42}, {0x41, 0x78, 0x78, 0x42}, 4, 4},
    {{0x41, G, 0x42}, {0x41, 0x42}, 2, 2},
    {{0x41, G, 0x42}, {0x41, 0x78, 0x42, 0x78, 0x42}, 5, 3},
    // The limit hides the 42 that would end the match.
    {{0x41, G, 0x42}, {0x41, 0x78, 0x78}, 3, 0},
    // A trailing group takes every byte up to the limit.
    {{0x41, G}, {0x41, 0x41, 0x78, 0x78, 0x78, 0x78, 0x78}, 7, 7},
    {{0x41, G}, {0x41, 0x41, 0x78}, 3, 3},
    {{0x41, G}, {0x41}, 1, 1},
    {{G}, {0x78}, 1, 1},
    {{G, G, G}, {0x78, 0x78}, 2, 2},
    // A leading group runs up to the first place where the rest fits.
    {{G, 0x41}, {0x78, 0x78, 0x41}, 3, 3},
    {{G, 0x41, 0x42}, {0x41, 0x41, 0x78, 0x41, 0x42}, 5, 5},
    // ANY_BYTE elements after a group set its least length.
    {{0x41, G, Q, 0x42}, {0x41, 0x42}, 2, 0},
    {{0x41, G, Q, 0x42}, {0x41, 0x78, 0x42}, 3, 3},
    {{0x41, G, Q, 0x42}, {0x41, 0x78, 0x78, 0x42}, 4, 4},
    {{0x41, G, Q, 0x42}, {0x41, 0x42, 0x42}, 3, 3},
    {{0x41, G, Q, Q}, {0x41, 0x78}, 2, 0},
    {{0x41, G, Q, Q}, {0x41, 0x78, 0x78, 0x78, 0x78}, 5, 5},
    // Two groups, each as short as it can be.
    {{0x41, G, 0x42, G, 0x43}, {0x41, 0x78, 0x42, 0x78, 0x78, 0x42, 0x43}, 7, 7},
    // A failure after the first fit widens the group.
    {{0x41, G, 0x42, 0x43}, {0x41, 0x42, 0x78, 0x42, 0x43}, 5, 5},
    {{0x41, G, 0x42, G, 0x43, 0x44}, {0x41, 0x42, 0x43, 0x42, 0x43, 0x44}, 6, 6},
    // A run of groups matches like one.
    {{0x41, G, G, 0x42}, {0x41, 0x78, 0x78, 0x42}, 4, 4},
    {{0x41, G, G, 0x42}, {0x41, 0x42}, 2, 2},
    // A group, ANY_BYTE elements, then a group: the second acts as a group.
    {{0x41, G, Q, Q, G}, {0x41, 0x42, 0x43}, 3, 3},
    {{0x41, G, Q, Q, G}, {0x41, 0x42}, 2, 0},
    {{G, Q, G, 0x41}, {0x78, 0x41}, 2, 2},
    {{0x41, G, Q, G, 0x42}, {0x41, 0x78, 0x78, 0x42}, 4, 4},
    // ANY_BYTE elements need a byte each within the limit.
    {{Q, Q}, {0x00, 0xFF}, 2, 2},
    {{Q, Q}, {0x00}, 1, 0},
    // Literal bytes, including the text bytes that equal the markers.
    {{0x41, 0x42}, {0x41, 0x42}, 2, 2},
    {{0x41, 0x42}, {0x41, 0x43}, 2, 0},
    {{0x41, 0x42}, {0x41}, 1, 0},
    {{0x41, G, 0x42}, {0x41, 0x2A, 0x3F, 0x42}, 4, 4},
    {{0x41, Q, 0x42}, {0x41, 0x2A, 0x42}, 3, 3},
    // An empty pattern, and a match of zero bytes, count as no match.
    {{}, {0x41}, 1, 0},
    {{}, {}, 0, 0},
    // A limit of zero or below looks at nothing.
    {{G}, {}, 0, 0},
    {{G}, {}, -1, 0},
    {{0x41, G}, {}, -5, 0},
    {{Q}, {}, 0, 0},
};

TEST(MatchAt, TableOfCases) {
  for (const MatchCase& c : MATCH_CASES) {
    const CompiledPattern pattern = pattern_of(c.elements);
    SCOPED_TRACE("elements " + describe(c.elements) + "text " + describe(c.text) + "limit " +
                 std::to_string(c.limit));
    // The text sits at the end of its own allocation: any read at or past
    // the limit is caught by the address sanitizer.
    ASSERT_EQ(static_cast<std::ptrdiff_t>(c.text.size()), std::max<std::ptrdiff_t>(c.limit, 0));
    std::vector<std::uint8_t> text(c.text);
    const std::uint8_t* bytes = text.empty() ? nullptr : text.data();
    EXPECT_EQ(match_at(pattern, bytes, c.limit), c.length);
    EXPECT_EQ(testing::reference_match_at(pattern, bytes, c.limit), c.length);
  }
}

// The exhaustive comparison with the step-by-step reference: every pattern
// of up to 5 elements over {41, 42, ANY_BYTE, ANY_GROUP}, every text of 8
// bytes over {41, 42, 78, 2A}, every limit from -1 to 8. Texts of exactly 8
// bytes cover every shorter text: no byte at or past the limit may change the
// result. Split by pattern length and leading elements so that the shards
// run in parallel.
constexpr std::uint8_t EXHAUSTIVE_ELEMENTS[] = {0x41, 0x42, Q, G};
constexpr std::uint8_t EXHAUSTIVE_TEXT[] = {0x41, 0x42, 0x78, 0x2A};
constexpr int ALPHABET = 4;
constexpr int MAX_ELEMENTS = 5;
constexpr int TEXT_LENGTH = 8;

struct Shard {
  int length;         // elements in every pattern of the shard
  int prefix_length;  // leading elements fixed for the shard
  int prefix_code;    // those elements, base ALPHABET, first element lowest
};

void PrintTo(const Shard& shard, std::ostream* out) {
  *out << shard.length << " elements, leading code " << shard.prefix_code << " of "
       << shard.prefix_length;
}

std::vector<Shard> all_shards() {
  std::vector<Shard> shards;
  for (int length = 0; length <= MAX_ELEMENTS; ++length) {
    const int prefix_length = length <= 3 ? 0 : length - 3;
    int prefixes = 1;
    for (int e = 0; e < prefix_length; ++e) prefixes *= ALPHABET;
    for (int code = 0; code < prefixes; ++code) shards.push_back({length, prefix_length, code});
  }
  return shards;
}

std::string shard_name(const ::testing::TestParamInfo<Shard>& info) {
  static constexpr const char* NAMES[] = {"41", "42", "Q", "G"};
  std::string name = "k";
  name += std::to_string(info.param.length);
  if (info.param.prefix_length > 0) name += "_";
  for (int e = 0, c = info.param.prefix_code; e < info.param.prefix_length; ++e, c /= ALPHABET) {
    name += NAMES[c % ALPHABET];
  }
  return name;
}

class MatchAtExhaustive : public ::testing::TestWithParam<Shard> {};

TEST_P(MatchAtExhaustive, AgreesWithReference) {
  const Shard shard = GetParam();
  const int free_length = shard.length - shard.prefix_length;
  int suffixes = 1;
  for (int e = 0; e < free_length; ++e) suffixes *= ALPHABET;
  int texts = 1;
  for (int b = 0; b < TEXT_LENGTH; ++b) texts *= ALPHABET;

  // Apart from the reference: a pattern of k >= 1 elements without a group
  // matches, k bytes long, where the limit is at least k and each literal
  // element meets its byte (each text byte takes every value of the alphabet
  // once); so many of its (text, limit) cases match.
  long matched = 0;
  long expected_matches = 0;
  std::uint8_t text[TEXT_LENGTH];
  for (int suffix = 0; suffix < suffixes; ++suffix) {
    std::vector<std::uint8_t> elements;
    for (int e = 0, c = shard.prefix_code; e < shard.prefix_length; ++e, c /= ALPHABET) {
      elements.push_back(EXHAUSTIVE_ELEMENTS[c % ALPHABET]);
    }
    for (int e = 0, c = suffix; e < free_length; ++e, c /= ALPHABET) {
      elements.push_back(EXHAUSTIVE_ELEMENTS[c % ALPHABET]);
    }
    const CompiledPattern pattern = pattern_of(elements);
    const bool has_group = std::find(elements.begin(), elements.end(), G) != elements.end();
    const int k = shard.length;
    if (!has_group && k >= 1) {
      long free_texts = 1;
      for (int b = k; b < TEXT_LENGTH; ++b) free_texts *= ALPHABET;
      for (const std::uint8_t e : elements) free_texts *= e == Q ? ALPHABET : 1;
      expected_matches += (TEXT_LENGTH - k + 1) * free_texts;
    }
    for (int code = 0; code < texts; ++code) {
      for (int b = 0, c = code; b < TEXT_LENGTH; ++b, c /= ALPHABET) {
        text[b] = EXHAUSTIVE_TEXT[c % ALPHABET];
      }
      for (std::ptrdiff_t limit = -1; limit <= TEXT_LENGTH; ++limit) {
        const auto want = testing::reference_match_at(pattern, text, limit);
        const auto got = match_at(pattern, text, limit);
        if (got != want) {
          FAIL() << "elements " << describe(elements) << "text "
                 << describe({text, text + TEXT_LENGTH}) << "limit " << limit << ": got " << got
                 << ", reference " << want;
        }
        if (!has_group && k >= 1 && got == k) ++matched;
      }
    }
  }
  EXPECT_EQ(matched, expected_matches);
}

INSTANTIATE_TEST_SUITE_P(Shards, MatchAtExhaustive, ::testing::ValuesIn(all_shards()), shard_name);

}  // namespace
}  // namespace dapt
