// Diagnostic lines on standard error: "DAPT: ", the message, ".", newline.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace dapt {

// Size of the composition area: a message holds at most MESSAGE_CAPACITY - 1
// characters. A longer one whose first conversion is a "%s" with text after
// it (a name, then the reason) loses the middle of that name, shown as
// "..."; any other is cut at its end. Neither splits a UTF-8 character.
inline constexpr std::size_t MESSAGE_CAPACITY = 120;

// Composes the message printf-style and writes the line; terminal controls
// in the message (C0, DEL, C1 as UTF-8, and every byte 80-9F that is not
// part of a well-formed UTF-8 character) are shown as "?".
// An empty format writes nothing. Standard output is flushed first so that the two streams
// appear in order on a terminal.
void diagnose(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The most a whole diagnostic line takes: "DAPT: ", the message, ".\n".
inline constexpr std::size_t DIAGNOSTIC_LINE_CAPACITY = 6 + MESSAGE_CAPACITY + 2;

// Composes the line `diagnose` would write into `out` and returns its length
// (0 for an empty format), for a caller that writes it later in order.
std::size_t compose_diagnostic(std::span<char, DIAGNOSTIC_LINE_CAPACITY> out, const char* format,
                               ...) __attribute__((format(printf, 2, 3)));

// Text put before every message from now on (empty: none), such as the
// line of a sequence file a warning is about; at most 31 characters. Set
// only while no other thread reports.
void set_diagnostic_prefix(std::string_view prefix);

// The length of the well-formed UTF-8 character at the start of `text`
// (not empty), or 0 when none starts there: a stray continuation byte, an
// invalid lead byte, an overlong form, a surrogate, a code point above
// 10FFFF, or a sequence cut short.
std::size_t character_length(std::string_view text);

// Appends `name` to `out` with every terminal control shown as "?", as in
// messages, but never cut: a file's name at the head of a report line.
void append_shown_name(std::string& out, std::string_view name);

}  // namespace dapt
