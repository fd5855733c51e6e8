// A step-by-step transcription of the documented backtracking matcher, kept
// only in the tests as the ground truth that `match_at` must agree with.
// It is exponential on some patterns; call it on small inputs only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pattern/compiled_pattern.hpp"

namespace dapt::testing {

std::ptrdiff_t reference_match_at(const CompiledPattern& pattern, const std::uint8_t* bytes,
                                  std::ptrdiff_t limit);

}  // namespace dapt::testing
