#include "pattern/pattern_plan.hpp"

#include <array>
#include <cstdlib>

namespace dapt {
namespace {

// Rough commonness of each byte value in executables, text and typical data:
// zero and FFh lead, then small values, common x86-64 opcode and prefix
// bytes, lower-case letters, digits and blanks; upper-case letters and the
// high bytes are the rarest.
constexpr std::array<std::uint8_t, 256> COMMONNESS = [] {
  std::array<std::uint8_t, 256> table{};
  for (int b = 0; b < 256; ++b) table[b] = 20;
  for (int b = 'A'; b <= 'Z'; ++b) table[b] = 30;
  for (int b = 0x01; b < 0x20; ++b) table[b] = 60;
  for (int b = '0'; b <= '9'; ++b) table[b] = 70;
  for (int b = 'a'; b <= 'z'; ++b) table[b] = 80;
  for (const char c : {'e', 't', 'a', 'o', 'i', 'n', 's', 'r'})
    table[static_cast<unsigned char>(c)] = 95;
  for (const int b : {0x48, 0x89, 0x8B, 0x0F, 0x24, 0x83, 0xE8, 0x85, 0xC0, 0x44, 0x4C,
                      0x41, 0x8D, 0x74, 0x75, 0xC3, 0x01, 0x08, 0x10, 0x20, 0x40}) {
    table[b] = 110;
  }
  table[' '] = 120;
  table[0x0A] = 90;
  table[0xFF] = 200;
  table[0x00] = 250;
  return table;
}();

}  // namespace

int byte_commonness(std::uint8_t byte) {
  return COMMONNESS[byte];
}

namespace {

// The two rarest literals of `stretch`, the rarer first. Of equally rare
// ones the first is the earliest and the second the one farthest from it,
// so that the two lie as far apart as they can: close ones tend to be in
// place together, as in a run of one byte.
void choose_anchors(const std::uint8_t* elements, Stretch& stretch) {
  const std::uint8_t* values = elements + stretch.from;
  int first = -1;
  for (int i = stretch.first_literal; i < stretch.length; ++i) {
    if (values[i] == ANY_BYTE) continue;
    if (first < 0 || byte_commonness(values[i]) < byte_commonness(values[first])) first = i;
  }
  if (first < 0) return;
  stretch.anchors[0] = {first, values[first]};
  stretch.anchor_count = 1;
  int second = -1;
  for (int i = stretch.first_literal; i < stretch.length; ++i) {
    if (values[i] == ANY_BYTE || i == first) continue;
    const int rank = byte_commonness(values[i]);
    if (second < 0 || rank < byte_commonness(values[second]) ||
        (rank == byte_commonness(values[second]) &&
         std::abs(i - first) > std::abs(second - first))) {
      second = i;
    }
  }
  if (second >= 0) stretch.anchors[stretch.anchor_count++] = {second, values[second]};
}

// Completes a stretch whose `from` and `length` are set.
void describe_stretch(const std::uint8_t* elements, Stretch& stretch) {
  stretch.first_literal = 0;
  while (stretch.first_literal < stretch.length &&
         elements[stretch.from + stretch.first_literal] == ANY_BYTE) {
    ++stretch.first_literal;
  }
  if (stretch.first_literal < stretch.length) {
    stretch.literal = elements[stretch.from + stretch.first_literal];
  }
  for (int i = stretch.first_literal; i < stretch.length; ++i) {
    if (elements[stretch.from + i] == ANY_BYTE) stretch.wild = true;
  }
  choose_anchors(elements, stretch);
}

}  // namespace

void plan_pattern(const CompiledPattern& pattern, PatternPlan& plan) {
  plan = PatternPlan{};
  const std::uint8_t* elements = pattern.elements.data();
  const int count = pattern.element_count;

  int i = 0;
  while (i < count && elements[i] != ANY_GROUP) ++i;
  plan.stretches[0].length = i;
  plan.fixed_elements = i;
  while (i < count) {
    plan.has_groups = true;
    // A group, with the ANY_BYTE elements after it and any further groups
    // they lead to.
    int gap = 0;
    while (i < count && (elements[i] == ANY_GROUP || element_is_any(pattern, i))) {
      if (elements[i] == ANY_BYTE) ++gap;
      ++i;
    }
    plan.fixed_elements += gap;
    if (i == count) {
      plan.trailing_group = true;
      plan.trailing_gap = gap;
      break;
    }
    Stretch& stretch = plan.stretches[++plan.stretch_count];
    stretch.from = i;
    stretch.gap = gap;
    while (i < count && elements[i] != ANY_GROUP) ++i;
    stretch.length = i - stretch.from;
    plan.fixed_elements += stretch.length;
  }

  int rest = plan.trailing_gap;
  for (int s = plan.stretch_count; s >= 0; --s) {
    Stretch& stretch = plan.stretches[s];
    stretch.rest = rest;
    rest += stretch.length + stretch.gap;
    describe_stretch(elements, stretch);
    for (int e = stretch.from; e < stretch.from + stretch.length; ++e) {
      if (pattern.class_of[static_cast<std::size_t>(e)] != 0) stretch.classes = true;
    }
  }
}

}  // namespace dapt
