/*
 * Builds the dump that a set of matches should give, and reads report lines back into matches so
 * that the two directions can be compared. Both dump builders go match by match: a report line
 * first, then the rows around it, so matches that lie close together repeat the rows they share.
 * Both readers use one line filter and differ only in how they take the text after the offset. The
 * rest are small helpers that make input bytes and reshape text.
 */
#include "support/dump_reference.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "support/run_binary.hpp"

namespace dapt::testing {
namespace {

std::string hex_offset(std::uint64_t offset) {
  char text[32];
  // Six digits is a minimum, not a limit: 0x1A gives "00001A", and a larger offset simply takes
  // more digits.
  std::snprintf(text, sizeof text, "%06llX", static_cast<unsigned long long>(offset));
  return text;
}

// The rows of the block of match `m`.
void append_rows(std::string& out, std::string_view data, const FoundMatch& m,
                 std::size_t context) {
  // The context stops at offset 0 and at the end of the data, while rows start at multiples of 16.
  // A 3-byte match at 0x25 with a context of 4 covers 0x21 up to 0x2C, so the single row at 0x20
  // is written.
  const std::uint64_t first = m.offset > context ? m.offset - context : 0;
  const std::uint64_t last = std::min<std::uint64_t>(m.offset + m.length + context, data.size());
  for (std::uint64_t row = first / 16 * 16; row < last; row += 16) {
    std::string line = "  " + hex_offset(row) + "  ";
    std::string ascii;
    std::string marks;
    for (std::uint64_t at = row; at < row + 16; ++at) {
      // The column is taken before the byte's text goes in, so the marks land under its two
      // digits. With a six-digit offset the first byte stands at column 10 and the ninth at 35,
      // after the extra gap.
      const std::size_t column = line.size();
      if (at < data.size()) {
        char text[8];
        const auto b = static_cast<unsigned char>(data[at]);
        std::snprintf(text, sizeof text, "%02X ", b);
        line += text;
        ascii += b >= 0x20 && b <= 0x7E ? static_cast<char>(b) : '.';
      } else {
        // Past the end of the data three blanks stand in for a byte, which keeps the text column
        // aligned in a short last row.
        line += "   ";
      }
      if (at >= m.offset && at < m.offset + m.length) {
        // Padding only up to the marked column leaves the marker row without trailing blanks, and
        // leaves it empty when the row holds context alone.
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
    // The name goes right after the first ": ", which turns "OFFSET: HH" into "OFFSET: NAME: HH".
    line.insert(line.find(": ") + 2, m.name + ": ");
    out.append(prefix).append(line);
    append_rows(out, data, {m.offset, m.length}, context);
  }
  return out;
}

namespace {

// The report lines after `prefix` in `lines`, each as its offset and the
// text after "OFFSET: ".
template <typename Take>
void for_each_report_line(std::string_view lines, std::string_view prefix, Take take) {
  while (!lines.empty()) {
    const std::size_t end = lines.find('\n');
    std::string_view line = lines.substr(0, end);
    lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
    if (!line.starts_with(prefix)) continue;
    line.remove_prefix(prefix.size());
    const std::size_t colon = line.find(": ");
    // Dump and marker rows begin with blanks, so they fail this test or the digit test below even
    // when their text column happens to hold ": ".
    if (colon == std::string_view::npos || colon < 6) continue;
    const std::string digits(line.substr(0, colon));
    if (digits.find_first_not_of("0123456789ABCDEF") != std::string::npos) continue;
    take(std::strtoull(digits.c_str(), nullptr, 16), line.substr(colon + 2));
  }
}

}  // namespace

std::vector<NamedMatch> named_matches_of_lines(std::string_view lines, std::string_view prefix) {
  std::vector<NamedMatch> found;
  for_each_report_line(lines, prefix, [&](std::uint64_t offset, std::string_view rest) {
    const std::size_t name_end = rest.find(": ");
    if (name_end == std::string_view::npos) return;
    // Each byte takes three characters, its trailing blank included: "abcd: 41 42 " has 12, less 4
    // for the name and 2 for the separator, which leaves 6, or 2 bytes.
    found.push_back(
        {offset, (rest.size() - name_end - 2) / 3, std::string(rest.substr(0, name_end))});
  });
  return found;
}

std::vector<FoundMatch> matches_of_lines(std::string_view lines, std::string_view prefix) {
  std::vector<FoundMatch> found;
  for_each_report_line(lines, prefix, [&](std::uint64_t offset, std::string_view rest) {
    found.push_back({offset, rest.size() / 3});
  });
  return found;
}

std::string bytes_from(std::size_t size, unsigned seed) {
  std::string data(size, '\0');
  std::uint32_t state = seed;
  for (char& c : data) {
    // Unsigned arithmetic wraps at 32 bits, so a seed gives the same bytes on each run. The top
    // byte is used because the low bits of such a generator repeat after short periods.
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  return data;
}

std::string with(std::string data, std::size_t at, const std::string& text) {
  // Text that runs past the end makes the result longer: "xy" at 3 over "abcd" gives "abcxy". A
  // position beyond the end throws.
  data.replace(at, text.size(), text);
  return data;
}

std::string hex_of(std::string_view bytes) {
  std::string hex;
  char text[4];
  for (const unsigned char b : bytes) {
    std::snprintf(text, sizeof text, "%02X", b);
    hex += text;
  }
  return hex;
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    // A last line without a newline is kept, and a final newline adds no empty line after it.
    const std::size_t end = std::min(text.find('\n', at), text.size());
    lines.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

std::string without_escapes(std::string_view text) {
  std::string out;
  for (std::size_t k = 0; k < text.size(); ++k) {
    if (text[k] == '\033' && k + 1 < text.size() && text[k + 1] == '[') {
      const std::size_t end = text.find('m', k);
      if (end != std::string_view::npos) {
        // The loop's own step then moves past the 'm'. An escape with no 'm' after it is copied as
        // it stands.
        k = end;
        continue;
      }
    }
    out += text[k];
  }
  return out;
}

}  // namespace dapt::testing
