/*
 * Formats kept matches into a worker's ring: each output reserves an upper bound, writes the text
 * there and commits only the length the formatter returns. A null reserve means stop, and travels
 * up as false through every caller. Outputs are shared by the workers and stay unchanged while
 * matching; what must change, the line set aside and the cache of file bytes, belongs to the
 * calling thread. Runs of matches are written in batches where the form allows it, and one by one
 * otherwise.
 */
#include "print/chunk_output.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "platform/file.hpp"
#include "platform/process.hpp"
#include "print/hex_dump.hpp"
#include "print/json_output.hpp"
#include "print/print_match.hpp"

namespace dapt {

namespace {

// A line too long for one reserve (a long name), formatted aside.
std::string& aside_line() {
  return platform::thread_own<std::string, struct AsideLine>();
}

}  // namespace

// The pointer lasts until the string is next resized, so a thread can have only one line open
// aside at a time.
char* ChunkRing::reserve_aside(std::size_t size) {
  std::string& line = aside_line();
  line.resize(size);
  aside_ = true;
  return line.data();
}

// Clears the flag before writing, so a stop midway does not leave the next line marked as aside.
// The resize trims the reserved upper bound to the length really written.
bool ChunkRing::commit_aside(std::size_t size) {
  aside_ = false;
  std::string& line = aside_line();
  line.resize(size);
  return put_chunk_text(*this, line);
}

// With an area of 100 bytes, a text of 250 goes out as 100, 100 and 50. A stop leaves the earlier
// pieces committed.
bool put_chunk_text(ChunkRing& ring, std::string_view text) {
  while (!text.empty()) {
    const std::size_t piece = std::min(text.size(), ring.area_size());
    char* out = ring.reserve(piece);
    if (out == nullptr) return false;
    std::memcpy(out, text.data(), piece);
    ring.commit(piece);
    text.remove_prefix(piece);
  }
  return true;
}

// Three matches of 4 bytes from offset 100 become calls at 100, 104 and 108; `bytes` must hold all
// 12.
bool ChunkOutput::match_run(ChunkRing& ring, std::uint64_t offset, const std::uint8_t* bytes,
                            std::size_t length, std::size_t count) const {
  for (std::size_t m = 0; m < count; ++m) {
    if (!match(ring, {offset + m * length, bytes + m * length, length, 0})) return false;
  }
  return true;
}

bool ChunkOutput::set_run(ChunkRing& ring, const ChunkMatch& first, std::size_t count) const {
  for (std::size_t m = 0; m < count; ++m) {
    if (!match(ring, {first.offset + m * first.count, first.bytes + m * first.count, first.count,
                      first.sequence})) {
      return false;
    }
  }
  return true;
}

bool LineChunkOutput::match(ChunkRing& ring, const ChunkMatch& match) const {
  const std::size_t head = prefix_.size();
  // An upper bound: 4 matched bytes without a prefix reserve 16 + 2 + 12 + 2 = 32.
  char* out = ring.reserve_line(head + 16 + 2 + 3 * match.count + 2);
  if (out == nullptr) return false;
  // An empty view may have a null pointer, which memcpy must not be given even for no bytes.
  if (head != 0) std::memcpy(out, prefix_.data(), head);
  return ring.commit_line(head +
                          format_match_line(match.offset, match.bytes, match.count, out + head));
}

bool LineChunkOutput::match_run(ChunkRing& ring, std::uint64_t offset, const std::uint8_t* bytes,
                                std::size_t length, std::size_t count) const {
  // The batch formatter takes no prefix, so prefixed lines go one by one.
  if (!prefix_.empty()) return ChunkOutput::match_run(ring, offset, bytes, length, count);
  // As many whole lines as fit in the open record at a time.
  const std::size_t line_room = 16 + 2 + 3 * length + 1;
  while (count != 0) {
    char* out = ring.reserve(line_room);
    if (out == nullptr) return false;
    // At least 1, since the reserve gave room for one line: with length 4 a line takes 31 bytes,
    // so 100 free bytes hold 3.
    const std::size_t lines = std::min(count, ring.room() / line_room);
    ring.commit(format_match_run(offset, bytes, length, lines, out));
    offset += lines * length;
    bytes += lines * length;
    count -= lines;
  }
  return true;
}

namespace {

// The 32 covers rounding out to whole rows, at most 15 bytes at each end.
static_assert(CONTEXT_SPAN >= SCAN_BUFFER_SIZE + std::size_t{2} * MAX_CONTEXT + 32);

constexpr std::uint64_t ROW = 16;

// A worker's bytes of the file: [begin, begin + fill) of the context
// whose id it holds.
constexpr std::size_t CACHE_SIZE = std::size_t{64} << 10;
// After a restart or a slide, fewer than CONTEXT_SPAN bytes are held while more are needed, so a
// whole read of SCAN_BUFFER_SIZE still fits.
static_assert(CACHE_SIZE >= CONTEXT_SPAN + SCAN_BUFFER_SIZE);
struct ContextCache {
  std::uint64_t id = 0;
  std::uint64_t begin = 0;
  std::size_t fill = 0;
  int error = 0;  // of the read that cut the last call short
  std::array<std::uint8_t, CACHE_SIZE> bytes;
};

// Made on first use: a thread's static storage is cleared when it starts.
ContextCache& context_cache() {
  return platform::thread_own<ContextCache>();
}

// Ids start at 1, so the 0 of a new cache matches no context. Relaxed order is enough because only
// uniqueness matters.
std::atomic<std::uint64_t> last_context_id{0};

}  // namespace

// The fresh id keeps a thread from taking bytes cached for an earlier context as its own, even
// when the descriptor number is reused.
ChunkContext::ChunkContext(int fd, int context, std::uint64_t first, std::uint64_t end)
    : fd_(fd),
      context_(static_cast<std::uint64_t>(std::clamp(context, 0, MAX_CONTEXT))),
      id_(last_context_id.fetch_add(1, std::memory_order_relaxed) + 1),
      first_(first),
      end_(end) {}

std::span<const std::uint8_t> ChunkContext::bytes(std::uint64_t from, std::uint64_t to) const {
  ContextCache& cache = context_cache();
  // Starts afresh for another context, a step backwards or a gap after the held bytes; `from`
  // exactly at their end just continues them.
  if (cache.id != id_ || from < cache.begin || from > cache.begin + cache.fill) {
    cache.id = id_;
    cache.begin = from;
    cache.fill = 0;
  } else if (to - cache.begin > CACHE_SIZE) {
    // Slides forward: the bytes from `from` on move to the front.
    const auto keep = static_cast<std::size_t>(from - cache.begin);
    // `keep` counts the bytes dropped from the front. With begin 0 and fill 61440, a request for
    // [60000, 70000) drops 60000 and moves 1440. The check above ensures it is never more than
    // `fill`.
    cache.fill -= keep;
    std::memmove(cache.bytes.data(), cache.bytes.data() + keep, cache.fill);
    cache.begin = from;
  }
  // Whole reads ahead while there is room: the next matches are near.
  cache.error = 0;
  // Reads may come back short, so this repeats until `to` is reached or a read gives nothing.
  while (cache.begin + cache.fill < to) {
    const std::size_t room = std::min(CACHE_SIZE - cache.fill, SCAN_BUFFER_SIZE);
    const platform::ReadResult got = platform::read_at(
        fd_, std::span(cache.bytes).subspan(cache.fill, room), cache.begin + cache.fill);
    if (got.count == 0) {
      cache.error = got.error;
      break;
    }
    cache.fill += got.count;
  }
  const std::uint64_t end = std::min(to, cache.begin + cache.fill);
  if (end <= from) return {};
  return std::span(cache.bytes)
      .subspan(static_cast<std::size_t>(from - cache.begin), static_cast<std::size_t>(end - from));
}

// Another context may have taken over this thread's cache since; its error is not reported here.
int ChunkContext::last_error() const {
  const ContextCache& cache = context_cache();
  return cache.id == id_ ? cache.error : 0;
}

bool DumpChunkOutput::match(ChunkRing& ring, const ChunkMatch& match) const {
  if (!lines_.match(ring, match)) return false;
  // The rows from the one that holds the first byte of context to the one
  // that holds the last, cut where the file ends.
  const std::uint64_t n = context_.context();
  const std::uint64_t match_end = match.offset + match.count;
  // Of a part of the file, the first row begins where the part does.
  const std::uint64_t first =
      std::max((match.offset - std::min(match.offset, n)) & ~(ROW - 1), context_.first());
  // For a match at 100 of 4 bytes with 8 of context, the rows run from 92 rounded down to 80, up
  // to 112 rounded up to 112.
  const std::uint64_t last = std::min((match_end + n + ROW - 1) & ~(ROW - 1), context_.end());
  const std::span<const std::uint8_t> bytes = context_.bytes(first, last);
  const std::uint64_t end = first + bytes.size();
  // Only the first row can start off a multiple of 16: from 100 it holds 12 bytes, and the next
  // starts at 112.
  for (std::uint64_t row = first; row < end; row = (row & ~(ROW - 1)) + ROW) {
    const std::uint64_t row_end = std::min((row & ~(ROW - 1)) + ROW, end);
    std::size_t mark_from = 0;
    std::size_t mark_to = 0;
    // Marks are relative to the row: a match [110, 115) marks 14 to 16 in row 96 and 0 to 3 in row
    // 112. Rows of context alone keep 0 and 0.
    if (match.offset < row_end && match_end > row) {
      mark_from = static_cast<std::size_t>(std::max(match.offset, row) - row);
      mark_to = static_cast<std::size_t>(std::min(match_end, row_end) - row);
    }
    char* out = ring.reserve(DUMP_ROWS_ROOM);
    if (out == nullptr) return false;
    ring.commit(format_dump_row(row, bytes.data() + (row - first),
                                static_cast<std::size_t>(row_end - row), mark_from, mark_to, false,
                                out));
  }
  return true;
}

bool JsonChunkOutput::match(ChunkRing& ring, const ChunkMatch& match) const {
  JsonMatch line{match.offset, {match.bytes, match.count}, {}, {}, {}};
  if (context_ != nullptr) {
    const std::uint64_t n = context_->context();
    const std::uint64_t from =
        std::max(match.offset - std::min(match.offset, n), context_->first());
    const std::uint64_t match_end = match.offset + match.count;
    // Context stops at the end of the part, but the range never ends before the match does. A
    // match [100, 104) with 8 of context and a part ending at 106 asks for [92, 106), leaving 2
    // bytes after.
    const std::span<const std::uint8_t> bytes =
        context_->bytes(from, std::min(match_end + n, std::max(context_->end(), match_end)));
    const auto before = static_cast<std::size_t>(match.offset - from);
    // The match's own bytes are the scan's; those after it may be cut.
    line.before = bytes.first(std::min(before, bytes.size()));
    line.after = bytes.size() > before + match.count ? bytes.subspan(before + match.count)
                                                     : std::span<const std::uint8_t>{};
  }
  const std::size_t head = head_.size();
  char* out = ring.reserve_line(head + json_tail_room(line));
  if (out == nullptr) return false;
  std::memcpy(out, head_.data(), head);
  return ring.commit_line(head + format_json_tail(line, out + head));
}

bool JsonChunkOutput::match_run(ChunkRing& ring, std::uint64_t offset, const std::uint8_t* bytes,
                                std::size_t length, std::size_t count) const {
  const std::size_t line_room = head_.size() + json_tail_room({0, {bytes, length}, {}, {}, {}});
  // Context differs for each match, and a line too long for one reserve needs the aside path, so
  // both go through `match`.
  if (context_ != nullptr || line_room > ring.area_size()) {
    return ChunkOutput::match_run(ring, offset, bytes, length, count);
  }
  // As many whole lines as fit in the open record at a time.
  while (count != 0) {
    char* out = ring.reserve(line_room);
    if (out == nullptr) return false;
    const std::size_t lines = std::min(count, ring.room() / line_room);
    ring.commit(format_json_run(head_, offset, bytes, length, lines, out));
    offset += lines * length;
    bytes += lines * length;
    count -= lines;
  }
  return true;
}

// A count wins over JSON, and JSON over rows or plain lines. The prefix is kept only as a view, so
// its characters must outlive this object.
FormChunkOutput::FormChunkOutput(int fd, std::string_view file, std::string_view prefix,
                                 const OutputForm& form, int context)
    : context_(fd, context, form.first, form.end) {
  const bool dump = context != NO_CONTEXT;
  if (form.counts) {
    chosen_ = &counts_;
  } else if (form.json) {
    // The head must be complete before the output takes a view of it; changing it later could
    // leave that view dangling.
    append_json_head(head_, "match", file);
    chosen_ = &json_.emplace(head_, dump ? &context_ : nullptr);
  } else if (dump) {
    chosen_ = &dump_.emplace(context_, prefix);
  } else {
    chosen_ = &lines_.emplace(prefix);
  }
}

}  // namespace dapt
