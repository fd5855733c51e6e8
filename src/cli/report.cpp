#include "cli/report.hpp"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/output.hpp"

namespace dapt {
namespace {

// Bytes in the UTF-8 sequence that `lead` starts; 0 for a byte that starts
// none (a continuation byte or an invalid one).
constexpr std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

constexpr bool is_continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// The length of `text[0, length)` without a UTF-8 sequence that the cut at
// `length` left incomplete.
std::size_t whole_sequences(const char* text, std::size_t length) {
  std::size_t start = length;
  for (int back = 0;
       back < 3 && start > 0 && is_continuation(static_cast<unsigned char>(text[start - 1]));
       ++back) {
    --start;
  }
  if (start == 0) return length;
  const std::size_t lead = start - 1;
  const std::size_t needed = sequence_length(static_cast<unsigned char>(text[lead]));
  return needed > 1 && lead + needed > length ? lead : length;
}

// Copies `message` to `out`, each terminal control shown as "?": C0, DEL,
// C1 written as UTF-8 (C2 80 to C2 9F), and a byte 80-9F that continues no
// sequence (a C1 control on an 8-bit terminal). Returns the length written.
std::size_t copy_without_controls(std::string_view message, char* out) {
  std::size_t used = 0;
  std::size_t continuations = 0;  // still expected in the current sequence
  for (std::size_t k = 0; k < message.size(); ++k) {
    const auto c = static_cast<unsigned char>(message[k]);
    if (is_continuation(c) && continuations > 0) {
      --continuations;
      out[used++] = static_cast<char>(c);
      continue;
    }
    continuations = 0;
    if (c == 0xC2 && k + 1 < message.size()) {
      const auto next = static_cast<unsigned char>(message[k + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        out[used++] = '?';
        ++k;
        continue;
      }
    }
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) {
      out[used++] = '?';
      continue;
    }
    const std::size_t length = sequence_length(c);
    if (length > 1) continuations = length - 1;
    out[used++] = static_cast<char>(c);
  }
  return used;
}

// `arguments` comes from the caller's va_start.
std::size_t vcompose_report(std::span<char, REPORT_LINE_CAPACITY> out, const char* format,
                            va_list arguments) {
  if (format == nullptr || format[0] == '\0') return 0;
  std::array<char, MESSAGE_CAPACITY> message{};
  // The analyzer loses track of a va_list handed down from va_start.
  // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
  const int wanted = std::vsnprintf(message.data(), message.size(), format, arguments);
  if (wanted < 0) return 0;
  std::size_t length = static_cast<std::size_t>(wanted);
  // A message cut to fit ends before any character the cut would split.
  if (length > message.size() - 1) length = whole_sequences(message.data(), message.size() - 1);

  // Names and options come from outside: a control character in them would
  // break the one-line form or drive the terminal.
  constexpr std::string_view PREFIX = "DAPT: ";
  constexpr std::string_view ENDING = ".\n";
  std::size_t used = 0;
  PREFIX.copy(out.data(), PREFIX.size());
  used += PREFIX.size();
  used += copy_without_controls(std::string_view(message.data(), length), out.data() + used);
  ENDING.copy(out.data() + used, ENDING.size());
  used += ENDING.size();
  return used;
}

}  // namespace

std::size_t compose_report(std::span<char, REPORT_LINE_CAPACITY> out, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const std::size_t length = vcompose_report(out, format, arguments);
  va_end(arguments);
  return length;
}

void report(const char* format, ...) {
  std::array<char, REPORT_LINE_CAPACITY> line{};
  va_list arguments;
  va_start(arguments, format);
  const std::size_t length = vcompose_report(line, format, arguments);
  va_end(arguments);
  if (length == 0) return;
  // The whole line goes out as one write.
  (void)platform::output_flush();
  platform::error_text(std::string_view(line.data(), length));
}

void append_shown_name(std::string& out, std::string_view name) {
  const std::size_t at = out.size();
  out.resize(at + name.size());
  out.resize(at + copy_without_controls(name, out.data() + at));
}

}  // namespace dapt
