/*
 * Turns the text of a hex sequence into pattern elements, one for each two characters; only a text
 * with too many pairs is refused.
 */
#include "pattern/compiled_pattern.hpp"

namespace dapt {

CompileResult compile_pattern(std::string_view text, CompiledPattern& pattern) {
  CompileResult result;
  // Clearing comes before the length test, so a text that is too long leaves an empty pattern, not
  // the previous one.
  pattern = CompiledPattern{};
  const std::size_t pairs = text.size() / 2;
  if (pairs > static_cast<std::size_t>(PATTERN_CAPACITY)) {
    result.status = CompileStatus::too_long;
    return result;
  }
  for (std::size_t p = 0; p < pairs; ++p) {
    const char first = text[2 * p];
    const char second = text[2 * p + 1];
    std::uint8_t element = ANY_BYTE;
    bool from_value = false;  // the byte was written out, not as a marker pair
    if (first == '?') {
      element = ANY_BYTE;
    } else if (first == '*') {
      element = ANY_GROUP;
      ++pattern.star_count;
    } else if (first == '=') {
      element = static_cast<std::uint8_t>(second);
      from_value = true;
    } else if (is_hex_digit(first) && is_hex_digit(second)) {
      element = static_cast<std::uint8_t>(hex_value(first) * 16 + hex_value(second));
      from_value = true;
    }
    // The pair 2A gives 2 * 16 + 10 = 42, the value of ANY_GROUP, so the flag is set although
    // star_count stays unchanged.
    if (from_value && (element == ANY_BYTE || element == ANY_GROUP)) result.literal_marker = true;
    pattern.elements[pattern.element_count++] = element;
  }
  return result;
}

}  // namespace dapt
