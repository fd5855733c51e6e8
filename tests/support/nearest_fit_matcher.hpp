// The nearest-fit matcher, one candidate at a time, written plainly: each
// literal stretch after a group sits at its nearest fit. It agrees with the
// backtracking reference and is linear in the window for each stretch, so
// it is the reference for whole scans over inputs too large for the
// backtracking one, and for the benchmark's straightforward scan.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pattern/compiled_pattern.hpp"

namespace dapt::testing {

// Tries `pattern` at the very start of `bytes`, looking at no byte at or past
// `limit` (zero or negative: none). Returns the number of bytes the match
// covers, 0 for no match (a match of zero bytes also returns 0).
//
// Groups are as short as they can be: each literal stretch after a group sits
// at its nearest fit. A group at the end takes every byte up to `limit`.
std::ptrdiff_t match_at(const CompiledPattern& pattern, const std::uint8_t* bytes,
                        std::ptrdiff_t limit);

}  // namespace dapt::testing
