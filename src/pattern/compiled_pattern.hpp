// The compiled form of a hex sequence.
//
// A pattern is a row of element bytes. Two values are wildcard markers kept
// in-band: ANY_BYTE (3Fh) matches any one byte and ANY_GROUP (2Ah) matches a
// group of any number of bytes, none included; a run of consecutive groups
// matches like one. Every other value matches itself. A 3Fh or 2Ah written as
// a hex pair or with "=" is therefore a wildcard too.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace dapt {

inline constexpr int PATTERN_CAPACITY = 256;
inline constexpr std::uint8_t ANY_BYTE = 0x3F;
inline constexpr std::uint8_t ANY_GROUP = 0x2A;

// The value of a hex digit (either case), or -1 for any other character.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool is_hex_digit(char c) {
  return hex_value(c) >= 0;
}

// A blank between the tokens of a sequence's text: a space or a tab.
constexpr bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// A set of byte values: bit b % 64 of word b / 64 stands for value b.
using ByteSet = std::array<std::uint64_t, 4>;

inline bool byte_set_has(const ByteSet& set, std::uint8_t byte) {
  return ((set[byte >> 6] >> (byte & 63)) & 1) != 0;
}

struct CompiledPattern {
  std::array<std::uint8_t, PATTERN_CAPACITY> elements{};
  int element_count = 0;  // K: elements in use
  int star_count = 0;     // S: elements that came from a "*" pair
  // Elements that match a set of bytes other than one value or any (only
  // the hex-string form writes them): class_of[i] = c > 0 makes element i
  // match the bytes of classes[c - 1]. Its value in `elements` is then
  // ANY_BYTE, so code that reads the values alone never takes it for a
  // literal; code that matches bytes reads the class.
  std::array<std::uint16_t, PATTERN_CAPACITY> class_of{};
  std::array<ByteSet, PATTERN_CAPACITY> classes{};
  int class_count = 0;
};

// Element i is ANY_BYTE, not a class: it matches every byte.
inline bool element_is_any(const CompiledPattern& pattern, int i) {
  return pattern.elements[static_cast<std::size_t>(i)] == ANY_BYTE &&
         pattern.class_of[static_cast<std::size_t>(i)] == 0;
}

// Does element i (not ANY_GROUP) match `byte`?
inline bool element_matches(const CompiledPattern& pattern, int i, std::uint8_t byte) {
  const auto index = static_cast<std::size_t>(i);
  const std::uint16_t c = pattern.class_of[index];
  if (c != 0) return byte_set_has(pattern.classes[c - 1U], byte);
  return pattern.elements[index] == ANY_BYTE || pattern.elements[index] == byte;
}

enum class CompileStatus {
  ok,
  too_long,  // more than PATTERN_CAPACITY pairs; nothing was compiled
};

struct CompileResult {
  CompileStatus status = CompileStatus::ok;
  // A hex pair 2A or 3F (either case), "=*" or "=?" was read: the byte acts
  // as a wildcard, which the user may not expect.
  bool literal_marker = false;
};

// Compiles `text` two characters at a time into `pattern`. A last unpaired
// character is dropped; a pair that is not two hex digits becomes ANY_BYTE.
CompileResult compile_pattern(std::string_view text, CompiledPattern& pattern);

}  // namespace dapt
