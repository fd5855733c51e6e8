#include "pattern/pattern_text.hpp"

#include <memory>

#include "pattern/compiled_pattern.hpp"
#include "pattern/hex_string.hpp"

namespace dapt {
namespace {

// A pair the compiler reads by its own rule, not as "any byte" by default.
constexpr bool is_valid_pair(char first, char second) {
  return first == '?' || first == '*' || first == '=' ||
         (is_hex_digit(first) && is_hex_digit(second));
}

constexpr bool is_separator(char c) {
  return c == ' ' || c == '\t' || c == ',' || c == ':' || c == '-';
}

// The length of the separators or prefix at `at`, 0 if there is none.
constexpr std::size_t separator_at(std::string_view text, std::size_t at) {
  if (is_separator(text[at])) return 1;
  if (at + 1 < text.size() && (text[at] == '0' || text[at] == '\\') &&
      (text[at + 1] == 'x' || text[at + 1] == 'X')) {
    return 2;
  }
  return 0;
}

struct Suggestion {
  std::size_t pairs = 0;  // in the whole reading
  std::size_t used = 0;   // characters written
};

// The separator-free reading, its leading pairs written to `out` as far as
// they fit; no pairs when there is none.
Suggestion suggest(std::string_view text, std::span<char> out) {
  std::size_t at = 0;
  Suggestion found;
  for (;;) {
    while (at < text.size()) {
      const std::size_t skip = separator_at(text, at);
      if (skip == 0) break;
      at += skip;
    }
    if (at == text.size()) return found;
    if (at + 1 == text.size() || !is_valid_pair(text[at], text[at + 1])) return {};
    if (found.used + 2 <= out.size()) {
      out[found.used++] = text[at];
      out[found.used++] = text[at + 1];
    }
    ++found.pairs;
    at += 2;
  }
}

}  // namespace

PatternTextFindings describe_pattern_text(std::string_view text, std::span<char> suggestion) {
  PatternTextFindings found;
  found.pair_count = text.size() / 2;
  for (std::size_t at = 0; at + 1 < text.size(); at += 2) {
    if (is_valid_pair(text[at], text[at + 1])) continue;
    if (found.bad_pair_count++ == 0) {
      found.first_bad_pair_at = at + 1;
      found.first_bad_pair = {text[at], text[at + 1]};
    }
  }
  if (text.size() % 2 == 1) {
    found.unpaired_last = true;
    found.last_character = text.back();
  }
  if (found.bad_pair_count > 0 || found.unpaired_last) {
    const Suggestion reading = suggest(text, suggestion);
    found.suggestion_pairs = reading.pairs;
    found.suggestion_size = reading.used;
    // Only a text already found wanting is parsed again, into room made
    // once for each thread that needs it (a sequence file may hold many
    // such lines).
    if (reading.pairs == 0) {
      thread_local std::unique_ptr<HexString> hex;
      if (!hex) hex = std::make_unique<HexString>();
      found.hex_string = parse_hex_string(text, *hex).error == HexError::none;
    }
  }
  return found;
}

}  // namespace dapt
