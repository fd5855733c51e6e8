// A big file searched in chunks by several workers gives the lines and the
// count of the one front-to-back scan, whatever falls on the seams.
#include "search/big_file.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pattern/compiled_pattern.hpp"
#include "pattern/hex_string.hpp"
#include "platform/system_calls.hpp"
#include "print/chunk_output.hpp"
#include "print/print_match.hpp"
#include "scan/hex_scan.hpp"
#include "scan/scan_file.hpp"
#include "support/json_line.hpp"
#include "support/one_pass_form.hpp"
#include "support/run_binary.hpp"
#include "support/tree_fixture.hpp"

namespace dapt::testing {
namespace {

// A pattern and its plan: the plain form, or /X (scanned with the block
// pass when the plan cannot take it).
struct Pattern {
  std::unique_ptr<ScanPlan> plan = std::make_unique<ScanPlan>();
  std::unique_ptr<HexString> hex = std::make_unique<HexString>();
  bool block_pass = false;
};

std::unique_ptr<Pattern> make_pattern(const std::string& text, int max_group = 5) {
  // "/R-5 ": a negative allowance leaves no window at all.
  if (text.rfind("/R-5 ", 0) == 0) return make_pattern(text.substr(5), -5);
  auto pattern = std::make_unique<Pattern>();
  if (text.rfind("X:", 0) == 0) {
    const HexParseResult parsed = parse_hex_string(text.substr(2), *pattern->hex);
    EXPECT_EQ(parsed.error, HexError::none) << text;
    pattern->block_pass = !pattern->hex->plain;
    prepare_hex_plan(*pattern->hex, *pattern->plan);
  } else {
    CompiledPattern compiled;
    compile_pattern(text, compiled);
    prepare_scan(compiled, max_group, *pattern->plan);
  }
  return pattern;
}

struct Outcome {
  std::string lines;
  std::uint64_t count = 0;
  ScanStatus status = ScanStatus::done;
  int error = 0;
};

Outcome sequential(int fd, const Pattern& pattern, const FormCase& form = {}) {
  const OnePassOutcome one =
      one_pass(fd, *pattern.plan, pattern.block_pass ? pattern.hex.get() : nullptr, form, "big");
  return {one.text, one.count, one.status, one.error};
}

struct Split {
  std::uint64_t chunk = 0;
  std::uint64_t repair = 0;
  int workers = 4;
  std::int64_t size_change = 0;  // the size the split is made for, against the file's
};

Outcome chunked(int fd, const Pattern& pattern, const Split& split, std::uint64_t size,
                const FormCase& form = {}, std::string_view prefix = {}) {
  const int out = memfd_create("dapt-big-file-out", 0);
  const FormChunkOutput output(fd, "big", prefix, form.form, form.context);
  BigFileSearch search;
  search.fd = fd;
  search.size = static_cast<std::uint64_t>(static_cast<std::int64_t>(size) + split.size_change);
  search.workers = split.workers;
  search.plan = pattern.plan.get();
  search.hex = pattern.block_pass ? pattern.hex.get() : nullptr;
  search.output_fd = out;
  search.chunk_size = split.chunk;
  search.repair_size = split.repair;
  search.output = &output.output();
  search.limit = form.form.limit;
  const BigFileResult result = search_big_file(search);
  EXPECT_EQ(result.write_error, 0);
  Outcome outcome{file_text(out), result.occurrence_count, result.status, result.error};
  ::close(out);
  return outcome;
}

void expect_same(const std::string& data, const std::string& pattern_text, const Split& split,
                 const std::string& label, const FormCase& form = {}) {
  const auto pattern = make_pattern(pattern_text);
  const int fd = memory_file(data);
  const Outcome expected = sequential(fd, *pattern, form);
  const Outcome got = chunked(fd, *pattern, split, data.size(), form);
  ::close(fd);
  EXPECT_EQ(got.count, expected.count) << label;
  EXPECT_EQ(got.status, expected.status) << label;
  EXPECT_TRUE(got.lines == expected.lines) << label << "\nexpected:\n"
                                           << expected.lines.substr(0, 400) << "\ngot:\n"
                                           << got.lines.substr(0, 400);
}

std::string repeated(const std::string& text, std::size_t size) {
  std::string out;
  while (out.size() < size) out += text;
  out.resize(size);
  return out;
}

// Bytes over a small alphabet: short patterns match often, on every side
// of every seam.
std::string mixed(std::size_t size, unsigned seed) {
  static constexpr char ALPHABET[] = {'A', 'B', 'C', '\0'};
  std::string data(size, '\0');
  std::uint32_t state = seed;
  for (char& byte : data) {
    state = state * 1664525u + 1013904223u;
    byte = ALPHABET[(state >> 24) % 4];
  }
  return data;
}

// One B, then `count` bytes of A: every match of AA starts at an odd offset.
std::string odd_run(std::size_t count) {
  std::string data(count + 1, 'A');
  data[0] = 'B';
  return data;
}

struct SeamCase {
  const char* name;
  std::string data;
  const char* pattern;
  Split split;
};

// The seams of the table: a match ending exactly at a seam, one byte past
// it, one over two seams, the parity case, a file that grew or shrank
// after it was looked at...
std::vector<SeamCase> seam_cases() {
  const std::string zeros(64, '\0');
  std::string at_seam = zeros;  // AB ends exactly at the seam at 64
  at_seam.replace(62, 2, "AB");
  std::string past_seam = zeros;  // AB ends one byte past it
  past_seam.replace(63, 2, "AB");
  std::string two_seams = zeros + zeros;  // A, 30 bytes, B: over the seams at 8, 16, 24, 32
  two_seams[5] = 'A';
  two_seams[36] = 'B';
  return {
      {"match ending at the seam", at_seam + zeros, "4142", {64, 8, 2, 0}},
      {"match ending one byte past the seam", past_seam + zeros, "4142", {64, 8, 2, 0}},
      {"match over two seams", two_seams, "41**42", {8, 4, 4, 0}},
      {"parity: every match crosses every seam", odd_run(4000), "4141", {64, 16, 4, 0}},
      {"parity with the repaired start as long as the chunk", odd_run(999), "4141", {10, 10, 3, 0}},
      {"size a multiple of the chunk", repeated("ABCAB", 4096), "4142", {512, 64, 4, 0}},
      {"chunks of one byte", mixed(300, 1), "41**42", {1, 1, 3, 0}},
      {"file grew after it was looked at", mixed(5000, 2), "4142", {256, 32, 4, -3000}},
      {"file shrank after it was looked at", mixed(5000, 3), "41??43", {256, 32, 4, 4000}},
      {"window wider than the chunk", mixed(20000, 4), "41**42**43", {100, 0, 4, 0}},
      {"no literal: every candidate matches", mixed(3001, 5), "????", {7, 3, 4, 0}},
      {"nothing can match", mixed(3001, 6), "/R-5 41**42", {64, 8, 4, 0}},
      {"hex string, block pass", mixed(20000, 7), "X:41 [1-6] 42 (43 | 41 41)", {333, 40, 4, 0}},
      {"hex string, parity", odd_run(3000), "X:41 [0-1] 41", {64, 16, 4, 0}},
  };
}

TEST(BigFile, SeamCasesGiveTheLinesOfOnePass) {
  const std::vector<SeamCase> cases = seam_cases();
  for (const SeamCase& c : cases) {
    std::string pattern = c.pattern;
    if (pattern.rfind("/R-5 ", 0) == 0) {
      // A negative allowance leaves no window at all.
      const auto p = make_pattern(pattern.substr(5), -5);
      const int fd = memory_file(c.data);
      const Outcome expected = sequential(fd, *p);
      const Outcome got = chunked(fd, *p, c.split, c.data.size());
      ::close(fd);
      EXPECT_EQ(got.count, expected.count) << c.name;
      EXPECT_EQ(got.lines, expected.lines) << c.name;
      continue;
    }
    expect_same(c.data, pattern, c.split, c.name);
  }
}

FormCase with_limit(std::uint64_t limit, int context = NO_CONTEXT, bool json = false) {
  FormCase form;
  form.form.limit = limit;
  form.form.json = json;
  form.context = context;
  return form;
}

// Every output form over the seam table: the count alone, JSON lines, the
// rows of context (wider than a chunk, too), a limit met early and late.
TEST(BigFile, EveryFormOverTheSeamCases) {
  FormCase counts;
  counts.form.counts = true;
  const FormCase forms[] = {counts,
                            with_limit(0, NO_CONTEXT, true),
                            with_limit(0, 0),
                            with_limit(0, 3),
                            with_limit(0, 40),
                            with_limit(0, 5, true),
                            with_limit(1),
                            with_limit(9),
                            with_limit(150, 2),
                            with_limit(40, NO_CONTEXT, true)};
  for (const SeamCase& c : seam_cases()) {
    for (const FormCase& form : forms) {
      expect_same(c.data, c.pattern, c.split, std::string(c.name) + ", " + form_label(form), form);
    }
  }
}

// A limit met in the first chunk, at a seam, in a chunk's repaired start,
// in a later chunk whose guess lined up (it is scanned again), in the data
// where no guess lines up, and never.
TEST(BigFile, LimitMetAnywhere) {
  struct LimitCase {
    const char* name;
    std::string data;
    const char* pattern;
    Split split;
  };
  const LimitCase cases[] = {
      {"frequent matches", mixed(6000, 51), "4142", {64, 8, 3, 0}},
      {"runs of matches", repeated("ABAB", 3000), "4142", {50, 6, 4, 0}},
      {"parity", odd_run(2000), "4141", {64, 16, 3, 0}},
      {"gap pattern, window over the chunk", mixed(6000, 52), "41**43", {16, 4, 4, 0}},
  };
  for (const LimitCase& c : cases) {
    const auto pattern = make_pattern(c.pattern);
    const int fd = memory_file(c.data);
    const std::uint64_t total = sequential(fd, *pattern).count;
    ASSERT_GT(total, 20u) << c.name;
    for (std::uint64_t limit = 1; limit <= total + 1; limit += 1 + limit / 16) {
      for (const FormCase& form : {with_limit(limit), with_limit(limit, 2)}) {
        const std::string label = std::string(c.name) + ", " + form_label(form);
        const Outcome expected = sequential(fd, *pattern, form);
        const Outcome got = chunked(fd, *pattern, c.split, c.data.size(), form);
        EXPECT_EQ(got.count, std::min(limit, total)) << label;
        EXPECT_EQ(got.status, expected.status) << label;
        EXPECT_TRUE(got.lines == expected.lines) << label;
      }
    }
    ::close(fd);
  }
}

// The rows of context over the file's ends and over many seams: matches
// at the first and the last byte, context wider than the chunks.
TEST(BigFile, ContextOverSeamsAndTheFileEnds) {
  std::string data(300, '\0');
  data.replace(0, 2, "AB");
  data.replace(150, 2, "AB");
  data.replace(298, 2, "AB");
  for (const int context : {0, 1, 15, 16, 17, 100, MAX_CONTEXT}) {
    for (const std::uint64_t chunk : {std::uint64_t{1}, std::uint64_t{16}, std::uint64_t{77}}) {
      for (const bool json : {false, true}) {
        const FormCase form = with_limit(0, context, json);
        expect_same(data, "4142", {chunk, 4, 4, 0},
                    form_label(form) + " chunk " + std::to_string(chunk), form);
        // The file ends inside the last match's row.
        expect_same(data.substr(0, 293), "41**00", {chunk, 4, 4, 0},
                    form_label(form) + " cut, chunk " + std::to_string(chunk), form);
      }
    }
  }
}

// Lines led by a name, as among many files: a short one, and one longer
// than a reserve may ask for, written in pieces before each line.
TEST(BigFile, LinesLedByAName) {
  const std::string data = mixed(5000, 61);
  const auto pattern = make_pattern("41??42");
  const int fd = memory_file(data);
  const std::string lines = sequential(fd, *pattern).lines;
  for (const std::string& prefix : {std::string("dir/f.bin:"), std::string(70000, 'n') + ":"}) {
    for (const int context : {NO_CONTEXT, 2}) {
      std::string expected;
      if (context == NO_CONTEXT) {
        for (std::size_t at = 0; at < lines.size();) {
          const std::size_t end = lines.find('\n', at) + 1;
          expected += prefix + lines.substr(at, end - at);
          at = end;
        }
      } else {
        // Each line led by the name, its rows not.
        const std::string dump = sequential(fd, *pattern, with_limit(0, context)).lines;
        for (std::size_t at = 0; at < dump.size();) {
          const std::size_t end = dump.find('\n', at) + 1;
          if (dump[at] != ' ') expected += prefix;
          expected += dump.substr(at, end - at);
          at = end;
        }
      }
      const Outcome got =
          chunked(fd, *pattern, {64, 8, 3, 0}, data.size(), with_limit(0, context), prefix);
      EXPECT_TRUE(got.lines == expected) << prefix.size() << " /C" << context;
    }
  }
  ::close(fd);
}

TEST(BigFile, ManyPatternsAndChunkSizes) {
  const std::string data = mixed(6000, 11);
  const char* patterns[] = {"41",         "4142",   "414141",       "41**42",
                            "41**41**41", "41??42", "X:41 [0-3] 42"};
  for (const char* pattern : patterns) {
    for (const std::uint64_t chunk : {1, 2, 3, 5, 17, 64, 1000}) {
      for (const std::uint64_t repair : {1, 4, 64}) {
        expect_same(data, pattern, {chunk, repair, 3, 0},
                    std::string(pattern) + " chunk " + std::to_string(chunk) + " repair " +
                        std::to_string(repair));
      }
    }
  }
}

// Reads of the file under test fail from `fail_at` on; reads that cross it
// come short, as reads before a bad block do.
int failing_fd = -1;
std::uint64_t fail_at = 0;
std::atomic<int> slow_reads{0};
std::uint64_t slow_from = 0;
std::uint64_t slow_to = 0;

ssize_t failing_read(int fd, void* buffer, std::size_t count) {
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (fd == failing_fd && static_cast<std::uint64_t>(at) >= fail_at) {
    errno = EIO;
    return -1;
  }
  if (fd == failing_fd)
    count = std::min<std::size_t>(count, fail_at - static_cast<std::uint64_t>(at));
  return ::read(fd, buffer, count);
}

ssize_t failing_pread(int fd, void* buffer, std::size_t count, off_t at) {
  if (fd == failing_fd && static_cast<std::uint64_t>(at) >= fail_at) {
    errno = EIO;
    return -1;
  }
  if (fd == failing_fd)
    count = std::min<std::size_t>(count, fail_at - static_cast<std::uint64_t>(at));
  return ::pread(fd, buffer, count, at);
}

class BigFileFaults : public ::testing::Test {
 protected:
  void TearDown() override { platform::reset_system_calls(); }
};

TEST_F(BigFileFaults, ReadErrorEndsTheLinesAtItsPlace) {
  const std::string data = mixed(20000, 21);
  const auto pattern = make_pattern("41**42");
  for (const std::uint64_t at : {std::uint64_t{0}, std::uint64_t{5}, std::uint64_t{4095},
                                 std::uint64_t{4096}, std::uint64_t{4100}, std::uint64_t{13333}}) {
    const int fd = memory_file(data);
    failing_fd = fd;
    fail_at = at;
    platform::system_calls().read = failing_read;
    platform::system_calls().pread = failing_pread;
    const Outcome expected = sequential(fd, *pattern);
    const Outcome got = chunked(fd, *pattern, {1024, 64, 4, 0}, data.size());
    platform::reset_system_calls();
    ::close(fd);
    EXPECT_EQ(expected.status, ScanStatus::read_failed);
    EXPECT_EQ(got.status, ScanStatus::read_failed) << at;
    EXPECT_EQ(got.error, EIO) << at;
    EXPECT_EQ(got.count, expected.count) << at;
    EXPECT_EQ(got.lines, expected.lines) << at;
  }
}

// The same in the other forms: the context of the last matches is cut at
// the failed read, as the one pass has no bytes past it.
TEST_F(BigFileFaults, ReadErrorInEveryForm) {
  const std::string data = mixed(20000, 22);
  const auto pattern = make_pattern("41**42");
  FormCase counts;
  counts.form.counts = true;
  for (const FormCase& form : {counts, with_limit(0, NO_CONTEXT, true), with_limit(0, 2),
                               with_limit(0, 7, true), with_limit(100000, 3)}) {
    for (const std::uint64_t at : {std::uint64_t{4095}, std::uint64_t{13333}}) {
      const std::string label = form_label(form) + " at " + std::to_string(at);
      const int fd = memory_file(data);
      failing_fd = fd;
      fail_at = at;
      platform::system_calls().read = failing_read;
      platform::system_calls().pread = failing_pread;
      const Outcome expected = sequential(fd, *pattern, form);
      const Outcome got = chunked(fd, *pattern, {1024, 64, 4, 0}, data.size(), form);
      platform::reset_system_calls();
      ::close(fd);
      EXPECT_EQ(got.status, ScanStatus::read_failed) << label;
      EXPECT_EQ(got.count, expected.count) << label;
      EXPECT_TRUE(got.lines == expected.lines) << label;
    }
  }
}

// A read that fails inside the trailing context of the last match a limit
// wants: the one pass reads those bytes after the match and reports the
// failure after the match's lines; the split must do the same.
TEST_F(BigFileFaults, ReadErrorInTheContextOfTheLastWantedMatch) {
  const std::string data = mixed(20000, 23);
  const auto pattern = make_pattern("4142");
  for (const std::uint64_t limit : {std::uint64_t{1}, std::uint64_t{40}, std::uint64_t{300}}) {
    // Where the limit-th match ends.
    const int probe = memory_file(data);
    const Outcome whole = sequential(probe, *pattern, with_limit(limit, 0, true));
    ::close(probe);
    ASSERT_EQ(whole.count, limit);
    const std::size_t last = whole.lines.rfind("\"offset\":");
    ASSERT_NE(last, std::string::npos);
    const std::uint64_t end = std::stoull(whole.lines.substr(last + 9)) + 2;
    for (const std::uint64_t past : {0, 1, 2, 3, 7, 16, 40, 20000}) {
      for (const bool json : {false, true}) {
        const FormCase form = with_limit(limit, 3, json);
        const std::string label = form_label(form) + " failing " + std::to_string(past) + " past";
        const int fd = memory_file(data);
        failing_fd = fd;
        fail_at = end + past;
        platform::system_calls().read = failing_read;
        platform::system_calls().pread = failing_pread;
        const Outcome expected = sequential(fd, *pattern, form);
        const Outcome got = chunked(fd, *pattern, {1024, 64, 4, 0}, data.size(), form);
        platform::reset_system_calls();
        ::close(fd);
        if (past < 3) {
          EXPECT_EQ(expected.status, ScanStatus::read_failed) << label;
        }
        EXPECT_EQ(got.status, expected.status) << label;
        EXPECT_EQ(got.count, expected.count) << label;
        EXPECT_TRUE(got.lines == expected.lines)
            << label << "\nexpected:\n"
            << expected.lines.substr(expected.lines.size() -
                                     std::min<std::size_t>(300, expected.lines.size()))
            << "\ngot:\n"
            << got.lines.substr(got.lines.size() - std::min<std::size_t>(300, got.lines.size()));
      }
    }
  }
}

ssize_t slow_pread(int fd, void* buffer, std::size_t count, off_t at) {
  const auto offset = static_cast<std::uint64_t>(at);
  if (offset >= slow_from && offset < slow_to && slow_reads.fetch_add(1) < 3) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  return ::pread(fd, buffer, count, at);
}

// More chunks than the queue and the rings hold, every one full of lines
// (its guess fills its ring and waits), some on the wrong parity, and one
// chunk slow to read: the lines come out whole and in order.
TEST_F(BigFileFaults, FloodOfLinesWithOneSlowChunk) {
  std::string data = odd_run(std::size_t{3} << 20);
  const auto pattern = make_pattern("4141");
  const int fd = memory_file(data);
  slow_from = std::uint64_t{5} * 65536 + 1;
  slow_to = std::uint64_t{6} * 65536;
  slow_reads = 0;
  platform::system_calls().pread = slow_pread;
  const Outcome expected = sequential(fd, *pattern);
  const Outcome got = chunked(fd, *pattern, {65536 + 1, 4096, 4, 0}, data.size());
  platform::reset_system_calls();
  ::close(fd);
  EXPECT_EQ(got.count, expected.count);
  EXPECT_TRUE(got.lines == expected.lines);
  const std::string mixed_data = mixed(std::size_t{2} << 20, 31);
  expect_same(mixed_data, "41??41", {4099, 128, 6, 0}, "mixed, many chunks");
}

// A chunk near the start slow to read, and far more chunks after it than
// the queue holds, whose guesses all line up and are done first: once the
// slow chunk is known, the seams after it settle one after another, and
// the lines still come out whole and in order, also where a guess lines up
// only after a match over the seam and where the file ends in a flood.
TEST_F(BigFileFaults, SlowChunkBeforeManyGuessesThatLineUp) {
  struct Case {
    const char* name;
    std::string data;
    const char* pattern;
  };
  std::string flood_end = mixed(std::size_t{1} << 20, 51);
  flood_end += std::string(std::size_t{300} << 10, 'A');
  const Case cases[] = {
      {"few matches", mixed(std::size_t{1} << 20, 52), "41??41??43"},
      {"a match over most seams", mixed(std::size_t{1} << 20, 53), "41**42**43"},
      {"flood at the end", flood_end, "4141"},
  };
  // With /M: the last wanted match in a chunk whose guess lines up but
  // holds more matches than the limit leaves, while the chunks after it
  // are done.
  for (const Case& c : cases) {
    for (const std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{7}, std::uint64_t{2500}}) {
      const auto pattern = make_pattern(c.pattern);
      const FormCase form = with_limit(limit);
      const int fd = memory_file(c.data);
      slow_from = 4099;
      slow_to = std::uint64_t{2} * 4099;
      slow_reads = 0;
      platform::system_calls().pread = slow_pread;
      const Outcome expected = sequential(fd, *pattern, form);
      const Outcome got = chunked(fd, *pattern, {4099, 128, 6, 0}, c.data.size(), form);
      platform::reset_system_calls();
      ::close(fd);
      const std::string label = std::string(c.name) + ", " + form_label(form);
      EXPECT_EQ(got.count, expected.count) << label;
      EXPECT_TRUE(got.lines == expected.lines) << label;
    }
  }
}

// The same flood in the other forms: JSON lines, rows of context, and a
// limit met late, after chunks that waited on a full ring.
TEST_F(BigFileFaults, FloodInEveryFormWithOneSlowChunk) {
  const std::string data = odd_run(std::size_t{1} << 20);
  const auto pattern = make_pattern("4141");
  FormCase counts;
  counts.form.counts = true;
  for (const FormCase& form :
       {counts, with_limit(0, NO_CONTEXT, true), with_limit(0, 1), with_limit(400000, 0, true)}) {
    const int fd = memory_file(data);
    slow_from = std::uint64_t{5} * 16384 + 1;
    slow_to = std::uint64_t{6} * 16384;
    slow_reads = 0;
    platform::system_calls().pread = slow_pread;
    const Outcome expected = sequential(fd, *pattern, form);
    const Outcome got = chunked(fd, *pattern, {16384 + 1, 4096, 4, 0}, data.size(), form);
    platform::reset_system_calls();
    ::close(fd);
    EXPECT_EQ(got.count, expected.count) << form_label(form);
    EXPECT_TRUE(got.lines == expected.lines) << form_label(form);
  }
}

// The tool itself on a file big enough to be split: the default and /J3
// give /J1's lines and summary, on /dev/null's side of a pipe as well.
TEST(BigFileCli, SplitRunEqualsTheOnePass) {
  char path[] = "/tmp/dapt-big-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string data = mixed(std::size_t{9} << 20, 41);
  const std::string magic = "MZPE";
  std::copy(magic.begin(), magic.end(),
            data.begin() + static_cast<std::ptrdiff_t>(data.size() / 3 * 2));
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fd);
  for (const char* pattern : {"4142", "4D5A5045", "41**42"}) {
    const RunOutcome one = run_dapt({"/J1", path, pattern});
    for (const char* workers : {"/J3", "/J16"}) {
      const RunOutcome many = run_dapt({workers, path, pattern});
      EXPECT_EQ(many.status, 0);
      EXPECT_EQ(many.err, one.err) << pattern;
      EXPECT_TRUE(many.out == one.out) << pattern << " " << workers;
    }
  }
  ::unlink(path);
}

// Every output form of the tool on a file big enough to be split: /J5
// gives /J1's output, its summary and its status; the JSON
// lines are valid, one per match, the summary last.
TEST(BigFileCli, EveryFormEqualsTheOnePass) {
  char path[] = "/tmp/dapt-big-forms-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string data = mixed(std::size_t{9} << 20, 43);
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fd);
  const std::vector<std::vector<std::string>> runs = {
      {"/N", "4142"},          {"/O", "41**4243"},
      {"/O", "/N", "4142"},    {"/M5", "41**42"},
      {"/M100000", "4142"},    {"/N", "/M200000", "4142"},
      {"/C3", "41424341"},     {"/O", "/C2", "41424341"},
      {"/M7", "/C20", "4142"}, {"/X", "/O", "41 [1-4] 43 42 41"}};
  for (const auto& run : runs) {
    std::string label;
    for (const std::string& word : run) label += word + " ";
    auto with = [&](const char* workers) {
      std::vector<std::string> arguments{workers};
      arguments.insert(arguments.end(), run.begin(), run.end() - 1);
      arguments.push_back(path);
      arguments.push_back(run.back());
      return run_dapt(arguments);
    };
    const RunOutcome one = with("/J1");
    EXPECT_EQ(one.status, 0) << label;
    // Many workers are the other test's; one split run each keeps this one
    // within its time under the sanitizers.
    for (const char* workers : {"/J5"}) {
      const RunOutcome many = with(workers);
      EXPECT_EQ(many.status, one.status) << label << workers;
      EXPECT_EQ(many.err, one.err) << label << workers;
      EXPECT_TRUE(many.out == one.out) << label << workers;
    }
    if (run.front() != "/O" && run.front() != "/X") continue;
    // Each line a JSON object; the matches in order, the summary last.
    std::uint64_t matches = 0;
    std::uint64_t last_offset = 0;
    std::string_view text = one.out;
    std::optional<JsonObject> object;
    while (!text.empty()) {
      const std::size_t end = text.find('\n');
      ASSERT_NE(end, std::string_view::npos) << label;
      object = parse_json_object(text.substr(0, end));
      ASSERT_TRUE(object.has_value()) << label << text.substr(0, end);
      text.remove_prefix(end + 1);
      if (json_string(*object, "type") != "match") continue;
      EXPECT_EQ(json_string(*object, "file"), path) << label;
      const std::uint64_t offset = json_number(*object, "offset");
      EXPECT_TRUE(matches == 0 || offset > last_offset) << label;
      last_offset = offset;
      ++matches;
    }
    ASSERT_TRUE(object.has_value()) << label;
    EXPECT_EQ(json_string(*object, "type"), "summary") << label;
    if (run[1] != "/N") {
      EXPECT_GT(matches, 0u) << label;
      EXPECT_EQ(json_number(*object, "occurrences"), matches) << label;
    }
  }
  ::unlink(path);
}

}  // namespace
}  // namespace dapt::testing
