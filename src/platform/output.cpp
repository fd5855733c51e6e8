#include "platform/output.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/system_calls.hpp"

namespace dapt::platform {
namespace {

auto& out_buffer = detail::output_state.buffer;
auto& out_used = detail::output_state.used;
auto& out_error = detail::output_state.error;

// Writes all of `size` bytes, retrying short and interrupted writes.
// Returns 0 or the errno of the failed write.
int write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t put = system_calls().write(fd, data, size);
    if (put > 0) {
      data += put;
      size -= static_cast<std::size_t>(put);
    } else if (put < 0 && errno == EINTR) {
      continue;
    } else {
      return put < 0 ? errno : EIO;
    }
  }
  return 0;
}

}  // namespace

bool output_flush() {
  if (out_error != 0) return false;
  if (out_used > 0) {
    out_error = write_all(STDOUT_FILENO, out_buffer.data(), out_used);
    out_used = 0;
  }
  return out_error == 0;
}

char* detail::reserve_after_flush(std::size_t size) {
  if (out_error != 0) return nullptr;
  if (out_buffer.size() - out_used < size && !output_flush()) return nullptr;
  return out_buffer.data() + out_used;
}

bool output_text(std::string_view text) {
  while (!text.empty()) {
    const std::size_t chunk = std::min(text.size(), out_buffer.size());
    char* room = output_reserve(chunk);
    if (room == nullptr) return false;
    std::memcpy(room, text.data(), chunk);
    output_commit(chunk);
    text.remove_prefix(chunk);
  }
  return out_error == 0;
}

int output_error() {
  return out_error;
}

void output_reset() {
  out_used = 0;
  out_error = 0;
}

void error_text(std::string_view text) {
  (void)write_all(STDERR_FILENO, text.data(), text.size());
}

}  // namespace dapt::platform
