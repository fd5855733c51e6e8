// The compiled form of a hex sequence and the matcher that tries it at one
// position.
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
inline constexpr std::string_view HEX_DIGITS = "0123456789abcdefABCDEF";

struct CompiledPattern {
  std::array<std::uint8_t, PATTERN_CAPACITY> elements{};
  int element_count = 0;  // K: elements in use
  int star_count = 0;     // S: elements that came from a "*" pair
};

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

// Tries `pattern` at the very start of `bytes`, looking at no byte at or past
// `limit` (zero or negative: none). Returns the number of bytes the match
// covers, 0 for no match (a match of zero bytes also returns 0).
//
// Groups are as short as they can be: each literal stretch after a group sits
// at its nearest fit. A group at the end takes every byte up to `limit`.
std::ptrdiff_t match_at(const CompiledPattern& pattern, const std::uint8_t* bytes,
                        std::ptrdiff_t limit);

}  // namespace dapt
