// A set of sequences (/P) over a big file searched in chunks by several
// workers gives the lines, the counts per sequence and the total of the one
// front-to-back scan, whatever falls on the seams.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pattern/compiled_pattern.hpp"
#include "pattern/hex_string.hpp"
#include "platform/system_calls.hpp"
#include "print/print_match.hpp"
#include "print/set_chunk_output.hpp"
#include "scan/set_scan.hpp"
#include "search/big_file.hpp"
#include "support/run_binary.hpp"
#include "support/sanitized.hpp"
#include "support/tree_fixture.hpp"

namespace dapt::testing {
namespace {

// A set and the names its lines show: each sequence's text ("X:" first for
// the hex-string form).
struct Set {
  std::unique_ptr<SequenceSet> set = std::make_unique<SequenceSet>();
  std::vector<std::unique_ptr<HexString>> hex;
  std::vector<std::string> names;
  std::unique_ptr<std::atomic<bool>[]> matched;
  SetNames shown() const { return {names.data(), names.data(), matched.get()}; }
};

std::unique_ptr<Set> make_set(const std::vector<std::string>& texts, int max_group) {
  auto made = std::make_unique<Set>();
  for (const std::string& text : texts) {
    if (text.rfind("X:", 0) == 0) {
      made->hex.push_back(std::make_unique<HexString>());
      EXPECT_EQ(parse_hex_string(text.substr(2), *made->hex.back()).error, HexError::none);
      add_set_hex(*made->set, *made->hex.back());
    } else {
      CompiledPattern pattern;
      EXPECT_EQ(compile_pattern(text, pattern).status, CompileStatus::ok) << text;
      add_set_pattern(*made->set, pattern, max_group);
    }
    made->names.push_back(text);
  }
  EXPECT_TRUE(finish_sequence_set(*made->set));
  made->matched = std::make_unique<std::atomic<bool>[]>(texts.size());
  return made;
}

// The lines of the one pass, up to `limit` matches (0: all).
class Lines final : public MatchSink {
 public:
  Lines(const Set& set, std::uint64_t limit)
      : counts(set.names.size(), 0), set_(set), left_(limit != 0 ? limit : UINT64_MAX) {}
  bool match(std::uint64_t offset, std::uint32_t sequence, const std::uint8_t* bytes,
             std::size_t count) override {
    std::string line(MAX_REPORT_LINE + set_.names[sequence].size() + 2, '\0');
    line.resize(format_named_match_line(offset, set_.names[sequence], bytes, count, line.data()));
    text += line;
    ++counts[sequence];
    return --left_ != 0;
  }
  std::string text;
  std::vector<std::uint64_t> counts;

 private:
  const Set& set_;
  std::uint64_t left_;
};

struct Outcome {
  std::string lines;
  std::uint64_t count = 0;
  std::vector<std::uint64_t> counts;  // per sequence
  ScanStatus status = ScanStatus::done;
  int error = 0;
};

Outcome sequential(int fd, const Set& set, std::uint64_t limit = 0) {
  auto buffer = std::make_unique<ScanBuffer>();
  auto scratch = std::make_unique<SetScratch>();
  EXPECT_TRUE(start_set_scan(*set.set, *scratch));
  Lines lines(set, limit);
  EXPECT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  const ScanResult result = scan_set_file(fd, *set.set, *scratch, buffer->bytes, lines);
  // Stopped at the limit: the file is searched.
  const ScanStatus status = result.status == ScanStatus::stopped ? ScanStatus::done : result.status;
  return {lines.text, result.occurrence_count, lines.counts, status, result.error};
}

struct Split {
  std::uint64_t chunk = 0;
  std::uint64_t repair = 0;
  int workers = 4;
  std::int64_t size_change = 0;  // the size the split is made for, against the file's
  std::uint64_t limit = 0;       // /M
};

// `prefix` leads each line (a file's name among many).
Outcome chunked(int fd, const Set& set, const Split& split, std::uint64_t size,
                std::string_view prefix = {}) {
  const int out = memfd_create("dapt-big-set-out", 0);
  const SetLineChunkOutput output(set.shown(), prefix);
  const std::size_t sequences = set.names.size();
  const auto counts = std::make_unique<std::atomic<std::uint64_t>[]>(sequences);
  BigFileSearch search;
  search.fd = fd;
  search.size = static_cast<std::uint64_t>(static_cast<std::int64_t>(size) + split.size_change);
  search.workers = split.workers;
  search.set = set.set.get();
  search.sequence_counts = counts.get();
  search.output = &output;
  search.output_fd = out;
  search.chunk_size = split.chunk;
  search.repair_size = split.repair;
  search.limit = split.limit;
  const BigFileResult result = search_big_file(search);
  EXPECT_EQ(result.write_error, 0);
  Outcome outcome{file_text(out), result.occurrence_count, {}, result.status, result.error};
  for (std::size_t s = 0; s < sequences; ++s) outcome.counts.push_back(counts[s].load());
  ::close(out);
  return outcome;
}

void expect_same(const Outcome& got, const Outcome& expected, const std::string& label) {
  EXPECT_EQ(got.count, expected.count) << label;
  EXPECT_EQ(got.counts, expected.counts) << label;
  EXPECT_EQ(got.status, expected.status) << label;
  EXPECT_EQ(got.error, expected.error) << label;
  EXPECT_TRUE(got.lines == expected.lines) << label << "\nexpected:\n"
                                           << expected.lines.substr(0, 400) << "\ngot:\n"
                                           << got.lines.substr(0, 400);
}

void expect_split_same(const std::string& data, const std::vector<std::string>& texts,
                       int max_group, const Split& split, const std::string& label) {
  const auto set = make_set(texts, max_group);
  const int fd = memory_file(data);
  const Outcome expected = sequential(fd, *set, split.limit);
  const Outcome got = chunked(fd, *set, split, data.size());
  ::close(fd);
  expect_same(got, expected, label);
}

// Bytes over a small alphabet: short sequences match often, on every side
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

// One B, then `count` bytes of A: every match of AA starts at an odd
// offset, of AAA at 1 + 3k.
std::string odd_run(std::size_t count) {
  std::string data(count + 1, 'A');
  data[0] = 'B';
  return data;
}

std::string repeated(const std::string& text, std::size_t size) {
  std::string out;
  while (out.size() < size) out += text;
  out.resize(size);
  return out;
}

struct SeamCase {
  const char* name;
  std::string data;
  std::vector<std::string> sequences;
  int max_group;
  Split split;
};

TEST(BigSetFile, SeamCasesGiveTheOnePass) {
  const std::string zeros(64, '\0');
  std::string at_seam = zeros;  // AB ends exactly at the seam at 64, BC one byte past it
  at_seam.replace(62, 3, "ABC");
  std::string two_seams = zeros + zeros;  // A, 30 bytes, B: over the seams at 8, 16, 24, 32
  two_seams[5] = 'A';
  two_seams[36] = 'B';
  const std::vector<std::string> parities = {"4141", "414141", "41414141", "41"};
  const SeamCase cases[] = {
      {"ending at the seam and one byte past it",
       at_seam + zeros,
       {"4142", "4243"},
       5,
       {64, 8, 2, 0}},
      {"a match over four seams", two_seams, {"41**42", "00**41", "0000"}, 40, {8, 4, 4, 0}},
      {"overlapping sequences, each at its own parity", odd_run(5000), parities, 5, {64, 16, 4, 0}},
      {"parities, the repaired start as long as the chunk",
       odd_run(999),
       parities,
       5,
       {10, 10, 3, 0}},
      {"parities, a chunk of one byte", odd_run(300), parities, 5, {1, 1, 3, 0}},
      {"size a multiple of the chunk",
       repeated("ABCAB", 4096),
       {"4142", "??43", "4241"},
       5,
       {512, 64, 4, 0}},
      {"chunks of one byte", mixed(300, 1), {"41**42", "4142", "????", "42??41"}, 3, {1, 1, 3, 0}},
      {"file grew after it was looked at",
       mixed(5000, 2),
       {"4142", "41??43"},
       5,
       {256, 32, 4, -3000}},
      {"file shrank after it was looked at",
       mixed(5000, 3),
       {"41??43", "4343"},
       5,
       {256, 32, 4, 4000}},
      {"windows wider than the chunk",
       mixed(20000, 4),
       {"41**42**43", "43**41", "4242"},
       60,
       {100, 0, 4, 0}},
      {"hex strings",
       mixed(20000, 7),
       {"X:41 [1-6] 42 (43 | 41 41)", "X:41 [0-1] 41", "4142"},
       5,
       {333, 40, 4, 0}},
      {"hex strings of every form, pieces near the seams",
       mixed(20000, 8),
       {"X:41 2A 3F 42", "X:(41 42 | 43) ?? 00", "X:4? 42 [2] 41", "X:41 [1-4] 42 [0-2] 43",
        "X:~41 ~42 4?", "X:(00 | 43) [0-6] 41 41", "X:(41 (42 | 43) | 00 00) 43",
        "X:42 ~41 [1-] 43", "41**43"},
       5,
       {97, 13, 4, 0}},
      {"hex strings at their parities",
       odd_run(3000),
       {"X:41 [0-1] 41", "X:41 41 41"},
       5,
       {64, 16, 4, 0}},
      {"nothing can match", mixed(3001, 6), {"41**42", "41**43"}, -5, {64, 8, 4, 0}},
  };
  for (const SeamCase& c : cases)
    expect_split_same(c.data, c.sequences, c.max_group, c.split, c.name);
}

TEST(BigSetFile, ManySetsAndChunkSizes) {
  const std::string data = mixed(6000, 11);
  const std::vector<std::vector<std::string>> sets = {
      {"41", "4142", "414141"},
      {"41**42", "41**41**41", "41??42", "????"},
      {"X:41 [0-3] 42", "4141", "42"},
  };
  for (std::size_t k = 0; k < sets.size(); ++k) {
    for (const std::uint64_t chunk : {1, 2, 3, 5, 17, 64, 1000}) {
      for (const std::uint64_t repair : {1, 4, 64}) {
        expect_split_same(data, sets[k], 5, {chunk, repair, 3, 0},
                          "set " + std::to_string(k) + " chunk " + std::to_string(chunk) +
                              " repair " + std::to_string(repair));
      }
    }
  }
}

// A limit of matches over all the sequences together (/M): met in the first
// chunk, in a later one, in its repaired start, in a chunk scanned again
// because its guess did not line up, or never.
TEST(BigSetFile, LimitOverAllSequences) {
  const std::string data = mixed(8000, 12);
  const std::vector<std::string> texts = {"4142", "41??42", "4343"};
  const std::vector<std::string> parities = {"4141", "414141"};
  for (const std::uint64_t limit : {1, 2, 7, 100, 555, 1000000}) {
    for (const std::uint64_t chunk : {3, 64, 500}) {
      const std::string label =
          "limit " + std::to_string(limit) + " chunk " + std::to_string(chunk);
      expect_split_same(data, texts, 5, {chunk, 16, 4, 0, limit}, label);
      expect_split_same(odd_run(3000), parities, 5, {chunk, 16, 4, 0, limit}, "parity " + label);
    }
  }
}

// Lines led by a file's name, one that fits a reserve with its line and
// one that does not.
TEST(BigSetFile, LinesLedByAPrefix) {
  const std::string data = mixed(3000, 13);
  const std::vector<std::string> texts = {"4142", "43**41"};
  for (const std::string& prefix : {std::string("fw/boot.img:"), std::string(70000, 'p') + ":"}) {
    const auto set = make_set(texts, 5);
    const int fd = memory_file(data);
    Outcome expected = sequential(fd, *set);
    const Outcome got = chunked(fd, *set, {200, 16, 4, 0, 0}, data.size(), prefix);
    ::close(fd);
    std::string led;
    for (std::size_t at = 0; at < expected.lines.size();) {
      const std::size_t end = expected.lines.find('\n', at) + 1;
      led += prefix + expected.lines.substr(at, end - at);
      at = end;
    }
    expected.lines = led;
    expect_same(got, expected, "prefix of " + std::to_string(prefix.size()));
  }
}

// Reads of the file under test fail from `fail_at` on; reads that cross it
// come short. Some reads in [slow_from, slow_to) are slow.
int failing_fd = -1;
std::uint64_t fail_at = UINT64_MAX;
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

ssize_t slow_pread(int fd, void* buffer, std::size_t count, off_t at) {
  const auto offset = static_cast<std::uint64_t>(at);
  if (offset >= slow_from && offset < slow_to && slow_reads.fetch_add(1) < 3) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  return ::pread(fd, buffer, count, at);
}

class BigSetFileFaults : public ::testing::Test {
 protected:
  void TearDown() override { platform::reset_system_calls(); }
};

TEST_F(BigSetFileFaults, ReadErrorEndsTheLinesAtItsPlace) {
  const std::string data = mixed(20000, 21);
  const auto set = make_set({"41**42", "4343", "42??41"}, 5);
  for (const std::uint64_t at : {std::uint64_t{0}, std::uint64_t{5}, std::uint64_t{4095},
                                 std::uint64_t{4096}, std::uint64_t{4100}, std::uint64_t{13333}}) {
    const int fd = memory_file(data);
    failing_fd = fd;
    fail_at = at;
    platform::system_calls().read = failing_read;
    platform::system_calls().pread = failing_pread;
    const Outcome expected = sequential(fd, *set);
    const Outcome got = chunked(fd, *set, {1024, 64, 4, 0}, data.size());
    platform::reset_system_calls();
    ::close(fd);
    EXPECT_EQ(expected.status, ScanStatus::read_failed);
    expect_same(got, expected, "read failing at " + std::to_string(at));
  }
}

// More chunks than the queue and the rings hold, each full of lines (its
// guess fills its ring and waits), the guesses at the wrong parity for
// some sequences, and one chunk slow to read: the lines come out whole and
// in order.
TEST_F(BigSetFileFaults, FloodOfLinesWithOneSlowChunk) {
  const auto set = make_set({"4141", "414141"}, 5);
  const std::string data = odd_run(std::size_t{3} << 18);
  const int fd = memory_file(data);
  slow_from = std::uint64_t{5} * 65537 + 1;
  slow_to = std::uint64_t{6} * 65537;
  slow_reads = 0;
  platform::system_calls().pread = slow_pread;
  const Outcome expected = sequential(fd, *set);
  const Outcome got = chunked(fd, *set, {65537, 4096, 4, 0}, data.size());
  platform::reset_system_calls();
  ::close(fd);
  expect_same(got, expected, "flood");
  // Guesses that line up, many chunks and few lines each.
  expect_split_same(mixed(std::size_t{1} << 20, 31), {"41??41", "4242", "X:43 [0-2] 43"}, 5,
                    {4099, 128, 6, 0}, "mixed, many chunks");
}

// The tool itself on a file big enough to be split: the default and /J3
// give /J1's lines, counts, JSON lines and summary.
TEST(BigSetFileCli, SplitRunEqualsTheOnePass) {
  char path[] = "/tmp/dapt-big-set-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string data = mixed(std::size_t{9} << 20, 41);
  const std::string magic = "MZPE";
  std::copy(magic.begin(), magic.end(),
            data.begin() + static_cast<std::ptrdiff_t>(data.size() / 3 * 2));
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fd);
  char sequences[] = "/tmp/dapt-big-set-seq-XXXXXX";
  const int sfd = mkstemp(sequences);
  ASSERT_GE(sfd, 0);
  const std::string lines =
      "ab: 41424341\npe: 4D5A5045\ngap: 4142**4343\nnone: 4D4D4D4D\n41??4343\n";
  ASSERT_EQ(::write(sfd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  ::close(sfd);
  const std::vector<std::vector<std::string>> forms = {{},
                                                       {"/N"},
                                                       {"/O"},
                                                       {"/N", "/O"},
                                                       {"/M90000"},
                                                       {"/N", "/M90000"},
                                                       {"/O", "/M3"},
                                                       {"/C2", "/M50"}};
  for (const std::vector<std::string>& form : forms) {
    const std::string label = form.empty() ? "lines" : form[0] + (form.size() > 1 ? form[1] : "");
    std::vector<std::string> one_args = form;
    for (const char* arg :
         {"/P", static_cast<const char*>(path), static_cast<const char*>(sequences)})
      one_args.emplace_back(arg);
    one_args.insert(one_args.begin(), "/J1");
    const RunOutcome one = run_dapt(one_args);
    EXPECT_EQ(one.status, 0) << label;
    for (const char* workers : {"/J3", "/J16"}) {
      std::vector<std::string> args = one_args;
      args[0] = workers;
      const RunOutcome many = run_dapt(args);
      EXPECT_EQ(many.status, 0) << label << " " << workers;
      EXPECT_EQ(many.err, one.err) << label << " " << workers;
      EXPECT_TRUE(many.out == one.out) << label << " " << workers;
    }
  }
  // K counts the sequences with a kept match: every one but "none".
  EXPECT_NE(run_dapt({"/J3", "/P", path, sequences}).err.find(" of 4 of 5 sequences found."),
            std::string::npos);
  ::unlink(path);
  ::unlink(sequences);
}

constexpr long SET_PEAK_BOUND_KIB = 64L * 1024;

// 100,000 sequences over a file split between sixteen workers stay under
// 64 MiB at their peak, plain and as hex strings, with counts and with
// every line: no worker keeps anything for each sequence but a bit, and a
// split's chunks take their thread's one scratch. The lines are /J1's.
TEST(BigSetFileMemory, HundredThousandSequencesOverASplitFile) {
  if (SANITIZED) GTEST_SKIP() << "the sanitizers' memory is not the tool's";
  const TempDir dir;
  std::mt19937 rnd(100000);
  std::string plain;
  std::string hex;
  std::string data((std::size_t{24} << 20), '\0');
  for (char& byte : data) byte = static_cast<char>(rnd());
  for (int s = 0; s < 100000; ++s) {
    std::string bytes(8 + rnd() % 9, '\0');
    for (char& byte : bytes) byte = static_cast<char>(rnd());
    char pair[4];
    std::string text;
    std::string string = "{";
    for (std::size_t k = 0; k < bytes.size(); ++k) {
      std::snprintf(pair, sizeof pair, "%02X", static_cast<unsigned char>(bytes[k]));
      text += pair;
      string += k == 3 ? std::string(" ( ") + pair + " | 5A )" : std::string(" ") + pair;
    }
    plain += text + "\n";
    hex += string + " }\n";
    // Every hundredth sequence somewhere in the file.
    if (s % 100 == 0) data.replace(rnd() % (data.size() - bytes.size()), bytes.size(), bytes);
  }
  const std::string file = dir.write_file("data", data);
  const std::string plain_file = dir.write_file("plain", plain);
  const std::string hex_file = dir.write_file("hex", hex);
  // A child's peak counts what it shared with this process before its exec.
  std::string().swap(data);
  std::string().swap(plain);
  std::string().swap(hex);
  const std::vector<std::vector<std::string>> cases = {{"/N", "/P", file, plain_file},
                                                       {"/P", file, plain_file},
                                                       {"/N", "/X", "/P", file, hex_file},
                                                       {"/X", "/P", file, hex_file}};
  for (const std::vector<std::string>& args : cases) {
    const std::string label = args[0] + " " + args.back();
    std::vector<std::string> many = args;
    many.insert(many.begin(), "/J16");
    const RunOutcome split = run_dapt(many);
    many[0] = "/J1";
    const RunOutcome one = run_dapt(many);
    EXPECT_EQ(split.status, 0) << label << ": " << split.err;
    EXPECT_EQ(split.err, one.err) << label;
    EXPECT_TRUE(split.out == one.out) << label;
    EXPECT_NE(one.err.find("sequences found"), std::string::npos) << label << ": " << one.err;
    EXPECT_LT(split.peak_rss_kib, SET_PEAK_BOUND_KIB) << label;
  }
}

// A write that fails in a split set gets its message, as in the one pass.
TEST(BigSetFileCli, AFailedWriteIsReportedAsInTheOnePass) {
  TempDir dir;
  const std::string path = dir.write_file("big.bin", repeated("..MZ", std::size_t{9} << 20));
  const std::string sequences = dir.write_file("s.txt", "mz: 4D5A\n");
  RunOptions options;
  options.stdout_path = "/dev/full";
  for (const char* workers : {"/J1", "/J4"}) {
    for (const char* form : {"/R5", "/O"}) {
      const RunOutcome run = run_dapt({workers, form, "/P", path, sequences}, options);
      EXPECT_EQ(run.err, "DAPT: cannot write output: No space left on device.\n")
          << workers << " " << form;
      EXPECT_EQ(run.status, 1) << workers << " " << form;
      const RunOutcome test = run_dapt({"/T", workers, form, "/P", path, sequences}, options);
      EXPECT_EQ(test.err, run.err) << workers << " " << form;
      EXPECT_EQ(test.status, 2) << workers << " " << form;
    }
  }
}

}  // namespace
}  // namespace dapt::testing

namespace dapt::testing {
namespace {

// A set of one hex string, whose filter has one literal or a few alike
// (GIF87a, GIF89a): its lines are the argument's with the name after the
// offset, in one pass and split, over a flood of near misses with matches
// planted among them.
TEST(BigSetFileCli, OneLineSetGivesTheArgumentsLines) {
  char path[] = "/tmp/dapt-big-set-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string data = mixed(std::size_t{9} << 20, 25);
  const std::string near = "GIF8xaGIF8a7GIF9\xFF\xD8\xFF\xE1..JFIF";
  for (std::size_t at = std::size_t{3} << 20; at + near.size() < (std::size_t{5} << 20);
       at += near.size()) {
    std::copy(near.begin(), near.end(), data.begin() + static_cast<std::ptrdiff_t>(at));
  }
  const char* magics[] = {"GIF87a", "GIF89a", "\xFF\xD8\xFF\xE0..JFIF", "\xFF\xD8\xFF\xDB",
                          "\xFF\xD8\xFF\xE1..Exif"};
  for (std::size_t k = 0; k < 400; ++k) {
    const std::string magic = magics[k % 5];
    const std::size_t at = (k * 2654435761u) % (data.size() - 16);
    std::copy(magic.begin(), magic.end(), data.begin() + static_cast<std::ptrdiff_t>(at));
  }
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fd);
  const std::vector<std::vector<std::string>> cases = {
      {"/X", R"({ "GIF8" ( 37 | 39 ) 61 })"},
      {"/X", R"({ FF D8 FF ( E0 ?? ?? "JFIF" | E1 ?? ?? "Exif" | DB ) })"},
      {"/X", R"({ "GIF8" ( 37 | 39 | 37 61 | 38 ) })"},
      {"47494638"}};
  for (const std::vector<std::string>& c : cases) {
    const std::string& sequence = c.back();
    char sequences[] = "/tmp/dapt-big-set-seq-XXXXXX";
    const int sfd = mkstemp(sequences);
    ASSERT_GE(sfd, 0);
    const std::string line = sequence + "\n";
    ASSERT_EQ(::write(sfd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(sfd);
    std::vector<std::string> argument = {"/J1"};
    argument.insert(argument.end(), c.begin(), c.end() - 1);
    argument.push_back(path);
    argument.push_back(sequence);
    const RunOutcome alone = run_dapt(argument);
    ASSERT_EQ(alone.status, 0) << sequence;
    std::string named;
    for (std::size_t from = 0; from < alone.out.size();) {
      const std::size_t end = alone.out.find('\n', from);
      const std::size_t colon = alone.out.find(": ", from);
      named += alone.out.substr(from, colon + 2 - from) + sequence + ": " +
               alone.out.substr(colon + 2, end + 1 - colon - 2);
      from = end + 1;
    }
    EXPECT_GT(alone.out.size(), 1000u) << sequence;
    for (const char* workers : {"/J1", "/J16"}) {
      std::vector<std::string> set_args = {workers};
      set_args.insert(set_args.end(), c.begin(), c.end() - 1);
      for (const char* arg :
           {"/P", static_cast<const char*>(path), static_cast<const char*>(sequences)}) {
        set_args.emplace_back(arg);
      }
      const RunOutcome set = run_dapt(set_args);
      EXPECT_EQ(set.status, 0) << sequence << " " << workers;
      EXPECT_TRUE(set.out == named) << sequence << " " << workers;
    }
    ::unlink(sequences);
  }
  ::unlink(path);
}

}  // namespace
}  // namespace dapt::testing
