#include "platform/output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/system_calls.hpp"

namespace dapt::platform {
namespace {

detail::OutputState& out = detail::output_state;
constexpr auto RELAXED = std::memory_order_relaxed;

}  // namespace

void end_by_signal(int number) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  (void)sigaction(number, &action, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, number);
  (void)pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  (void)raise(number);
  _exit(128 + number);
}

namespace {

// Standard output as far as waiting goes: a pipe, a file that never makes
// a writer wait (regular or block device), or anything else (a terminal, a
// socket...).
enum SinkKind : int { SINK_UNKNOWN = 0, SINK_PIPE = 1, SINK_FILE = 2, SINK_OTHER = 3 };

// The size asked for a pipe on standard output.
constexpr int LARGE_PIPE_SIZE = 1 << 20;

// A pipe's room is kept in pages, and the first and the last page it holds
// may be part empty: a pipe of `size` bytes holding `queued` takes at least
// size - queued - 2 pages more without waiting. The page size, found out
// with the pipe's size.
std::atomic<std::size_t> pipe_page{0};

// What standard output is, found out once. Async-signal-safe.
int sink_kind() {
  const int cached = out.sink.load(RELAXED);
  if (cached != SINK_UNKNOWN) return cached;
  struct stat info {};
  int kind = SINK_OTHER;
  const bool known = system_calls().fstat(STDOUT_FILENO, &info) == 0;
  if (known && (S_ISREG(info.st_mode) || S_ISBLK(info.st_mode))) kind = SINK_FILE;
  if (known && S_ISFIFO(info.st_mode)) {
    // A larger pipe takes a flood in fewer, larger writes; where the
    // system refuses, the pipe keeps its size.
    int size = system_calls().fcntl(STDOUT_FILENO, F_GETPIPE_SZ, 0);
    if (size >= 0 && size < LARGE_PIPE_SIZE) {
      (void)system_calls().fcntl(STDOUT_FILENO, F_SETPIPE_SZ, LARGE_PIPE_SIZE);
      size = system_calls().fcntl(STDOUT_FILENO, F_GETPIPE_SZ, 0);
    }
    const long page = sysconf(_SC_PAGESIZE);
    pipe_page.store(page > 0 ? static_cast<std::size_t>(page) : 65536, RELAXED);
    out.pipe_size.store(
        std::max<std::size_t>(size > 0 ? static_cast<std::size_t>(size) : 0, PIPE_BUF), RELAXED);
    kind = SINK_PIPE;
  }
  out.sink.store(kind, RELAXED);
  return kind;
}

// Who writes: the flush, which may wait, or the signal handler, which
// writes only what standard output takes at once.
enum class Writer { flush, handler };

// What next_piece gives when the flush is to wait for room in the pipe.
constexpr std::size_t WAIT_FOR_ROOM = SIZE_MAX;

// How long the flush sleeps before it looks at the pipe's room again: at
// first briefly, then longer while the reader stays away.
constexpr int FIRST_ROOM_WAIT_MS = 1;
constexpr int LONGEST_ROOM_WAIT_MS = 64;

// The length of the next write of `text` (committed bytes, whole lines).
// Into a pipe: one the pipe takes whole or not at all, ending at a line's
// end, or a piece of a line too long for that. From the handler into
// anything but a pipe or a file: whole lines (at most PIPE_BUF bytes, or one
// longer line), only while poll(2) says they go without waiting. 0: the
// handler stops here; WAIT_FOR_ROOM: the flush waits. Async-signal-safe.
std::size_t next_piece(std::string_view text, Writer writer, bool pipe) {
  int queued = 1;
  const bool known = pipe && system_calls().ioctl_int(STDOUT_FILENO, FIONREAD, &queued) == 0;
  if (!known || queued < 0) queued = 1;
  // An empty pipe takes up to its size without waiting, a pipe holding
  // data what is surely free in it; PIPE_BUF bytes always go whole.
  const std::size_t size = out.pipe_size.load(RELAXED);
  std::size_t atomic = PIPE_BUF;
  if (pipe) {
    const auto held = static_cast<std::size_t>(queued);
    const std::size_t slack = 2 * pipe_page.load(RELAXED);
    if (held == 0) {
      atomic = size;
    } else if (size > held + slack) {
      atomic = std::max(atomic, size - held - slack);
    }
  }
  const std::size_t reach = std::min(text.size(), atomic);
  if (out.mid_line.load(RELAXED) != 0) {
    // The rest of a long line first; the handler never waits for it.
    if (writer == Writer::handler) return 0;
    const std::size_t end = text.substr(0, reach).find('\n');
    return end == std::string_view::npos ? reach : end + 1;
  }
  if (writer == Writer::handler && queued != 0) {
    pollfd wanted{STDOUT_FILENO, POLLOUT, 0};
    if (system_calls().poll(&wanted, 1, 0) != 1 || (wanted.revents & POLLOUT) == 0) return 0;
  }
  const std::size_t end = text.substr(0, reach).rfind('\n');
  if (end != std::string_view::npos) return end + 1;
  if (!pipe) {
    const std::size_t line_end = text.find('\n');
    return line_end == std::string_view::npos ? text.size() : line_end + 1;
  }
  // A line longer than one whole write: the handler leaves it out. One
  // that an empty pipe takes whole waits for the pipe to have room for it.
  // A longer one the flush starts with a whole write too, so that nothing
  // of it is in the pipe until the pipe has taken that much.
  if (writer == Writer::handler) return 0;
  const std::size_t line_end = text.find('\n');
  if (known && line_end != std::string_view::npos && line_end < size) return WAIT_FOR_ROOM;
  return reach;
}

// Writes the committed bytes not written yet. Returns 0 or the errno of the
// failed write. Async-signal-safe.
int write_committed(Writer writer) {
  const int sink = sink_kind();
  const bool pipe = sink == SINK_PIPE;
  const bool pieces = pipe || (writer == Writer::handler && sink == SINK_OTHER);
  int room_wait_ms = FIRST_ROOM_WAIT_MS;
  for (;;) {
    if (pipe && writer == Writer::flush && out.mid_line.load(RELAXED) == 0) {
      std::atomic_signal_fence(std::memory_order_seq_cst);
      // A signal that came during a long line: that line is out now.
      if (const int pending = out.pending_signal.load(RELAXED); pending != 0) {
        end_by_signal(pending);
      }
    }
    const std::size_t from = out.written.load(RELAXED);
    const std::size_t to = out.used.load(RELAXED);
    std::atomic_signal_fence(std::memory_order_acquire);
    if (from >= to) return 0;
    const std::string_view text(out.buffer.data() + from, to - from);
    const std::size_t size = pieces ? next_piece(text, writer, pipe) : text.size();
    if (size == 0) return 0;
    if (size == WAIT_FOR_ROOM) {
      // A signal now ends the process at once: the pipe ends with a line.
      (void)system_calls().poll(nullptr, 0, room_wait_ms);
      room_wait_ms = std::min(2 * room_wait_ms, LONGEST_ROOM_WAIT_MS);
      continue;
    }
    room_wait_ms = FIRST_ROOM_WAIT_MS;
    const ssize_t put = write_waiting(STDOUT_FILENO, text.data(), size);
    if (put < 0) return errno;
    const std::size_t done = from + static_cast<std::size_t>(put);
    if (pipe) out.mid_line.store(out.buffer[done - 1] != '\n' ? 1 : 0, RELAXED);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    out.written.store(done, RELAXED);
  }
}

}  // namespace

ssize_t write_waiting(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  for (;;) {
    const ssize_t put = system_calls().write(fd, bytes, size);
    if (put > 0) return put;
    if (put == 0) {
      errno = EIO;
      return -1;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    pollfd wanted{fd, POLLOUT, 0};
    if (system_calls().poll(&wanted, 1, -1) < 0 && errno != EINTR) return -1;
  }
}

bool output_flush() {
  if (out.error != 0) return false;
  (void)sink_kind();  // known before the handler may look at it
  out.flushing.store(1, RELAXED);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  const int error = write_committed(Writer::flush);
  out.used.store(0, RELAXED);
  out.written.store(0, RELAXED);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  out.flushing.store(0, RELAXED);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  // A signal that came while the flush wrote: everything committed is out.
  if (const int pending = out.pending_signal.load(RELAXED); pending != 0) end_by_signal(pending);
  out.error = error;
  return error == 0;
}

void on_end_signal(int number) {
  if (out.flushing.load(RELAXED) != 0) {
    // A pipe ends with a whole line whenever no long line is going in: the
    // write under way is taken whole or not at all.
    if (sink_kind() == SINK_PIPE && out.mid_line.load(RELAXED) == 0) end_by_signal(number);
    // The flush in progress writes the rest and then ends the process.
    if (out.pending_signal.load(RELAXED) != 0) end_by_signal(number);
    out.pending_signal.store(number, RELAXED);
    return;
  }
  (void)write_committed(Writer::handler);
  end_by_signal(number);
}

char* detail::reserve_after_flush(std::size_t size) {
  if (out.error != 0) return nullptr;
  if (out.buffer.size() - out.used.load(RELAXED) < size && !output_flush()) return nullptr;
  return out.buffer.data() + out.used.load(RELAXED);
}

namespace {

// A line longer than the buffer, formatted here and then written in pieces.
std::string& aside_line() {
  static std::string line;
  return line;
}

}  // namespace

char* detail::reserve_aside(std::size_t size) {
  if (out.error != 0) return nullptr;
  std::string& line = aside_line();
  line.resize(size);
  out.aside = true;
  return line.data();
}

bool detail::commit_aside(std::size_t size) {
  out.aside = false;
  std::string& line = aside_line();
  line.resize(size);
  return output_text(line);
}

bool output_text(std::string_view text) {
  while (!text.empty()) {
    const std::size_t chunk = std::min(text.size(), out.buffer.size());
    char* room = output_reserve(chunk);
    if (room == nullptr) return false;
    std::memcpy(room, text.data(), chunk);
    output_commit(chunk);
    text.remove_prefix(chunk);
  }
  return out.error == 0;
}

int output_error() {
  return out.error;
}

void output_reset() {
  out.used.store(0, RELAXED);
  out.written.store(0, RELAXED);
  out.error = 0;
  out.flushing.store(0, RELAXED);
  out.pending_signal.store(0, RELAXED);
  out.sink.store(SINK_UNKNOWN, RELAXED);
  out.mid_line.store(0, RELAXED);
  out.aside = false;
}

void error_text(std::string_view text) {
  while (!text.empty()) {
    const ssize_t put = write_waiting(STDERR_FILENO, text.data(), text.size());
    if (put < 0) return;
    text.remove_prefix(static_cast<std::size_t>(put));
  }
}

}  // namespace dapt::platform
