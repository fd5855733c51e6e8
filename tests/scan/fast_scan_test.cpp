// The scan's shortcuts (anchor search, the stretch cursors and their skips,
// the window checks) must report exactly what trying every candidate
// reports.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pattern/pattern_plan.hpp"
#include "platform/system_calls.hpp"
#include "print/print_match.hpp"
#include "scan/candidate_filter.hpp"
#include "scan/stretch_search.hpp"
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

// A pattern built from parts that exercise the stretch cursors: an
// optional head (sometimes longer than a cursor's threshold), then groups
// each followed by an optional gap of ANY_BYTE and a stretch that may be
// long (past one 64-bit word) and hold ANY_BYTE inside.
std::string stretch_pattern(std::mt19937& random, int max_groups, int max_stretch) {
  auto stretch = [&](int length, bool literal_first) {
    std::string text;
    for (int e = 0; e < length; ++e) {
      const unsigned pick = random() % 8;
      if (e == 0 && literal_first) {
        text += pick % 2 == 0 ? "41" : "42";
      } else {
        text += pick == 0 ? "??" : (pick < 6 ? "41" : "42");
      }
    }
    return text;
  };
  std::string text = stretch(static_cast<int>(random() % (HEAD_CURSOR_MIN + 8)), false);
  const int groups = static_cast<int>(random() % static_cast<unsigned>(max_groups + 1));
  for (int g = 0; g < groups; ++g) {
    text += random() % 4 == 0 ? "****" : "**";
    for (unsigned gap = random() % 3; gap > 0; --gap) text += "??";
    if (g + 1 == groups && random() % 5 == 0) break;  // a trailing group
    text += stretch(1 + static_cast<int>(random() % static_cast<unsigned>(max_stretch)), true);
  }
  if (text.size() > 2 * static_cast<std::size_t>(PATTERN_CAPACITY)) {
    text.resize(2 * static_cast<std::size_t>(PATTERN_CAPACITY));
  }
  return text;
}

// Repetitive data where stretches nearly fit everywhere: AB repeated, runs
// of 41 with a 42 here and there, random A/B/C, zeros with a rare 41.
Bytes repetitive_data(std::mt19937& random, std::size_t size, int kind) {
  Bytes data(size);
  const std::size_t run = 1 + random() % 300;
  for (std::size_t b = 0; b < size; ++b) {
    switch (kind % 4) {
      case 0:
        data[b] = b % 2 == 0 ? 0x41 : 0x42;
        break;
      case 1:
        data[b] = b % run == run - 1 ? 0x42 : 0x41;
        break;
      case 2:
        data[b] = static_cast<std::uint8_t>(0x41 + random() % 3);
        break;
      default:
        data[b] = random() % 500 == 0 ? 0x41 : 0x00;
        break;
    }
  }
  return data;
}

// Writes a few copies of the pattern into `data` (groups take 0 to 3 bytes,
// wildcards random ones), so that long stretches fit somewhere.
void plant(std::mt19937& random, const CompiledPattern& pattern, Bytes& data) {
  for (int copy = 0; copy < 4 && !data.empty(); ++copy) {
    std::size_t at = random() % data.size();
    for (int e = 0; e < pattern.element_count && at < data.size(); ++e) {
      const std::uint8_t element = pattern.elements[e];
      if (element == ANY_GROUP) {
        at += random() % 4;
      } else {
        data[at++] = element == ANY_BYTE ? static_cast<std::uint8_t>(random()) : element;
      }
    }
  }
}

// Long stretches, many groups, wildcards before and inside stretches, long
// heads, through small buffers so that stretches and their cursors straddle
// refills: the same matches as the matcher tried at every candidate.
TEST(FastScan, StretchPatternsMatchPlainScan) {
  std::mt19937 random(23);
  constexpr std::size_t CAPACITIES[] = {50, 129, 300, 1000, SCAN_BUFFER_SIZE};
  for (int trial = 0; trial < 1500; ++trial) {
    const bool many = trial % 3 == 0;
    const std::string text = stretch_pattern(random, many ? 127 : 4, many ? 3 : 140);
    const int max_group = static_cast<int>(random() % 40) - 2;
    const std::size_t capacity = CAPACITIES[trial % 5];
    const std::size_t size = random() % (3 * std::min<std::size_t>(capacity, 1500) + 40);
    Bytes data = repetitive_data(random, size, trial / 5);
    if (trial % 2 == 0) plant(random, compiled(text), data);
    expect_same_scan(compiled(text), max_group, data, capacity,
                     text + " /R" + std::to_string(max_group));
  }
}

// The same shapes on small cases against the step-by-step reference
// matcher (few group runs, which keeps its backtracking quick).
TEST(FastScan, StretchPatternsMatchReferenceMatcher) {
  std::mt19937 random(29);
  for (int trial = 0; trial < 1500; ++trial) {
    const std::string text = stretch_pattern(random, 2, 70);
    const int max_group = static_cast<int>(random() % 30);
    const std::size_t capacity = 20 + random() % 200;
    const CompiledPattern pattern = compiled(text);
    Bytes data = repetitive_data(random, random() % 400, trial);
    if (trial % 2 == 0) plant(random, pattern, data);
    const RealScan scan = real_scan(pattern, max_group, data, capacity);
    ASSERT_EQ(scan.matches, plain_scan(pattern, max_group, data, capacity, Matcher::reference))
        << text << " /R" << max_group;
  }
}

std::string repeated(const std::string& text, int times) {
  std::string out;
  for (int k = 0; k < times; ++k) out += text;
  return out;
}

// Reads through the system-call seam, in pieces of at most `piece` bytes.
std::size_t read_piece = 0;
std::size_t bytes_read = 0;
std::size_t read_calls = 0;
ssize_t piecewise_read(int fd, void* buffer, std::size_t count) {
  ++read_calls;
  const ssize_t got = ::read(fd, buffer, read_piece == 0 ? count : std::min(count, read_piece));
  if (got > 0) bytes_read += static_cast<std::size_t>(got);
  return got;
}

// Chains of many groups whose stretches repeat, over data where the
// literal after each group comes every `period` bytes, the period set so
// that the chains of nearest fits drift past the window near their last
// groups: consecutive candidates share their chains from some group on,
// or meet one group further along, and stray bytes make neighbouring
// chains part and meet again near the window's edge. Through small buffers
// and short reads, so that refills fall between candidates and inside
// chains.
TEST(FastScan, ChainsOfRepeatedStretchesMatchPlainScan) {
  struct ChainCase {
    std::string pattern;
    int groups;
    int max_group;
  };
  const ChainCase cases[] = {
      {"41" + repeated("**42", 127), 127, 200},
      {"41" + repeated("**42", 40), 40, 30},
      {"41" + repeated("**42**4343", 30), 60, 100},
      {"41" + repeated("**42??42", 20) + "**", 21, 200},
      {"4141" + repeated("**??42", 60), 60, 50},
  };
  std::mt19937 random(41);
  for (const ChainCase& c : cases) {
    const CompiledPattern pattern = compiled(c.pattern);
    for (const std::size_t capacity : {std::size_t{257}, std::size_t{1000}, std::size_t{4000}}) {
      const auto window = static_cast<std::size_t>(std::min<std::int64_t>(
          window_size(pattern, c.max_group), static_cast<std::int64_t>(capacity)));
      const std::size_t base =
          std::max<std::size_t>(2, window / static_cast<std::size_t>(c.groups));
      for (const std::size_t period : {base - 1, base, base + 1}) {
        Bytes data(3 * capacity + 100);
        for (std::size_t b = 0; b < data.size(); ++b) {
          data[b] = b % period == period - 1 ? 0x42 : 0x41;
          if (random() % 300 == 0) data[b] = 0x42;
          if (random() % 300 == 0) data[b] = 0x43;
        }
        const std::string what = c.pattern.substr(0, 24) + " period " + std::to_string(period);
        const std::vector<FoundMatch> want = plain_scan(pattern, c.max_group, data, capacity);
        for (const std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{97}}) {
          read_piece = piece;
          platform::system_calls().read = piecewise_read;
          const RealScan scan = real_scan(pattern, c.max_group, data, capacity);
          platform::reset_system_calls();
          ASSERT_EQ(scan.matches, want)
              << what << " capacity " << capacity << " reads of " << piece;
        }
      }
    }
  }
}

// One scratch scans file after file: what it learnt of the fits in one
// file never answers for the next, though the offsets are the same.
TEST(FastScan, ScratchReusedAcrossFiles) {
  const CompiledPattern pattern = compiled("41" + repeated("**42", 8));
  const auto plan = std::make_unique<ScanPlan>();
  const auto scratch = std::make_unique<ScanScratch>();
  prepare_scan(pattern, 10, *plan);
  Bytes with(600);
  Bytes without(600, 0x41);
  for (std::size_t b = 0; b < with.size(); ++b) with[b] = b % 5 == 4 ? 0x42 : 0x41;
  for (std::size_t b = 0; b < without.size(); b += 37) without[b] = 0x42;
  // One candidate whose chain fits, then the same chain one stretch short.
  Bytes full(9, 0x42);
  full[0] = 0x41;
  Bytes cut = full;
  cut[8] = 0x43;
  for (const Bytes* data : {&with, &without, &with, &full, &cut, &without}) {
    const int fd = memfd_create("dapt-files", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, data->data(), data->size()), static_cast<ssize_t>(data->size()));
    lseek(fd, 0, SEEK_SET);
    std::vector<FoundMatch> found;
    CallbackSink sink(
        [](void* context, std::uint64_t offset, const std::uint8_t*, std::size_t count) {
          static_cast<std::vector<FoundMatch>*>(context)->push_back({offset, count});
          return true;
        },
        &found);
    ScanBuffer buffer;
    const ScanResult result = scan_file(fd, *plan, *scratch, buffer.bytes, sink);
    close(fd);
    EXPECT_EQ(result.status, ScanStatus::done);
    ASSERT_EQ(found, plain_scan(pattern, 10, *data)) << data->size() << " bytes";
  }
}

// The inputs that made the scan quadratic, at sizes the plain scan can
// check, through the tool's buffer and smaller ones; windows up to the
// 10240 cap.
TEST(FastScan, AdversarialInputsMatchPlainScan) {
  const std::string head250 = repeated("41", 250);
  const std::string near_miss = "41" + repeated("**", 100) + repeated("41", 150) + "42";
  const std::string groups127 = "41" + repeated("**42", 127);
  const std::string groups20 = "41" + repeated("**41", 20) + "**??42";
  const std::string inner = "41**" + repeated("41??", 60) + "42";
  const Case cases[] = {{"41**4242", 200},        {"41**4242", 5},        {head250.c_str(), 5},
                        {near_miss.c_str(), 200}, {groups127.c_str(), 5}, {groups127.c_str(), 200},
                        {groups20.c_str(), 200},  {inner.c_str(), 200},   {"**????4242", 200},
                        {"00**41??00", 200},      {"41**00??00**42", 200}};
  std::mt19937 random(31);
  for (const Case& c : cases) {
    const CompiledPattern pattern = compiled(c.pattern);
    for (int kind = 0; kind < 5; ++kind) {
      Bytes data(4000);
      if (kind == 4) {
        // (149 x 41, 42) repeated, and one run of 250 41s.
        for (std::size_t b = 0; b < data.size(); ++b) data[b] = b % 150 == 149 ? 0x42 : 0x41;
        for (std::size_t b = 2000; b < 2250; ++b) data[b] = 0x41;
      } else {
        data = repetitive_data(random, data.size(), kind);
      }
      for (const std::size_t capacity : {std::size_t{257}, std::size_t{4000}, SCAN_BUFFER_SIZE}) {
        expect_same_scan(pattern, c.max_group, data, capacity,
                         std::string(c.pattern).substr(0, 40) + " kind " + std::to_string(kind));
      }
    }
  }
  // Windows at the cap, through the tool's own buffer of a window and a
  // block.
  const std::string wide = "41" + repeated("**41", 60) + "**42";
  for (const std::string& text : {wide, groups127, near_miss}) {
    const CompiledPattern pattern = compiled(text);
    ASSERT_GT(window_size(pattern, 200), static_cast<std::int64_t>(SCAN_BUFFER_SIZE));
    Bytes data(3 * SCAN_BUFFER_SIZE + 11);
    for (std::size_t b = 0; b < data.size(); ++b) data[b] = b % 7919 == 7000 ? 0x42 : 0x41;
    const RealScan scan = real_scan(pattern, 200, data, 2 * SCAN_BUFFER_SIZE);
    EXPECT_EQ(scan.matches, plain_scan(pattern, 200, data)) << text.substr(0, 40);
  }
}

struct Waiting {
  std::vector<FoundMatch> matches;
  // For each wait: the bytes read so far and the matches reported by then.
  std::vector<std::pair<std::size_t, std::size_t>> waits;
};

bool note_match(void* context, std::uint64_t offset, const std::uint8_t*, std::size_t count) {
  static_cast<Waiting*>(context)->matches.push_back({offset, count});
  return true;
}

bool note_wait(void* context) {
  auto& waiting = *static_cast<Waiting*>(context);
  waiting.waits.emplace_back(bytes_read, waiting.matches.size());
  return true;
}

// Short reads (one byte, a few bytes, odd sizes) give the same matches, and
// before every read after the first the scan has reported exactly the
// matches whose candidates had their whole window in hand.
TEST(FastScan, ShortReadsSearchWhatHasArrived) {
  std::mt19937 random(37);
  const Case cases[] = {{"4142", 5},       {"41**42", 5},      {"**43", 5},          {"??", 5},
                        {"41**4242", 200}, {"4D??5A**41", 10}, {"41**42**43??", 30}, {"41**", 4}};
  for (const Case& c : cases) {
    const CompiledPattern pattern = compiled(c.pattern);
    const Bytes data = random_data(random, 3000, 3);
    const std::vector<FoundMatch> want = plain_scan(pattern, c.max_group, data);
    const auto window = std::min<std::int64_t>(window_size(pattern, c.max_group), SCAN_BUFFER_SIZE);
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{3}, std::size_t{200}, std::size_t{0}}) {
      SCOPED_TRACE(std::string(c.pattern) + ", reads of " + std::to_string(piece));
      const int fd = memfd_create("dapt-short-reads", MFD_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
      lseek(fd, 0, SEEK_SET);
      read_piece = piece;
      bytes_read = 0;
      read_calls = 0;
      platform::system_calls().read = piecewise_read;
      Waiting waiting;
      ScanBuffer buffer;
      CallbackSink sink(note_match, &waiting, nullptr, note_wait);
      const ScanResult result = scan_with_plan(fd, pattern, c.max_group, buffer.bytes, sink);
      platform::reset_system_calls();
      close(fd);
      EXPECT_EQ(result.status, ScanStatus::done);
      EXPECT_EQ(waiting.matches, want);
      EXPECT_EQ(bytes_read, data.size());
      EXPECT_EQ(waiting.waits.size(), read_calls - 1);
      for (const auto& [got, reported] : waiting.waits) {
        const auto arrived = static_cast<std::int64_t>(got);
        const auto ready = static_cast<std::size_t>(
            std::count_if(want.begin(), want.end(), [&](const FoundMatch& m) {
              return static_cast<std::int64_t>(m.offset) + window <= arrived;
            }));
        ASSERT_EQ(reported, ready) << "after " << got << " bytes";
      }
      if (piece == 1) {
        EXPECT_EQ(read_calls, data.size() + 1);
      }
    }
  }
}

// A pattern that can match nowhere still reads every byte of the file.
TEST(FastScan, PatternThatCannotMatchReadsEveryByte) {
  for (const Case& c : {Case{"", 5}, Case{"41**42", -1}, Case{"**", -1}}) {
    for (const std::size_t piece : {std::size_t{0}, std::size_t{7}}) {
      const Bytes data(5 * SCAN_BUFFER_SIZE + 3, 0x41);
      read_piece = piece;
      bytes_read = 0;
      read_calls = 0;
      platform::system_calls().read = piecewise_read;
      const RealScan scan = real_scan(compiled(c.pattern), c.max_group, data);
      platform::reset_system_calls();
      EXPECT_EQ(scan.result.status, ScanStatus::done) << c.pattern;
      EXPECT_TRUE(scan.matches.empty()) << c.pattern;
      EXPECT_EQ(bytes_read, data.size()) << c.pattern << " reads of " << piece;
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

// The search for two bytes of two values each finds the same first position
// as a plain loop, for any offsets, values (one given twice) and bounds.
TEST(FastScan, ChoicePairAgreesWithALoop) {
  std::mt19937 random(10);
  Bytes data(700);
  for (auto& b : data) b = static_cast<std::uint8_t>(random() % 4);
  auto random_choice = [&random] {
    AnchorChoice choice{static_cast<int>(random() % 40),
                        {static_cast<std::uint8_t>(random() % 4), 0}};
    choice.values[1] =
        random() % 2 == 0 ? choice.values[0] : static_cast<std::uint8_t>(random() % 4);
    return choice;
  };
  auto has = [](const AnchorChoice& choice, std::uint8_t b) {
    return b == choice.values[0] || b == choice.values[1];
  };
  for (int trial = 0; trial < 3000; ++trial) {
    const AnchorChoice first = random_choice();
    const AnchorChoice second = random_choice();
    const auto n = static_cast<std::ptrdiff_t>(random() % 701);
    const auto from = static_cast<std::ptrdiff_t>(random() % 701);
    const auto stop = static_cast<std::ptrdiff_t>(random() % 701);
    std::ptrdiff_t want = stop;
    for (std::ptrdiff_t p = from; p < stop; ++p) {
      if (p + first.offset < n && p + second.offset < n && has(first, data[p + first.offset]) &&
          has(second, data[p + second.offset])) {
        want = p;
        break;
      }
    }
    ASSERT_EQ(find_choice_pair(data.data(), from, stop, n, first, second), want)
        << "trial " << trial;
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
            CallbackSink sink(collect_one, &collected, runs ? collect_run : nullptr);
            const ScanResult result = scan_with_plan(fd, pattern, 5, buffer, sink);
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
