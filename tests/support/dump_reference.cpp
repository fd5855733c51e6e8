#include "support/dump_reference.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "support/run_binary.hpp"

namespace dapt::testing {
namespace {

std::string hex_offset(std::uint64_t offset) {
  char text[32];
  std::snprintf(text, sizeof text, "%06llX", static_cast<unsigned long long>(offset));
  return text;
}

// The rows of the block of match `m`.
void append_rows(std::string& out, std::string_view data, const FoundMatch& m,
                 std::size_t context) {
  const std::uint64_t first = m.offset > context ? m.offset - context : 0;
  const std::uint64_t last = std::min<std::uint64_t>(m.offset + m.length + context, data.size());
  for (std::uint64_t row = first / 16 * 16; row < last; row += 16) {
    std::string line = "  " + hex_offset(row) + "  ";
    std::string ascii;
    std::string marks;
    for (std::uint64_t at = row; at < row + 16; ++at) {
      const std::size_t column = line.size();
      if (at < data.size()) {
        char text[8];
        const auto b = static_cast<unsigned char>(data[at]);
        std::snprintf(text, sizeof text, "%02X ", b);
        line += text;
        ascii += b >= 0x20 && b <= 0x7E ? static_cast<char>(b) : '.';
      } else {
        line += "   ";
      }
      if (at >= m.offset && at < m.offset + m.length) {
        marks.resize(column, ' ');
        marks += "^^";
      }
      if (at == row + 7) line += ' ';
    }
    out.append(line).append(" |").append(ascii).append("|\n");
    if (!marks.empty()) out.append(marks).append("\n");
  }
}

}  // namespace

std::string expected_dump(std::string_view data, const std::vector<FoundMatch>& matches,
                          std::size_t context, std::string_view prefix) {
  std::string out;
  for (const FoundMatch& m : matches) {
    out += prefix;
    out += report_line(m.offset, data.substr(m.offset, m.length));
    append_rows(out, data, m, context);
  }
  return out;
}

std::string expected_set_dump(std::string_view data, const std::vector<NamedMatch>& matches,
                              std::size_t context, std::string_view prefix) {
  std::string out;
  for (const NamedMatch& m : matches) {
    std::string line = report_line(m.offset, data.substr(m.offset, m.length));
    line.insert(line.find(": ") + 2, m.name + ": ");
    out.append(prefix).append(line);
    append_rows(out, data, {m.offset, m.length}, context);
  }
  return out;
}

std::vector<NamedMatch> named_matches_of_lines(std::string_view lines, std::string_view prefix) {
  std::vector<NamedMatch> found;
  while (!lines.empty()) {
    const std::size_t end = lines.find('\n');
    std::string_view line = lines.substr(0, end);
    lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
    if (!line.starts_with(prefix)) continue;
    line.remove_prefix(prefix.size());
    const std::size_t colon = line.find(": ");
    if (colon == std::string_view::npos || colon < 6) continue;
    const std::string digits(line.substr(0, colon));
    if (digits.find_first_not_of("0123456789ABCDEF") != std::string::npos) continue;
    const std::size_t name_end = line.find(": ", colon + 2);
    if (name_end == std::string_view::npos) continue;
    found.push_back({std::strtoull(digits.c_str(), nullptr, 16), (line.size() - name_end - 2) / 3,
                     std::string(line.substr(colon + 2, name_end - colon - 2))});
  }
  return found;
}

std::vector<FoundMatch> matches_of_lines(std::string_view lines, std::string_view prefix) {
  std::vector<FoundMatch> found;
  while (!lines.empty()) {
    const std::size_t end = lines.find('\n');
    std::string_view line = lines.substr(0, end);
    lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
    if (!line.starts_with(prefix)) continue;
    line.remove_prefix(prefix.size());
    const std::size_t colon = line.find(": ");
    if (colon == std::string_view::npos || colon < 6) continue;
    const std::string digits(line.substr(0, colon));
    if (digits.find_first_not_of("0123456789ABCDEF") != std::string::npos) continue;
    found.push_back({std::strtoull(digits.c_str(), nullptr, 16), (line.size() - colon - 2) / 3});
  }
  return found;
}

std::string without_escapes(std::string_view text) {
  std::string out;
  for (std::size_t k = 0; k < text.size(); ++k) {
    if (text[k] == '\033' && k + 1 < text.size() && text[k + 1] == '[') {
      const std::size_t end = text.find('m', k);
      if (end != std::string_view::npos) {
        k = end;
        continue;
      }
    }
    out += text[k];
  }
  return out;
}

}  // namespace dapt::testing
