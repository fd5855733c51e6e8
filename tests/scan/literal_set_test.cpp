// The literal set reports exactly what trying every literal at every
// position reports, in the promised order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "scan/literal_set.hpp"

namespace dapt {

// How a search shows in a test's name (ctest lists it after "GetParam() ="),
// with the reason its tests are skipped when this build lacks it.
void PrintTo(LiteralEngine engine, std::ostream* out) {
  switch (engine) {
    case LiteralEngine::own:
      *out << "own";
      break;
    case LiteralEngine::vectorscan:
      *out << "vectorscan";
      break;
    default:
      *out << "standard";
      break;
  }
  if (!literal_engine_available(engine)) *out << " (skipped: not in this build)";
}

}  // namespace dapt

namespace dapt::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Hit = std::pair<std::size_t, std::uint32_t>;

struct Collect final : LiteralHits {
  std::vector<Hit> got;
  std::size_t stop_after = SIZE_MAX;
  bool hit(std::size_t position, std::uint32_t id) override {
    got.emplace_back(position, id);
    return got.size() < stop_after;
  }
};

std::vector<Hit> naive(const std::vector<Bytes>& literals, const Bytes& data, std::size_t starts) {
  std::vector<Hit> out;
  for (std::size_t p = 0; p < std::min(starts, data.size()); ++p) {
    for (std::uint32_t id = 0; id < literals.size(); ++id) {
      const Bytes& literal = literals[id];
      if (literal.size() <= data.size() - p &&
          std::memcmp(data.data() + p, literal.data(), literal.size()) == 0) {
        out.emplace_back(p, id);
      }
    }
  }
  return out;
}

// Every test runs on each search this build holds.
class LiteralSetTest : public ::testing::TestWithParam<LiteralEngine> {
 protected:
  void SetUp() override {
    if (!literal_engine_available(GetParam())) GTEST_SKIP() << "not in this build";
  }
  static LiteralSetPtr build(const std::vector<Bytes>& literals) {
    std::vector<std::span<const std::uint8_t>> spans(literals.begin(), literals.end());
    return build_literal_set(spans, GetParam());
  }
};

std::vector<Hit> found(const LiteralSet& set, const Bytes& data, std::size_t starts,
                       bool expect_done = true) {
  const LiteralScratchPtr scratch = make_literal_scratch(set);
  EXPECT_NE(scratch, nullptr);
  Collect collect;
  EXPECT_EQ(find_literals(set, *scratch, data, starts, collect), expect_done);
  return collect.got;
}

Bytes text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

TEST_P(LiteralSetTest, SmallCasesInOrder) {
  struct Case {
    std::vector<std::string> literals;
    std::string data;
    std::size_t starts;
  };
  const Case cases[] = {
      {{"a"}, "aaaa", 4},                // 1-byte literal, every position
      {{"ab", "ab", "a"}, "xabab", 5},   // duplicates: each id, in id order
      {{"b", "ab", "abc"}, "abcab", 5},  // several lengths at one position
      {{"cab"}, "abcab", 3},             // hit at the last possible position
      {{"cab", "b"}, "abcab", 2},        // `starts` cuts positions, not lengths
      {{"abcd"}, "abc", 3},              // runs past the end: no hit
      {{"zz"}, "abc", 99},               // starts past the end
      {{"a", "b"}, "", 0},               // nothing to search
      {{"\x80\xff"}, std::string("\x00\x80\xff\x80\xff", 5), 5},  // high bytes, NUL
      // A chain of prefixes and their duplicates, all at one place (the
      // scratch holds room for so many), beside literals that are not.
      {{"a", "aa", "ab", "aaa", "aa", "aaaa", "b", "aaa", "a", "aab"}, "aaaaab", 6},
  };
  for (const Case& c : cases) {
    std::vector<Bytes> literals;
    for (const auto& l : c.literals) literals.push_back(text(l));
    const LiteralSetPtr set = build(literals);
    ASSERT_NE(set, nullptr);
    const Bytes data = text(c.data);
    EXPECT_EQ(found(*set, data, c.starts), naive(literals, data, c.starts)) << c.data;
  }
}

TEST_P(LiteralSetTest, RandomSetsMatchTheNaiveSearch) {
  std::mt19937_64 random(14);
  for (int round = 0; round < 400; ++round) {
    // A small alphabet gives many hits, overlapping ones and shared prefixes.
    const int alphabet = round % 4 == 0 ? 256 : 2 + round % 5;
    Bytes data(random() % 3000);
    for (auto& b : data) b = static_cast<std::uint8_t>(random() % alphabet);
    // Sets of every size; every fifth one has literals of 8 to 11 bytes or
    // more only.
    const bool long_only = round % 5 == 4;
    const std::size_t count =
        1 + random() % (round % 10 == 0 ? 3000 : 40) + (long_only ? random() % 300 : 0);
    std::vector<Bytes> literals;
    for (std::size_t i = 0; i < count; ++i) {
      // The shortest literal sets how many leading bytes a filter may use.
      const std::size_t length = random() % 8 == 0 ? 256
                                                   : (long_only ? 8 + round % 4 : 1 + round % 3) +
                                                         random() % (random() % 2 ? 4 : 20);
      if (!literals.empty() && random() % 10 == 0) {
        literals.push_back(literals[random() % literals.size()]);  // a duplicate
      } else if (data.size() >= length && random() % 2) {
        const auto at = static_cast<std::ptrdiff_t>(random() % (data.size() - length + 1));
        const auto end = at + static_cast<std::ptrdiff_t>(length);
        literals.emplace_back(data.begin() + at, data.begin() + end);  // occurs
      } else {
        Bytes literal(length);
        for (auto& b : literal) b = static_cast<std::uint8_t>(random() % alphabet);
        literals.push_back(literal);
      }
    }
    const LiteralSetPtr set = build(literals);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(literal_count(*set), literals.size());
    const std::size_t starts = random() % 4 == 0 ? random() % (data.size() + 2) : data.size();
    EXPECT_EQ(found(*set, data, starts), naive(literals, data, starts)) << "round " << round;
  }
}

// A few literals alike but for a byte or two (GIF87a, GIF89a), of several
// lengths, some duplicated or prefixes of others, over data full of near
// copies: the search by two shared positions finds each, in id order.
TEST_P(LiteralSetTest, FewLiteralsAlikeAmongNearCopies) {
  std::mt19937_64 random(25);
  for (int round = 0; round < 300; ++round) {
    const std::size_t length = 2 + random() % 9;
    Bytes base(length);
    for (auto& b : base) b = static_cast<std::uint8_t>('A' + random() % 3);
    std::vector<Bytes> literals;
    const std::size_t count = 2 + random() % 7;
    for (std::size_t i = 0; i < count; ++i) {
      Bytes literal = base;
      if (random() % 3 == 0) literal.resize(1 + random() % length);  // shorter
      if (random() % 3 == 0) literal.push_back(static_cast<std::uint8_t>('A' + random() % 3));
      if (random() % 2) literal[random() % literal.size()] ^= 1;  // a byte differs
      literals.push_back(!literals.empty() && random() % 8 == 0 ? literals.front() : literal);
    }
    Bytes data(random() % 2000);
    for (std::size_t at = 0; at < data.size();) {
      const Bytes& copy = random() % 4 == 0 ? base : literals[random() % literals.size()];
      for (std::size_t k = 0; k < copy.size() && at < data.size(); ++k, ++at) {
        data[at] = random() % 16 == 0 ? static_cast<std::uint8_t>('A' + random() % 4) : copy[k];
      }
    }
    const LiteralSetPtr set = build(literals);
    ASSERT_NE(set, nullptr);
    const std::size_t starts = random() % 4 == 0 ? random() % (data.size() + 2) : data.size();
    EXPECT_EQ(found(*set, data, starts), naive(literals, data, starts)) << "round " << round;
  }
}

// Literals made mostly of one byte, in long runs of that byte with copies
// planted at every alignment: positions where the first bytes of many
// literals look alike but few of them occur.
TEST_P(LiteralSetTest, LiteralsOfRepeatedBytesInRunsOfThatByte) {
  const std::vector<Bytes> literals = {
      {0x00, 0x00, 0x01, 0x00},
      {0x00, 0x01, 0x00, 0x00, 0x00},
      {0x00, 0x61, 0x73, 0x6D},
      {0x1A, 0x01},
      {0x1F},
      {0x00, 0x00, 0x00, 0x00},
      {0x00, 0x00},
      {0xFF, 0xFF, 0xFF, 0xFE},
      {0x00, 0x00, 0x00},
      {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
  };
  std::mt19937_64 random(4);
  for (const std::uint8_t fill : {0x00, 0xFF}) {
    Bytes data(4096, fill);
    for (std::size_t at = 1; at + 16 < data.size(); at += 37 + random() % 40) {
      const Bytes& literal = literals[random() % literals.size()];
      std::copy(literal.begin(), literal.end(), data.begin() + static_cast<std::ptrdiff_t>(at));
    }
    // Every literal, then only those that a run alone never holds.
    for (const bool with_runs : {true, false}) {
      std::vector<Bytes> set_literals;
      for (std::size_t i = 0; i < literals.size(); ++i) {
        if (with_runs || (i != 5 && i != 6 && i != 8)) set_literals.push_back(literals[i]);
      }
      const LiteralSetPtr set = build(set_literals);
      ASSERT_NE(set, nullptr);
      for (const std::size_t n : {data.size(), data.size() - 1, std::size_t{3}}) {
        const Bytes part(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_EQ(found(*set, part, n), naive(set_literals, part, n))
            << "fill " << int{fill} << ", with runs " << with_runs << ", n " << n;
      }
    }
  }
}

TEST_P(LiteralSetTest, LongestLiteralsAtTheEdges) {
  std::mt19937_64 random(256);
  Bytes data(1000);
  for (auto& b : data) b = static_cast<std::uint8_t>(random());
  const std::vector<Bytes> literals = {
      Bytes(data.begin(), data.begin() + 256),  // at the first position
      Bytes(data.end() - 256, data.end()),      // ends at the last byte
      Bytes(data.end() - 255, data.end()),      // shorter, at a later position
      Bytes(data.end() - 1, data.end()),        // the very last byte
  };
  const LiteralSetPtr set = build(literals);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(found(*set, data, data.size()), naive(literals, data, data.size()));
  // One byte short: the literals that end at the last byte are gone.
  const Bytes cut(data.begin(), data.end() - 1);
  EXPECT_EQ(found(*set, cut, cut.size()), naive(literals, cut, cut.size()));
}

// Literals that end at the buffer's last byte, over buffers of every length
// modulo any stride a search may take, beside fillers that make the set
// small, large, or large with short literals.
TEST_P(LiteralSetTest, HitsThatEndAtTheLastByte) {
  std::mt19937_64 random(8);
  for (const std::size_t fillers : {3, 100}) {
    for (const bool short_one : {false, true}) {
      std::vector<Bytes> base;
      for (std::size_t i = 0; i < fillers; ++i) {
        Bytes literal(8 + i % 5);
        for (auto& b : literal) b = static_cast<std::uint8_t>(random());
        base.push_back(literal);
      }
      if (short_one) base.push_back({0xA5});
      for (std::size_t n = 8; n < 300; ++n) {
        Bytes data(n);
        for (auto& b : data) b = static_cast<std::uint8_t>(random() % 4);
        std::vector<Bytes> literals = base;
        for (const std::size_t length : {8, 9, 11, 12, 256}) {
          if (length <= n) {
            literals.emplace_back(data.end() - static_cast<std::ptrdiff_t>(length), data.end());
          }
        }
        const LiteralSetPtr set = build(literals);
        ASSERT_NE(set, nullptr);
        for (const std::size_t starts : {n, n - 8, n - 7}) {
          ASSERT_EQ(found(*set, data, starts), naive(literals, data, starts))
              << fillers << " fillers, n " << n << ", starts " << starts;
        }
      }
    }
  }
}

TEST_P(LiteralSetTest, HitCanStopTheSearch) {
  const std::vector<Bytes> literals = {text("a"), text("aa")};
  const LiteralSetPtr set = build(literals);
  ASSERT_NE(set, nullptr);
  const Bytes data = text("aaaa");
  const LiteralScratchPtr scratch = make_literal_scratch(*set);
  for (std::size_t stop = 1; stop <= 3; ++stop) {
    Collect collect;
    collect.stop_after = stop;
    EXPECT_FALSE(find_literals(*set, *scratch, data, data.size(), collect));
    const std::vector<Hit> all = naive(literals, data, data.size());
    EXPECT_EQ(collect.got, std::vector<Hit>(all.begin(), all.begin() + stop));
  }
}

TEST_P(LiteralSetTest, LimitsOfABuild) {
  EXPECT_EQ(build({Bytes{}}), nullptr);
  EXPECT_EQ(build({text("a"), Bytes(257, 1)}), nullptr);
  const LiteralSetPtr none = build({});
  ASSERT_NE(none, nullptr);
  EXPECT_TRUE(found(*none, text("abc"), 3).empty());

  // 100,000 literals of 256 bytes, all distinct, are accepted and found.
  // Only our own search: Vectorscan takes minutes and gigabytes to compile
  // such a set.
  if (GetParam() != LiteralEngine::own) return;
  std::vector<Bytes> literals(100000, Bytes(256, 7));
  for (std::uint32_t i = 0; i < literals.size(); ++i) std::memcpy(literals[i].data() + 100, &i, 4);
  const LiteralSetPtr big = build(literals);
  ASSERT_NE(big, nullptr);
  const Bytes data = literals[99999];
  EXPECT_EQ(found(*big, data, data.size()), (std::vector<Hit>{{0, 99999}}));
}

INSTANTIATE_TEST_SUITE_P(Engines, LiteralSetTest,
                         ::testing::Values(LiteralEngine::standard, LiteralEngine::own,
                                           LiteralEngine::vectorscan),
                         [](const auto& info) {
                           switch (info.param) {
                             case LiteralEngine::own:
                               return "own";
                             case LiteralEngine::vectorscan:
                               return "vectorscan";
                             default:
                               return "standard";
                           }
                         });

}  // namespace
}  // namespace dapt::testing
