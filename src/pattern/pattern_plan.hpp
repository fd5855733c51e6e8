// The shape of a compiled pattern, decoded once: a head stretch anchored at
// the match start, then groups each followed by a stretch, and maybe a
// trailing group; with the facts that let a scan rule out candidates
// without trying them. Every fact is a necessary condition for a match, so
// skipping the candidates that break one never changes a result.
//
// A stretch is a run of literal, class and ANY_BYTE elements (a class is
// ANY_BYTE to everything here but the gap: it is never a literal). A
// group's leading ANY_BYTE elements only set how many bytes the group takes
// at least (its gap), so a stretch after a group always begins with a
// literal or a class; a group followed only by ANY_BYTE elements and then
// another group merges with it.
#pragma once

#include <cstdint>

#include "pattern/compiled_pattern.hpp"

namespace dapt {

// A literal byte at a fixed distance from the start of its stretch.
struct AnchorByte {
  int offset = 0;
  std::uint8_t value = 0;
};

// One stretch per group plus the head.
inline constexpr int MAX_STRETCHES = PATTERN_CAPACITY / 2 + 1;

struct Stretch {
  int from = 0;    // first element in the pattern
  int length = 0;  // elements (no group among them)
  int gap = 0;     // ANY_BYTE elements between the group before it and it
  int rest = 0;    // least bytes the pattern needs after this stretch
  // Index in the stretch of its first literal (`length` when it has none)
  // and that literal.
  int first_literal = 0;
  std::uint8_t literal = 0;
  bool wild = false;     // ANY_BYTE or a class after the first literal
  bool classes = false;  // some element is a class
  // The two rarest literals of the stretch, the rarer first, of equally
  // rare ones two as far apart as they can be (by a table of typical byte
  // frequencies, which only sets which bytes are looked for first: any
  // choice gives the same results); fewer when it holds fewer.
  int anchor_count = 0;
  AnchorByte anchors[2];
};

struct PatternPlan {
  // Non-group elements: every match covers at least this many bytes, and a
  // limit below it never matches.
  int fixed_elements = 0;
  bool has_groups = false;
  int stretch_count = 0;  // stretches after groups: stretches[1 ..]
  bool trailing_group = false;
  int trailing_gap = 0;              // ANY_BYTE elements of the trailing group
  Stretch stretches[MAX_STRETCHES];  // [0]: the head (maybe empty)
};

void plan_pattern(const CompiledPattern& pattern, PatternPlan& plan);

// How common `byte` is in typical files (larger: more common); the hex
// string's matcher picks the bytes it looks for first by it too.
int byte_commonness(std::uint8_t byte);

}  // namespace dapt
