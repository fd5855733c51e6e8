// Counts in place of report lines (/N), and a file's search stopped after
// its n-th match (/Mn, and /L after the first).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "print/print_match.hpp"
#include "scan/scan_file.hpp"
#include "scan/set_scan.hpp"

namespace dapt {

// Takes every match and writes nothing: the scan counts them.
class CountSink final : public MatchSink {
 public:
  bool match(std::uint64_t /*offset*/, std::uint32_t /*sequence*/, const std::uint8_t* /*bytes*/,
             std::size_t /*count*/) override {
    return true;
  }
  bool match_run(std::uint64_t /*offset*/, const std::uint8_t* /*bytes*/, std::size_t /*length*/,
                 std::size_t /*count*/) override {
    return true;
  }
};

// Hands at most `limit` (from 1) matches on to `inner` and stops the scan
// after the last of them, or, for an `inner` that shows the bytes after
// its matches (/C), once it has them (a set's match comes with them, so
// the last one is whole when it is taken). A set's limit counts the
// matches of all its sequences together. A stop because the limit was
// reached is told apart from one that `inner` asked for (a failed write)
// by `reached`.
class LimitSink final : public MatchSink {
 public:
  LimitSink(MatchSink& inner, std::uint64_t limit)
      : MatchSink(inner.wants_bytes(), inner.bytes_after(), inner.after_row()),
        inner_(inner),
        left_(limit) {}
  bool match(std::uint64_t offset, std::uint32_t sequence, const std::uint8_t* bytes,
             std::size_t count) override;
  bool match_run(std::uint64_t offset, const std::uint8_t* bytes, std::size_t length,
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

// Counts the matches of each sequence of a set (/N with /P), writing
// nothing.
class SetCountSink final : public MatchSink {
 public:
  bool match(std::uint64_t offset, std::uint32_t sequence, const std::uint8_t* bytes,
             std::size_t count) override;
  // A run of one pattern: the matches of a set's one sequence (0).
  bool match_run(std::uint64_t /*offset*/, const std::uint8_t* /*bytes*/, std::size_t /*length*/,
                 std::size_t count) override {
    return tally(0, count);
  }
  bool tally(std::uint32_t sequence, std::uint64_t count) override;

  // Each sequence with a match and its count, in the set's order; the
  // counts start again from none.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> take();

 private:
  std::vector<std::uint64_t> counts_;   // by sequence, grown as needed
  std::vector<std::uint32_t> touched_;  // sequences with a count
};

// What a count line is about: the file, whether its shown name leads the
// line (among many files), and a set's sequence.
struct CountOf {
  std::string_view file;
  bool named = false;
  const SetNames* set = nullptr;  // with /P: the set's names, and
  std::uint32_t sequence = 0;     // the sequence counted
};

// The count line of /N in its form: with /O (`json`) the JSON line about
// the file; otherwise the count, after the file's shown name among many
// files and a set's sequence's shown name.
std::string form_count_line(bool json, const CountOf& of, std::uint64_t count);

// The count line of a sequence of a set: its name, ": ", the count; led by
// the file's shown name and ":" among many files (`file` not null).
std::string sequence_count_line(const std::string* file, std::string_view sequence,
                                std::uint64_t count);

// The count line of a plain run: the count and a newline.
std::string count_line(std::uint64_t count);

// The count line of a file among many: its shown name (terminal controls
// as "?"), ":", the count and a newline.
std::string named_count_line(std::string_view name, std::uint64_t count);

}  // namespace dapt
