// The dump of /C through the real scan, with buffers small enough that
// contexts reach back past the bytes the scan still holds and blocks wait
// across many refills, against the dump built from the whole input.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "pattern/compiled_pattern.hpp"
#include "platform/system_calls.hpp"
#include "print/hex_dump.hpp"
#include "print/print_match.hpp"
#include "support/dump_reference.hpp"
#include "support/reference_scan.hpp"

namespace dapt::testing {
namespace {

// Report lines into a string, as the plain sink writes them.
class LinesToText final : public MatchSink {
 public:
  explicit LinesToText(std::string& out) : out_(out), line_(MAX_REPORT_LINE) {}
  bool match(std::uint64_t offset, std::uint32_t /*sequence*/, const std::uint8_t* bytes,
             std::size_t count) override {
    out_.append(line_.data(), format_match_line(offset, bytes, count, line_.data()));
    return true;
  }

 private:
  std::string& out_;
  std::vector<char> line_;
};

class RowsToText final : public RowOutput {
 public:
  explicit RowsToText(std::string& out) : out_(out) {}
  char* reserve(std::size_t size) override { return size <= room_.size() ? room_.data() : nullptr; }
  bool commit(std::size_t size) override {
    out_.append(room_.data(), size);
    return true;
  }

 private:
  std::string& out_;
  std::array<char, DUMP_ROWS_ROOM> room_{};
};

// Reads of the sizes in `read_pieces` in turn, as a slow pipe gives them
// (all there is when empty).
std::vector<std::size_t> read_pieces;
std::size_t read_turn = 0;

ssize_t piecewise_read(int fd, void* buffer, std::size_t count) {
  if (read_pieces.empty()) return ::read(fd, buffer, count);
  const std::size_t piece = read_pieces[read_turn++ % read_pieces.size()];
  return ::read(fd, buffer, std::min(count, piece));
}

// A scan of `data` through `sink`, with reads of `pieces`.
ScanResult scan_in_pieces(const std::string& pattern_text, int max_group,
                          const std::vector<std::uint8_t>& data, std::size_t capacity,
                          const std::vector<std::size_t>& pieces, MatchSink& sink) {
  CompiledPattern pattern;
  compile_pattern(pattern_text, pattern);
  const int fd = memfd_create("dapt-dump", MFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error("memfd_create failed");
  if (!data.empty() && write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    throw std::runtime_error("write failed");
  }
  lseek(fd, 0, SEEK_SET);
  read_pieces = pieces;
  read_turn = 0;
  platform::system_calls().read = piecewise_read;
  std::vector<std::uint8_t> buffer(capacity);
  const ScanResult result = scan_with_plan(fd, pattern, max_group, buffer, sink);
  platform::reset_system_calls();
  close(fd);
  return result;
}

std::string dump_of_scan(const std::string& pattern_text, const std::vector<std::uint8_t>& data,
                         int context, std::size_t capacity) {
  CompiledPattern pattern;
  compile_pattern(pattern_text, pattern);
  const int fd = memfd_create("dapt-dump", MFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error("memfd_create failed");
  if (!data.empty() && write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    throw std::runtime_error("write failed");
  }
  lseek(fd, 0, SEEK_SET);
  std::string out;
  LinesToText lines(out);
  RowsToText rows(out);
  auto storage = std::make_unique<DumpStorage>();
  DumpSink sink(lines, rows, *storage, context, false);
  std::vector<std::uint8_t> buffer(capacity);
  const ScanResult result = scan_with_plan(fd, pattern, 5, buffer, sink);
  close(fd);
  EXPECT_EQ(result.status, ScanStatus::done);
  return out;
}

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

// Dense and sparse matches, one byte to a window of groups, contexts from
// none to the largest, buffers from a few rows to the tool's own.
TEST(HexDump, EqualsTheDumpOfTheWholeInput) {
  const char* patterns[] = {"41", "414243", "41??43", "41**43", "??", "0000000000"};
  const int contexts[] = {0, 1, 15, 16, 17, 100, MAX_CONTEXT};
  const std::size_t capacities[] = {48, 1000, 2 * SCAN_BUFFER_SIZE};
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{700}, std::size_t{3 * SCAN_BUFFER_SIZE + 5}}) {
    const std::vector<std::uint8_t> data = mixed_bytes(size, static_cast<unsigned>(size) + 7);
    const std::string text(data.begin(), data.end());
    for (const char* pattern_text : patterns) {
      CompiledPattern pattern;
      compile_pattern(pattern_text, pattern);
      for (const std::size_t capacity : capacities) {
        const std::vector<FoundMatch> matches = plain_scan(pattern, 5, data, capacity);
        for (const int context : contexts) {
          // Dense matches with wide contexts make dumps of hundreds of
          // megabytes: left to the smaller inputs.
          const std::size_t rows =
              matches.size() * (2 * static_cast<std::size_t>(context) / 16 + 3);
          if (rows > 300000) continue;
          SCOPED_TRACE(std::string(pattern_text) + " size " + std::to_string(size) + " buffer " +
                       std::to_string(capacity) + " /C" + std::to_string(context));
          const std::string expected =
              expected_dump(text, matches, static_cast<std::size_t>(context));
          ASSERT_EQ(dump_of_scan(pattern_text, data, context, capacity), expected);
        }
      }
    }
  }
}

// Each match with its context as text: "offset:before|match|after\n".
class WholeToText final : public ContextOutput {
 public:
  explicit WholeToText(std::string& out) : out_(out) {}
  bool match_in_context(std::uint64_t offset, std::uint32_t /*sequence*/,
                        std::span<const std::uint8_t> match, std::span<const std::uint8_t> before,
                        std::span<const std::uint8_t> after) override {
    out_ += std::to_string(offset) + ":" + std::string(before.begin(), before.end()) + "|" +
            std::string(match.begin(), match.end()) + "|" +
            std::string(after.begin(), after.end()) + "\n";
    return true;
  }

 private:
  std::string& out_;
};

std::string expected_whole(const std::string& text, const std::vector<FoundMatch>& matches,
                           int context) {
  std::string expected;
  const auto c = static_cast<std::uint64_t>(context);
  for (const FoundMatch& m : matches) {
    const std::uint64_t from = m.offset - std::min(m.offset, c);
    expected += std::to_string(m.offset) + ":" + text.substr(from, m.offset - from) + "|" +
                text.substr(m.offset, m.length) + "|" + text.substr(m.offset + m.length, c) + "\n";
  }
  return expected;
}

// The same engine, giving each match whole with its context (as JSON
// lines take it), waits for the bytes after a match as the rows do, and
// keeps a match of the widest window with both contexts.
TEST(HexDump, EachMatchWholeWithItsContext) {
  // A match of 9002 bytes, the widest context on both sides, and one more
  // match in its context after it.
  std::string groups = "41";
  for (int k = 0; k < 60; ++k) groups += "**";
  groups += "43";
  const std::string long_text = std::string(5000, 'x') + "A" + std::string(9000, 'B') + "C" +
                                std::string(3000, 'x') + "AC" + std::string(5000, 'x');
  const struct {
    std::vector<std::uint8_t> data;
    std::vector<std::string> patterns;
  } inputs[] = {
      {mixed_bytes(3 * SCAN_BUFFER_SIZE + 5, 3),
       {"414243", "41**43", "??", "41**********************43"}},
      {std::vector<std::uint8_t>(long_text.begin(), long_text.end()), {groups}},
  };
  for (const auto& [data, patterns] : inputs) {
    const std::string text(data.begin(), data.end());
    for (const std::string& pattern_text : patterns) {
      CompiledPattern pattern;
      compile_pattern(pattern_text, pattern);
      for (const std::size_t capacity : {std::size_t{48}, 2 * SCAN_BUFFER_SIZE}) {
        const std::vector<FoundMatch> matches = plain_scan(pattern, 200, data, capacity);
        for (const int context : {0, 3, 100, MAX_CONTEXT}) {
          if (matches.size() * static_cast<std::size_t>(context) > 20000000) continue;
          SCOPED_TRACE(pattern_text + " buffer " + std::to_string(capacity) + " /C" +
                       std::to_string(context));
          std::string expected;
          const auto c = static_cast<std::uint64_t>(context);
          for (const FoundMatch& m : matches) {
            const std::uint64_t from = m.offset - std::min(m.offset, c);
            expected += std::to_string(m.offset) + ":" + text.substr(from, m.offset - from) + "|" +
                        text.substr(m.offset, m.length) + "|" +
                        text.substr(m.offset + m.length, c) + "\n";
          }
          const int fd = memfd_create("dapt-dump", MFD_CLOEXEC);
          ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
          lseek(fd, 0, SEEK_SET);
          std::string out;
          std::string none;
          LinesToText lines(none);
          WholeToText whole(out);
          auto storage = std::make_unique<DumpStorage>();
          DumpSink sink(lines, whole, *storage, context);
          std::vector<std::uint8_t> buffer(capacity);
          const ScanResult result = scan_with_plan(fd, pattern, 200, buffer, sink);
          close(fd);
          EXPECT_EQ(result.status, ScanStatus::done);
          ASSERT_EQ(out, expected);
          EXPECT_TRUE(none.empty());
        }
      }
    }
  }
}

// The history holds no more than the dump needs, and that much is reached:
// blocks that wait behind the first one's context while the input comes a
// byte at a time (the first match ends 15 bytes past a row's start plus n,
// so that the one behind it reaches back furthest), a long match right
// after a refill with a match in its context, and a slow pipe of uneven
// reads; rows and whole matches alike.
TEST(HexDump, HistoryHoldsWhatTheWaitingBlocksNeed) {
  std::string groups = "41";
  for (int k = 0; k < 60; ++k) groups += "**";
  groups += "43";
  struct Case {
    std::string name;
    std::string pattern;
    int max_group;
    std::vector<std::uint8_t> data;
    std::vector<int> contexts;
    std::vector<std::size_t> pieces;
    std::size_t capacity;
  };
  std::vector<Case> cases;
  for (const int n : {0, 1, 2, 7, 8, 9, 15, 16, 17, 100, 4095, MAX_CONTEXT}) {
    // The first match ends at E = 16k + 15 + n; the next starts at E, and
    // more follow within the first one's context and rows.
    const auto context = static_cast<std::size_t>(n);
    const std::size_t end = 16 * (context / 16 + 4) + 15 + context;
    // Bytes that tell their offsets apart, so that a byte kept in the
    // wrong place shows.
    std::vector<std::uint8_t> data(end + 2 * context + 100);
    for (std::size_t at = 0; at < data.size(); ++at) {
      data[at] = static_cast<std::uint8_t>('a' + at % 23);
    }
    data[end - 1] = 'A';
    for (std::size_t at = end; at < end + context + 16; at += context / 3 + 1) data[at] = 'A';
    cases.push_back({"waiting blocks /C" + std::to_string(n), "41", 5, data, {n}, {1}, 48});
    cases.push_back({"waiting blocks, uneven reads /C" + std::to_string(n),
                     "41",
                     5,
                     data,
                     {n},
                     {1, 15, 16, 17, 2, 4096},
                     2 * SCAN_BUFFER_SIZE});
  }
  {
    // A match of 9002 bytes from just after the first refill, one more in
    // its context after it.
    std::string text = std::string(SCAN_BUFFER_SIZE + 1, 'x') + "A" + std::string(9000, 'B') + "C" +
                       std::string(100, 'x') + "AC" + std::string(6000, 'x');
    const std::vector<std::uint8_t> data(text.begin(), text.end());
    for (const std::vector<std::size_t>& pieces :
         {std::vector<std::size_t>{}, std::vector<std::size_t>{1, 4096, 7},
          std::vector<std::size_t>{SCAN_BUFFER_SIZE - 1}}) {
      cases.push_back({"long match after a refill, reads of " + std::to_string(pieces.size()),
                       groups,
                       200,
                       data,
                       {0, 1, 100, MAX_CONTEXT},
                       pieces,
                       2 * SCAN_BUFFER_SIZE});
    }
  }
  cases.push_back({"slow pipe",
                   "414243",
                   5,
                   mixed_bytes(3 * SCAN_BUFFER_SIZE + 5, 11),
                   {1, 17, 300, MAX_CONTEXT},
                   {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233},
                   2 * SCAN_BUFFER_SIZE});
  for (const Case& c : cases) {
    const std::string text(c.data.begin(), c.data.end());
    CompiledPattern pattern;
    compile_pattern(c.pattern, pattern);
    const std::vector<FoundMatch> matches = plain_scan(pattern, c.max_group, c.data, c.capacity);
    ASSERT_GE(matches.size(), 2U) << c.name;
    for (const int context : c.contexts) {
      SCOPED_TRACE(c.name + " /C" + std::to_string(context));
      std::string rows_out;
      LinesToText lines(rows_out);
      RowsToText rows(rows_out);
      auto storage = std::make_unique<DumpStorage>();
      DumpSink rows_sink(lines, rows, *storage, context, false);
      EXPECT_EQ(
          scan_in_pieces(c.pattern, c.max_group, c.data, c.capacity, c.pieces, rows_sink).status,
          ScanStatus::done);
      EXPECT_EQ(rows_out, expected_dump(text, matches, static_cast<std::size_t>(context)));
      std::string whole_out;
      std::string none;
      LinesToText no_lines(none);
      WholeToText whole(whole_out);
      DumpSink whole_sink(no_lines, whole, *storage, context);
      EXPECT_EQ(
          scan_in_pieces(c.pattern, c.max_group, c.data, c.capacity, c.pieces, whole_sink).status,
          ScanStatus::done);
      EXPECT_EQ(whole_out, expected_whole(text, matches, context));
    }
  }
}

// One row as it is shown: offset, two groups of eight, the ASCII column;
// the last row of an input may be short; the marker row ends at its last
// mark.
TEST(HexDump, RowLayout) {
  const std::uint8_t bytes[] = {0x4D, 0x5A, 0x90, 0x00, 0x20, 0x7E, 0x7F, 0x41,
                                0x0A, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x61};
  std::array<char, DUMP_ROWS_ROOM> out{};
  const struct {
    std::size_t count, from, to;
    std::uint64_t offset;
    const char* text;
  } cases[] = {
      {16, 0, 2, 0x1A0,
       "  0001A0  4D 5A 90 00 20 7E 7F 41  0A 00 00 00 FF FF 00 61  |MZ.. ~.A.......a|\n"
       "          ^^ ^^\n"},
      {16, 7, 9, 0x123456780,
       "  123456780  4D 5A 90 00 20 7E 7F 41  0A 00 00 00 FF FF 00 61  |MZ.. ~.A.......a|\n"
       "                                  ^^  ^^\n"},
      {3, 0, 0, 0x10, "  000010  4D 5A 90                                          |MZ.|\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::size_t length =
        format_dump_row(c.offset, bytes, c.count, c.from, c.to, false, out.data());
    EXPECT_EQ(std::string(out.data(), length), c.text);
  }
}

}  // namespace
}  // namespace dapt::testing
