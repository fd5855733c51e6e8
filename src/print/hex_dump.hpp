// /Cn: after each match's report line, the rows of a hex dump that cover n
// bytes of context before it, the match and n bytes after it, cut at the
// start and the end of the input:
//
//   0001A0: 4D 5A
//     000190  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|
//     0001A0  4D 5A 90 00 03 00 00 00  04 00 00 00 FF FF 00 00  |MZ..............|
//             ^^ ^^
//
// Rows hold 16 bytes from an offset that is a multiple of 16 (the last row
// of the input may hold fewer); the offset has at least six upper-case hex
// digits; the ASCII column shows 20-7E as they are and any other byte as
// ".". A row that holds bytes of the match is followed by a marker row with
// "^^" under each of them, unless colour marks them. Each match has a block
// of its own, even where two blocks share a row.
//
// The blocks come out in the order of the matches, each whole before the
// next report line, and each row as soon as its bytes have arrived: a
// block waits for the bytes after its match, and the matches after it wait
// for it. The bytes a dump reads are the bytes the scan still holds and a
// ring of history, fed with the bytes as the scan passes them.
//
// How much history: whenever the scan may drop bytes, P being the first
// byte it keeps and V >= P the end of what it holds,
//   - a match still to come starts at P or later: its rows start at most
//     n + 15 bytes before P;
//   - the block under way has its rows out up to the one still short of
//     bytes: that row starts after V - 16;
//   - a block waiting behind it has its match at or after the end E of the
//     first one's match, and the first one waits because its last row,
//     which ends at E + n rounded up to a row, is not yet in: V is before
//     it. That block's rows start at (E - n) rounded down to a row, up to
//     roundup16(2n + 15) - 1 bytes before P (2n + 29 at most).
// The last is reached: a match ending at E = 16k + 15 + n, one more right
// after it, and input that arrives a byte at a time (P = V one byte short
// of the first block's last row). So the history takes
// roundup16(2n + 15) - 1 bytes, not n + 15: with less, one of these
// blocks would lack bytes that nothing holds any more (a pipe cannot be
// read again). When each match goes whole with its context, the match
// under way has its bytes before and its match gathered when it starts and
// the bytes after it as they come; a match waiting behind it starts its
// context n bytes before E, at most 2n - 1 bytes before P.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "scan/scan_file.hpp"
#include "scan/set_scan.hpp"

namespace dapt {

// No /C: report lines alone.
inline constexpr int NO_CONTEXT = -1;
inline constexpr int MAX_CONTEXT = 4096;

// How the report lines are shown: /Cn, and colour on a terminal.
struct ShowSettings {
  int context = NO_CONTEXT;
  bool colour = false;
};

// The most one row and its marker row take, colour included.
inline constexpr std::size_t DUMP_ROWS_ROOM = 256;

// Formats the row of `count` (1 to 16) bytes from `offset` (a multiple of
// 16) into `out`, with the bytes [mark_from, mark_to) of the row (an empty
// range for none) marked: coloured, or by a marker row after it. `out` has
// room for DUMP_ROWS_ROOM characters. Returns the length written.
std::size_t format_dump_row(std::uint64_t offset, const std::uint8_t* bytes, std::size_t count,
                            std::size_t mark_from, std::size_t mark_to, bool colour, char* out);

// Where the rows go, each with its marker row in one piece.
class RowOutput {
 public:
  RowOutput() = default;
  RowOutput(const RowOutput&) = delete;
  RowOutput& operator=(const RowOutput&) = delete;

  // Room for `size` (<= DUMP_ROWS_ROOM) characters; null once output failed.
  virtual char* reserve(std::size_t size) = 0;
  // The characters filled in; false once output failed.
  virtual bool commit(std::size_t size) = 0;

 protected:
  ~RowOutput() = default;
};

// The rows on standard output, flushed after each when the report lines
// are (`each_line`: standard output is a terminal).
class StdoutRows final : public RowOutput {
 public:
  char* reserve(std::size_t size) override;
  bool commit(std::size_t size) override;
  bool each_line = false;
};

// Where each match goes whole with its context, once the bytes after it
// have all arrived (the JSON lines of /O): `before` and `after` are cut at
// the ends of the input.
class ContextOutput {
 public:
  ContextOutput() = default;
  ContextOutput(const ContextOutput&) = delete;
  ContextOutput& operator=(const ContextOutput&) = delete;

  // A match of sequence `sequence` (0 without a set); an output that
  // serves sets names the sequence.
  virtual bool match_in_context(std::uint64_t offset, std::uint32_t sequence,
                                std::span<const std::uint8_t> match,
                                std::span<const std::uint8_t> before,
                                std::span<const std::uint8_t> after) = 0;

 protected:
  ~ContextOutput() = default;
};

// The history a dump with context `context` needs: for rows, and for each
// match given whole with its context.
constexpr std::size_t dump_history_size(int context, bool whole) {
  const auto n = static_cast<std::size_t>(context);
  if (whole) return n == 0 ? 0 : 2 * n - 1;
  return ((2 * n + 30) & ~std::size_t{15}) - 1;
}

inline constexpr std::size_t MAX_DUMP_HISTORY = dump_history_size(MAX_CONTEXT, false);

// A match whose block is not yet out.
struct DumpBlock {
  std::uint64_t offset = 0;
  std::size_t length = 0;
  std::uint32_t sequence = 0;  // of a set's match
};

// One thread's storage for the dumps it writes.
struct DumpStorage {
  // The ring of history: a dump uses the first dump_history_size bytes.
  std::array<std::uint8_t, MAX_DUMP_HISTORY> history;
  // The bytes of a row or of a match, gathered from the history and the
  // bytes held; or a match given whole with its context, as it comes.
  std::array<std::uint8_t, SCAN_BUFFER_SIZE + 2 * MAX_CONTEXT + 32> gathered;
  // A ring of the matches waiting, with room for n + 18: they lie in the
  // n + 16 bytes after the end of the first one's match.
  std::vector<DumpBlock> blocks;
};

// The sink for /C: report lines through `lines` (the sink the run uses
// without /C, which also flushes as it does), rows through `rows`; or each
// match whole with its context through `whole`, `lines` only flushing.
//
// Of a set's scan (`of_set`, /P) it is handed the bytes the scan holds
// after each read and a match only once the bytes its rows need after it
// have arrived (MatchSink::bytes_after), so each match's block is out
// before the next match: however many sequences match at one place, no
// block waits.
class DumpSink final : public MatchSink {
 public:
  DumpSink(MatchSink& lines, RowOutput& rows, DumpStorage& storage, int context, bool colour,
           bool of_set = false);
  DumpSink(MatchSink& lines, ContextOutput& whole, DumpStorage& storage, int context,
           bool of_set = false);

  bool match(std::uint64_t offset, std::uint32_t sequence, const std::uint8_t* bytes,
             std::size_t count) override;
  bool held(std::uint64_t offset, const std::uint8_t* bytes, std::size_t done, std::size_t count,
            bool end) override;
  bool wait() override { return lines_->wait(); }
  bool waiting() const override { return waiting_ > 0; }
  // A part of the input: the dump shows no byte before `offset`, its first
  // row beginning there.
  void starts_at(std::uint64_t offset) override {
    floor_ = offset;
    history_end_ = offset;
  }

 private:
  bool advance();
  bool put_row(const DumpBlock& block);
  // Gathers what has come of the first block's match and context; true
  // once it is all in and gone out.
  bool put_whole(const DumpBlock& block, bool& done);
  // The bytes [offset, offset + count), in place or gathered at `room`.
  const std::uint8_t* bytes_at(std::uint64_t offset, std::size_t count, std::uint8_t* room);
  // Copies the bytes [offset, offset + count) to `room`.
  void copy_bytes(std::uint64_t offset, std::size_t count, std::uint8_t* room) const;
  void keep_history(std::uint64_t to);

  MatchSink* lines_ = nullptr;
  bool of_set_ = false;
  RowOutput* rows_ = nullptr;
  ContextOutput* whole_ = nullptr;
  DumpStorage& storage_;
  std::uint64_t context_;
  bool colour_;
  // The bytes at hand: [view_begin_, view_end_) at view_, and the history
  // [history_end_ - history_fill_, history_end_), byte i at i % history_size_.
  std::size_t history_size_;
  const std::uint8_t* view_ = nullptr;
  std::uint64_t view_begin_ = 0;
  std::uint64_t view_end_ = 0;
  std::uint64_t history_end_ = 0;
  std::size_t history_fill_ = 0;
  bool end_ = false;         // the input has ended at view_end_
  std::uint64_t floor_ = 0;  // the input's first byte
  // The waiting blocks; the first has its report line out once `started`,
  // and its rows before `next_row` (given whole: its bytes gathered before
  // `next_row`).
  std::size_t first_ = 0;
  std::size_t waiting_ = 0;
  bool started_ = false;
  std::uint64_t next_row_ = 0;
};

}  // namespace dapt
