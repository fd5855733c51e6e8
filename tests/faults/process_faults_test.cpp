// Faults met by the real binary: files that cannot be read or opened, pipes,
// standard output that fails or closes, the break key, hostile arguments.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli_support.hpp"
#include "pattern/compiled_pattern.hpp"
#include "scan/scan_file.hpp"
#include "support/reference_scan.hpp"
#include "support/run_binary.hpp"
#include "support/sanitized.hpp"

namespace dapt::testing {
namespace {

std::string repeat(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t k = 0; k < times; ++k) text += piece;
  return text;
}

// True when `err` is one line of the tool's own.
bool one_diagnostic(const std::string& err) {
  return err.starts_with("DAPT: ") && err.find('\n') == err.size() - 1;
}

// Workers the system will not give never end the run by an abort: under a
// limit on the address space, and on an ordinary user's threads, runs of 64
// workers (a big file split, a tree with a big file among small ones, a
// set, a flood of lines counted) give the output of one worker, or end
// with one line of the tool's own and status 1.
TEST(WorkerLimits, AddressSpaceAndThreadsThatRunOut) {
  if (SANITIZED) GTEST_SKIP() << "the sanitizers' own reservations exceed the limit";
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  // 9 MiB of 'A' with a 'B' every 64 KiB: big enough to be split.
  std::string flood(std::size_t{9} << 20, 'A');
  for (std::size_t at = 1000; at < flood.size(); at += std::size_t{64} << 10) flood[at] = 'B';
  const std::string big = dir.write_file("flood.bin", flood);
  const std::string tree = dir.path() + "/tree";
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  for (int f = 0; f < 300; ++f)
    dir.write_file("tree/f" + std::to_string(f), "xxABxxBA" + std::to_string(f));
  dir.write_file("tree/m-big.bin", flood);
  const std::string set = dir.write_file("set.txt", "b: 42\nab: 4142\n");
  const std::vector<std::vector<std::string>> cases = {{big, "42"},
                                                       {"/N", big, "41"},
                                                       {"/S", tree, "42"},
                                                       {"/P", big, set},
                                                       {"/P", "/S", tree, set}};

  struct Limit {
    const char* what;
    int resource;
    std::uint64_t value;
    bool ordinary_user;
  };
  const Limit limits[] = {{"64 MiB of address space", RLIMIT_AS, std::uint64_t{64} << 20, false},
                          {"3 threads of an ordinary user", RLIMIT_NPROC, 3, true}};
  for (const Limit& limit : limits) {
    RunOptions options;
    options.limits = {{limit.resource, limit.value}};
    if (limit.ordinary_user) {
      // The limit on threads binds no one running as root.
      const passwd* nobody = geteuid() == 0 ? getpwnam("nobody") : nullptr;
      if (nobody == nullptr) {
        std::printf("skipped: %s: not root, or no user 'nobody' to drop to\n", limit.what);
        continue;
      }
      options.binary = copy_binary_to(dir.path());
      options.run_as_uid = static_cast<int>(nobody->pw_uid);
      options.run_as_gid = static_cast<int>(nobody->pw_gid);
    }
    for (const std::vector<std::string>& arguments : cases) {
      std::vector<std::string> one{"/J1"};
      std::vector<std::string> many{"/J64"};
      one.insert(one.end(), arguments.begin(), arguments.end());
      many.insert(many.end(), arguments.begin(), arguments.end());
      SCOPED_TRACE(::testing::Message() << limit.what << ": " << many[1] << " " << many[2]);
      const RunOutcome expected = run_dapt(one);
      ASSERT_EQ(expected.status, 0);
      const RunOutcome run = run_dapt(many, options);
      if (limit.ordinary_user && run.status >= 124) {
        std::printf("skipped: %s: the child could not become the user (%d)\n", limit.what,
                    run.status);
        break;
      }
      EXPECT_EQ(run.signal, 0);
      EXPECT_EQ(run.err.find("terminate"), std::string::npos) << run.err;
      if (run.status == 1) {
        EXPECT_TRUE(one_diagnostic(run.err)) << run.err;
        continue;
      }
      EXPECT_EQ(run.status, 0);
      EXPECT_TRUE(run.out == expected.out) << "standard output differs";
      EXPECT_EQ(run.err, expected.err);
    }
  }
}

TEST(ReadFaults, ProcSelfMemFailsToRead) {
  // The entry exists and is not a directory, but reading offset 0 of a
  // process's own memory fails.
  const RunOutcome run = run_dapt({"/proc/self/mem", "4141"});
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "DAPT: cannot read file /proc/self/mem: Input/output error.\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.signal, 0);
}

TEST(OpenFaults, UnreadableFileIsReported) {
  TempDir dir;
  const std::string file = dir.write_file("locked.bin", "AAAA");
  ASSERT_EQ(chmod(file.c_str(), 0), 0);
  RunOptions options;
  if (geteuid() == 0) {
    // Root opens anything: run the tool as an unprivileged user, who may
    // still look the file up in its directory. The user runs a copy of the
    // tool beside the file, since the build may lie where only root may go.
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user 'nobody' to drop to";
    options.binary = copy_binary_to(dir.path());
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
    options.run_as_uid = static_cast<int>(nobody->pw_uid);
    options.run_as_gid = static_cast<int>(nobody->pw_gid);
  } else {
    const int fd = open(file.c_str(), O_RDONLY);
    if (fd >= 0) {
      close(fd);
      GTEST_SKIP() << "this user can open a mode-0000 file";
    }
  }
  const RunOutcome run = run_dapt({file, "4141"}, options);
  if (run.status == 127) GTEST_SKIP() << "the user 'nobody' cannot run a copy in " << dir.path();
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "DAPT: cannot open file " + file + ": Permission denied.\n");
  EXPECT_EQ(run.status, 1);
}

TEST(Pipes, StandardInputInSmallWritesFindsEveryMatch) {
  // Bytes arrive in pieces smaller than a block; matches straddle the
  // 10240-byte refill points and lie at the very end.
  std::string data(3 * SCAN_BUFFER_SIZE + 500, 'x');
  for (std::uint32_t k = 0, state = 7; k < data.size(); ++k) {
    state = state * 1103515245u + 12345u;
    if ((state >> 16) % 97 == 0) data[k] = 'D';
  }
  for (const std::size_t at : {std::size_t{0}, SCAN_BUFFER_SIZE - 1, SCAN_BUFFER_SIZE - 3,
                               2 * SCAN_BUFFER_SIZE - 2, data.size() - 4}) {
    data.replace(at, 4, "DAPT");
  }
  struct Case {
    std::size_t chunk;
    int pause_ms;
  };
  const Case cases[] = {{777, 1}, {4096, 2}, {1, 0}};
  for (const char* pattern_text : {"44415054", "44**54", "44"}) {
    CompiledPattern pattern;
    compile_pattern(pattern_text, pattern);
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    std::string expected;
    const auto matches = plain_scan(pattern, 5, bytes);
    for (const FoundMatch& m : matches)
      expected += report_line(m.offset, data.substr(m.offset, m.length));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(pattern_text) + " in writes of " + std::to_string(c.chunk));
      RunOptions options;
      options.stdin_data = data;
      options.stdin_chunk_size = c.chunk;
      options.stdin_pause_ms = c.pause_ms;
      const RunOutcome run = run_dapt({"/dev/stdin", pattern_text}, options);
      EXPECT_EQ(run.out, expected);
      EXPECT_EQ(run.err, "DAPT: " + std::to_string(matches.size()) + " occurrences found.\n");
      EXPECT_EQ(run.status, 0);
    }
  }
}

// How the parent may leave a signal to the tool: the tool must act on it by
// default whatever it inherits.
struct Inherited {
  const char* name;
  bool ignored;
  bool blocked;
  void apply(RunOptions& options, int number) const {
    if (ignored) options.ignored_signals = {number};
    if (blocked) options.blocked_signals = {number};
  }
};
constexpr Inherited INHERITED[] = {{"default action", false, false},
                                   {"ignored by the parent", true, false},
                                   {"blocked by the parent", false, true}};

// A file whose report runs to megabytes, far more than a pipe holds.
std::string many_matches_file(const TempDir& dir) {
  return dir.write_file("zeros.bin", std::string(1 << 20, '\0'));
}

TEST(OutputFaults, FullDeviceAsStandardOutput) {
  TempDir dir;
  const std::string small = dir.write_file("a.bin", "AAAA");
  const std::string big = many_matches_file(dir);
  RunOptions options;
  options.stdout_path = "/dev/full";
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {small, "41"}, {big, "00"}, {}, {"only-one-argument"}}) {
    SCOPED_TRACE(arguments.empty() ? "usage" : arguments[0]);
    const RunOutcome run = run_dapt(arguments, options);
    EXPECT_EQ(run.err, "DAPT: cannot write output: No space left on device.\n");
    EXPECT_EQ(run.status, 1);
  }
}

// Standard descriptors the parent left closed: no file the tool opens takes
// their place; reading or writing them fails as on a closed descriptor.
TEST(OutputFaults, ClosedStandardDescriptors) {
  TempDir dir;
  const std::string file = dir.write_file("f.bin", std::string(2, '\0'));
  struct Case {
    const char* redirection;
    std::vector<std::string> arguments;
    std::string out;
    std::string err;
    int status;
  };
  const std::string bad_output = "DAPT: cannot write output: Bad file descriptor.\n";
  const Case cases[] = {
      {">&-", {file, "00"}, "", bad_output, 1},
      {">&-", {"/S", dir.path(), "00"}, "", bad_output, 1},
      {">&-", {file, "41"}, "", "DAPT: hex sequence not found.\n", 0},
      {"<&-", {"-", "00"}, "", "DAPT: cannot read file -: Bad file descriptor.\n", 1},
      {"<&-",
       {file, "00"},
       report_line(0, std::string(1, '\0')) + report_line(1, std::string(1, '\0')),
       "DAPT: 2 occurrences found.\n",
       0},
      {"2>&-",
       {file, "00"},
       report_line(0, std::string(1, '\0')) + report_line(1, std::string(1, '\0')),
       "",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.redirection) + " " + c.arguments[0]);
    RunOptions options;
    options.binary = "/bin/sh";
    std::vector<std::string> arguments = {"-c", std::string("exec \"$0\" \"$@\" ") + c.redirection,
                                          dapt_binary()};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const RunOutcome run = run_dapt(arguments, options);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, c.status);
  }
}

TEST(OutputFaults, BrokenPipeEndsTheToolQuietly) {
  TempDir dir;
  const std::string big = many_matches_file(dir);
  for (const Inherited inherited : INHERITED) {
    SCOPED_TRACE(inherited.name);
    RunOptions options;
    options.close_stdout_early = true;
    inherited.apply(options, SIGPIPE);
    const RunOutcome run = run_dapt({big, "00"}, options);
    EXPECT_EQ(run.signal, SIGPIPE);
    EXPECT_EQ(run.err, "");
  }
}

// True while `pid` runs (it is neither gone nor a zombie).
bool is_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Waits until `child` has `path` open, that is, until it is past its
// start-up and scanning; false if it ended first.
bool wait_until_open(pid_t child, const std::string& path) {
  while (is_running(child)) {
    for (int fd = 3; fd < 16; ++fd) {
      char link[64];
      std::snprintf(link, sizeof link, "/proc/%d/fd/%d", static_cast<int>(child), fd);
      char target[256];
      const ssize_t size = readlink(link, target, sizeof target);
      if (size > 0 && std::string(target, static_cast<std::size_t>(size)) == path) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(Signals, InterruptEndsALongScanAtOnce) {
  // /dev/zero never ends: only the interrupt stops the scan.
  for (const Inherited inherited : INHERITED) {
    SCOPED_TRACE(inherited.name);
    RunOptions options;
    inherited.apply(options, SIGINT);
    bool scanning = false;
    options.after_start = [&](const StartedChild& child) {
      scanning = wait_until_open(child.pid, "/dev/zero");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      kill(child.pid, SIGINT);
    };
    const RunOutcome run = run_dapt({"/dev/zero", "41"}, options);
    EXPECT_TRUE(scanning);
    EXPECT_EQ(run.signal, SIGINT);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
  }
}

TEST(HostileArguments, EachGetsItsResult) {
  TempDir dir;
  // Pieces "xA" for groups to skip, then plain "A"s.
  const std::string data =
      repeat("xA", 128) + std::string(128, 'A') + "xxA" + std::string(300, 'y');
  const std::string file = dir.write_file("data.bin", data);
  const std::string huge(std::size_t{100} * 1024, 'a');
  const std::string nines(40, '9');
  const std::string taken = "DAPT: \"/R" + nines + "\" is taken as /R200.\n";
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string out;
    std::string err;
    int status;
  };
  const Case cases[] = {
      {"257 pairs",
       {file, repeat("41", 257)},
       "",
       "DAPT: hex sequence longer than 256 pairs.\n",
       1},
      {"256 pairs",
       {file, repeat("3F", 256)},
       report_line(0, data.substr(0, 256)) + report_line(256, data.substr(256, 256)),
       "DAPT: bytes 2A and 3F in a hex sequence act as wildcards.\n"
       "DAPT: 2 occurrences found.\n",
       0},
      {"128 separate group runs",
       {file, repeat("**41", 128)},
       report_line(0, data.substr(0, 256)) + report_line(256, data.substr(256, 128)),
       "DAPT: 2 occurrences found.\n",
       0},
      {"128 group runs that cannot fit",
       {file, repeat("**41", 127) + "**7A"},
       "",
       "DAPT: hex sequence not found.\n",
       0},
      {"/R with 40 digits",
       {"/R" + nines, file, "79**"},
       report_line(387, data.substr(387, 202)) + report_line(589, data.substr(589)),
       taken + "DAPT: 2 occurrences found.\n",
       0},
      {"/R with 40 digits, window capped",
       {"/R" + nines, file, repeat("**", 60)},
       report_line(0, data),
       taken + "DAPT: matches limited to 10240 bytes.\nDAPT: 1 occurrences found.\n",
       0},
      {"/R with 40 digits, negative",
       {"/R-" + nines, file, "79**"},
       "",
       "DAPT: hex sequence not found.\n",
       0},
      {"100 KB file name",
       {huge, "41"},
       "",
       "DAPT: cannot open file " + shortened(huge, 82) + ": File name too long.\n",
       1},
      {"100 KB pattern", {file, huge}, "", "DAPT: hex sequence longer than 256 pairs.\n", 1},
      {"100 KB option",
       {"/" + huge, file, "7A7A"},
       "",
       "DAPT: unknown parameter \"" + shortened("/" + huge, 91) +
           "\" ignored.\nDAPT: hex sequence not found.\n",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunOutcome run = run_dapt(c.arguments);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, c.status);
  }
}

}  // namespace
}  // namespace dapt::testing
