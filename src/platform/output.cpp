#include "platform/output.hpp"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/system_calls.hpp"

namespace dapt::platform {
namespace {

detail::OutputState& out = detail::output_state;
constexpr auto RELAXED = std::memory_order_relaxed;

// Writes the committed bytes not written yet. Returns 0 or the errno of the
// failed write. Async-signal-safe.
int write_committed() {
  for (;;) {
    const std::size_t from = out.written.load(RELAXED);
    const std::size_t to = out.used.load(RELAXED);
    std::atomic_signal_fence(std::memory_order_acquire);
    if (from >= to) return 0;
    const ssize_t put = write_waiting(STDOUT_FILENO, out.buffer.data() + from, to - from);
    if (put < 0) return errno;
    out.written.store(from + static_cast<std::size_t>(put), RELAXED);
  }
}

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
  out.flushing.store(1, RELAXED);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  const int error = write_committed();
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
    // The flush in progress writes the rest and then ends the process.
    if (out.pending_signal.load(RELAXED) != 0) end_by_signal(number);
    out.pending_signal.store(number, RELAXED);
    return;
  }
  (void)write_committed();
  end_by_signal(number);
}

char* detail::reserve_after_flush(std::size_t size) {
  if (out.error != 0) return nullptr;
  if (out.buffer.size() - out.used.load(RELAXED) < size && !output_flush()) return nullptr;
  return out.buffer.data() + out.used.load(RELAXED);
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
}

void error_text(std::string_view text) {
  while (!text.empty()) {
    const ssize_t put = write_waiting(STDERR_FILENO, text.data(), text.size());
    if (put < 0) return;
    text.remove_prefix(static_cast<std::size_t>(put));
  }
}

}  // namespace dapt::platform
