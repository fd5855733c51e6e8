#include "cli/arguments.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>

#include "cli/report.hpp"
#include "platform/file.hpp"

namespace dapt {
namespace {

bool is_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace

bool is_option(std::string_view argument) {
  return !argument.empty() && argument[0] == '/' && argument.find('/', 1) == std::string_view::npos;
}

int parse_max_group(const char* text) {
  while (is_space(*text)) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  // Accumulate towards the limit in either direction and stop growing there,
  // so that no number of digits overflows.
  std::int64_t value = 0;
  constexpr std::int64_t FLOOR = -static_cast<std::int64_t>(INT_MIN);
  for (; *text >= '0' && *text <= '9'; ++text) {
    if (value < FLOOR) value = std::min<std::int64_t>(value * 10 + (*text - '0'), FLOOR);
  }
  if (negative) return static_cast<int>(-value);
  return value >= MAX_GROUP_LIMIT ? MAX_GROUP_LIMIT : static_cast<int>(value);
}

TargetCheck check_target(const char* name) {
  if (std::strchr(name, '*') != nullptr || std::strchr(name, '?') != nullptr) return {};
  const platform::EntryLookup entry = platform::lookup_entry(name);
  switch (entry.kind) {
    case platform::EntryKind::missing:
      return {};
    case platform::EntryKind::directory:
      return {TargetKind::TARGET_DIRECTORY, 0};
    case platform::EntryKind::other:
      return {TargetKind::TARGET_FILE, 0};
    case platform::EntryKind::failed:
      return {TargetKind::TARGET_NONE, entry.error};
  }
  return {};
}

namespace {

bool has_text_warnings(const PatternTextFindings& text) {
  return text.bad_pair_count > 0 || text.unpaired_last;
}

}  // namespace

// Arguments that look misplaced: an option where the hex sequence goes, a
// hex sequence that reads badly and names a file, arguments past it.
void warn_about_arguments(const char* pattern_text, const PatternTextFindings& text, int ignored) {
  if (is_option(pattern_text)) {
    report("\"%s\" is read as the hex sequence; options come before the file name", pattern_text);
  }
  if (has_text_warnings(text) && check_target(pattern_text).kind != TargetKind::TARGET_NONE) {
    report("\"%s\" is read as the hex sequence but names a file", pattern_text);
  }
  if (ignored == 1) report("1 argument after the hex sequence is ignored");
  if (ignored > 1) report("%d arguments after the hex sequence are ignored", ignored);
}

// Pairs that match any byte only because they are not hexadecimal, an
// unpaired last character, and how to write the sequence instead.
// `suggestion` holds the suggested text, with room for a NUL after it.
void warn_about_pattern_text(const PatternTextFindings& text, std::span<char> suggestion) {
  const std::array<char, 3> pair{text.first_bad_pair[0], text.first_bad_pair[1], '\0'};
  if (text.bad_pair_count == 1) {
    report("pair \"%s\" at character %zu is not hexadecimal and matches any byte", pair.data(),
           text.first_bad_pair_at);
  } else if (text.bad_pair_count > 1) {
    report("pair \"%s\" at character %zu and %zu more are not hexadecimal and match any byte",
           pair.data(), text.first_bad_pair_at, text.bad_pair_count - 1);
  }
  if (text.unpaired_last) {
    report("the last character \"%c\" of the hex sequence has no pair and is ignored",
           text.last_character);
  }
  if (text.suggestion_size > 0) {
    suggestion[text.suggestion_size] = '\0';
    report("write the pairs without separators: %s", suggestion.data());
  }
}

// Takes one option argument into the settings; false if it is unknown.
bool take_option(const char* argument, RunSettings& settings, ManyFilesSettings& many) {
  if (argument[1] == '\0') return false;  // a lone "/"
  const auto letter = static_cast<char>(std::toupper(static_cast<unsigned char>(argument[1])));
  const std::string_view rest(argument + 2);
  switch (letter) {
    case 'R':
      settings.max_group = parse_max_group(argument + 2);
      return true;
    case 'J':
      many.workers = std::clamp(parse_max_group(argument + 2), 1, MAX_WORKER_COUNT);
      return true;
    case 'S':
      many.recurse = rest.empty();
      return rest.empty();
    case 'L':
      many.names_only = rest.empty();
      return rest.empty();
    case 'F':
      if (rest.empty()) many.list = walk::ListFormat::lines;
      if (rest == "0") many.list = walk::ListFormat::nul;
      return rest.empty() || rest == "0";
    default:
      return false;
  }
}

}  // namespace dapt
