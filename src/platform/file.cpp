#include "platform/file.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/system_calls.hpp"

namespace dapt::platform {
namespace {

// What was put in place of a standard input closed at start: written once,
// before any thread starts.
struct HeldInput {
  bool held = false;
  dev_t device = 0;
  ino_t inode = 0;
};
HeldInput held_input;

// The stream watch_taken_stream set.
StreamId taken_stream;

// True when `fd`, just opened from `name`, is the file put in place of a
// closed standard input and `name` reached it through a link to an open
// descriptor (/dev/stdin leads to /proc/self/fd/0), not as /dev/null
// itself.
bool opens_held_input(const char* name, int fd) {
  struct stat info {};
  if (system_calls().fstat(fd, &info) != 0 || info.st_dev != held_input.device ||
      info.st_ino != held_input.inode) {
    return false;
  }
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_MAGICLINKS;
  const int plain = system_calls().openat2(AT_FDCWD, name, &how, sizeof how);
  if (plain >= 0) {
    (void)system_calls().close(plain);
    return false;
  }
  // ELOOP: through such a link. A system that cannot tell (no openat2)
  // takes the name for standard input.
  return true;
}

}  // namespace

EntryLookup lookup_entry(const char* name) {
  struct stat info {};
  if (system_calls().stat(name, &info) != 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return {EntryKind::missing, error};
    return {EntryKind::failed, error};
  }
  if (taken_stream.stream && static_cast<std::uint64_t>(info.st_dev) == taken_stream.device &&
      static_cast<std::uint64_t>(info.st_ino) == taken_stream.inode) {
    return {EntryKind::failed, TAKEN_STREAM};
  }
  return {S_ISDIR(info.st_mode) ? EntryKind::directory : EntryKind::other, 0};
}

void watch_taken_stream(const StreamId& stream) {
  taken_stream = stream;
}

EntryLookup lookup_user_name(const char* name) {
  if (std::strpbrk(name, "*?") != nullptr) return {EntryKind::missing, 0};
  return lookup_entry(name);
}

bool names_open_file(const char* name, int fd) {
  struct stat named {};
  struct stat open {};
  // Inode numbers are unique only within one device, so both must match; a failed lookup on either
  // side gives false.
  return system_calls().stat(name, &named) == 0 && system_calls().fstat(fd, &open) == 0 &&
         named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

bool names_same_stream(const char* a, const char* b) {
  struct stat first {};
  struct stat second {};
  return system_calls().stat(a, &first) == 0 && system_calls().stat(b, &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino &&
         !S_ISREG(first.st_mode) && !S_ISDIR(first.st_mode);
}

StreamId stream_id(int fd) {
  struct stat info {};
  if (system_calls().fstat(fd, &info) != 0 || S_ISREG(info.st_mode) || S_ISDIR(info.st_mode)) {
    return {};
  }
  return {true, static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

bool names_stream(const char* name, const StreamId& id) {
  struct stat info {};
  return id.stream && system_calls().stat(name, &info) == 0 &&
         static_cast<std::uint64_t>(info.st_dev) == id.device &&
         static_cast<std::uint64_t>(info.st_ino) == id.inode;
}

FileId file_id(int fd) {
  struct stat info {};
  if (system_calls().fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return {};
  return {true, static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
          static_cast<std::uint64_t>(info.st_size)};
}

bool same_regular_file(const FileId& a, const FileId& b) {
  // Two failed lookups both hold device 0 and inode 0; the regular flags keep them from comparing
  // equal.
  return a.regular && b.regular && a.device == b.device && a.inode == b.inode;
}

bool is_terminal(int fd) {
  return system_calls().isatty(fd) == 1;
}

int open_retrying(const char* path, int flags) {
  int fd = -1;
  do {
    fd = system_calls().open(path, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int openat_retrying(int dir_fd, const char* name, int flags) {
  int fd = -1;
  do {
    fd = system_calls().openat(dir_fd, name, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

OpenResult open_for_reading(const char* name) {
  const int fd = open_retrying(name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return {-1, errno};
  if (!held_input.held || !opens_held_input(name, fd)) return {fd, 0};
  (void)system_calls().close(fd);
  const int copy = system_calls().fcntl(STANDARD_INPUT, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return {-1, errno};
  return {copy, 0};
}

void note_closed_standard_input() {
  struct stat info {};
  if (system_calls().fstat(STANDARD_INPUT, &info) != 0) return;
  held_input = {true, info.st_dev, info.st_ino};
}

bool short_reads_end_files(int fd) {
  struct statfs info {};
  if (system_calls().fstatfs(fd, &info) != 0) return false;
  switch (static_cast<std::uint64_t>(info.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // XFS
    case 0x9123683E:  // Btrfs
    case 0xF2F52010:  // F2FS
    case 0x01021994:  // tmpfs
    case 0x858458F6:  // ramfs
    case 0x794C7630:  // overlayfs
      return true;
    default:
      return false;
  }
}

void advise_sequential(int fd) {
#ifdef POSIX_FADV_SEQUENTIAL
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#else
  (void)fd;
#endif
}

ReadResult read_some(int fd, std::span<std::uint8_t> block) {
  for (;;) {
    const ssize_t got = system_calls().read(fd, block.data(), block.size());
    if (got >= 0) return {static_cast<std::size_t>(got), 0};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {0, errno};
    // A descriptor left non-blocking (by whoever shares it) is waited on.
    pollfd wanted{fd, POLLIN, 0};
    // An interrupted poll goes back to the read. A hang-up or error also ends the wait, and the
    // next read then reports it.
    if (system_calls().poll(&wanted, 1, -1) < 0 && errno != EINTR) return {0, errno};
  }
}

int skip_input(int fd, std::uint64_t count, std::span<std::uint8_t> space) {
  if (count == 0) return 0;
  if (count <= static_cast<std::uint64_t>(INT64_MAX) &&
      ::lseek(fd, static_cast<off_t>(count), SEEK_CUR) >= 0) {
    return 0;
  }
  while (count > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(count, space.size()));
    const ReadResult got = read_some(fd, space.first(want));
    if (got.error != 0) return got.error;
    if (got.count == 0) return 0;
    count -= got.count;
  }
  return 0;
}

ReadResult read_at(int fd, std::span<std::uint8_t> block, std::uint64_t offset) {
  // No file reaches an offset pread cannot take: its end is before it.
  if (offset > static_cast<std::uint64_t>(INT64_MAX) - block.size()) return {0, 0};
  for (;;) {
    const ssize_t got =
        system_calls().pread(fd, block.data(), block.size(), static_cast<off_t>(offset));
    if (got >= 0) return {static_cast<std::size_t>(got), 0};
    if (errno != EINTR) return {0, errno};
  }
}

void close_file(int fd) {
  // A close error on a file opened for reading loses no data; it is ignored.
  (void)system_calls().close(fd);
}

}  // namespace dapt::platform
