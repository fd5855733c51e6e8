// The many-files mode against trees and lists built to break it: a tree
// 25,000 levels deep, a limit of 64 open files, lists with lines that never
// end, entries that vanish while the walk is under way, standard input as
// the file argument. Each run goes through the built executable; where a
// limit matters it is set with setrlimit in the child.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/run_binary.hpp"
#include "support/sanitized.hpp"
#include "support/tree_fixture.hpp"

namespace dapt::testing {
namespace {

using namespace std::string_literals;

struct Limited {
  std::string out;
  std::string err;
  int status = -1;       // exit status, -1 if a signal ended it
  long peak_rss_kb = 0;  // the child's own peak resident memory
};

// Runs dapt with at most `open_files` descriptors (0: the limit as it is),
// standard output and error into files (standard output into `output` if
// given), standard input from /dev/null.
Limited run_limited(const std::vector<std::string>& arguments, rlim_t open_files,
                    const std::string& scratch, const std::string& output = {}) {
  const std::string out_path = output.empty() ? scratch + "/run.out" : output;
  const std::string err_path = scratch + "/run.err";
  const std::string binary = dapt_binary();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(binary.c_str()));
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (open_files != 0) {
      const rlimit limit{open_files, open_files};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(125);
    }
    // Close-on-exec: dapt gets the three standard descriptors and no more.
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
        ::dup2(err, 2) < 0) {
      ::_exit(126);
    }
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  Limited ran;
  int status = 0;
  rusage usage{};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return ran;
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ran.peak_rss_kb = usage.ru_maxrss;
  if (output.empty()) ran.out = read_file(out_path);
  ran.err = read_file(err_path);
  return ran;
}

// At every level a file "f" and a folder "d", `levels` deep; the file of
// every `match_every`-th level holds "MZ", the others "xx".
void make_file_and_folder_tree(int dir_fd, int levels, int match_every) {
  int fd = ::dup(dir_fd);
  for (int i = 0; i < levels; ++i) {
    write_at(fd, "f", i % match_every == 0 ? "MZ" : "xx");
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(next, 0);
    ::close(fd);
    fd = next;
  }
  ::close(fd);
}

// Removes the chain of folders `name` under `dir_fd` and the files in them,
// one level at a time and with a few descriptors, however deep it is: the
// folder below each level is moved up before the level is removed.
void remove_chain(int dir_fd, const std::string& name) {
  const std::string moved = name + ".up";
  for (;;) {
    const int level = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (level < 0) return;
    const bool deeper = ::renameat(level, name.c_str(), dir_fd, moved.c_str()) == 0;
    empty_directory(level);  // only files are left in it
    ::close(level);
    ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
    if (!deeper || ::renameat(dir_fd, moved.c_str(), dir_fd, name.c_str()) != 0) return;
  }
}

// The expected report of the file-and-folder tree at `root`.
std::string file_and_folder_report(const std::string& root, int levels, int match_every) {
  std::string report;
  std::vector<std::string> lines;
  std::string folder = root;
  for (int i = 0; i < levels; ++i) {
    if (i % match_every == 0) lines.push_back(folder + "/f:" + report_line(0, "MZ"));
    folder += "/d";
  }
  // "d" before "f": the deepest file comes first.
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) report += *line;
  return report;
}

class HostileTrees : public ::testing::Test {
 protected:
  void SetUp() override {
    top_ = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(top_, 0);
  }
  void TearDown() override {
    remove_chain(top_, "d");
    ::close(top_);
  }
  TempDir dir_;
  int top_ = -1;
};

// 25,000 levels of a file and a folder: memory stays small (the names of
// the levels are not copied into every queued item), and a limit of 64 open
// files, far below the depth, loses no file with one worker or sixteen.
TEST_F(HostileTrees, DeepTreeInBoundedMemoryAndFewDescriptors) {
  constexpr int LEVELS = 25000;
  constexpr int MATCH_EVERY = 1000;
  ASSERT_EQ(::mkdirat(top_, "d", 0755), 0);
  const int tree = ::openat(top_, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(tree, 0);
  make_file_and_folder_tree(tree, LEVELS, MATCH_EVERY);
  ::close(tree);
  const std::string root = dir_.path() + "/d";
  const std::string expected = file_and_folder_report(root, LEVELS, MATCH_EVERY);
  const std::string summary = "DAPT: 25 occurrences found in 25 of 25000 files.\n";
  const std::string scratch = dir_.path();
  for (const rlim_t open_files : {rlim_t{0}, rlim_t{64}}) {
    for (const char* workers : {"/J1", "/J16"}) {
      const Limited ran = run_limited({"/S", workers, root, "4D5A"}, open_files, scratch);
      const std::string what = std::string(workers) + ", open files " +
                               (open_files == 0 ? "as they are" : std::to_string(open_files));
      EXPECT_EQ(ran.status, 0) << what;
      EXPECT_EQ(ran.err, summary) << what;
      EXPECT_TRUE(ran.out == expected) << what << ": " << ran.out.size() << " bytes of output, "
                                       << expected.size() << " expected";
      // The bound is far from the gigabytes a copy of the path per level
      // or per queued item costs; sanitizers add their own shadow memory.
      if (!SANITIZED) {
        EXPECT_LT(ran.peak_rss_kb, 32 * 1024) << what;
      }
    }
  }
}

// 3,000 levels of two folders, the one walked first leading down: the
// other waits at every level to be read ahead while the walk, under a limit
// of 64 open files, closes the levels above it; the offers waiting must not
// keep those levels open, or the walk would wait for ever. Under a limit of
// 12 the walk has room for two directories: the one it reads from and the
// one it opens.
TEST_F(HostileTrees, TwoFoldersAtEveryLevelWithFewDescriptors) {
  constexpr int LEVELS = 3000;
  ASSERT_EQ(::mkdirat(top_, "d", 0755), 0);
  int fd = ::openat(top_, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string folder = dir_.path() + "/d";
  std::vector<std::string> lines;
  for (int i = 0; i < LEVELS; ++i) {
    ASSERT_EQ(::mkdirat(fd, "s", 0755), 0);
    write_at(fd, "s/f", "MZ");
    lines.push_back(folder + "/s/f:" + report_line(0, "MZ"));
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(next, 0);
    ::close(fd);
    fd = next;
    folder += "/d";
  }
  ::close(fd);
  std::string expected;
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) expected += *line;
  // 12: room for two directories and one file besides the standard ones.
  for (const rlim_t open_files : {rlim_t{64}, rlim_t{12}}) {
    for (const char* workers : {"/J1", "/J16"}) {
      const Limited ran =
          run_limited({"/S", workers, dir_.path() + "/d", "4D5A"}, open_files, dir_.path());
      const std::string what = std::string(workers) + ", open files " + std::to_string(open_files);
      EXPECT_EQ(ran.status, 0) << what;
      EXPECT_EQ(ran.err, "DAPT: 3000 occurrences found in 3000 of 3000 files.\n") << what;
      EXPECT_TRUE(ran.out == expected) << what << ": " << ran.out.size() << " bytes of output, "
                                       << expected.size() << " expected";
    }
  }
  // A level with an entry left (z) over a chain (a/b): going into b, the
  // walk holds a, to read b from, and z's level stays open above it; with
  // room for two, that level is closed for b.
  ASSERT_EQ(::mkdirat(top_, "small", 0755), 0);
  ASSERT_EQ(::mkdirat(top_, "small/a", 0755), 0);
  ASSERT_EQ(::mkdirat(top_, "small/a/b", 0755), 0);
  write_at(top_, "small/a/b/f", "MZ");
  write_at(top_, "small/z", "MZ");
  const std::string small = dir_.path() + "/small";
  std::string small_expected = small + "/a/b/f:" + report_line(0, "MZ");
  small_expected += small + "/z:" + report_line(0, "MZ");
  for (const char* workers : {"/J1", "/J16"}) {
    const Limited ran = run_limited({"/S", workers, small, "4D5A"}, 12, dir_.path());
    EXPECT_EQ(ran.out, small_expected) << workers;
    EXPECT_EQ(ran.status, 0) << workers;
  }
}

// 6,000 folders of 3 files, more than the queue of jobs holds, under a
// limit of 64 open files, behind a listed FIFO that is fed late: the walk
// waits for the queued files' descriptors instead of failing to open them,
// and every file is reported, under its own name, as with one worker.
TEST_F(HostileTrees, WideTreeBehindASlowItemWithFewDescriptors) {
  constexpr int FOLDERS = 6000;
  ASSERT_EQ(::mkdirat(top_, "d", 0755), 0);
  const int tree = ::openat(top_, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(tree, 0);
  const std::string fifo = dir_.path() + "/fifo";
  std::string expected = fifo + ":" + report_line(0, "MZ");
  for (int i = 0; i < FOLDERS; ++i) {
    char folder[16];
    std::snprintf(folder, sizeof folder, "%05d", i);
    ASSERT_EQ(::mkdirat(tree, folder, 0755), 0);
    for (std::size_t f = 0; f < 3; ++f) {
      const std::string file = std::string(folder) + "/" + std::to_string(f);
      write_at(tree, file, std::string(f * 100, 'x') + "MZ");
      expected += dir_.path() + "/d/" + file + ":" + report_line(f * 100, "MZ");
    }
  }
  ::close(tree);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string list = dir_.write_file("list", fifo + "\n" + dir_.path() + "/d\n");
  // Runs dapt over the list, the FIFO fed once the run has waited a while.
  const auto run_fed = [&](const char* workers, const std::string& output) {
    // Opening the FIFO for writing waits for dapt to open it for reading.
    std::thread feeder([&fifo] {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (fd >= 0) {
        (void)::write(fd, "MZ", 2);
        ::close(fd);
      }
    });
    Limited ran = run_limited({"/S", "/F", workers, list, "4D5A"}, 64, dir_.path(), output);
    // A run that never opened the FIFO leaves the feeder waiting: a reader
    // here lets it go.
    const int unblock = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    feeder.join();
    ::close(unblock);
    return ran;
  };
  for (const char* workers : {"/J1", "/J16"}) {
    const Limited ran = run_fed(workers, {});
    EXPECT_EQ(ran.status, 0) << workers;
    EXPECT_EQ(ran.err, "DAPT: 18001 occurrences found in 18001 of 18001 files.\n") << workers;
    EXPECT_TRUE(ran.out == expected) << workers << ": " << ran.out.size() << " bytes of output, "
                                     << expected.size() << " expected";
  }
  // The FIFO's line is the first write, and it fails: the workers stop with
  // files still queued, and the walk, waiting for their descriptors, stops
  // too.
  const Limited full = run_fed("/J16", "/dev/full");
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.err, "DAPT: cannot write output: No space left on device.\n");
}

// A list with no line end at all: the first line's message comes at once,
// memory stays fixed while the endless line is skipped, and the run ends
// by the signal that is sent to it, not by running out of memory.
TEST(HostileLists, EndlessLineInFixedMemory) {
  RunOptions options;
  long rss_kb = 0;
  options.after_start = [&rss_kb](const StartedChild& child) {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    const std::string status = read_file("/proc/" + std::to_string(child.pid) + "/status");
    const std::size_t at = status.find("VmRSS:");
    if (at != std::string::npos) rss_kb = std::stol(status.substr(at + 6));
    ::kill(child.pid, SIGTERM);
  };
  const RunOutcome ran = run_dapt({"/F", "/dev/zero", "4D5A"}, options);
  EXPECT_EQ(ran.signal, SIGTERM);
  EXPECT_EQ(ran.err, "DAPT: list line 1 holds a NUL byte; skipped.\n");
  if (!SANITIZED) {
    EXPECT_LT(rss_kb, 32 * 1024);
  }
}

// Lines too long for a path, lines with a NUL, CR LF line ends, in list
// order with the files around them; each fault makes the status 1.
TEST(HostileLists, LongLinesNulBytesAndCrLf) {
  TempDir dir;
  dir.write_file("a.bin", "MZ");
  const std::string a = dir.path() + "/a.bin";
  const std::string too_long(5000, 'x');
  const std::string list =
      dir.write_file("list", a + "\r\n\r\n" + too_long + "\n" + a + "\nbad\0name\n"s + a + "\r");
  const RunOutcome ran = run_dapt({"/F", list, "4D5A"});
  const std::string line = ":" + report_line(0, "MZ");
  EXPECT_EQ(ran.out, a + line + a + line);
  EXPECT_EQ(ran.err,
            "DAPT: list line 3 is longer than 4096 bytes; skipped.\n"
            "DAPT: list line 5 holds a NUL byte; skipped.\n"
            "DAPT: file " +
                a +
                "? not found.\n"
                "DAPT: 2 occurrences found in 2 of 2 files.\n");
  EXPECT_EQ(ran.status, 1);
}

// "-" is standard input as the file argument of a many-files run, and
// /dev/stdin on a socket is read as the plain run reads it.
TEST(HostileLists, StandardInputAsTheFileArgument) {
  RunOptions piped;
  piped.stdin_data = "xxMZ";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"/L", "-", "4D5A"}, {"/S", "/L", "-", "4D5A"}}) {
    const RunOutcome ran = run_dapt(args, piped);
    EXPECT_EQ(ran.out, "-\n") << args[0];
    EXPECT_EQ(ran.err, "DAPT: 1 of 1 files hold the hex sequence.\n") << args[0];
    EXPECT_EQ(ran.status, 0) << args[0];
  }
  const RunOutcome listed = run_dapt({"/S", "-", "4D5A"}, piped);
  EXPECT_EQ(listed.out, "-:" + report_line(2, "MZ"));
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ASSERT_EQ(::write(pair[0], "xxMZ", 4), 4);
  ::shutdown(pair[0], SHUT_WR);
  RunOptions socket_input;
  socket_input.stdin_fd = pair[1];
  const RunOutcome ran = run_dapt({"/L", "/dev/stdin", "4D5A"}, socket_input);
  ::close(pair[0]);
  ::close(pair[1]);
  EXPECT_EQ(ran.out, "/dev/stdin\n");
  EXPECT_EQ(ran.status, 0) << ran.err;
}

// A file removed after its directory was read and before a worker opens
// it: a warning at its place, the status unchanged. Two listed FIFOs keep
// both workers busy while the walk lists the folder.
TEST(HostileLists, FileThatVanishesBeforeItIsOpened) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir.path() + "/t").c_str(), 0755), 0);
  dir.write_file("t/gone", "MZ");
  dir.write_file("t/kept", "MZ");
  for (const char* fifo : {"/f1", "/f2"}) ASSERT_EQ(::mkfifo((dir.path() + fifo).c_str(), 0644), 0);
  const std::string list =
      dir.write_file("list", dir.path() + "/f1\n" + dir.path() + "/f2\n" + dir.path() + "/t\n");
  RunOptions options;
  const std::string t = dir.path() + "/t";
  options.after_start = [&](const StartedChild& child) {
    // The walk holds the folder open while its files wait for a worker; it
    // has listed it once the descriptor's position has moved on.
    const std::string proc = "/proc/" + std::to_string(child.pid);
    bool listed = false;
    // Looked for a while, not for ever: a run that never lists the folder
    // fails here instead of hanging.
    for (int look = 0; look < 6000 && !listed; ++look) {
      std::error_code ignored;
      for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", ignored)) {
        if (std::filesystem::read_symlink(fd.path(), ignored) != t) continue;
        std::ifstream info(proc + "/fdinfo/" + fd.path().filename().string());
        std::string field;
        long long position = 0;
        while (info >> field && field != "pos:") {
        }
        listed = static_cast<bool>(info >> position) && position != 0;
      }
      if (!listed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(listed) << "the walk never held " << t << " open";
    ASSERT_EQ(::unlink((t + "/gone").c_str()), 0);
    for (const char* fifo : {"/f1", "/f2"}) {
      const int fd = ::open((dir.path() + fifo).c_str(), O_WRONLY | O_CLOEXEC);
      ::close(fd);
    }
  };
  const RunOutcome ran = run_dapt({"/S", "/F", "/J2", list, "4D5A"}, options);
  EXPECT_EQ(ran.out, t + "/kept:" + report_line(0, "MZ"));
  EXPECT_EQ(ran.err, "DAPT: " + t +
                         "/gone vanished during the walk; skipped.\n"
                         "DAPT: 1 occurrences found in 1 of 3 files.\n");
  EXPECT_EQ(ran.status, 0);
}

}  // namespace
}  // namespace dapt::testing
