#include "cli/arguments.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "cli/many_files.hpp"
#include "cli/messages.hpp"
#include "cli/option_table.hpp"
#include "pattern/hex_string.hpp"
#include "platform/file.hpp"
#include "print/diagnostic.hpp"
#include "walk/glob.hpp"

namespace dapt {
namespace {

// The texts of the command line's messages, side by side. `diagnose` adds
// "DAPT: " before and "." after.
static_assert(std::string_view(msg::HINT).starts_with(msg::WITHOUT_SEPARATORS) &&
              std::string_view(msg::CUT_HINT).starts_with(msg::WITHOUT_SEPARATORS));

bool is_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The number an option reads: white space skipped, an optional sign, digits
// up to the first non-digit.
struct NumberReading {
  std::int64_t value = 0;  // held within [INT_MIN, -INT_MIN]
  bool digits = false;     // any digit was read
  bool whole = false;      // the number ends the text
  bool empty = false;      // there is no text at all
  // The text is read as it stands: empty, or a whole number. Otherwise the
  // number ends where its digits end and the rest is dropped ("/R2OO").
  bool as_typed() const { return empty || whole; }
};

NumberReading read_number(const char* text) {
  const bool empty = *text == '\0';
  while (is_space(*text)) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  // Accumulate towards the limit in either direction and stop growing there,
  // so that no number of digits overflows.
  NumberReading number;
  constexpr std::int64_t FLOOR = -static_cast<std::int64_t>(INT_MIN);
  for (; is_digit(*text); ++text) {
    number.digits = true;
    if (number.value < FLOOR) {
      number.value = std::min<std::int64_t>(number.value * 10 + (*text - '0'), FLOOR);
    }
  }
  number.whole = number.digits && *text == '\0';
  number.empty = empty;
  if (negative) number.value = -number.value;
  return number;
}

// A number option out of its range, or with more after its digits: `low`,
// `high` or the number its digits make is taken, with a word.
int clamp_with_warning(const char* argument, const char* letter, int low, int high) {
  const NumberReading number = read_number(argument + 2);
  const auto value = static_cast<int>(std::clamp<std::int64_t>(number.value, INT_MIN, INT_MAX));
  const int taken = std::clamp(value, low, high);
  if ((number.digits && taken != number.value) || !number.as_typed()) {
    diagnose(msg::TAKEN_AS, argument, letter, taken);
  }
  return taken;
}

void take_group_allowance(const char* argument, Settings& settings) {
  settings.max_group = clamp_with_warning(argument, "R", INT_MIN, MAX_GROUP_LIMIT);
  settings.max_group_given = true;
}

void take_workers(const char* argument, Settings& settings) {
  settings.workers = clamp_with_warning(argument, "J", 1, MAX_WORKER_COUNT);
}

void take_context(const char* argument, Settings& settings) {
  settings.context = clamp_with_warning(argument, "C", 0, MAX_CONTEXT);
}

// The number of /B, /E and /A: white space skipped, an optional sign,
// decimal digits or "0x" and hex digits, up to the first other character;
// held within [-OFFSET_MOST, OFFSET_MOST].
constexpr std::int64_t OFFSET_MOST = INT64_MAX;

struct OffsetReading {
  NumberReading number;
  bool over = false;  // the digits went past OFFSET_MOST
};

OffsetReading read_offset(const char* text) {
  while (is_space(*text)) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  int base = 10;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X') &&
      std::isxdigit(static_cast<unsigned char>(text[2])) != 0) {
    base = 16;
    text += 2;
  }
  OffsetReading reading;
  NumberReading& number = reading.number;
  for (;; ++text) {
    const auto c = static_cast<unsigned char>(*text);
    int digit = -1;
    if (is_digit(*text)) {
      digit = c - '0';
    } else if (base == 16 && std::isxdigit(c) != 0) {
      digit = std::tolower(c) - 'a' + 10;
    }
    if (digit < 0) break;
    number.digits = true;
    if (number.value > (OFFSET_MOST - digit) / base) {
      number.value = OFFSET_MOST;
      reading.over = true;
    } else {
      number.value = number.value * base + digit;
    }
  }
  number.whole = number.digits && *text == '\0';
  if (negative) number.value = -number.value;
  return reading;
}

// An offset option's number within [low, OFFSET_MOST], with a word when it
// was out of range or missing where 0 is no sensible value.
std::uint64_t take_offset(const char* argument, const char* letter, std::int64_t low,
                          bool warn_missing) {
  const OffsetReading reading = read_offset(argument + 2);
  const NumberReading& number = reading.number;
  const std::int64_t taken = std::max(number.value, low);
  const bool moved = number.digits ? taken != number.value || reading.over : warn_missing;
  if (moved) diagnose(msg::TAKEN_AS_OFFSET, argument, letter, static_cast<std::uint64_t>(taken));
  return static_cast<std::uint64_t>(taken);
}

// /Bn: the first offset searched.
void take_first(const char* argument, Settings& settings) {
  settings.form.first = take_offset(argument, "B", 0, false);
}

// /En: the offset where the search ends; "/E" alone is taken as /E0.
void take_end(const char* argument, Settings& settings) {
  settings.form.end = take_offset(argument, "E", 0, true);
}

// /An: matches start only at multiples of n; "/A" and "/A0" are taken as /A1.
void take_align(const char* argument, Settings& settings) {
  settings.form.align = take_offset(argument, "A", 1, true);
}

void take_hex_string(const char*, Settings& settings) {
  settings.hex_string = true;
}

void take_sequence_file(const char*, Settings& settings) {
  settings.sequence_file = true;
}

void take_counts(const char*, Settings& settings) {
  settings.form.counts = true;
}

void take_json(const char*, Settings& settings) {
  settings.form.json = true;
}

// /Mn counts from 1: "/M" alone and "/M0" are taken as /M1, with the word.
void take_limit(const char* argument, Settings& settings) {
  const NumberReading number = read_number(argument + 2);
  const auto taken = static_cast<int>(std::clamp<std::int64_t>(number.value, 1, INT_MAX));
  if (taken != number.value || !number.as_typed()) diagnose(msg::TAKEN_AS, argument, "M", taken);
  settings.form.limit = static_cast<std::uint64_t>(taken);
}

void take_recurse(const char*, Settings& settings) {
  settings.recurse = true;
}

void take_list_lines(const char*, Settings& settings) {
  settings.list = walk::ListFormat::lines;
}

void take_list_nul(const char*, Settings& settings) {
  settings.list = walk::ListFormat::nul;
}

void take_names(const char*, Settings& settings) {
  settings.names_only = true;
  settings.nul_names = false;
}

void take_nul_names(const char*, Settings& settings) {
  settings.names_only = true;
  settings.nul_names = true;
}

void take_follow_links(const char*, Settings& settings) {
  settings.follow_links = true;
}

// /Gglob, /G!glob: a name filter, after those before it. One that does not
// read as a glob is an unknown parameter.
void take_glob(const char* argument, Settings& settings) {
  walk::Glob glob;
  if (walk::compile_glob(argument + 2, glob) != walk::GlobError::none) {
    diagnose(msg::UNKNOWN_PARAMETER, argument);
    return;
  }
  walk::add_glob(settings.globs, std::move(glob));
}

void take_test_status(const char*, Settings& settings) {
  settings.test_status = true;
}

// How the tool's options are read. `letters` follow the "/", in either
// case; an option with a number or a text takes whatever follows its one
// letter.
struct OptionName {
  std::string_view letters;
  bool numbered;
  void (*take)(const char* argument, Settings& settings);
  // An offset: the number may be written 0x and hex digits, and anything
  // else after the letter makes an unknown parameter.
  bool hex_number = false;
  bool text = false;  // a text follows the letter (/Gglob), "/" and all
};

constexpr std::array OPTION_READERS{
    OptionName{"R", true, take_group_allowance},     // /Rx: the group allowance
    OptionName{"J", true, take_workers},             // /Jn: n workers
    OptionName{"S", false, take_recurse},            // the tree under a directory
    OptionName{"F", false, take_list_lines},         // a list of names, one a line
    OptionName{"F0", false, take_list_nul},          // a list of NUL-ended names
    OptionName{"L", false, take_names},              // the names of the files that match
    OptionName{"L0", false, take_nul_names},         // ...each ended by a NUL
    OptionName{"X", false, take_hex_string},         // the hex-string form
    OptionName{"P", false, take_sequence_file},      // a file of sequences
    OptionName{"N", false, take_counts},             // a count per file
    OptionName{"M", true, take_limit},               // /Mn: at most n matches per file
    OptionName{"O", false, take_json},               // JSON Lines
    OptionName{"C", true, take_context},             // /Cn: a hex dump around each match
    OptionName{"B", true, take_first, true},         // /Bn: the first offset searched
    OptionName{"E", true, take_end, true},           // /En: the offset where the search ends
    OptionName{"A", true, take_align, true},         // /An: matches at multiples of n only
    OptionName{"H", false, take_follow_links},       // links in the tree are followed
    OptionName{"G", false, take_glob, false, true},  // /Gglob: a name filter
    OptionName{"T", false, take_test_status},        // exit statuses 0 found, 1 none, 2 error
};

// The options read are those of the option table, the one the usage
// screen and the documents are held to: each read once, with a number or a
// text where the table shows an argument.
constexpr bool reads_the_option_table() {
  if (OPTION_READERS.size() != OPTIONS.size()) return false;
  for (const OptionInfo& option : OPTIONS) {
    int readers = 0;
    for (const OptionName& reader : OPTION_READERS) {
      if (option.name.substr(1) != reader.letters) continue;
      ++readers;
      const bool takes_argument = reader.numbered || reader.text;
      if (takes_argument == option.argument.empty()) return false;
    }
    if (!option.name.starts_with('/') || readers != 1) return false;
  }
  for (const OptionName& reader : OPTION_READERS) {
    int entries = 0;
    for (const OptionInfo& option : OPTIONS) {
      if (option.name.substr(1) == reader.letters) ++entries;
    }
    if (entries != 1) return false;
  }
  return true;
}
static_assert(reads_the_option_table());

bool same_letters(std::string_view typed, std::string_view letters) {
  return std::equal(typed.begin(), typed.end(), letters.begin(), letters.end(), [](char a, char b) {
    return std::toupper(static_cast<unsigned char>(a)) == static_cast<unsigned char>(b);
  });
}

// The option `argument` is, or null. `exact`: a number option only as its
// letter alone or followed by a whole number, a text option only as its
// letter alone.
const OptionName* find_option(const char* argument, bool exact) {
  const std::string_view typed(argument + 1);
  for (const OptionName& option : OPTION_READERS) {
    if (option.text) {
      if (typed.empty() || !same_letters(typed.substr(0, 1), option.letters)) continue;
      if (!exact || typed.size() == 1) return &option;
      continue;
    }
    if (!option.numbered) {
      if (same_letters(typed, option.letters)) return &option;
      continue;
    }
    if (typed.empty() || !same_letters(typed.substr(0, 1), option.letters)) continue;
    // An offset option is its letter alone or with a whole number, never
    // anything else that begins with its letter.
    if (option.hex_number) {
      if (typed.size() == 1 || read_offset(argument + 2).number.whole) return &option;
      continue;
    }
    if (!exact || typed.size() == 1 || read_number(argument + 2).whole) return &option;
  }
  return nullptr;
}

// A name that cannot be looked up (too long, a loop of links) names nothing.
bool names_an_entry(const char* name) {
  return check_target(name).kind != TargetKind::TARGET_NONE;
}

// The message area holds this much of the hint's sequence.
constexpr std::size_t HINT_ROOM = MESSAGE_CAPACITY - 1 - msg::WITHOUT_SEPARATORS.size();

std::size_t decimal_digits(std::size_t value) {
  std::size_t digits = 1;
  for (; value >= 10; value /= 10) ++digits;
  return digits;
}

// The hint to write the pairs without separators. A sequence too long for
// the message is cut after a whole pair and marked, with the number of
// pairs left out, so that what is shown never passes for the whole.
void report_hint(const PatternTextFindings& found, std::span<const char> suggestion) {
  if (found.suggestion_pairs == 0) return;
  const std::size_t whole = 2 * found.suggestion_pairs;
  if (whole <= HINT_ROOM && found.suggestion_size == whole) {
    diagnose(msg::HINT, static_cast<int>(whole), suggestion.data());
    return;
  }
  // "... (N more pairs)": N has at most as many digits as the pair count.
  const std::size_t note =
      std::strlen("... ( more pairs)") + decimal_digits(found.suggestion_pairs);
  const std::size_t shown = std::min(found.suggestion_size, (HINT_ROOM - note) / 2 * 2);
  diagnose(msg::CUT_HINT, static_cast<int>(shown), suggestion.data(),
           found.suggestion_pairs - shown / 2);
}

// Room for the hex sequence and the arguments after it, joined by blanks.
constexpr std::size_t JOINED_CAPACITY = 4096;

// Writes `arguments` into `joined`, separated by single blanks; the length,
// or none when they do not fit.
std::optional<std::size_t> join_arguments(std::span<char* const> arguments,
                                          std::span<char, JOINED_CAPACITY> joined) {
  std::size_t used = 0;
  for (const char* argument : arguments) {
    const std::size_t length = std::strlen(argument);
    if (used != 0) {
      if (used == joined.size()) return std::nullopt;
      joined[used++] = ' ';
    }
    if (length > joined.size() - used) return std::nullopt;
    std::memcpy(joined.data() + used, argument, length);
    used += length;
  }
  return used;
}

bool follows_hex_string_form(std::string_view text) {
  const auto hex = std::make_unique<HexString>();
  return parse_hex_string(text, *hex).error == HexError::none;
}

// The hint to put the hex string that `joined` reads as in quotes: shown
// when the message holds it whole and it can be pasted between single
// quotes as it stands.
void report_in_quotes(std::string_view joined, bool after_x) {
  const char* format = after_x ? msg::IN_QUOTES_AFTER_X : msg::IN_QUOTES;
  const bool fits = std::strlen(format) - 2 + joined.size() < MESSAGE_CAPACITY;
  // A control would be shown as "?", and a quote would end the quoting.
  std::string shown;
  append_shown_name(shown, joined);
  if (!fits || shown != joined || joined.find('\'') != std::string_view::npos) {
    diagnose("%s", after_x ? msg::IN_QUOTES_AFTER_X_UNSHOWN : msg::IN_QUOTES_UNSHOWN);
    return;
  }
  diagnose(format, shown.c_str());
}

// The hint for the hex sequence joined with the arguments after it, when
// that reads cleanly, or else as a hex string: to quote it (after /X
// unless `hex_form`). With /X, a sequence refused alone gets the second
// after its refusal (hint_hex_string_in_quotes). True when one was given.
bool hint_joined(std::span<char* const> arguments, bool hex_form) {
  std::array<char, JOINED_CAPACITY> joined{};
  const std::optional<std::size_t> used = join_arguments(arguments, joined);
  if (!used) return false;
  const std::string_view text(joined.data(), *used);
  std::array<char, MESSAGE_CAPACITY> suggestion{};
  const PatternTextFindings found = describe_pattern_text(text, suggestion);
  report_hint(found, suggestion);
  if (found.suggestion_pairs > 0) return true;
  if (!hex_form) {
    if (found.hex_string) report_in_quotes(text, true);
    return found.hex_string;
  }
  if (!follows_hex_string_form(arguments[0]) || !follows_hex_string_form(text)) return false;
  report_in_quotes(text, false);
  return true;
}

}  // namespace

bool is_option(const char* argument) {
  if (argument[0] != '/') return false;
  if (std::strchr(argument + 1, '/') != nullptr) {
    // Only a glob holds a further "/": "/Gsrc/*.c" where no such name exists.
    const OptionName* option = find_option(argument, false);
    return option != nullptr && option->text && !names_an_entry(argument);
  }
  return find_option(argument, true) != nullptr || !names_an_entry(argument);
}

bool shaped_as_name(const char* argument) {
  const std::string_view typed(argument + 1);
  if (typed.find('.') != std::string_view::npos) return true;
  if (typed.size() <= 3) return false;
  const bool letter = std::isalpha(static_cast<unsigned char>(typed[0])) != 0;
  return !letter || !read_number(argument + 2).whole;
}

int parse_max_group(const char* text) {
  const NumberReading number = read_number(text);
  return static_cast<int>(std::min<std::int64_t>(number.value, MAX_GROUP_LIMIT));
}

TargetCheck check_target(const char* name) {
  const platform::EntryLookup entry = platform::lookup_user_name(name);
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

bool take_option(const char* argument, Settings& settings) {
  const OptionName* option = find_option(argument, false);
  if (option == nullptr) return false;
  option->take(argument, settings);
  return true;
}

bool warn_about_arguments(std::span<char* const> arguments, PatternTextFindings& text,
                          bool hex_form) {
  const char* pattern_text = arguments[0];
  // A sequence that reads cleanly is never looked up.
  const bool reads_badly = text.bad_pair_count > 0 || text.unpaired_last;
  const bool no_pair_reads = text.bad_pair_count == text.pair_count;
  const TargetKind named =
      reads_badly || no_pair_reads ? check_target(pattern_text).kind : TargetKind::TARGET_NONE;
  // Not one pair is what a hex sequence holds: a file name from a shell
  // wildcard, most likely.
  if (named != TargetKind::TARGET_NONE && no_pair_reads) {
    diagnose(msg::NOT_A_SEQUENCE, pattern_text,
             named == TargetKind::TARGET_DIRECTORY ? "directory" : "file");
    return false;
  }
  if (is_option(pattern_text)) diagnose(msg::OPTION_AS_SEQUENCE, pattern_text);
  if (reads_badly && named != TargetKind::TARGET_NONE) {
    diagnose(msg::SEQUENCE_NAMES_FILE, pattern_text);
  }
  const auto ignored = static_cast<int>(arguments.size() - 1);
  if (ignored == 1) diagnose(msg::ONE_IGNORED);
  if (ignored > 1) diagnose(msg::SOME_IGNORED, ignored);
  if (ignored > 0 && hint_joined(arguments, hex_form)) {
    text.suggestion_pairs = 0;
    text.suggestion_size = 0;
    text.hex_string = false;
  }
  return true;
}

void hint_hex_string_in_quotes(std::span<char* const> arguments) {
  if (arguments.size() < 2) return;
  std::array<char, JOINED_CAPACITY> joined{};
  const std::optional<std::size_t> used = join_arguments(arguments, joined);
  if (!used) return;
  const std::string_view text(joined.data(), *used);
  if (follows_hex_string_form(text)) report_in_quotes(text, false);
}

void warn_about_pattern_text(std::string_view pattern_text, const PatternTextFindings& text,
                             std::span<const char> suggestion) {
  const std::array<char, 3> pair{text.first_bad_pair[0], text.first_bad_pair[1], '\0'};
  if (text.bad_pair_count == 1) {
    diagnose(msg::ONE_BAD_PAIR, pair.data(), text.first_bad_pair_at);
  } else if (text.bad_pair_count > 1) {
    diagnose(msg::SOME_BAD_PAIRS, pair.data(), text.first_bad_pair_at, text.bad_pair_count - 1);
  }
  if (text.unpaired_last) diagnose(msg::UNPAIRED_LAST, text.last_character);
  report_hint(text, suggestion);
  if (text.hex_string) diagnose(msg::IS_HEX_STRING, std::string(pattern_text).c_str());
  if (text.pair_count == 0) diagnose(msg::NO_PAIR);
}

void report_not_found(const char* name, bool recurse) {
  diagnose(msg::FILE_NOT_FOUND, name);
  if (!recurse && check_target(name).kind == TargetKind::TARGET_DIRECTORY) {
    diagnose(msg::IS_DIRECTORY, name);
  }
}

}  // namespace dapt
