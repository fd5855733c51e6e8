#include "cli/sequence_file.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/arguments.hpp"
#include "cli/messages.hpp"
#include "cli/report.hpp"
#include "pattern/compiled_pattern.hpp"
#include "pattern/hex_string.hpp"
#include "pattern/pattern_text.hpp"
#include "platform/file.hpp"

namespace dapt {
namespace {

bool is_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

// Reads the whole of `fd` into `text`; 0 or errno.
int read_all(int fd, std::string& text) {
  std::array<std::uint8_t, 65536> block{};
  for (;;) {
    const platform::ReadResult got = platform::read_some(fd, block);
    if (got.error != 0) return got.error;
    if (got.count == 0) return 0;
    text.append(reinterpret_cast<const char*>(block.data()), got.count);
  }
}

// Sets the "line N: " prefix of every message about line `number`.
void prefix_line(std::size_t number) {
  std::array<char, 32> prefix{};
  const int length = std::snprintf(prefix.data(), prefix.size(), msg::LINE_PREFIX, number);
  set_report_prefix(std::string_view(prefix.data(), static_cast<std::size_t>(length)));
}

// Compiles one plain sequence with the warnings a plain run gives; false
// (reported) when it is refused.
bool add_plain(std::string_view text, int max_group, SequenceSet& set) {
  std::array<char, 2 * PATTERN_CAPACITY + 1> suggestion{};
  const PatternTextFindings findings =
      describe_pattern_text(text, std::span<char>(suggestion).first(suggestion.size() - 1));
  CompiledPattern pattern;
  const CompileResult compiled = compile_pattern(text, pattern);
  if (compiled.status == CompileStatus::too_long) {
    report(msg::TOO_LONG, PATTERN_CAPACITY);
    return false;
  }
  warn_about_pattern_text(findings, suggestion);
  if (compiled.literal_marker) report(msg::LITERAL_MARKER);
  if (window_size(pattern, max_group) > static_cast<std::int64_t>(SCAN_BUFFER_SIZE)) {
    report(msg::MATCHES_LIMITED, SCAN_BUFFER_SIZE);
  }
  add_set_pattern(set, pattern, max_group);
  return true;
}

bool add_hex(std::string_view text, HexString& hex, SequenceSet& set) {
  const HexParseResult parsed = parse_hex_string(text, hex);
  if (parsed.error != HexError::none) {
    std::array<char, MESSAGE_CAPACITY> message{};
    describe_hex_error(parsed, message);
    report("%s", message.data());
    return false;
  }
  add_set_hex(set, hex);
  return true;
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
  std::unique_ptr<HexString> hex;
  if (hex_form) hex = std::make_unique<HexString>();
  std::size_t number = 0;
  bool refused = false;
  for (std::size_t at = 0; at < text.size() && !refused;) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const SequenceLine line = read_sequence_line(text.substr(at, end - at));
    ++number;
    at = end + 1;
    if (!line.sequence) continue;
    prefix_line(number);
    refused =
        hex_form ? !add_hex(line.text, *hex, out.set) : !add_plain(line.text, max_group, out.set);
    if (!refused) {
      const std::string_view name = line.name.empty() ? line.text : line.name;
      out.names.push_back(shown_name(name));
      out.raw_names.emplace_back(name);
    }
  }
  set_report_prefix({});
  if (refused) return false;
  if (out.set.sequences.empty()) {
    report(msg::NO_SEQUENCE, name);
    return false;
  }
  if (!finish_sequence_set(out.set)) {
    report(msg::CANNOT_OPEN_SEQUENCE_FILE, name, std::strerror(ENOMEM));
    return false;
  }
  out.matched = std::make_unique<std::atomic<bool>[]>(out.set.sequences.size());
  return true;
}

bool load_sequences(const char* name, bool hex_form, int max_group, LoadedSequences& out) {
  std::string text;
  int fd = platform::STANDARD_INPUT;
  const bool standard_input = std::strcmp(name, "-") == 0;
  if (!standard_input) {
    const platform::EntryLookup entry = platform::lookup_entry(name);
    if (entry.kind == platform::EntryKind::missing) {
      report(msg::SEQUENCE_FILE_NOT_FOUND, name);
      return false;
    }
    const int error = entry.kind == platform::EntryKind::directory ? EISDIR : entry.error;
    const platform::OpenResult opened =
        error == 0 ? platform::open_for_reading(name) : platform::OpenResult{-1, error};
    if (opened.fd < 0) {
      report(msg::CANNOT_OPEN_SEQUENCE_FILE, name, std::strerror(opened.error));
      return false;
    }
    fd = opened.fd;
  }
  const int error = read_all(fd, text);
  if (!standard_input) platform::close_file(fd);
  if (error != 0) {
    report(msg::CANNOT_READ_SEQUENCE_FILE, name, std::strerror(error));
    return false;
  }
  return load_sequence_text(name, text, hex_form, max_group, out);
}

}  // namespace dapt
