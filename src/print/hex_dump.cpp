#include "print/hex_dump.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "platform/output.hpp"
#include "print/colour.hpp"
#include "print/print_match.hpp"

namespace dapt {
namespace {

constexpr std::uint64_t ROW = 16;

// The column of byte k of a row in the hex area: two digits and a blank a
// byte, and one more blank after the eighth.
constexpr std::size_t column(std::size_t k) {
  return 3 * k + (k >= 8 ? 1 : 0);
}

// Where the hex area starts: "  ", the offset, "  ".
constexpr std::size_t INDENT = 2;

}  // namespace

std::size_t format_dump_row(std::uint64_t offset, const std::uint8_t* bytes, std::size_t count,
                            std::size_t mark_from, std::size_t mark_to, bool colour, char* out) {
  const bool marked = mark_from < mark_to;
  char* at = out;
  *at++ = ' ';
  *at++ = ' ';
  if (colour) at = put_text(COLOUR_OFFSET, at);
  const std::size_t digits = put_offset(offset, at);
  at += digits;
  if (colour) at = put_text(COLOUR_END, at);
  *at++ = ' ';
  *at++ = ' ';
  for (std::size_t k = 0; k < ROW; ++k) {
    if (k == 8) *at++ = ' ';
    if (colour && marked && k == mark_from) at = put_text(COLOUR_MATCH, at);
    if (k < count) {
      at[0] = UPPER_HEX[bytes[k] >> 4];
      at[1] = UPPER_HEX[bytes[k] & 15];
    } else {
      at[0] = ' ';
      at[1] = ' ';
    }
    at += 2;
    if (colour && marked && k + 1 == mark_to) at = put_text(COLOUR_END, at);
    *at++ = ' ';
  }
  *at++ = ' ';
  *at++ = '|';
  for (std::size_t k = 0; k < count; ++k) {
    if (colour && marked && k == mark_from) at = put_text(COLOUR_MATCH, at);
    const std::uint8_t b = bytes[k];
    *at++ = b >= 0x20 && b <= 0x7E ? static_cast<char>(b) : '.';
    if (colour && marked && k + 1 == mark_to) at = put_text(COLOUR_END, at);
  }
  *at++ = '|';
  *at++ = '\n';
  if (marked && !colour) {
    // Blanks up to the first marked byte, "^^" under each, none after.
    const std::size_t lead = INDENT + digits + 2;
    std::memset(at, ' ', lead + column(mark_from));
    at += lead + column(mark_from);
    for (std::size_t k = mark_from; k < mark_to; ++k) {
      if (k > mark_from) {
        const std::size_t gap = column(k) - column(k - 1) - 2;
        std::memset(at, ' ', gap);
        at += gap;
      }
      *at++ = '^';
      *at++ = '^';
    }
    *at++ = '\n';
  }
  return static_cast<std::size_t>(at - out);
}

char* StdoutRows::reserve(std::size_t size) {
  return platform::output_reserve(size);
}

bool StdoutRows::commit(std::size_t size) {
  platform::output_commit(size);
  return !each_line || platform::output_flush();
}

namespace {

// The bytes of context after a set's match: its rows end where the row
// of the last of them ends.
std::size_t set_bytes_after(int context) {
  return static_cast<std::size_t>(std::clamp(context, 0, MAX_CONTEXT));
}

}  // namespace

namespace {

// The blocks a dump may have waiting: a pattern's matches never overlap,
// so they lie in the n + 16 bytes after the end of the first one's match;
// a set's never wait.
std::size_t block_room(std::uint64_t context, bool of_set) {
  return of_set ? 2 : static_cast<std::size_t>(context) + 18;
}

std::uint64_t clamped(int context) {
  return static_cast<std::uint64_t>(std::clamp(context, 0, MAX_CONTEXT));
}

}  // namespace

DumpSink::DumpSink(MatchSink& lines, RowOutput& rows, DumpStorage& storage, int context,
                   bool colour, bool of_set)
    : MatchSink(true, of_set ? set_bytes_after(context) : 0, of_set ? ROW : 1),
      lines_(&lines),
      of_set_(of_set),
      rows_(&rows),
      storage_(storage),
      context_(clamped(context)),
      colour_(colour),
      history_size_(dump_history_size(static_cast<int>(context_), false)) {
  const std::size_t room = block_room(context_, of_set);
  if (storage_.blocks.size() < room) storage_.blocks.resize(room);
}

DumpSink::DumpSink(MatchSink& lines, ContextOutput& whole, DumpStorage& storage, int context,
                   bool of_set)
    : MatchSink(true, of_set ? set_bytes_after(context) : 0),
      lines_(&lines),
      of_set_(of_set),
      whole_(&whole),
      storage_(storage),
      context_(clamped(context)),
      colour_(false),
      history_size_(dump_history_size(static_cast<int>(context_), true)) {
  const std::size_t room = block_room(context_, of_set);
  if (storage_.blocks.size() < room) storage_.blocks.resize(room);
}

void DumpSink::copy_bytes(std::uint64_t offset, std::size_t count, std::uint8_t* room) const {
  // Some or all from the history, the rest from the bytes held.
  std::size_t from_history = 0;
  if (offset < view_begin_) {
    assert(offset >= history_end_ - history_fill_ && view_begin_ <= history_end_);
    from_history =
        static_cast<std::size_t>(std::min<std::uint64_t>(offset + count, view_begin_) - offset);
    auto at = static_cast<std::size_t>(offset % history_size_);
    for (std::size_t k = 0; k < from_history;) {
      const std::size_t piece = std::min(from_history - k, history_size_ - at);
      std::memcpy(room + k, storage_.history.data() + at, piece);
      k += piece;
      at = 0;
    }
  }
  if (count > from_history) {
    std::memcpy(room + from_history, view_ + (offset + from_history - view_begin_),
                count - from_history);
  }
}

const std::uint8_t* DumpSink::bytes_at(std::uint64_t offset, std::size_t count,
                                       std::uint8_t* room) {
  if (offset >= view_begin_) return view_ + (offset - view_begin_);
  assert(room + count <= storage_.gathered.data() + storage_.gathered.size());
  copy_bytes(offset, count, room);
  return room;
}

void DumpSink::keep_history(std::uint64_t to) {
  if (history_size_ == 0) {
    history_end_ = to;
    return;
  }
  // Only the last history_size_ bytes can be needed.
  std::uint64_t from = std::max(history_end_, to > history_size_ ? to - history_size_ : 0);
  auto at = static_cast<std::size_t>(from % history_size_);
  while (from < to) {
    const auto piece =
        static_cast<std::size_t>(std::min<std::uint64_t>(to - from, history_size_ - at));
    std::memcpy(storage_.history.data() + at, view_ + (from - view_begin_), piece);
    from += piece;
    at = 0;
  }
  history_fill_ = static_cast<std::size_t>(
      std::min<std::uint64_t>(history_fill_ + (to - history_end_), history_size_));
  history_end_ = to;
}

bool DumpSink::put_row(const DumpBlock& block) {
  const std::uint64_t row = next_row_;
  const std::uint64_t row_end = std::min((row & ~(ROW - 1)) + ROW, view_end_);
  const auto count = static_cast<std::size_t>(row_end - row);
  const std::uint64_t match_end = block.offset + block.length;
  std::size_t mark_from = 0;
  std::size_t mark_to = 0;
  if (block.offset < row_end && match_end > row) {
    mark_from = static_cast<std::size_t>(std::max(block.offset, row) - row);
    mark_to = static_cast<std::size_t>(std::min(match_end, row_end) - row);
  }
  char* out = rows_->reserve(DUMP_ROWS_ROOM);
  if (out == nullptr) return false;
  const std::uint8_t* bytes = bytes_at(row, count, storage_.gathered.data());
  return rows_->commit(format_dump_row(row, bytes, count, mark_from, mark_to, colour_, out));
}

bool DumpSink::put_whole(const DumpBlock& block, bool& done) {
  const std::uint64_t from = std::max(block.offset - std::min(block.offset, context_), floor_);
  const std::uint64_t match_end = block.offset + block.length;
  std::uint8_t* room = storage_.gathered.data();
  if (!started_) {
    // The bytes before the match and the match itself are all in now.
    copy_bytes(from, static_cast<std::size_t>(match_end - from), room);
    next_row_ = match_end;
    started_ = true;
  }
  const std::uint64_t to = std::min(match_end + context_, view_end_);
  if (to > next_row_) {
    copy_bytes(next_row_, static_cast<std::size_t>(to - next_row_), room + (next_row_ - from));
    next_row_ = to;
  }
  done = end_ || next_row_ == match_end + context_;
  if (!done) return true;
  started_ = false;
  const auto before_count = static_cast<std::size_t>(block.offset - from);
  const auto after_count = static_cast<std::size_t>(next_row_ - match_end);
  return whole_->match_in_context(block.offset, block.sequence, {room + before_count, block.length},
                                  {room, before_count},
                                  {room + before_count + block.length, after_count});
}

// Writes what the bytes at hand allow: the first waiting block's report
// line and rows, then the next block's, and so on, up to a row whose bytes
// have not all arrived.
bool DumpSink::advance() {
  while (waiting_ > 0) {
    const DumpBlock block = storage_.blocks[first_];
    if (whole_ != nullptr) {
      // The match goes whole once the bytes after it are in.
      bool done = false;
      if (!put_whole(block, done)) return false;
      if (!done) return true;
    } else {
      if (!started_) {
        const std::uint8_t* bytes = bytes_at(block.offset, block.length, storage_.gathered.data());
        if (!lines_->match(block.offset, block.sequence, bytes, block.length)) return false;
        started_ = true;
        next_row_ =
            std::max((block.offset - std::min(block.offset, context_)) & ~(ROW - 1), floor_);
      }
      // Rows up to the one that holds the last byte of context, or of the
      // input.
      std::uint64_t rows_end = (block.offset + block.length + context_ + ROW - 1) & ~(ROW - 1);
      if (end_) rows_end = std::min(rows_end, view_end_);
      while (next_row_ < rows_end) {
        const std::uint64_t row_end = (next_row_ & ~(ROW - 1)) + ROW;
        if (!end_ && row_end > view_end_) return true;  // its bytes are still to come
        if (!put_row(block)) return false;
        next_row_ = row_end;
      }
      started_ = false;
    }
    first_ = first_ + 1 == storage_.blocks.size() ? 0 : first_ + 1;
    --waiting_;
  }
  return true;
}

bool DumpSink::match(std::uint64_t offset, std::uint32_t sequence, const std::uint8_t* bytes,
                     std::size_t count) {
  // The bytes from the last place the scan passed up to the end of the
  // match lie in place before it; a set's scan has handed on all it holds,
  // which stay in place until it hands them on again.
  view_begin_ = history_end_;
  view_ = bytes - (offset - history_end_);
  view_end_ = of_set_ ? std::max(view_end_, offset + count) : offset + count;
  assert(waiting_ < storage_.blocks.size());
  std::size_t slot = first_ + waiting_;
  if (slot >= storage_.blocks.size()) slot -= storage_.blocks.size();
  storage_.blocks[slot] = {offset, count, sequence};
  ++waiting_;
  return advance();
}

bool DumpSink::held(std::uint64_t offset, const std::uint8_t* bytes, std::size_t done,
                    std::size_t count, bool end) {
  view_begin_ = offset;
  view_ = bytes;
  view_end_ = offset + count;
  end_ = end;
  if (!advance()) return false;
  if (!end) keep_history(offset + done);
  return true;
}

}  // namespace dapt
