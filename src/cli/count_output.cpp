#include "cli/count_output.hpp"

#include <algorithm>

#include "cli/report.hpp"

namespace dapt {

// Past the limit the scan goes on only while `inner` waits for bytes; the
// matches it finds then are not handed on.
bool LimitSink::match(std::uint64_t offset, const std::uint8_t* bytes, std::size_t count) {
  if (left_ == 0) return true;
  if (!inner_.match(offset, bytes, count)) return false;
  return --left_ != 0 || inner_.waiting();
}

bool LimitSink::run(std::uint64_t offset, const std::uint8_t* bytes, std::size_t length,
                    std::size_t count) {
  // With 3 left, a run of 5 passes on 3. The minimum is taken in 64 bits, so a limit wider than
  // size_t is not cut before the comparison.
  const auto taken = static_cast<std::size_t>(std::min<std::uint64_t>(count, left_));
  if (taken != 0 && !inner_.run(offset, bytes, length, taken)) return false;
  left_ -= taken;
  return left_ != 0 || inner_.waiting();
}

std::string count_line(std::uint64_t count) {
  return std::to_string(count) + "\n";
}

std::string named_count_line(std::string_view name, std::uint64_t count) {
  std::string line;
  append_shown_name(line, name);
  line.push_back(':');
  line.append(std::to_string(count));
  line.push_back('\n');
  return line;
}

}  // namespace dapt
