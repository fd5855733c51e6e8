// Standard output and standard error.
//
// Standard output is buffered in fixed storage and written with write(2).
// The first failed write is remembered: after it every later write is
// refused, so a caller can stop at once and report `output_error()`.
// Standard error is written unbuffered, one whole line per call.
#pragma once

#include <cstddef>
#include <string_view>

namespace dapt::platform {

// Large enough for the longest report line (offset, 10240 matched bytes).
inline constexpr std::size_t OUTPUT_BUFFER_SIZE = std::size_t{64} * 1024;

// Appends text to standard output. False once any write has failed.
bool output_text(std::string_view text);

// Returns room for at least `size` (<= OUTPUT_BUFFER_SIZE) bytes at the end
// of the output buffer, flushing first if needed; nullptr once a write has
// failed. Follow with `output_commit` for the bytes actually filled in.
char* output_reserve(std::size_t size);
void output_commit(std::size_t size);

// Writes out everything buffered. False once any write has failed.
bool output_flush();

// errno of the first failed write to standard output, 0 if none failed.
int output_error();

// Forgets buffered text and any failure (for tests that run the tool
// in-process more than once).
void output_reset();

// Writes text to standard error in full, retrying short and interrupted
// writes. Failures are ignored: there is nowhere left to report them.
void error_text(std::string_view text);

}  // namespace dapt::platform
