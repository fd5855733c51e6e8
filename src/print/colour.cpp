/*
 * Decides whether to colour output and builds report lines with escapes around their parts. Both
 * line builders write the offset first, then pass the returned end pointer on; the shared tail
 * writes the bytes and measures the length from the start of `out`.
 */
#include "print/colour.hpp"

#include <cstring>

#include "print/print_match.hpp"

namespace dapt {

bool colour_wanted(bool stdout_is_terminal, const char* no_color, const char* term) {
  if (!stdout_is_terminal) return false;
  if (no_color != nullptr && no_color[0] != '\0') return false;
  // The null test comes first because strcmp must not be given null.
  return term == nullptr || std::strcmp(term, "dumb") != 0;
}

namespace {

// The coloured offset and ": ".
char* put_coloured_offset(std::uint64_t offset, char* out) {
  char* at = put_text(COLOUR_OFFSET, out);
  at += put_offset(offset, at);
  at = put_text(COLOUR_END, at);
  *at++ = ':';
  *at++ = ' ';
  return at;
}

// The coloured bytes and the newline.
std::size_t put_coloured_bytes(const std::uint8_t* bytes, std::size_t count, char* at, char* out) {
  at = put_text(COLOUR_MATCH, at);
  at = put_byte_text(bytes, count, at);
  // The blank after the last byte goes after the colour's end.
  at = put_text(COLOUR_END, at - 1);
  *at++ = ' ';
  *at++ = '\n';
  return static_cast<std::size_t>(at - out);
}

}  // namespace

// Two bytes at an 8-digit offset: 5 + 8 + 3 + 2 = 18 characters up to the bytes, then 7 + 5 + 3 +
// 2 = 17, so 35.
std::size_t format_coloured_line(std::uint64_t offset, const std::uint8_t* bytes, std::size_t count,
                                 char* out) {
  return put_coloured_bytes(bytes, count, put_coloured_offset(offset, out), out);
}

std::size_t format_coloured_named_line(std::uint64_t offset, std::string_view name,
                                       const std::uint8_t* bytes, std::size_t count, char* out) {
  char* at = put_text(COLOUR_NAME, put_coloured_offset(offset, out));
  at = put_text(name, at);
  at = put_text(COLOUR_END, at);
  *at++ = ':';
  *at++ = ' ';
  return put_coloured_bytes(bytes, count, at, out);
}

}  // namespace dapt
