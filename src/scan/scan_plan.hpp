// The two halves of a scan, kept apart: the plan, built once per run from
// the pattern and read by every thread at once, and the scratch each
// thread scans with (the stretch cursors), as a compiled database and its
// scratch are kept apart in regular-expression engines.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pattern/alternative_check.hpp"
#include "pattern/compiled_pattern.hpp"
#include "pattern/hex_string.hpp"
#include "pattern/pattern_plan.hpp"
#include "scan/candidate_filter.hpp"

namespace dapt {

// Heads up to this length are compared in place; longer ones get a cursor.
inline constexpr int HEAD_CURSOR_MIN = 16;
// Mask words: one per 64 elements of each stretch, rounded up.
inline constexpr int MAX_MASK_WORDS = MAX_STRETCHES + PATTERN_CAPACITY / 64;
inline constexpr int MAX_STRETCH_WORDS = PATTERN_CAPACITY / 64;

// A stretch's rows of the mask table.
struct StretchRows {
  int words = 0;  // shift-and words: one per 64 elements
  int first = 0;  // first row
};

// The checks of alternatives that lie in a stretch:
// checks[first, first + count).
struct StretchChecks {
  int first = 0;
  int count = 0;
};

struct ScanPlan {
  CompiledPattern pattern;
  // Alternatives of one length among the elements (a hex string's): a fit
  // of a stretch counts only when its checks pass.
  AlternativeChecks checks;
  StretchChecks stretch_checks[MAX_STRETCHES];
  PatternPlan shape;
  std::int64_t window = 0;  // W, not capped
  FindAnchorPair find_pair = nullptr;
  // No groups and no literals: every candidate with element_count bytes
  // left matches exactly that many.
  bool every_candidate = false;
  // Groups, or a head too long to compare at every candidate: the stretch
  // cursors keep the scan linear. Otherwise the head's anchors and a
  // comparison of its few elements are quickest.
  bool stretch_search = false;
  bool head_cursor = false;  // the head has a cursor (and mask rows)
  // A head without literals (a hex string's classes): candidates are the
  // places where its two elements of fewest values, two at most each, are
  // in place.
  bool choice_anchored = false;
  AnchorChoice choices[2];
  StretchRows rows[MAX_STRETCHES];
  // For a stretch after a group whose elements another such stretch
  // repeats: the first of them, whose fits all of them share; otherwise -1.
  int twin[MAX_STRETCHES];
  // masks[row][byte]: bit i of a stretch's row w is set when element
  // 64 w + i matches `byte` (ANY_BYTE matches every byte).
  std::uint64_t masks[MAX_MASK_WORDS][256];
};

struct StretchCursor {
  std::ptrdiff_t frontier = 0;  // the next byte the cursor reads
  // The first fit at or after the last question; NO_ANSWER when unknown,
  // NO_FIT when there is none before the end of the buffer.
  std::ptrdiff_t answer = 0;
  // Bytes before this were read by a direct look at a fit; the next direct
  // look starts here or later, so none reads a byte twice.
  std::ptrdiff_t checked = 0;
  // Bit i: the stretch's first i + 1 elements match the bytes that end
  // just before the frontier.
  std::uint64_t state[MAX_STRETCH_WORDS] = {};
};

// The chain of nearest fits of the last candidate tried: ends[s] is where
// its stretch s ended (ends[0]: the head), for s in [0, reach], each within
// its limit.
struct StretchChain {
  int reach = -1;
  std::ptrdiff_t ends[MAX_STRETCHES] = {};
};

// One thread's working state for scans with any plan.
struct ScanScratch {
  StretchCursor cursors[MAX_STRETCHES];
  StretchChain chain;
};

// W = max_group * star_count + element_count, in a type wide enough for any
// pattern and any max_group. Not capped.
std::int64_t window_size(const CompiledPattern& pattern, int max_group);

// Builds `plan` for `pattern` with groups of up to `max_group` bytes, and
// the checks of its alternatives, if it has any.
void prepare_scan(const CompiledPattern& pattern, int max_group, ScanPlan& plan,
                  const AlternativeChecks* checks = nullptr);

// The plan of the plain pattern of `hex` (meaningful when hex.plain).
void prepare_hex_plan(const HexString& hex, ScanPlan& plan);

}  // namespace dapt
