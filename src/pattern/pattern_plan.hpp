// Facts about a compiled pattern that let a scan rule out candidates
// without calling the matcher. Every fact is a necessary condition for a
// match, so skipping the candidates that break one never changes a result.
#pragma once

#include <cstdint>

#include "pattern/compiled_pattern.hpp"

namespace dapt {

// A literal byte at a fixed distance from the match start (it lies before
// the first group).
struct AnchorByte {
  int offset = 0;
  std::uint8_t value = 0;
};

struct PatternPlan {
  // Non-group elements: every match covers at least this many bytes, and a
  // limit below it never matches.
  int fixed_elements = 0;
  bool has_groups = false;
  // Up to two anchors, the rarer first (by a table of typical byte
  // frequencies); anchor_count 0 when the head holds no literal.
  int anchor_count = 0;
  AnchorByte anchors[2];
};

// How common `byte` is in typical files (larger: more common). Used only to
// pick which bytes to look for first; any choice gives the same results.
int byte_commonness(std::uint8_t byte);

PatternPlan plan_pattern(const CompiledPattern& pattern);

}  // namespace dapt
