// The hex-string form: what it refuses and with which words, what its
// tokens match, and the block matcher against the reference.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "cli/hex_refusal.hpp"
#include "pattern/hex_bits.hpp"
#include "pattern/hex_match.hpp"
#include "pattern/hex_string.hpp"
#include "support/hex_reference.hpp"

namespace dapt {
namespace {

using testing::HexHit;

std::unique_ptr<HexString> parse_ok(const std::string& text) {
  auto hex = std::make_unique<HexString>();
  const HexParseResult result = parse_hex_string(text, *hex);
  EXPECT_EQ(result.error, HexError::none) << text;
  return hex;
}

std::string refusal(const std::string& text) {
  auto hex = std::make_unique<HexString>();
  const HexParseResult result = parse_hex_string(text, *hex);
  if (result.error == HexError::none) return "accepted";
  std::array<char, 200> message{};
  describe_hex_error(result, message);
  return message.data();
}

TEST(HexStringParse, RefusesMalformedSequencesNamingThePlace) {
  struct Case {
    const char* text;
    std::string message;
  };
  // The end of the message for more than blanks and comments after "}".
  const std::string after_close =
      " follows the closing \"}\"; only blanks and comments may follow it";
  const std::string positions(std::size_t{2} * 10241, 'A');  // 10241 bytes
  std::string jumps = "AA";
  for (int j = 0; j < 129; ++j) jumps += " [1] AA";
  const Case cases[] = {
      {"4D 5A G0", "hex sequence: \"G\" at character 7 is not part of a hex string"},
      {"4D5\xC3\xA9", "hex sequence: \"5\" at character 3 is half a byte"},
      {"4D (5A", "hex sequence: \"(\" at character 4 is not closed"},
      {"AA (BB | (CC) DD", "hex sequence: \"(\" at character 4 is not closed"},
      {"AA \xC3\xA9", "hex sequence: \"\xC3\xA9\" at character 4 is not part of a hex string"},
      {"AA [9-3] BB", "hex sequence: jump [9-3] at character 4 has its least above its most"},
      {"AA /* BB", "hex sequence: \"/*\" at character 4 is not closed"},
      {"AA / BB", "hex sequence: \"/\" at character 4 is not part of a hex string"},
      {"AA [1-\n/* */2] BB", "hex sequence: jump at character 4 is not [n], [n-m], [n-] or [-]"},
      {"{ AA // BB }\n", "hex sequence: \"{\" at character 1 is not closed"},
      {"AA BB)", "hex sequence: \")\" at character 6 has no \"(\" before it"},
      {"AA ( | BB)", "hex sequence: \"|\" at character 6 ends an empty alternative"},
      {"AA (BB | )", "hex sequence: \")\" at character 10 ends an empty alternative"},
      {"AA | BB", "hex sequence: \"|\" at character 4 is not part of a hex string"},
      {"AA [1 2] BB", "hex sequence: jump at character 4 is not [n], [n-m], [n-] or [-]"},
      {"AA [-3] BB", "hex sequence: jump at character 4 is not [n], [n-m], [n-] or [-]"},
      {"AA [] BB", "hex sequence: jump at character 4 is not [n], [n-m], [n-] or [-]"},
      {"AA [3", "hex sequence: \"[\" at character 4 is not closed"},
      {"AA ~?? BB", "hex sequence: \"~??\" at character 4 matches no byte"},
      {"AA ~ BB", "hex sequence: \"~\" at character 4 is not followed by a byte"},
      {"AA ~4", "hex sequence: \"4\" at character 5 is half a byte"},
      {"\"ab\\q\"", "hex sequence: escape \"\\q\" at character 4 is not known"},
      {"\"ab\\x4G\"", "hex sequence: escape \"\\x4G\" at character 4 is not known"},
      {"\"abc", "hex sequence: the text at character 1 is not closed"},
      {"{ AA BB", "hex sequence: \"{\" at character 1 is not closed"},
      {"AA } BB", "hex sequence: \"}\" at character 4 is not part of a hex string"},
      {"{ AA } BB }", "hex sequence: \"}\" at character 6 is not part of a hex string"},
      // After the closing "}" only blanks and comments: the place of what
      // follows it, past a "}" in a text and past comments.
      {"{ 4D 5A } 50", "hex sequence: \"5\" at character 11" + after_close},
      {"{ 4D } junk // c", "hex sequence: \"j\" at character 8" + after_close},
      {"{ 4D } /* c */ // d\n\t} x", "hex sequence: \"}\" at character 22" + after_close},
      {"{ \"}\" 4D } x", "hex sequence: \"x\" at character 12" + after_close},
      {"{ 4D }\xC3\xA9", "hex sequence: \"\xC3\xA9\" at character 7" + after_close},
      {"{ 4D } /* c", "hex sequence: \"/*\" at character 8 is not closed"},
      {"[2] AA", "hex sequence: it may not begin with a jump (character 1)"},
      {"AA [2-]", "hex sequence: it may not end with a jump (character 4)"},
      {"", "hex sequence: it holds nothing to match"},
      {"{ }", "hex sequence: it holds nothing to match"},
      {"\"\"", "hex sequence: it holds nothing to match"},
      {"([0])", "hex sequence: it can match zero bytes"},
      {"(AA | [0])", "hex sequence: it can match zero bytes"},
      {positions.c_str(), "hex sequence: more than 10240 byte positions (character 20481)"},
      {jumps.c_str(), "hex sequence: more than 128 jumps (character 900)"},
      // Every way to read it is longer than a match may be: the jump or
      // group of the sequence itself with the greatest least is named, as
      // written (blanks left out; a jump too long to show is cut, marked).
      {"{ 4D 5A [15000] 50 45 }",
       "hex sequence: every match is longer than 10240 bytes ([15000] at character 9)"},
      {"4D 5A [15000] 50 45",
       "hex sequence: every match is longer than 10240 bytes ([15000] at character 7)"},
      {"AA [ 15000 - ] BB",
       "hex sequence: every match is longer than 10240 bytes ([15000-] at character 4)"},
      {"AA [12000-13000] BB",
       "hex sequence: every match is longer than 10240 bytes ([12000-13000] at character 4)"},
      {"AA [10239] BB CC",
       "hex sequence: every match is longer than 10240 bytes ([10239] at character 4)"},
      {"AA [10238] BB CC",
       "hex sequence: every match is longer than 10240 bytes ([10238] at character 4)"},
      {"AA [5000] BB [6000] CC",
       "hex sequence: every match is longer than 10240 bytes ([6000] at character 14)"},
      {"AA [6000] BB [6000] CC",
       "hex sequence: every match is longer than 10240 bytes ([6000] at character 4)"},
      {"AA (BB [11000] | CC [12000]) DD",
       "hex sequence: every match is longer than 10240 bytes (the alternatives at character 4)"},
      {"AA [99999999999999999999-] BB",
       "hex sequence: every match is longer than 10240 bytes ([99999999999999999999-] at "
       "character 4)"},
      {"AA [999999999999999999999999999999999999-] BB",
       "hex sequence: every match is longer than 10240 bytes ([99999999999999999999999999...] "
       "at character 4)"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.text), c.message) << c.text;
}

TEST(HexStringParse, AcceptsEveryForm) {
  for (const char* text :
       {"4D5A", "{ 4D 5A [0-300] 50 45 00 00 }", "\t{4d\t5a}\t", "4? ?A ~00 ~4? ~?A",
        "AA [3] BB [1-] CC [-] DD [0-0] EE", "(AA | BB CC | (DD | \"x\\\"\\\\\\x41\\n\\r\\t\"))",
        "AA (BB [4] CC | DD) EE", "2A 3F", "AA [ 2 - 5 ] BB", "(AA)", "(AA [20000] BB | CC)",
        "(AA [99999999999999999999] BB | CC)", "AA [10237] BB CC", "AA (BB [1-2] | CC) DD",
        "AA (BB | [-]) DD", "AA (BB | [20000-]) DD",
        "{\r\n  4D 5A // MZ\n  [2-\n4] /* PE */ 50 45\n}\n", "AA/**/BB//", "AA /* ( [ \" // */ BB",
        // Comments after the closing brace, as a rule's line may have.
        "{ 4D 5A } // MZ", "{ 4D 5A }\t/* MZ */ \n", "{ \"}\" 5A } // }"}) {
    EXPECT_EQ(refusal(text), "accepted") << text;
  }
  // As many byte positions as a match of the limit holds.
  EXPECT_EQ(refusal(std::string(std::size_t{2} * 10240, 'A')), "accepted");
  // Comments and line breaks read as blanks do.
  const auto pasted = parse_ok("{ 4D 5A // MZ\n [0-4] /* 2 to 4 */ (50 | 51)\n 45 }");
  const auto one_line = parse_ok("4D 5A [0-4] (50 | 51) 45");
  EXPECT_EQ(pasted->item_count, one_line->item_count);
  EXPECT_EQ(pasted->least, one_line->least);
  EXPECT_EQ(pasted->most, one_line->most);
}

// A sequence whose jumps, as written, allow a match longer than the limit
// is accepted and noted (its matches are cut there); unbounded jumps are
// read at their least for this.
TEST(HexStringParse, NotesJumpsWiderThanAMatchMayBe) {
  const std::pair<const char*, bool> cases[] = {
      {"AA [0-10239] BB", true},
      {"AA [0-10238] BB", false},
      {"AA [0-20000] BB", true},
      {"AA [0-6000] BB [0-6000] CC", true},
      {"AA [0-] BB [0-20000] CC", true},
      {"(AA [5000] | BB) [0-6000] CC", true},
      {"AA [-] BB", false},
      {"AA [10000-] BB", false},
      {"{ 4D 5A [0-300] 50 45 00 00 }", false},
      {"(AA [20000] BB | CC)", true},
  };
  for (const auto& [text, limited] : cases) {
    auto hex = std::make_unique<HexString>();
    const HexParseResult result = parse_hex_string(text, *hex);
    EXPECT_EQ(result.error, HexError::none) << text;
    EXPECT_EQ(result.limited, limited) << text;
  }
}

std::vector<std::uint8_t> bytes_of(std::initializer_list<int> values) {
  std::vector<std::uint8_t> bytes;
  for (const int v : values) bytes.push_back(static_cast<std::uint8_t>(v));
  return bytes;
}

// Every scan of the tool (through a file) against hand-worked results.
TEST(HexStringMatch, TokensMatchWhatTheySay) {
  struct Case {
    const char* text;
    std::vector<std::uint8_t> data;
    std::vector<HexHit> hits;
  };
  const Case cases[] = {
      // The nearest BB leaves CC out of reach; the second one reaches it.
      {"{ AA [0-10] BB [0-2] CC }", bytes_of({0xAA, 0xBB, 1, 2, 3, 0xBB, 0xCC}), {{0, 7}}},
      {"AA [0-10] BB [0-2] CC", bytes_of({0xAA, 0xBB, 1, 2, 3, 4, 0xCC}), {}},
      {"2A 3F", bytes_of({0x2A, 0x00, 0x2A, 0x3F, 0x3F}), {{2, 2}}},
      {"4? ?1", bytes_of({0x41, 0x51, 0x4F, 0xF1, 0x40}), {{0, 2}, {2, 2}}},
      {"~00 ~?0 ~0?",
       bytes_of({0, 1, 2, 3, 0x11, 0x10, 0x10, 0x11, 0x01, 0x10, 0xFF}),
       {{2, 3}, {7, 3}}},
      {"(AA | BB CC) DD", bytes_of({0xBB, 0xCC, 0xDD, 0xAA, 0xDD, 0xBB, 0xDD}), {{0, 3}, {3, 2}}},
      {"AA (BB [2] | BB) CC",
       bytes_of({0xAA, 0xBB, 0xCC, 1, 0xAA, 0xBB, 1, 2, 0xCC}),
       {{0, 3}, {4, 5}}},
      {"\"a\\x00\\n\"", bytes_of({'a', 0, '\n', 'a', 0}), {{0, 3}}},
      {"AA [2-] BB", bytes_of({0xAA, 0xBB, 0xBB, 0xBB, 0xAA, 1, 0xBB}), {{0, 4}}},
      {"AA [-] BB", bytes_of({0xAA, 0xBB, 0xAA, 0xAA, 0xBB}), {{0, 2}, {2, 3}}},
      {"AA ?? BB", bytes_of({0xAA, 0xAA, 0xBB, 0xBB}), {{0, 3}}},
      // Without a way to read the end, the last candidates find nothing.
      {"AA [1-3] BB [0-1] CC", bytes_of({0xAA, 1, 0xBB, 0xAA, 0xBB, 0xCC}), {{0, 6}}},
      // Variable jumps inside alternatives: the shortest way through them.
      {"AA (BB [1-2] | CC) DD",
       bytes_of({0xAA, 0xBB, 1, 0xDD, 0xAA, 0xBB, 1, 2, 0xDD, 0xAA, 0xCC, 0xDD}),
       {{0, 4}, {4, 5}, {9, 3}}},
      {"AA (BB | [-]) DD", bytes_of({0xAA, 1, 2, 0xDD, 0xAA, 0xBB, 0xDD}), {{0, 4}, {4, 3}}},
      {"AA (01 [0-3] 02 | 03) [1-2] 04",
       bytes_of({0xAA, 1, 2, 9, 4, 0xAA, 1, 9, 9, 9, 2, 9, 4, 0xAA, 3, 9, 9, 4}),
       {{0, 5}, {5, 8}, {13, 5}}},
  };
  for (const Case& c : cases) {
    const auto hex = parse_ok(c.text);
    EXPECT_EQ(testing::real_hex_scan(*hex, c.data).hits, c.hits) << c.text;
    EXPECT_EQ(testing::reference_hex_scan(*hex, c.data), c.hits) << c.text;
  }
}

// No match is longer than the limit, however the jumps are read.
TEST(HexStringMatch, MatchesAreAtMostTheLimit) {
  for (const char* text :
       {"AA [-] BB", "(AA | CC DD) [-] BB", "AA [0-20000] BB", "AA [0-5] ~00 [0-]  BB",
        // At most the limit (the bit pass), and one more (the block pass).
        "AA 01 [0-5000] 00 [0-5236] BB", "AA 01 [0-5000] 00 [0-5237] BB"}) {
    const auto hex = parse_ok(text);
    for (const std::size_t length : {10238, 10239, 10240, 10241}) {
      // The start lies inside a block, with the whole run held in it.
      const std::size_t start = 3000;
      std::vector<std::uint8_t> data(start + length + 100, 0);
      data[start] = 0xAA;
      data[start + 1] = 0x01;
      data[start + length - 1] = 0xBB;
      const auto scan = testing::real_hex_scan(*hex, data);
      const std::vector<HexHit> expected =
          length <= 10240 ? std::vector<HexHit>{{start, length}} : std::vector<HexHit>{};
      EXPECT_EQ(scan.hits, expected) << text << " " << length;
    }
  }
}

// A small random sequence over the bytes 00, 01, 02 and everything the form
// offers.
std::string random_sequence(std::mt19937& random, int depth, bool top) {
  std::string text;
  const int items = 1 + static_cast<int>(random() % 4);
  for (int k = 0; k < items; ++k) {
    const bool edge = k == 0 || k == items - 1;
    switch (random() % 10) {
      case 0:
        text += "?? ";
        break;
      case 1:
        text += "0? ";
        break;
      case 2:
        text += "~01 ";
        break;
      case 3:
        if (depth < 2) {
          text += "(";
          const int branches = 1 + static_cast<int>(random() % 3);
          for (int b = 0; b < branches; ++b) {
            if (b > 0) text += "| ";
            text += random_sequence(random, depth + 1, false);
          }
          text += ") ";
          break;
        }
        [[fallthrough]];
      case 4:
        if (!top || !edge) {
          const int lo = static_cast<int>(random() % 3);
          text += '[';
          text += std::to_string(lo);
          if (random() % 4 != 0) {
            text += '-';
            if (random() % 5 != 0) text += std::to_string(lo + static_cast<int>(random() % 4));
          }
          text += "] ";
          break;
        }
        [[fallthrough]];
      default:
        text += '0';
        text += static_cast<char>('0' + random() % 3);
        text += ' ';
    }
  }
  return text;
}

// The scan of the tool and the direct block pass against the reference, on
// random sequences and data over a few byte values.
TEST(HexStringMatch, AgreesWithTheReferenceOnRandomSequences) {
  std::mt19937 random(20261224);
  int compared = 0;
  auto hex = std::make_unique<HexString>();
  HexMatcher matcher;
  std::vector<std::uint16_t> lengths;
  for (int round = 0; round < 3000; ++round) {
    const std::string text = random_sequence(random, 0, true);
    if (parse_hex_string(text, *hex).error != HexError::none) continue;
    std::vector<std::uint8_t> data(1 + random() % 48);
    for (std::uint8_t& b : data) b = static_cast<std::uint8_t>(random() % 3);
    const auto expected = testing::reference_hex_scan(*hex, data);
    ASSERT_EQ(testing::real_hex_scan(*hex, data).hits, expected) << text;
    prepare_hex_matcher(*hex, matcher);
    lengths.assign(data.size(), 0);
    const auto from = static_cast<std::ptrdiff_t>(random() % data.size());
    hex_shortest_matches(*hex, matcher, data.data(), from, static_cast<std::ptrdiff_t>(data.size()),
                         lengths.data());
    for (std::size_t p = static_cast<std::size_t>(from); p < data.size(); ++p) {
      ASSERT_EQ(lengths[p - static_cast<std::size_t>(from)],
                testing::reference_hex_match(*hex, std::span(data).subspan(p)))
          << text << " at " << p;
    }
    ++compared;
  }
  EXPECT_GT(compared, 1000);
}

// Every input of up to eight bytes over three values, for sequences whose
// jumps and alternatives overlap in every way.
TEST(HexStringMatch, AgreesWithTheReferenceOnEveryShortInput) {
  for (const char* text :
       {"00 [0-2] 01 [0-1] 02", "(00 | 01 00) [1-] 02", "00 (01 [1] | 02) 00", "0? [0-3] 01 01",
        "00 (01 [0-2] | 02 [1-]) 00", "(00 [0-1] 01 | 01 [2-3]) (02 | [0-1] 00) 01",
        "00 ((01 | [1-2]) 02 | [0-]) 01", "00 [-] 01 [0-2] 00", "(00 00 | 00) 01",
        "(00 01 | 01 00) [0-2] 02", "00 [-] (01 ?? | ?? 01) 00", "(01 ?? | 00 01) ~00"}) {
    const auto hex = parse_ok(text);
    for (std::size_t size = 1; size <= 8; ++size) {
      std::vector<std::uint8_t> data(size, 0);
      for (int code = 0, codes = 1; code < codes; ++code) {
        if (codes == 1) {
          for (std::size_t s = 0; s < size; ++s) codes *= 3;
        }
        for (int c = code, s = 0; s < static_cast<int>(size); ++s, c /= 3) {
          data[static_cast<std::size_t>(s)] = static_cast<std::uint8_t>(c % 3);
        }
        ASSERT_EQ(testing::real_hex_scan(*hex, data).hits, testing::reference_hex_scan(*hex, data))
            << text << " code " << code << " size " << size;
      }
    }
  }
}

// The matches of one block pass over the whole of `data`, taken in order.
std::vector<HexHit> one_pass_hits(const HexString& hex, HexMatcher& matcher,
                                  const std::vector<std::uint8_t>& data) {
  prepare_hex_matcher(hex, matcher);
  std::vector<std::uint16_t> lengths(data.size());
  hex_shortest_matches(hex, matcher, data.data(), 0, static_cast<std::ptrdiff_t>(data.size()),
                       lengths.data());
  std::vector<HexHit> hits;
  for (std::size_t p = 0; p < data.size();) {
    if (lengths[p] == 0) {
      ++p;
      continue;
    }
    hits.push_back({p, lengths[p]});
    p += lengths[p];
  }
  return hits;
}

// The scan through a file, block by block, against one pass over the whole
// data at once, on data longer than the buffer with runs that cross its
// blocks.
TEST(HexStringMatch, BlocksGiveWhatOnePassGives) {
  std::mt19937 random(7);
  auto hex = std::make_unique<HexString>();
  HexMatcher matcher;
  for (const char* text : {"00 [0-300] 01 [0-3000] 02", "(00 01 | 02) [-] 01 01", "0? [5000-] 02",
                           "00 (01 [2] | 02) [0-40] ~00 02"}) {
    ASSERT_EQ(parse_hex_string(text, *hex).error, HexError::none);
    ASSERT_FALSE(hex->plain) << text;
    std::vector<std::uint8_t> data(50000);
    for (std::uint8_t& b : data)
      b = static_cast<std::uint8_t>(random() % 16 == 0 ? random() % 3 : 3);
    const std::vector<HexHit> expected = one_pass_hits(*hex, matcher, data);
    EXPECT_GT(expected.size(), 5U) << text;
    EXPECT_EQ(testing::real_hex_scan(*hex, data).hits, expected) << text;
  }
}

// The bit-parallel pass (every match within the limit) against the block
// pass: jumps whose widths and leasts fall on, before and after word
// boundaries, wide ones, groups and sets, over data longer than the buffer.
TEST(HexStringMatch, BitPassAgreesWithTheBlockPass) {
  std::mt19937 random(64);
  HexMatcher matcher;
  auto hex = std::make_unique<HexString>();
  for (const char* text :
       {"00 [0-63] 01 [0-64] 02", "00 [1-65] 01 [63-127] ~?0 02", "00 [70-200] 01 [0-1] 02",
        "(00 01 | 02 [64] 02) [0-5000] 0? [3000-3100] 02", "00 [0-2] (01 | 02 00 | [2]) [0-9] 01",
        "0? [0-128] 01 [0-128] 02 [0-128] 00 [0-128] 01 [0-128] 02 02"}) {
    ASSERT_EQ(parse_hex_string(text, *hex).error, HexError::none) << text;
    ASSERT_FALSE(hex->plain) << text;
    ASSERT_TRUE(hex_bits_apply(*hex)) << text;
    for (const int spread : {3, 8, 30}) {
      std::vector<std::uint8_t> data(60000);
      for (std::uint8_t& b : data) {
        b = static_cast<std::uint8_t>(random() % static_cast<unsigned>(spread));
      }
      const std::vector<HexHit> expected = one_pass_hits(*hex, matcher, data);
      EXPECT_EQ(testing::real_hex_scan(*hex, data).hits, expected) << text << " " << spread;
      if (spread == 3) {
        EXPECT_GT(expected.size(), 3U) << text;
      }
    }
  }
  // Rows are shared: a sequence without groups keeps at most three, one
  // with a group one more for each branch.
  HexBits bits;
  ASSERT_EQ(parse_hex_string("00 [0-9] 01 [0-9] 02 [0-9] 00 [0-9] 01 02", *hex).error,
            HexError::none);
  prepare_hex_bits(*hex, bits, 20480);
  EXPECT_LE(bits.slots, 3);
  ASSERT_EQ(parse_hex_string("00 [0-9] (01 | 02 03 | 04) [0-9] 01 02", *hex).error, HexError::none);
  prepare_hex_bits(*hex, bits, 20480);
  EXPECT_LE(bits.slots, 6);
}

// Sequences with at most one bounded jump (or only unbounded ones) whose
// byte positions are sets (nibbles, negations, 2A and 3F, alternatives of
// single bytes) read as plain patterns with classes and take the stretch
// cursors; the others do not. Each against the block pass, over data
// longer than the buffer with jumps wider than a stretch: stretches made
// of classes alone, a head of classes long enough for its own cursor, and
// two stretches with the same values but different classes.
TEST(HexStringMatch, ClassesTakeTheStretchCursors) {
  struct Case {
    const char* text;
    bool plain;
  };
  std::string long_head;
  for (int i = 0; i < 18; ++i) long_head += i % 2 == 0 ? "~01 " : "~?1 ";
  long_head += "[0-40] 01";
  // A stretch of 64 classes and no literal: one full word of the cursor.
  std::string wide_stretch = "01 [0-40]";
  for (int i = 0; i < 64; ++i) wide_stretch += " ~01";
  const Case cases[] = {
      {"00 [0-300] ?1 01", true},
      {"0? [0-3000] 01 ~00", true},
      {"3F [-] 2A", true},
      {"(00 | 02) [2-] ~?0 [0-] (01 | 3F | 0?) 01", true},
      {"01 [0-500] 0? ?2", true},                    // a stretch without a literal
      {"01 [1-] 0? 02 [-] ~00 02 [-] 0? 02", true},  // same values, other classes
      {"00 [-] 0? 01 [-] 0? 01 [3] 0?", true},       // twins that share their fits
      {long_head.c_str(), true},
      {wide_stretch.c_str(), true},
      {"(00 01 | 02 02) [0-30] 01", true},  // alternatives of two bytes: classes and a check
      {"00 [0-30] 01 [0-30] 02", false},    // two bounded jumps
  };
  std::mt19937 random(13);
  HexMatcher matcher;
  auto hex = std::make_unique<HexString>();
  for (const Case& c : cases) {
    ASSERT_EQ(parse_hex_string(c.text, *hex).error, HexError::none) << c.text;
    EXPECT_EQ(hex->plain, c.plain) << c.text;
    if (c.plain) {
      EXPECT_GT(hex->plain_form->pattern.class_count, 0) << c.text;
    }
    for (const int spread : {4, 40}) {
      std::vector<std::uint8_t> data(30000);
      for (std::uint8_t& b : data) {
        const std::uint8_t rare[] = {0, 1, 2, 0x2A, 0x3F};
        b = random() % spread == 0 ? rare[random() % 5]
                                   : static_cast<std::uint8_t>(0x30 + random() % 3);
      }
      const std::vector<HexHit> expected = one_pass_hits(*hex, matcher, data);
      EXPECT_EQ(testing::real_hex_scan(*hex, data).hits, expected) << c.text << " " << spread;
      if (spread == 4) {
        EXPECT_GT(expected.size(), 3U) << c.text;
      }
    }
  }
  // The first candidate's chain fits the second stretch at 20 when asked
  // at 3, then fails at the limit; the next candidate asks the first
  // stretch at 3, with the same values but another class: its fit is at 10,
  // not 20, and only from there does the second stretch reach the 03.
  ASSERT_EQ(parse_hex_string("02 [-] 0? 02 [-] ~00 02 [-] 03", *hex).error, HexError::none);
  ASSERT_TRUE(hex->plain);
  std::vector<std::uint8_t> data(10300, 0);
  for (const std::size_t at : {0, 2, 11, 21}) data[at] = 0x02;
  data[1] = 0x05;
  data[20] = 0x05;
  data[10240] = 0x03;
  EXPECT_EQ(testing::real_hex_scan(*hex, data).hits, (std::vector<HexHit>{{2, 10239}}));
  EXPECT_EQ(one_pass_hits(*hex, matcher, data), (std::vector<HexHit>{{2, 10239}}));
}

// A scratch is prepared for the string it last scanned with; another
// string read into the same place (as every sequence of a run is) is known
// as another one, and the scratch prepares again.
TEST(HexStringMatch, ScratchKnowsAStringReadAgainInItsPlace) {
  std::mt19937 random(5);
  std::vector<std::uint8_t> data(30000);
  for (std::uint8_t& b : data) b = static_cast<std::uint8_t>(random() % 4);
  auto hex = std::make_unique<HexString>();
  auto scratch = std::make_unique<HexScratch>();
  for (const char* text : {"00 [0-9] 01 [0-9] 02", "03 [0-3] (00 01 | 02) [0-90] 01 [0-2] 00 03",
                           "00 [0-30] 01 [-] 02 03", "00 [0-9] 01 [0-9] 02"}) {
    ASSERT_EQ(parse_hex_string(text, *hex).error, HexError::none) << text;
    ASSERT_FALSE(hex->plain) << text;
    const auto expected = testing::real_hex_scan(*hex, data).hits;
    EXPECT_GT(expected.size(), 3U) << text;
    EXPECT_EQ(testing::real_hex_scan(*hex, data, scratch.get()).hits, expected) << text;
  }
}

// Alternatives whose branches all take one length read as plain patterns
// too: each of their places a class of the bytes the branches allow there,
// and a check of the whole group wherever those classes fit. The data is
// full of places where the classes fit and no branch does (00 00 for
// "(00 02 | 02 00)"), so a fit the check should have refused shows. Cases:
// alternatives at the head (compared in place, and a head long enough for
// its own cursor, with a jump after them and without), after a jump, with "??" and fixed jumps in
// branches (classes of every byte, still in their stretch), nested, of text, two groups with the
// same classes and other branches (never twins), and a stretch of more than one word.
TEST(HexStringMatch, SameLengthAlternativesTakeTheStretchCursors) {
  std::string long_head;
  for (int i = 0; i < 9; ++i) long_head += "(00 01 | 01 00) ";
  long_head += "[0-40] 02";
  std::string wide = "02 [0-60]";
  for (int i = 0; i < 40; ++i) wide += " (00 ?? | 01 ?? | 02 00)";
  // Data over a few values; over mostly 00 and 01 for the long ones.
  const std::vector<std::uint8_t> three = {0, 1, 2};
  const std::vector<std::uint8_t> text_bytes = {0, 1, 2, 0x61, 0x62};
  std::vector<std::uint8_t> rare_two(16, 0);
  for (std::size_t i = 0; i < 8; ++i) rare_two[i] = 1;
  rare_two.push_back(2);
  struct Case {
    std::string text;
    const std::vector<std::uint8_t>& values;
  };
  const Case cases[] = {
      {"(00 02 | 02 00) [0-30] 01", three},
      {"01 [0-300] (00 02 | 02 00) 01", three},
      {"01 [-] (02 ?? | ?? 00) 01", three},
      {"00 [0-40] ((01 00 | 00 01) 02 | 02 [1] 00) 01", three},
      {"(\"ab\" | 01 02) [0-20] 00 (61 00 | \"a\" 01)", text_bytes},
      {"01 [-] (02 00 | 00 02) [-] (02 02 | 00 00) 01", three},
      {"(00 01 | 01 02) [2] 00 [0-8000] 02 02 (00 00 00 | 01 01 01)", three},
      {long_head, rare_two},
      {wide, rare_two},
      // Without a jump: compared in place, and with a head long enough for
      // its own cursor.
      {"(00 02 | 02 00) 01 (01 ?? | ?? 00)", three},
      {long_head.substr(0, long_head.find('[')) + "~02", rare_two},
  };
  std::mt19937 random(1313);
  HexMatcher matcher;
  auto hex = std::make_unique<HexString>();
  for (const Case& c : cases) {
    ASSERT_EQ(parse_hex_string(c.text, *hex).error, HexError::none) << c.text;
    EXPECT_TRUE(hex->plain) << c.text;
    EXPECT_GT(hex->plain_form->checks.check_count, 0) << c.text;
    for (int round = 0; round < 2; ++round) {
      std::vector<std::uint8_t> data(30000);
      for (std::uint8_t& b : data) b = c.values[random() % c.values.size()];
      const std::vector<HexHit> expected = one_pass_hits(*hex, matcher, data);
      EXPECT_EQ(testing::real_hex_scan(*hex, data).hits, expected) << c.text;
      EXPECT_GT(expected.size(), 3U) << c.text;
    }
  }
  // Two stretches with the same classes and other checks: the first
  // candidate's chain fits the second at 20 when asked at 4 and fails at
  // the limit; the next candidate asks the first at 4, whose own fit is at
  // 10 (00 00 02: no fit for the second), and only from there does the
  // match reach the 03.
  ASSERT_EQ(parse_hex_string("02 [-] (00 00 | 01 01) 02 [-] (00 01 | 01 00) 02 [-] 03", *hex).error,
            HexError::none);
  ASSERT_TRUE(hex->plain);
  std::vector<std::uint8_t> data(10300, 0);
  for (const std::size_t at : {0, 3, 12, 22}) data[at] = 0x02;
  data[20] = 0x01;
  data[10240] = 0x03;
  EXPECT_EQ(testing::real_hex_scan(*hex, data).hits, (std::vector<HexHit>{{3, 10238}}));
  EXPECT_EQ(one_pass_hits(*hex, matcher, data), (std::vector<HexHit>{{3, 10238}}));
  // Alternatives of two lengths keep a pass of their own.
  for (const char* text : {"01 [0-9] (00 | 01 02) 01", "(00 01 | 01 00 00) 02"}) {
    ASSERT_EQ(parse_hex_string(text, *hex).error, HexError::none) << text;
    EXPECT_FALSE(hex->plain) << text;
  }
}

}  // namespace
}  // namespace dapt
