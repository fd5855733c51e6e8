// Standard output and standard error.
//
// Standard output is buffered in fixed storage and written with write(2).
// The first failed write is remembered: after it every later write is
// refused, so a caller can stop at once and report `output_error()`.
// Standard error is written unbuffered, one whole line per call.
//
// Text is committed to the buffer a whole report line (or more) at a time.
// On SIGINT or SIGTERM the committed text is written out before the process
// ends by that signal, so no line found is lost and none is cut. A standard
// output left non-blocking is waited on with poll(2).
//
// A pipe that nobody reads must not keep the tool from ending. Into a pipe
// the text goes in writes that the pipe takes whole or not at all: whole
// lines, at most PIPE_BUF bytes, or up to the room the pipe surely has (its
// size while it is empty). A pipe is asked to grow to 1 MiB first, so that a
// flood goes in few large writes. The pipe then always ends with a whole
// line, and a signal may end the process in the middle of a flush. The
// handler itself writes only what standard output, whatever it is, takes
// without waiting. Only a line longer than such a write is finished before
// the process ends (a second signal ends it at once).
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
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
// The counters are lock-free atomics so that the signal handler may read
// them; they are only ever accessed relaxed, with signal fences around the
// buffer's contents.
struct OutputState {
  std::array<char, OUTPUT_BUFFER_SIZE> buffer;
  std::atomic<std::size_t> used{0};       // committed bytes
  std::atomic<std::size_t> written{0};    // of those, already written out
  int error = 0;                          // errno of the first failed write
  std::atomic<int> flushing{0};           // set while output_flush writes
  std::atomic<int> pending_signal{0};     // a signal that came during a flush
  std::atomic<int> sink{0};               // what standard output is (SinkKind)
  std::atomic<std::size_t> pipe_size{0};  // for a pipe, the bytes it holds
  std::atomic<int> mid_line{0};           // a pipe holds part of a line
  bool aside = false;                     // the open line is formatted aside
};
inline OutputState output_state;

// Flushes and returns room for `size` bytes, or nullptr once a write failed.
char* reserve_after_flush(std::size_t size);

// Room aside for a line longer than the buffer, and its commit in pieces.
char* reserve_aside(std::size_t size);
bool commit_aside(std::size_t size);

}  // namespace detail

// Returns room for at least `size` (<= OUTPUT_BUFFER_SIZE) bytes at the end
// of the output buffer, flushing first if needed; nullptr once a write has
// failed. Follow with `output_commit` for the bytes actually filled in.
inline char* output_reserve(std::size_t size) {
  detail::OutputState& out = detail::output_state;
  const std::size_t used = out.used.load(std::memory_order_relaxed);
  if (out.error == 0 && OUTPUT_BUFFER_SIZE - used >= size) return out.buffer.data() + used;
  return detail::reserve_after_flush(size);
}

// Bytes free at the end of the output buffer (valid after output_reserve).
inline std::size_t output_room() {
  return OUTPUT_BUFFER_SIZE - detail::output_state.used.load(std::memory_order_relaxed);
}

// Commits `size` bytes filled in after output_reserve: from now on they are
// written out even if the process is interrupted.
inline void output_commit(std::size_t size) {
  std::atomic<std::size_t>& used = detail::output_state.used;
  std::atomic_signal_fence(std::memory_order_release);
  used.store(used.load(std::memory_order_relaxed) + size, std::memory_order_relaxed);
}

// Returns room for a line of `size` bytes however long: in the buffer when
// it fits, otherwise storage aside whose text output_commit_line writes in
// pieces. nullptr once a write has failed.
inline char* output_reserve_line(std::size_t size) {
  if (size <= OUTPUT_BUFFER_SIZE) return output_reserve(size);
  return detail::reserve_aside(size);
}

// Commits `size` bytes filled in after output_reserve_line. False once a
// write has failed.
inline bool output_commit_line(std::size_t size) {
  if (!detail::output_state.aside) {
    output_commit(size);
    return true;
  }
  return detail::commit_aside(size);
}

// Writes out everything buffered. False once any write has failed.
bool output_flush();

// errno of the first failed write to standard output, 0 if none failed.
int output_error();

// Forgets buffered text and any failure (for tests that run the tool
// in-process more than once).
void output_reset();

// The handler for SIGINT and SIGTERM: writes out the committed output (at
// once, or, when a flush is under way, when that flush has written it),
// then ends the process by the signal. A second signal ends it at once.
void on_end_signal(int number);

// Gives `number` its default action and delivers it to the calling thread,
// which ends the process. Async-signal-safe.
[[noreturn]] void end_by_signal(int number);

// One write(2) of at most `size` bytes: the count written (at least 1), or
// -1 with errno. Interrupted writes are retried, and a descriptor left
// non-blocking is waited on until it takes more. A write that takes nothing
// is an error (EIO), never retried. Async-signal-safe.
ssize_t write_waiting(int fd, const void* data, std::size_t size);

// Writes text to standard error in full, retrying short and interrupted
// writes. Failures are ignored: there is nowhere left to report them.
void error_text(std::string_view text);

}  // namespace dapt::platform
