// A generated tree of a few thousand files, searched with eight workers and
// with one: the same bytes on both streams and the same status. Under the
// tsan preset the tool itself is built with ThreadSanitizer, which ends it
// with a status of its own at the first report, so a race fails here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "support/run_binary.hpp"
#include "support/tree_fixture.hpp"

namespace dapt::testing {
namespace {

constexpr int FOLDERS = 40;
constexpr int FILES_PER_FOLDER = 80;

class ParallelTree : public ::testing::Test {
 protected:
  // FOLDERS folders, every fourth with a subfolder, each holding
  // FILES_PER_FOLDER files of random bytes with "MZ" planted at random
  // places; one file in a hundred is larger than a few read buffers.
  void SetUp() override {
    root_ = dir_.path() + "/tree";
    ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
    const int root = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root, 0);
    std::mt19937 random(12);
    for (int d = 0; d < FOLDERS; ++d) {
      std::string folder = std::string("d").append(std::to_string(d));
      ASSERT_EQ(::mkdirat(root, folder.c_str(), 0755), 0);
      if (d % 4 == 0) {
        folder += "/deeper";
        ASSERT_EQ(::mkdirat(root, folder.c_str(), 0755), 0);
      }
      for (int f = 0; f < FILES_PER_FOLDER; ++f) {
        const std::size_t size = f % 100 == 7 ? 100000 : random() % 600;
        std::string contents(size, '\0');
        for (char& c : contents) c = static_cast<char>(random() % 4 == 0 ? 'M' : random());
        for (std::size_t m = size == 0 ? 0 : random() % 4; m > 0; --m) {
          contents.replace(random() % size, 2, "MZ");
        }
        std::string name = folder;
        name.append("/f").append(std::to_string(f)).append(".bin");
        write_at(root, name, contents);
        list_.append(root_).append("/").append(name).append("\n");
      }
    }
    ::close(root);
  }
  void TearDown() override {
    const int top = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top >= 0) {
      empty_directory(top);
      ::close(top);
    }
  }

  TempDir dir_;
  std::string root_;
  std::string list_;
};

TEST_F(ParallelTree, EightWorkersWriteWhatOneWrites) {
  const std::string list = dir_.write_file("list", list_);
  const std::vector<std::vector<std::string>> cases = {
      {"/S", root_, "4D5A"},
      {"/S", "/L", root_, "4D5A"},
      {"/S", root_, "4D**5A"},
      {"/F", list, "4D5A??"},
  };
  for (const auto& arguments : cases) {
    SCOPED_TRACE(arguments.front() + " " + arguments[arguments.size() - 2] + " " +
                 arguments.back());
    std::vector<std::string> one = {"/J1"};
    one.insert(one.end(), arguments.begin(), arguments.end());
    std::vector<std::string> eight = one;
    eight[0] = "/J8";
    const RunOutcome alone = run_dapt(one);
    const RunOutcome together = run_dapt(eight);
    EXPECT_EQ(alone.status, 0) << alone.err;
    EXPECT_EQ(together.status, 0) << together.err;
    EXPECT_NE(alone.out, "");
    EXPECT_EQ(together.out, alone.out);
    EXPECT_EQ(together.err, alone.err);
  }
}

}  // namespace
}  // namespace dapt::testing
