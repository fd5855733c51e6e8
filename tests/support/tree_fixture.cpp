/*
 * Makes, fills, reads and clears test files and folders, mostly by names relative to an open
 * directory, so no call needs the full path of a deep tree. The caller keeps ownership of each
 * descriptor it passes in and must close each one it gets back.
 */
#include "support/tree_fixture.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace dapt::testing {

void empty_directory(int dir_fd) {
  // closedir also closes the descriptor under the stream, so it gets a duplicate and dir_fd stays
  // usable for the removals.
  DIR* dir = ::fdopendir(::dup(dir_fd));
  if (dir == nullptr) return;
  // Names are collected first, so nothing is removed while the directory is still being read.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    struct stat info {};
    // Without following links, a link to a folder is itself unlinked and its target is left alone.
    if (::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      ::fchmodat(dir_fd, name.c_str(), 0700, 0);
      const int child = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      if (child >= 0) {
        empty_directory(child);
        ::close(child);
      }
      ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
    } else {
      ::unlinkat(dir_fd, name.c_str(), 0);
    }
  }
}

void write_at(int dir_fd, const std::string& name, const std::string& contents) {
  const int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << name << ": " << std::strerror(errno);
  ASSERT_EQ(::write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
  ::close(fd);
}

// With zero levels the result is a duplicate of dir_fd, so closing it leaves the caller's own
// open.
int make_chain(int dir_fd, const std::string& name, int levels) {
  int fd = ::dup(dir_fd);
  for (int i = 0; i < levels; ++i) {
    ::mkdirat(fd, name.c_str(), 0755);
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
  }
  return fd;
}

std::string deep_path(const std::string& name, int levels) {
  std::string path;
  for (int i = 0; i < levels; ++i) path += name + "/";
  return path;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int memory_file(std::string_view bytes) {
  const int fd = memfd_create("dapt-test", 0);
  EXPECT_GE(fd, 0);
  // The write leaves the offset at the end, so a reader must rewind or read by offset.
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  return fd;
}

}  // namespace dapt::testing
