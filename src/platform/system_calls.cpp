#include "platform/system_calls.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace dapt::platform {
namespace {

int real_open(const char* path, int flags) {
  return ::open(path, flags);
}
ssize_t real_read(int fd, void* buffer, std::size_t count) {
  return ::read(fd, buffer, count);
}
ssize_t real_write(int fd, const void* buffer, std::size_t count) {
  return ::write(fd, buffer, count);
}
int real_close(int fd) {
  return ::close(fd);
}
int real_stat(const char* path, struct stat* info) {
  return ::stat(path, info);
}

int real_fstat(int fd, struct stat* info) {
  return ::fstat(fd, info);
}
int real_isatty(int fd) {
  return ::isatty(fd);
}
int real_poll(struct pollfd* fds, nfds_t count, int timeout_ms) {
  return ::poll(fds, count, timeout_ms);
}

constexpr SystemCalls REAL_CALLS{real_open, real_read,  real_write,  real_close,
                                 real_stat, real_fstat, real_isatty, real_poll};

SystemCalls calls = REAL_CALLS;

}  // namespace

SystemCalls& system_calls() {
  return calls;
}

void reset_system_calls() {
  calls = REAL_CALLS;
}

}  // namespace dapt::platform
