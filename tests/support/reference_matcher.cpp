#include "support/reference_matcher.hpp"

namespace dapt::testing {
namespace {

struct BacktrackPoint {
  int element;
  std::ptrdiff_t text;
};

// One point per separate run of groups at most; 256 elements hold at most
// 128 such runs.
constexpr int BACKTRACK_DEPTH = PATTERN_CAPACITY / 2;

}  // namespace

std::ptrdiff_t reference_match_at(const CompiledPattern& pattern, const std::uint8_t* bytes,
                                  std::ptrdiff_t limit) {
  const auto* el = pattern.elements.data();
  const int k = pattern.element_count;
  BacktrackPoint stack[BACKTRACK_DEPTH];
  int depth = 0;
  int i = 0;
  std::ptrdiff_t j = 0;
  for (;;) {
    bool ok = true;
    while (ok && i < k) {
      if (el[i] == ANY_GROUP) {
        while (i + 1 < k && el[i + 1] == ANY_GROUP) ++i;
        if (j + 1 < limit) stack[depth++] = {i, j + 1};
        ++i;
        while (i < k && el[i] == ANY_BYTE) {
          if (j < limit) {
            ++j;
          } else {
            ok = false;
          }
          ++i;
        }
        if (i == k) {
          if (j < limit) j = limit;
          break;
        }
        // A second group after the ANY_BYTE elements acts as a group: the
        // next turn of the loop processes it from here.
        if (el[i] == ANY_GROUP) continue;
        while (j < limit && bytes[j] != el[i]) ++j;
        if (j >= limit) ok = false;
      } else if (el[i] == ANY_BYTE) {
        if (j < limit) {
          ++i;
          ++j;
        } else {
          ok = false;
        }
      } else {
        if (j < limit && bytes[j] == el[i]) {
          ++i;
          ++j;
        } else {
          ok = false;
        }
      }
    }
    if (ok) return j;
    if (depth == 0) return 0;
    --depth;
    i = stack[depth].element;
    j = stack[depth].text;
  }
}

}  // namespace dapt::testing
