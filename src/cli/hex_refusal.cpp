/*
 * Turns the parser's error code into message text in the caller's buffer. describe_hex_error picks
 * a format by the code and fills it with the place, the text found there or a limit from the
 * parser's constants; the too-long case, which has three wordings, goes to a helper. Each case
 * leaves snprintf's result in one variable, so failure and truncation are dealt with once, at the
 * end.
 */
#include "cli/hex_refusal.hpp"

#include <algorithm>
#include <cstdio>

#include "cli/messages.hpp"

namespace dapt {
namespace {

// "every match is longer than ...", with the place that makes it so.
int describe_too_long(const HexParseResult& result, std::span<char> out) {
  // The first character of `shown` picks the wording: an empty text gives the limit alone, "("
  // gives the limit and the place, and anything else is passed on along with both.
  if (result.shown[0] == '\0') {
    return std::snprintf(out.data(), out.size(), msg::HEX_TOO_LONG, HEX_MATCH_LIMIT);
  }
  if (result.shown[0] == '(') {
    return std::snprintf(out.data(), out.size(), msg::HEX_TOO_LONG_ALTERNATIVES, HEX_MATCH_LIMIT,
                         result.at);
  }
  return std::snprintf(out.data(), out.size(), msg::HEX_TOO_LONG_AT, HEX_MATCH_LIMIT,
                       result.shown.data(), result.at);
}

// A message of the place alone, or of the place and what stands there.
int at_place(std::span<char> out, const char* format, std::size_t at) {
  return std::snprintf(out.data(), out.size(), format, at);
}

// `format` must take a string and then a size_t, in that order.
int shown_at_place(std::span<char> out, const char* format, const char* shown, std::size_t at) {
  return std::snprintf(out.data(), out.size(), format, shown, at);
}

}  // namespace

std::size_t describe_hex_error(const HexParseResult& result, std::span<char> out) {
  // With no room even for the NUL, `out.size() - 1` at the end would wrap round to a huge value.
  if (out.empty()) return 0;
  const char* shown = result.shown.data();
  const std::size_t at = result.at;
  int size = 0;
  switch (result.error) {
    case HexError::none:
      size = std::snprintf(out.data(), out.size(), "%s", msg::HEX_NO_ERROR);
      break;
    case HexError::stray:
      size = shown_at_place(out, msg::HEX_STRAY, shown, at);
      break;
    case HexError::half_byte:
      size = shown_at_place(out, msg::HEX_HALF_BYTE, shown, at);
      break;
    case HexError::not_closed:
      size = shown_at_place(out, msg::HEX_NOT_CLOSED, shown, at);
      break;
    case HexError::after_close:
      size = shown_at_place(out, msg::HEX_AFTER_CLOSE, shown, at);
      break;
    case HexError::text_not_closed:
      size = at_place(out, msg::HEX_TEXT_NOT_CLOSED, at);
      break;
    case HexError::no_opening:
      size = at_place(out, msg::HEX_NO_OPENING, at);
      break;
    case HexError::empty_branch:
      size = shown_at_place(out, msg::HEX_EMPTY_BRANCH, shown, at);
      break;
    case HexError::bad_jump:
      size = at_place(out, msg::HEX_BAD_JUMP, at);
      break;
    case HexError::jump_order:
      size = std::snprintf(out.data(), out.size(), msg::HEX_JUMP_ORDER, result.lo, result.hi, at);
      break;
    case HexError::negation_any:
      size = at_place(out, msg::HEX_NEGATION_ANY, at);
      break;
    case HexError::negation_alone:
      size = at_place(out, msg::HEX_NEGATION_ALONE, at);
      break;
    case HexError::bad_escape:
      size = shown_at_place(out, msg::HEX_BAD_ESCAPE, shown, at);
      break;
    case HexError::first_jump:
      size = at_place(out, msg::HEX_FIRST_JUMP, at);
      break;
    case HexError::last_jump:
      size = at_place(out, msg::HEX_LAST_JUMP, at);
      break;
    case HexError::too_many_positions:
      size = std::snprintf(out.data(), out.size(), msg::HEX_TOO_MANY_POSITIONS, HEX_POSITIONS, at);
      break;
    case HexError::too_many_jumps:
      size = std::snprintf(out.data(), out.size(), msg::HEX_TOO_MANY_JUMPS, HEX_JUMPS, at);
      break;
    case HexError::too_many_groups:
      // The group limit is worked out here: it is what HEX_ITEMS leaves after the positions and
      // the jumps.
      size = std::snprintf(out.data(), out.size(), msg::HEX_TOO_MANY_GROUPS,
                           HEX_ITEMS - HEX_POSITIONS - HEX_JUMPS, at);
      break;
    case HexError::empty:
      size = std::snprintf(out.data(), out.size(), "%s", msg::HEX_EMPTY);
      break;
    case HexError::zero_length:
      size = std::snprintf(out.data(), out.size(), "%s", msg::HEX_ZERO_LENGTH);
      break;
    case HexError::too_long:
      size = describe_too_long(result, out);
      break;
  }
  // snprintf returns the length the whole message needs, so a cut message is clamped to what `out`
  // holds before the NUL: with room for 80 characters and a message of 100, the result is 79. A
  // negative result, a failed format, becomes length 0.
  return size < 0 ? 0 : std::min(static_cast<std::size_t>(size), out.size() - 1);
}

}  // namespace dapt
