#include "cli/report.hpp"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <string_view>

#include "platform/output.hpp"

namespace dapt {

void report(const char* format, ...) {
  if (format == nullptr || format[0] == '\0') return;
  std::array<char, MESSAGE_CAPACITY> message{};
  va_list arguments;
  va_start(arguments, format);
  const int wanted = std::vsnprintf(message.data(), message.size(), format, arguments);
  va_end(arguments);
  if (wanted < 0) return;
  const std::size_t length = std::min(static_cast<std::size_t>(wanted), message.size() - 1);
  // Names and options come from outside: a control character in them would
  // break the one-line form or drive the terminal, so it is shown as "?".
  for (std::size_t k = 0; k < length; ++k) {
    const auto c = static_cast<unsigned char>(message[k]);
    if (c < 0x20 || c == 0x7F) message[k] = '?';
  }

  // Program name, message and ending go out as one write.
  constexpr std::string_view PREFIX = "DAPT: ";
  constexpr std::string_view ENDING = ".\n";
  std::array<char, PREFIX.size() + MESSAGE_CAPACITY + ENDING.size()> line{};
  std::size_t used = 0;
  for (std::string_view part : {PREFIX, std::string_view(message.data(), length), ENDING}) {
    part.copy(line.data() + used, part.size());
    used += part.size();
  }
  (void)platform::output_flush();
  platform::error_text(std::string_view(line.data(), used));
}

}  // namespace dapt
