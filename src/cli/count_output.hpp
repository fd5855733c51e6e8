// Counts in place of report lines (/N), and a file's search stopped after
// its n-th match (/Mn, and /L after the first).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "scan/scan_file.hpp"

namespace dapt {

// Takes every match and writes nothing: the scan counts them.
class CountSink final : public MatchSink {
 public:
  bool match(std::uint64_t /*offset*/, const std::uint8_t* /*bytes*/,
             std::size_t /*count*/) override {
    return true;
  }
  bool run(std::uint64_t /*offset*/, const std::uint8_t* /*bytes*/, std::size_t /*length*/,
           std::size_t /*count*/) override {
    return true;
  }
};

// Hands at most `limit` (from 1) matches on to `inner` and stops the scan
// after the last of them, or, for an `inner` that shows the bytes after
// its matches (/C), once it has them. A stop because the limit was reached
// is told apart from one that `inner` asked for (a failed write) by
// `reached`.
class LimitSink final : public MatchSink {
 public:
  LimitSink(MatchSink& inner, std::uint64_t limit)
      : MatchSink(inner.wants_bytes()), inner_(inner), left_(limit) {}
  bool match(std::uint64_t offset, const std::uint8_t* bytes, std::size_t count) override;
  bool run(std::uint64_t offset, const std::uint8_t* bytes, std::size_t length,
           std::size_t count) override;
  bool wait() override { return inner_.wait(); }
  bool held(std::uint64_t offset, const std::uint8_t* bytes, std::size_t done, std::size_t count,
            bool end) override {
    return inner_.held(offset, bytes, done, count, end) && (left_ != 0 || inner_.waiting());
  }

  // The limit was reached, and every match up to it was taken by `inner`.
  bool reached() const { return left_ == 0; }

 private:
  MatchSink& inner_;
  std::uint64_t left_;
};

// The count line of a plain run: the count and a newline.
std::string count_line(std::uint64_t count);

// The count line of a file among many: its shown name (terminal controls
// as "?"), ":", the count and a newline.
std::string named_count_line(std::string_view name, std::uint64_t count);

}  // namespace dapt
