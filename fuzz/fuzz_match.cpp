// Differential target for the matchers: the nearest-fit match_at against
// the backtracking reference matcher on random pattern text, bytes and limit.
//
// Input: one byte for the limit (signed: zero and negative limits come up
// as often as positive ones), one byte for the pattern text's length (see
// text_length), the pattern text, then the bytes to match against.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "fuzz_input.hpp"
#include "pattern/compiled_pattern.hpp"
#include "support/nearest_fit_matcher.hpp"
#include "support/reference_matcher.hpp"

namespace {

using dapt::ANY_GROUP;
using dapt::CompiledPattern;

// The reference backtracks, so keep it small: up to 127 elements (long
// stretches), at most 127 bytes, and fewer bytes the more group runs there
// are (below).
constexpr std::size_t MAX_TEXT = 255;
constexpr std::size_t MAX_BYTES = 127;

// Length bytes below 200 give texts of up to 49 characters, the rest long
// ones in steps of four.
std::size_t text_length(std::uint8_t byte) {
  if (byte < 200) return byte % 50;
  return std::min<std::size_t>(MAX_TEXT, 50 + 4 * static_cast<std::size_t>(byte - 200));
}

// Each separate run of groups can restart at every byte, so the reference
// may try about C(n, runs) placements; shorten the bytes until that is
// small.
constexpr double MAX_PLACEMENTS = 2e5;

int group_runs(const CompiledPattern& pattern) {
  int runs = 0;
  for (int e = 0; e < pattern.element_count; ++e) {
    if (pattern.elements[e] == ANY_GROUP && (e == 0 || pattern.elements[e - 1] != ANY_GROUP)) {
      ++runs;
    }
  }
  return runs;
}

double placements(std::size_t n, int runs) {
  double total = 1;
  for (int r = 0; r < runs; ++r) total = total * static_cast<double>(n + 1) / (r + 1);
  return total;
}

[[noreturn]] void mismatch(std::string_view text, const std::uint8_t* bytes, std::size_t count,
                           std::ptrdiff_t limit, std::ptrdiff_t production,
                           std::ptrdiff_t reference) {
  std::fprintf(stderr, "match_at mismatch: pattern \"%.*s\", limit %td, bytes",
               static_cast<int>(text.size()), text.data(), limit);
  for (std::size_t b = 0; b < count; ++b) std::fprintf(stderr, " %02X", bytes[b]);
  std::fprintf(stderr, "\nproduction %td, reference %td\n", production, reference);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  dapt::fuzz::FuzzInput input(data, size);
  const auto limit_byte = static_cast<std::int8_t>(input.byte());
  const std::string_view text = input.text(text_length(input.byte()));
  std::span<const std::uint8_t> bytes = input.rest();
  if (bytes.size() > MAX_BYTES) bytes = bytes.first(MAX_BYTES);

  CompiledPattern pattern;
  dapt::compile_pattern(text, pattern);
  if (pattern.element_count != static_cast<int>(text.size() / 2) ||
      pattern.star_count > pattern.element_count) {
    std::fprintf(stderr, "compile_pattern: \"%.*s\" gave %d elements, %d stars\n",
                 static_cast<int>(text.size()), text.data(), pattern.element_count,
                 pattern.star_count);
    std::abort();
  }
  const int runs = group_runs(pattern);
  while (!bytes.empty() && placements(bytes.size(), runs) > MAX_PLACEMENTS) {
    bytes = bytes.first(bytes.size() - 1);
  }

  // A limit never goes past the bytes there are. The bytes sit in a block of
  // exactly `limit` bytes, so a read at or past the limit is caught by
  // AddressSanitizer.
  const std::ptrdiff_t limit =
      std::min<std::ptrdiff_t>(limit_byte, static_cast<std::ptrdiff_t>(bytes.size()));
  const std::size_t held = limit > 0 ? static_cast<std::size_t>(limit) : 0;
  const auto block = std::make_unique<std::uint8_t[]>(held);
  std::copy_n(bytes.begin(), held, block.get());

  const std::ptrdiff_t production = dapt::testing::match_at(pattern, block.get(), limit);
  const std::ptrdiff_t reference = dapt::testing::reference_match_at(pattern, block.get(), limit);
  if (production != reference) mismatch(text, block.get(), held, limit, production, reference);
  return 0;
}
