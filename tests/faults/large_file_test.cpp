// Offsets past 4 GiB: a sparse file of about 5 GiB with matches near 4 GiB
// and near its end. The tool reads all of it (mostly holes, read as zeros),
// so this test takes as long as reading 5 GiB: seconds at full speed, far
// longer in a sanitizer build.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/run_binary.hpp"

namespace dapt::testing {
namespace {

constexpr std::uint64_t GIB = std::uint64_t{1} << 30;

bool write_at(int fd, std::uint64_t offset, const std::string& bytes) {
  return pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
         static_cast<ssize_t>(bytes.size());
}

TEST(LargeFile, OffsetsPastFourGibPrintInFull) {
  TempDir dir;
  const std::string file = dir.path() + "/sparse.bin";
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const std::uint64_t size = 5 * GIB + 4096;
  // One match straddles 4 GiB, one starts at 5 GiB, one ends the file.
  const bool made = ftruncate(fd, static_cast<off_t>(size)) == 0 &&
                    write_at(fd, 4 * GIB - 2, "DAPT") && write_at(fd, 5 * GIB, "DAPT") &&
                    write_at(fd, size - 4, "DAPT");
  close(fd);
  if (!made) GTEST_SKIP() << "the file system refused a sparse 5 GiB file";

  const RunOutcome run = run_dapt({file, "44415054"});
  EXPECT_EQ(run.out,
            "FFFFFFFE: 44 41 50 54 \n"
            "140000000: 44 41 50 54 \n"
            "140000FFC: 44 41 50 54 \n");
  EXPECT_EQ(run.err, "DAPT: 3 occurrences found.\n");
  EXPECT_EQ(run.status, 0);
}

}  // namespace
}  // namespace dapt::testing
