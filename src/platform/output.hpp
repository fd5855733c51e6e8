// Standard output and standard error.
//
// Standard output is buffered in fixed storage and written with write(2).
// The first failed write is remembered: after it every later write is
// refused, so a caller can stop at once and report `output_error()`.
// Standard error is written unbuffered, one whole line per call.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace dapt::platform {

// Large enough for the longest report line (offset, 10240 matched bytes).
inline constexpr std::size_t OUTPUT_BUFFER_SIZE = std::size_t{64} * 1024;

// Appends text to standard output. False once any write has failed.
bool output_text(std::string_view text);

namespace detail {

// The standard-output buffer; kept here so that reserving room for one
// report line is a compare and an add, inlined into the formatter.
struct OutputState {
  std::array<char, OUTPUT_BUFFER_SIZE> buffer;
  std::size_t used = 0;
  int error = 0;  // errno of the first failed write
};
inline OutputState output_state;

// Flushes and returns room for `size` bytes, or nullptr once a write failed.
char* reserve_after_flush(std::size_t size);

}  // namespace detail

// Returns room for at least `size` (<= OUTPUT_BUFFER_SIZE) bytes at the end
// of the output buffer, flushing first if needed; nullptr once a write has
// failed. Follow with `output_commit` for the bytes actually filled in.
inline char* output_reserve(std::size_t size) {
  detail::OutputState& out = detail::output_state;
  if (out.error == 0 && OUTPUT_BUFFER_SIZE - out.used >= size) return out.buffer.data() + out.used;
  return detail::reserve_after_flush(size);
}

// Bytes free at the end of the output buffer (valid after output_reserve).
inline std::size_t output_room() {
  return OUTPUT_BUFFER_SIZE - detail::output_state.used;
}

inline void output_commit(std::size_t size) {
  detail::output_state.used += size;
}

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
