// The set scan against the separate runs of its sequences, merged.
#include "scan/set_scan.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pattern/compiled_pattern.hpp"
#include "pattern/hex_string.hpp"
#include "platform/system_calls.hpp"
#include "support/hex_reference.hpp"
#include "support/set_reference.hpp"

namespace dapt::testing {
namespace {

std::vector<SetMember> plain_members(const std::vector<std::string>& texts, int max_group) {
  std::vector<SetMember> members(texts.size());
  for (std::size_t s = 0; s < texts.size(); ++s) {
    compile_pattern(texts[s], members[s].pattern);
    members[s].max_group = max_group;
  }
  return members;
}

std::vector<std::uint8_t> bytes_of(const std::string& text) {
  return {text.begin(), text.end()};
}

void expect_same_as_separate(std::span<const SetMember> members, std::span<const std::uint8_t> data,
                             Matcher matcher, const std::string& what) {
  const auto set = std::make_unique<SequenceSet>();
  build_set(members, *set);
  const RealSetScan real = real_set_scan(*set, data);
  const std::vector<SetHit> expected = separate_runs_merged(members, data, matcher);
  EXPECT_EQ(real.result.status, ScanStatus::done) << what;
  EXPECT_EQ(real.result.occurrence_count, real.hits.size()) << what;
  ASSERT_EQ(real.hits.size(), expected.size()) << what;
  for (std::size_t h = 0; h < expected.size(); ++h) {
    ASSERT_EQ(real.hits[h], expected[h])
        << what << ": hit " << h << " at offset " << expected[h].offset << " of sequence "
        << expected[h].sequence;
  }
}

TEST(SetScan, EachSequenceAsIfAlone) {
  // Anchors at different distances from their starts, a sequence whose
  // matches overlap another's, one without a literal, a duplicate, a group
  // at the end, and one that fits no window.
  const std::vector<std::string> texts = {"4142",   "????41", "41",   "??4142", "4142",
                                          "41**43", "????",   "42**", "**43",   "414141"};
  const std::string data = "AAABABCxxAB" + std::string(30, 'A') + "BCAxC" + "ABABAB";
  for (const int max_group : {0, 2, 5}) {
    expect_same_as_separate(plain_members(texts, max_group), bytes_of(data), Matcher::reference,
                            "max_group " + std::to_string(max_group));
  }
  // A window smaller than the sequence matches nowhere.
  expect_same_as_separate(plain_members({"41**42", "41"}, -3), bytes_of(data), Matcher::reference,
                          "negative max_group");
}

TEST(SetScan, OrderAtOneOffsetIsTheSetsOrder) {
  const std::vector<std::string> texts = {"??42", "41", "4142", "41??"};
  const auto set = std::make_unique<SequenceSet>();
  build_set(plain_members(texts, 5), *set);
  const std::vector<std::uint8_t> data = bytes_of("xAB");
  const RealSetScan real = real_set_scan(*set, data);
  const std::vector<SetHit> expected = {{1, 0, 2}, {1, 1, 1}, {1, 2, 2}, {1, 3, 2}};
  EXPECT_EQ(real.hits, expected);
}

// Random sets over random data, across buffer refills: data of a few
// letters so that matches are many, sequences with "??", groups and "=c".
TEST(SetScan, RandomSetsMatchTheSeparateRuns) {
  std::mt19937 random(1234);
  const std::vector<std::string> pieces = {"41", "42", "43", "00", "??", "**", "=A", "=B"};
  const std::vector<std::string> hex_texts = {"41 [0-3] (42 | 43)", "(41 42 | 43) ?? 41",
                                              "42 ~41 [1-] 43", "4? 42 [2] 41",
                                              "41 [1-4] 42 [0-2] 43"};
  std::vector<std::unique_ptr<HexString>> hex;
  for (const std::string& text : hex_texts) {
    hex.push_back(std::make_unique<HexString>());
    ASSERT_EQ(parse_hex_string(text, *hex.back()).error, HexError::none) << text;
  }
  for (int round = 0; round < 60; ++round) {
    const int max_group = static_cast<int>(random() % 12);
    // Sets of more than 32 sequences choose their literals otherwise.
    const bool many = round % 5 == 1;
    const std::size_t count = many ? 33 + random() % 60 : 1 + random() % 20;
    // The hex reference tries every length at every start: small data only.
    const bool large = round % 4 == 0 || many;
    std::vector<SetMember> members(count);
    for (SetMember& member : members) {
      if (!large && random() % 6 == 0) {
        member.hex = hex[random() % hex.size()].get();
        continue;
      }
      std::string text;
      const std::size_t pairs = 1 + random() % (many ? 12 : 6);
      for (std::size_t p = 0; p < pairs; ++p) text += pieces[random() % pieces.size()];
      compile_pattern(text, member.pattern);
      member.max_group = max_group;
    }
    std::vector<std::uint8_t> data(large ? 45000 + random() % 1000 : random() % 600);
    for (std::uint8_t& byte : data) byte = static_cast<std::uint8_t>("ABCA\0"[random() % 5]);
    expect_same_as_separate(members, data, large ? Matcher::production : Matcher::reference,
                            "round " + std::to_string(round));
  }
}

// Hex strings over data larger than the buffer, against their own runs.
TEST(SetScan, HexStringsAcrossRefills) {
  const std::vector<std::string> texts = {"41 [0-3] (42 | 43)", "42 ~41 [1-] 43",
                                          "41 [1-40] 42 [0-2] 43", "41 42"};
  std::vector<std::unique_ptr<HexString>> hex;
  std::vector<SetMember> members(texts.size());
  for (std::size_t s = 0; s < texts.size(); ++s) {
    hex.push_back(std::make_unique<HexString>());
    ASSERT_EQ(parse_hex_string(texts[s], *hex.back()).error, HexError::none);
    members[s].hex = hex.back().get();
  }
  std::mt19937 random(99);
  std::vector<std::uint8_t> data(60000);
  for (std::uint8_t& byte : data) byte = static_cast<std::uint8_t>("ABCxxxxx"[random() % 8]);
  const auto set = std::make_unique<SequenceSet>();
  build_set(members, *set);
  const RealSetScan real = real_set_scan(*set, data);
  std::vector<SetHit> expected;
  for (std::size_t s = 0; s < texts.size(); ++s) {
    for (const HexHit& hit : real_hex_scan(*hex[s], data).hits) {
      expected.push_back({hit.offset, static_cast<std::uint32_t>(s), hit.length});
    }
  }
  std::stable_sort(expected.begin(), expected.end(), [](const SetHit& a, const SetHit& b) {
    return a.offset != b.offset ? a.offset < b.offset : a.sequence < b.sequence;
  });
  EXPECT_EQ(real.hits.size(), expected.size());
  EXPECT_TRUE(real.hits == expected);
}

std::string repeated(const std::string& piece, int times) {
  std::string text;
  for (int k = 0; k < times; ++k) text += piece;
  return text;
}

// Sequences of many groups over repetitive data, with windows up to the
// widest: every stretch of a sequence keeps what it knows of its fits from
// candidate to candidate and across refills, and the matches stay those of
// the sequence's own run.
TEST(SetScan, ManyGroupsOverRepetitiveData) {
  const std::vector<std::string> texts = {
      "41" + repeated("**42", 20) + "**43",  // every stretch fits but the last, rarely
      "41" + repeated("**42", 20),
      "41**42**42????43",
      "**41**43",  // no literal before its first group
      "41**42**",  // a trailing group
      "41**??42**??**43??",
      "4142**4142**41424143",
      "41??**????**42**??",
  };
  struct Data {
    const char* what;
    std::string bytes;
  };
  std::string sparse(50000, 'A');
  for (std::size_t at = 7; at < sparse.size(); at += 997) sparse[at] = 'B';
  for (std::size_t at = 12001; at < sparse.size(); at += 10007) sparse[at] = 'C';
  std::string runs = repeated("AB", 20000);
  runs[25000] = 'C';
  runs[39990] = 'C';
  const Data inputs[] = {
      {"AB repeated, two Cs", runs},
      {"A with sparse B and C", sparse},
      {"ABC runs", repeated("AAB", 3000) + repeated("ABC", 3000) + repeated("AB", 9000)},
  };
  for (const Data& input : inputs) {
    for (const int max_group : {0, 3, 200}) {
      expect_same_as_separate(plain_members(texts, max_group), bytes_of(input.bytes),
                              Matcher::production,
                              std::string(input.what) + ", max_group " + std::to_string(max_group));
    }
  }
}

// A part scanned again after a later part (as a caller that splits a file
// may): what the stretches knew of the later bytes does not answer the
// earlier questions.
TEST(SetScan, PartScannedAgainGivesTheSameMatches) {
  const std::vector<std::string> texts = {"41**42**43", "**42**43", "43**41"};
  const auto set = std::make_unique<SequenceSet>();
  build_set(plain_members(texts, 8), *set);
  std::string data = repeated("AxxB", 40) + "C" + repeated("xAxBx", 30) + "C";
  const std::vector<std::uint8_t> bytes = bytes_of(data);
  class Collect final : public MatchSink {
   public:
    bool match(std::uint64_t offset, std::uint32_t sequence, const std::uint8_t* /*bytes*/,
               std::size_t count) override {
      hits.push_back({offset, sequence, count});
      return true;
    }
    std::vector<SetHit> hits;
  };
  const auto scratch = std::make_unique<SetScratch>();
  ASSERT_TRUE(start_set_scan(*set, *scratch));
  const auto n = static_cast<std::ptrdiff_t>(bytes.size());
  Collect first;
  (void)scan_set_block(*set, *scratch, bytes.data(), n, 0, n, 0, first);
  // No sequence marked, as before any match; the fits stay.
  for (SetMark& mark : scratch->marks) mark = SetMark{NO_MARK, {0, 0}};
  scratch->mark_count = 0;
  std::fill(scratch->dense.begin(), scratch->dense.end(), 0);
  Collect again;
  (void)scan_set_block(*set, *scratch, bytes.data(), n, 0, n, 0, again);
  EXPECT_EQ(again.hits, first.hits);
  const std::vector<SetHit> expected =
      separate_runs_merged(plain_members(texts, 8), bytes, Matcher::production);
  EXPECT_EQ(first.hits, expected);
}

std::size_t read_piece = 0;
ssize_t short_read(int fd, void* buffer, std::size_t count) {
  return ::read(fd, buffer, read_piece == 0 ? count : std::min(count, read_piece));
}

// A sink that shows the bytes after its matches: checks, at each match,
// that the bytes it asked for after the match have arrived (or the input
// has ended), and that the bytes from where the scan said it may drop
// them up to the match's end lie in place, as in the file.
class HeldBytesSink final : public MatchSink {
 public:
  HeldBytesSink(std::size_t after, const std::vector<std::uint8_t>& data)
      : MatchSink(true, after), data_(data) {}
  bool held(std::uint64_t offset, const std::uint8_t* bytes, std::size_t done, std::size_t count,
            bool end) override {
    EXPECT_GE(offset + done, kept_) << "the place it may drop bytes before went back";
    EXPECT_TRUE(
        std::equal(bytes, bytes + count, data_.begin() + static_cast<std::ptrdiff_t>(offset)));
    kept_ = offset + done;
    view_end_ = offset + count;
    ended_ = ended_ || end;
    return true;
  }
  bool match(std::uint64_t offset, std::uint32_t sequence, const std::uint8_t* bytes,
             std::size_t count) override {
    const std::uint64_t end = offset + count;
    EXPECT_TRUE(ended_ || view_end_ >= end + bytes_after())
        << "match at " << offset << " ends at " << end << ", bytes held up to " << view_end_;
    EXPECT_GE(offset, kept_);
    const std::uint8_t* from = bytes - (offset - kept_);
    EXPECT_TRUE(std::equal(from, bytes + count, data_.begin() + static_cast<std::ptrdiff_t>(kept_)))
        << "match at " << offset;
    hits.push_back({offset, sequence, count});
    return true;
  }
  std::vector<SetHit> hits;

 private:
  const std::vector<std::uint8_t>& data_;
  std::uint64_t kept_ = 0;
  std::uint64_t view_end_ = 0;
  bool ended_ = false;
};

// A sink that asks for the bytes after its matches gets them before each
// match is reported, through reads of any size, and the same matches.
TEST(SetScan, HeldBytesCoverWhatASinkAsksFor) {
  const std::vector<std::string> texts = {"41**42**43", "4142", "??43", "43**", "414141"};
  std::mt19937 random(7);
  std::vector<std::uint8_t> data(50000);
  for (std::uint8_t& byte : data) byte = static_cast<std::uint8_t>("ABCxx"[random() % 5]);
  const auto set = std::make_unique<SequenceSet>();
  build_set(plain_members(texts, 50), *set);
  const std::vector<SetHit> expected = real_set_scan(*set, data).hits;
  ASSERT_FALSE(expected.empty());
  const int fd = memfd_create("dapt-held", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  for (const std::size_t piece :
       {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{4097}}) {
    for (const std::size_t after : {std::size_t{0}, std::size_t{16}, std::size_t{4112}}) {
      SCOPED_TRACE("reads of " + std::to_string(piece) + ", " + std::to_string(after) + " after");
      lseek(fd, 0, SEEK_SET);
      read_piece = piece;
      platform::system_calls().read = short_read;
      const auto buffer = std::make_unique<ScanBuffer>();
      const auto scratch = std::make_unique<SetScratch>();
      ASSERT_TRUE(start_set_scan(*set, *scratch));
      HeldBytesSink sink(after, data);
      const ScanResult result = scan_set_file(fd, *set, *scratch, buffer->bytes, sink);
      platform::reset_system_calls();
      EXPECT_EQ(result.status, ScanStatus::done);
      EXPECT_EQ(sink.hits, expected);
    }
  }
  close(fd);
}

// Many sequences, every one matching all over the data: the chunks of
// candidates shrink and the output stays in order.
TEST(SetScan, FloodOfManySequences) {
  std::vector<std::string> texts;
  texts.reserve(300);
  for (int s = 0; s < 300; ++s) texts.push_back(s % 3 == 0 ? "00" : s % 3 == 1 ? "??00" : "0000");
  const std::vector<std::uint8_t> data(30000, 0);
  expect_same_as_separate(plain_members(texts, 5), data, Matcher::production, "flood");
}

// A thread keeps where sequences may match again only for those near its
// scan: thousands matched in each chunk make its table grow or give way
// to words for every sequence, and thousands of failed candidates that
// pass over more than their start fill it past the room kept for them.
// Whichever way, the matches are the separate runs'.
TEST(SetScan, ManySequencesMarkedAtOnce) {
  std::mt19937 rnd(64);
  const auto pair = [&rnd] {
    static const char* const digits = "0123456789ABCDEF";
    return std::string("4") + digits[rnd() % 16];
  };
  struct Case {
    const char* what;
    int sequences;
    int pairs_before_group;  // 0: no group
    int pairs;
  };
  for (const Case c :
       {Case{"words for every sequence", 2000, 0, 3}, Case{"a table that grows", 40000, 0, 4},
        Case{"failed candidates", 20000, 2, 4}}) {
    std::vector<std::string> texts;
    for (int s = 0; s < c.sequences; ++s) {
      std::string text;
      for (int k = 0; k < c.pairs; ++k)
        text += (k == c.pairs_before_group && k != 0 ? "**" : "") + pair();
      texts.push_back(text);
    }
    std::vector<std::uint8_t> data(8192);
    for (std::uint8_t& byte : data) byte = static_cast<std::uint8_t>(0x40 + rnd() % 16);
    expect_same_as_separate(plain_members(texts, 48), data, Matcher::production, c.what);
  }
}

// Dozens of hits a byte from literals at different distances from their
// sequences' starts: a chunk stops collecting them part way and ends at its
// last start whose hits are all in; the next chunk carries on from there
// and no match is lost, doubled or out of order.
TEST(SetScan, ChunksCutShortByManyHits) {
  std::mt19937 rnd(11);
  const char* const bytes[] = {"41", "42", "43"};
  std::vector<std::string> texts;
  for (int s = 0; s < 240; ++s) {
    std::string text;
    for (int k = static_cast<int>(rnd() % 24); k > 0; --k) text += "??";  // the literal's distance
    text += bytes[rnd() % 3];
    for (int k = static_cast<int>(rnd() % 4); k > 0; --k)
      text += std::string("**") + bytes[rnd() % 3];
    texts.push_back(text);
  }
  std::vector<std::uint8_t> data(60000);
  for (std::uint8_t& byte : data) byte = static_cast<std::uint8_t>('A' + rnd() % 3);
  for (const int max_group : {0, 6}) {
    expect_same_as_separate(plain_members(texts, max_group), data, Matcher::production,
                            "max_group " + std::to_string(max_group));
  }
}

// A file in memory holding `data`.
int memory_file(std::span<const std::uint8_t> data) {
  const int fd = memfd_create("dapt-set-range", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  return fd;
}

class HitList final : public MatchSink {
 public:
  bool match(std::uint64_t offset, std::uint32_t sequence, const std::uint8_t* /*bytes*/,
             std::size_t count) override {
    hits.push_back({offset, sequence, count});
    return true;
  }
  std::vector<SetHit> hits;
};

// The reads by offset: the largest, and the end of the furthest.
std::atomic<std::size_t> largest_read{0};
std::atomic<std::uint64_t> furthest_read{0};

ssize_t watched_pread(int fd, void* buffer, std::size_t count, off_t at) {
  if (count > largest_read) largest_read = count;
  const auto end = static_cast<std::uint64_t>(at) + count;
  if (end > furthest_read) furthest_read = end;
  return ::pread(fd, buffer, count, at);
}

// The file scanned as consecutive ranges cut at `cuts`, each from the state
// the one before left at its stop, in a scratch of its own: the hits of the
// one pass. Each range reads by offset no more than 10240 bytes at a time
// and nothing past what its last candidate's window takes.
void expect_chained_ranges_equal_one_pass(const SequenceSet& set,
                                          std::span<const std::uint8_t> data,
                                          const std::vector<std::uint64_t>& cuts,
                                          const std::string& what) {
  const RealSetScan one = real_set_scan(set, data);
  const int fd = memory_file(data);
  const auto buffer = std::make_unique<ScanBuffer>();
  std::vector<SetBlocking> state;
  HitList chained;
  std::uint64_t occurrences = 0;
  platform::system_calls().pread = watched_pread;
  for (std::size_t r = 0; r <= cuts.size(); ++r) {
    const std::uint64_t from = r == 0 ? 0 : cuts[r - 1];
    const std::uint64_t stop = r == cuts.size() ? UINT64_MAX : cuts[r];
    const auto scratch = std::make_unique<SetScratch>();
    ASSERT_TRUE(start_set_scan(set, *scratch));
    resume_set_scan(*scratch, state);
    largest_read = 0;
    furthest_read = 0;
    const ScanResult result =
        scan_set_file_range(fd, set, *scratch, buffer->bytes, chained, {from, stop});
    EXPECT_EQ(result.status, ScanStatus::done) << what;
    EXPECT_LE(largest_read.load(), SCAN_BUFFER_SIZE) << what;
    if (stop != UINT64_MAX) {
      EXPECT_LE(furthest_read.load(), stop + static_cast<std::uint64_t>(set.widest) - 1) << what;
      EXPECT_EQ(result.next, std::max(from, stop)) << what;
    }
    occurrences += result.occurrence_count;
    set_state_at(*scratch, std::max(from, stop == UINT64_MAX ? from : stop), state);
  }
  platform::reset_system_calls();
  ::close(fd);
  EXPECT_EQ(occurrences, one.hits.size()) << what;
  ASSERT_EQ(chained.hits.size(), one.hits.size()) << what;
  for (std::size_t h = 0; h < one.hits.size(); ++h) {
    ASSERT_EQ(chained.hits[h], one.hits[h]) << what << ": hit " << h;
  }
}

std::vector<std::uint64_t> cuts_every(std::uint64_t step, std::uint64_t size) {
  std::vector<std::uint64_t> cuts;
  for (std::uint64_t at = step; at < size; at += step) cuts.push_back(at);
  return cuts;
}

struct RangeCase {
  const char* name;
  std::vector<std::string> texts;
  int max_group;
  std::string data;
  std::vector<std::uint64_t> cuts;
};

// Ranges that start from the state carried over find what the one pass
// finds: matches that end at a cut, one byte past it, that run over two or
// more cuts, overlapping sequences whose matches cross the cuts at
// different parities.
TEST(SetScanRange, ChainedRangesGiveTheOnePass) {
  const std::string a_run(999, 'A');
  std::string spans = std::string(40, 'x');  // A, 30 bytes, B: over the cuts at 8, 16, 24, 32
  spans[3] = 'A';
  spans[34] = 'B';
  std::string mixed_data(70000, 'A');
  std::uint32_t state = 7;
  for (char& byte : mixed_data) {
    state = state * 1664525u + 1013904223u;
    byte = "ABC\0"[(state >> 24) % 4];
  }
  const RangeCase cases[] = {
      {"ending at a cut and one past it", {"4142", "??42"}, 5, "xxAByyyAB", {4, 8}},
      {"parities of 41 runs", {"4141", "414141", "41", "41414141"}, 5, a_run, cuts_every(7, 999)},
      {"even cuts", {"4141", "414141"}, 5, a_run, cuts_every(64, 999)},
      {"a match over four cuts", {"41**42", "78**78", "78"}, 40, spans, cuts_every(8, 40)},
      {"cuts of one byte",
       {"41**42", "4142", "????", "42??41"},
       3,
       mixed_data.substr(0, 500),
       cuts_every(1, 500)},
      {"an empty range", {"4141"}, 5, a_run.substr(0, 20), {5, 5, 5, 11}},
      {"over refills",
       {"41**42**43", "4141", "??00", "0041"},
       60,
       mixed_data,
       cuts_every(6007, 70000)},
  };
  for (const RangeCase& c : cases) {
    const auto set = std::make_unique<SequenceSet>();
    build_set(plain_members(c.texts, c.max_group), *set);
    expect_chained_ranges_equal_one_pass(*set, bytes_of(c.data), c.cuts, c.name);
  }
  // Hex strings: their pieces in the filter, their own confirm.
  std::vector<std::unique_ptr<HexString>> hex;
  std::vector<SetMember> members(3);
  const char* hex_texts[] = {"41 [0-3] (42 | 43)", "42 ~41 [1-] 43", "41 41"};
  for (std::size_t s = 0; s < members.size(); ++s) {
    hex.push_back(std::make_unique<HexString>());
    ASSERT_EQ(parse_hex_string(hex_texts[s], *hex.back()).error, HexError::none);
    members[s].hex = hex.back().get();
  }
  const auto set = std::make_unique<SequenceSet>();
  build_set(members, *set);
  expect_chained_ranges_equal_one_pass(*set, bytes_of(mixed_data.substr(0, 30000)),
                                       cuts_every(333, 30000), "hex strings");
}

// Where a literal begins in a run: its first 8 bytes hold no 4 in a row
// as common as zeros when some start avoids them, down to 4 bytes kept.
TEST(SetScan, LiteralsBeginWhereTheirFirstBytesAreRare) {
  struct Case {
    const char* run;
    std::size_t keep;
    std::size_t start;
  };
  const Case cases[] = {
      {"000000000000000000000000426F475F", 8, 12},  // zeros then rare bytes
      {"000000000000000000000000426F475F", 4, 12},
      {"5152535455565758595A", 8, 0},  // nothing to gain: the longest
      {"4142434445464748494A", 8, 1},  // 42 to 49 hold fewer common opcodes
      {"00000000000000000000", 8, 0},  // zeros alone
      {"41420000", 8, 0},              // shorter than kept: the whole run
      {"000000000000000000007E", 8, 7},
      {"000000004142434445464748", 8, 4},  // 8 bytes kept when they need not flood
      {"0000000000000000487E7E4A", 8, 8},
      {"00002A", 8, 1},  // found by 00 2A, not by 00 00 (the first two of 3 bytes)
      {"0000", 8, 0},
      {"FFFFFFFF0000000041424344454647", 8, 7},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> run;
    for (const char* at = c.run; at[0] != 0 && at[1] != 0; at += 2) {
      run.push_back(static_cast<std::uint8_t>(std::stoi(std::string(at, 2), nullptr, 16)));
    }
    EXPECT_EQ(literal_start(run.data(), run.size(), c.keep), c.start) << c.run << " " << c.keep;
  }
}

// What each hex string gives the filter: its pieces (bytes, least distance
// from the start, further distances), none for those tried at every start.
TEST(SetScan, HexStringsGiveTheFilterTheirPieces) {
  struct Case {
    const char* text;
    std::vector<std::string> pieces;  // "BYTES@OFFSET+SPAN"
  };
  const Case cases[] = {
      {"FF D8 FF (E0 ?? ?? 4A 46 49 46 | E1 ?? ?? 45 78 69 66 | DB)",
       {"FFD8FFE0@0+0", "FFD8FFE1@0+0", "FFD8FFDB@0+0"}},
      {"47 49 46 38 (37 | 39) 61", {"474946383761@0+0", "474946383961@0+0"}},
      {"41 2A 3F 42", {"412A3F42@0+0"}},
      {"4? 42 43 44", {"424344@1+0"}},
      {"(01 | 02 03) 2A 3F 2A 3F", {"2A3F2A3F@1+1"}},
      {"(4D 5A | 5A 4D) ?? ?? 00 00", {"4D5A@0+0", "5A4D@0+0"}},
      {"?? ?? 4?", {}},
      {"~00 ~FF", {}},
      {"4? [20-40] 41 42 43 44", {"41424344@21+20"}},
      {"4? [0-300] 41 42 43 44", {}},
      {"4? [0-3] 51 52 53 54", {"51525354@1+3"}},
      // Read as a plain pattern, but its bytes after the group narrow the
      // candidates far more than 66 alone: taken as a hex string.
      {"66 [4-7] 0D 40 83 F8 44 7C ??", {"0D4083F8447C@5+3"}},
  };
  for (const Case& c : cases) {
    HexString hex;
    ASSERT_EQ(parse_hex_string(c.text, hex).error, HexError::none) << c.text;
    SequenceSet set;
    add_set_hex(set, hex);
    ASSERT_TRUE(finish_sequence_set(set));
    const SetSequence& sequence = set.sequences[0];
    ASSERT_GE(sequence.hex, 0) << c.text;
    std::vector<std::string> pieces;
    for (std::size_t k = 0; k < sequence.piece_count; ++k) {
      const SetPiece& piece = set.pieces[static_cast<std::size_t>(sequence.first_piece) + k];
      std::string shown;
      for (std::size_t b = 0; b < piece.length; ++b) {
        static constexpr char HEX[] = "0123456789ABCDEF";
        const std::uint8_t byte = set.piece_bytes[piece.from + b];
        shown += HEX[byte >> 4];
        shown += HEX[byte & 15];
      }
      pieces.push_back(shown + "@" + std::to_string(piece.offset) + "+" +
                       std::to_string(piece.span));
    }
    EXPECT_EQ(pieces, c.pieces) << c.text;
    EXPECT_EQ(set.hex_unanchored.size(), c.pieces.empty() ? 1U : 0U) << c.text;
  }
}

// A set of every form, whatever pieces it gives the filter: plain
// sequences, hex strings with alternatives (of one length and of several,
// nested), nibbles, "~", bounded and unbounded jumps, the bytes 2A and 3F,
// pieces a few distances from their start, and hex strings without a
// piece. Over small data against the references, over data past several
// refills against each sequence's own real run, and in ranges chained at
// many cuts.
TEST(SetScan, MixedHexStringsAreTheSeparateRunsMerged) {
  const std::vector<std::string> hex_texts = {
      "41 2A 3F 42",                  // one piece, of bytes the plain form reserves
      "(41 42 | 43) ?? 2A",           // a piece 2 or 3 bytes in, or one per branch
      "4? 42 [2] 41",                 // the bytes around a nibble
      "41 [1-4] 42 [0-2] 43",         // two variable jumps
      "~41 ~42 4?",                   // no piece: every start whose byte can begin it
      "?? 43 [2-3] 2A (3F | 41 42)",  // a piece after a leading "??"
      "(41 (42 | 43) | 2A 3F) 43",    // nested alternatives
      "42 ~41 [1-] 43",               // an unbounded jump
      "3F [1-20] 3F [1-20] 2A",       // wide windows
      "(2A | 3F) [0-6] 41 41",        // a piece at seven distances
      "41 42 43",                     // a plain pattern
      "4? 4? (41 | 2A)",              // no piece
      "2A 2A 2A",                     // runs of 2A
      "FF D8 FF (E0 ?? ?? 41 | E1 ?? ?? 42 | DB)",
      // Pieces whose hits give ranges of starts of more than a word, one
      // pass over each.
      "3F [0-100] 41 42 43",
      "(41 | 2A) [30-250] 43 3F 2A",
      "42 [0-70] 2A [0-3] 45 45",
  };
  std::vector<std::unique_ptr<HexString>> hex;
  for (const std::string& text : hex_texts) {
    hex.push_back(std::make_unique<HexString>());
    ASSERT_EQ(parse_hex_string(text, *hex.back()).error, HexError::none) << text;
  }
  std::vector<SetMember> members = plain_members({"4142", "41**43", "????41", "2A"}, 6);
  for (const auto& string : hex) members.push_back(SetMember{{}, 5, string.get()});
  std::mt19937 random(2525);
  auto data_of = [&random](std::size_t size) {
    static constexpr std::uint8_t ALPHABET[] = {0x41, 0x42, 0x43, 0x2A, 0x3F,
                                                0x00, 0x45, 0xFF, 0xD8, 0xDB};
    std::vector<std::uint8_t> data(size);
    for (std::uint8_t& byte : data) byte = ALPHABET[random() % sizeof ALPHABET];
    return data;
  };
  for (int round = 0; round < 4; ++round) {
    expect_same_as_separate(members, data_of(300 + 200 * static_cast<std::size_t>(round)),
                            Matcher::reference, "small round " + std::to_string(round));
  }
  const std::vector<std::uint8_t> data = data_of(50000);
  const auto set = std::make_unique<SequenceSet>();
  build_set(members, *set);
  // Every sequence of the set once more as a set of its own: a real run.
  std::vector<SetHit> expected;
  for (std::size_t s = 0; s < members.size(); ++s) {
    const auto alone = std::make_unique<SequenceSet>();
    if (members[s].hex != nullptr) {
      for (const HexHit& hit : real_hex_scan(*members[s].hex, data).hits) {
        expected.push_back({hit.offset, static_cast<std::uint32_t>(s), hit.length});
      }
      continue;
    }
    build_set(std::span<const SetMember>(&members[s], 1), *alone);
    for (const SetHit& hit : real_set_scan(*alone, data).hits) {
      expected.push_back({hit.offset, static_cast<std::uint32_t>(s), hit.length});
    }
  }
  std::stable_sort(expected.begin(), expected.end(), [](const SetHit& a, const SetHit& b) {
    return a.offset != b.offset ? a.offset < b.offset : a.sequence < b.sequence;
  });
  const RealSetScan real = real_set_scan(*set, data);
  ASSERT_EQ(real.hits.size(), expected.size());
  for (std::size_t h = 0; h < expected.size(); ++h) {
    ASSERT_EQ(real.hits[h], expected[h]) << "hit " << h;
  }
  for (const std::uint64_t step : {1, 7, 333, 4099}) {
    const std::uint64_t size = step == 1 ? 600 : data.size();
    expect_chained_ranges_equal_one_pass(*set, std::span(data).first(size), cuts_every(step, size),
                                         "cuts every " + std::to_string(step));
  }
}

// Hex strings whose pieces give ranges of starts, with matches only at
// aligned starts (/An): each string's matches are its own greedy scan of
// the aligned starts, as the brute-force reference finds them.
TEST(SetScan, RangesOfStartsKeepToAlignedStarts) {
  struct Case {
    std::vector<std::string> texts;
    std::vector<std::uint8_t> alphabet;
  };
  const Case cases[] = {
      {{
           "3F [0-100] 41 42",          // a range of two words
           "(41 | 2A) [30-250] 43 3F",  // nearly the widest
           "42 [0-6] 2A 2A",            // a narrow one
           "41 [1-2] 42 [0-70] 43",     // a piece after two jumps
       },
       {0x41, 0x42, 0x43, 0x2A, 0x3F, 0x00}},
      // A flood: a range at nearly every place for each string, more hits
      // than a chunk takes before it ends early.
      {{"4? [0-200] 42", "2? [0-90] 42", "4? [3-150] 42 ?2", "2A ~41 [0-60] 42", "41 4? [1-220] 42",
        "2? [2-40] 42 42", "41 2? [1-99] 42", "4? [0-130] 42"},
       {0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x41, 0x2A}},
  };
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<HexString>> hex;
    std::vector<SetMember> members;
    for (const std::string& text : c.texts) {
      hex.push_back(std::make_unique<HexString>());
      ASSERT_EQ(parse_hex_string(text, *hex.back()).error, HexError::none) << text;
      members.push_back(SetMember{{}, 5, hex.back().get()});
    }
    const auto set = std::make_unique<SequenceSet>();
    build_set(members, *set);
    std::mt19937 random(77);
    std::vector<std::uint8_t> data(9000);
    for (std::uint8_t& byte : data) byte = c.alphabet[random() % c.alphabet.size()];
    for (const std::uint64_t align : {1, 2, 3, 7, 64}) {
      std::vector<SetHit> expected;
      for (std::size_t s = 0; s < members.size(); ++s) {
        for (std::size_t p = 0; p < data.size();) {
          const std::size_t length =
              p % align != 0 ? 0 : reference_hex_match(*hex[s], std::span(data).subspan(p));
          if (length == 0) {
            ++p;
            continue;
          }
          expected.push_back({p, static_cast<std::uint32_t>(s), length});
          p += length;
        }
      }
      std::stable_sort(expected.begin(), expected.end(), [](const SetHit& a, const SetHit& b) {
        return a.offset != b.offset ? a.offset < b.offset : a.sequence < b.sequence;
      });
      const auto scratch = std::make_unique<SetScratch>();
      ASSERT_TRUE(start_set_scan(*set, *scratch));
      scratch->align = align;
      HitList hits;
      const auto n = static_cast<std::ptrdiff_t>(data.size());
      (void)scan_set_block(*set, *scratch, data.data(), n, 0, n, 0, hits);
      EXPECT_FALSE(expected.empty());
      EXPECT_EQ(hits.hits, expected) << c.texts[0] << " /A" << align;
    }
    // Some piece spreads over more than a word of starts.
    std::size_t spread = 0;
    for (const SetPiece& piece : set->pieces) spread = std::max<std::size_t>(spread, piece.span);
    EXPECT_GT(spread, 64U) << c.texts[0];
  }
}

// The matches of `set` over `data` in the range `range` with `scratch`.
std::vector<SetHit> set_range_hits(const SequenceSet& set, SetScratch& scratch,
                                   std::span<const std::uint8_t> data, const ScanRange& range) {
  const int fd = memory_file(data);
  const auto buffer = std::make_unique<ScanBuffer>();
  HitList hits;
  EXPECT_TRUE(start_set_scan(set, scratch));
  const ScanResult result = scan_set_file_range(fd, set, scratch, buffer->bytes, hits, range);
  ::close(fd);
  EXPECT_EQ(result.status, ScanStatus::done);
  EXPECT_EQ(result.occurrence_count, hits.hits.size());
  return hits.hits;
}

// Hex strings whose tries could each walk a wide window (no piece, or a
// piece found everywhere, as in zeroed areas, and no byte that closes
// them) take a pass of their own: over zeros and over zeros mixed with
// bytes that close them, from the first byte, in ranges (/B /E) at
// alignments (/A) and chained at cuts, the set gives each string's own
// run, merged.
TEST(SetScan, WideHexStringsOverZerosAreTheirOwnRuns) {
  const std::vector<std::string> texts = {
      "0? [0-1000] 01",                 // no piece
      "~01 [2-4000] 01",                // no piece, a negated byte first
      "0? [0-10000] 0? [0-9000] 01",    // no piece, matches up to the limit
      "00 (00 | 01) [0-3000] 01",       // a piece everywhere in zeros
      "00 4? [0-3000] 01",              // a piece everywhere, then a nibble
      "4? [0-200] 41 42",               // no piece, closed often in the mix
      "41 42 (43 | 44 45) [0-500] 46",  // a rare piece
      "41 [1-3] 43",                    // narrow: tried as before
  };
  std::vector<std::unique_ptr<HexString>> hex;
  std::vector<SetMember> members;
  for (const std::string& text : texts) {
    hex.push_back(std::make_unique<HexString>());
    ASSERT_EQ(parse_hex_string(text, *hex.back()).error, HexError::none) << text;
    members.push_back(SetMember{{}, 5, hex.back().get()});
  }
  const auto set = std::make_unique<SequenceSet>();
  build_set(members, *set);
  ASSERT_GT(set->sequences[3].piece_count, 0);  // switched to its own pass, below
  std::mt19937 random(4040);
  const std::vector<std::uint8_t> zeros(300000, 0);
  std::vector<std::uint8_t> mix(300000, 0);
  static constexpr std::uint8_t ALPHABET[] = {0x00, 0x01, 0x41, 0x42, 0x43,
                                              0x44, 0x45, 0x46, 0x0F, 0x4F};
  for (std::size_t at = 0; at < mix.size(); at += 1 + random() % 12000) {
    // A closing byte alone in the zeros, or a stretch of busy bytes.
    if (random() % 2 == 0) {
      mix[at] = 0x01;
      continue;
    }
    const std::size_t to = std::min(mix.size(), at + random() % 3000);
    for (std::size_t b = at; b < to; ++b) mix[b] = ALPHABET[random() % sizeof ALPHABET];
  }
  struct Place {
    std::uint64_t from;
    std::uint64_t end;
    std::uint64_t align;
  };
  const Place places[] = {{0, UINT64_MAX, 1},
                          {0, UINT64_MAX, 512},
                          {1001, 250000, 1},
                          {7, 299000, 3},
                          {50000, UINT64_MAX, 16}};
  for (const std::vector<std::uint8_t>* data :
       {&zeros, static_cast<const std::vector<std::uint8_t>*>(&mix)}) {
    const std::string what = data == &zeros ? "zeros" : "mix";
    for (const Place& place : places) {
      ScanRange range;
      range.from = place.from;
      range.end = place.end;
      range.align = place.align;
      std::vector<SetHit> expected;
      const int fd = memory_file(*data);
      const auto buffer = std::make_unique<ScanBuffer>();
      const auto own = std::make_unique<HexScratch>();
      for (std::size_t s = 0; s < members.size(); ++s) {
        HitList alone;
        (void)scan_hex_file_range(fd, *hex[s], *own, buffer->bytes, alone, range);
        for (const SetHit& m : alone.hits) {
          expected.push_back({m.offset, static_cast<std::uint32_t>(s), m.length});
        }
      }
      ::close(fd);
      std::stable_sort(expected.begin(), expected.end(), [](const SetHit& a, const SetHit& b) {
        return a.offset != b.offset ? a.offset < b.offset : a.sequence < b.sequence;
      });
      const auto scratch = std::make_unique<SetScratch>();
      const std::vector<SetHit> real = set_range_hits(*set, *scratch, *data, range);
      const std::string at =
          what + " /B" + std::to_string(place.from) + " /A" + std::to_string(place.align);
      ASSERT_EQ(real.size(), expected.size()) << at;
      for (std::size_t h = 0; h < expected.size(); ++h) {
        ASSERT_EQ(real[h], expected[h]) << at << ": hit " << h;
      }
      // The string with a piece everywhere took its own pass over the zeros.
      // (At /A512 its tries are few: they stay.)
      if (data == &zeros && place.align == 1) {
        EXPECT_TRUE(scratch->own[own_of(set->own_index, 3)].on) << at;
      }
    }
    expect_chained_ranges_equal_one_pass(*set, *data, cuts_every(20011, data->size()),
                                         what + " chained");
  }
  // A thread's scratch that scanned this set, given one whose strings
  // are the same in another order, works for that one.
  const std::vector<SetMember> reversed(members.rbegin(), members.rend());
  const auto other = std::make_unique<SequenceSet>();
  build_set(reversed, *other);
  const auto reused = std::make_unique<SetScratch>();
  (void)set_range_hits(*set, *reused, mix, {});
  const auto fresh = std::make_unique<SetScratch>();
  EXPECT_EQ(set_range_hits(*other, *reused, mix, {}), set_range_hits(*other, *fresh, mix, {}));
  // Small data against the brute-force references.
  std::vector<std::uint8_t> small(6000, 0);
  for (std::size_t b = 2000; b < 3500; ++b) small[b] = ALPHABET[random() % sizeof ALPHABET];
  small[5000] = 0x01;
  // (Without the string of two wide jumps: its reference takes their
  // product at every start.)
  std::vector<SetMember> some = members;
  some.erase(some.begin() + 2);
  expect_same_as_separate(some, small, Matcher::reference, "small");
}

// The ends a scratch keeps count from a base near where the scan looks:
// blocks far into a file (past 4 GiB), a jump of more than 2 GiB, a scan
// that goes back, and a state carried over at such offsets all keep each
// sequence's matches apart as at offset 0.
TEST(SetScanRange, EndsFarIntoAFile) {
  const auto set = std::make_unique<SequenceSet>();
  build_set(plain_members({"4141", "414141"}, 5), *set);
  const std::vector<std::uint8_t> data = bytes_of("AAAAAAA");
  const auto n = static_cast<std::ptrdiff_t>(data.size());
  const auto scratch = std::make_unique<SetScratch>();
  ASSERT_TRUE(start_set_scan(*set, *scratch));
  const std::uint64_t gib = std::uint64_t{1} << 30;
  for (const std::uint64_t base : {std::uint64_t{0}, 5 * gib, 3 * gib, 11 * gib, 0 * gib}) {
    resume_set_scan(*scratch, {});
    HitList hits;
    // Two blocks: the matches that end past the first block's stop block
    // the second one's candidates.
    (void)scan_set_block(*set, *scratch, data.data(), n, 0, 3, base, hits);
    std::vector<SetBlocking> state;
    set_state_at(*scratch, base + 3, state);
    EXPECT_EQ(state, (std::vector<SetBlocking>{{0, base + 4}})) << base;
    // Carried to a fresh scratch, as a split file does.
    const auto other = std::make_unique<SetScratch>();
    ASSERT_TRUE(start_set_scan(*set, *other));
    resume_set_scan(*other, state);
    (void)scan_set_block(*set, *other, data.data(), n, 3, n, base, hits);
    const std::vector<SetHit> expected = {
        {base, 0, 2}, {base, 1, 3}, {base + 2, 0, 2}, {base + 3, 1, 3}, {base + 4, 0, 2}};
    EXPECT_EQ(hits.hits, expected) << base;
  }
}

// Where the chunk scanned from its first byte stands as the true scan does,
// it finds the true scan's matches from there on.
TEST(SetScanRange, StateTellsWhereAGuessLinesUp) {
  const std::vector<std::string> texts = {"4141", "414141"};
  const auto set = std::make_unique<SequenceSet>();
  build_set(plain_members(texts, 5), *set);
  std::string text(101, 'A');
  text[0] = 'B';
  const std::vector<std::uint8_t> data = bytes_of(text);
  const int fd = memory_file(data);
  const auto buffer = std::make_unique<ScanBuffer>();
  const auto scratch = std::make_unique<SetScratch>();
  ASSERT_TRUE(start_set_scan(*set, *scratch));
  std::vector<SetBlocking> truth;
  std::vector<SetBlocking> guess;
  HitList ignored;
  // The true scan reaches offset 10 with a match of 41 41 at 9 that blocks
  // it, and one of 41 41 41 at 7 that ends there.
  (void)scan_set_file_range(fd, *set, *scratch, buffer->bytes, ignored, {0, 10});
  set_state_at(*scratch, 10, truth);
  EXPECT_EQ(truth, (std::vector<SetBlocking>{{0, 11}}));
  // From 2, 41 41 is at the other parity; from 3, 41 41 41 at 9; from 7,
  // both line up.
  for (const std::uint64_t start : {2, 3, 7}) {
    resume_set_scan(*scratch, {});
    (void)scan_set_file_range(fd, *set, *scratch, buffer->bytes, ignored, {start, 10});
    set_state_at(*scratch, 10, guess);
    EXPECT_EQ(guess == truth, start == 7) << start;
  }
  ::close(fd);
}

}  // namespace
}  // namespace dapt::testing
