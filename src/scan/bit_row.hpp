// Rows of bits, one a start, as the hex-string passes keep them.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace dapt {

// The first set bit of `row` at or after bit `at` and before bit `stop`,
// or `stop`.
inline std::ptrdiff_t next_bit(const std::uint64_t* row, std::ptrdiff_t at, std::ptrdiff_t stop) {
  if (at >= stop) return stop;
  auto w = static_cast<std::size_t>(at / 64);
  std::uint64_t word = row[w] & (~std::uint64_t{0} << (at % 64));
  const auto words = static_cast<std::size_t>((stop + 63) / 64);
  while (word == 0) {
    if (++w >= words) return stop;
    word = row[w];
  }
  return std::min(stop, static_cast<std::ptrdiff_t>(64 * w) + std::countr_zero(word));
}

}  // namespace dapt
