// SIGINT or SIGTERM in the middle of a many-files run's output: the run
// ends by the signal, and what it wrote is the run's output cut after a
// whole line, in order, whatever the number of workers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "support/run_binary.hpp"

namespace dapt::testing {
namespace {

constexpr int FILES = 40;
constexpr std::size_t FILE_SIZE = std::size_t{16} * 1024;

std::string file_name(int f) {
  char name[32];
  std::snprintf(name, sizeof name, "big/r%03d", f);
  return name;
}

// The whole output of `/S big 00` over files of zeros: every byte a line.
// Built up to `size` bytes only.
std::string expected_output(std::size_t size) {
  std::string out;
  for (int f = 0; f < FILES && out.size() < size; ++f) {
    const std::string prefix = file_name(f) + ":";
    for (std::size_t offset = 0; offset < FILE_SIZE && out.size() < size; ++offset) {
      out += prefix;
      out += report_line(offset, std::string(1, '\0'));
    }
  }
  return out;
}

TEST(EndSignal, LeavesOnlyWholeLinesInOrder) {
  const TempDir dir;
  ASSERT_EQ(mkdir((dir.path() + "/big").c_str(), 0755), 0);
  for (int f = 0; f < FILES; ++f) dir.write_file(file_name(f), std::string(FILE_SIZE, '\0'));

  const std::size_t whole = expected_output(SIZE_MAX).size();
  for (const int signal : {SIGTERM, SIGINT}) {
    for (const char* workers : {"/J1", "/J4", "/J16"}) {
      SCOPED_TRACE(::testing::Message() << workers << " signal " << signal);
      std::string first;
      RunOptions options;
      options.working_directory = dir.path();
      // Reads a while, slowly, so that the run is blocked in a write with
      // the pipe full, then sends the signal; the rest is drained after.
      options.after_start = [&](const StartedChild& child) {
        char chunk[4096];
        while (first.size() < std::size_t{300} * 1024) {
          const ssize_t got = read(child.stdout_fd, chunk, sizeof chunk);
          if (got < 0 && errno == EINTR) continue;
          if (got <= 0) break;
          first.append(chunk, static_cast<std::size_t>(got));
          if (first.size() > std::size_t{200} * 1024)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        kill(child.pid, signal);
      };
      const RunOutcome outcome = run_dapt({workers, "/S", "big", "00"}, options);
      const std::string out = first + outcome.out;
      EXPECT_EQ(outcome.signal, signal) << "status " << outcome.status << ": " << outcome.err;
      ASSERT_GE(out.size(), first.size());
      ASSERT_FALSE(out.empty());
      EXPECT_EQ(out.back(), '\n') << "the last line is cut";
      const std::string expected = expected_output(out.size());
      // Compared by value, not printed: the output is megabytes long.
      EXPECT_TRUE(out == expected)
          << "not the run's output cut after a line: " << out.size() << " bytes";
      EXPECT_LT(out.size(), whole) << "the signal came too late";
    }
  }
}

}  // namespace
}  // namespace dapt::testing
