// Colour on a terminal: the offset, the file's name and the matched bytes
// in report lines and dump rows, as SGR escapes. The text without the
// escapes is the text without colour.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace dapt {

inline constexpr std::string_view COLOUR_OFFSET = "\033[32m";
inline constexpr std::string_view COLOUR_NAME = "\033[35m";
inline constexpr std::string_view COLOUR_MATCH = "\033[1;31m";
inline constexpr std::string_view COLOUR_END = "\033[m";

// Colour is for a person at a terminal: standard output is one, NO_COLOR
// is unset or empty, and TERM is not "dumb" (null: unset).
bool colour_wanted(bool stdout_is_terminal, const char* no_color, const char* term);

// The escapes a coloured report line adds to the plain one.
inline constexpr std::size_t COLOUR_LINE_EXTRA =
    COLOUR_OFFSET.size() + COLOUR_MATCH.size() + 2 * COLOUR_END.size();

// The report line for a match of `count` bytes with its offset and bytes
// coloured; `out` has room for 16 + 2 + 3 * count + 1 + COLOUR_LINE_EXTRA
// characters. Returns its length.
std::size_t format_coloured_line(std::uint64_t offset, const std::uint8_t* bytes, std::size_t count,
                                 char* out);

// The escapes a coloured report line of a set's match adds: the
// sequence's name is coloured as a file's name is.
inline constexpr std::size_t COLOUR_NAMED_LINE_EXTRA =
    COLOUR_LINE_EXTRA + COLOUR_NAME.size() + COLOUR_END.size();

// The report line for a match of the sequence shown as `name` with its
// offset, name and bytes coloured; `out` has room for 16 + 2 + name.size()
// + 2 + 3 * count + 1 + COLOUR_NAMED_LINE_EXTRA characters. Returns its
// length.
std::size_t format_coloured_named_line(std::uint64_t offset, std::string_view name,
                                       const std::uint8_t* bytes, std::size_t count, char* out);

// Copies `text` to `out`; returns the end.
inline char* put_text(std::string_view text, char* out) {
  return out + text.copy(out, text.size());
}

}  // namespace dapt
