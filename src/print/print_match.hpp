// The report line for one match: the offset as at least six upper-case hex
// digits, ": ", then every matched byte as two upper-case hex digits and a
// blank (so the line ends with a blank), then a newline.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "scan/scan_file.hpp"
#include "scan/set_scan.hpp"

namespace dapt {

// Upper-case hex digits, by value.
inline constexpr char UPPER_HEX[] = "0123456789ABCDEF";

// Longest report line: 16 offset digits, ": ", 3 characters a byte, newline.
inline constexpr std::size_t MAX_REPORT_LINE = 16 + 2 + 3 * SCAN_BUFFER_SIZE + 1;

// Formats the line for a match of `count` (<= SCAN_BUFFER_SIZE) bytes into
// `out`, which has room for MAX_REPORT_LINE characters. Returns its length.
std::size_t format_match_line(std::uint64_t offset, const std::uint8_t* bytes, std::size_t count,
                              char* out);

// Formats the lines of `count` back-to-back matches of `length` bytes, the
// first at `offset`, into `out`, which has room for 16 + 2 + 3 * length + 1
// characters a line. Returns the length written: the same text as
// format_match_line gives for each match.
std::size_t format_match_run(std::uint64_t offset, const std::uint8_t* bytes, std::size_t length,
                             std::size_t count, char* out);

// Writes `offset` as at least six upper-case hex digits at `out`; returns
// how many.
std::size_t put_offset(std::uint64_t offset, char* out);

// Writes "XX " for each of `count` bytes at `out`, using one character of
// room past them; returns the end.
char* put_byte_text(const std::uint8_t* bytes, std::size_t count, char* out);

// The line for a match of a sequence of a set: the offset, ": ", the
// sequence's shown name, then ": " and the bytes as above. `out` has room
// for MAX_REPORT_LINE + name.size() + 2 characters.
std::size_t format_named_match_line(std::uint64_t offset, std::string_view name,
                                    const std::uint8_t* bytes, std::size_t count, char* out);

// The sequences of a set as report lines show them, and the flags set as
// each first has a match.
struct SetNames {
  const std::string* names = nullptr;
  const std::string* raw_names = nullptr;  // as written, for JSON
  std::atomic<bool>* matched = nullptr;
};

// Notes that sequence `s` has a match.
inline void note_match(const SetNames& names, std::uint32_t s) {
  if (!names.matched[s].load(std::memory_order_relaxed)) {
    names.matched[s].store(true, std::memory_order_relaxed);
  }
}

// When the buffered report lines are written out, beyond a full buffer and
// the end of the run.
struct StdoutFlushing {
  bool each_line = false;    // after every line (standard output is a terminal)
  bool before_wait = false;  // before every further read (the input may be slow)
};

// Writes the report lines to standard output; it stops the scan when
// standard output has failed.
class StdoutSink final : public MatchSink {
 public:
  explicit StdoutSink(StdoutFlushing flushing = {}, bool colour = false)
      : flushing_(flushing), colour_(colour) {}
  bool match(std::uint64_t offset, std::uint32_t sequence, const std::uint8_t* bytes,
             std::size_t count) override;
  bool match_run(std::uint64_t offset, const std::uint8_t* bytes, std::size_t length,
                 std::size_t count) override;
  bool wait() override;

 private:
  StdoutFlushing flushing_;
  bool colour_;
};

// The lines of a set's matches, each naming its sequence after the offset,
// to standard output as StdoutSink writes. With `colour`, the offset, the
// name and the bytes are coloured.
class StdoutSetSink final : public MatchSink {
 public:
  StdoutSetSink(SetNames names, StdoutFlushing flushing, bool colour = false)
      : names_(names), flushing_(flushing), colour_(colour) {}
  bool match(std::uint64_t offset, std::uint32_t sequence, const std::uint8_t* bytes,
             std::size_t count) override;
  // A run of one pattern: of the set's one sequence (0).
  bool match_run(std::uint64_t offset, const std::uint8_t* bytes, std::size_t length,
                 std::size_t count) override;
  bool wait() override;

 private:
  SetNames names_;
  StdoutFlushing flushing_;
  bool colour_;
};

}  // namespace dapt
