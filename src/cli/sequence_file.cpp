#include "cli/sequence_file.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "cli/arguments.hpp"
#include "cli/hex_refusal.hpp"
#include "cli/messages.hpp"
#include "pattern/compiled_pattern.hpp"
#include "pattern/hex_string.hpp"
#include "pattern/pattern_text.hpp"
#include "platform/file.hpp"
#include "print/diagnostic.hpp"

namespace dapt {
namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
// The most a line is held with: the longest line, a byte order mark
// before it and a CR after it.
constexpr std::size_t MAX_HELD_LINE = MAX_SEQUENCE_LINE + BYTE_ORDER_MARK.size() + 1;

bool is_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

bool is_hex_digit_character(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A pair a plain sequence in a file may hold: two hex digits, "??", "**"
// or "=" and any character.
bool is_strict_pair(char first, char second) {
  return (is_hex_digit_character(first) && is_hex_digit_character(second)) ||
         (first == '?' && second == '?') || (first == '*' && second == '*') || first == '=';
}

// Sets the "line N: " prefix of every message about line `number`.
void prefix_line(std::size_t number) {
  std::array<char, 32> prefix{};
  const int length = std::snprintf(prefix.data(), prefix.size(), msg::LINE_PREFIX, number);
  set_diagnostic_prefix(std::string_view(prefix.data(), static_cast<std::size_t>(length)));
}

// The start of `text` as a message shows it: its first characters, then
// "..." when there is more; a UTF-8 character is kept whole.
constexpr std::size_t SHOWN_START = 8;
std::array<char, 4 * SHOWN_START + 4> shown_start(std::string_view text) {
  std::array<char, 4 * SHOWN_START + 4> shown{};
  std::size_t size = 0;
  std::size_t characters = 0;
  while (size < text.size() && characters < SHOWN_START) {
    const std::size_t length = std::max<std::size_t>(character_length(text.substr(size)), 1);
    size = std::min(size + length, text.size());
    ++characters;
  }
  std::copy_n(text.data(), size, shown.data());
  if (size < text.size()) std::copy_n("...", 3, shown.data() + size);
  return shown;
}

// The first pair of a plain sequence that does not read, from 0; the
// text's size when all do.
std::size_t first_bad_pair(std::string_view text) {
  for (std::size_t at = 0; at + 1 < text.size(); at += 2) {
    if (!is_strict_pair(text[at], text[at + 1])) return at;
  }
  return text.size();
}

bool plain_reads(std::string_view text) {
  return text.size() % 2 == 0 && first_bad_pair(text) == text.size();
}

bool is_shown_byte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x20 && byte < 0x7F;
}

// Reports why a plain sequence (one not in "{ }", without /X) that does
// not read is no sequence, and what would make it one; `named`: the line
// gave it a name.
void refuse_plain(std::string_view text, bool named) {
  const std::size_t bad = first_bad_pair(text);
  const bool unpaired = bad == text.size();

  const auto shown = shown_start(text);
  std::size_t name = 0;
  while (name < text.size() && is_name_character(text[name])) ++name;
  const std::size_t colon = text.find(':');
  const bool one_colon =
      colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos;
  // "NAME: NAME: SEQUENCE", "NAME: : SEQUENCE".
  if (named && name == colon) {
    diagnose(msg::NOT_A_SEQUENCE_LINE, shown.data(), msg::ONE_NAME);
    return;
  }
  // "NAME:" alone, "NAME:SEQUENCE": the blank after the colon is missing.
  if (name > 0 && name == colon && name + 1 == text.size()) {
    diagnose(msg::NAMES_NO_SEQUENCE, shown.data());
    return;
  }
  if (name > 0 && name == colon && one_colon) {
    // A control or a byte 80-FF after the colon (a no-break space) would
    // show as a blank.
    if (name <= MAX_SEQUENCE_NAME && !is_shown_byte(text[colon + 1])) {
      diagnose(msg::LINE_BAD_BYTE, static_cast<unsigned char>(text[colon + 1]), colon + 2);
      return;
    }
    diagnose(msg::NOT_A_SEQUENCE_LINE, shown.data(),
             name > MAX_SEQUENCE_NAME ? msg::NAME_LENGTH : msg::NAME_ENDS);
    return;
  }
  // "A NAME: SEQUENCE", "NAME/2: SEQUENCE": a name of other characters.
  const std::size_t colon_blank =
      text.find(": ") < text.find(":\t") ? text.find(": ") : text.find(":\t");
  if (colon_blank != std::string_view::npos && text.find('{') > colon_blank) {
    const char* why = named                 ? msg::ONE_NAME
                      : colon_blank != name ? msg::NAME_CHARACTERS
                      : name == 0           ? msg::NAME_MISSING
                                            : msg::NAME_LENGTH;
    diagnose(msg::NOT_A_SEQUENCE_LINE, shown.data(), why);
    return;
  }
  // Pairs with separators between them, when what is left is strict
  // ("* ??," leaves "* ??", which a file does not take).
  std::array<char, 2 * PATTERN_CAPACITY + 1> suggestion{};
  const PatternTextFindings findings =
      describe_pattern_text(text, std::span<char>(suggestion).first(suggestion.size() - 1));
  if (findings.suggestion_pairs > 0 &&
      plain_reads(std::string_view(suggestion.data(), findings.suggestion_size))) {
    diagnose(msg::LINE_HINT, shown.data(), static_cast<int>(findings.suggestion_size),
             suggestion.data());
    return;
  }
  // The hex-string form without its braces.
  const auto hex = std::make_unique<HexString>();
  if (parse_hex_string(text, *hex).error == HexError::none) {
    diagnose(msg::NOT_A_SEQUENCE_LINE, shown.data(), msg::IN_BRACES);
    return;
  }
  // Only its opening "{" missing ("4D5A}" is rather a plain sequence and
  // a stray character).
  if (text.find('{') == std::string_view::npos && text.ends_with('}') &&
      !plain_reads(text.substr(0, text.size() - 1))) {
    std::string braced(1, '{');
    braced.append(text);
    if (parse_hex_string(braced, *hex).error == HexError::none) {
      diagnose(msg::NOT_A_SEQUENCE_LINE, shown.data(), msg::IN_BRACES);
      return;
    }
  }
  // "NAME SEQUENCE": the colon is missing, and what follows the name
  // reads ("4D5A { 50 }" is rather a hex string begun late).
  if (name > 0 && name <= MAX_SEQUENCE_NAME && name < text.size() && is_blank(text[name])) {
    std::string_view rest = text.substr(name);
    while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
    if (plain_reads(rest) || (rest.starts_with('{') && !plain_reads(text.substr(0, name)))) {
      diagnose(msg::NOT_A_SEQUENCE_LINE, shown.data(), msg::NAME_ENDS);
      return;
    }
  }
  if (text.find('{') != std::string_view::npos) {
    diagnose(msg::BRACE_NOT_FIRST);
    return;
  }
  if (unpaired && !is_shown_byte(text.back())) {
    diagnose(msg::LINE_BAD_BYTE, static_cast<unsigned char>(text.back()), text.size());
    return;
  }
  if (unpaired) {
    diagnose(msg::LINE_UNPAIRED, shown.data(), text.back());
    return;
  }
  for (std::size_t at = bad; at < bad + 2; ++at) {
    if (!is_shown_byte(text[at])) {
      diagnose(msg::LINE_BAD_BYTE, static_cast<unsigned char>(text[at]), at + 1);
      return;
    }
  }
  const std::array<char, 3> pair{text[bad], text[bad + 1], '\0'};
  diagnose(msg::LINE_BAD_PAIR, pair.data(), bad + 1);
}

std::string shown_name(std::string_view name) {
  std::string shown;
  append_shown_name(shown, name);
  if (shown.size() > MAX_SHOWN_NAME) {
    // Cut after a whole UTF-8 character.
    std::size_t cut = MAX_SHOWN_NAME - 3;
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
    shown.resize(cut);
    shown += "...";
  }
  return shown;
}

// A warning that may hold for many lines: given once, for the first.
struct RepeatedWarning {
  std::size_t first_line = 0;
  std::size_t lines = 0;
  void note(std::size_t line) {
    if (lines++ == 0) first_line = line;
  }
};

// Reads the lines of one sequence file into the set, compiling each as it
// comes.
class Loader {
 public:
  Loader(const char* name, bool hex_form, int max_group, LoadedSequences& out)
      : name_(name), hex_form_(hex_form), max_group_(max_group), out_(out) {}

  // Takes the next line, without its LF; false (reported) when the run
  // cannot go on.
  bool add(std::string_view line) {
    ++number_;
    if (line.find('\0') != std::string_view::npos) {
      return refuse(msg::SEQUENCE_LINE_WITH_NUL, number_);
    }
    // The byte order mark some editors write at the start of a text file.
    if (number_ == 1 && line.starts_with(BYTE_ORDER_MARK)) line.remove_prefix(3);
    // Neither the mark nor the CR of a CR LF counts towards the line.
    if (line.size() - (line.ends_with('\r') ? 1 : 0) > MAX_SEQUENCE_LINE) {
      return refuse(msg::SEQUENCE_LINE_TOO_LONG, number_);
    }
    if (open_) return continue_hex(line);
    const SequenceLine read = read_sequence_line(line);
    if (!read.sequence) return true;
    const bool hex = !read.text.empty() && (hex_form_ || read.text.front() == '{');
    // A "}" in a comment or in quoted text does not close the hex string.
    open_scan_ = HexCloseScan{};
    if (hex && read.text.front() == '{' && !find_hex_close(read.text, open_scan_)) {
      // A hex string over several lines, as pasted from a rule: held until
      // the line with its "}".
      open_ = true;
      open_line_ = number_;
      open_name_.assign(read.name);
      open_text_.assign(read.text);
      return true;
    }
    return take(read.name, read.text, hex, number_);
  }

  // After the last line: the warnings, then the filter. False (reported)
  // when the run cannot go on.
  bool finish() {
    if (open_ && !take(open_name_, open_text_, true, open_line_)) return false;
    give_warnings();
    if (out_.set.sequences.empty()) {
      diagnose(msg::NO_SEQUENCE, name_);
      return false;
    }
    if (!finish_sequence_set(out_.set)) {
      // The filter takes so many bytes of literals at most; past them,
      // memory ran out.
      std::size_t literals = 0;
      for (const SetSequence& sequence : out_.set.sequences) literals += sequence.anchor_length;
      if (literals > max_literal_set_bytes) {
        diagnose(msg::FILTER_TOO_BIG, name_, max_literal_set_bytes >> 20);
      } else {
        diagnose(msg::NO_MEMORY_FOR_SET, name_);
      }
      return false;
    }
    out_.matched = std::make_unique<std::atomic<bool>[]>(out_.set.sequences.size());
    if (out_.set.sequences.size() != 1) out_.only_pattern.reset();
    return true;
  }

  // The warnings held back so far, each once, without a line's prefix.
  void give_warnings() {
    set_diagnostic_prefix({});
    std::array<char, MESSAGE_CAPACITY> text{};
    std::snprintf(text.data(), text.size(), "%s", msg::LITERAL_MARKER);
    give(marker_, text.data());
    std::snprintf(text.data(), text.size(), msg::MATCHES_LIMITED, SCAN_BUFFER_SIZE);
    give(limited_, text.data());
  }

  std::size_t lines() const { return number_; }

 private:
  bool refuse(const char* format, std::size_t line) {
    give_warnings();
    diagnose(format, name_, line);
    return false;
  }

  // The next line of a hex string begun on an earlier one.
  bool continue_hex(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (open_text_.size() + 1 + line.size() > MAX_SEQUENCE_LINE) {
      return refuse(msg::SEQUENCE_LINE_TOO_LONG, open_line_);
    }
    open_text_ += '\n';
    open_text_ += line;
    if (!find_hex_close(open_text_, open_scan_)) return true;
    open_ = false;
    return take(open_name_, open_text_, true, open_line_);
  }

  // The sequence `text` of line `line`, named `name` (empty: none).
  bool take(std::string_view name, std::string_view text, bool hex, std::size_t line) {
    if (out_.set.sequences.size() == MAX_SET_SEQUENCES) {
      give_warnings();
      diagnose(msg::TOO_MANY_SEQUENCES, name_, MAX_SET_SEQUENCES, line);
      return false;
    }
    prefix_line(line);
    const std::size_t held = set_hex_bytes(out_.set);
    const std::size_t elements = out_.set.elements.size();
    const bool added = hex ? add_hex(text, line) : add_plain(text, line, !name.empty());
    set_diagnostic_prefix({});
    if (!added) return false;
    std::string raw(name.empty() ? text : name);
    // A hex string over several lines names itself on one.
    std::replace(raw.begin(), raw.end(), '\n', ' ');
    std::replace(raw.begin(), raw.end(), '\r', ' ');
    std::string shown = shown_name(raw);
    // The names as written are kept from the first that differs from its
    // shown name on; till then the shown names serve for both.
    if (!raw_kept_ && shown != raw) {
      out_.raw_names = out_.names;
      raw_kept_ = true;
    }
    // What the set keeps of the sequence: its record, its names, its
    // elements or its hex string's items and pieces.
    bytes_ += sizeof(SetSequence) + shown.size() + sizeof(std::string) +
              (out_.set.elements.size() - elements) + (set_hex_bytes(out_.set) - held);
    if (raw_kept_) {
      bytes_ += raw.size() + sizeof(std::string);
      out_.raw_names.push_back(std::move(raw));
    }
    out_.names.push_back(std::move(shown));
    if (bytes_ > MAX_SET_BYTES) {
      give_warnings();
      diagnose(msg::SEQUENCES_TOO_BIG, name_, MAX_SET_BYTES >> 20, line);
      return false;
    }
    return true;
  }

  static void give(RepeatedWarning& warning, const char* text) {
    if (warning.lines == 1) diagnose("line %zu: %s", warning.first_line, text);
    if (warning.lines > 1)
      diagnose(msg::ON_MORE_LINES, warning.first_line, warning.lines - 1, text);
    warning = RepeatedWarning{};
  }

  // Before a refusal of the line being read: the warnings about the
  // lines before it.
  void before_refusal(std::size_t line) {
    give_warnings();
    prefix_line(line);
  }

  // One plain sequence, every pair of it strict; false (reported) when it
  // is refused.
  bool add_plain(std::string_view text, std::size_t line, bool named) {
    if (!plain_reads(text)) {
      before_refusal(line);
      refuse_plain(text, named);
      return false;
    }
    CompiledPattern& pattern = *pattern_;
    const CompileResult compiled = compile_pattern(text, pattern);
    if (compiled.status == CompileStatus::too_long) {
      before_refusal(line);
      diagnose(msg::TOO_LONG, PATTERN_CAPACITY);
      return false;
    }
    if (compiled.literal_marker) marker_.note(line);
    if (window_size(pattern, max_group_) > static_cast<std::int64_t>(SCAN_BUFFER_SIZE)) {
      limited_.note(line);
    }
    add_set_pattern(out_.set, pattern, max_group_);
    keep_first(pattern, max_group_);
    return true;
  }

  bool add_hex(std::string_view text, std::size_t line) {
    const HexParseResult parsed = parse_hex_string(text, *hex_);
    if (parsed.error != HexError::none) {
      std::array<char, MESSAGE_CAPACITY> message{};
      describe_hex_error(parsed, message);
      before_refusal(line);
      diagnose("%s", message.data());
      return false;
    }
    if (parsed.limited) limited_.note(line);
    add_set_hex(out_.set, *hex_);
    if (out_.set.sequences.back().hex < 0) {
      keep_first(hex_->plain_form->pattern, hex_->plain_form->max_group);
    }
    return true;
  }

  // The first sequence's plain pattern, kept in case it is the only one.
  void keep_first(const CompiledPattern& pattern, int max_group) {
    if (out_.set.sequences.size() != 1) return;
    out_.only_pattern = std::make_unique<CompiledPattern>(pattern);
    out_.only_max_group = max_group;
  }

  const char* name_;
  bool hex_form_;
  int max_group_;
  LoadedSequences& out_;
  std::size_t number_ = 0;  // of the line read last
  // A hex string begun on line open_line_ whose "}" has not come yet.
  bool open_ = false;
  std::size_t open_line_ = 0;
  std::string open_name_;
  std::string open_text_;
  HexCloseScan open_scan_;
  std::size_t bytes_ = 0;  // what the set keeps, about
  bool raw_kept_ = false;  // a name as written differs from its shown one: raw_names kept
  RepeatedWarning marker_;
  RepeatedWarning limited_;
  // Large: each sequence is read into these, then copied into the set.
  std::unique_ptr<CompiledPattern> pattern_ = std::make_unique<CompiledPattern>();
  std::unique_ptr<HexString> hex_ = std::make_unique<HexString>();
};

}  // namespace

SequenceLine read_sequence_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
  while (!line.empty() && is_blank(line.back())) line.remove_suffix(1);
  SequenceLine read;
  if (line.empty() || line.front() == '#') return read;
  read.sequence = true;
  read.text = line;
  std::size_t length = 0;
  while (length < line.size() && is_name_character(line[length])) ++length;
  if (length >= 1 && length <= MAX_SEQUENCE_NAME && length + 1 < line.size() &&
      line[length] == ':' && is_blank(line[length + 1])) {
    read.name = line.substr(0, length);
    std::size_t from = length + 1;
    while (from < line.size() && is_blank(line[from])) ++from;
    read.text = line.substr(from);
  }
  return read;
}

bool load_sequence_text(const char* name, std::string_view text, bool hex_form, int max_group,
                        LoadedSequences& out) {
  Loader loader(name, hex_form, max_group, out);
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    if (!loader.add(text.substr(at, end - at))) return false;
    at = end + 1;
  }
  return loader.finish();
}

bool load_sequences(const char* name, bool hex_form, int max_group, LoadedSequences& out) {
  int fd = platform::STANDARD_INPUT;
  const bool standard_input = std::strcmp(name, "-") == 0;
  if (!standard_input) {
    const platform::EntryLookup entry = platform::lookup_entry(name);
    if (entry.kind == platform::EntryKind::missing) {
      diagnose(msg::SEQUENCE_FILE_NOT_FOUND, name);
      return false;
    }
    const int error = entry.kind == platform::EntryKind::directory ? EISDIR : entry.error;
    const platform::OpenResult opened =
        error == 0 ? platform::open_for_reading(name) : platform::OpenResult{-1, error};
    if (opened.fd < 0) {
      diagnose(msg::CANNOT_OPEN_SEQUENCE_FILE, name, std::strerror(opened.error));
      return false;
    }
    fd = opened.fd;
  }
  // Line by line through one block: a line is held whole up to the most a
  // line may take, never more.
  Loader loader(name, hex_form, max_group, out);
  const auto block = std::make_unique<std::array<std::uint8_t, 65536>>();
  std::string line;
  line.reserve(65536);
  bool going = true;
  int error = 0;
  bool at_end = false;
  while (going && !at_end) {
    const platform::ReadResult got = platform::read_some(fd, *block);
    error = got.error;
    at_end = got.error != 0 || got.count == 0;
    const auto* bytes = reinterpret_cast<const char*>(block->data());
    for (std::size_t at = 0; going && at < got.count;) {
      const auto* newline = static_cast<const char*>(std::memchr(bytes + at, '\n', got.count - at));
      const std::size_t end =
          newline == nullptr ? got.count : static_cast<std::size_t>(newline - bytes);
      // A line past the most is refused as soon as it is known to be;
      // a NUL as soon as it comes.
      const std::size_t keep = std::min(end - at, MAX_HELD_LINE + 1 - line.size());
      line.append(bytes + at, keep);
      if (line.size() > MAX_HELD_LINE || std::memchr(bytes + at, '\0', keep) != nullptr) {
        going = loader.add(line);
        break;
      }
      if (newline != nullptr) {
        going = loader.add(line);
        line.clear();
      }
      at = end + 1;
    }
  }
  if (going && error == 0 && !line.empty()) going = loader.add(line);
  if (!standard_input) platform::close_file(fd);
  if (!going) return false;
  if (error != 0) {
    loader.give_warnings();
    diagnose(msg::CANNOT_READ_SEQUENCE_FILE, name, std::strerror(error));
    return false;
  }
  return loader.finish();
}

}  // namespace dapt
