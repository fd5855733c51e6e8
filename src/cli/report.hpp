// Diagnostic lines on standard error: "DAPT: ", the message, ".", newline.
#pragma once

#include <cstddef>

namespace dapt {

// Size of the composition area; a longer message is cut to at most
// MESSAGE_CAPACITY - 1 characters, never inside a UTF-8 sequence.
inline constexpr std::size_t MESSAGE_CAPACITY = 120;

// Composes the message printf-style and writes the line; terminal controls
// in the message (C0, DEL, C1 as UTF-8 or as single bytes) are shown as "?".
// An empty format writes nothing. Standard output is flushed first so that the two streams
// appear in order on a terminal.
void report(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace dapt
