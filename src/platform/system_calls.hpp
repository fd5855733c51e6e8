// The one seam between dapt and the operating system.
//
// Every system call the tool makes goes through the function pointers in
// `system_calls()`. Production code never calls open/read/write/close/stat
// (or the directory calls below) directly, so a test can replace one member (for example `read`, to
// make it fail after N bytes, return one byte at a time or fail with EINTR) and see how the rest of
// the tool copes. Restore the defaults with `reset_system_calls()`.
#pragma once

#include <linux/openat2.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

#include <cstddef>

namespace dapt::platform {

struct SystemCalls {
  int (*open)(const char* path, int flags);
  ssize_t (*read)(int fd, void* buffer, std::size_t count);
  ssize_t (*write)(int fd, const void* buffer, std::size_t count);
  int (*close)(int fd);
  int (*stat)(const char* path, struct stat* info);
  // Directories and the entries in them, relative to an open directory.
  int (*openat)(int dir_fd, const char* path, int flags);
  // Linux openat2(2): an open with limits on how the path may resolve.
  int (*openat2)(int dir_fd, const char* path, const open_how* how, std::size_t size);
  int (*fstatat)(int dir_fd, const char* path, struct stat* info, int flags);
  int (*fstat)(int fd, struct stat* info);
  // The filesystem an open file is on.
  int (*fstatfs)(int fd, struct statfs* info);
  // Linux getdents64(2): fills `buffer` with `struct dirent64` records; 0 at
  // the end of the directory.
  ssize_t (*getdents64)(int fd, void* buffer, std::size_t size);
  // fcntl(2) for the commands that take an int argument (F_GETFL, F_SETFL).
  int (*fcntl)(int fd, int command, int argument);
  // Terminals and waiting on a descriptor.
  int (*isatty)(int fd);
  int (*poll)(struct pollfd* fds, nfds_t count, int timeout_ms);
  // ioctl(2) for the requests that fill in an int (FIONREAD).
  int (*ioctl_int)(int fd, unsigned long request, int* value);
  // The processors this process may run on.
  int (*sched_getaffinity)(pid_t pid, std::size_t size, cpu_set_t* set);
  // A read at a file offset, for parts of one file read by several threads.
  ssize_t (*pread)(int fd, void* buffer, std::size_t count, off_t offset);
  // Threads, and storage mapped straight from the system (given back whole
  // when unmapped, whichever thread mapped it).
  int (*pthread_create)(pthread_t* thread, const pthread_attr_t* attributes, void* (*run)(void*),
                        void* context);
  void* (*mmap)(void* address, std::size_t size, int protection, int flags, int fd, off_t offset);
  int (*munmap)(void* address, std::size_t size);
};

// The table in force. Members may be replaced by tests.
SystemCalls& system_calls();

// Puts the real system calls back.
void reset_system_calls();

}  // namespace dapt::platform
