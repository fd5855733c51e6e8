#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "pattern/compiled_pattern.hpp"
#include "support/nearest_fit_matcher.hpp"
#include "support/reference_matcher.hpp"

namespace dapt {
namespace {

// Random patterns of up to 24 elements with at most three runs of groups,
// over texts of up to 48 bytes drawn from a few values so that partial
// matches are common: the matcher agrees with the step-by-step reference.
// The group count and text length keep the backtracking reference fast.
TEST(MatchAtRandom, AgreesWithReferenceOnLongerPatterns) {
  std::mt19937 random(20240601);
  constexpr std::uint8_t TEXT[] = {0x41, 0x42, 0x43, 0x2A, 0x3F};
  constexpr std::uint8_t LITERALS[] = {0x41, 0x42, 0x43};
  CompiledPattern pattern;
  std::vector<std::uint8_t> text(48);
  long matches = 0;
  for (int trial = 0; trial < 60000; ++trial) {
    pattern = CompiledPattern{};
    const int count = static_cast<int>(random() % 25);
    int group_runs = 0;
    for (int e = 0; e < count; ++e) {
      const unsigned pick = random() % 10;
      std::uint8_t element = LITERALS[random() % (trial % 2 == 0 ? 2 : 3)];
      const bool after_group = e > 0 && pattern.elements[e - 1] == ANY_GROUP;
      if (pick < 2) {
        element = ANY_BYTE;
      } else if (pick < 4 && (after_group || group_runs < 3)) {
        element = ANY_GROUP;
        if (!after_group) ++group_runs;
        ++pattern.star_count;
      }
      pattern.elements[e] = element;
    }
    pattern.element_count = count;
    const int length = static_cast<int>(random() % 49);
    for (int b = 0; b < length; ++b) text[b] = TEXT[random() % (trial % 3 == 0 ? 2 : 5)];
    for (int limit = -1; limit <= length; limit += 1 + static_cast<int>(random() % 4)) {
      const auto want = testing::reference_match_at(pattern, text.data(), limit);
      ASSERT_EQ(testing::match_at(pattern, text.data(), limit), want)
          << "trial " << trial << " limit " << limit;
      if (want != 0) ++matches;
    }
  }
  // The cases must include plenty of matches to mean anything.
  EXPECT_GT(matches, 10000);
}

// Long stretches (past one and two 64-bit words of 64 elements) with
// ANY_BYTE inside, at most two group runs, over texts of up to 300 bytes
// that hold near copies of the pattern: the matcher agrees with the
// reference.
TEST(MatchAtRandom, AgreesWithReferenceOnLongStretches) {
  std::mt19937 random(20240602);
  CompiledPattern pattern;
  std::vector<std::uint8_t> text(300);
  long matches = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    pattern = CompiledPattern{};
    const int count = 60 + static_cast<int>(random() % 150);
    const int group_at[2] = {static_cast<int>(random() % count),
                             static_cast<int>(random() % count)};
    for (int e = 0; e < count; ++e) {
      std::uint8_t element = random() % 6 == 0 ? ANY_BYTE : (random() % 5 == 0 ? 0x42 : 0x41);
      if (e > 0 && (e == group_at[0] || e == group_at[1]) && trial % 4 != 0) {
        element = ANY_GROUP;
        ++pattern.star_count;
      }
      pattern.elements[e] = element;
    }
    pattern.element_count = count;
    // The pattern itself with groups of 0 to 5 bytes, and a few bytes
    // changed: near misses and fits.
    std::size_t length = 0;
    for (int e = 0; e < count && length < text.size(); ++e) {
      const std::uint8_t element = pattern.elements[e];
      if (element == ANY_GROUP) {
        for (unsigned g = random() % 6; g > 0 && length < text.size(); --g) text[length++] = 0x43;
      } else {
        text[length++] = element == ANY_BYTE ? 0x42 : element;
      }
    }
    while (length < text.size() && random() % 8 != 0) text[length++] = 0x41;
    for (unsigned flips = random() % 3; flips > 0 && length > 0; --flips) {
      text[random() % length] ^= 0x03;
    }
    for (const auto limit :
         {static_cast<std::ptrdiff_t>(length), static_cast<std::ptrdiff_t>(count),
          static_cast<std::ptrdiff_t>(random() % (length + 1))}) {
      const auto want = testing::reference_match_at(pattern, text.data(), limit);
      ASSERT_EQ(testing::match_at(pattern, text.data(), limit), want)
          << "trial " << trial << " limit " << limit;
      if (want != 0) ++matches;
    }
  }
  EXPECT_GT(matches, 1000);
}

// Every group run sits at its nearest fit, also with many runs and long
// texts, where the reference would take far too long: the result is the
// concatenation of nearest fits found by hand.
TEST(MatchAtRandom, ManyGroupsOverFloodFinishAtOnce) {
  CompiledPattern pattern;
  // 41, then twenty times (group, 41), then group, 42; over 0x41 bytes
  // with a 42 at the end of a 5000-byte text.
  std::string text = "41";
  for (int g = 0; g < 20; ++g) text += "**41";
  text += "**42";
  compile_pattern(text, pattern);
  std::vector<std::uint8_t> bytes(5000, 0x41);
  EXPECT_EQ(testing::match_at(pattern, bytes.data(), 5000), 0);
  bytes.back() = 0x42;
  EXPECT_EQ(testing::match_at(pattern, bytes.data(), 5000), 5000);
  EXPECT_EQ(testing::match_at(pattern, bytes.data(), 4999), 0);
}

}  // namespace
}  // namespace dapt
