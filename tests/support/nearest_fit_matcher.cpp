#include "support/nearest_fit_matcher.hpp"

#include <cstring>

namespace dapt::testing {
namespace {

// Does the stretch elements[from, to) (no groups in it) match at `bytes`?
bool stretch_matches(const std::uint8_t* elements, int from, int to, const std::uint8_t* bytes) {
  for (int e = from; e < to; ++e) {
    if (elements[e] != ANY_BYTE && elements[e] != bytes[e - from]) return false;
  }
  return true;
}

}  // namespace

// The pattern reads as: a head stretch, then groups each followed by a
// stretch. A stretch is a run of literal and ANY_BYTE elements. A group's
// leading ANY_BYTE elements only set how many bytes the group takes at
// least, so the stretch after a group always begins with a literal (or is
// empty at the end of the pattern); a group followed only by ANY_BYTE
// elements and then another group merges with it.
//
// The head must match at offset 0. After that each stretch is placed at the
// nearest offset where it fits. No backtracking is needed: placing a stretch
// further on only leaves less room for everything after it, so if the rest
// fails from the nearest fit it fails from every later one too. This gives
// the same match as trying the groups shortest first with backtracking, in
// time linear in the window for each stretch.
std::ptrdiff_t match_at(const CompiledPattern& pattern, const std::uint8_t* bytes,
                        std::ptrdiff_t limit) {
  if (limit <= 0) return 0;
  const std::uint8_t* elements = pattern.elements.data();
  const int count = pattern.element_count;

  int i = 0;
  std::ptrdiff_t j = 0;
  while (i < count && elements[i] != ANY_GROUP) {
    if (j >= limit) return 0;
    if (elements[i] != ANY_BYTE && elements[i] != bytes[j]) return 0;
    ++i;
    ++j;
  }

  while (i < count) {
    // elements[i] is a group: skip the group markers and the ANY_BYTE elements
    // that follow, across any further groups they lead to.
    std::ptrdiff_t at_least = 0;
    while (i < count && (elements[i] == ANY_GROUP || elements[i] == ANY_BYTE)) {
      if (elements[i] == ANY_BYTE) ++at_least;
      ++i;
    }
    if (j + at_least > limit) return 0;
    j += at_least;
    if (i == count) return limit;  // a trailing group takes everything

    const int from = i;
    while (i < count && elements[i] != ANY_GROUP) ++i;
    const std::ptrdiff_t length = i - from;
    const std::uint8_t first = elements[from];
    // The stretch starts with the literal `first`; find its nearest fit.
    for (;;) {
      if (j + length > limit) return 0;
      const void* hit =
          std::memchr(bytes + j, first, static_cast<std::size_t>(limit - length - j + 1));
      if (hit == nullptr) return 0;
      j = static_cast<const std::uint8_t*>(hit) - bytes;
      if (stretch_matches(elements, from + 1, i, bytes + j + 1)) break;
      ++j;
    }
    j += length;
  }
  return j;
}

}  // namespace dapt::testing
