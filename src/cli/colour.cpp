/*
 * Decides whether output may be coloured, and formats a report line with its offset and its bytes
 * in separate colours.
 */
#include "cli/colour.hpp"

#include <cstring>

#include "cli/print_match.hpp"

namespace dapt {

bool colour_wanted(bool stdout_is_terminal, const char* no_color, const char* term) {
  if (!stdout_is_terminal) return false;
  if (no_color != nullptr && no_color[0] != '\0') return false;
  // An unset TERM does not rule colour out; of the values it can hold, only exactly "dumb" does.
  return term == nullptr || std::strcmp(term, "dumb") != 0;
}

std::size_t format_coloured_line(std::uint64_t offset, const std::uint8_t* bytes, std::size_t count,
                                 char* out) {
  char* at = put_text(COLOUR_OFFSET, out);
  // put_offset returns a length, while put_text and put_byte_text return the new end.
  at += put_offset(offset, at);
  at = put_text(COLOUR_END, at);
  *at++ = ':';
  *at++ = ' ';
  at = put_text(COLOUR_MATCH, at);
  at = put_byte_text(bytes, count, at);
  // The blank after the last byte goes after the colour's end.
  at = put_text(COLOUR_END, at - 1);
  *at++ = ' ';
  *at++ = '\n';
  return static_cast<std::size_t>(at - out);
}

}  // namespace dapt
