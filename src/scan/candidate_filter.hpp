// Finding the next candidate position whose anchor bytes are in place.
//
// Both functions look at bytes [0, n) only and return the first position p
// in [from, stop) with bytes[p + offset] == value for every anchor given
// (p + offset < n), or `stop` when there is none.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pattern/pattern_plan.hpp"

namespace dapt {

std::ptrdiff_t find_anchor(const std::uint8_t* bytes, std::ptrdiff_t from, std::ptrdiff_t stop,
                           std::ptrdiff_t n, AnchorByte anchor);

using FindAnchorPair = std::ptrdiff_t (*)(const std::uint8_t* bytes, std::ptrdiff_t from,
                                          std::ptrdiff_t stop, std::ptrdiff_t n, AnchorByte first,
                                          AnchorByte second);

// The fastest pair search this processor runs: AVX2 where present, SSE2 on
// other x86-64 processors, a portable one elsewhere. Chosen once.
FindAnchorPair anchor_pair_finder();

// Each variant on its own, for tests and benchmarks (null when the build or
// the processor lacks it).
FindAnchorPair anchor_pair_portable();
FindAnchorPair anchor_pair_sse2();
FindAnchorPair anchor_pair_avx2();

}  // namespace dapt
