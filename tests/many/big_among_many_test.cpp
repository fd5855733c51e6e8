// A big regular file among small ones in the many-files mode is split
// between the workers: whatever the number of workers, the output is /J1's
// byte for byte, lines, messages and summary, with every line led by the
// name of the file its bytes came from.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/many_files.hpp"
#include "cli/run.hpp"
#include "platform/output.hpp"
#include "platform/system_calls.hpp"
#include "search/big_file.hpp"
#include "support/run_binary.hpp"
#include "support/sanitized.hpp"
#include "work/crew.hpp"
#include "work/pool.hpp"

namespace dapt::testing {
namespace {

// A big file's size: a multiple of 64 KiB, so that (with few lines) every
// chunk's seam falls on one.
constexpr std::size_t BIG = std::size_t{9} << 20;
static_assert(BIG >= BIG_FILE_MIN);
constexpr std::size_t SEAM_STEP = 65536;

std::uint32_t next_random(std::uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return state >> 8;
}

// Random bytes with matches planted on the seams: at each multiple of
// 64 KiB "A..B" over it, "AB" ending on it; once, a run of A after a B over
// a seam (every match of AA there crosses it at the wrong parity).
std::string big_data(std::uint32_t seed) {
  std::string data(BIG, '\0');
  std::uint32_t state = seed;
  for (char& byte : data) byte = static_cast<char>(next_random(state));
  for (std::size_t at = SEAM_STEP; at + SEAM_STEP < BIG; at += SEAM_STEP) {
    data.replace(at - 2, 5,
                 "A\x01\x02\x03"
                 "B");
    data.replace(at - SEAM_STEP / 2 - 2, 2, "AB");
    data.replace(at + 700, 2, "AB");
  }
  const std::size_t run = 3 * SEAM_STEP;
  data[run - 1001] = 'B';
  std::fill(data.begin() + static_cast<std::ptrdiff_t>(run - 1000),
            data.begin() + static_cast<std::ptrdiff_t>(run + 1001), 'A');
  return data;
}

// Bytes over a small alphabet: short patterns match often.
std::string small_data(std::size_t size, std::uint32_t seed) {
  std::string data(size, '\0');
  std::uint32_t state = seed;
  for (char& byte : data) byte = "ABC\0"[next_random(state) % 4];
  return data;
}

void write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A tree whose walk meets a big file first, one among small files and one
// last: big0, m/s00 ... m/big1 ... m/s19, z/big2.
class BigAmongMany : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    root_ = dir_->path() + "/t";
    ::mkdir(root_.c_str(), 0755);
    ::mkdir((root_ + "/m").c_str(), 0755);
    ::mkdir((root_ + "/z").c_str(), 0755);
    write(root_ + "/big0", big_data(1));
    for (int k = 0; k < 20; ++k) {
      char name[16];
      std::snprintf(name, sizeof name, "/m/s%02d", k);
      write(root_ + name, small_data(3000 + 7 * static_cast<std::size_t>(k), 100 + k));
    }
    write(root_ + "/m/big1", big_data(2));
    write(root_ + "/z/big2", big_data(3));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // A set whose sequences match on and over the seams, one at the wrong
  // parity.
  static std::string sequences() {
    return dir_->write_file("sequences", "ab: 4142\nagb: 41**42\naa: 4141\n");
  }

  static TempDir* dir_;
  static std::string root_;
};
TempDir* BigAmongMany::dir_ = nullptr;
std::string BigAmongMany::root_;

// The worker counts each run is compared at, besides the default. Under
// ThreadSanitizer a run takes many times as long, and five workers add
// little to two and sixteen.
#if defined(__SANITIZE_THREAD__)
constexpr const char* WORKER_COUNTS[] = {"/J2", "/J16"};
#else
constexpr const char* WORKER_COUNTS[] = {"/J2", "/J5", "/J16"};
#endif

// Runs `arguments` with /J1 and with several worker counts: the same
// output, the same messages, the same status.
void expect_like_one_pass(const std::vector<std::string>& arguments, const std::string& label) {
  std::vector<std::string> one = {"/J1"};
  one.insert(one.end(), arguments.begin(), arguments.end());
  const RunOutcome expected = run_dapt(one);
  EXPECT_FALSE(expected.out.empty()) << label;
  for (const char* workers : WORKER_COUNTS) {
    std::vector<std::string> many = {workers};
    many.insert(many.end(), arguments.begin(), arguments.end());
    const RunOutcome got = run_dapt(many);
    EXPECT_EQ(got.status, expected.status) << label << " " << workers;
    EXPECT_EQ(got.err, expected.err) << label << " " << workers;
    EXPECT_TRUE(got.out == expected.out) << label << " " << workers << ": " << got.out.size()
                                         << " bytes against " << expected.out.size();
  }
  // The default number of workers.
  const RunOutcome got = run_dapt(arguments);
  EXPECT_EQ(got.err, expected.err) << label;
  EXPECT_TRUE(got.out == expected.out) << label;
}

TEST_F(BigAmongMany, TreeGivesTheOutputOfOnePass) {
  for (const char* pattern : {"4142", "41**42", "4141", "41??????42"}) {
    expect_like_one_pass({"/S", root_, pattern}, pattern);
  }
  expect_like_one_pass({"/X", "/S", root_, "41 [1-3] 42"}, "/X");
  expect_like_one_pass({"/P", "/S", root_, sequences()}, "/P");
  expect_like_one_pass(
      {"/X", "/P", "/S", root_, dir_->write_file("hex", "gap: 41 [1-3] 42\nab: 41 42\n")}, "/X /P");
}

// A list puts messages between the files: a name not found before the
// big file and one after it.
TEST_F(BigAmongMany, ListWithMessagesBetweenBigFiles) {
  const std::string list =
      dir_->write_file("list", root_ + "/m/big1\n" + root_ + "/none\n" + root_ + "/m/s03\n" +
                                   root_ + "/big0\n" + root_ + "/gone\n" + root_ + "/z/big2\n");
  expect_like_one_pass({"/F", list, "41**42"}, "list");
}

// Every option of the many-files mode gives what /J1 gives.
TEST_F(BigAmongMany, OutputFormsGiveTheOutputOfOnePass) {
  const std::vector<std::vector<std::string>> forms = {
      {"/N"}, {"/O"}, {"/M3"}, {"/L"}, {"/L0"}, {"/N", "/O"}, {"/C2"}, {"/M2", "/O"},
  };
  for (const auto& form : forms) {
    std::vector<std::string> arguments = form;
    arguments.insert(arguments.end(), {"/S", root_, "41**42"});
    expect_like_one_pass(arguments, form[0] + (form.size() > 1 ? " " + form[1] : ""));
    // The same with a set.
    arguments.insert(arguments.end() - 3, "/P");
    arguments.back() = sequences();
    expect_like_one_pass(arguments, "/P " + form[0] + (form.size() > 1 ? " " + form[1] : ""));
  }
}

// The tool run in-process with its system calls replaced, every write to
// standard output and error kept in the order it was made.
struct Capture {
  std::mutex mutex;
  std::string out;
  std::string err;
  std::string both;
  std::size_t out_limit = SIZE_MAX;  // standard output fails with EPIPE past this
  std::atomic<int> failing_fd{-1};   // reads of this file fail at `fail_at`
  std::uint64_t fail_at = 0;
  std::string failing_name;
  std::atomic<int> preads{0};  // of the failing file
  // The failing file's preads each wait this long; the offset of each
  // thread's first one, in the order the threads came.
  int pread_delay_us = 0;
  std::vector<std::pair<std::thread::id, std::uint64_t>> first_preads;
  // The first read of this file waits this long.
  std::string slow_name;
  std::atomic<int> slow_fd{-1};
  int slow_ms = 0;
  // Every read of a file by a thread other than the run's first waits
  // this long, and the most of them at once (threads that search) is kept.
  int read_delay_us = 0;
  std::thread::id main_thread;
  std::atomic<int> reading{0};
  std::atomic<int> most_reading{0};
};
Capture capture;

// A read by a worker: counted while it lasts.
class WorkerRead {
 public:
  WorkerRead()
      : counted_(capture.read_delay_us > 0 && std::this_thread::get_id() != capture.main_thread) {
    if (!counted_) return;
    const int now = capture.reading.fetch_add(1) + 1;
    int most = capture.most_reading.load();
    while (now > most && !capture.most_reading.compare_exchange_weak(most, now)) {
    }
    std::this_thread::sleep_for(std::chrono::microseconds(capture.read_delay_us));
  }
  WorkerRead(const WorkerRead&) = delete;
  WorkerRead& operator=(const WorkerRead&) = delete;
  ~WorkerRead() {
    if (counted_) capture.reading.fetch_sub(1);
  }

 private:
  bool counted_;
};

ssize_t fake_write(int fd, const void* buffer, std::size_t count) {
  if (fd != 1 && fd != 2) return ::write(fd, buffer, count);
  const std::lock_guard lock(capture.mutex);
  if (fd == 1 && capture.out.size() + count > capture.out_limit) {
    errno = EPIPE;
    return -1;
  }
  const auto* text = static_cast<const char*>(buffer);
  (fd == 1 ? capture.out : capture.err).append(text, count);
  capture.both.append(text, count);
  return static_cast<ssize_t>(count);
}

// Standard output is a character device, as /dev/null is.
int fake_fstat(int fd, struct stat* info) {
  if (fd != 1) return ::fstat(fd, info);
  *info = {};
  info->st_mode = S_IFCHR | 0600;
  return 0;
}

int fake_isatty(int /*fd*/) {
  errno = ENOTTY;
  return 0;
}

int fake_openat(int dir_fd, const char* path, int flags) {
  const int fd = ::openat(dir_fd, path, flags);
  if (fd >= 0 && capture.failing_name == path) capture.failing_fd.store(fd);
  if (fd >= 0 && capture.slow_name == path) capture.slow_fd.store(fd);
  return fd;
}

int fake_close(int fd) {
  int failing = fd;
  capture.failing_fd.compare_exchange_strong(failing, -1);
  int slow = fd;
  capture.slow_fd.compare_exchange_strong(slow, -1);
  return ::close(fd);
}

// Reads of the failing file stop short of `fail_at`, then fail.
std::size_t allowed(int fd, std::uint64_t at, std::size_t count, bool& fails) {
  fails = false;
  if (fd != capture.failing_fd.load()) return count;
  if (at >= capture.fail_at) {
    fails = true;
    return 0;
  }
  return static_cast<std::size_t>(std::min<std::uint64_t>(count, capture.fail_at - at));
}

ssize_t fake_read(int fd, void* buffer, std::size_t count) {
  const WorkerRead counted;
  int slow = fd;
  if (capture.slow_fd.compare_exchange_strong(slow, -1)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(capture.slow_ms));
  }
  bool fails = false;
  count = allowed(fd, static_cast<std::uint64_t>(::lseek(fd, 0, SEEK_CUR)), count, fails);
  if (fails) {
    errno = EIO;
    return -1;
  }
  return ::read(fd, buffer, count);
}

ssize_t fake_pread(int fd, void* buffer, std::size_t count, off_t at) {
  const WorkerRead counted;
  if (fd == capture.failing_fd.load()) {
    capture.preads.fetch_add(1);
    {
      const std::lock_guard lock(capture.mutex);
      const auto id = std::this_thread::get_id();
      if (std::none_of(capture.first_preads.begin(), capture.first_preads.end(),
                       [&](const auto& first) { return first.first == id; })) {
        capture.first_preads.emplace_back(id, static_cast<std::uint64_t>(at));
      }
    }
    if (capture.pread_delay_us > 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(capture.pread_delay_us));
    }
  }
  bool fails = false;
  count = allowed(fd, static_cast<std::uint64_t>(at), count, fails);
  if (fails) {
    errno = EIO;
    return -1;
  }
  return ::pread(fd, buffer, count, at);
}

struct InProcessRun {
  std::string out;
  std::string err;
  std::string both;
  int status;
};

// The slow file's and the pread delay's settings stay for the next run.
InProcessRun run_in_process(const std::vector<std::string>& arguments, std::size_t out_limit,
                            const std::string& failing_name, std::uint64_t fail_at) {
  std::vector<std::string> storage{"dapt"};
  storage.insert(storage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  argv.reserve(storage.size() + 1);
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  capture.out.clear();
  capture.err.clear();
  capture.both.clear();
  capture.out_limit = out_limit;
  capture.failing_fd.store(-1);
  capture.failing_name = failing_name;
  capture.fail_at = fail_at;
  capture.preads.store(0);
  capture.first_preads.clear();
  capture.slow_fd.store(-1);
  capture.main_thread = std::this_thread::get_id();
  capture.most_reading.store(0);
  platform::output_reset();
  platform::SystemCalls& calls = platform::system_calls();
  calls.write = fake_write;
  calls.fstat = fake_fstat;
  calls.isatty = fake_isatty;
  calls.openat = fake_openat;
  calls.close = fake_close;
  calls.read = fake_read;
  calls.pread = fake_pread;
  const int status = run_program(static_cast<int>(storage.size()), argv.data());
  platform::reset_system_calls();
  platform::output_reset();
  return {capture.out, capture.err, capture.both, status};
}

// A read error in the middle of a big file: the lines before it, then the
// message, then the files after, as the one pass gives them, in every form.
TEST_F(BigAmongMany, ReadErrorInABigFileAtItsPlace) {
  const std::vector<std::vector<std::string>> forms = {{}, {"/N"}, {"/O"}, {"/C1"}, {"/M200"}};
  for (const std::uint64_t at : {std::uint64_t{0}, std::uint64_t{3} * SEAM_STEP + 5,
                                 std::uint64_t{BIG / 2 + 1}, std::uint64_t{BIG - 1}}) {
    for (const auto& form : forms) {
      SCOPED_TRACE(::testing::Message() << at << " " << (form.empty() ? "" : form[0]));
      std::vector<std::string> arguments = form;
      arguments.insert(arguments.end(), {"/S", root_, "41**42"});
      std::vector<std::string> one = {"/J1"};
      one.insert(one.end(), arguments.begin(), arguments.end());
      const InProcessRun expected = run_in_process(one, SIZE_MAX, "big1", at);
      // The limit of /M may come before the error.
      const bool limited = !form.empty() && form[0] == "/M200";
      EXPECT_TRUE(limited || expected.err.find("cannot read file " + root_ +
                                               "/m/big1: Input/output error") != std::string::npos);
      for (const char* workers : {"/J3", "/J8"}) {
        std::vector<std::string> many = {workers};
        many.insert(many.end(), arguments.begin(), arguments.end());
        const InProcessRun got = run_in_process(many, SIZE_MAX, "big1", at);
        EXPECT_EQ(got.status, expected.status) << workers;
        EXPECT_TRUE(got.both == expected.both) << workers;
        // The file was read by offset: split, or in pieces of one pass
        // before it (with /C only a file whose turn has come at its start
        // is split). A first read that fails is reported at once.
        if (at != 0 && (form.empty() || form[0] != "/C1")) {
          EXPECT_GT(capture.preads.load(), 0) << workers;
        }
      }
    }
  }
}

// A big file behind a slow one goes through its first pieces in one pass,
// and once its turn comes the rest is split: the output of one pass all
// the same, with the split's workers starting past the file's start.
TEST(BigAmongManyTurn, TheRestOfABigFileIsSplitOnceItsTurnComes) {
  const TempDir dir;
  const std::string root = dir.path() + "/t";
  ::mkdir(root.c_str(), 0755);
  std::string big = big_data(5);
  big += big_data(6);
  big += big_data(7);
  write(root + "/b_big", big);
  write(root + "/a_slow", "xxABxx");
  write(root + "/c_after", "ABAB");
  capture.slow_name = "a_slow";
  capture.slow_ms = 300;
  capture.pread_delay_us = 300;
  // A set's pieces of one pass hand on where each sequence stands.
  const std::string set = dir.write_file("set", "ab: 4142\nagb: 41**42\naa: 4141\n");
  const struct {
    const char* option;
    const char* pattern;
  } cases[] = {{"/R5", "41**42"},      {"/O", "41**42"},
               {"/M100000", "41**42"}, {"/N", "4142"},
               {"/X", "41 [0-3] 42"},  {"/P", set.c_str()},
               {"/P /N", set.c_str()}, {"/P /M100000", set.c_str()}};
  for (const auto& c : cases) {
    for (const char* workers : {"/J2", "/J6"}) {
      SCOPED_TRACE(::testing::Message() << c.option << " " << workers);
      // "/P /N": two options.
      std::vector<std::string> options;
      std::istringstream words(c.option);
      for (std::string word; words >> word;) options.push_back(word);
      std::vector<std::string> one_pass = {"/J1"};
      std::vector<std::string> split = {workers};
      for (const std::string& option : options) {
        one_pass.push_back(option);
        split.push_back(option);
      }
      for (auto* arguments : {&one_pass, &split}) {
        arguments->insert(arguments->end(), {"/S", root, c.pattern});
      }
      const InProcessRun one = run_in_process(one_pass, SIZE_MAX, "", 0);
      const InProcessRun got = run_in_process(split, SIZE_MAX, "b_big", UINT64_MAX);
      EXPECT_EQ(got.status, one.status);
      EXPECT_TRUE(got.both == one.both);
      // Its own worker read the first pieces; the split's workers began past them.
      ASSERT_GE(capture.first_preads.size(), 2u);
      EXPECT_EQ(capture.first_preads[0].second, 0u);
      EXPECT_GE(capture.first_preads[1].second, std::uint64_t{1} << 20);
    }
  }
  capture.slow_name.clear();
  capture.pread_delay_us = 0;
}

// A failed write while a big file's lines go out ends the run with the
// message, never a hang, whether the failure comes before, in or after a
// big file's lines.
TEST_F(BigAmongMany, FailedWriteStopsTheRun) {
  const InProcessRun whole = run_in_process({"/J1", "/S", root_, "4142"}, SIZE_MAX, "", 0);
  const std::size_t first_big = whole.out.find(root_ + "/m/big1:");
  ASSERT_NE(first_big, std::string::npos);
  for (const std::size_t limit :
       {std::size_t{0}, first_big - 10, first_big + 1000, whole.out.size() - 100}) {
    SCOPED_TRACE(limit);
    for (const char* workers : {"/J1", "/J4"}) {
      const InProcessRun got = run_in_process({workers, "/S", root_, "4142"}, limit, "", 0);
      EXPECT_EQ(got.status, 1) << workers;
      EXPECT_EQ(got.err, "DAPT: cannot write output: Broken pipe.\n") << workers;
      EXPECT_EQ(got.out, whole.out.substr(0, got.out.size())) << workers;
    }
  }
}

// The read calls `pid` has made, or -1 if unknown.
long long reads_so_far(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value) {
    if (key == "syscr:") return value;
  }
  return -1;
}

// Waits until the child has made at least `reads` read calls and then read
// nothing more for a while: every thread waits (for the FIFO, for room, for
// its turn). Without /proc/PID/io, a fixed pause.
void wait_until_still(pid_t pid, long long reads) {
  using namespace std::chrono_literals;
  if (reads_so_far(pid) < 0) {
    std::this_thread::sleep_for(3s);
    return;
  }
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  long long last = -1;
  int quiet = 0;
  while (std::chrono::steady_clock::now() < give_up && quiet < 5) {
    std::this_thread::sleep_for(50ms);
    const long long now = reads_so_far(pid);
    quiet = now == last && now >= reads ? quiet + 1 : 0;
    last = now;
  }
}

// The FIFO's bytes, a few at a time: one A, then B after a pause, so that
// its one match crosses the wait.
void feed_slowly(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0) << "nobody reads the FIFO: " << std::strerror(errno);
  for (const char* piece : {"xxA", "xB", "AB", "x"}) {
    ASSERT_EQ(::write(fd, piece, std::strlen(piece)), static_cast<ssize_t>(std::strlen(piece)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::close(fd);
}

// A slow FIFO, then a big file full of lines, then more small files than
// the job queue holds, then another big file: the big file waits for its
// turn while the other workers fill their rings and the queue, and every
// line keeps its name and its place.
TEST_F(BigAmongMany, BigFileBehindASlowFifoAndAFullQueue) {
  const std::size_t behind = MANY_FILES_QUEUE + 100;
  const std::string& t = dir_->path();
  const std::string fifo = t + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((t + "/small").c_str(), 0755), 0);
  // A flood for the first big file: A?B every 3 bytes over 1 MiB.
  std::string flood = big_data(4);
  for (std::size_t at = std::size_t{2} << 20; at < (std::size_t{3} << 20); at += 3) {
    flood.replace(at, 3, "AxB");
  }
  write(t + "/flood", flood);
  std::string list = fifo + "\n" + t + "/flood\n";
  for (std::size_t k = 0; k < behind; ++k) {
    char name[24];
    std::snprintf(name, sizeof name, "/small/f%05zu", k);
    write(t + name, k % 1000 == 0 ? "zAxBz" : "x");
    list += t + name + "\n";
  }
  list += root_ + "/z/big2\n";
  const std::string list_path = dir_->write_file("slow-list", list);
  RunOutcome runs[2];
  const char* workers[] = {"/J1", "/J4"};
  for (int r = 0; r < 2; ++r) {
    RunOptions options;
    options.after_start = [&](const StartedChild& child) {
      wait_until_still(child.pid, r == 0 ? 0 : static_cast<long long>(behind / 2));
      feed_slowly(fifo);
    };
    runs[r] = run_dapt({workers[r], "/F", list_path, "41??42"}, options);
  }
  EXPECT_EQ(runs[1].status, 0);
  EXPECT_EQ(runs[1].err, runs[0].err);
  EXPECT_NE(runs[0].out.find(fifo + ":000002: 41 78 42 \n"), std::string::npos);
  EXPECT_TRUE(runs[1].out == runs[0].out)
      << runs[1].out.size() << " bytes against " << runs[0].out.size();
  for (std::size_t k = 0; k < behind; ++k) {
    char name[24];
    std::snprintf(name, sizeof name, "/small/f%05zu", k);
    ::unlink((t + name).c_str());
  }
  ::rmdir((t + "/small").c_str());
  ::unlink(fifo.c_str());
  ::unlink((t + "/flood").c_str());
}

// Many splits in one run, all on the run's kept workers: a slow FIFO, then
// ten big files (the fixture's three, named again and again) with more
// small files between them than the job queue holds, the flood of lines
// among them. Every split takes its workers while others are still busy
// with the files after the one before, and the output is /J1's.
TEST_F(BigAmongMany, ManySplitsInOneRunBehindASlowFifo) {
  const std::size_t between = MANY_FILES_QUEUE / 8;
  const std::string& t = dir_->path();
  const std::string fifo = t + "/fifo-many";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string bigs[] = {root_ + "/big0", root_ + "/m/big1", root_ + "/z/big2"};
  std::string list = fifo + "\n";
  for (int b = 0; b < 10; ++b) {
    list += bigs[b % 3] + "\n";
    // The same small files, named many times over.
    for (std::size_t k = 0; k < between; ++k) {
      list += root_ + (k % 2 == 0 ? "/m/s03\n" : "/m/s17\n");
    }
  }
  const std::string list_path = dir_->write_file("many-splits", list);
  const char* workers[] = {"/J1", "/J4", "/J16"};
  RunOutcome runs[3];
  for (int r = 0; r < 3; ++r) {
    RunOptions options;
    // Fed once every thread waits: for the FIFO, for room, for its turn.
    options.after_start = [&](const StartedChild& child) {
      wait_until_still(child.pid, 0);
      feed_slowly(fifo);
    };
    runs[r] = run_dapt({workers[r], "/F", list_path, "41??42"}, options);
  }
  for (int r = 1; r < 3; ++r) {
    EXPECT_EQ(runs[r].status, 0) << workers[r];
    EXPECT_EQ(runs[r].err, runs[0].err) << workers[r];
    EXPECT_TRUE(runs[r].out == runs[0].out)
        << workers[r] << ": " << runs[r].out.size() << " bytes against " << runs[0].out.size();
  }
  ::unlink(fifo.c_str());
}

// A tree of lines for every byte: a big file whose first 256 KiB are zeros (the
// rest ones, with a zero every 64 KiB), then small files of zeros.
constexpr int SMALL_FILES = 40;
constexpr std::size_t SMALL_SIZE = std::size_t{16} * 1024;
constexpr std::size_t ZEROS = std::size_t{256} << 10;

std::string small_name(int f) {
  char name[32];
  std::snprintf(name, sizeof name, "b/r%03d", f);
  return name;
}

// The whole output of `/S . 00` there, built up to `size` bytes only.
std::string zeros_output(std::size_t size) {
  std::string out;
  for (std::size_t offset = 0; offset < BIG && out.size() < size; ++offset) {
    if (offset >= ZEROS && offset % SEAM_STEP != 0) continue;
    out += "./a/big:" + report_line(offset, std::string(1, '\0'));
  }
  for (int f = 0; f < SMALL_FILES && out.size() < size; ++f) {
    const std::string prefix = "./" + small_name(f) + ":";
    for (std::size_t offset = 0; offset < SMALL_SIZE && out.size() < size; ++offset) {
      out += prefix;
      out += report_line(offset, std::string(1, '\0'));
    }
  }
  return out;
}

// SIGTERM or SIGINT while a big file's lines go out, or after them while
// the small files' lines do: the run ends by the signal, and what it wrote
// is the run's output cut after a whole line.
TEST(BigAmongManySignals, LeaveOnlyWholeLinesInOrder) {
  const TempDir dir;
  ASSERT_EQ(::mkdir((dir.path() + "/a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir.path() + "/b").c_str(), 0755), 0);
  std::string big(BIG, '\x01');
  std::fill_n(big.begin(), ZEROS, '\0');
  for (std::size_t at = 0; at < BIG; at += SEAM_STEP) big[at] = '\0';
  dir.write_file("a/big", big);
  for (int f = 0; f < SMALL_FILES; ++f)
    dir.write_file(small_name(f), std::string(SMALL_SIZE, '\0'));
  const std::size_t whole = zeros_output(SIZE_MAX).size();
  const struct {
    const char* when;
    std::string after;  // the signal comes once this was read, and 200 KiB more
    int signal;
  } cases[] = {
      {"in the big file's lines", "./a/big:", SIGTERM},
      {"after the big file", "./b/r000:", SIGINT},
  };
  for (const auto& c : cases) {
    for (const char* workers : {"/J4", "/J16"}) {
      SCOPED_TRACE(::testing::Message() << c.when << " " << workers);
      std::string first;
      RunOptions options;
      options.working_directory = dir.path();
      options.after_start = [&](const StartedChild& child) {
        char chunk[4096];
        std::size_t from = std::string::npos;
        while (from == std::string::npos || first.size() < from + std::size_t{200} * 1024) {
          const ssize_t got = ::read(child.stdout_fd, chunk, sizeof chunk);
          if (got < 0 && errno == EINTR) continue;
          if (got <= 0) break;
          const std::size_t seen = first.size();
          first.append(chunk, static_cast<std::size_t>(got));
          if (from == std::string::npos) {
            from = first.find(c.after, seen < c.after.size() ? 0 : seen - c.after.size());
          }
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        ::kill(child.pid, c.signal);
      };
      const RunOutcome outcome = run_dapt({workers, "/S", ".", "00"}, options);
      const std::string out = first + outcome.out;
      EXPECT_EQ(outcome.signal, c.signal) << "status " << outcome.status << ": " << outcome.err;
      ASSERT_FALSE(out.empty());
      EXPECT_EQ(out.back(), '\n') << "the last line is cut";
      EXPECT_TRUE(out == zeros_output(out.size()))
          << "not the run's output cut after a line: " << out.size() << " bytes";
      EXPECT_LT(out.size(), whole) << "the signal came too late";
    }
  }
}

// A worker blocked where no stop reaches it (opening a FIFO that no one
// writes) does not keep SIGTERM from ending the run.
TEST(BigAmongManySignals, EndTheRunWhileAWorkerWaitsToOpenAFifo) {
  const TempDir dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string list = dir.write_file("list", dir.write_file("a", "MZ") + "\n" + fifo + "\n");
  for (const char* workers : {"/J1", "/J4"}) {
    RunOptions options;
    options.after_start = [](const StartedChild& child) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ::kill(child.pid, SIGTERM);
    };
    const RunOutcome outcome = run_dapt({workers, "/F", "/N", list, "4D5A"}, options);
    EXPECT_EQ(outcome.signal, SIGTERM) << workers << ": status " << outcome.status;
  }
}

// Files and the chunks of every split file are searched by the run's
// workers alone: a tree of small files and big ones (a flood of lines
// among them, which overflows the rings), behind a slow file, named again
// and again in a list longer than the job queue, gives /J1's output while
// no more threads than /J (and the one for dropped floods) read at once and
// no thread is started but those.
TEST(BigAmongManyThreads, NoMoreThanTheWorkersSearchAtOnce) {
  const TempDir dir;
  const std::string root = dir.path() + "/t";
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  std::vector<std::string> bigs;
  for (int b = 0; b < 3; ++b) {
    bigs.push_back(root + "/big" + std::to_string(b));
    write(bigs.back(), big_data(20 + static_cast<std::uint32_t>(b)));
  }
  std::string flood = big_data(23);
  for (std::size_t at = std::size_t{1} << 20; at < (std::size_t{2} << 20); at += 3) {
    flood.replace(at, 3, "AxB");
  }
  bigs.push_back(root + "/flood");
  write(bigs.back(), flood);
  std::vector<std::string> smalls;
  for (int k = 0; k < 30; ++k) {
    smalls.push_back(root + "/s" + std::to_string(k));
    // Most without a line, so that their workers go on reading beside a split.
    const std::size_t size = 2000 + 13 * static_cast<std::size_t>(k);
    write(smalls.back(), k % 8 == 0 ? small_data(size, 300 + k) : std::string(size, 'x'));
  }
  // The slow file first; then the big ones, each behind more small files
  // than the job queue holds over all.
  const std::size_t between = work::PoolConfig{}.queue_capacity / 3;
  std::string list = smalls[0] + "\n";
  for (const std::string& big : bigs) {
    list += big + "\n";
    for (std::size_t k = 0; k < between; ++k) list += smalls[k % smalls.size()] + "\n";
  }
  const std::string list_path = dir.write_file("list", list);
  capture.slow_name = smalls[0];
  capture.slow_ms = 100;
  const std::vector<std::string> patterns = {"41??42", "4142"};
  for (const std::string& pattern : patterns) {
    const InProcessRun one = run_in_process({"/J1", "/F", list_path, pattern}, SIZE_MAX, "", 0);
    for (const int workers : {4, 7}) {
      SCOPED_TRACE(::testing::Message() << pattern << " /J" << workers);
      capture.read_delay_us = 20;
      const InProcessRun got = run_in_process(
          {"/J" + std::to_string(workers), "/F", list_path, pattern}, SIZE_MAX, "", 0);
      capture.read_delay_us = 0;
      EXPECT_EQ(got.status, one.status);
      EXPECT_EQ(got.err, one.err);
      EXPECT_TRUE(got.both == one.both) << got.both.size() << " bytes against " << one.both.size();
      // The workers, and the one thread that searches a dropped flood again
      // in its turn (it may read beside them).
      EXPECT_LE(capture.most_reading.load(), workers + 1);
      EXPECT_GE(capture.most_reading.load(), 2);
      // The crew's threads are the workers of the runs so far and that one
      // thread: none for a split.
      EXPECT_LE(work::crew_threads_started(), 7 + 1);
    }
  }
  capture.slow_name.clear();
}

constexpr long PEAK_RSS_BOUND_KIB = 32L * 1024;

// (A child's peak includes what it shares with this process until its
// exec: the runs measured come while this process holds little.)
// Memory stays fixed whatever the number of splits: a tree of 1,000 big
// (sparse) files, each split, and a list of sixteen big files full of
// lines, searched by sixteen workers, stay under 32 MiB at their peak.
TEST(BigAmongManyMemory, PeakStaysFixedWhateverTheSplits) {
  if (SANITIZED) GTEST_SKIP() << "the sanitizers' memory is not the tool's";
  const TempDir dir;
  ASSERT_EQ(::mkdir((dir.path() + "/tree").c_str(), 0755), 0);
  constexpr int SPARSE_FILES = 1000;
  for (int f = 0; f < SPARSE_FILES; ++f) {
    const std::string path = dir.path() + "/tree/f" + std::to_string(1000 + f);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "DAPT", 4, 4096), 4);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(BIG_FILE_MIN)), 0);
    ::close(fd);
  }
  const RunOutcome tree = run_dapt({"/J16", "/S", dir.path() + "/tree", "44415054"});
  EXPECT_EQ(tree.status, 0) << tree.err;
  EXPECT_EQ(std::count(tree.out.begin(), tree.out.end(), '\n'), SPARSE_FILES);
  EXPECT_LT(tree.peak_rss_kib, PEAK_RSS_BOUND_KIB) << "a tree of 1,000 big files";

  std::string flood(BIG, 'x');
  for (std::size_t at = 0; at + 2 <= BIG; at += 64) flood.replace(at, 2, "AB");
  std::string list;
  for (int f = 0; f < 16; ++f) {
    list += dir.write_file("flood" + std::to_string(f), flood) + "\n";
  }
  const std::string list_file = dir.write_file("list", list);
  // A child's peak counts what it shared with this process before its
  // exec: the big strings go first, and the run measured comes before the
  // one it is compared with.
  std::string().swap(flood);
  const RunOutcome many = run_dapt({"/J16", "/F", list_file, "4142"});
  const RunOutcome one = run_dapt({"/J1", "/F", list_file, "4142"});
  EXPECT_EQ(many.status, 0);
  EXPECT_EQ(many.err, one.err);
  EXPECT_TRUE(many.out == one.out) << "standard output differs";
  EXPECT_LT(many.peak_rss_kib, PEAK_RSS_BOUND_KIB) << "a list of big files full of lines";
}

}  // namespace
}  // namespace dapt::testing
