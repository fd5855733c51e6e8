/*
 * Parses one flat JSON object strictly and decodes base64, so that tests can check output lines by
 * value. A single reader position moves forward through the text, and each helper takes up its own
 * token from there. Values are strings or unsigned 64-bit integers; nested values, signs,
 * fractions and words such as true are refused. A failure anywhere gives up the whole parse, so a
 * position left in the middle of a token is not used again.
 */
#include "support/json_line.hpp"

namespace dapt::testing {
namespace {

struct Reader {
  std::string_view text;
  std::size_t at = 0;

  bool done() const { return at == text.size(); }
  // The end reads as '\0', which matches none of the characters the parser looks for, so callers
  // can peek and take without a bounds check of their own.
  char peek() const { return done() ? '\0' : text[at]; }
  void skip_space() {
    while (!done() &&
           (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) {
      ++at;
    }
  }
  bool take(char c) {
    if (peek() != c) return false;
    ++at;
    return true;
  }
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void put_utf8(std::string& out, std::uint32_t code) {
  // The lead byte holds the top bits and each later byte six more: 0x20AC becomes E2 82 AC. The
  // caller must not pass a surrogate, as none is refused here.
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | code >> 6));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | code >> 12));
    out.push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | code >> 18));
    out.push_back(static_cast<char>(0x80 | (code >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// The length of the well-formed UTF-8 character at `text`, 0 if none.
std::size_t utf8_length(std::string_view text) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  // The text must hold at least one byte.
  const unsigned char lead = b(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  std::uint32_t code = 0;
  if (lead >= 0xC0 && lead < 0xE0) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead < 0xF0) {
    length = 3;
    code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead < 0xF8) {
    length = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  // A character cut off by the end of the text is refused before its missing bytes are read.
  if (text.size() < length) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    code = code << 6 | (b(k) & 0x3F);
  }
  // Indexed by length, this is the smallest code that needs that many bytes. It refuses overlong
  // forms: C0 80 decodes to 0, below the 0x80 that two bytes require. The test below also refuses
  // surrogates, such as ED A0 80 for 0xD800.
  const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

std::optional<std::uint32_t> read_hex4(Reader& r) {
  // The four digits are indexed directly, so they must all be there before the loop starts.
  if (r.text.size() - r.at < 4) return std::nullopt;
  std::uint32_t value = 0;
  for (int k = 0; k < 4; ++k) {
    const int digit = hex_value(r.text[r.at++]);
    if (digit < 0) return std::nullopt;
    value = value << 4 | static_cast<std::uint32_t>(digit);
  }
  return value;
}

std::optional<std::string> read_string(Reader& r) {
  if (!r.take('"')) return std::nullopt;
  std::string out;
  for (;;) {
    if (r.done()) return std::nullopt;
    const auto c = static_cast<unsigned char>(r.text[r.at]);
    if (c == '"') {
      ++r.at;
      return out;
    }
    // Control characters may appear in a string only as escapes, so a raw newline or tab fails the
    // parse.
    if (c < 0x20) return std::nullopt;
    if (c != '\\') {
      // Bytes outside escapes are copied a whole character at a time, so malformed UTF-8 fails the
      // parse instead of ending up in the result.
      const std::size_t length = utf8_length(r.text.substr(r.at));
      if (length == 0) return std::nullopt;
      out.append(r.text.substr(r.at, length));
      r.at += length;
      continue;
    }
    ++r.at;
    // A backslash at the very end peeks as '\0' and falls to the default case. The position is
    // then one past the end, but the parse stops there.
    const char e = r.peek();
    ++r.at;
    switch (e) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        std::optional<std::uint32_t> code = read_hex4(r);
        if (!code) return std::nullopt;
        // A low surrogate is accepted only as the second half of a pair.
        if (*code >= 0xDC00 && *code <= 0xDFFF) return std::nullopt;
        if (*code >= 0xD800 && *code <= 0xDBFF) {
          if (!r.take('\\') || !r.take('u')) return std::nullopt;
          const std::optional<std::uint32_t> low = read_hex4(r);
          if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
          // Each half carries ten bits above 0x10000: D83D and DE00 give 0x10000 + (0x3D << 10) +
          // 0x200 = 0x1F600.
          code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
        }
        put_utf8(out, *code);
        break;
      }
      default:
        return std::nullopt;
    }
  }
}

std::optional<std::uint64_t> read_number(Reader& r) {
  const std::size_t start = r.at;
  std::uint64_t value = 0;
  while (r.peek() >= '0' && r.peek() <= '9') {
    const auto digit = static_cast<std::uint64_t>(r.text[r.at++] - '0');
    // Tested before the multiplication, which would otherwise wrap. 18446744073709551615 passes;
    // with a last digit of 6 the value so far, 1844674407370955161, exceeds the limit of
    // 1844674407370955160 and the number is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  const std::size_t length = r.at - start;
  // No leading zero, no fraction or exponent.
  if (length == 0 || (length > 1 && r.text[start] == '0')) return std::nullopt;
  // Without this the digits before the point or exponent would be returned as a complete number.
  if (r.peek() == '.' || r.peek() == 'e' || r.peek() == 'E') return std::nullopt;
  return value;
}

}  // namespace

std::optional<JsonObject> parse_json_object(std::string_view line) {
  Reader r{line};
  JsonObject object;
  r.skip_space();
  if (!r.take('{')) return std::nullopt;
  r.skip_space();
  // An empty object ends here. Inside the loop a key is required each time, so a comma before the
  // closing brace is refused.
  if (!r.take('}')) {
    for (;;) {
      r.skip_space();
      std::optional<std::string> key = read_string(r);
      if (!key) return std::nullopt;
      r.skip_space();
      if (!r.take(':')) return std::nullopt;
      r.skip_space();
      JsonValue value;
      if (r.peek() == '"') {
        std::optional<std::string> text = read_string(r);
        if (!text) return std::nullopt;
        value = *text;
      } else {
        const std::optional<std::uint64_t> number = read_number(r);
        if (!number) return std::nullopt;
        value = *number;
      }
      // The insertion fails when the key is already there, so a repeated key fails the parse and
      // neither value silently wins.
      if (!object.emplace(*key, value).second) return std::nullopt;
      r.skip_space();
      if (r.take('}')) break;
      if (!r.take(',')) return std::nullopt;
    }
  }
  r.skip_space();
  // Blanks and a newline may follow the object, but other text, a second object included, fails
  // the parse.
  if (!r.done()) return std::nullopt;
  return object;
}

std::optional<std::string> decode_base64(std::string_view text) {
  constexpr std::string_view ALPHABET =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t k = 0; k < text.size(); k += 4) {
    std::uint32_t v = 0;
    int padding = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[k + j];
      // Padding counts only in the last two places of the last group. Elsewhere '=' is looked up
      // in the alphabet, not found, and refused.
      if (c == '=' && k + 4 == text.size() && j >= 2) {
        ++padding;
        // The shift keeps the group 24 bits wide, so the bytes below are cut at fixed places:
        // "TWE=" has one '=' and yields the two bytes "Ma".
        v <<= 6;
        continue;
      }
      const std::size_t index = ALPHABET.find(c);
      // Once padding has begun no other character may follow, so "TQ=A" is refused.
      if (index == std::string_view::npos || padding > 0) return std::nullopt;
      v = v << 6 | static_cast<std::uint32_t>(index);
    }
    out.push_back(static_cast<char>(v >> 16));
    if (padding < 2) out.push_back(static_cast<char>(v >> 8 & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(v & 0xFF));
  }
  return out;
}

std::string json_string(const JsonObject& object, const std::string& key) {
  const auto found = object.find(key);
  if (found == object.end() || !std::holds_alternative<std::string>(found->second)) {
    // An absent key and a value of the other type give the same marker, so a comparison in a test
    // fails with readable text instead of an exception.
    return "<missing>";
  }
  return std::get<std::string>(found->second);
}

std::uint64_t json_number(const JsonObject& object, const std::string& key) {
  const auto found = object.find(key);
  if (found == object.end() || !std::holds_alternative<std::uint64_t>(found->second)) {
    // The largest value stands for an absent key or a string value, so a field that really holds
    // UINT64_MAX cannot be told from a missing one.
    return UINT64_MAX;
  }
  return std::get<std::uint64_t>(found->second);
}

}  // namespace dapt::testing
