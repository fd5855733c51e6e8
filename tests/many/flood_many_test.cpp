// Files whose lines overflow a worker's ring, among small ones: in a tree,
// and in a list behind one slow item (a FIFO fed late) with more entries
// than the pool's queue holds. A flood behind older files is dropped and
// searched again in its turn; every output must be byte for byte that of
// /J1, and every line must name the file its bytes are in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/many_files.hpp"
#include "support/run_binary.hpp"
#include "support/tree_fixture.hpp"

namespace dapt::testing {
namespace {

// "AB" every `step` bytes of `size`, the rest 'x'.
std::string flood(std::size_t size, std::size_t step) {
  std::string bytes(size, 'x');
  for (std::size_t at = 0; at + 1 < size; at += step) {
    bytes[at] = 'A';
    bytes[at + 1] = 'B';
  }
  return bytes;
}

// The fixture's files, by name under the tree: floods of 12,800 lines and
// more (some 700 KB of report lines each, a worker's ring holds 254 KB),
// one of 1.5 MiB (split when searched again), small files with a line or
// two, and files without any.
std::map<std::string, std::string> tree_files() {
  std::map<std::string, std::string> files;
  for (int d = 0; d < 3; ++d) {
    for (int f = 0; f < 30; ++f) {
      char name[16];
      std::snprintf(name, sizeof name, "d%d/f%d", d, 10 + f);
      if (f % 7 == 3) {
        files[name] = flood(std::size_t{200} * 1024 + static_cast<std::size_t>(f), 16);
      } else if (f % 3 == 0) {
        files[name] = "xxAByyAB" + std::string(static_cast<std::size_t>(f), 'z');
      } else {
        files[name] = std::string(static_cast<std::size_t>(100 + f), 'q');
      }
    }
  }
  files["d1/big"] = flood(std::size_t{3} << 19, 32);
  return files;
}

void write_tree(const std::string& root, const std::map<std::string, std::string>& files) {
  for (const char* dir : {"/d0", "/d1", "/d2"}) ASSERT_EQ(::mkdir((root + dir).c_str(), 0755), 0);
  for (const auto& [name, bytes] : files) {
    std::string path = root;
    path += "/";
    path += name;
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    ASSERT_TRUE(out.good()) << name;
  }
}

// Each report line "NAME:OFFSET: 41 42 " names a file that holds AB there.
void expect_lines_named(const std::string& out, const std::string& root,
                        const std::map<std::string, std::string>& files) {
  std::istringstream lines(out);
  std::string line;
  std::size_t checked = 0;
  while (std::getline(lines, line)) {
    const std::size_t tail = line.rfind(": 41 42 ");
    ASSERT_NE(tail, std::string::npos) << line;
    const std::size_t colon = line.rfind(':', tail - 1);
    ASSERT_NE(colon, std::string::npos) << line;
    const std::string name = line.substr(0, colon);
    ASSERT_EQ(name.compare(0, root.size() + 1, root + "/"), 0) << line;
    const auto file = files.find(name.substr(root.size() + 1));
    ASSERT_NE(file, files.end()) << line;
    const std::size_t offset = std::strtoull(line.c_str() + colon + 1, nullptr, 16);
    ASSERT_EQ(file->second.compare(offset, 2, "AB"), 0) << line;
    ++checked;
  }
  EXPECT_GT(checked, std::size_t{100000});
}

class Floods : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() + "/tree";
    ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
    files_ = tree_files();
    write_tree(root_, files_);
    set_ = dir_.write_file("set", "ab: 4142\nxab: 784142\n");
  }

  TempDir dir_;
  std::string root_;
  std::string set_;
  std::map<std::string, std::string> files_;
};

TEST_F(Floods, TreeOutputIsThatOfOneWorker) {
  const std::vector<std::vector<std::string>> forms = {
      {},     {"/O"},  {"/M50"},      {"/M20000"}, {"/L"},
      {"/N"}, {"/C1"}, {"/O", "/C1"}, {"/P"},      {"/P", "/N"},
  };
  for (const auto& form : forms) {
    std::string shown;
    for (const std::string& word : form) shown += word + " ";
    SCOPED_TRACE(shown);
    auto run_with = [&](const char* jobs) {
      std::vector<std::string> arguments = {jobs};
      arguments.insert(arguments.end(), form.begin(), form.end());
      const bool set = !form.empty() && form.front() == "/P";
      arguments.insert(arguments.end(), {"/S", root_, set ? set_ : "4142"});
      return run_dapt(arguments);
    };
    const RunOutcome one = run_with("/J1");
    ASSERT_EQ(one.status, 0) << one.err;
    if (form.empty()) expect_lines_named(one.out, root_, files_);
    for (const char* jobs : {"/J3", "/J8"}) {
      const RunOutcome many = run_with(jobs);
      EXPECT_TRUE(many.out == one.out) << jobs << ": standard output differs";
      EXPECT_EQ(many.err, one.err) << jobs;
      EXPECT_EQ(many.status, one.status) << jobs;
    }
  }
}

// Writes `bytes` into the FIFO once a reader has it open (up to a minute).
void feed_when_read(const std::string& fifo, const std::string& bytes) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int fd = -1;
  while (fd < 0 && std::chrono::steady_clock::now() < give_up) {
    fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(fd, 0) << "nobody reads the FIFO: " << std::strerror(errno);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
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

// A list led by a FIFO that is fed only once the workers behind it have
// read thousands of files, and a name that cannot be opened; then more
// entries than the pool's queue holds, the floods among them.
TEST_F(Floods, ListBehindASlowItemIsThatOfOneWorker) {
  const std::string fifo = dir_.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::vector<std::string> names;
  for (const auto& [name, bytes] : files_) names.push_back(root_ + "/" + name);
  std::string list = fifo + "\n" + dir_.path() + "/missing\n";
  const std::size_t entries = MANY_FILES_QUEUE + 500;
  for (std::size_t k = 0; k < entries; ++k) {
    // The floods twice over, the small files between them.
    const std::string& name = names[k % names.size()];
    const bool flood_file = files_[name.substr(root_.size() + 1)].size() > 100000;
    list += (flood_file && k >= 2 * names.size() ? root_ + "/d0/f11" : name) + "\n";
  }
  const std::string list_path = dir_.write_file("list", list);
  const std::string fifo_bytes = "ABAB-AB";
  const std::vector<std::vector<std::string>> forms = {{"/M9000"}, {"/O", "/M9000"}};
  for (const auto& form : forms) {
    SCOPED_TRACE(form.back() + " " + form.front());
    auto run_with = [&](const char* jobs, bool late) {
      RunOptions options;
      options.after_start = [&](const StartedChild& child) {
        if (late) {
          // The workers run ahead of the FIFO, as far as they may.
          const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
          while (reads_so_far(child.pid) >= 0 && reads_so_far(child.pid) < 4000 &&
                 std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }
        feed_when_read(fifo, fifo_bytes);
      };
      std::vector<std::string> arguments = {jobs};
      arguments.insert(arguments.end(), form.begin(), form.end());
      arguments.insert(arguments.end(), {"/F", list_path, "4142"});
      return run_dapt(arguments, options);
    };
    const RunOutcome one = run_with("/J1", false);
    EXPECT_EQ(one.status, 1);
    EXPECT_NE(one.err.find("missing"), std::string::npos) << one.err;
    const RunOutcome many = run_with("/J4", true);
    EXPECT_TRUE(many.out == one.out) << "standard output differs";
    EXPECT_EQ(many.err, one.err);
    EXPECT_EQ(many.status, one.status);
  }
}

}  // namespace
}  // namespace dapt::testing
