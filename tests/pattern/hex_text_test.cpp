// The modifiers of a text in the hex-string form: "text"w (UTF-16LE: each
// character's byte, then 00), "text"i (ASCII letters in either case) and
// both.
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cli/hex_refusal.hpp"
#include "pattern/hex_string.hpp"
#include "support/hex_reference.hpp"

namespace dapt::testing {
namespace {

// Checks quoted texts with modifiers in three ways: against the same bytes spelled out, by the
// exact refusal message, and by scanning random data. The parse helper expects success and hands
// back a heap-allocated HexString, so the table of refusals calls parse_hex_string itself. For the
// random scans, model_match decides at one offset whether a text fits, and its hits are what both
// the reference scan and the real scan must report.
std::unique_ptr<HexString> parse(const std::string& text) {
  auto hex = std::make_unique<HexString>();
  const HexParseResult parsed = parse_hex_string(text, *hex);
  EXPECT_EQ(parsed.error, HexError::none) << text;
  return hex;
}

// The byte positions of a sequence without groups or jumps, in order.
std::vector<ByteSet> positions(const HexString& hex) {
  std::vector<ByteSet> sets;
  for (int k = 0; k < hex.item_count; ++k) {
    const HexItem& item = hex.items[static_cast<std::size_t>(k)];
    EXPECT_EQ(item.kind, HexItemKind::byte);
    // An item holds only an index into the shared sets. The kind check above doesn't stop the
    // loop, so callers must pass sequences of plain byte items.
    sets.push_back(hex.sets[static_cast<std::size_t>(item.set)]);
  }
  return sets;
}

// A text with its modifiers compiles to what the same bytes written out
// compile to, alternatives of one byte for the letters, and reads as the
// same plain pattern (so it costs what they cost).
TEST(HexText, ModifiersGiveTheBytesWrittenOut) {
  struct Case {
    const char* text;
    const char* written;
  };
  const Case cases[] = {
      {R"("ab"w)", "61 00 62 00"},
      {R"("A-1"w)", "41 00 2D 00 31 00"},
      {R"("\x2A\n"w)", "2A 00 0A 00"},
      {R"("ab"i)", "(61|41) (62|42)"},
      {R"("Z@["i)", "(5A|7A) 40 5B"},
      {R"("a1"wi)", "(61|41) 00 31 00"},
      {R"("a1"iw)", "(61|41) 00 31 00"},
      {R"(4D "Zz"i 5A)", "4D (5A|7A) (5A|7A) 5A"},
      {R"({ "MZ"w [2] "pe"wi })", "4D 00 5A 00 [2] (70|50) 00 (65|45) 00"},
  };
  for (const Case& c : cases) {
    const auto got = parse(c.text);
    const auto want = parse(c.written);
    EXPECT_EQ(got->least, want->least) << c.text;
    EXPECT_EQ(got->most, want->most) << c.text;
    // This has to end the test on failure, because plain_form is dereferenced next.
    ASSERT_TRUE(got->plain && want->plain) << c.text;
    const CompiledPattern& a = got->plain_form->pattern;
    const CompiledPattern& b = want->plain_form->pattern;
    // Equal counts are required first, since the loops below index both patterns by the counts of
    // a.
    ASSERT_EQ(a.element_count, b.element_count) << c.text;
    ASSERT_EQ(a.class_count, b.class_count) << c.text;
    for (int e = 0; e < a.element_count; ++e) {
      const auto k = static_cast<std::size_t>(e);
      EXPECT_EQ(a.elements[k], b.elements[k]) << c.text << " element " << e;
      EXPECT_EQ(a.class_of[k], b.class_of[k]) << c.text << " element " << e;
    }
    for (int k = 0; k < a.class_count; ++k) {
      EXPECT_EQ(a.classes[static_cast<std::size_t>(k)], b.classes[static_cast<std::size_t>(k)])
          << c.text;
    }
    // positions() accepts byte items only, so it runs just where both sides have one item per
    // position. Other cases rely on the plain pattern comparison above.
    if (got->item_count == got->position_count && want->item_count == want->position_count) {
      EXPECT_EQ(positions(*got), positions(*want)) << c.text;
    }
  }
}

TEST(HexText, WrongModifiersAreRefusedWhereTheyStand) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Characters count from 1, quotes included: in "ab"ww the text takes 1 to 4, the first w is 5
  // and the repeated one is refused at 6. An escaped quote doesn't close the text, so that error
  // points at the opening quote.
  const Case cases[] = {
      {R"("ab"ww)", R"(hex sequence: "w" at character 6 is not part of a hex string)"},
      {R"("ab"wii)", R"(hex sequence: "i" at character 7 is not part of a hex string)"},
      {R"("ab" w)", R"(hex sequence: "w" at character 6 is not part of a hex string)"},
      {R"("ab"x)", R"(hex sequence: "x" at character 5 is not part of a hex string)"},
      {R"("ab\"w)", R"(hex sequence: the text at character 1 is not closed)"},
      {R"("ab"W)", R"(hex sequence: "W" at character 5 is not part of a hex string)"},
  };
  for (const Case& c : cases) {
    HexString hex;
    const HexParseResult parsed = parse_hex_string(c.text, hex);
    std::array<char, 200> message{};
    describe_hex_error(parsed, message);
    EXPECT_STREQ(message.data(), c.message) << c.text;
  }
}

// The model: "text"i matches where each letter is there in either case and
// every other byte as it is; "text"w where each byte is followed by 00.
std::size_t model_match(const std::string& text, bool wide, bool nocase, const std::uint8_t* at,
                        std::size_t left) {
  const std::size_t step = wide ? 2 : 1;
  // With enough bytes left, the highest index read below, text.size() * step - 1, stays inside the
  // data. A wide "ab" needs 4 bytes.
  if (left < text.size() * step) return 0;
  for (std::size_t k = 0; k < text.size(); ++k) {
    const auto want = static_cast<unsigned char>(text[k]);
    const unsigned char got = at[k * step];
    // Case is folded only when the wanted byte is a letter; a digit must match exactly.
    const bool same =
        nocase && std::isalpha(want) != 0 ? std::tolower(got) == std::tolower(want) : got == want;
    if (!same || (wide && at[k * step + 1] != 0)) return 0;
  }
  // Zero means no match, so the text must not be empty.
  return text.size() * step;
}

TEST(HexText, CaselessAndWideTextsMatchWhatTheModelSays) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 random(2028);
  const char letters[] = {'a', 'B', 'c', 'Z', '1', '\0'};
  for (int round = 0; round < 200; ++round) {
    std::string text;
    const std::size_t length = 1 + random() % 4;
    // The modulus of 5 keeps the zero byte out of the text; only the data draws it, which lets
    // wide texts match.
    for (std::size_t k = 0; k < length; ++k) text += letters[random() % 5];
    const bool wide = random() % 2 == 0;
    const bool nocase = random() % 2 == 0;
    const std::string sequence = "\"" + text + "\"" + (wide ? "w" : "") + (nocase ? "i" : "");
    const auto hex = parse(sequence);
    std::vector<std::uint8_t> data(1 + random() % 400);
    for (std::uint8_t& byte : data) {
      const char c = letters[random() % 6];
      byte = static_cast<std::uint8_t>(random() % 2 == 0 ? std::toupper(c) : std::tolower(c));
    }
    std::vector<HexHit> expected;
    // Hits don't overlap: after one, the search resumes past its end. For "aa" over five 61 bytes
    // the hits start at 0 and 2, not at 1.
    for (std::size_t p = 0; p < data.size();) {
      const std::size_t g = model_match(text, wide, nocase, data.data() + p, data.size() - p);
      if (g == 0) {
        ++p;
        continue;
      }
      expected.push_back({p, g});
      p += g;
    }
    EXPECT_EQ(reference_hex_scan(*hex, data), expected) << sequence;
    EXPECT_EQ(real_hex_scan(*hex, data).hits, expected) << sequence;
  }
}

}  // namespace
}  // namespace dapt::testing
