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

// A byte at a fixed distance from the candidate that holds one of two
// values (one value given twice for a literal): a class of a hex string's
// pattern, such as the first byte of (7F 45 | 4D 5A).
struct AnchorChoice {
  int offset = 0;
  std::uint8_t values[2] = {0, 0};
};

// The first position p in [from, stop) where both choices are in place
// (p + offset < n), or `stop`; 16 positions a step on x86-64.
std::ptrdiff_t find_choice_pair(const std::uint8_t* bytes, std::ptrdiff_t from, std::ptrdiff_t stop,
                                std::ptrdiff_t n, AnchorChoice first, AnchorChoice second);

// The fastest pair search this processor runs: AVX2 where present, SSE2 on
// other x86-64 processors, a portable one elsewhere. Chosen once.
FindAnchorPair anchor_pair_finder();

// Each variant on its own, for tests and benchmarks (null when the build or
// the processor lacks it).
FindAnchorPair anchor_pair_portable();
FindAnchorPair anchor_pair_sse2();
FindAnchorPair anchor_pair_avx2();

}  // namespace dapt
