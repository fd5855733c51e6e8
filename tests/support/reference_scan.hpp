// Ground truth for whole scans: the candidate-by-candidate scan over data
// held in memory, and a way to run the real `scan_file` over the same data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pattern/compiled_pattern.hpp"
#include "scan/scan_file.hpp"

namespace dapt::testing {

struct FoundMatch {
  std::uint64_t offset;
  std::size_t length;
  friend bool operator==(const FoundMatch&, const FoundMatch&) = default;
};

enum class Matcher { production, reference };

// Tries every candidate p in turn with limit min(W, size - p), W capped at
// `window_cap`; after a match the next candidate is the byte after it.
std::vector<FoundMatch> plain_scan(const CompiledPattern& pattern, int max_group,
                                   std::span<const std::uint8_t> data,
                                   std::size_t window_cap = SCAN_BUFFER_SIZE,
                                   Matcher matcher = Matcher::production);

// A sink made of plain functions and their context, as the tests write them.
class CallbackSink final : public MatchSink {
 public:
  using Match = bool (*)(void* context, std::uint64_t offset, const std::uint8_t* bytes,
                         std::size_t count);
  using Run = bool (*)(void* context, std::uint64_t offset, const std::uint8_t* bytes,
                       std::size_t length, std::size_t count);
  using Wait = bool (*)(void* context);

  CallbackSink(Match match, void* context, Run run = nullptr, Wait wait = nullptr)
      : match_(match), run_(run), wait_(wait), context_(context) {}
  bool match(std::uint64_t offset, std::uint32_t /*sequence*/, const std::uint8_t* bytes,
             std::size_t count) override {
    return match_(context_, offset, bytes, count);
  }
  bool match_run(std::uint64_t offset, const std::uint8_t* bytes, std::size_t length,
                 std::size_t count) override {
    return run_ != nullptr ? run_(context_, offset, bytes, length, count)
                           : MatchSink::match_run(offset, bytes, length, count);
  }
  bool wait() override { return wait_ == nullptr || wait_(context_); }

 private:
  Match match_;
  Run run_;
  Wait wait_;
  void* context_;
};

// Builds a plan for `pattern` (on the heap: it is large) and scans `fd` with
// it through `buffer`.
ScanResult scan_with_plan(int fd, const CompiledPattern& pattern, int max_group,
                          std::span<std::uint8_t> buffer, MatchSink& sink);

struct RealScan {
  std::vector<FoundMatch> matches;
  ScanResult result;
};

// Puts `data` in an in-memory file and runs `scan_file` over it with a
// buffer of `capacity` bytes, collecting every match the sink receives.
RealScan real_scan(const CompiledPattern& pattern, int max_group,
                   std::span<const std::uint8_t> data, std::size_t capacity = SCAN_BUFFER_SIZE);

}  // namespace dapt::testing
