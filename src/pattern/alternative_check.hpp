// Alternatives of one length inside a plain pattern.
//
// A hex string's group whose every branch takes the same number of bytes L
// (`(7F 45 | 4D 5A)`, `("ab" | 01 ??)`, nested such groups) stands in the
// plain pattern as L elements, each matching the union of the bytes the
// branches allow at that place: a necessary condition, so every search on
// the elements alone finds a superset of the fits. The check below then
// says whether some branch matches the L bytes as a whole; a fit counts
// only when every check within it passes. The check keeps the group's own
// items (bytes, fixed jumps and nested groups), so it costs at most one
// step per item of the group, whatever comes around it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "pattern/compiled_pattern.hpp"

namespace dapt {

// Items of the groups, at most: as many as a hex string holds.
inline constexpr int CHECK_ITEMS = 3 * PATTERN_CAPACITY;
// Each check covers at least two elements.
inline constexpr int MAX_CHECKS = PATTERN_CAPACITY / 2;
inline constexpr std::int16_t CHECK_STOP = -1;

enum class CheckItemKind : std::uint8_t { byte, skip, group };

struct CheckItem {
  CheckItemKind kind = CheckItemKind::byte;
  std::int16_t next = CHECK_STOP;  // the item after it; CHECK_STOP past the check's group
  // byte: its set in `sets`; skip: the bytes it passes over; group: its
  // branches' first items are branch_firsts[first, first + count).
  std::int16_t value = 0;
  std::int16_t first = 0;
  std::int16_t count = 0;
};

struct AlternativeCheck {
  std::int16_t element = 0;  // the pattern element where the group starts
  std::int16_t length = 0;   // the elements it covers
  std::int16_t group = 0;    // its group item
};

struct AlternativeChecks {
  std::array<AlternativeCheck, MAX_CHECKS> checks{};  // by element, rising
  int check_count = 0;
  std::array<CheckItem, CHECK_ITEMS> items{};
  int item_count = 0;
  std::array<std::int16_t, CHECK_ITEMS> branch_firsts{};
  int branch_count = 0;
  std::array<ByteSet, PATTERN_CAPACITY> sets{};
  int set_count = 0;
};

// Does some branch of check `c` match the bytes from `at` (its first
// element's byte) on?
bool alternatives_fit(const AlternativeChecks& checks, int c, const std::uint8_t* at);

// Do the checks [first, first + count) all pass for a fit at `fit`, whose
// first element is pattern element `from`?
inline bool checks_fit(const AlternativeChecks& checks, int first, int count, int from,
                       const std::uint8_t* fit) {
  for (int c = first; c < first + count; ++c) {
    if (!alternatives_fit(checks, c,
                          fit + (checks.checks[static_cast<std::size_t>(c)].element - from))) {
      return false;
    }
  }
  return true;
}

}  // namespace dapt
