// Report lines in the many-files mode are committed whole to the pool; a
// name too long for that (deeper than PATH_MAX) is written in pieces, and
// the line must come out the same.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/run_binary.hpp"

namespace dapt::testing {
namespace {

constexpr int LEVELS = 140;

// Removes the chain of `LEVELS` folders named `level` under `root` and the
// files at its bottom, level by level from below: the path is too long for
// the calls that take a whole path.
void remove_chain(const std::string& root, const std::string& level) {
  std::vector<int> fds{open(root.c_str(), O_RDONLY | O_DIRECTORY)};
  while (fds.back() >= 0 && static_cast<int>(fds.size()) <= LEVELS) {
    fds.push_back(openat(fds.back(), level.c_str(), O_RDONLY | O_DIRECTORY));
  }
  if (fds.back() >= 0) {
    for (const char* name : {"a.bin", "b.bin"}) (void)unlinkat(fds.back(), name, 0);
  }
  for (std::size_t k = fds.size() - 1; k > 0; --k) {
    if (fds[k] >= 0) close(fds[k]);
    if (fds[k - 1] >= 0) (void)unlinkat(fds[k - 1], level.c_str(), AT_REMOVEDIR);
  }
  if (fds[0] >= 0) close(fds[0]);
}

TEST(ReportLines, NameLongerThanAWholeLine) {
  const TempDir dir;
  struct Cleanup {
    std::string root, level;
    ~Cleanup() { remove_chain(root, level); }
  } const cleanup{dir.path() + "/t", std::string(250, 'd')};
  // 140 levels of 250-byte names: a path of about 35,000 bytes, made
  // level by level from the one above.
  const std::string level(250, 'd');
  std::string path = "t";
  int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(mkdirat(fd, "t", 0755), 0);
  int at = openat(fd, "t", O_RDONLY | O_DIRECTORY);
  close(fd);
  for (int k = 0; k < LEVELS; ++k) {
    ASSERT_EQ(mkdirat(at, level.c_str(), 0755), 0);
    const int next = openat(at, level.c_str(), O_RDONLY | O_DIRECTORY);
    close(at);
    ASSERT_GE(next, 0);
    at = next;
    path += "/" + level;
  }
  // A short file beside the deep one, so that lines of both kinds mix.
  for (const char* name : {"a.bin", "b.bin"}) {
    const int file = openat(at, name, O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(write(file, "MZxMZ", 5), 5);
    close(file);
  }
  close(at);
  ASSERT_EQ(mkdir((dir.path() + "/t/short").c_str(), 0755), 0);
  dir.write_file("t/short/c.bin", "xMZ");

  std::string lines;
  for (const char* name : {"/a.bin", "/b.bin"}) {
    lines += path + name + ":" + report_line(0, "MZ");
    lines += path + name + ":" + report_line(3, "MZ");
  }
  lines += "t/short/c.bin:" + report_line(1, "MZ");
  const std::string names = path + "/a.bin\n" + path + "/b.bin\nt/short/c.bin\n";
  for (const char* workers : {"/J1", "/J4"}) {
    RunOptions options;
    options.working_directory = dir.path();
    const RunOutcome found = run_dapt({workers, "/S", "t", "4D5A"}, options);
    EXPECT_EQ(found.status, 0) << workers << ": " << found.err;
    EXPECT_TRUE(found.out == lines) << workers << ": " << found.out.size() << " bytes";
    const RunOutcome listed = run_dapt({workers, "/S", "/L", "t", "4D5A"}, options);
    EXPECT_EQ(listed.status, 0) << workers << ": " << listed.err;
    EXPECT_TRUE(listed.out == names) << workers << " /L: " << listed.out.size() << " bytes";
  }
}

}  // namespace
}  // namespace dapt::testing
