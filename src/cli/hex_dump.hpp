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
// for it. The bytes a waiting block or a later match's context may still
// need lie at most 2 * n + 31 bytes before the place the scan has passed,
// so a ring of history that size, fed with the bytes as the scan passes
// them, and the bytes the scan still holds are all a dump reads.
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

  virtual bool match_in_context(std::uint64_t offset, std::span<const std::uint8_t> match,
                                std::span<const std::uint8_t> before,
                                std::span<const std::uint8_t> after) = 0;
  // The same for a match of sequence `sequence` of a set (/P); an output
  // that serves sets names the sequence.
  virtual bool set_match_in_context(std::uint64_t offset, std::uint32_t /*sequence*/,
                                    std::span<const std::uint8_t> match,
                                    std::span<const std::uint8_t> before,
                                    std::span<const std::uint8_t> after) {
    return match_in_context(offset, match, before, after);
  }

 protected:
  ~ContextOutput() = default;
};

// The ring of bytes the scan has passed, a power of two. The rows need at
// most 2 * n + 31 bytes of it; a match given whole with its context, at
// most the longest match and 2 * n bytes.
inline constexpr std::size_t DUMP_HISTORY_SIZE = 32768;
static_assert(DUMP_HISTORY_SIZE >= SCAN_BUFFER_SIZE + 2 * MAX_CONTEXT);

// A match whose block is not yet out.
struct DumpBlock {
  std::uint64_t offset = 0;
  std::size_t length = 0;
  std::uint32_t sequence = 0;  // of a set's match
};

// One thread's storage for the dumps it writes.
struct DumpStorage {
  std::array<std::uint8_t, DUMP_HISTORY_SIZE> history;
  // The bytes of a row, or of a match and its context, gathered from the
  // history and the bytes held.
  std::array<std::uint8_t, SCAN_BUFFER_SIZE + 2 * MAX_CONTEXT + 32> gathered;
  // A ring of the matches waiting, with room for n + 18: they lie in the
  // n + 16 bytes after the end of the first one's match.
  std::vector<DumpBlock> blocks;
};

// The sink for /C: report lines through `lines` (the sink the run uses
// without /C, which also flushes as it does), rows through `rows`; or each
// match whole with its context through `whole`, `lines` only flushing.
//
// A set's scan (/P) hands it the bytes it holds after each read and
// reports a match only once the bytes its rows need after it have arrived
// (SetSink::bytes_after), so each match's block is out before the next
// match: however many sequences match at one place, no block waits.
class DumpSink final : public MatchSink, public SetSink {
 public:
  DumpSink(MatchSink& lines, RowOutput& rows, DumpStorage& storage, int context, bool colour);
  DumpSink(MatchSink& lines, ContextOutput& whole, DumpStorage& storage, int context);
  // For a set: the lines name the sequence.
  DumpSink(SetSink& lines, RowOutput& rows, DumpStorage& storage, int context, bool colour);
  DumpSink(SetSink& lines, ContextOutput& whole, DumpStorage& storage, int context);

  bool match(std::uint64_t offset, const std::uint8_t* bytes, std::size_t count) override;
  bool match(std::uint64_t offset, std::uint32_t sequence, const std::uint8_t* bytes,
             std::size_t count) override;
  bool held(std::uint64_t offset, const std::uint8_t* bytes, std::size_t done, std::size_t count,
            bool end) override;
  bool wait() override { return set_lines_ != nullptr ? set_lines_->wait() : lines_->wait(); }
  bool waiting() const override { return waiting_ > 0; }

 private:
  bool add_block(std::uint64_t offset, const std::uint8_t* bytes, std::size_t count,
                 std::uint32_t sequence);
  bool advance();
  bool put_row(const DumpBlock& block);
  bool put_whole(const DumpBlock& block);
  // The bytes [offset, offset + count), in place or gathered at `room`.
  const std::uint8_t* bytes_at(std::uint64_t offset, std::size_t count, std::uint8_t* room);
  void keep_history(std::uint64_t to);

  MatchSink* lines_ = nullptr;
  SetSink* set_lines_ = nullptr;  // a set's lines, in place of `lines_`
  RowOutput* rows_ = nullptr;
  ContextOutput* whole_ = nullptr;
  DumpStorage& storage_;
  std::uint64_t context_;
  bool colour_;
  // The bytes at hand: [view_begin_, view_end_) at view_, and the history
  // [history_end_ - history_fill_, history_end_).
  const std::uint8_t* view_ = nullptr;
  std::uint64_t view_begin_ = 0;
  std::uint64_t view_end_ = 0;
  std::uint64_t history_end_ = 0;
  std::size_t history_fill_ = 0;
  bool end_ = false;  // the input has ended at view_end_
  // The waiting blocks; the first has its report line out once `started`,
  // and its rows before `next_row`.
  std::size_t first_ = 0;
  std::size_t waiting_ = 0;
  bool started_ = false;
  std::uint64_t next_row_ = 0;
};

}  // namespace dapt
