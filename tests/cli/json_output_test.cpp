// The JSON Lines writer on its own: escaping, names that are not UTF-8,
// the optional members of a match, and the run formatter against the
// one-match formatter. Every line is read back by the strict reader.
#include "print/json_output.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/json_line.hpp"

namespace dapt::testing {
namespace {

using namespace std::string_literals;

std::string match_line(std::string_view file, const JsonMatch& match) {
  std::string line;
  append_json_head(line, "match", file);
  const std::size_t head = line.size();
  line.resize(head + json_tail_room(match));
  line.resize(head + format_json_tail(match, line.data() + head));
  return line;
}

// The line without its newline, read back strictly.
JsonObject read_back(const std::string& line) {
  EXPECT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  const std::optional<JsonObject> object =
      parse_json_object(std::string_view(line).substr(0, line.size() - 1));
  EXPECT_TRUE(object.has_value()) << line;
  return object.value_or(JsonObject{});
}

// How a name is written, and that every one reads back as its own bytes.
TEST(JsonOutput, NamesAreEscapedOrGivenInBase64) {
  const struct {
    std::string name;
    std::string field;
  } cases[] = {
      {"fw/boot.img", R"("file":"fw/boot.img")"},
      {"a\"b\\c", R"("file":"a\"b\\c")"},
      // Every control as \u00XX: C0, DEL and the C1 controls written as UTF-8.
      {"new\nline\ttab\x01\x1F\x7F", R"("file":"new\u000Aline\u0009tab\u0001\u001F\u007F")"},
      {"c1\xC2\x85\xC2\x9F", R"("file":"c1\u0085\u009F")"},
      // Well-formed UTF-8 is kept as it is, U+00A0 and U+2028 too.
      {"caf\xC3\xA9 \xC2\xA0\xE2\x80\xA8\xF0\x9F\x98\x80",
       "\"file\":\"caf\xC3\xA9 \xC2\xA0\xE2\x80\xA8\xF0\x9F\x98\x80\""},
      // Not UTF-8: base64 with each length of padding.
      {"bad\xFF.bin", R"("file_base64":"YmFk/y5iaW4=")"},
      {"\xFF", R"("file_base64":"/w==")"},
      {"ab\xFF", R"("file_base64":"YWL/")"},
      // A stray continuation, an overlong form, a surrogate, a cut sequence.
      {"\x80", R"("file_base64":"gA==")"},
      {"\xC0\xAF", R"("file_base64":"wK8=")"},
      {"\xED\xA0\x80", R"("file_base64":"7aCA")"},
      {"x\xE2\x82", R"("file_base64":"eOKC")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    std::string field;
    append_json_name(field, "file", c.name);
    EXPECT_EQ(field, c.field);
    const JsonObject object = read_back(match_line(c.name, {0, {}, {}, {}, {}}));
    if (object.contains("file")) {
      EXPECT_EQ(json_string(object, "file"), c.name);
    } else {
      EXPECT_EQ(decode_base64(json_string(object, "file_base64")), c.name);
    }
  }
}

// Random names, of the bytes that matter most to the escaping and to the
// UTF-8 check, each read back as its own bytes from a valid line.
TEST(JsonOutput, RandomNamesReadBackExactly) {
  constexpr unsigned char PICKS[] = {0x00, 0x01, 0x1F, 0x20, '"',  '\\', '/',  'a',
                                     0x7F, 0x80, 0x85, 0x9F, 0xA0, 0xBF, 0xC2, 0xC3,
                                     0xE2, 0xED, 0xF0, 0xF4, 0xF5, 0xFF};
  std::uint32_t state = 12345;
  for (int round = 0; round < 5000; ++round) {
    state = state * 1664525u + 1013904223u;
    std::string name(state >> 28, '\0');
    for (char& c : name) {
      state = state * 1664525u + 1013904223u;
      c = static_cast<char>(PICKS[(state >> 24) % sizeof PICKS]);
    }
    const JsonObject object = read_back(match_line(name, {0, {}, {}, {}, {}}));
    const std::string back = object.contains("file")
                                 ? json_string(object, "file")
                                 : decode_base64(json_string(object, "file_base64")).value_or("?");
    ASSERT_EQ(back, name) << round;
  }
}

TEST(JsonOutput, MatchLineAndItsOptionalMembers) {
  const std::vector<std::uint8_t> bytes{0x4D, 0x5A};
  const std::vector<std::uint8_t> before{0x00, 0xAB};
  EXPECT_EQ(match_line("fw/boot.img", {416, bytes, {}, {}, {}}),
            R"({"type":"match","file":"fw/boot.img","offset":416,"length":2,"bytes":"4D5A"})"
            "\n");
  EXPECT_EQ(
      match_line("f", {UINT64_MAX, bytes, "png", before, std::span<const std::uint8_t>{}}),
      R"({"type":"match","file":"f","sequence":"png","offset":18446744073709551615,"length":2,)"
      R"("bytes":"4D5A","before":"00AB","after":""})"
      "\n");
  // A sequence's name is written as a file's is.
  const JsonObject object = read_back(match_line("f", {0, bytes, "p\xFFg", {}, {}}));
  EXPECT_EQ(decode_base64(json_string(object, "sequence_base64")), "p\xFFg");
  EXPECT_EQ(json_number(object, "offset"), 0u);
}

// A run of back-to-back matches gives, line for line, what one match at a
// time gives, across carries of the offset's digits, with names short and
// long (the text before the offset is copied in blocks of its size).
TEST(JsonOutput, RunOfMatchesAsOneAtATime) {
  std::vector<std::uint8_t> data(3000);
  for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<std::uint8_t>(k * 7);
  for (const std::string& name : {std::string("d"), std::string(60, 'n'), std::string(200, 'n')}) {
    for (const std::uint64_t first : {0ull, 7ull, 99ull, 9999999990ull, 18446744073709540000ull}) {
      for (const std::size_t length : {1u, 3u, 128u}) {
        SCOPED_TRACE(std::to_string(name.size()) + " " + std::to_string(first) + " " +
                     std::to_string(length));
        const std::size_t count = data.size() / length;
        std::string head;
        append_json_head(head, "match", name);
        std::string expected;
        for (std::size_t m = 0; m < count; ++m) {
          expected += match_line(
              name, {first + m * length, {data.data() + m * length, length}, {}, {}, {}});
        }
        std::string run(
            count * (head.size() + json_tail_room({0, {data.data(), length}, {}, {}, {}})), '\0');
        run.resize(format_json_run(head, first, data.data(), length, count, run.data()));
        EXPECT_EQ(run, expected);
      }
    }
  }
}

TEST(JsonOutput, CountAndSummaryLines) {
  EXPECT_EQ(json_count_line("fw/boot.img", {}, 3),
            R"({"type":"count","file":"fw/boot.img","count":3})"
            "\n");
  EXPECT_EQ(json_count_line("a\x01", "png", 0),
            R"({"type":"count","file":"a\u0001","sequence":"png","count":0})"
            "\n");
  const std::string summary = json_summary_line({5, 2, 9, 1});
  EXPECT_EQ(summary,
            R"({"type":"summary","occurrences":5,"files_with_matches":2,"files_searched":9,)"
            R"("errors":1})"
            "\n");
  EXPECT_EQ(json_number(read_back(summary), "files_searched"), 9u);
}

// The strict reader refuses what is not JSON, so that a line it takes is.
TEST(JsonOutput, ReaderRefusesInvalidLines) {
  for (const std::string bad : {R"({"a":"x)", R"({"a":1,})", R"({"a":01})", R"({"a":"\x41"})",
                                R"({"a":1} x)", R"({"a":1,"a":2})", "{\"a\":\"\x01\"}",
                                "{\"a\":\"\xFF\"}", R"({"a":"\uD800"})", R"({"a":?})"}) {
    EXPECT_FALSE(parse_json_object(bad).has_value()) << bad;
  }
  EXPECT_TRUE(parse_json_object(R"({"a":"\u00e9\n","b":0})").has_value());
}

}  // namespace
}  // namespace dapt::testing
