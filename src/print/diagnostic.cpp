#include "print/diagnostic.hpp"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/output.hpp"

namespace dapt {
namespace {

constexpr bool is_continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

}  // namespace

std::size_t character_length(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;  // the range of the second byte
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong below
    if (lead == 0xED) high = 0x9F;  // surrogates above
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong below
    if (lead == 0xF4) high = 0x8F;  // past 10FFFF above
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  const auto second = static_cast<unsigned char>(text[1]);
  if (second < low || second > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (!is_continuation(static_cast<unsigned char>(text[k]))) return 0;
  }
  return length;
}

namespace {

// Copies `message` to `out`, each terminal control shown as "?": C0, DEL,
// C1 written as UTF-8 (C2 80 to C2 9F), and every byte 80-9F that is not
// part of a well-formed character (a C1 control on an 8-bit terminal).
// Other bytes are copied as they are. Returns the length written.
std::size_t copy_without_controls(std::string_view message, char* out) {
  std::size_t used = 0;
  for (std::size_t k = 0; k < message.size();) {
    const auto c = static_cast<unsigned char>(message[k]);
    const std::size_t length = character_length(message.substr(k));
    if (length == 0) {
      out[used++] = c >= 0x80 && c <= 0x9F ? '?' : static_cast<char>(c);
      ++k;
    } else if (c < 0x20 || c == 0x7F ||
               (c == 0xC2 && static_cast<unsigned char>(message[k + 1]) <= 0x9F)) {
      out[used++] = '?';
      k += length;
    } else {
      message.copy(out + used, length, k);
      used += length;
      k += length;
    }
  }
  return used;
}

// The length of `text[0, length)` without a UTF-8 sequence that a cut at
// `length` would leave incomplete.
std::size_t head_of_whole_characters(std::string_view text, std::size_t length) {
  std::size_t start = length;
  for (int back = 0;
       back < 3 && start > 0 && is_continuation(static_cast<unsigned char>(text[start - 1]));
       ++back) {
    --start;
  }
  if (start == 0) return length;
  const std::size_t lead = start - 1;
  const std::size_t whole = character_length(text.substr(lead));
  return whole > 1 && lead + whole > length ? lead : length;
}

// The start of `text[from, end)` past a UTF-8 sequence that began before
// `from`.
std::size_t tail_of_whole_characters(std::string_view text, std::size_t from) {
  const std::size_t lead = head_of_whole_characters(text, from);
  if (lead == from) return from;
  return lead + character_length(text.substr(lead));
}

constexpr std::string_view ELLIPSIS = "...";

// Writes `text` to `out` with its middle replaced by "..." so that it takes
// at most `room` bytes, the kept ends made of whole characters. Returns the
// length written.
std::size_t copy_shortened(std::string_view text, std::size_t room, char* out) {
  if (text.size() <= room) return text.copy(out, text.size());
  const std::size_t kept = room - ELLIPSIS.size();
  const std::size_t head = head_of_whole_characters(text, (kept + 1) / 2);
  const std::size_t tail = tail_of_whole_characters(text, text.size() - kept / 2);
  std::size_t used = text.copy(out, head);
  used += ELLIPSIS.copy(out + used, ELLIPSIS.size());
  used += text.copy(out + used, text.size() - tail, tail);
  return used;
}

// Composes the message into `message` and returns its length. When the
// format's first conversion is a "%s" with more text after it (a name, then
// the reason), a message too long to fit keeps that text whole and loses the
// middle of the name. Any other message too long is cut at its end. Either
// way no UTF-8 character is split. `arguments` comes from the caller's
// va_start.
std::size_t format_message(std::span<char, MESSAGE_CAPACITY> message, const char* format,
                           va_list arguments) {
  constexpr std::size_t LIMIT = MESSAGE_CAPACITY - 1;
  const std::string_view whole_format(format);
  const std::size_t first = whole_format.find('%');
  const bool name_first = first != std::string_view::npos &&
                          whole_format.substr(first, 2) == "%s" && first + 2 < whole_format.size();
  if (name_first) {
    // The text before the name holds no conversion.
    const std::string_view before = whole_format.substr(0, first);
    const char* name = va_arg(arguments, const char*);
    std::array<char, MESSAGE_CAPACITY> after{};
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
    const int after_wanted =
        std::vsnprintf(after.data(), after.size(), format + first + 2, arguments);
    if (after_wanted < 0) return 0;
    const auto after_size = static_cast<std::size_t>(after_wanted);
    const std::string_view shown_name(name);
    if (before.size() + ELLIPSIS.size() + 2 + after_size <= LIMIT) {
      std::size_t used = before.copy(message.data(), before.size());
      used += copy_shortened(shown_name, LIMIT - before.size() - after_size, message.data() + used);
      used += std::string_view(after.data(), after_size).copy(message.data() + used, after_size);
      return used;
    }
    // The text around the name alone is too long: the whole message is cut.
    const std::string_view after_text(after.data(), std::min(after_size, after.size() - 1));
    std::size_t used = before.copy(message.data(), before.size());
    used += shown_name.copy(message.data() + used, LIMIT - used);
    used += after_text.copy(message.data() + used, LIMIT - used);
    return head_of_whole_characters(std::string_view(message.data(), used), used);
  }
  // The analyzer loses track of a va_list handed down from va_start.
  // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
  const int wanted = std::vsnprintf(message.data(), message.size(), format, arguments);
  if (wanted < 0) return 0;
  const auto length = static_cast<std::size_t>(wanted);
  if (length <= LIMIT) return length;
  return head_of_whole_characters(std::string_view(message.data(), LIMIT), LIMIT);
}

// What set_diagnostic_prefix set.
std::array<char, 32> message_prefix{};
std::size_t message_prefix_size = 0;

std::size_t vcompose_report(std::span<char, DIAGNOSTIC_LINE_CAPACITY> out, const char* format,
                            va_list arguments) {
  if (format == nullptr || format[0] == '\0') return 0;
  std::array<char, MESSAGE_CAPACITY> message{};
  std::size_t length = format_message(message, format, arguments);
  if (message_prefix_size != 0) {
    // The prefix, then as much of the message as the limit leaves.
    constexpr std::size_t LIMIT = MESSAGE_CAPACITY - 1;
    const std::size_t kept = head_of_whole_characters(
        std::string_view(message.data(), length), std::min(length, LIMIT - message_prefix_size));
    std::memmove(message.data() + message_prefix_size, message.data(), kept);
    std::memcpy(message.data(), message_prefix.data(), message_prefix_size);
    length = message_prefix_size + kept;
  }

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

std::size_t compose_diagnostic(std::span<char, DIAGNOSTIC_LINE_CAPACITY> out, const char* format,
                               ...) {
  va_list arguments;
  va_start(arguments, format);
  const std::size_t length = vcompose_report(out, format, arguments);
  va_end(arguments);
  return length;
}

void diagnose(const char* format, ...) {
  std::array<char, DIAGNOSTIC_LINE_CAPACITY> line{};
  va_list arguments;
  va_start(arguments, format);
  const std::size_t length = vcompose_report(line, format, arguments);
  va_end(arguments);
  if (length == 0) return;
  // The whole line goes out as one write.
  (void)platform::output_flush();
  platform::error_text(std::string_view(line.data(), length));
}

void set_diagnostic_prefix(std::string_view prefix) {
  message_prefix_size = prefix.copy(message_prefix.data(), message_prefix.size() - 1);
}

void append_shown_name(std::string& out, std::string_view name) {
  const std::size_t at = out.size();
  out.resize(at + name.size());
  out.resize(at + copy_without_controls(name, out.data() + at));
}

}  // namespace dapt
