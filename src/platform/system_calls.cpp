/*
 * Forwards operating system calls through plain functions that fit the members of one table, and
 * keeps a constant table of them beside a mutable copy. Callers reach the copy by reference, so a
 * replaced member takes effect at the next call made through it, and a reset copies the constant
 * table back whole. Nothing locks the copy: change it only while no other thread calls through it.
 */
#include "platform/system_calls.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace dapt::platform {
namespace {

// The C function is variadic, so its address would not fit the table's pointer type. No mode is
// passed on, so flags that create a file (O_CREAT) must not be used.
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

ssize_t real_pread(int fd, void* buffer, std::size_t count, off_t offset) {
  return ::pread(fd, buffer, count, offset);
}

int real_openat(int dir_fd, const char* path, int flags) {
  return ::openat(dir_fd, path, flags);
}
int real_openat2(int dir_fd, const char* path, const open_how* how, std::size_t size) {
  return static_cast<int>(::syscall(SYS_openat2, dir_fd, path, how, size));
}
int real_fstatat(int dir_fd, const char* path, struct stat* info, int flags) {
  return ::fstatat(dir_fd, path, info, flags);
}
int real_fstat(int fd, struct stat* info) {
  return ::fstat(fd, info);
}

int real_fstatfs(int fd, struct statfs* info) {
  return ::fstatfs(fd, info);
}
ssize_t real_getdents64(int fd, void* buffer, std::size_t size) {
  return ::getdents64(fd, buffer, size);
}
int real_fcntl(int fd, int command, int argument) {
  return ::fcntl(fd, command, argument);
}
int real_isatty(int fd) {
  return ::isatty(fd);
}
int real_poll(struct pollfd* fds, nfds_t count, int timeout_ms) {
  return ::poll(fds, count, timeout_ms);
}
int real_ioctl_int(int fd, unsigned long request, int* value) {
  return ::ioctl(fd, request, value);
}

// A failure comes back as the returned error number, not as -1 with errno set.
int real_pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*run)(void*),
                        void* context) {
  return ::pthread_create(thread, attributes, run, context);
}
void* real_mmap(void* address, std::size_t size, int protection, int flags, int fd, off_t offset) {
  return ::mmap(address, size, protection, flags, fd, offset);
}
int real_munmap(void* address, std::size_t size) {
  return ::munmap(address, size);
}

// The initialisers must keep the member order of SystemCalls; a member left out would be a null
// pointer.
constexpr SystemCalls REAL_CALLS{
    .open = real_open,
    .read = real_read,
    .write = real_write,
    .close = real_close,
    .stat = real_stat,
    .openat = real_openat,
    .openat2 = real_openat2,
    .fstatat = real_fstatat,
    .fstat = real_fstat,
    .fstatfs = real_fstatfs,
    .getdents64 = real_getdents64,
    .fcntl = real_fcntl,
    .isatty = real_isatty,
    .poll = real_poll,
    .ioctl_int = real_ioctl_int,
    .sched_getaffinity = real_sched_getaffinity,
    .pread = real_pread,
    .pthread_create = real_pthread_create,
    .mmap = real_mmap,
    .munmap = real_munmap,
};

// Initialised from a constant, so the table is ready before any dynamic initialiser runs.
SystemCalls calls = REAL_CALLS;

}  // namespace

SystemCalls& system_calls() {
  return calls;
}

void reset_system_calls() {
  calls = REAL_CALLS;
}

}  // namespace dapt::platform
