// A part of a file (/B, /E) and aligned starts (/A), scanned by every scan
// (plain plan, hex-string block pass, set), against a model written from
// the rule: from the first multiple of `align` at or after `first`, the
// pattern is tried at each multiple of `align` in order, with the bytes
// before `end` only; a match at p of g bytes sends the next try to the
// first multiple at or after p + g.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pattern/compiled_pattern.hpp"
#include "pattern/hex_string.hpp"
#include "scan/hex_scan.hpp"
#include "scan/scan_file.hpp"
#include "scan/set_scan.hpp"
#include "support/hex_reference.hpp"
#include "support/reference_matcher.hpp"
#include "support/reference_scan.hpp"
#include "support/set_reference.hpp"
#include "support/tree_fixture.hpp"

namespace dapt::testing {
namespace {

struct Place {
  std::uint64_t first = 0;
  std::uint64_t end = UINT64_MAX;
  std::uint64_t align = 1;
};

std::uint64_t align_up(std::uint64_t at, std::uint64_t align) {
  return (at + align - 1) / align * align;
}

// The model: `length_at(p, end)` is the shortest match at p that lies
// before `end` (0: none).
template <typename LengthAt>
std::vector<FoundMatch> placed_model(std::size_t size, const Place& place, LengthAt length_at) {
  std::vector<FoundMatch> found;
  const std::uint64_t end = std::min<std::uint64_t>(place.end, size);
  for (std::uint64_t p = align_up(place.first, place.align); p < end;) {
    const std::size_t g = length_at(p, end);
    if (g == 0) {
      p += place.align;
      continue;
    }
    found.push_back({p, g});
    p = align_up(p + g, place.align);
  }
  return found;
}

std::vector<FoundMatch> plain_model(const CompiledPattern& pattern, int max_group,
                                    const std::string& data, const Place& place) {
  const std::int64_t window =
      std::min<std::int64_t>(window_size(pattern, max_group), SCAN_BUFFER_SIZE);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  return placed_model(data.size(), place, [&](std::uint64_t p, std::uint64_t end) {
    const auto limit = std::min<std::int64_t>(window, static_cast<std::int64_t>(end - p));
    if (limit <= 0) return std::size_t{0};
    return static_cast<std::size_t>(reference_match_at(pattern, bytes + p, limit));
  });
}

std::vector<FoundMatch> hex_model(const HexString& hex, const std::string& data,
                                  const Place& place) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  return placed_model(data.size(), place, [&](std::uint64_t p, std::uint64_t end) {
    return reference_hex_match(hex, {bytes + p, static_cast<std::size_t>(end - p)});
  });
}

ScanRange range_of(const Place& place) {
  ScanRange range;
  range.from = place.first;
  range.end = place.end;
  range.align = place.align;
  return range;
}

bool collect(void* context, std::uint64_t offset, const std::uint8_t* /*bytes*/,
             std::size_t count) {
  static_cast<std::vector<FoundMatch>*>(context)->push_back({offset, count});
  return true;
}

std::vector<FoundMatch> plan_scan(const ScanPlan& plan, const std::string& data, const Place& place,
                                  std::size_t capacity) {
  std::vector<FoundMatch> found;
  CallbackSink sink(collect, &found);
  const auto scratch = std::make_unique<ScanScratch>();
  std::vector<std::uint8_t> buffer(capacity);
  const int fd = memory_file(data);
  const ScanResult result = scan_file_range(fd, plan, *scratch, buffer, sink, range_of(place));
  ::close(fd);
  EXPECT_EQ(result.status, ScanStatus::done);
  return found;
}

std::vector<FoundMatch> block_pass_scan(const HexString& hex, const std::string& data,
                                        const Place& place, std::size_t capacity) {
  std::vector<FoundMatch> found;
  CallbackSink sink(collect, &found);
  const auto scratch = std::make_unique<HexScratch>();
  std::vector<std::uint8_t> buffer(capacity);
  const int fd = memory_file(data);
  const ScanResult result = scan_hex_file_range(fd, hex, *scratch, buffer, sink, range_of(place));
  ::close(fd);
  EXPECT_EQ(result.status, ScanStatus::done);
  return found;
}

// Bytes over a small alphabet, so that short patterns match often.
std::string random_data(std::mt19937& random, std::size_t size) {
  static constexpr char ALPHABET[] = {'A', 'B', 'C', '\0'};
  std::string data(size, '\0');
  for (char& byte : data) byte = ALPHABET[random() % 4];
  return data;
}

Place random_place(std::mt19937& random, std::size_t size) {
  Place place;
  const std::uint64_t aligns[] = {1, 2, 3, 4, 7, 16, 512};
  place.align = aligns[random() % 7];
  if (random() % 3 != 0) place.first = random() % (size + 8);
  if (random() % 3 != 0) place.end = random() % (size + 8);
  return place;
}

std::string label(const std::string& pattern, const Place& place, std::size_t capacity) {
  return pattern + " /B" + std::to_string(place.first) + " /E" + std::to_string(place.end) + " /A" +
         std::to_string(place.align) + " buffer " + std::to_string(capacity);
}

TEST(PlaceScan, PlainPatternsGiveTheModel) {
  const std::vector<std::string> patterns = {"41",       "4142",     "4141", "41??43",
                                             "41**42",   "41**41**", "??41", "????",
                                             "414142**", "41**??43", "**41", "4241**42"};
  std::mt19937 random(28);
  for (int round = 0; round < 300; ++round) {
    const std::string& text = patterns[static_cast<std::size_t>(round) % patterns.size()];
    CompiledPattern pattern;
    compile_pattern(text, pattern);
    const std::size_t size = 1 + random() % 3000;
    const std::string data = random_data(random, size);
    const Place place = random_place(random, size);
    // Small buffers move the candidates across many refills.
    const std::size_t capacity = round % 2 == 0 ? 64 : 2 * SCAN_BUFFER_SIZE;
    const auto plan = std::make_unique<ScanPlan>();
    prepare_scan(pattern, 3, *plan);
    EXPECT_EQ(plan_scan(*plan, data, place, capacity), plain_model(pattern, 3, data, place))
        << label(text, place, capacity);
  }
}

TEST(PlaceScan, HexStringsGiveTheModelInEveryPass) {
  const std::vector<std::string> strings = {"41 42",
                                            "41 [1-3] 43",
                                            "( 41 | 42 43 ) 41",
                                            "41 [0-] 42",
                                            "4? ~41 41",
                                            "41 [2] ( 42 | 43 ) 41",
                                            "\"AB\"i",
                                            "( 41 42 | 43 ) [1-2] 41",
                                            "41 [1-2] 42 [1-2] 43"};
  std::mt19937 random(2828);
  for (int round = 0; round < 270; ++round) {
    const std::string& text = strings[static_cast<std::size_t>(round) % strings.size()];
    auto hex = std::make_unique<HexString>();
    ASSERT_EQ(parse_hex_string(text, *hex).error, HexError::none) << text;
    // The block pass holds a whole window: the tool's buffer, and data that
    // crosses refills (the unbounded jump's model is slow: less of it).
    const bool unbounded = hex->most > HEX_MATCH_LIMIT;
    const std::size_t size = 1 + random() % (unbounded ? 2500 : 25000);
    const std::string data = random_data(random, size);
    const Place place = random_place(random, size);
    const std::size_t capacity = 2 * SCAN_BUFFER_SIZE;
    const std::vector<FoundMatch> expected = hex_model(*hex, data, place);
    EXPECT_EQ(block_pass_scan(*hex, data, place, capacity), expected)
        << "block pass " << label(text, place, capacity);
    if (hex->plain) {
      const auto plan = std::make_unique<ScanPlan>();
      prepare_hex_plan(*hex, *plan);
      EXPECT_EQ(plan_scan(*plan, data, place, capacity), expected)
          << "plan " << label(text, place, capacity);
    }
  }
}

class CollectingSetSink final : public MatchSink {
 public:
  bool match(std::uint64_t offset, std::uint32_t sequence, const std::uint8_t* /*bytes*/,
             std::size_t count) override {
    hits.push_back({offset, sequence, count});
    return true;
  }
  std::vector<SetHit> hits;
};

// Each sequence of a set keeps its own candidates: a sequence whose match
// at a place that is not aligned was passed over is still tried at the
// aligned places after it.
TEST(PlaceScan, EachSequenceOfASetGivesItsOwnModel) {
  const std::vector<std::string> plain = {"4141", "41**42", "??42", "4243", "414243"};
  // With a piece for the filter, one at three distances, and none (tried
  // where its nibble fits, or in a pass of its own with a wide window).
  const std::vector<std::string> hex_strings = {"41 [1-3] 43", "( 41 | 43 42 ) 41",
                                                "( 41 | 42 43 ) [0-2] 41 42", "4? ~43",
                                                "4? [0-300] 43 43"};
  std::mt19937 random(280);
  for (int round = 0; round < 120; ++round) {
    std::vector<SetMember> members(plain.size() + hex_strings.size());
    std::vector<std::unique_ptr<HexString>> hex;
    for (std::size_t s = 0; s < plain.size(); ++s) {
      compile_pattern(plain[s], members[s].pattern);
      members[s].max_group = 3;
    }
    for (std::size_t h = 0; h < hex_strings.size(); ++h) {
      hex.push_back(std::make_unique<HexString>());
      ASSERT_EQ(parse_hex_string(hex_strings[h], *hex.back()).error, HexError::none);
      members[plain.size() + h].hex = hex.back().get();
    }
    const std::size_t size = 1 + random() % 2500;
    const std::string data = random_data(random, size);
    const Place place = random_place(random, size);
    std::vector<SetHit> expected;
    for (std::size_t s = 0; s < members.size(); ++s) {
      const std::vector<FoundMatch> own = members[s].hex != nullptr
                                              ? hex_model(*members[s].hex, data, place)
                                              : plain_model(members[s].pattern, 3, data, place);
      for (const FoundMatch& m : own) {
        expected.push_back({m.offset, static_cast<std::uint32_t>(s), m.length});
      }
    }
    std::stable_sort(expected.begin(), expected.end(), [](const SetHit& a, const SetHit& b) {
      return a.offset != b.offset ? a.offset < b.offset : a.sequence < b.sequence;
    });
    SequenceSet set;
    build_set(members, set);
    const auto scratch = std::make_unique<SetScratch>();
    ASSERT_TRUE(start_set_scan(set, *scratch));
    CollectingSetSink sink;
    const auto buffer = std::make_unique<ScanBuffer>();
    const int fd = memory_file(data);
    const ScanResult result =
        scan_set_file_range(fd, set, *scratch, buffer->bytes, sink, range_of(place));
    ::close(fd);
    EXPECT_EQ(result.status, ScanStatus::done);
    EXPECT_EQ(sink.hits, expected) << label("set", place, 0);
  }
}

// Input that cannot be read by offset is read on from the descriptor's
// position: the same matches as by offset.
TEST(PlaceScan, InOrderReadingGivesWhatReadingByOffsetGives) {
  std::mt19937 random(82);
  CompiledPattern pattern;
  compile_pattern("41**42", pattern);
  const auto plan = std::make_unique<ScanPlan>();
  prepare_scan(pattern, 3, *plan);
  for (int round = 0; round < 40; ++round) {
    const std::size_t size = 1 + random() % 40000;
    const std::string data = random_data(random, size);
    const Place place = random_place(random, size);
    const std::vector<FoundMatch> expected = plain_model(pattern, 3, data, place);
    const int fd = memory_file(data);
    ASSERT_EQ(::lseek(fd, static_cast<off_t>(place.first), SEEK_SET),
              static_cast<off_t>(place.first));
    std::vector<FoundMatch> found;
    CallbackSink sink(collect, &found);
    const auto scratch = std::make_unique<ScanScratch>();
    const auto buffer = std::make_unique<ScanBuffer>();
    ScanRange range = range_of(place);
    range.in_order = true;
    const ScanResult result = scan_file_range(fd, *plan, *scratch, buffer->bytes, sink, range);
    ::close(fd);
    EXPECT_EQ(result.status, ScanStatus::done);
    EXPECT_EQ(found, expected) << label("41**42 in order", place, 0);
  }
}

}  // namespace
}  // namespace dapt::testing
