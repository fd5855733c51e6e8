#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli_support.hpp"
#include "support/run_binary.hpp"

namespace dapt::testing {
namespace {

// Names that do not name a plain file: one message naming the file as typed,
// status 1, nothing on standard output, and the pattern is never compiled.
TEST(Target, NotFound) {
  TempDir dir;
  const std::string& d = dir.path();
  const std::string file = dir.write_file("data.bin", "AB");
  // Holds a hex pair at either parity of the folder's name length, so that
  // read as a hex sequence it is a sequence that names a file, not a name alone.
  const std::string hexish = dir.write_file("abab.bin", "AB");
  // Names with wildcard characters are refused even when such a file exists.
  dir.write_file("a*.bin", "AB");
  dir.write_file("a?.bin", "AB");
  std::filesystem::create_directory(d + "/sub");
  std::filesystem::create_directory_symlink(d + "/sub", d + "/link-to-dir");
  std::filesystem::create_symlink(d + "/nowhere", d + "/dangling");

  struct Case {
    std::vector<std::string> arguments;
    std::string named;       // the name in the message
    std::string warnings{};  // before it
    bool directory = false;  // followed by the hint to use /S
  };
  const Case cases[] = {
      {{d + "/MISSING.BIN", "41"}, d + "/MISSING.BIN"},
      {{"/R3", d + "/MISSING.BIN", "41"}, d + "/MISSING.BIN"},
      {{d, "41"}, d, "", true},
      {{d + "/sub", "41"}, d + "/sub", "", true},
      {{d + "/link-to-dir", "41"}, d + "/link-to-dir", "", true},
      {{d + "/dangling", "41"}, d + "/dangling"},
      {{d + "/a*.bin", "41"}, d + "/a*.bin"},
      {{d + "/a?.bin", "41"}, d + "/a?.bin"},
      {{d + "/*", "41"}, d + "/*"},
      {{file + "/", "41"}, file + "/"},
      {{"", "41"}, ""},
      // The name is printed as it is, never used as a format.
      {{d + "/%s%d%n%%", "41"}, d + "/%s%d%n%%"},
      // The target check comes before compilation: no complaint about length.
      {{d + "/MISSING.BIN", std::string(std::size_t{2} * 257, '4')}, d + "/MISSING.BIN"},
      // A name holding a further "/" is a file name, not an option; the
      // real file then stands where the pattern goes, and is told of.
      {{"/R3/x", hexish, "41"},
       "/R3/x",
       "DAPT: \"" + hexish +
           "\" is read as the hex sequence but names a file.\n"
           "DAPT: 1 argument after the hex sequence is ignored.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("file name [" + c.arguments[c.arguments.size() - 2] + "]");
    const RunOutcome run = run_dapt(c.arguments);
    EXPECT_EQ(run.out, "");
    std::string hint;
    if (c.directory) {
      hint = "DAPT: \"" + c.named + "\" is a directory; /S searches the files under it.\n";
    }
    EXPECT_EQ(run.err, c.warnings + "DAPT: file " + c.named + " not found.\n" + hint);
    EXPECT_EQ(run.status, 1);
  }
}

// Any entry that is not a directory passes the check: a symbolic link to a
// file, a character device.
TEST(Target, LinksAndDevicesAreSearched) {
  TempDir dir;
  const std::string file = dir.write_file("data.bin", "xAB");
  std::filesystem::create_symlink(file, dir.path() + "/link");

  RunOutcome run = run_dapt({dir.path() + "/link", "4142"});
  EXPECT_EQ(run.out, "000001: 41 42 \n");
  EXPECT_EQ(run.err, "DAPT: 1 occurrences found.\n");
  EXPECT_EQ(run.status, 0);

  run = run_dapt({"/dev/null", "**"});
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "DAPT: hex sequence not found.\n");
  EXPECT_EQ(run.status, 0);
}

// A FIFO passes the check and is read to its end, however the writer cuts
// its data: matches across the 10240-byte refills keep their offsets.
TEST(Target, FifoIsRead) {
  TempDir dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string data(25000, 'x');
  for (std::size_t at :
       {std::size_t{10}, std::size_t{10238}, std::size_t{20479}, std::size_t{24998}}) {
    data.replace(at, 2, "AB");
  }

  // The writer waits for the reader to open the FIFO, then writes in pieces.
  std::thread writer([&] {
    int fd = -1;
    while ((fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == ENXIO) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (fd < 0) return;
    fcntl(fd, F_SETFL, 0);
    for (std::size_t done = 0; done < data.size();) {
      const ssize_t put =
          write(fd, data.data() + done, std::min<std::size_t>(3000, data.size() - done));
      if (put <= 0) break;
      done += static_cast<std::size_t>(put);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    close(fd);
  });
  const RunOutcome run = run_dapt({fifo, "4142"});
  writer.join();
  EXPECT_EQ(run.out, report_line(10, "AB") + report_line(10238, "AB") + report_line(20479, "AB") +
                         report_line(24998, "AB"));
  EXPECT_EQ(run.err, "DAPT: 4 occurrences found.\n");
  EXPECT_EQ(run.status, 0);
}

}  // namespace
}  // namespace dapt::testing
