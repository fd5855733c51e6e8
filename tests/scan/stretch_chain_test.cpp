// The stretch cursors tried candidate by candidate: every attempt agrees with
// the nearest-fit matcher, a failed one skips no candidate that matches, and
// the chain of nearest fits a candidate leaves behind, from which later
// candidates take their answers, holds the true ends of that candidate's
// stretches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "scan/stretch_search.hpp"
#include "support/nearest_fit_matcher.hpp"

namespace dapt::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string repeated(const std::string& text, int times) {
  std::string out;
  for (int k = 0; k < times; ++k) out += text;
  return out;
}

bool fits(const ScanPlan& plan, const Stretch& stretch, const Bytes& data, std::ptrdiff_t at) {
  for (int i = 0; i < stretch.length; ++i) {
    const std::uint8_t element = plan.pattern.elements[stretch.from + i];
    if (element != ANY_BYTE && element != data[at + i]) return false;
  }
  return true;
}

// The recorded chain is the chain of nearest fits of the candidate whose
// head ends at ends[0]: each stretch at its first fit at or after the end
// of the one before plus its gap.
void expect_true_chain(const ScanPlan& plan, const StretchChain& chain, const Bytes& data,
                       const std::string& what) {
  if (chain.reach < 0) return;
  const auto n = static_cast<std::ptrdiff_t>(data.size());
  ASSERT_LE(chain.reach, plan.shape.stretch_count) << what;
  std::ptrdiff_t j = chain.ends[0];
  for (int s = 1; s <= chain.reach; ++s) {
    const Stretch& stretch = plan.shape.stretches[s];
    std::ptrdiff_t at = j + stretch.gap;
    while (at + stretch.length <= n && !fits(plan, stretch, data, at)) ++at;
    ASSERT_LE(at + stretch.length, n) << what << ": stretch " << s << " has no fit";
    j = at + stretch.length;
    ASSERT_EQ(chain.ends[s], j) << what << ": stretch " << s << " of the candidate at "
                                << chain.ends[0] - plan.shape.stretches[0].length;
  }
}

// Tries the candidates of `data` in increasing order, every one of them or
// as the scan does (past a match, or to the next candidate a failure names).
void try_all(const ScanPlan& plan, ScanScratch& scratch, const Bytes& data, std::ptrdiff_t window,
             bool every, const std::string& what) {
  reset_stretch_cursors(plan, scratch);
  const auto n = static_cast<std::ptrdiff_t>(data.size());
  std::vector<std::ptrdiff_t> want(data.size());
  for (std::ptrdiff_t p = 0; p < n; ++p) {
    want[p] = match_at(plan.pattern, data.data() + p, std::min(window, n - p));
  }
  for (std::ptrdiff_t p = 0; p < n;) {
    const std::ptrdiff_t limit = std::min(window, n - p);
    const Attempt attempt = try_stretches(plan, scratch, data.data(), n, p, limit, window);
    const std::string at = what + " at " + std::to_string(p);
    ASSERT_EQ(attempt.length, want[p]) << at;
    expect_true_chain(plan, scratch.chain, data, at);
    if (attempt.length == 0) {
      ASSERT_GT(attempt.next, p) << at;
      ASSERT_LE(attempt.next, n) << at;
      for (std::ptrdiff_t q = p + 1; q < attempt.next; ++q) {
        ASSERT_EQ(want[q], 0) << at << " skips the match at " << q;
      }
    }
    if (every) {
      ++p;
    } else {
      p = attempt.length > 0 ? p + attempt.length : attempt.next;
    }
  }
}

TEST(StretchChain, AttemptsAndRecordedChainsMatchNearestFits) {
  struct Shape {
    std::string pattern;
    int max_group;
  };
  const Shape shapes[] = {
      {"41" + repeated("**42", 30), 6},                // one-byte stretches, all the same
      {"41" + repeated("**42", 12) + "**43", 20},      // and one other after them
      {"41" + repeated("**4243", 10), 8},              // two-byte ones
      {"4142" + repeated("**??42??42", 8), 10},        // gaps and wildcards in them
      {"41**42**4343**42**4343**42", 15},              // two kinds in turn
      {repeated("41", 20) + repeated("**42", 6), 30},  // a head with its own cursor
      {"41" + repeated("**42", 9) + "**", 12},         // a trailing group
  };
  std::mt19937 random(53);
  const auto plan = std::make_unique<ScanPlan>();
  const auto scratch = std::make_unique<ScanScratch>();
  for (const Shape& shape : shapes) {
    CompiledPattern pattern;
    ASSERT_EQ(compile_pattern(shape.pattern, pattern).status, CompileStatus::ok);
    prepare_scan(pattern, shape.max_group, *plan);
    ASSERT_TRUE(plan->stretch_search);
    const auto window = static_cast<std::ptrdiff_t>(plan->window);
    for (int kind = 0; kind < 4; ++kind) {
      // Periodic 0x42 near the spacing at which chains drift past the
      // window, with strays; or few-valued random bytes.
      Bytes data(700);
      const std::size_t period =
          static_cast<std::size_t>(shape.max_group) - 1 + static_cast<std::size_t>(kind);
      for (std::size_t b = 0; b < data.size(); ++b) {
        if (kind < 3) {
          data[b] = b % period == period - 1 ? 0x42 : 0x41;
          if (random() % 40 == 0) data[b] = static_cast<std::uint8_t>(0x41 + random() % 3);
        } else {
          data[b] = static_cast<std::uint8_t>(0x41 + random() % 3);
        }
      }
      const std::string what = shape.pattern.substr(0, 20) + " kind " + std::to_string(kind);
      try_all(*plan, *scratch, data, window, true, what + ", every candidate");
      try_all(*plan, *scratch, data, window, false, what + ", as the scan goes");
    }
  }
}

}  // namespace
}  // namespace dapt::testing
