// /C in the many-files mode: each file's report lines carry its name, its
// dump rows follow them, indented, and nothing of one file mixes with
// another's, with more files than the pool's rings hold behind a FIFO
// that is fed a few bytes at a time only once the rest of the run waits;
// for one sequence and for a set of them (/P).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/many_files.hpp"
#include "support/dump_reference.hpp"
#include "support/run_binary.hpp"

namespace dapt::testing {
namespace {

const std::size_t FILES = MANY_FILES_QUEUE + 100;
constexpr std::size_t CONTEXT = 16;

std::string file_name(std::size_t k) {
  char name[16];
  std::snprintf(name, sizeof name, "f%05zu", k);
  return name;
}

// Each file's bytes tell its number, and its match sits at a place of its
// own: a row shown under the wrong name, or out of place, differs.
std::string contents(std::size_t k) {
  std::string data = file_name(k) + "-" + file_name(k * 7) + "-" + file_name(k * 13) + "-";
  data.replace(k % (data.size() - 1), 2, "MZ");
  return data;
}

// The FIFO's bytes: matches whose contexts overlap and reach across the
// pieces it is fed in.
std::string fifo_bytes() {
  std::string data;
  for (int k = 0; k < 40; ++k) data += static_cast<char>('a' + k % 26);
  data += "MZ..MZ";
  for (int k = 0; k < 50; ++k) data += static_cast<char>('A' + k % 26);
  return data + "MZ";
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

// Waits until `pid` has made at least `reads` read calls and then none for
// a while (without /proc/PID/io, a fixed pause).
void wait_until_quiet(pid_t pid, long long reads) {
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
    if (now < 0) return;  // ended
    quiet = now == last && now >= reads ? quiet + 1 : 0;
    last = now;
  }
}

// Once the files after the FIFO have been read as far as the rings let the
// other workers go, feeds `fed` to the FIFO five bytes at a time.
void feed_when_quiet(const StartedChild& child, const std::string& fifo, const std::string& fed) {
  wait_until_quiet(child.pid, 1000);
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0) << "nobody reads the FIFO";
  ASSERT_EQ(fcntl(fd, F_SETFL, 0), 0);
  for (std::size_t at = 0; at < fed.size(); at += 5) {
    const std::string piece = fed.substr(at, 5);
    ASSERT_EQ(::write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::close(fd);
}

// The line where `out` first differs from `expected`, counted from 1.
std::ptrdiff_t first_difference(const std::string& out, const std::string& expected) {
  return std::count(out.begin(),
                    std::mismatch(out.begin(), out.end(), expected.begin(), expected.end()).first,
                    '\n') +
         1;
}

TEST(DumpManyFiles, EachFileKeepsItsRowsBehindASlowFile) {
  TempDir dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string tree = dir.path() + "/tree";
  ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
  std::string list = fifo + "\n";
  const std::string fed = fifo_bytes();
  std::string expected = expected_dump(fed, {{40, 2}, {44, 2}, {96, 2}}, CONTEXT, fifo + ":");
  for (std::size_t k = 0; k < FILES; ++k) {
    const std::string path = tree + "/" + file_name(k);
    const std::string data = contents(k);
    std::ofstream(path, std::ios::binary) << data;
    list += path + "\n";
    expected += expected_dump(data, {{data.find("MZ"), 2}}, CONTEXT, path + ":");
  }
  const std::string list_file = dir.write_file("list", list);
  RunOptions options;
  options.after_start = [&](const StartedChild& child) { feed_when_quiet(child, fifo, fed); };
  const RunOutcome run = run_dapt({"/J4", "/C16", "/F", list_file, "4D5A"}, options);
  EXPECT_TRUE(run.out == expected)
      << "the output differs from line " << first_difference(run.out, expected);
  const std::string count = std::to_string(FILES + 3);
  const std::string files = std::to_string(FILES + 1);
  EXPECT_EQ(run.err,
            "DAPT: " + count + " occurrences found in " + files + " of " + files + " files.\n");
  EXPECT_EQ(run.status, 0);
}

// The same with a set of two sequences whose matches overlap: each named
// line is followed by its own block, under its own file's name.
TEST(DumpManyFiles, SetsKeepEachFilesRowsBehindASlowFile) {
  TempDir dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string tree = dir.path() + "/tree";
  ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
  const std::string set = dir.write_file("set.txt", "mz: 4D5A\nz: 5A\n");
  std::string list = fifo + "\n";
  const std::string fed = fifo_bytes();
  // 'Z' stands alone at 71, in the capitals.
  std::string expected = expected_set_dump(fed,
                                           {{40, 2, "mz"},
                                            {41, 1, "z"},
                                            {44, 2, "mz"},
                                            {45, 1, "z"},
                                            {71, 1, "z"},
                                            {96, 2, "mz"},
                                            {97, 1, "z"}},
                                           CONTEXT, fifo + ":");
  for (std::size_t k = 0; k < FILES; ++k) {
    const std::string path = tree + "/" + file_name(k);
    const std::string data = contents(k);
    std::ofstream(path, std::ios::binary) << data;
    list += path + "\n";
    const std::size_t at = data.find("MZ");
    expected += expected_set_dump(data, {{at, 2, "mz"}, {at + 1, 1, "z"}}, CONTEXT, path + ":");
  }
  const std::string list_file = dir.write_file("list", list);
  RunOptions options;
  options.after_start = [&](const StartedChild& child) { feed_when_quiet(child, fifo, fed); };
  const RunOutcome run = run_dapt({"/J4", "/C16", "/P", "/F", list_file, set}, options);
  EXPECT_TRUE(run.out == expected)
      << "the output differs from line " << first_difference(run.out, expected);
  const std::string count = std::to_string(2 * FILES + 7);
  const std::string files = std::to_string(FILES + 1);
  EXPECT_EQ(run.err, "DAPT: " + count + " occurrences of 2 of 2 sequences found in " + files +
                         " of " + files + " files.\n");
  EXPECT_EQ(run.status, 0);
}

}  // namespace
}  // namespace dapt::testing
