// What /Cn shows, built from the whole input at once: for each match its
// report line, then the rows of 16 bytes that hold its context, each row
// with a marker row under the matched bytes it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/reference_scan.hpp"

namespace dapt::testing {

// `prefix` leads each report line (the many-files mode's "NAME:").
std::string expected_dump(std::string_view data, const std::vector<FoundMatch>& matches,
                          std::size_t context, std::string_view prefix = "");

// A match of a set's sequence, with the name its report line shows.
struct NamedMatch {
  std::uint64_t offset = 0;
  std::size_t length = 0;
  std::string name;
};

// The same for a set (/P): each report line names its sequence after the
// offset ("OFFSET: NAME: HH ...").
std::string expected_set_dump(std::string_view data, const std::vector<NamedMatch>& matches,
                              std::size_t context, std::string_view prefix = "");

// The matches of a set's report lines, after `prefix`.
std::vector<NamedMatch> named_matches_of_lines(std::string_view lines,
                                               std::string_view prefix = "");

// The matches of report lines ("OFFSET: HH HH ... \n" each, after `prefix`).
std::vector<FoundMatch> matches_of_lines(std::string_view lines, std::string_view prefix = "");

// `size` bytes of a fixed pseudo-random sequence for `seed`.
std::string bytes_from(std::size_t size, unsigned seed);

// `data` with `text` written over it at `at`.
std::string with(std::string data, std::size_t at, const std::string& text);

// `bytes` as upper-case hex digits.
std::string hex_of(std::string_view bytes);

// The lines of `text`, each without its newline.
std::vector<std::string> lines_of(std::string_view text);

// `text` without its SGR escapes (ESC [ ... m).
std::string without_escapes(std::string_view text);

}  // namespace dapt::testing
