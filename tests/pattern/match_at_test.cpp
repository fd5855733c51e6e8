#include <gtest/gtest.h>

#include <vector>

#include "pattern/compiled_pattern.hpp"
#include "support/reference_matcher.hpp"

namespace dapt {
namespace {

// Every pattern of up to 5 elements over {41, 42, ANY_BYTE, ANY_GROUP},
// every text of up to 8 bytes over {41, 42, 78, 2A}, every limit from -1 to
// 9: the matcher agrees with the step-by-step reference.
TEST(MatchAtExhaustive, AgreesWithReference) {
  constexpr std::uint8_t ELEMENTS[] = {0x41, 0x42, ANY_BYTE, ANY_GROUP};
  constexpr std::uint8_t TEXT[] = {0x41, 0x42, 0x78, 0x2A};
  CompiledPattern pattern;
  std::uint8_t text[8];
  long checked = 0;
  for (int k = 0; k <= 5; ++k) {
    int pattern_codes = 1;
    for (int e = 0; e < k; ++e) pattern_codes *= 4;
    for (int pc = 0; pc < pattern_codes; ++pc) {
      pattern = CompiledPattern{};
      for (int e = 0, c = pc; e < k; ++e, c /= 4) pattern.elements[e] = ELEMENTS[c % 4];
      pattern.element_count = k;
      for (int len = 0; len <= 8; ++len) {
        int text_codes = 1;
        for (int b = 0; b < len; ++b) text_codes *= 4;
        for (int tc = 0; tc < text_codes; ++tc) {
          for (int b = 0, c = tc; b < len; ++b, c /= 4) text[b] = TEXT[c % 4];
          for (int limit = -1; limit <= len && limit <= 9; ++limit) {
            const auto want = testing::reference_match_at(pattern, text, limit);
            const auto got = match_at(pattern, text, limit);
            ASSERT_EQ(got, want) << "k=" << k << " pc=" << pc << " len=" << len << " tc=" << tc
                                 << " limit=" << limit;
            ++checked;
          }
        }
      }
    }
  }
  EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace dapt
