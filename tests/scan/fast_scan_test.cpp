// The scan's shortcuts (anchor search, floating-byte skips, the window
// checks) must report exactly what trying every candidate reports.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "cli/print_match.hpp"
#include "pattern/pattern_plan.hpp"
#include "platform/system_calls.hpp"
#include "scan/candidate_filter.hpp"
#include "support/reference_scan.hpp"

namespace dapt::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

CompiledPattern compiled(const std::string& text) {
  CompiledPattern pattern;
  EXPECT_EQ(compile_pattern(text, pattern).status, CompileStatus::ok) << text;
  return pattern;
}

// The real scan over `data` through a buffer of `capacity` bytes equals the
// candidate-by-candidate scan with the window capped at the same size.
void expect_same_scan(const CompiledPattern& pattern, int max_group, const Bytes& data,
                      std::size_t capacity, const std::string& what) {
  const RealScan scan = real_scan(pattern, max_group, data, capacity);
  EXPECT_EQ(scan.result.status, ScanStatus::done) << what;
  const std::vector<FoundMatch> want = plain_scan(pattern, max_group, data, capacity);
  ASSERT_EQ(scan.matches, want) << what << " size " << data.size() << " capacity " << capacity;
  EXPECT_EQ(scan.result.occurrence_count, want.size()) << what;
}

std::string random_pattern(std::mt19937& random, int max_groups, int max_count) {
  static const char* const PAIRS[] = {"41", "42", "43", "??", "**", "00", "=A", "FF"};
  std::string text;
  const int count = 1 + static_cast<int>(random() % static_cast<unsigned>(max_count));
  int groups = 0;
  for (int e = 0; e < count; ++e) {
    std::string pair = PAIRS[random() % 8];
    if (pair == "**" && groups++ >= max_groups) pair = "41";
    text += pair;
  }
  return text;
}

Bytes random_data(std::mt19937& random, std::size_t size, int alphabet) {
  static constexpr std::uint8_t VALUES[] = {0x41, 0x42, 0x43, 0x00, 0xFF, 0x2A};
  Bytes data(size);
  for (auto& b : data) {
    b = alphabet > 6 ? static_cast<std::uint8_t>(random())
                     : VALUES[random() % static_cast<unsigned>(alphabet)];
  }
  return data;
}

// Random patterns, group allowances and data, through buffers of several
// sizes (so refills fall everywhere and the window often exceeds the
// buffer), against the production matcher tried at every candidate.
TEST(FastScan, RandomPatternsAndDataMatchPlainScan) {
  std::mt19937 random(7);
  constexpr std::size_t CAPACITIES[] = {8, 17, 64, 300, SCAN_BUFFER_SIZE};
  for (int trial = 0; trial < 1500; ++trial) {
    const std::string text = random_pattern(random, 4, 10);
    const int max_group = static_cast<int>(random() % 16) - 3;
    const std::size_t capacity = CAPACITIES[trial % 5];
    const std::size_t size = random() % (3 * capacity + 40);
    const Bytes data = random_data(random, size, trial % 4 == 0 ? 256 : 2 + trial % 5);
    expect_same_scan(compiled(text), max_group, data, capacity,
                     text + " /R" + std::to_string(max_group));
  }
}

// On small cases the real scan also equals a scan with the step-by-step
// reference matcher, so the shortcuts and the fast matcher together are
// checked against the documented algorithm.
TEST(FastScan, SmallCasesMatchReferenceMatcher) {
  std::mt19937 random(11);
  for (int trial = 0; trial < 1000; ++trial) {
    const std::string text = random_pattern(random, 3, 7);
    const int max_group = static_cast<int>(random() % 8) - 1;
    const std::size_t capacity = 16 + random() % 48;
    const Bytes data = random_data(random, random() % 200, 2 + trial % 4);
    const CompiledPattern pattern = compiled(text);
    const RealScan scan = real_scan(pattern, max_group, data, capacity);
    ASSERT_EQ(scan.matches, plain_scan(pattern, max_group, data, capacity, Matcher::reference))
        << text << " /R" << max_group;
  }
}

struct Case {
  const char* pattern;
  int max_group;
};

// Patterns that take each shortcut: one or two anchors, wildcards inside,
// a leading group, leading wildcards, a trailing group, only groups.
constexpr Case SHAPES[] = {
    {"DEADBEEF", 5},   {"4D5A????5045", 5}, {"4889", 5},       {"4D5A**50", 10}, {"**50", 5},
    {"????4D", 5},     {"??", 5},           {"4D**", 4},       {"**", 3},        {"41**42**43", 6},
    {"**??**4D5A", 2}, {"4D??5A", 0},       {"??4D**??5A", 7},
};

// A match placed at buffer offset 10240 - k, for every k from 0 to W + 1,
// over a background that holds partial matches: found once, at its offset.
TEST(FastScan, MatchSweptAcrossRefillBoundary) {
  std::mt19937 random(3);
  for (const Case& c : SHAPES) {
    const CompiledPattern pattern = compiled(c.pattern);
    const std::int64_t window = window_size(pattern, c.max_group);
    for (std::int64_t k = 0; k <= window + 1; ++k) {
      Bytes data(2 * SCAN_BUFFER_SIZE + 100);
      for (auto& b : data) b = random() % 4 == 0 ? 0x4D : static_cast<std::uint8_t>(random());
      // The match: the pattern's literals with the wildcards and groups
      // filled in by bytes that differ from every literal.
      std::size_t at = SCAN_BUFFER_SIZE - static_cast<std::size_t>(k);
      for (int e = 0; e < pattern.element_count; ++e) {
        const std::uint8_t element = pattern.elements[e];
        if (element == ANY_GROUP) {
          data[at++] = 0x11;
        } else {
          data[at++] = element == ANY_BYTE ? 0x22 : element;
        }
      }
      expect_same_scan(pattern, c.max_group, data, SCAN_BUFFER_SIZE,
                       std::string(c.pattern) + " k=" + std::to_string(k));
    }
  }
}

// Floods of 0x41, with and without a rare 42 here and there: the group
// patterns that make a backtracking matcher explode, and windows larger
// than the buffer.
TEST(FastScan, FloodsOfOneByte) {
  std::string twenty_groups = "41";
  for (int g = 0; g < 20; ++g) twenty_groups += "**41";
  twenty_groups += "**42";
  std::string sixty_groups = "41";
  for (int g = 0; g < 60; ++g) sixty_groups += "**41";
  const Case cases[] = {
      {"41**41**41**41**41**42", 200},
      {twenty_groups.c_str(), 200},
      {sixty_groups.c_str(), 200},
      {"41**42", 200},
      {"**42", 200},
      {"4141", 5},
      {"41??41", 5},
      {"??", 5},
      {"41**", 200},
  };
  for (const Case& c : cases) {
    const CompiledPattern pattern = compiled(c.pattern);
    Bytes flood(3 * SCAN_BUFFER_SIZE + 17, 0x41);
    expect_same_scan(pattern, c.max_group, flood, SCAN_BUFFER_SIZE, c.pattern);
    for (const std::size_t at :
         {std::size_t{5000}, SCAN_BUFFER_SIZE - 3, 2 * SCAN_BUFFER_SIZE + 900, flood.size() - 1}) {
      flood[at] = 0x42;
    }
    expect_same_scan(pattern, c.max_group, flood, SCAN_BUFFER_SIZE,
                     std::string(c.pattern) + " with 42s");
    expect_same_scan(pattern, c.max_group, flood, 1000, std::string(c.pattern) + " small buffer");
  }
}

// Windows that admit no match (W <= 0, W below the pattern's fixed
// elements, the empty pattern) still read the whole file.
TEST(FastScan, PatternsThatCannotMatchReadEverything) {
  const Case cases[] = {{"", 5}, {"41**42", -1}, {"41**42**43", -2}, {"**", 0}, {"**", -1}};
  for (const Case& c : cases) {
    const Bytes data(2 * SCAN_BUFFER_SIZE + 5, 0x41);
    expect_same_scan(compiled(c.pattern), c.max_group, data, SCAN_BUFFER_SIZE, c.pattern);
  }
}

// A read that fails after `fail_after` bytes.
std::size_t delivered = 0;
std::size_t fail_after = 0;
ssize_t failing_read(int fd, void* buffer, std::size_t count) {
  if (delivered >= fail_after) {
    errno = EIO;
    return -1;
  }
  const ssize_t got = ::read(fd, buffer, std::min(count, fail_after - delivered));
  if (got > 0) delivered += static_cast<std::size_t>(got);
  return got;
}

// After a failed read only the candidates whose whole window arrived are
// tried, in order, and then the error comes back; patterns that cannot
// match still see the error.
TEST(FastScan, ReadErrorStopsAtLastFullWindow) {
  std::mt19937 random(5);
  const Case cases[] = {{"4D5A", 5}, {"4D**5A", 5}, {"**5A", 5},
                        {"??", 5},   {"", 5},       {"4D**5A", -2}};
  for (const Case& c : cases) {
    const CompiledPattern pattern = compiled(c.pattern);
    const Bytes data = [&] {
      Bytes d(3 * SCAN_BUFFER_SIZE);
      for (auto& b : d) b = random() % 2 == 0 ? 0x4D : 0x5A;
      return d;
    }();
    const auto window = std::min<std::int64_t>(window_size(pattern, c.max_group), SCAN_BUFFER_SIZE);
    for (const std::size_t cut : {std::size_t{0}, std::size_t{7}, SCAN_BUFFER_SIZE,
                                  SCAN_BUFFER_SIZE + 3, std::size_t{25000}}) {
      std::vector<FoundMatch> want;
      for (const FoundMatch& m : plain_scan(pattern, c.max_group, data)) {
        if (static_cast<std::int64_t>(m.offset) + window <= static_cast<std::int64_t>(cut)) {
          want.push_back(m);
        }
      }
      delivered = 0;
      fail_after = cut;
      platform::system_calls().read = failing_read;
      const RealScan scan = real_scan(pattern, c.max_group, data);
      platform::reset_system_calls();
      EXPECT_EQ(scan.result.status, ScanStatus::read_failed) << c.pattern << " cut " << cut;
      EXPECT_EQ(scan.result.error, EIO);
      EXPECT_EQ(scan.matches, want) << c.pattern << " cut " << cut;
    }
  }
}

// Every pair-search variant this build and processor have finds the same
// first position as a plain loop, for any offsets and bounds.
TEST(FastScan, AnchorPairVariantsAgree) {
  std::mt19937 random(9);
  Bytes data(700);
  for (auto& b : data) b = static_cast<std::uint8_t>(random() % 3);
  const FindAnchorPair variants[] = {anchor_pair_portable(), anchor_pair_sse2(), anchor_pair_avx2(),
                                     anchor_pair_finder()};
  for (int trial = 0; trial < 3000; ++trial) {
    const AnchorByte first{static_cast<int>(random() % 40),
                           static_cast<std::uint8_t>(random() % 3)};
    const AnchorByte second{static_cast<int>(random() % 40),
                            static_cast<std::uint8_t>(random() % 3)};
    const auto n = static_cast<std::ptrdiff_t>(random() % 701);
    const auto from = static_cast<std::ptrdiff_t>(random() % 701);
    const auto stop = static_cast<std::ptrdiff_t>(random() % 701);
    std::ptrdiff_t want = std::max(stop, from);
    for (std::ptrdiff_t p = from; p < stop; ++p) {
      if (p + first.offset < n && p + second.offset < n && data[p + first.offset] == first.value &&
          data[p + second.offset] == second.value) {
        want = p;
        break;
      }
    }
    if (from >= stop) want = stop;
    for (const FindAnchorPair find : variants) {
      if (find == nullptr) continue;
      ASSERT_EQ(find(data.data(), from, stop, n, first, second), want) << "trial " << trial;
    }
  }
}

// The lines of a run of back-to-back matches read exactly like the lines of
// the matches one by one, also where the offset grows a digit.
TEST(FastScan, RunOfLinesEqualsSingleLines) {
  std::mt19937 random(13);
  Bytes data(std::size_t{6} * 600);
  for (auto& b : data) b = static_cast<std::uint8_t>(random());
  constexpr std::uint64_t STARTS[] = {
      0, 0xF3, 0xFFFF00, 0xFFFFFF - 40, 0xFFFFFFFFF0, 0x0FFFFFFFFFFFFF00};
  std::vector<char> run(std::size_t{600} * (19 + 3 * 6));
  std::vector<char> one(19 + 3 * 6);
  for (const std::uint64_t start : STARTS) {
    for (std::size_t length = 1; length <= 6; ++length) {
      for (const std::size_t count : {std::size_t{1}, std::size_t{255}, std::size_t{600}}) {
        const std::size_t got = format_match_run(start, data.data(), length, count, run.data());
        std::string want;
        for (std::size_t m = 0; m < count; ++m) {
          const std::size_t size =
              format_match_line(start + m * length, data.data() + m * length, length, one.data());
          want.append(one.data(), size);
        }
        ASSERT_EQ(std::string(run.data(), got), want) << start << " " << length << " " << count;
      }
    }
  }
}

struct Collected {
  std::vector<FoundMatch> matches;
  std::size_t stop_after = SIZE_MAX;
};

bool collect_one(void* context, std::uint64_t offset, const std::uint8_t*, std::size_t count) {
  auto& c = *static_cast<Collected*>(context);
  c.matches.push_back({offset, count});
  return c.matches.size() < c.stop_after;
}

bool collect_run(void* context, std::uint64_t offset, const std::uint8_t* bytes, std::size_t length,
                 std::size_t count) {
  for (std::size_t m = 0; m < count; ++m) {
    if (!collect_one(context, offset + m * length, bytes + m * length, length)) return false;
  }
  return true;
}

// Patterns of only ANY_BYTE elements report runs of back-to-back matches:
// through a sink that takes runs they equal the plain scan, and a sink that
// stops the scan stops it.
TEST(FastScan, RunsOfWildcardMatches) {
  std::mt19937 random(17);
  for (const char* text : {"??", "????", "??????", "3F3F3F"}) {
    const CompiledPattern pattern = compiled(text);
    for (const std::size_t capacity : {std::size_t{7}, std::size_t{64}, SCAN_BUFFER_SIZE}) {
      for (const std::size_t size : {std::size_t{0}, std::size_t{1}, capacity - 1, capacity,
                                     capacity + 1, 3 * capacity + 2, std::size_t{25000}}) {
        const Bytes data = random_data(random, size, 256);
        const int fd = memfd_create("dapt-runs", MFD_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        for (const bool runs : {false, true}) {
          for (const std::size_t stop_after : {SIZE_MAX, std::size_t{3}}) {
            lseek(fd, 0, SEEK_SET);
            Collected collected;
            collected.stop_after = stop_after;
            Bytes buffer(capacity);
            const MatchSink sink{collect_one, &collected, runs ? collect_run : nullptr};
            const ScanResult result = scan_file(fd, pattern, 5, buffer, sink);
            std::vector<FoundMatch> want = plain_scan(pattern, 5, data, capacity);
            if (want.size() >= stop_after) {
              want.resize(stop_after);
              EXPECT_EQ(result.status, ScanStatus::stopped);
            } else {
              EXPECT_EQ(result.status, ScanStatus::done);
              EXPECT_EQ(result.occurrence_count, want.size());
            }
            ASSERT_EQ(collected.matches, want)
                << text << " size " << size << " capacity " << capacity << (runs ? " runs" : "");
          }
        }
        close(fd);
      }
    }
  }
}

}  // namespace
}  // namespace dapt::testing
