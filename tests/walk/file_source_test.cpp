// The file sources of a many-files run: the tree walk and the file lists,
// over a fixture tree made in a temporary directory. Each run is turned into
// a list of lines, one per item, with the root's path shown as "T"; every file
// item is opened and its contents checked, so an item that opens the wrong
// entry shows. Every walk runs with and without directory read-ahead, and
// must give the same items.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.hpp"
#include "platform/system_calls.hpp"
#include "support/run_binary.hpp"
#include "support/tree_fixture.hpp"
#include "walk/file_source.hpp"

namespace dapt::testing {
namespace {

using namespace std::string_literals;
using walk::FileSource;
using walk::ItemKind;
using walk::ListFormat;
using walk::OpenStatus;
using walk::SourceItem;
using walk::SourceOptions;
using walk::StartStatus;

// Read-ahead threads every walk is run with (0: none).
constexpr int READ_AHEAD_CHOICES[] = {0, 1, 3};

// A directory name of 200 bytes: 25 of them are deeper than PATH_MAX.
const std::string LONG_NAME(200, 'd');
constexpr int DEEP_LEVELS = 25;
static_assert(DEEP_LEVELS * 201 > PATH_MAX);

// Faults the tests put into the system-call seam. Directories are named by
// their last component.
struct Faults {
  std::string open_directory;  // opening this directory fails with open_error
  int open_error = 0;
  std::string read_directory;  // reading this directory fails with read_error...
  int read_error = 0;
  int read_fail_call = 1;      // ...at this call of getdents64 for it (1: the first)
  bool unknown_types = false;  // the directory gives DT_UNKNOWN for every entry
  std::string stat_entry;      // fstatat of this entry fails with stat_error
  int stat_error = 0;
  int list_fd = -1;            // reads of this fd (-1: of every fd)...
  std::size_t list_piece = 0;  // ...deliver at most this many bytes...
  long list_fail_after = -1;   // ...and fail with EIO once this many were delivered
  bool helpers_only = false;   // open_directory fails only outside the test's thread
  // Runs once, when this directory has been read to its end: the tree
  // changes between the reading of a directory and the entering of its
  // subdirectories.
  std::string changed_after;
  std::function<void()> change;
};

Faults failing_open(const char* directory, int error) {
  Faults faults;
  faults.open_directory = directory;
  faults.open_error = error;
  return faults;
}

Faults failing_read(const char* directory, int error, int call) {
  Faults faults;
  faults.read_directory = directory;
  faults.read_error = error;
  faults.read_fail_call = call;
  return faults;
}

// With no entry types from the directories, so every entry is looked up.
Faults failing_lookup(const char* entry, int error) {
  Faults faults;
  faults.unknown_types = true;
  faults.stat_entry = entry;
  faults.stat_error = error;
  return faults;
}

// What the fakes share; read-ahead threads call them too, so each holds
// `seam_mutex` while it looks at or changes it.
struct SeamState {
  Faults faults;
  std::thread::id test_thread;
  std::map<int, int> read_directory_calls;  // open descriptors on it: getdents64 calls
  int changed_after_fd = -1;
  long list_delivered = 0;
  std::set<int> open_directories;  // directory descriptors open now
  std::size_t most_open_directories = 0;
  int faults_in_helpers = 0;  // directory faults injected outside the test's thread
  int faults_in_walk = 0;
};
SeamState seam;
std::mutex seam_mutex;

void count_fault() {
  if (std::this_thread::get_id() == seam.test_thread) {
    ++seam.faults_in_walk;
  } else {
    ++seam.faults_in_helpers;
  }
}

std::string last_component(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

void note_directory(int fd, const char* path) {
  if (fd < 0) return;
  if (!seam.faults.read_directory.empty() && last_component(path) == seam.faults.read_directory) {
    seam.read_directory_calls[fd] = 0;
  }
  if (seam.faults.change && last_component(path) == seam.faults.changed_after) {
    seam.changed_after_fd = fd;
  }
  seam.open_directories.insert(fd);
  seam.most_open_directories = std::max(seam.most_open_directories, seam.open_directories.size());
}

bool fails_to_open(const char* path, int flags) {
  if ((flags & O_DIRECTORY) == 0 || seam.faults.open_directory.empty() ||
      last_component(path) != seam.faults.open_directory) {
    return false;
  }
  if (seam.faults.helpers_only && std::this_thread::get_id() == seam.test_thread) return false;
  count_fault();
  return true;
}

int fake_open(const char* path, int flags) {
  const std::lock_guard lock(seam_mutex);
  if (fails_to_open(path, flags)) {
    errno = seam.faults.open_error;
    return -1;
  }
  const int fd = ::open(path, flags);
  if ((flags & O_DIRECTORY) != 0) note_directory(fd, path);
  return fd;
}

int fake_openat(int dir_fd, const char* path, int flags) {
  const std::lock_guard lock(seam_mutex);
  if (fails_to_open(path, flags)) {
    errno = seam.faults.open_error;
    return -1;
  }
  const int fd = ::openat(dir_fd, path, flags);
  if ((flags & O_DIRECTORY) != 0) note_directory(fd, path);
  return fd;
}

int fake_close(int fd) {
  const std::lock_guard lock(seam_mutex);
  seam.open_directories.erase(fd);
  seam.read_directory_calls.erase(fd);
  if (fd == seam.changed_after_fd) seam.changed_after_fd = -1;
  return ::close(fd);
}

ssize_t fake_getdents64(int fd, void* buffer, std::size_t size) {
  const std::lock_guard lock(seam_mutex);
  if (const auto read = seam.read_directory_calls.find(fd);
      read != seam.read_directory_calls.end() && ++read->second >= seam.faults.read_fail_call) {
    count_fault();
    errno = seam.faults.read_error;
    return -1;
  }
  const ssize_t got = ::getdents64(fd, buffer, size);
  if (got == 0 && fd == seam.changed_after_fd) {
    seam.changed_after_fd = -1;
    std::function<void()> change;
    change.swap(seam.faults.change);
    change();
  }
  if (got > 0 && seam.faults.unknown_types) {
    auto* bytes = static_cast<char*>(buffer);
    for (ssize_t at = 0; at < got;) {
      dirent64 record{};
      std::memcpy(&record, bytes + at, offsetof(dirent64, d_name));
      bytes[at + static_cast<ssize_t>(offsetof(dirent64, d_type))] = DT_UNKNOWN;
      at += record.d_reclen;
    }
  }
  return got;
}

int fake_fstatat(int dir_fd, const char* path, struct stat* info, int flags) {
  const std::lock_guard lock(seam_mutex);
  if (path == seam.faults.stat_entry) {
    errno = seam.faults.stat_error;
    return -1;
  }
  return ::fstatat(dir_fd, path, info, flags);
}

ssize_t fake_read(int fd, void* buffer, std::size_t count) {
  const std::lock_guard lock(seam_mutex);
  const Faults& f = seam.faults;
  if (f.list_fd != -1 && fd != f.list_fd) return ::read(fd, buffer, count);
  if (f.list_fail_after >= 0 && seam.list_delivered >= f.list_fail_after) {
    errno = EIO;
    return -1;
  }
  if (f.list_piece > 0) count = std::min(count, f.list_piece);
  if (f.list_fail_after >= 0) {
    count = std::min<std::size_t>(
        count, static_cast<std::size_t>(f.list_fail_after - seam.list_delivered));
  }
  const ssize_t got = ::read(fd, buffer, count);
  if (got > 0) seam.list_delivered += got;
  return got;
}

// Puts `faults` into the seam for the life of the object.
class SeamFaults {
 public:
  explicit SeamFaults(const Faults& faults) {
    seam = SeamState{};
    seam.faults = faults;
    seam.test_thread = std::this_thread::get_id();
    platform::SystemCalls& calls = platform::system_calls();
    calls.open = fake_open;
    calls.openat = fake_openat;
    calls.close = fake_close;
    calls.getdents64 = fake_getdents64;
    calls.fstatat = fake_fstatat;
    calls.read = fake_read;
  }
  ~SeamFaults() { platform::reset_system_calls(); }
  SeamFaults(const SeamFaults&) = delete;
  SeamFaults& operator=(const SeamFaults&) = delete;
};

// The fixture tree. Every regular file holds its own name, but "empty", which
// is empty.
class FileSourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    temp_ = new TempDir();
    root_ = temp_->path() + "/tree";
    ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
    const int t = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(t, 0);
    for (const char* name : {"B", "a b.txt", "c:d", "new\nline", "\xff\xfe", "sub-a", "sub.txt"}) {
      write_at(t, name, name);
    }
    write_at(t, "empty", "");
    ASSERT_EQ(::mkfifoat(t, "fifo", 0644), 0);
    ASSERT_EQ(::symlinkat("a b.txt", t, "link-file"), 0);
    ASSERT_EQ(::symlinkat("sub", t, "link-dir"), 0);
    ASSERT_EQ(::symlinkat("loop", t, "loop"), 0);
    ASSERT_EQ(::mkdirat(t, "sub", 0755), 0);
    ASSERT_EQ(::mkdirat(t, "sub/empty-dir", 0755), 0);
    ASSERT_EQ(::mkdirat(t, "sub/inner", 0755), 0);
    write_at(t, "sub/inner/deeper.bin", "deeper.bin");
    write_at(t, "sub/x", "x");
    ASSERT_EQ(::mkdirat(t, "locked", 0755), 0);
    write_at(t, "locked/hidden", "hidden");
    // A socket, bound by a name relative to the tree (socket paths are short).
    const int socket_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "sock");
    const int here = ::open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(::fchdir(t), 0);
    ASSERT_EQ(::bind(socket_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::fchdir(here), 0);
    ::close(here);
    ::close(socket_fd);
    // A chain of folders deeper than PATH_MAX, a file at its bottom and one
    // half-way down.
    ASSERT_EQ(::mkdirat(t, "deep", 0755), 0);
    const int deep = ::openat(t, "deep", O_RDONLY | O_DIRECTORY);
    const int middle = make_chain(deep, LONG_NAME, DEEP_LEVELS / 2);
    write_at(middle, "half", "half");
    const int bottom = make_chain(middle, LONG_NAME, DEEP_LEVELS - DEEP_LEVELS / 2);
    write_at(bottom, "bottom", "bottom");
    ::close(bottom);
    ::close(middle);
    ::close(deep);
    ::close(t);
    // As root the mode does not keep a folder closed; there the seam does.
    locked_by_mode_ = ::geteuid() != 0;
    if (locked_by_mode_) ::chmod((root_ + "/locked").c_str(), 0);
  }

  static void TearDownTestSuite() {
    const int t = ::open(temp_->path().c_str(), O_RDONLY | O_DIRECTORY);
    empty_directory(t);
    ::close(t);
    delete temp_;
    temp_ = nullptr;
  }

  // The faults every run has: the locked folder, as root.
  static Faults base_faults() {
    Faults faults;
    if (!locked_by_mode_) {
      faults.open_directory = "locked";
      faults.open_error = EACCES;
    }
    return faults;
  }

  static std::string shown(std::string name) {
    if (name.compare(0, root_.size(), root_) == 0) name.replace(0, root_.size(), "T");
    const std::string deep = deep_path(LONG_NAME, DEEP_LEVELS / 2);
    if (const std::size_t at = name.find(deep); at != std::string::npos) {
      name.replace(at, deep.size(), "<half-chain>/");
    }
    return name;
  }

  // One line for an item: its kind, its name and, for a file, what opening
  // it gave.
  static std::string describe(SourceItem& item) {
    const std::string name = shown(walk::item_name(item));
    switch (item.kind) {
      case ItemKind::vanished:
        return name + " vanished";
      case ItemKind::list_line_too_long:
        return "list line " + name + " too long";
      case ItemKind::list_line_with_nul:
        return "list line " + name + " holds a NUL";
      case ItemKind::cannot_read_directory:
        return "cannot read directory " + name + ": " + std::strerror(item.error);
      case ItemKind::cannot_open_file:
        return "cannot open file " + name + ": " + std::strerror(item.error);
      case ItemKind::file_not_found:
        return "file " + name + " not found";
      case ItemKind::cannot_read_file:
        return "cannot read file " + name + ": " + std::strerror(item.error);
      case ItemKind::broken_link:
        return "link " + name + " leads nowhere";
      case ItemKind::loop_of_links:
        return "link " + name + " leads into a loop of links";
      case ItemKind::link_loop:
        return "link " + name + " loops";
      case ItemKind::link_repeat:
        return "link " + name + " repeats";
      case ItemKind::folder_repeat:
        return "folder " + name + " repeats";
      case ItemKind::file:
        break;
    }
    const walk::OpenResult opened = walk::open_item(item);
    walk::release_item(item);
    if (opened.status == OpenStatus::skipped) return name + " (skipped)";
    if (opened.status == OpenStatus::vanished) return name + " (vanished)";
    if (opened.status == OpenStatus::failed) return name + " (" + std::strerror(opened.error) + ")";
    struct stat info {};
    ::fstat(opened.fd, &info);
    std::string text;
    if (S_ISREG(info.st_mode)) {
      char buffer[8192];
      for (ssize_t got; (got = ::read(opened.fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, got);
    }
    ::close(opened.fd);
    if (!S_ISREG(info.st_mode)) return name + " (not a regular file)";
    if (text.empty()) return name + " (empty)";
    const std::string below = name.substr(name.rfind('/') + 1);
    return text == below ? name : name + " (holds " + text + ")";
  }

  struct Run {
    StartStatus start;
    std::vector<std::string> items;
  };

  static Run run(SourceOptions options, const Faults& faults, int read_ahead = 0) {
    SeamFaults in_force(faults);
    FileSource source;
    options.read_ahead_threads = read_ahead;
    Run result{walk::start_source(source, options).status, {}};
    SourceItem item;
    if (result.start == StartStatus::ready) {
      while (walk::next_item(source, item)) result.items.push_back(describe(item));
    }
    walk::close_source(source);
    return result;
  }

  static std::vector<std::string> walk_items(const std::string& root, const Faults& faults,
                                             int read_ahead = 0) {
    return run({root.c_str(), true, ListFormat::none}, faults, read_ahead).items;
  }

  // Writes a list file and returns its path.
  static std::string list_file(const std::string& text) { return temp_->write_file("list", text); }

  static TempDir* temp_;
  static std::string root_;
  static bool locked_by_mode_;
};

TempDir* FileSourceTest::temp_ = nullptr;
std::string FileSourceTest::root_;
bool FileSourceTest::locked_by_mode_ = false;

const std::string DEEP_BOTTOM =
    "T/deep/<half-chain>/" + deep_path(LONG_NAME, DEEP_LEVELS - DEEP_LEVELS / 2) + "bottom";

// The whole tree: byte order, folders entered at their place, links, FIFOs and
// sockets skipped, the unreadable folder reported and passed. The same when
// the directories give no entry types and each entry is looked up.
TEST_F(FileSourceTest, WalkOrderAndWhatIsSkipped) {
  const std::vector<std::string> expected{
      "T/B",
      "T/a b.txt",
      "T/c:d",
      DEEP_BOTTOM,
      "T/deep/<half-chain>/half",
      "T/empty (empty)",
      "cannot read directory T/locked: Permission denied",
      "T/new\nline",
      "T/sub/inner/deeper.bin",
      "T/sub/x",
      "T/sub-a",
      "T/sub.txt",
      "T/\xff\xfe",
  };
  for (const int read_ahead : READ_AHEAD_CHOICES) {
    for (const bool unknown_types : {false, true}) {
      Faults faults = base_faults();
      faults.unknown_types = unknown_types;
      EXPECT_EQ(walk_items(root_, faults, read_ahead), expected)
          << "unknown types: " << unknown_types << ", read-ahead threads: " << read_ahead;
    }
  }
}

// What the file argument of a walk or a list may be, checked before any item.
TEST_F(FileSourceTest, StartChecks) {
  const std::string list = list_file(root_ + "/c:d\n");
  struct Case {
    std::string name;
    ListFormat list;
    StartStatus start;
    std::vector<std::string> items;
  };
  const std::vector<Case> cases{
      {root_ + "/missing", ListFormat::none, StartStatus::not_found, {}},
      {root_ + "/s*", ListFormat::none, StartStatus::not_found, {}},
      {root_ + "/su?", ListFormat::none, StartStatus::not_found, {}},
      {root_ + "/a b.txt/x", ListFormat::none, StartStatus::not_found, {}},
      {root_ + "/loop", ListFormat::none, StartStatus::cannot_open, {}},
      {root_ + "/a b.txt", ListFormat::none, StartStatus::ready, {"T/a b.txt"}},
      {root_ + "/link-dir",
       ListFormat::none,
       StartStatus::ready,
       {"T/link-dir/inner/deeper.bin", "T/link-dir/x"}},
      {root_ + "/sub/",
       ListFormat::none,
       StartStatus::ready,
       {"T/sub/inner/deeper.bin", "T/sub/x"}},
      {root_ + "/locked",
       ListFormat::none,
       StartStatus::ready,
       {"cannot read directory T/locked: Permission denied"}},
      {root_ + "/sub/empty-dir", ListFormat::none, StartStatus::ready, {}},
      {root_ + "/missing", ListFormat::lines, StartStatus::not_found, {}},
      {root_ + "/sub", ListFormat::lines, StartStatus::not_found, {}},
      {root_ + "/loop", ListFormat::nul, StartStatus::cannot_open, {}},
      {list, ListFormat::lines, StartStatus::ready, {"T/c:d"}},
  };
  for (const int read_ahead : READ_AHEAD_CHOICES) {
    for (const Case& c : cases) {
      const Run got = run({c.name.c_str(), true, c.list}, base_faults(), read_ahead);
      EXPECT_EQ(got.start, c.start) << shown(c.name) << ", read-ahead threads: " << read_ahead;
      EXPECT_EQ(got.items, c.items) << shown(c.name) << ", read-ahead threads: " << read_ahead;
    }
  }
}

// A list of names, one a line, with and without walking listed folders. A
// writer is held on the FIFO so that opening it does not wait.
TEST_F(FileSourceTest, ListOfLines) {
  const int fifo_writer = ::open((root_ + "/fifo").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fifo_writer, 0);
  const std::string t = root_;
  const std::string list =
      list_file(t + "/a b.txt\n" + t + "/missing\n\n" + t + "/s*\n" + t + "/sub\n" + t +
                "/link-file\n" + t + "/loop\n" + t + "/a b.txt/x\n" + t + "/fifo\n" + t +
                "/sock\n" + t + "/sub/\n" + t + "/B" + '\0' + "x\n" + t + "/c:d");
  const std::vector<std::string> flat{
      "T/a b.txt",
      "file T/missing not found",
      "file T/s* not found",
      "file T/sub not found",
      "T/link-file (holds a b.txt)",
      "cannot open file T/loop: Too many levels of symbolic links",
      "file T/a b.txt/x not found",
      "T/fifo (not a regular file)",
      "T/sock (No such device or address)",
      "file T/sub/ not found",
      "list line 12 holds a NUL",
      "T/c:d",
  };
  std::vector<std::string> walked = flat;
  walked[3] = "T/sub/inner/deeper.bin";
  walked.insert(walked.begin() + 4, "T/sub/x");
  walked[10] = "T/sub/inner/deeper.bin";
  walked.insert(walked.begin() + 11, "T/sub/x");
  EXPECT_EQ(run({list.c_str(), false, ListFormat::lines}, base_faults()).items, flat);
  for (const int read_ahead : READ_AHEAD_CHOICES) {
    EXPECT_EQ(run({list.c_str(), true, ListFormat::lines}, base_faults(), read_ahead).items, walked)
        << "read-ahead threads: " << read_ahead;
  }
  ::close(fifo_writer);
}

// NUL-ended names may hold newlines and any other byte; the list is read in
// blocks, so names split across reads (here one byte a read) and across
// blocks (a list several blocks long) come out whole.
TEST_F(FileSourceTest, ListOfNulEndedNamesInPieces) {
  const std::string t = root_;
  const std::string text =
      t + "/new\nline" + '\0' + '\0' + t + "/\xff\xfe" + '\0' + t + "/B" + '\0';
  const std::string list = list_file(text);
  Faults faults = base_faults();
  faults.list_piece = 1;
  const std::vector<std::string> expected{"T/new\nline", "T/\xff\xfe", "T/B"};
  EXPECT_EQ(run({list.c_str(), false, ListFormat::nul}, faults).items, expected);

  std::string many;
  constexpr int COUNT = 4000;
  for (int i = 0; i < COUNT; ++i) many += t + "/sub.txt" + '\0';
  ASSERT_GT(many.size(), 2 * walk::LIST_BLOCK_SIZE);
  const std::string long_list = list_file(many);
  const std::vector<std::string> items = run({long_list.c_str(), false, ListFormat::nul}, {}).items;
  EXPECT_EQ(items, std::vector<std::string>(COUNT, "T/sub.txt"));
}

// Lines of a list in fixed memory, read whole or in pieces of a few bytes:
// a CR before the LF is part of the line end, a line longer than a path
// may be or holding a NUL is reported by its number (every line counts)
// and skipped to its end; /F0 names keep their CRs.
TEST_F(FileSourceTest, ListLinesInFixedMemory) {
  const std::string t = root_;
  const std::string longest(walk::MAX_LIST_LINE, 'x');
  const std::string lines = t + "/B\r\n\r\n" + longest + "x\n" + longest + "\r\n" + t +
                            "/a b.txt\nab\0cd\n"s + std::string(100000, 'y') + "\n" + t + "/c:d";
  const std::vector<std::string> lines_expected{
      "T/B",
      "list line 3 too long",
      "cannot open file " + longest + ": File name too long",
      "T/a b.txt",
      "list line 6 holds a NUL",
      "list line 7 too long",
      "T/c:d",
  };
  std::string names = t + "/B\r";
  names += "\0"s + longest + "\r\0\0"s + t + "/c:d\n\0"s;
  const std::vector<std::string> names_expected{
      "file T/B\r not found",
      "list line 2 too long",
      "file T/c:d\n not found",
  };
  for (const std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
    Faults faults = base_faults();
    faults.list_piece = piece;
    EXPECT_EQ(run({list_file(lines).c_str(), false, ListFormat::lines}, faults).items,
              lines_expected)
        << "pieces of " << piece;
    EXPECT_EQ(run({list_file(names).c_str(), false, ListFormat::nul}, faults).items, names_expected)
        << "pieces of " << piece;
  }
}

// "-" reads the list from standard input; a failed read of the list ends it
// with a message after the names read so far.
TEST_F(FileSourceTest, ListFromStandardInputAndReadFailure) {
  const std::string list = list_file(root_ + "/B\n" + root_ + "/c:d\n" + root_ + "/sub-a\n");
  const int saved_stdin = ::dup(0);
  const int list_fd = ::open(list.c_str(), O_RDONLY);
  ASSERT_EQ(::dup2(list_fd, 0), 0);
  ::close(list_fd);
  Faults faults;
  faults.list_fd = 0;
  faults.list_fail_after = static_cast<long>(root_.size() * 2 + 6);  // within the second name
  const Run failed = run({"-", false, ListFormat::lines}, faults);
  ::lseek(0, 0, SEEK_SET);
  const Run whole = run({"-", false, ListFormat::lines}, {});
  ::dup2(saved_stdin, 0);
  ::close(saved_stdin);
  EXPECT_EQ(whole.items, (std::vector<std::string>{"T/B", "T/c:d", "T/sub-a"}));
  EXPECT_EQ(failed.items,
            (std::vector<std::string>{"T/B", "cannot read file -: Input/output error"}));
}

// Failures to open or read one directory, or to look one entry up: each is
// reported at the directory's (or entry's) place and the walk goes on. A
// directory that fails part-way is reported alone, none of its entries.
// With read-ahead, "inner" is read by a helper thread or, when none has
// started on it by the time the walk comes to it, by the walk itself: the
// items are the same, and the fault is met once, in one or the other. A
// helper that finds no descriptor left leaves the directory to the walk,
// which reads it as usual.
TEST_F(FileSourceTest, DirectoryFailuresThroughTheSeam) {
  struct Case {
    const char* what;
    Faults faults;
    std::vector<std::string> items;
    bool helper_fault;  // with read-ahead, the fault may be met in a helper
  };
  Faults no_descriptor = failing_open("inner", EMFILE);
  no_descriptor.helpers_only = true;
  const std::string sub = root_ + "/sub";
  const std::vector<Case> cases{
      {"open fails",
       failing_open("inner", EIO),
       {"cannot read directory T/sub/inner: Input/output error", "T/sub/x"},
       true},
      {"first read fails",
       failing_read("inner", EIO, 1),
       {"cannot read directory T/sub/inner: Input/output error", "T/sub/x"},
       true},
      {"second read fails",
       failing_read("inner", EIO, 2),
       {"cannot read directory T/sub/inner: Input/output error", "T/sub/x"},
       true},
      {"helper has no descriptor left", no_descriptor, {"T/sub/inner/deeper.bin", "T/sub/x"}, true},
      {"root read fails",
       failing_read("sub", ENOMEM, 1),
       {"cannot read directory T/sub: Cannot allocate memory"},
       false},
      {"entry lookup fails",
       failing_lookup("x", EACCES),
       {"T/sub/inner/deeper.bin", "cannot open file T/sub/x: Permission denied"},
       false},
      {"vanished entry",
       failing_lookup("deeper.bin", ENOENT),
       {"T/sub/inner/deeper.bin vanished", "T/sub/x"},
       false},
  };
  for (const int read_ahead : READ_AHEAD_CHOICES) {
    for (const Case& c : cases) {
      EXPECT_EQ(walk_items(sub, c.faults, read_ahead), c.items)
          << c.what << ", read-ahead threads: " << read_ahead;
      if (read_ahead > 0 && c.helper_fault) {
        if (!c.faults.helpers_only) {
          EXPECT_EQ(seam.faults_in_helpers + seam.faults_in_walk, 1)
              << c.what << ", read-ahead threads: " << read_ahead;
        }
      }
    }
  }
}

// A subdirectory that changes after its parent was read and before the walk
// enters it is judged when it is opened, read ahead or not: gone, it is
// reported as vanished; now a file, a FIFO or a link, it is skipped; another
// directory in its place is walked.
TEST_F(FileSourceTest, SubdirectoryChangedAfterItsParentWasRead) {
  struct Case {
    const char* what;
    void (*replace)(int dir_fd);  // puts something else in the place of "inner"
    std::vector<std::string> items;
  };
  const std::vector<Case> cases{
      {"removed", [](int) {}, {"T/inner vanished", "T/x"}},
      {"a file", [](int d) { write_at(d, "inner", "inner"); }, {"T/x"}},
      {"a FIFO", [](int d) { ASSERT_EQ(::mkfifoat(d, "inner", 0644), 0); }, {"T/x"}},
      {"a link to a folder",
       [](int d) { ASSERT_EQ(::symlinkat("other", d, "inner"), 0); },
       {"T/x"}},
      {"another folder",
       [](int d) {
         ASSERT_EQ(::mkdirat(d, "inner", 0755), 0);
         write_at(d, "inner/new", "new");
       },
       {"T/inner/new", "T/x"}},
  };
  for (const int read_ahead : READ_AHEAD_CHOICES) {
    for (const Case& c : cases) {
      TempDir dir;
      const int d = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(d, 0);
      ASSERT_EQ(::mkdirat(d, "inner", 0755), 0);
      write_at(d, "inner/old", "old");
      ASSERT_EQ(::mkdirat(d, "other", 0755), 0);
      write_at(d, "x", "x");
      Faults faults;
      faults.changed_after = last_component(dir.path().c_str());
      faults.change = [d, &c] {
        const int inner = ::openat(d, "inner", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        empty_directory(inner);
        ::close(inner);
        ::unlinkat(d, "inner", AT_REMOVEDIR);
        c.replace(d);
      };
      std::vector<std::string> items = walk_items(dir.path(), faults, read_ahead);
      for (std::string& item : items) {
        std::string shown_item = "T";
        shown_item.append(item, dir.path().size());
        item.swap(shown_item);
      }
      EXPECT_EQ(items, c.items) << c.what << ", read-ahead threads: " << read_ahead;
      EXPECT_FALSE(seam.faults.change) << c.what << ": the change was not made";
      empty_directory(d);
      ::close(d);
    }
  }
}

// A tree of many small folders, wider and deeper than the read-ahead holds,
// with folders that cannot be opened or read at several depths: every
// number of read-ahead threads gives the items of the walk without it.
TEST_F(FileSourceTest, ReadAheadKeepsTheOrderOfALargeTree) {
  TempDir dir;
  const int top = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(top, 0);
  // d0..d5, each with d0..d5, each with d0..d5 (259 folders), a file before
  // and after the folders at every level, and a chain of 300 below one.
  const std::function<void(int, int)> fill = [&](int at, int depth) {
    write_at(at, "a", "a");
    write_at(at, "z", "z");
    if (depth == 3) return;
    for (int i = 0; i < 6; ++i) {
      const std::string name{'d', static_cast<char>('0' + i)};
      ASSERT_EQ(::mkdirat(at, name.c_str(), 0755), 0);
      const int child = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      fill(child, depth + 1);
      ::close(child);
    }
  };
  fill(top, 0);
  const int chain_top = ::openat(top, "d2/d3", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int chain_bottom = make_chain(chain_top, "c", 300);
  write_at(chain_bottom, "bottom", "bottom");
  ::close(chain_bottom);
  ::close(chain_top);

  for (const Faults& faults : {Faults{}, failing_open("d4", EACCES), failing_read("d1", EIO, 1)}) {
    const std::vector<std::string> expected = walk_items(dir.path(), faults, 0);
    ASSERT_GT(expected.size(), std::size_t{300});
    for (const int read_ahead : {1, 2, 3, walk::MAX_READ_AHEAD_THREADS}) {
      EXPECT_EQ(walk_items(dir.path(), faults, read_ahead), expected)
          << "fault in " << faults.open_directory << faults.read_directory
          << ", read-ahead threads: " << read_ahead;
    }
  }
  empty_directory(top);
  ::close(top);
}

// Entries that change between the reading of their directory and their
// opening: a FIFO is not waited on, a link is not followed, a file gone is
// told apart from a failure; a file still there opens for blocking reads.
TEST_F(FileSourceTest, OpenItemRechecksTheEntry) {
  TempDir dir;
  for (const char* name : {"f1", "f2", "f3", "f4"}) dir.write_file(name, name);
  FileSource source;
  ASSERT_EQ(walk::start_source(source, {dir.path().c_str(), true, ListFormat::none}).status,
            StartStatus::ready);
  std::vector<SourceItem> items(4);
  for (SourceItem& item : items) ASSERT_TRUE(walk::next_item(source, item));
  walk::close_source(source);  // the items keep their directory open
  const std::string& p = dir.path();
  ASSERT_EQ(::unlink((p + "/f1").c_str()), 0);
  ASSERT_EQ(::mkfifo((p + "/f1").c_str(), 0644), 0);
  ASSERT_EQ(::unlink((p + "/f2").c_str()), 0);
  ASSERT_EQ(::symlink("f4", (p + "/f2").c_str()), 0);
  ASSERT_EQ(::unlink((p + "/f3").c_str()), 0);

  EXPECT_EQ(walk::open_item(items[0]).status, OpenStatus::skipped);
  EXPECT_EQ(walk::open_item(items[1]).status, OpenStatus::skipped);
  EXPECT_EQ(walk::open_item(items[2]).status, OpenStatus::vanished);
  const walk::OpenResult kept = walk::open_item(items[3]);
  ASSERT_EQ(kept.status, OpenStatus::opened);
  // The open's O_NONBLOCK stays (clearing it would cost each file a system
  // call): a regular file reads whole through it all the same.
  std::array<std::uint8_t, 64> block{};
  const platform::ReadResult read = platform::read_some(kept.fd, block);
  EXPECT_EQ(read.error, 0);
  EXPECT_EQ(read.count, 2u);
  ::close(kept.fd);
  for (SourceItem& item : items) walk::release_item(item);
}

// A chain of folders far deeper than the limit on open files a process
// usually starts with holds one directory open at a time, and everything
// the walk opened is closed once its items are released.
TEST_F(FileSourceTest, DeepChainHoldsFewDirectoriesOpen) {
  TempDir dir;
  constexpr int LEVELS = 1500;
  const int top = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  const int bottom = make_chain(top, "d", LEVELS);
  write_at(bottom, "f", "f");
  ::close(bottom);
  std::string expected;
  for (int i = 0; i < LEVELS; ++i) expected += "/d";
  for (const int read_ahead : READ_AHEAD_CHOICES) {
    std::vector<std::string> items;
    std::size_t most_open = 0;
    std::size_t still_open = 0;
    {
      SeamFaults counting({});
      FileSource source;
      const SourceOptions options{dir.path().c_str(), true, ListFormat::none, read_ahead};
      ASSERT_EQ(walk::start_source(source, options).status, StartStatus::ready);
      SourceItem item;
      while (walk::next_item(source, item)) {
        items.push_back(walk::item_name(item).substr(dir.path().size()));
        walk::release_item(item);
      }
      walk::close_source(source);
      most_open = seam.most_open_directories;
      still_open = seam.open_directories.size();
    }
    EXPECT_EQ(items, std::vector<std::string>{expected + "/f"});
    // The walk's two, and the read-ahead's own: the listings it reads or
    // holds, and a parent per thread that only the directory being read
    // still needs.
    const std::size_t read_ahead_open =
        read_ahead == 0 ? 0 : walk::READ_AHEAD_LISTINGS + static_cast<std::size_t>(read_ahead);
    EXPECT_LE(most_open, 2 + read_ahead_open) << "read-ahead threads: " << read_ahead;
    EXPECT_EQ(still_open, std::size_t{0}) << "read-ahead threads: " << read_ahead;
  }
  empty_directory(top);
  ::close(top);
}

// Places in the walk compare as the paths of entry indexes from the root
// would, an ancestor first, over a forest of deep chains and wide levels
// where two places meet anywhere from their parents to the roots; a second
// node made for a place compares as the same place.
TEST(WalkOrder, ComparesAsThePathsOfIndexes) {
  struct Place {
    walk::detail::DirectoryKey node;
    std::vector<std::uint64_t> path;  // the root's serial, then the indexes
  };
  std::mt19937 random(12345);
  std::vector<Place> places;
  for (std::uint64_t root = 0; root < 3; ++root) {
    places.push_back({walk::detail::make_root_node("r", root), {root}});
  }
  std::vector<std::uint64_t> children;  // per place: children made so far
  children.assign(3, 0);
  constexpr int PLACES = 4000;
  while (places.size() < PLACES) {
    // Mostly below one of the last few places (long chains), sometimes
    // anywhere (wide levels, places that meet high up).
    const std::size_t count = places.size();
    const std::uint32_t pick = random() % 100;
    std::size_t at = count - 1;
    if (pick >= 90) at = count - 1 - random() % std::min<std::size_t>(count, 50);
    if (pick >= 98) at = random() % count;
    const std::uint64_t index = children[at]++ * 7 + random() % 7;
    Place child{walk::detail::make_child_node(places[at].node, index, "d"), places[at].path};
    child.path.push_back(index);
    places.push_back(std::move(child));
    children.push_back(0);
  }
  std::size_t deepest = 0;
  for (const Place& p : places) deepest = std::max(deepest, p.path.size());
  ASSERT_GT(deepest, std::size_t{200});
  for (int trial = 0; trial < 200000; ++trial) {
    const Place& a = places[random() % places.size()];
    const Place& b = places[random() % places.size()];
    ASSERT_EQ(walk::detail::walks_before(*a.node, *b.node), a.path < b.path)
        << "depths " << a.path.size() << " and " << b.path.size();
  }
  for (const Place& p : places) {
    if (!p.node->parent) continue;
    const walk::detail::DirectoryKey again =
        walk::detail::make_child_node(p.node->parent, p.node->index, "d");
    ASSERT_FALSE(walk::detail::walks_before(*again, *p.node));
    ASSERT_FALSE(walk::detail::walks_before(*p.node, *again));
  }
}

// A display name is the root and the names below it, joined by "/" (one
// only after a root that ends in "/"), held once per directory.
TEST(WalkOrder, DisplayNamesFromTheLinks) {
  for (const char* root : {"top", "top/", "/"}) {
    const walk::detail::DirectoryKey top = walk::detail::make_root_node(root, 0);
    const walk::detail::DirectoryKey mid = walk::detail::make_child_node(top, 4, "mid");
    walk::SourceItem item;
    item.folder = walk::detail::make_child_node(mid, 0, "a b");
    item.entry = std::string("f");
    const std::string joined = std::string(root) + (std::string(root).back() == '/' ? "" : "/");
    EXPECT_EQ(walk::item_name(item), joined + "mid/a b/f");
    item.entry.clear();
    EXPECT_EQ(walk::item_name(item), joined + "mid/a b");
    item.folder.reset();
    item.entry = "listed";
    EXPECT_EQ(walk::item_name(item), "listed");
  }
}

}  // namespace
}  // namespace dapt::testing
