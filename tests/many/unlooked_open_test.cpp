// A walked file is opened without a look at what it is (the directory said
// it was a regular file): its first read tells. A short read is the whole
// file; a block that fills, nothing, or a failed read is followed by the
// look. Whatever takes the file's place between the reading of its folder
// and its open, and however it changes while it is read, the output is that
// of the tree in the state the reads saw, run in-process with the system
// calls watched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cli/run.hpp"
#include "platform/output.hpp"
#include "platform/system_calls.hpp"
#include "scan/scan_file.hpp"
#include "support/run_binary.hpp"
#include "support/tree_fixture.hpp"

namespace dapt::testing {
namespace {

// The watched file of a run: the change made before its open or after its
// first read, and the calls made on it.
struct Watch {
  std::mutex mutex;
  std::string out;
  std::string err;
  const char* name = "m";                       // the entry watched (its name in its folder)
  std::function<void(int dir_fd)> before_open;  // run once, before it is opened
  std::function<void()> after_first_read;       // run once, after its first read
  int stat_error = 0;                           // its fstat fails with this
  std::size_t piece = 0;  // its reads give at most this many bytes (0: as asked)
  // Every filesystem is one whose files may come a piece at a time (/proc).
  bool pieces_filesystem = false;
  std::atomic<int> fd{-1};
  std::atomic<int> dir_fd{-1};
  std::atomic<int> reads{0};
  std::atomic<int> looks{0};
};
Watch watch;

ssize_t fake_write(int fd, const void* buffer, std::size_t count) {
  if (fd != 1 && fd != 2) return ::write(fd, buffer, count);
  const std::lock_guard lock(watch.mutex);
  (fd == 1 ? watch.out : watch.err).append(static_cast<const char*>(buffer), count);
  return static_cast<ssize_t>(count);
}

int fake_isatty(int /*fd*/) {
  errno = ENOTTY;
  return 0;
}

int fake_openat(int dir_fd, const char* path, int flags) {
  const bool watched = (flags & O_DIRECTORY) == 0 && std::strcmp(watch.name, path) == 0;
  if (watched && watch.before_open) {
    watch.before_open(dir_fd);
    watch.before_open = nullptr;
  }
  const int fd = ::openat(dir_fd, path, flags);
  if (watched && fd >= 0) {
    watch.fd.store(fd);
    watch.dir_fd.store(dir_fd);
  }
  return fd;
}

int fake_close(int fd) {
  int watched = fd;
  watch.fd.compare_exchange_strong(watched, -1);
  return ::close(fd);
}

ssize_t fake_read(int fd, void* buffer, std::size_t count) {
  const bool watched = fd == watch.fd.load();
  if (watched && watch.piece > 0) count = std::min(count, watch.piece);
  const ssize_t got = ::read(fd, buffer, count);
  if (watched) {
    watch.reads.fetch_add(1);
    if (watch.after_first_read) {
      watch.after_first_read();
      watch.after_first_read = nullptr;
    }
  }
  return got;
}

// Standard output is a character device, as /dev/null is.
int fake_fstat(int fd, struct stat* info) {
  if (fd == 1) {
    *info = {};
    info->st_mode = S_IFCHR | 0600;
    return 0;
  }
  if (fd == watch.fd.load()) {
    watch.looks.fetch_add(1);
    if (watch.stat_error != 0) {
      errno = watch.stat_error;
      return -1;
    }
  }
  return ::fstat(fd, info);
}

int fake_fstatfs(int fd, struct statfs* info) {
  if (!watch.pieces_filesystem) return ::fstatfs(fd, info);
  *info = {};
  info->f_type = 0x9FA0;  // /proc
  return 0;
}

struct RunOutput {
  std::string out;
  std::string err;
  int status;
};

RunOutput run_in_process(const std::vector<std::string>& arguments) {
  std::vector<std::string> storage{"dapt"};
  storage.insert(storage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  argv.reserve(storage.size() + 1);
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  watch.out.clear();
  watch.err.clear();
  watch.fd.store(-1);
  watch.reads.store(0);
  watch.looks.store(0);
  platform::output_reset();
  platform::SystemCalls& calls = platform::system_calls();
  calls.write = fake_write;
  calls.isatty = fake_isatty;
  calls.openat = fake_openat;
  calls.close = fake_close;
  calls.read = fake_read;
  calls.fstat = fake_fstat;
  calls.fstatfs = fake_fstatfs;
  const int status = run_program(static_cast<int>(storage.size()), argv.data());
  platform::reset_system_calls();
  platform::output_reset();
  watch.before_open = nullptr;
  watch.after_first_read = nullptr;
  watch.stat_error = 0;
  watch.piece = 0;
  watch.pieces_filesystem = false;
  return {watch.out, watch.err, status};
}

// `size` bytes of "x" with "MZ" at each of `at`.
std::string with_matches(std::size_t size, const std::vector<std::size_t>& at) {
  std::string bytes(size, 'x');
  for (const std::size_t a : at) bytes.replace(a, 2, "MZ");
  return bytes;
}

// `a` and then `b`.
std::string joined(std::string a, const std::string& b) {
  a.append(b);
  return a;
}

class UnlookedOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() + "/t";
    ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
    fd_ = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    clear();
    ::close(fd_);
  }
  // a, m (the watched one, holding `watched`), z.
  void make_tree(const std::string& watched) {
    clear();
    write_at(fd_, "a", with_matches(20000, {3, 10239, 19998}));
    write_at(fd_, "m", watched);
    write_at(fd_, "z", "MZ");
  }
  // The folder's listing is read from the start each time (its offset is
  // shared with the copy empty_directory reads through).
  void clear() const {
    ::lseek(fd_, 0, SEEK_SET);
    empty_directory(fd_);
  }
  RunOutput search(const char* workers) { return run_in_process({workers, "/S", root_, "4D5A"}); }

  TempDir dir_;
  std::string root_;
  int fd_ = -1;
};

void replace_with_fifo(int dir_fd) {
  ASSERT_EQ(::unlinkat(dir_fd, "m", 0), 0);
  ASSERT_EQ(::mkfifoat(dir_fd, "m", 0644), 0);
}

// Whether a device made under `dir_fd` can be opened.
bool device_opens(int dir_fd) {
  if (::mknodat(dir_fd, "device", S_IFCHR | 0644, makedev(1, 5)) != 0) return false;
  const int fd = ::openat(dir_fd, "device", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  ::unlinkat(dir_fd, "device", 0);
  return fd >= 0;
}

// Something that is no regular file takes the file's place after its
// folder was read: it is skipped, as if the folder had not held it; a
// regular file in its place is searched as it is then.
TEST_F(UnlookedOpen, WhatTakesTheFilesPlaceBeforeItsOpen) {
  int writer = -1;
  struct Case {
    const char* what;
    std::string before;                  // the file's bytes when its folder is read
    std::function<void(int)> change;     // what takes its place
    std::function<void(int)> reference;  // the tree as it then is
  };
  const auto remove_it = [](int d) { ::unlinkat(d, "m", 0); };
  const std::vector<Case> cases{
      {"a FIFO without a writer", "MZ", replace_with_fifo, remove_it},
      {"a FIFO with a writer and nothing in it", with_matches(30000, {5}),
       [&writer](int d) {
         replace_with_fifo(d);
         writer = ::openat(d, "m", O_RDWR | O_NONBLOCK | O_CLOEXEC);
         ASSERT_GE(writer, 0);
       },
       remove_it},
      {"a folder", "MZ",
       [](int d) {
         ASSERT_EQ(::unlinkat(d, "m", 0), 0);
         ASSERT_EQ(::mkdirat(d, "m", 0755), 0);
       },
       remove_it},
      // Every read of it fills its block: the look tells it apart.
      {"a device that never ends (as /dev/zero)", "MZ",
       [](int d) {
         ASSERT_EQ(::unlinkat(d, "m", 0), 0);
         ASSERT_EQ(::mknodat(d, "m", S_IFCHR | 0644, makedev(1, 5)), 0);
       },
       remove_it},
      {"a bigger file", "MZ",
       [](int d) {
         ASSERT_EQ(::unlinkat(d, "m", 0), 0);
         write_at(d, "m", with_matches(25000, {0, 10238, 24998}));
       },
       [](int d) {
         write_at(d, "m", with_matches(25000, {0, 10238, 24998}));
       }},
      {"an empty file", "MZ",
       [](int d) {
         ASSERT_EQ(::unlinkat(d, "m", 0), 0);
         write_at(d, "m", "");
       },
       [](int d) { write_at(d, "m", ""); }},
  };
  // A device can be made (and opened) here only with the rights for it.
  const bool devices = device_opens(fd_);
  for (const char* workers : {"/J1", "/J3"}) {
    for (const Case& c : cases) {
      if (!devices && std::strstr(c.what, "device") != nullptr) continue;
      SCOPED_TRACE(::testing::Message() << c.what << " " << workers);
      make_tree(c.before);
      watch.before_open = c.change;
      const RunOutput got = search(workers);
      if (writer >= 0) ::close(writer);
      writer = -1;
      make_tree(c.before);
      c.reference(fd_);
      const RunOutput expected = search(workers);
      EXPECT_EQ(got.status, expected.status);
      EXPECT_EQ(got.out, expected.out);
      EXPECT_EQ(got.err, expected.err);
      EXPECT_NE(expected.out.find(root_ + "/z:"), std::string::npos);
    }
  }
}

// A file that grows or shrinks once its first block is read: the bytes its
// later reads find are searched, after a short first read too (its size is
// not known, so a read more looks for the end).
TEST_F(UnlookedOpen, AFileThatChangesSizeWhileItIsRead) {
  struct Case {
    const char* what;
    std::string before;  // when its first block is read
    std::string after;   // from then on
    std::string seen;    // the bytes searched
  };
  const std::string start = with_matches(12000, {4, 11000});
  const std::string big = with_matches(40000, {4, 11000, 20000, 39998});
  const std::vector<Case> cases{
      {"grows", start, joined(start, with_matches(20000, {100, 19998})),
       joined(start, with_matches(20000, {100, 19998}))},
      {"shrinks", big, big.substr(0, 15000), big.substr(0, 15000)},
      {"shrinks into its first block", big, big.substr(0, 5000), big.substr(0, 10240)},
      {"is emptied", big, "", big.substr(0, 10240)},
      {"grows after a short first read", "MZ", joined("MZ", with_matches(20000, {50})),
       joined("MZ", with_matches(20000, {50}))},
  };
  for (const char* workers : {"/J1", "/J3"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.what << " " << workers);
      make_tree(c.before);
      const std::string path = root_ + "/m";
      watch.after_first_read = [&path, &c] {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 0), 0);
        ASSERT_EQ(::write(fd, c.after.data(), c.after.size()),
                  static_cast<ssize_t>(c.after.size()));
        ::close(fd);
      };
      const RunOutput got = search(workers);
      make_tree(c.seen);
      const RunOutput expected = search(workers);
      EXPECT_EQ(got.status, expected.status);
      EXPECT_EQ(got.out, expected.out);
      EXPECT_EQ(got.err, expected.err);
      EXPECT_NE(expected.out.find(root_ + "/m:"), std::string::npos);
    }
  }
}

// The calls a file costs: a short first read needs no look, and one read
// more sees the end (or the fault a short read may come before); a block
// that fills is followed by the look (its
// size decides a split) and reads to a short one, or to one that gives
// nothing; an empty file gets the look. A look that fails is the file's
// open failing, where one is made.
TEST_F(UnlookedOpen, TheCallsAFileCosts) {
  struct Case {
    std::size_t size;
    int reads;
    int looks;
  };
  constexpr std::size_t BLOCK = SCAN_BUFFER_SIZE;
  const std::vector<Case> cases{{0, 1, 1},         {100, 2, 0},          {BLOCK - 1, 2, 0},
                                {BLOCK, 2, 1},     {BLOCK + 1, 2, 1},    {2 * BLOCK - 7, 2, 1},
                                {2 * BLOCK, 3, 1}, {5 * BLOCK + 9, 6, 1}};
  for (const char* workers : {"/J1", "/J3"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.size << " bytes, " << workers);
      make_tree(with_matches(
          c.size, c.size >= 2 ? std::vector<std::size_t>{c.size - 2} : std::vector<std::size_t>{}));
      const RunOutput plain = search(workers);
      EXPECT_EQ(plain.status, 0);
      EXPECT_EQ(watch.reads.load(), c.reads);
      EXPECT_EQ(watch.looks.load(), c.looks);
      EXPECT_EQ(plain.out.find(root_ + "/m:") != std::string::npos, c.size >= 2);

      watch.stat_error = EOVERFLOW;
      const RunOutput failing = search(workers);
      const std::string message = "cannot open file " + root_ + "/m: " + std::strerror(EOVERFLOW);
      if (c.looks == 0) {
        EXPECT_EQ(failing.out, plain.out);
        EXPECT_EQ(failing.err, plain.err);
        EXPECT_EQ(failing.status, 0);
      } else {
        EXPECT_NE(failing.err.find(message), std::string::npos) << failing.err;
        EXPECT_EQ(failing.out.find(root_ + "/m:"), std::string::npos);
        EXPECT_EQ(failing.status, 1);
      }
    }
  }
}

}  // namespace
}  // namespace dapt::testing

namespace dapt::testing {
namespace {

// On a filesystem whose files may come a piece at a time (/proc, FUSE, a
// network), a short read does not end a file: it is read until a read
// gives nothing, every byte searched, still without a look at a small one.
TEST_F(UnlookedOpen, FilesThatComeInPieces) {
  constexpr std::size_t PIECE = 3000;
  for (const char* workers : {"/J1", "/J3"}) {
    for (const std::size_t size : {std::size_t{100}, std::size_t{5000}, std::size_t{30000}}) {
      SCOPED_TRACE(::testing::Message() << size << " bytes, " << workers);
      make_tree(with_matches(size, {size / 2, size - 2}));
      const RunOutput expected = search(workers);
      watch.piece = PIECE;
      watch.pieces_filesystem = true;
      const RunOutput got = search(workers);
      EXPECT_EQ(got.out, expected.out);
      EXPECT_EQ(got.err, expected.err);
      EXPECT_EQ(got.status, expected.status);
      EXPECT_EQ(watch.reads.load(), static_cast<int>((size + PIECE - 1) / PIECE) + 1);
      EXPECT_EQ(watch.looks.load(), 0);
      EXPECT_NE(expected.out.find(root_ + "/m:"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace dapt::testing
