// One item that blocks (a FIFO nobody writes to yet) with more files behind
// it than the pool's job ring holds: the FIFO is fed only once the other
// worker has run every job the ring lets it run and the whole run stands
// still, and every line must still carry the name of the file its bytes came
// from.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/many_files.hpp"
#include "support/run_binary.hpp"

namespace dapt::testing {
namespace {

// Files behind the FIFO: more than one ring of jobs.
const std::size_t RING = MANY_FILES_QUEUE;
const std::size_t BEHIND = RING + 100;
// Files that hold the sequence, tagged with their own number; the others
// hold one byte. Few, so that the worker that runs ahead never waits for an
// output buffer (the ring would not fill); one of them is the job whose ring
// entry is the FIFO's.
bool tagged(std::size_t k) {
  return k % 4096 == 0 || k == RING - 1 || k == BEHIND - 1;
}

std::string tag_bytes(std::size_t k) {
  return {'M', 'Z', static_cast<char>(k >> 8), static_cast<char>(k & 0xFF)};
}

std::string file_name(std::size_t k) {
  char name[16];
  std::snprintf(name, sizeof name, "f%05zu", k);
  return name;
}

// True once `pid` has ended (a zombie not reaped yet) or is gone.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string field;
  // pid, (name), state: the name holds no blank here.
  return !(stat >> field >> field >> field) || field == "Z" || field == "X";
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

// Waits until the child has made at least `files` read calls and then read
// nothing more for a while: every thread is blocked (on the FIFO, on room in
// the ring, on work). Without /proc/PID/io, a fixed pause.
void wait_until_blocked(pid_t pid, std::size_t files) {
  using namespace std::chrono_literals;
  if (reads_so_far(pid) < 0) {
    std::this_thread::sleep_for(3s);
    return;
  }
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  long long last = -1;
  int quiet = 0;
  while (std::chrono::steady_clock::now() < give_up && quiet < 5 && !ended(pid)) {
    std::this_thread::sleep_for(50ms);
    const long long now = reads_so_far(pid);
    quiet = now == last && now >= static_cast<long long>(files) ? quiet + 1 : 0;
    last = now;
  }
}

// Writes `bytes` to the FIFO the child is waiting on (without waiting for
// a reader: a child that has died fails here instead of hanging).
void feed_fifo(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0) << "nobody reads the FIFO: " << std::strerror(errno);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

class SlowItem : public ::testing::Test {
 protected:
  void SetUp() override {
    t_ = dir_.path();
    fifo_ = t_ + "/fifo";
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    ASSERT_EQ(::mkdir((t_ + "/tree").c_str(), 0755), 0);
    for (std::size_t k = 0; k < BEHIND; ++k) {
      const std::string path = t_ + "/tree/" + file_name(k);
      const std::string contents = tagged(k) ? tag_bytes(k) : "x";
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, contents.data(), contents.size()),
                static_cast<ssize_t>(contents.size()));
      ::close(fd);
    }
  }
  void TearDown() override {
    for (std::size_t k = 0; k < BEHIND; ++k) ::unlink((t_ + "/tree/" + file_name(k)).c_str());
    ::rmdir((t_ + "/tree").c_str());
    ::unlink(fifo_.c_str());
    ::unlink((t_ + "/list").c_str());
  }

  // The FIFO's line, then the tagged files' lines in order.
  std::string expected_out() const {
    std::string out = fifo_ + ":" + report_line(0, FIFO_BYTES);
    for (std::size_t k = 0; k < BEHIND; ++k) {
      if (tagged(k)) out += t_ + "/tree/" + file_name(k) + ":" + report_line(0, tag_bytes(k));
    }
    return out;
  }

  static constexpr const char* FIFO_BYTES = "MZ\xFF\xFF";
  TempDir dir_;
  std::string t_;
  std::string fifo_;
};

TEST_F(SlowItem, EveryLineKeepsItsNameBehindAFullRing) {
  std::string listed_files = fifo_ + "\n";
  for (std::size_t k = 0; k < BEHIND; ++k) listed_files += t_ + "/tree/" + file_name(k) + "\n";
  const struct {
    const char* what;
    std::string list;
    std::vector<std::string> options;
  } cases[] = {
      {"a list of files", listed_files, {"/F"}},
      {"a list that names a tree", fifo_ + "\n" + t_ + "/tree\n", {"/F", "/S"}},
  };
  std::size_t matched = 1;
  for (std::size_t k = 0; k < BEHIND; ++k) matched += tagged(k) ? 1 : 0;
  const std::string summary = "DAPT: " + std::to_string(matched) + " occurrences found in " +
                              std::to_string(matched) + " of " + std::to_string(1 + BEHIND) +
                              " files.\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string list = dir_.write_file("list", c.list);
    std::vector<std::string> arguments = {"/J2"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    arguments.insert(arguments.end(), {list, "4D5A????"});
    RunOptions options;
    options.after_start = [&](const StartedChild& child) {
      // Each of the RING - 1 files after the FIFO is read at least once.
      wait_until_blocked(child.pid, RING - 1);
      feed_fifo(fifo_, FIFO_BYTES);
    };
    const RunOutcome run = run_dapt(arguments, options);
    EXPECT_EQ(run.out, expected_out());
    EXPECT_EQ(run.err, summary);
    EXPECT_EQ(run.status, 0);
  }
}

std::string hex(const std::string& bytes) {
  std::string out;
  char pair[3];
  for (const char c : bytes) {
    std::snprintf(pair, sizeof pair, "%02X", static_cast<unsigned char>(c));
    out += pair;
  }
  return out;
}

// Counts and JSON lines are written by the workers as report lines are:
// each keeps its file's name behind the blocked FIFO.
TEST_F(SlowItem, CountsAndJsonKeepTheirNamesBehindAFullRing) {
  std::string listed_files = fifo_ + "\n";
  for (std::size_t k = 0; k < BEHIND; ++k) listed_files += t_ + "/tree/" + file_name(k) + "\n";
  const std::string list = dir_.write_file("list", listed_files);
  std::vector<std::pair<std::string, std::string>> hits{{fifo_, FIFO_BYTES}};
  for (std::size_t k = 0; k < BEHIND; ++k) {
    if (tagged(k)) hits.emplace_back(t_ + "/tree/" + file_name(k), tag_bytes(k));
  }
  std::string counts;
  std::string json;
  for (const auto& [name, bytes] : hits) {
    counts += name + ":1\n";
    json += R"({"type":"match","file":")" + name + R"(","offset":0,"length":4,"bytes":")" +
            hex(bytes) + "\"}\n";
  }
  const std::string n = std::to_string(hits.size());
  json += R"({"type":"summary","occurrences":)" + n + R"(,"files_with_matches":)" + n +
          R"(,"files_searched":)" + std::to_string(1 + BEHIND) +
          R"(,"errors":0})"
          "\n";
  const std::string summary = "DAPT: " + n + " occurrences found in " + n + " of " +
                              std::to_string(1 + BEHIND) + " files.\n";
  const struct {
    std::string form;
    std::string out;
  } cases[] = {{"/N", counts}, {"/O", json}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    RunOptions options;
    options.after_start = [&](const StartedChild& child) {
      wait_until_blocked(child.pid, RING - 1);
      feed_fifo(fifo_, FIFO_BYTES);
    };
    const RunOutcome run = run_dapt({"/J2", "/M1", c.form, "/F", list, "4D5A????"}, options);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, summary);
    EXPECT_EQ(run.status, 0);
  }
}

}  // namespace
}  // namespace dapt::testing
