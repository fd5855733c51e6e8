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
int real_sched_getaffinity(pid_t pid, std::size_t size, cpu_set_t* set) {
  return ::sched_getaffinity(pid, size, set);
}

constexpr SystemCalls REAL_CALLS{real_open,  real_read, real_write,
                                 real_close, real_stat, real_sched_getaffinity};

SystemCalls calls = REAL_CALLS;

}  // namespace

SystemCalls& system_calls() {
  return calls;
}

void reset_system_calls() {
  calls = REAL_CALLS;
}

}  // namespace dapt::platform
