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

// The matches of report lines ("OFFSET: HH HH ... \n" each, after `prefix`).
std::vector<FoundMatch> matches_of_lines(std::string_view lines, std::string_view prefix = "");

// `text` without its SGR escapes (ESC [ ... m).
std::string without_escapes(std::string_view text);

}  // namespace dapt::testing
