// Standard input and output of every kind the tool meets: files, pipes,
// sockets and terminals as input; slow input; a terminal, a non-blocking
// pipe and a pipe that fills up while the tool is interrupted as output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/run_binary.hpp"

namespace dapt::testing {
namespace {

constexpr std::size_t BLOCK = 10240;

bool write_all(int fd, const std::string& data) {
  for (std::size_t done = 0; done < data.size();) {
    const ssize_t put = write(fd, data.data() + done, data.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<std::size_t>(put);
  }
  return true;
}

// A pseudo-terminal pair; `slave` is the terminal a program sees.
struct Pty {
  int master = -1;
  int slave = -1;
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    const char* name = ptsname(master);
    if (name != nullptr) slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~Pty() {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  bool ok() const { return slave >= 0; }
};

enum class InputKind { file, pipe, socket, terminal };

// "-" and "/dev/stdin" read standard input whatever it is, a socket and a
// terminal included.
TEST(StandardInput, EveryKindIsRead) {
  TempDir dir;
  const std::string data = "xxDAPTxx\n";
  const std::string file = dir.write_file("data.bin", data);
  struct Kind {
    const char* name;
    InputKind kind;
  };
  const Kind kinds[] = {{"a file", InputKind::file},
                        {"a pipe", InputKind::pipe},
                        {"a socket", InputKind::socket},
                        {"a terminal", InputKind::terminal}};
  for (const Kind& kind : kinds) {
    for (const char* name : {"-", "/dev/stdin"}) {
      SCOPED_TRACE(std::string(name) + " from " + kind.name);
      RunOptions options;
      int own[2] = {-1, -1};
      Pty pty;
      switch (kind.kind) {
        case InputKind::file:
          options.stdin_fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
          break;
        case InputKind::pipe:
          options.stdin_data = data;
          break;
        case InputKind::socket:
          ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, own), 0);
          ASSERT_TRUE(write_all(own[0], data));
          shutdown(own[0], SHUT_WR);
          options.stdin_fd = own[1];
          break;
        case InputKind::terminal:
          if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminal to be had";
          // A line, then the end-of-file character at the start of the next.
          ASSERT_TRUE(write_all(pty.master, data + "\x04"));
          options.stdin_fd = pty.slave;
          break;
      }
      const RunOutcome run = run_dapt({name, "44415054"}, options);
      if (kind.kind == InputKind::file) close(options.stdin_fd);
      for (const int fd : own) {
        if (fd >= 0) close(fd);
      }
      EXPECT_EQ(run.out, report_line(2, "DAPT"));
      EXPECT_EQ(run.err, "DAPT: 1 occurrences found.\n");
      EXPECT_EQ(run.status, 0);
    }
  }
  // "./-" is a file called "-".
  dir.write_file("-", "DAPT");
  RunOptions options;
  options.working_directory = dir.path();
  options.stdin_data = "xxxxDAPT";
  const RunOutcome run = run_dapt({"./-", "44415054"}, options);
  EXPECT_EQ(run.out, report_line(0, "DAPT"));
  EXPECT_EQ(run.status, 0);
}

// Reads `child`'s standard output until it holds a whole line.
std::string first_line(const StartedChild& child) {
  std::string text;
  char chunk[4096];
  while (text.find('\n') == std::string::npos) {
    const ssize_t got = read(child.stdout_fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  return text;
}

// A match on slow input is printed as soon as its bytes have arrived, while
// the writer still holds the rest back. The first piece fills the scan's
// buffer (two blocks).
void expect_match_before_the_writer_finishes(std::size_t first_size) {
  std::string first(first_size, 'x');
  first.replace(first_size / 2, 4, "DAPT");
  std::string rest(5000, 'x');
  rest.replace(2000, 4, "DAPT");
  int input[2];
  ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
  RunOptions options;
  options.stdin_fd = input[0];
  std::string early;
  options.after_start = [&](const StartedChild& child) {
    close(input[0]);
    if (!write_all(input[1], first)) return;
    early = first_line(child);
    (void)write_all(input[1], rest);
    close(input[1]);
  };
  const RunOutcome run = run_dapt({"-", "44415054"}, options);
  const std::string line = report_line(first_size / 2, "DAPT");
  EXPECT_EQ(early, line);
  EXPECT_EQ(early + run.out, line + report_line(first_size + 2000, "DAPT"));
  EXPECT_EQ(run.err, "DAPT: 2 occurrences found.\n");
}

TEST(SlowInput, MatchInWholeBlocksIsPrintedAtOnce) {
  expect_match_before_the_writer_finishes(2 * BLOCK);
}

TEST(SlowInput, MatchInAPartialBlockIsPrintedAtOnce) {
  expect_match_before_the_writer_finishes(300);
}

// On a terminal the report lines come as they are, one per line (colour
// is left out here; the colour tests show it).
TEST(Terminal, ReportLinesOnATerminal) {
  Pty pty;
  if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminal to be had";
  termios raw{};
  ASSERT_EQ(tcgetattr(pty.slave, &raw), 0);
  cfmakeraw(&raw);
  ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &raw), 0);
  TempDir dir;
  const std::string file = dir.write_file("data.bin", "DAPTxDAPTxxDAPT");
  RunOptions options;
  options.stdout_fd = pty.slave;
  options.environment = {"NO_COLOR=1"};
  const RunOutcome run = run_dapt({file, "44415054"}, options);
  EXPECT_EQ(run.err, "DAPT: 3 occurrences found.\n");
  const std::string expected =
      report_line(0, "DAPT") + report_line(5, "DAPT") + report_line(11, "DAPT");
  std::string shown;
  char chunk[256];
  while (shown.size() < expected.size()) {
    const ssize_t got = read(pty.master, chunk, sizeof chunk);
    if (got <= 0) break;
    shown.append(chunk, static_cast<std::size_t>(got));
  }
  EXPECT_EQ(shown, expected);
}

// The state letter of a process (R, S, D, Z...), or 0 once it is gone.
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const std::size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '\0' : text[close + 2];
}

std::string many_lines_expected(std::size_t count) {
  std::string out;
  for (std::size_t k = 0; k < count; ++k) out += report_line(k, "A");
  return out;
}

// How far `pid` has read the file at `path`, or -1 while it has not opened
// it. (Descriptors inherited from the test runner may come first.)
long long read_position(pid_t pid, const std::string& path) {
  const std::string proc = "/proc/" + std::to_string(pid);
  for (int fd = 3; fd < 64; ++fd) {
    char target[512];
    const std::string link = proc + "/fd/" + std::to_string(fd);
    const ssize_t size = readlink(link.c_str(), target, sizeof target);
    if (size <= 0 || std::string(target, static_cast<std::size_t>(size)) != path) continue;
    std::ifstream info(proc + "/fdinfo/" + std::to_string(fd));
    std::string key;
    long long value = -1;
    while (info >> key) {
      if (key == "pos:" && info >> value) return value;
    }
  }
  return -1;
}

// SIGINT and SIGTERM in the middle of a long scan: the report lines found
// so far, still in the tool's buffer, are written out, then the tool ends
// by that signal.
TEST(Signals, LinesFoundAreWrittenOutFirst) {
  TempDir dir;
  const std::string file = dir.path() + "/long.bin";
  std::string start;
  for (int k = 0; k < 100; ++k) start += "DAPT";
  { std::ofstream(file, std::ios::binary) << start; }
  // Mostly a hole: the scan takes a while to read it all.
  if (truncate(file.c_str(), static_cast<off_t>(16) << 30) != 0) {
    GTEST_SKIP() << "the file system refused a sparse 16 GiB file";
  }
  std::string expected;
  for (std::size_t k = 0; k < 100; ++k) expected += report_line(4 * k, "DAPT");
  const std::string opened = std::filesystem::canonical(file).string();  // as /proc shows it
  for (const int number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(number));
    RunOptions options;
    options.after_start = [&](const StartedChild& child) {
      // Wait until the scan is well past the matches.
      for (;;) {
        const char state = process_state(child.pid);
        if (state == 0 || state == 'Z' || read_position(child.pid, opened) >= (64LL << 20)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      kill(child.pid, number);
    };
    // One pass, whose read position shows how far it is.
    const RunOutcome run = run_dapt({"/J1", file, "44415054"}, options);
    EXPECT_EQ(run.signal, number);
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(run.err, "");
  }
  // Split between workers: the first chunk's lines, found at once, come out
  // whole before the end.
  for (const int number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(number));
    RunOptions options;
    options.after_start = [&](const StartedChild& child) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      kill(child.pid, number);
    };
    const RunOutcome run = run_dapt({"/J4", file, "44415054"}, options);
    EXPECT_EQ(run.signal, number);
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(run.err, "");
  }
}

// The same while the tool waits on a full pipe, its buffer full of lines:
// what comes out ends with a whole line.
TEST(Signals, LinesAreNeverCut) {
  TempDir dir;
  constexpr std::size_t LINES = 200000;
  const std::string file = dir.write_file("many.bin", std::string(LINES, 'A'));
  const std::string all = many_lines_expected(LINES);
  for (const int number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(number));
    RunOptions options;
    options.after_start = [&](const StartedChild& child) {
      for (;;) {
        int queued = 0;
        ioctl(child.stdout_fd, FIONREAD, &queued);
        const char state = process_state(child.pid);
        if (state == 0 || state == 'Z' || (queued >= 32768 && state == 'S')) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      kill(child.pid, number);
    };
    const RunOutcome run = run_dapt({file, "41"}, options);
    EXPECT_EQ(run.signal, number);
    EXPECT_EQ(run.err, "");
    ASSERT_FALSE(run.out.empty());
    EXPECT_EQ(run.out.back(), '\n');
    EXPECT_EQ(run.out, all.substr(0, run.out.size()));
  }
}

// Fills the pipe (or socket) that `fd` writes to, without waiting; a pipe
// at the size the tool asks for, so that it stays full.
void fill_pipe(int fd) {
  (void)fcntl(fd, F_SETPIPE_SZ, 1 << 20);
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const std::string page(4096, 'p');
  while (write(fd, page.data(), page.size()) > 0) {
  }
  while (write(fd, "p", 1) > 0) {
  }
  fcntl(fd, F_SETFL, flags);
}

// Everything the pipe (or socket) read by `fd` holds now.
std::string drain_pipe(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string text;
  char chunk[65536];
  for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) > 0;) {
    text.append(chunk, static_cast<std::size_t>(got));
  }
  return text;
}

// SIGINT and SIGTERM end the tool at once when nobody reads the pipe it
// writes to: while it waits for the pipe in the middle of its report (of
// short lines, or of lines longer than one write into a pipe), and while it
// scans with lines found and the pipe, or a socket, full. What reached the
// pipe ends with a whole line.
TEST(Signals, EndAtOnceWhenNobodyReads) {
  TempDir dir;
  const std::string zeros = dir.write_file("zeros.bin", std::string(1 << 20, '\0'));
  std::string zero_lines;
  for (std::size_t k = 0; k < 120000; ++k) zero_lines += report_line(k, std::string(1, '\0'));
  const std::string letters = dir.write_file("letters.bin", std::string(1 << 20, 'A'));
  std::string long_lines;
  for (std::size_t k = 0; k < 100; ++k)
    long_lines += report_line(k * BLOCK, std::string(BLOCK, 'A'));
  std::string groups = "41";
  for (int k = 0; k < 60; ++k) groups += "**";
  const std::string sparse = dir.path() + "/sparse.bin";
  { std::ofstream(sparse, std::ios::binary) << "DAPTDAPT"; }
  if (truncate(sparse.c_str(), static_cast<off_t>(16) << 30) != 0) {
    GTEST_SKIP() << "the file system refused a sparse 16 GiB file";
  }
  const std::string sparse_opened = std::filesystem::canonical(sparse).string();
  const std::string sparse_lines = report_line(0, "DAPT") + report_line(4, "DAPT");
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string lines;  // the report, or more of it than a pipe holds
    std::string err;
    bool scanning;  // the output is full before the tool starts
    bool socket;    // the output is a socket, not a pipe
  };
  const Case cases[] = {
      {"writing short lines", {zeros, "00"}, zero_lines, "", false, false},
      {"writing long lines",
       {"/R200", letters, groups},
       long_lines,
       "DAPT: matches limited to 10240 bytes.\n",
       false,
       false},
      // One pass, whose read position shows how far it is.
      {"scanning", {"/J1", sparse, "44415054"}, sparse_lines, "", true, false},
      {"scanning, socket", {"/J1", sparse, "44415054"}, sparse_lines, "", true, true},
  };
  for (const int number : {SIGINT, SIGTERM}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(strsignal(number)) + ", " + c.name);
      int output[2];
      if (c.socket) {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, output), 0);
      } else {
        ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
      }
      if (c.scanning) fill_pipe(output[1]);
      RunOptions options;
      options.stdout_fd = output[1];
      options.after_start = [&](const StartedChild& child) {
        close(output[1]);
        for (;;) {
          const char state = process_state(child.pid);
          if (state == 0 || state == 'Z') break;
          if (c.scanning && read_position(child.pid, sparse_opened) >= (64LL << 20)) break;
          int queued = 0;
          ioctl(output[0], FIONREAD, &queued);
          if (!c.scanning && queued >= 32768 && state == 'S') break;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        kill(child.pid, number);
      };
      const RunOutcome run = run_dapt(c.arguments, options);
      std::string out = drain_pipe(output[0]);
      close(output[0]);
      EXPECT_EQ(run.signal, number);
      EXPECT_EQ(run.err, c.err);
      // A full pipe may have taken nothing of the tool's.
      if (c.scanning) {
        out.erase(0, out.find_first_not_of('p'));
      } else {
        ASSERT_FALSE(out.empty());
      }
      EXPECT_EQ(out, c.lines.substr(0, out.size()));
      if (!out.empty()) {
        EXPECT_EQ(out.back(), '\n');
      }
    }
  }
}

// A standard input left non-blocking is waited on until its bytes come,
// as the input to search and as a /F list.
TEST(StandardInput, NonBlockingInputIsWaitedOn) {
  TempDir dir;
  const std::string first = dir.write_file("first.bin", "xxMZ");
  const std::string second = dir.write_file("second.bin", "MZ");
  struct Case {
    std::vector<std::string> arguments;
    std::string early;  // written at once...
    std::string late;   // ...and after a pause
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"-", "4D5A"},
       "xxMZ",
       "MZ",
       report_line(2, "MZ") + report_line(4, "MZ"),
       "DAPT: 2 occurrences found.\n"},
      {{"/F", "-", "4D5A"},
       first + "\n",
       second + "\n",
       first + ":" + report_line(2, "MZ") + second + ":" + report_line(0, "MZ"),
       "DAPT: 2 occurrences found in 2 of 2 files.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[0]);
    int input[2];
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    fcntl(input[0], F_SETFL, O_NONBLOCK);
    RunOptions options;
    options.stdin_fd = input[0];
    options.after_start = [&](const StartedChild&) {
      close(input[0]);
      signal(SIGPIPE, SIG_IGN);  // should the tool have given up
      // Nothing to read for a while: each read would fail with EAGAIN.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      (void)write_all(input[1], c.early);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      (void)write_all(input[1], c.late);
      close(input[1]);
    };
    const RunOutcome run = run_dapt(c.arguments, options);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, 0);
  }
}

// A standard output that the parent left non-blocking fills up and is
// waited on; nothing is lost.
TEST(OutputFaults, NonBlockingStandardOutputIsWaitedOn) {
  TempDir dir;
  constexpr std::size_t LINES = 200000;  // more than the pipe holds once grown
  const std::string file = dir.write_file("many.bin", std::string(LINES, 'A'));
  RunOptions options;
  options.stdout_nonblocking = true;
  // Read nothing for a while, so that the pipe fills.
  options.after_start = [](const StartedChild&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  };
  const RunOutcome run = run_dapt({file, "41"}, options);
  EXPECT_EQ(run.out, many_lines_expected(LINES));
  EXPECT_EQ(run.err, "DAPT: 200000 occurrences found.\n");
  EXPECT_EQ(run.status, 0);
}

// A pipe on standard output is grown to 1 MiB, where the system lets a pipe
// grow that far, and the report through it is whole.
TEST(OutputFaults, PipeOnStandardOutputGrows) {
  int probe[2];
  ASSERT_EQ(pipe2(probe, O_CLOEXEC), 0);
  const bool allowed = fcntl(probe[1], F_SETPIPE_SZ, 1 << 20) >= (1 << 20);
  close(probe[0]);
  close(probe[1]);
  TempDir dir;
  constexpr std::size_t LINES = 100000;
  const std::string file = dir.write_file("many.bin", std::string(LINES, 'A'));
  int output[2];
  ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
  const int before = fcntl(output[0], F_GETPIPE_SZ);
  RunOptions options;
  options.stdout_fd = output[1];
  std::string out;
  options.after_start = [&](const StartedChild&) {
    close(output[1]);
    char chunk[65536];
    for (ssize_t got; (got = read(output[0], chunk, sizeof chunk)) != 0;) {
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) break;
      out.append(chunk, static_cast<std::size_t>(got));
    }
  };
  const RunOutcome run = run_dapt({file, "41"}, options);
  const int after = fcntl(output[0], F_GETPIPE_SZ);
  close(output[0]);
  EXPECT_EQ(out, many_lines_expected(LINES));
  EXPECT_EQ(run.status, 0);
  if (allowed) {
    EXPECT_EQ(after, 1 << 20);
  } else {
    EXPECT_GE(after, before);
  }
}

}  // namespace
}  // namespace dapt::testing
