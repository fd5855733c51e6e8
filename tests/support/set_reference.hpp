// Ground truth for set scans: every sequence of a set scanned on its own by
// the reference matchers, the matches merged in offset order (at one
// offset, in the set's order), and the real set scan over the same data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pattern/compiled_pattern.hpp"
#include "pattern/hex_string.hpp"
#include "scan/set_scan.hpp"
#include "support/reference_scan.hpp"

namespace dapt::testing {

struct SetHit {
  std::uint64_t offset;
  std::uint32_t sequence;
  std::size_t length;
  friend bool operator==(const SetHit&, const SetHit&) = default;
};

// One sequence: a plain pattern with its max_group, or a hex string.
struct SetMember {
  CompiledPattern pattern;
  int max_group = 5;
  const HexString* hex = nullptr;
};

// The separate runs of `members` over `data`, merged. `matcher` picks the
// matcher of the plain patterns (the backtracking reference is slow:
// small data only).
std::vector<SetHit> separate_runs_merged(std::span<const SetMember> members,
                                         std::span<const std::uint8_t> data,
                                         Matcher matcher = Matcher::reference);

// The set of `members`, built as the tool builds it.
void build_set(std::span<const SetMember> members, SequenceSet& set);

struct RealSetScan {
  std::vector<SetHit> hits;
  ScanResult result;
};

// Puts `data` in an in-memory file and runs scan_set_file over it.
RealSetScan real_set_scan(const SequenceSet& set, std::span<const std::uint8_t> data);

}  // namespace dapt::testing
