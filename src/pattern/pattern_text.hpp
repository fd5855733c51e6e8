// What a hex sequence's text says beyond its compiled form: pairs that are
// read as "any byte" only because they are not hexadecimal, an unpaired last
// character, how the text reads with the usual separators left out, and
// whether it is written in the hex-string form instead.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace dapt {

struct PatternTextFindings {
  // Pairs that match any byte because one of their characters is not a hex
  // digit (and the pair is not a "?", "*" or "=" pair).
  std::size_t bad_pair_count = 0;
  std::size_t first_bad_pair_at = 0;  // character position of the first, from 1
  std::array<char, 2> first_bad_pair{};
  // An odd number of characters: the last one has no pair.
  bool unpaired_last = false;
  char last_character = '\0';
  // Whole pairs in the text (characters / 2).
  std::size_t pair_count = 0;
  // Pairs of the suggested text, 0 when there is none, and the characters of
  // it written to the caller's storage: as many whole pairs as fit.
  std::size_t suggestion_pairs = 0;
  std::size_t suggestion_size = 0;
  // The text reads badly, has no suggestion, and follows the hex-string
  // form (/X) as it stands: "{ 7F 45 4C 46 }", "4D [2] 5A", "(7F | 4D) 45".
  bool hex_string = false;
};

// Describes `text`. Only when it has a bad pair or an unpaired last
// character is a suggestion looked for: the text read from the start with
// blanks, tabs, ",", ":", "-" and the prefixes "0x", "\x" (either case)
// skipped at every pair boundary, each pair taken as it stands ("?", "*" and
// "=" pairs take whatever character follows). There is one when that reading
// ends exactly at the end of the text with every pair valid and is not
// empty; of it, as many whole pairs as fit are written to `suggestion`.
// Without one, the text is tried in the hex-string form.
PatternTextFindings describe_pattern_text(std::string_view text, std::span<char> suggestion);

}  // namespace dapt
