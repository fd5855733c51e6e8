#include "pattern/pattern_plan.hpp"

#include <array>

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

PatternPlan plan_pattern(const CompiledPattern& pattern) {
  PatternPlan plan;
  const std::uint8_t* elements = pattern.elements.data();
  const int count = pattern.element_count;

  int first_group = count;
  for (int i = 0; i < count; ++i) {
    if (elements[i] == ANY_GROUP) {
      if (first_group == count) first_group = i;
      plan.has_groups = true;
    } else {
      ++plan.fixed_elements;
    }
  }

  // Anchors: the two rarest literals of the head, the rarer first; on a tie
  // the earlier one.
  for (int i = 0; i < first_group; ++i) {
    if (elements[i] == ANY_BYTE) continue;
    const AnchorByte anchor{i, elements[i]};
    const int rank = byte_commonness(anchor.value);
    if (plan.anchor_count < 2) {
      plan.anchors[plan.anchor_count++] = anchor;
    } else if (rank < byte_commonness(plan.anchors[1].value)) {
      plan.anchors[1] = anchor;
    }
    if (plan.anchor_count == 2 &&
        byte_commonness(plan.anchors[1].value) < byte_commonness(plan.anchors[0].value)) {
      const AnchorByte rarer = plan.anchors[1];
      plan.anchors[1] = plan.anchors[0];
      plan.anchors[0] = rarer;
    }
  }

  return plan;
}

}  // namespace dapt
