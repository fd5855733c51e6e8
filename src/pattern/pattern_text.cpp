#include "pattern/pattern_text.hpp"

#include "pattern/compiled_pattern.hpp"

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

// The separator-free reading; its length, or 0 when there is none.
std::size_t suggest(std::string_view text, std::span<char> out) {
  std::size_t at = 0;
  std::size_t used = 0;
  for (;;) {
    while (at < text.size()) {
      const std::size_t skip = separator_at(text, at);
      if (skip == 0) break;
      at += skip;
    }
    if (at == text.size()) return used;
    if (at + 1 == text.size() || !is_valid_pair(text[at], text[at + 1])) return 0;
    if (used + 2 > out.size()) return 0;
    out[used++] = text[at];
    out[used++] = text[at + 1];
    at += 2;
  }
}

}  // namespace

PatternTextFindings describe_pattern_text(std::string_view text, std::span<char> suggestion) {
  PatternTextFindings found;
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
    found.suggestion_size = suggest(text, suggestion);
  }
  return found;
}

}  // namespace dapt
