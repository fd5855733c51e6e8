// /X with many files and many workers (run by the tsan preset too).
#include <gtest/gtest.h>

#include <string>

#include "support/run_binary.hpp"

namespace dapt::testing {
namespace {

TEST(HexStringOption, WorksWithManyFiles) {
  TempDir dir;
  dir.write_file("a.bin", "MZ" + std::string(300, '\0') + std::string("PE\0\0xMZ", 7));
  dir.write_file("b.bin", std::string("xxMZ\x01PE\0\0", 9));
  dir.write_file("c.bin", "nothing");
  const std::string seq = "{ 4D 5A [0-300] 50 45 00 00 }";
  RunOutcome run = run_dapt({"/X", "/S", "/J3", dir.path(), seq});
  EXPECT_EQ(run.out, dir.path() + "/a.bin:" +
                         report_line(0, std::string("MZ") + std::string(300, '\0') +
                                            std::string("PE\0\0", 4)) +
                         dir.path() + "/b.bin:" + report_line(2, std::string("MZ\x01PE\0\0", 7)));
  EXPECT_EQ(run.err, "DAPT: 2 occurrences found in 2 of 3 files.\n");

  // The same with a sequence that the plain matcher cannot take.
  run = run_dapt({"/X", "/S", "/L", dir.path(), "4D 5A [0-300] (50 | 51) 45 [0-2] 00 00"});
  EXPECT_EQ(run.out, dir.path() + "/a.bin\n" + dir.path() + "/b.bin\n");
  EXPECT_EQ(run.err, "DAPT: 2 of 3 files hold the hex sequence.\n");
}

// Many workers give the lines of one, in order, with more files than the
// workers' queues hold and a large one among them.
TEST(HexStringOption, ManyWorkersGiveTheLinesOfOne) {
  TempDir dir;
  for (int f = 0; f < 300; ++f) {
    std::string contents(static_cast<std::size_t>(f % 7) * 40, 'x');
    contents += "MZ";
    contents.append(static_cast<std::size_t>(f % 5), '-');
    contents += "PE";
    if (f == 150) {
      contents.append(3'000'000, 'M');
      contents += "MZ.PE";
    }
    std::string name = "f";
    name += std::to_string(1000 + f);
    name += ".bin";
    dir.write_file(name, contents);
  }
  const std::string seq = "4D 5A [0-3] (50 | 51) 45";
  const RunOutcome one = run_dapt({"/X", "/S", "/J1", dir.path(), seq});
  const RunOutcome many = run_dapt({"/X", "/S", "/J8", dir.path(), seq});
  EXPECT_EQ(one.err, "DAPT: 241 occurrences found in 240 of 300 files.\n");
  EXPECT_EQ(many.out, one.out);
  EXPECT_EQ(many.err, one.err);
}

}  // namespace
}  // namespace dapt::testing
