#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/system_calls.hpp"
#include "print/print_match.hpp"
#include "support/reference_scan.hpp"

namespace dapt::testing {
namespace {

CompiledPattern compiled(const std::string& text) {
  CompiledPattern pattern;
  compile_pattern(text, pattern);
  return pattern;
}

std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int k = 0; k < times; ++k) out += text;
  return out;
}

// Bytes over a small alphabet, so that short patterns match often and
// matches fall on every side of the buffer boundaries.
std::vector<std::uint8_t> mixed_bytes(std::size_t size, unsigned seed) {
  constexpr std::uint8_t ALPHABET[] = {0x41, 0x42, 0x43, 0x00};
  std::vector<std::uint8_t> data(size);
  std::uint32_t state = seed;
  for (auto& byte : data) {
    state = state * 1664525u + 1013904223u;
    byte = ALPHABET[(state >> 24) % 4];
  }
  return data;
}

TEST(ScanFile, EmptyFileHasNoMatches) {
  const RealScan scan = real_scan(compiled("**"), 5, {});
  EXPECT_TRUE(scan.matches.empty());
  EXPECT_EQ(scan.result.occurrence_count, 0u);
  EXPECT_EQ(scan.result.status, ScanStatus::done);
}

TEST(ScanFile, MatchesNeverOverlap) {
  const std::vector<std::uint8_t> data = {0x41, 0x41, 0x41, 0x41};
  const RealScan scan = real_scan(compiled("4141"), 5, data);
  EXPECT_EQ(scan.matches, (std::vector<FoundMatch>{{0, 2}, {2, 2}}));
  EXPECT_EQ(scan.result.occurrence_count, 2u);
}

// A flood of back-to-back matches of a fixed pattern comes to the sink in
// runs, broken where a byte differs and at refills, with the matches the
// reference scan finds; small buffers put refills inside the runs.
TEST(ScanFile, FloodsOfAFixedPatternComeInRuns) {
  std::vector<std::uint8_t> data;
  for (int k = 0; k < 30000; ++k) data.insert(data.end(), {0x41, 0x42});
  for (const std::size_t broken : {1u, 777u, 10240u, 10241u, 20481u, 59999u}) data[broken] = 0x43;
  struct Calls {
    std::vector<FoundMatch> matches;
    int calls = 0;
  };
  const auto one = [](void* context, std::uint64_t offset, const std::uint8_t*, std::size_t count) {
    auto& calls = *static_cast<Calls*>(context);
    calls.matches.push_back({offset, count});
    ++calls.calls;
    return true;
  };
  const auto run = [](void* context, std::uint64_t offset, const std::uint8_t*, std::size_t length,
                      std::size_t count) {
    auto& calls = *static_cast<Calls*>(context);
    for (std::size_t m = 0; m < count; ++m) calls.matches.push_back({offset + m * length, length});
    ++calls.calls;
    return true;
  };
  // The last two match apart from each other, never back to back.
  const struct {
    const char* text;
    bool flood;
  } cases[] = {
      {"4142", true}, {"41??", true}, {"41424142", true}, {"4142414241", false}, {"42", false}};
  for (const auto& [text, flood] : cases) {
    const CompiledPattern pattern = compiled(text);
    const std::vector<FoundMatch> want = plain_scan(pattern, 5, data);
    for (const std::size_t capacity : {std::size_t{64}, std::size_t{1000}, 2 * SCAN_BUFFER_SIZE}) {
      SCOPED_TRACE(std::string(text) + " in a buffer of " + std::to_string(capacity));
      EXPECT_EQ(real_scan(pattern, 5, data, capacity).matches, want);
      const int fd = memfd_create("dapt-scan-test", MFD_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
      lseek(fd, 0, SEEK_SET);
      Calls calls;
      CallbackSink sink(one, &calls, run);
      std::vector<std::uint8_t> buffer(capacity);
      const ScanResult result = scan_with_plan(fd, pattern, 5, buffer, sink);
      close(fd);
      EXPECT_EQ(calls.matches, want);
      EXPECT_EQ(result.occurrence_count, want.size());
      // A few calls for each read and each broken byte, never one a match.
      if (flood) {
        EXPECT_LT(static_cast<std::size_t>(calls.calls),
                  3 * (data.size() / std::min(capacity, SCAN_BUFFER_SIZE) + 8));
      }
    }
  }
}

// A file of exactly one buffer: the refill brings nothing, and the last
// candidates are tried with limits cut to the bytes that remain.
TEST(ScanFile, FileOfExactlyOneBuffer) {
  std::vector<std::uint8_t> data(SCAN_BUFFER_SIZE, 0);
  data[SCAN_BUFFER_SIZE - 10] = 0x41;  // a whole window of 7 is left
  data[SCAN_BUFFER_SIZE - 3] = 0x41;   // runs to the end of the file
  const RealScan scan = real_scan(compiled("41**"), 5, data);
  EXPECT_EQ(scan.matches,
            (std::vector<FoundMatch>{{SCAN_BUFFER_SIZE - 10, 7}, {SCAN_BUFFER_SIZE - 3, 3}}));
  EXPECT_EQ(scan.result.status, ScanStatus::done);
}

// A match on both sides of a refill is reported once, at its true offset,
// wherever it starts near the boundary.
TEST(ScanFile, MatchAcrossRefillIsReportedOnceWithTrueOffset) {
  const CompiledPattern pattern = compiled("41**44");  // W = 8
  for (std::size_t start = SCAN_BUFFER_SIZE - 9; start <= SCAN_BUFFER_SIZE + 1; ++start) {
    SCOPED_TRACE("match at " + std::to_string(start));
    std::vector<std::uint8_t> data(3 * SCAN_BUFFER_SIZE, 0);
    data[start] = 0x41;
    data[start + 5] = 0x44;
    const RealScan scan = real_scan(pattern, 5, data);
    EXPECT_EQ(scan.matches, (std::vector<FoundMatch>{{start, 6}}));
  }
}

// Many matches over several buffers, on every side of every refill: the
// real scan agrees with the candidate-by-candidate scan.
TEST(ScanFile, AgreesWithPlainScanOverManyRefills) {
  const std::vector<std::uint8_t> data = mixed_bytes(5 * SCAN_BUFFER_SIZE + 123, 1);
  for (const char* text : {"41", "4142", "41**42", "**43", "41????42", "41**42**43", "41**"}) {
    SCOPED_TRACE(text);
    const CompiledPattern pattern = compiled(text);
    const RealScan scan = real_scan(pattern, 5, data);
    const std::vector<FoundMatch> want = plain_scan(pattern, 5, data);
    EXPECT_GT(want.size(), 100u);
    EXPECT_EQ(scan.matches, want);
    EXPECT_EQ(scan.result.occurrence_count, want.size());
  }
}

// 41 followed by a group (W = 7): a 41 among the last bytes of the file
// gives a match that runs to the end of the file.
TEST(ScanFile, TrailingGroupNearTheEndOfTheFile) {
  for (std::size_t left = 1; left <= 9; ++left) {
    SCOPED_TRACE(std::to_string(left) + " bytes from the 41 to the end");
    for (std::size_t size : {std::size_t{20}, SCAN_BUFFER_SIZE, 2 * SCAN_BUFFER_SIZE + 5}) {
      std::vector<std::uint8_t> data(size, 0x78);
      data[size - left] = 0x41;
      const RealScan scan = real_scan(compiled("41**"), 5, data);
      EXPECT_EQ(scan.matches,
                (std::vector<FoundMatch>{{size - left, std::min<std::size_t>(left, 7)}}))
          << "file of " << size;
    }
  }
}

// A single group (W = 6) reports the file as consecutive pieces.
TEST(ScanFile, SingleGroupCutsTheFileIntoPieces) {
  const std::vector<std::uint8_t> data(20, 0x00);
  const RealScan scan = real_scan(compiled("**"), 5, data);
  EXPECT_EQ(scan.matches, (std::vector<FoundMatch>{{0, 6}, {6, 6}, {0x0C, 6}, {0x12, 2}}));
}

// A leading group: the match starts at the first candidate from which a 41
// lies within the window, and covers everything up to that 41.
TEST(ScanFile, LeadingGroupReachesTheNearestLiteral) {
  std::vector<std::uint8_t> data(40, 0x00);
  data[15] = 0x41;
  data[17] = 0x41;
  const RealScan scan = real_scan(compiled("**41"), 5, data);  // W = 7
  EXPECT_EQ(scan.matches, (std::vector<FoundMatch>{{9, 7}, {16, 2}}));
}

struct FdScan {
  std::vector<FoundMatch> matches;
  ScanResult result;
  off_t end_position;  // where the file was left
};

bool collect(void* context, std::uint64_t offset, const std::uint8_t*, std::size_t count) {
  static_cast<std::vector<FoundMatch>*>(context)->push_back({offset, count});
  return true;
}

FdScan scan_memory_file(const CompiledPattern& pattern, int max_group,
                        const std::vector<std::uint8_t>& data) {
  const int fd = memfd_create("dapt-scan-test", MFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error("memfd_create failed");
  if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    throw std::runtime_error("write failed");
  }
  lseek(fd, 0, SEEK_SET);
  FdScan scan;
  ScanBuffer buffer;
  CallbackSink sink(collect, &scan.matches);
  scan.result = scan_with_plan(fd, pattern, max_group, buffer.bytes, sink);
  scan.end_position = lseek(fd, 0, SEEK_CUR);
  close(fd);
  return scan;
}

// max_group 0: each group element still counts one byte in W, so groups
// may cover as many bytes as there are group elements. Below that W shrinks
// further; at W <= 0 nothing matches, yet the whole file is read.
TEST(ScanFile, SmallAndNegativeMaxGroup) {
  std::vector<std::uint8_t> data = mixed_bytes(2 * SCAN_BUFFER_SIZE + 777, 2);
  // No 41 in the last bytes, so that every match has its full length.
  std::fill(data.end() - 4, data.end(), 0x00);
  struct Case {
    const char* text;
    int max_group;
    std::size_t match_length;  // of every match; 0: no match at all
  };
  const Case cases[] = {
      {"41**", 0, 2},     // W = 2
      {"41****", 0, 3},   // W = 3
      {"41**", -1, 1},    // W = 1: the group takes nothing
      {"41**", -2, 0},    // W = 0
      {"41**", -3, 0},    // W = -1
      {"****41", -2, 0},  // W = -1
      {"", 5, 0},         // no elements: W = 0
      // Far below zero; in 32 bits 2 * INT_MIN + 3 would wrap round to 3.
      {"41**", INT_MIN, 0},
      {"****41", INT_MIN, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " with max_group " + std::to_string(c.max_group));
    const CompiledPattern pattern = compiled(c.text);
    const FdScan scan = scan_memory_file(pattern, c.max_group, data);
    EXPECT_EQ(scan.result.status, ScanStatus::done);
    EXPECT_EQ(scan.end_position, static_cast<off_t>(data.size()));
    EXPECT_EQ(scan.matches, plain_scan(pattern, c.max_group, data));
    if (c.match_length == 0) {
      EXPECT_TRUE(scan.matches.empty());
    } else {
      EXPECT_FALSE(scan.matches.empty());
      for (const FoundMatch& m : scan.matches) ASSERT_EQ(m.length, c.match_length);
    }
  }
}

// W beyond the buffer is cut to the buffer's size; no match is longer and
// the scan still advances through the whole file.
TEST(ScanFile, WindowLargerThanTheBufferIsCapped) {
  const CompiledPattern groups = compiled("41" + repeat("**", 60));  // W = 200 * 60 + 61
  ASSERT_GT(window_size(groups, 200), static_cast<std::int64_t>(SCAN_BUFFER_SIZE));
  const std::vector<std::uint8_t> all_41(3 * SCAN_BUFFER_SIZE + 5, 0x41);
  const FdScan scan = scan_memory_file(groups, 200, all_41);
  EXPECT_EQ(scan.matches, (std::vector<FoundMatch>{{0, SCAN_BUFFER_SIZE},
                                                   {SCAN_BUFFER_SIZE, SCAN_BUFFER_SIZE},
                                                   {2 * SCAN_BUFFER_SIZE, SCAN_BUFFER_SIZE},
                                                   {3 * SCAN_BUFFER_SIZE, 5}}));
  EXPECT_EQ(scan.end_position, static_cast<off_t>(all_41.size()));

  // The literal after the groups must lie within the first 10240 bytes.
  const CompiledPattern ended = compiled("41" + repeat("**", 60) + "42");
  for (std::size_t at : {SCAN_BUFFER_SIZE - 1, SCAN_BUFFER_SIZE}) {
    SCOPED_TRACE("42 at " + std::to_string(at));
    std::vector<std::uint8_t> data(3 * SCAN_BUFFER_SIZE, 0x00);
    data[0] = 0x41;
    data[at] = 0x42;
    const FdScan capped = scan_memory_file(ended, 200, data);
    EXPECT_EQ(capped.matches, plain_scan(ended, 200, data));
    EXPECT_EQ(capped.matches.size(), at < SCAN_BUFFER_SIZE ? 1u : 0u);
    EXPECT_EQ(capped.end_position, static_cast<off_t>(data.size()));
  }
}

// The widest window still moves on a block at a time: the scan asks for at
// most SCAN_BUFFER_SIZE bytes a read and needs about one read a block, even
// when every candidate needs its whole 10240-byte window (a byte at a time
// would take one read for every byte of the file).
TEST(ScanFile, WidestWindowReadsWholeBlocks) {
  static std::size_t reads = 0;
  static std::size_t largest = 0;
  platform::system_calls().read = [](int fd, void* buffer, std::size_t count) -> ssize_t {
    ++reads;
    largest = std::max(largest, count);
    return ::read(fd, buffer, count);
  };
  const std::vector<std::uint8_t> all_41(40 * SCAN_BUFFER_SIZE, 0x41);
  // 41, 60 groups, 42: every candidate is plausible up to the missing 42.
  const CompiledPattern pattern = compiled("41" + repeat("**", 60) + "42");
  const FdScan scan = scan_memory_file(pattern, 200, all_41);
  platform::reset_system_calls();
  EXPECT_TRUE(scan.matches.empty());
  EXPECT_EQ(scan.end_position, static_cast<off_t>(all_41.size()));
  EXPECT_EQ(largest, SCAN_BUFFER_SIZE);
  EXPECT_LE(reads, 2 * all_41.size() / SCAN_BUFFER_SIZE + 2);
}

// The refill rule does not depend on the buffer's size: any buffer that
// holds a whole window finds the same matches.
TEST(ScanFile, SmallBuffersFindTheSameMatches) {
  const std::vector<std::uint8_t> data = mixed_bytes(3000, 3);
  struct Case {
    const char* text;
    int max_group;
  };
  for (const Case& c :
       {Case{"41**42", 5}, Case{"41", 5}, Case{"**43", 2}, Case{"4142??43", 0}, Case{"41**", 5}}) {
    const CompiledPattern pattern = compiled(c.text);
    const auto window = static_cast<std::size_t>(window_size(pattern, c.max_group));
    const std::vector<FoundMatch> want = plain_scan(pattern, c.max_group, data);
    ASSERT_FALSE(want.empty()) << c.text;
    for (std::size_t capacity :
         {window, window + 1, window + 2, 2 * window - 1, 2 * window, std::size_t{97}}) {
      SCOPED_TRACE(std::string(c.text) + " through a buffer of " + std::to_string(capacity));
      EXPECT_EQ(real_scan(pattern, c.max_group, data, capacity).matches, want);
    }
  }
}

// A sink that refuses a match stops the scan at once.
TEST(ScanFile, StopsWhenTheSinkRefuses) {
  const std::vector<std::uint8_t> data(100, 0x41);
  const int fd = memfd_create("dapt-scan-test", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, data.data(), data.size()), 100);
  lseek(fd, 0, SEEK_SET);
  int calls = 0;
  CallbackSink refuse(
      [](void* context, std::uint64_t, const std::uint8_t*, std::size_t) {
        ++*static_cast<int*>(context);
        return false;
      },
      &calls);
  ScanBuffer buffer;
  const ScanResult result = scan_with_plan(fd, compiled("41"), 5, buffer.bytes, refuse);
  close(fd);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(result.status, ScanStatus::stopped);
  EXPECT_EQ(result.occurrence_count, 1u);
}

std::string report_line(std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
  std::vector<char> out(MAX_REPORT_LINE);
  return std::string(out.data(), format_match_line(offset, bytes.data(), bytes.size(), out.data()));
}

// The report line: at least six upper-case hex digits of offset, ": ", then
// "%02X " for every byte (the line ends with a blank), then a newline.
TEST(ReportLine, Format) {
  EXPECT_EQ(report_line(0x1A, {0x4D, 0x5A}), "00001A: 4D 5A \n");
  EXPECT_EQ(report_line(0, {0x00}), "000000: 00 \n");
  EXPECT_EQ(report_line(0xABCDEF, {0xFF, 0x0A, 0xA0}), "ABCDEF: FF 0A A0 \n");
  EXPECT_EQ(report_line(0x1000000, {0x7F}), "1000000: 7F \n");
  EXPECT_EQ(report_line(0x140000000, {0xBC}), "140000000: BC \n");
  EXPECT_EQ(report_line(UINT64_MAX, {0x01}), "FFFFFFFFFFFFFFFF: 01 \n");

  std::vector<std::uint8_t> every_byte(256);
  std::string want = "000010: ";
  for (int b = 0; b < 256; ++b) {
    every_byte[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(b);
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02X ", b);
    want += hex;
  }
  EXPECT_EQ(report_line(0x10, every_byte), want + "\n");

  // The longest line: a whole buffer of matched bytes.
  const std::string longest =
      report_line(0x123456789, std::vector<std::uint8_t>(SCAN_BUFFER_SIZE, 0xE1));
  EXPECT_EQ(longest.size(), 9 + 2 + 3 * SCAN_BUFFER_SIZE + 1);
  EXPECT_EQ(longest.substr(0, 17), "123456789: E1 E1 ");
  EXPECT_EQ(longest.substr(longest.size() - 4), "E1 \n");
}

}  // namespace
}  // namespace dapt::testing
