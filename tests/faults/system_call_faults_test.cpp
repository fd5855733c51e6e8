// The tool run in-process with its system calls replaced: reads that fail
// part-way, deliver one byte at a time or are interrupted; writes that are
// short or interrupted; opens that fail. Standard output and standard error
// are captured by the replaced `write`.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "cli/run.hpp"
#include "pattern/compiled_pattern.hpp"
#include "platform/output.hpp"
#include "platform/system_calls.hpp"
#include "scan/scan_file.hpp"
#include "support/reference_scan.hpp"
#include "support/run_binary.hpp"

namespace dapt::testing {
namespace {

constexpr std::uint64_t NEVER = std::numeric_limits<std::uint64_t>::max();

// What the replaced system calls do wrong. Zero fields do nothing.
struct Faults {
  std::uint64_t read_fail_after = NEVER;  // reads deliver this many bytes in all, then fail
  int read_error = EIO;
  std::size_t read_piece = 0;  // at most this many bytes a read
  int read_eintr_every = 0;    // every n-th read fails with EINTR first
  std::size_t write_piece = 0;
  int write_eintr_every = 0;
  int write_error = 0;               // every write to standard output fails with this
  int open_error = 0;                // open fails with this
  int open_eintr_times = 0;          // open fails with EINTR this many times first
  int stat_error = 0;                // every lookup fails with this
  bool write_takes_nothing = false;  // writes to standard output return 0
  int write_eagain_every = 0;        // every n-th write to standard output: EAGAIN
  bool stdout_is_terminal = false;
  // Standard output is a character device (as /dev/null is) unless it is
  // a pipe of 64 KiB that refuses to grow and holds `pipe_queued` bytes
  // until the tool first waits for room in it, none after that.
  bool stdout_is_pipe = false;
  int pipe_queued = 0;
  bool threads_fail = false;               // pthread_create: EAGAIN
  std::size_t maps_fail_above = SIZE_MAX;  // mmap of more bytes: ENOMEM
};

// State of one in-process run, shared with the replacement functions.
struct Capture {
  Faults faults;
  std::string out;
  std::string err;
  std::string both;  // both streams in the order they were written
  std::uint64_t delivered = 0;
  long reads = 0;
  long writes = 0;
  long stdout_writes = 0;  // that wrote something
  std::vector<std::size_t> stdout_write_sizes;
  long polls = 0;
  long zero_writes = 0;
  int opens_failed = 0;
  int pipe_size_asked = 0;  // the size last asked for the pipe
  long room_waits = 0;      // sleeps of the tool waiting for room in the pipe
};
Capture capture;

ssize_t fake_read(int fd, void* buffer, std::size_t count) {
  const Faults& f = capture.faults;
  ++capture.reads;
  if (f.read_eintr_every > 0 && capture.reads % f.read_eintr_every == 0) {
    errno = EINTR;
    return -1;
  }
  if (capture.delivered >= f.read_fail_after) {
    errno = f.read_error;
    return -1;
  }
  if (f.read_piece > 0) count = std::min(count, f.read_piece);
  if (f.read_fail_after != NEVER) {
    count = std::min<std::uint64_t>(count, f.read_fail_after - capture.delivered);
  }
  const ssize_t got = ::read(fd, buffer, count);
  if (got > 0) capture.delivered += static_cast<std::uint64_t>(got);
  return got;
}

// As fake_read, for the reads by offset of a part of a file (/B, /E).
ssize_t fake_pread(int fd, void* buffer, std::size_t count, off_t offset) {
  const Faults& f = capture.faults;
  ++capture.reads;
  if (f.read_eintr_every > 0 && capture.reads % f.read_eintr_every == 0) {
    errno = EINTR;
    return -1;
  }
  if (capture.delivered >= f.read_fail_after) {
    errno = f.read_error;
    return -1;
  }
  if (f.read_piece > 0) count = std::min(count, f.read_piece);
  if (f.read_fail_after != NEVER) {
    count = std::min<std::uint64_t>(count, f.read_fail_after - capture.delivered);
  }
  const ssize_t got = ::pread(fd, buffer, count, offset);
  if (got > 0) capture.delivered += static_cast<std::uint64_t>(got);
  return got;
}

ssize_t fake_write(int fd, const void* buffer, std::size_t count) {
  const Faults& f = capture.faults;
  ++capture.writes;
  if (fd != 1 && fd != 2) return ::write(fd, buffer, count);
  if (fd == 1 && f.write_error != 0) {
    errno = f.write_error;
    return -1;
  }
  if (fd == 1 && f.write_takes_nothing) {
    // A stuck loop would spin here for ever; the test's TIMEOUT catches it.
    ++capture.zero_writes;
    return 0;
  }
  if (fd == 1 && f.write_eagain_every > 0 && capture.writes % f.write_eagain_every == 0) {
    errno = EAGAIN;
    return -1;
  }
  if (f.write_eintr_every > 0 && capture.writes % f.write_eintr_every == 0) {
    errno = EINTR;
    return -1;
  }
  if (f.write_piece > 0) count = std::min(count, f.write_piece);
  const auto* text = static_cast<const char*>(buffer);
  (fd == 1 ? capture.out : capture.err).append(text, count);
  if (fd == 1) {
    ++capture.stdout_writes;
    capture.stdout_write_sizes.push_back(count);
  }
  capture.both.append(text, count);
  return static_cast<ssize_t>(count);
}

int fake_open(const char* path, int flags) {
  const Faults& f = capture.faults;
  if (capture.opens_failed < f.open_eintr_times) {
    ++capture.opens_failed;
    errno = EINTR;
    return -1;
  }
  if (f.open_error != 0) {
    errno = f.open_error;
    return -1;
  }
  return ::open(path, flags);
}

int fake_stat(const char* path, struct stat* info) {
  if (capture.faults.stat_error != 0) {
    errno = capture.faults.stat_error;
    return -1;
  }
  return ::stat(path, info);
}

int fake_isatty(int fd) {
  if (fd == 1 && capture.faults.stdout_is_terminal) return 1;
  errno = ENOTTY;
  return 0;
}

constexpr int PIPE_SIZE = 65536;

int fake_fstat(int fd, struct stat* info) {
  if (fd != 1) return ::fstat(fd, info);
  *info = {};
  info->st_mode = (capture.faults.stdout_is_pipe ? S_IFIFO : S_IFCHR) | 0600;
  return 0;
}

int fake_fcntl(int fd, int command, int argument) {
  if (fd == 1 && command == F_GETPIPE_SZ && capture.faults.stdout_is_pipe) return PIPE_SIZE;
  if (fd == 1 && command == F_SETPIPE_SZ && capture.faults.stdout_is_pipe) {
    capture.pipe_size_asked = argument;
    errno = EPERM;
    return -1;
  }
  return ::fcntl(fd, command, argument);
}

int fake_ioctl_int(int fd, unsigned long request, int* value) {
  if (fd == 1 && request == FIONREAD && capture.faults.stdout_is_pipe) {
    *value = capture.room_waits > 0 ? 0 : capture.faults.pipe_queued;
    return 0;
  }
  errno = ENOTTY;
  return -1;
}

int fake_poll(pollfd* fds, nfds_t count, int timeout_ms) {
  ++capture.polls;
  if (count == 0) ++capture.room_waits;
  return ::poll(fds, count, timeout_ms);
}

int fake_pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*run)(void*),
                        void* context) {
  if (capture.faults.threads_fail) return EAGAIN;
  return ::pthread_create(thread, attributes, run, context);
}

void* fake_mmap(void* address, std::size_t size, int protection, int flags, int fd, off_t offset) {
  if (size > capture.faults.maps_fail_above) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  return ::mmap(address, size, protection, flags, fd, offset);
}

struct InProcessRun {
  std::string out;
  std::string err;
  std::string both;
  int status;
};

// Runs the tool as `dapt arguments...` under `faults`.
InProcessRun run_in_process(const std::vector<std::string>& arguments, const Faults& faults = {}) {
  std::vector<std::string> storage{"dapt"};
  storage.insert(storage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  argv.reserve(storage.size() + 1);
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  capture = Capture{};
  capture.faults = faults;
  platform::output_reset();
  platform::SystemCalls& calls = platform::system_calls();
  calls.read = fake_read;
  calls.pread = fake_pread;
  calls.write = fake_write;
  calls.open = fake_open;
  calls.stat = fake_stat;
  calls.isatty = fake_isatty;
  calls.poll = fake_poll;
  calls.fstat = fake_fstat;
  calls.fcntl = fake_fcntl;
  calls.ioctl_int = fake_ioctl_int;
  calls.pthread_create = fake_pthread_create;
  calls.mmap = fake_mmap;
  const int status = run_program(static_cast<int>(storage.size()), argv.data());
  platform::reset_system_calls();
  platform::output_reset();
  return {capture.out, capture.err, capture.both, status};
}

// Pseudo-random bytes over a small alphabet, so that patterns match often,
// with matches planted across the 10240-byte refill points.
std::string fixture_data() {
  std::string data(3 * SCAN_BUFFER_SIZE + 1234, '\0');
  std::uint32_t state = 12345;
  for (char& c : data) {
    state = state * 1103515245u + 12345u;
    c = "DAPTx"[(state >> 16) % 5];
  }
  for (const std::size_t at : {SCAN_BUFFER_SIZE - 2, 2 * SCAN_BUFFER_SIZE - 1, data.size() - 4}) {
    data.replace(at, 4, "DAPT");
  }
  return data;
}

struct Expected {
  std::vector<FoundMatch> matches;
  std::int64_t window;
};

Expected expected_matches(const std::string& data, const std::string& pattern_text) {
  CompiledPattern pattern;
  compile_pattern(pattern_text, pattern);
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  return {plain_scan(pattern, DEFAULT_MAX_GROUP, bytes), window_size(pattern, DEFAULT_MAX_GROUP)};
}

std::string report_lines(const std::string& data, const std::vector<FoundMatch>& matches) {
  std::string out;
  for (const FoundMatch& m : matches) out += report_line(m.offset, data.substr(m.offset, m.length));
  return out;
}

class SystemCallFaults : public ::testing::Test {
 protected:
  void SetUp() override { file_ = dir_.write_file("data.bin", data_); }
  void TearDown() override {
    platform::reset_system_calls();
    platform::output_reset();
  }

  TempDir dir_;
  std::string data_ = fixture_data();
  std::string file_;
};

const char* const PATTERNS[] = {"44415054", "44**54", "41??54"};

// Threads and storage the system will not give: runs of 64 workers over a
// tree with big files among small ones, over one big file and with a set
// give the output of one worker (the threads the crew keeps parked, or the
// one pass); without storage for even one worker's ring a tree's run ends
// with one line and status 1. Never an abort.
TEST_F(SystemCallFaults, WorkersThatCannotBeHadLeaveTheOutput) {
  std::string big(std::size_t{9} << 20, 'x');
  for (std::size_t at = 77; at < big.size(); at += 40000) big.replace(at, 4, "DAPT");
  const std::string big_file = dir_.write_file("big.bin", big);
  for (int f = 0; f < 200; ++f) dir_.write_file("small" + std::to_string(f), data_);
  dir_.write_file("big2.bin", big);
  const std::string set = dir_.write_file("set.seq", "d: 44415054\nx: 7878\n");
  const std::vector<std::vector<std::string>> cases = {
      {"/S", dir_.path(), "44415054"}, {big_file, "44**54"}, {"/P", "/S", dir_.path(), set}};
  const Faults faults[] = {{.threads_fail = true},
                           {.threads_fail = true, .maps_fail_above = std::size_t{1} << 20},
                           {.maps_fail_above = 0}};
  for (const std::vector<std::string>& arguments : cases) {
    std::vector<std::string> one{"/J1"};
    std::vector<std::string> many{"/J64"};
    one.insert(one.end(), arguments.begin(), arguments.end());
    many.insert(many.end(), arguments.begin(), arguments.end());
    const InProcessRun expected = run_in_process(one);
    ASSERT_EQ(expected.status, 0);
    for (const Faults& f : faults) {
      SCOPED_TRACE(::testing::Message() << many[1] << " threads fail " << f.threads_fail
                                        << " maps fail above " << f.maps_fail_above);
      const InProcessRun run = run_in_process(many, f);
      if (f.maps_fail_above == 0 && arguments[0] != big_file) {
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "DAPT: cannot start 64 workers.\n");
        continue;
      }
      EXPECT_EQ(run.status, 0);
      EXPECT_TRUE(run.out == expected.out) << "standard output differs";
      EXPECT_EQ(run.err, expected.err);
    }
  }
}

TEST_F(SystemCallFaults, NormalRunMatchesThePlainScan) {
  for (const char* pattern : PATTERNS) {
    SCOPED_TRACE(pattern);
    const Expected expected = expected_matches(data_, pattern);
    ASSERT_GT(expected.matches.size(), 3u);
    const InProcessRun normal = run_in_process({file_, pattern});
    EXPECT_EQ(normal.out, report_lines(data_, expected.matches));
    EXPECT_EQ(normal.err,
              "DAPT: " + std::to_string(expected.matches.size()) + " occurrences found.\n");
    EXPECT_EQ(normal.status, 0);
  }
}

TEST_F(SystemCallFaults, ShortAndInterruptedCallsChangeNothing) {
  struct Case {
    const char* name;
    Faults faults;
  };
  const Case cases[] = {
      {"reads of one byte", {.read_piece = 1}},
      {"reads of 1000 bytes", {.read_piece = 1000}},
      {"every third read interrupted", {.read_eintr_every = 3}},
      {"one-byte reads, every other interrupted", {.read_piece = 1, .read_eintr_every = 2}},
      {"writes of one byte", {.write_piece = 1}},
      {"writes of 7 bytes, every other interrupted", {.write_piece = 7, .write_eintr_every = 2}},
      {"every write interrupted once", {.write_eintr_every = 2}},
      {"open interrupted twice", {.open_eintr_times = 2}},
  };
  for (const char* pattern : PATTERNS) {
    const InProcessRun normal = run_in_process({file_, pattern});
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(pattern) + ", " + c.name);
      const InProcessRun faulty = run_in_process({file_, pattern}, c.faults);
      EXPECT_EQ(faulty.out, normal.out);
      EXPECT_EQ(faulty.err, normal.err);
      EXPECT_EQ(faulty.both, normal.out + normal.err);
      EXPECT_EQ(faulty.status, 0);
    }
  }
}

TEST_F(SystemCallFaults, ReadFailingPartWayKeepsEarlierMatchesThenReports) {
  // A read error ends the scan: every match whose whole window was read is
  // printed, then the message; no summary.
  const std::uint64_t fail_points[] = {
      0, 5, SCAN_BUFFER_SIZE, SCAN_BUFFER_SIZE + 1, 2 * SCAN_BUFFER_SIZE + 3, 25000};
  struct ErrorCase {
    int error;
    const char* reason;
  };
  const ErrorCase errors[] = {{EIO, "Input/output error"}, {ENOMEM, "Cannot allocate memory"}};
  for (const char* pattern : PATTERNS) {
    const Expected expected = expected_matches(data_, pattern);
    for (const std::uint64_t after : fail_points) {
      for (const ErrorCase& e : errors) {
        SCOPED_TRACE(std::string(pattern) + " failing after " + std::to_string(after) + ": " +
                     e.reason);
        std::vector<FoundMatch> kept;
        for (const FoundMatch& m : expected.matches) {
          if (m.offset + static_cast<std::uint64_t>(expected.window) <= after) kept.push_back(m);
        }
        const InProcessRun run = run_in_process(
            {file_, pattern}, {.read_fail_after = after, .read_error = e.error, .read_piece = 999});
        const std::string message = "DAPT: cannot read file " + file_ + ": " + e.reason + ".\n";
        EXPECT_EQ(run.out, report_lines(data_, kept));
        EXPECT_EQ(run.err, message);
        EXPECT_EQ(run.both, run.out + message);
        EXPECT_EQ(run.status, 1);
      }
    }
  }
}

// A part of the file (/B, /E) is read by offset: short and interrupted
// reads change nothing, and a read that fails part-way keeps the matches
// whose whole window was read, then reports.
TEST_F(SystemCallFaults, APartReadByOffsetFailsAsTheWholeFileDoes) {
  constexpr std::uint64_t FIRST = 5000;
  constexpr std::uint64_t END = 30000;
  const std::string part = data_.substr(FIRST, END - FIRST);
  for (const char* pattern : PATTERNS) {
    Expected expected = expected_matches(part, pattern);
    for (FoundMatch& m : expected.matches) m.offset += FIRST;
    const std::vector<std::string> arguments = {"/B5000", "/E30000", file_, pattern};
    const InProcessRun whole =
        run_in_process(arguments, {.read_piece = 777, .read_eintr_every = 3});
    EXPECT_EQ(whole.out, report_lines(data_, expected.matches)) << pattern;
    EXPECT_EQ(whole.status, 0) << pattern;
    for (const std::uint64_t after :
         {std::uint64_t{0}, std::uint64_t{5}, SCAN_BUFFER_SIZE + 1, std::uint64_t{20000}}) {
      SCOPED_TRACE(std::string(pattern) + " failing after " + std::to_string(after));
      std::vector<FoundMatch> kept;
      for (const FoundMatch& m : expected.matches) {
        if (m.offset + static_cast<std::uint64_t>(expected.window) <= FIRST + after) {
          kept.push_back(m);
        }
      }
      const InProcessRun run = run_in_process(
          arguments, {.read_fail_after = after, .read_error = EIO, .read_piece = 999});
      EXPECT_EQ(run.out, report_lines(data_, kept));
      EXPECT_EQ(run.err, "DAPT: cannot read file " + file_ + ": Input/output error.\n");
      EXPECT_EQ(run.status, 1);
    }
  }
}

TEST_F(SystemCallFaults, ReadErrorStillReportedWhenReadsAreInterrupted) {
  const Expected expected = expected_matches(data_, "44415054");
  const InProcessRun run = run_in_process(
      {file_, "44415054"},
      {.read_fail_after = 2 * SCAN_BUFFER_SIZE + 100, .read_piece = 1, .read_eintr_every = 2});
  std::vector<FoundMatch> kept;
  for (const FoundMatch& m : expected.matches) {
    if (m.offset + 4 <= 2 * SCAN_BUFFER_SIZE + 100) kept.push_back(m);
  }
  EXPECT_EQ(run.out, report_lines(data_, kept));
  EXPECT_EQ(run.err, "DAPT: cannot read file " + file_ + ": Input/output error.\n");
  EXPECT_EQ(run.status, 1);
}

TEST_F(SystemCallFaults, OpenFailureIsReported) {
  struct Case {
    int error;
    const char* reason;
  };
  const Case cases[] = {{EACCES, "Permission denied"},
                        {EMFILE, "Too many open files"},
                        {ENOENT, "No such file or directory"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    const InProcessRun run = run_in_process({file_, "4441"}, {.open_error = c.error});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "DAPT: cannot open file " + file_ + ": " + c.reason + ".\n");
    EXPECT_EQ(run.status, 1);
  }
}

TEST_F(SystemCallFaults, FailedWriteStopsTheRun) {
  // The first write to standard output fails: nothing more is tried and no
  // summary follows the message.
  const InProcessRun run = run_in_process({file_, "44415054"}, {.write_error = EIO});
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "DAPT: cannot write output: Input/output error.\n");
  EXPECT_EQ(run.status, 1);
}

}  // namespace
}  // namespace dapt::testing

namespace dapt::testing {
namespace {

// Only a name that does not exist is "not found"; any other failure to look
// it up is told with its reason.
TEST_F(SystemCallFaults, LookupFailuresSayWhy) {
  struct Case {
    int error;
    std::string err;
  };
  const Case cases[] = {
      {ENOENT, "DAPT: file " + file_ + " not found.\n"},
      {ENOTDIR, "DAPT: file " + file_ + " not found.\n"},
      {EACCES, "DAPT: cannot open file " + file_ + ": Permission denied.\n"},
      {ELOOP, "DAPT: cannot open file " + file_ + ": Too many levels of symbolic links.\n"},
      {ENAMETOOLONG, "DAPT: cannot open file " + file_ + ": File name too long.\n"},
      {EIO, "DAPT: cannot open file " + file_ + ": Input/output error.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const InProcessRun run = run_in_process({file_, "4441"}, {.stat_error = c.error});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, 1);
  }
}

// A write that takes nothing is an error, not a reason to try again.
TEST_F(SystemCallFaults, WriteThatTakesNothingIsAnError) {
  const InProcessRun run = run_in_process({file_, "44415054"}, {.write_takes_nothing = true});
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "DAPT: cannot write output: Input/output error.\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(capture.zero_writes, 1);
}

// A standard output that would block is waited on, and nothing is lost.
TEST_F(SystemCallFaults, WouldBlockIsWaitedOn) {
  const InProcessRun normal = run_in_process({file_, "44**54"});
  const InProcessRun run =
      run_in_process({file_, "44**54"}, {.write_piece = 100, .write_eagain_every = 2});
  EXPECT_GT(capture.polls, 10);
  EXPECT_EQ(run.out, normal.out);
  EXPECT_EQ(run.err, normal.err);
  EXPECT_EQ(run.status, 0);
}

// On a terminal every report line is written as soon as it is found, in a
// write of its own; otherwise the lines are written in large blocks.
TEST_F(SystemCallFaults, TerminalGetsEachLineAtOnce) {
  // The lines without colour, whatever the test's environment says.
  const char* no_color = std::getenv("NO_COLOR");
  const bool had = no_color != nullptr;
  const std::string kept = had ? no_color : "";
  setenv("NO_COLOR", "1", 1);
  for (const bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "terminal" : "not a terminal");
    const Expected expected = expected_matches(data_, "44415054");
    const InProcessRun run = run_in_process({file_, "44415054"}, {.stdout_is_terminal = terminal});
    EXPECT_EQ(run.out, report_lines(data_, expected.matches));
    const auto lines = static_cast<long>(expected.matches.size());
    if (terminal) {
      EXPECT_EQ(capture.stdout_writes, lines);
    } else {
      EXPECT_EQ(capture.stdout_writes, 1);
    }
  }
  if (had) {
    setenv("NO_COLOR", kept.c_str(), 1);
  } else {
    unsetenv("NO_COLOR");
  }
}

// Into a pipe the report goes in writes that the pipe takes whole or not at
// all: whole lines of at most what is surely free while the pipe holds data
// (its size less what it holds and two part-filled pages; PIPE_BUF when
// that is less), up to the pipe's size while it is empty; a line longer
// than the room waits for it. Nothing is lost or doubled, and the pipe is
// first asked to grow to 1 MiB.
TEST_F(SystemCallFaults, PipeGetsWholeLinesInWholeWrites) {
  const std::string letters = dir_.write_file("letters.bin", std::string(100000, 'A'));
  std::string groups = "41";
  for (int k = 0; k < 60; ++k) groups += "**";
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::size_t largest;
    int queued;
    bool whole_lines;
    bool waits;  // for room in the pipe
  };
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t free_after_one = PIPE_SIZE - 1 - 2 * page;
  const int nearly_full = PIPE_SIZE - PIPE_BUF;
  const Case cases[] = {
      {"short lines, pipe holding data", {file_, "44"}, free_after_one, 1, true, false},
      {"short lines, pipe nearly full", {file_, "44"}, PIPE_BUF, nearly_full, true, false},
      {"short lines, empty pipe", {file_, "44"}, PIPE_SIZE, 0, true, false},
      {"long lines, pipe holding data", {"/R200", letters, groups}, free_after_one, 1, true, false},
      {"long lines, pipe nearly full",
       {"/R200", letters, groups},
       PIPE_SIZE,
       nearly_full,
       true,
       true},
      {"long lines, empty pipe", {"/R200", letters, groups}, PIPE_SIZE, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const InProcessRun normal = run_in_process(c.arguments);
    const InProcessRun run =
        run_in_process(c.arguments, {.stdout_is_pipe = true, .pipe_queued = c.queued});
    EXPECT_EQ(run.out, normal.out);
    EXPECT_EQ(run.err, normal.err);
    EXPECT_EQ(capture.pipe_size_asked, 1 << 20);
    EXPECT_EQ(capture.room_waits > 0, c.waits);
    ASSERT_GE(capture.stdout_write_sizes.size(), 2u);
    // Writes as large as the room allows, not PIPE_BUF pieces.
    const std::size_t largest =
        *std::max_element(capture.stdout_write_sizes.begin(), capture.stdout_write_sizes.end());
    EXPECT_EQ(largest > PIPE_BUF, c.largest > PIPE_BUF) << largest;
    std::size_t at = 0;
    for (const std::size_t size : capture.stdout_write_sizes) {
      EXPECT_LE(size, c.largest);
      at += size;
      if (c.whole_lines) {
        EXPECT_EQ(run.out[at - 1], '\n') << "write ending at " << at;
      }
    }
  }
}

// /X keeps the same rule: a failed read leaves exactly the lines whose
// candidates had all the bytes their longest match can take, and short
// reads change nothing.
TEST_F(SystemCallFaults, HexStringReadFailureKeepsDecidedMatches) {
  // Both can take at most 6 bytes; the first goes through the block pass,
  // the second through the plain scan.
  for (const char* sequence : {"(44 41 | 50) [0-3] 54", "44 [0-4] 54"}) {
    const InProcessRun normal = run_in_process({"/X", file_, sequence});
    ASSERT_EQ(normal.status, 0);
    std::vector<std::string> lines;
    for (std::size_t at = 0, end = 0; at < normal.out.size(); at = end + 1) {
      end = normal.out.find('\n', at);
      lines.push_back(normal.out.substr(at, end + 1 - at));
    }
    ASSERT_GT(lines.size(), 3U) << sequence;
    const InProcessRun short_reads = run_in_process({"/X", file_, sequence}, {.read_piece = 1});
    EXPECT_EQ(short_reads.out, normal.out) << sequence;
    EXPECT_EQ(short_reads.err, normal.err) << sequence;
    for (const std::uint64_t after : {std::uint64_t{5}, std::uint64_t{SCAN_BUFFER_SIZE + 1},
                                      std::uint64_t{2 * SCAN_BUFFER_SIZE + 3}}) {
      std::string kept;
      for (const std::string& line : lines) {
        if (std::stoull(line, nullptr, 16) + 6 <= after) kept += line;
      }
      const InProcessRun run =
          run_in_process({"/X", file_, sequence}, {.read_fail_after = after, .read_piece = 999});
      EXPECT_EQ(run.out, kept) << sequence << " after " << after;
      EXPECT_EQ(run.err, "DAPT: cannot read file " + file_ + ": Input/output error.\n");
      EXPECT_EQ(run.status, 1);
    }
  }
}

}  // namespace
}  // namespace dapt::testing
