// Where a scan's bytes come from: the descriptor's next bytes (read(2), as
// they come), or, for a range of a file, reads by offset of the bytes its
// candidates need.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "platform/file.hpp"
#include "scan/scan_file.hpp"

namespace dapt {

struct ScanSource {
  int fd = -1;
  const ScanRange* range = nullptr;  // null: the descriptor's next bytes
  std::uint64_t needed_end = 0;      // with a range: no byte from here on is read
  // Without a range, a regular file that ends at a short read: a read that
  // gives fewer bytes than it asked for, once the bytes reach `known_size`
  // (0: not known, and then a read more sees the end), is its end.
  bool short_read_ends = false;
  std::uint64_t known_size = 0;
};

// `window`: the most bytes a candidate takes.
ScanSource source_for(int fd, const ScanRange* range, std::ptrdiff_t window);

// One read of at most SCAN_BUFFER_SIZE bytes into `space`, of the bytes from
// file offset `at` on (the next ones, without a range). A range's read past
// its needed bytes gives nothing, as at the end of the file.
platform::ReadResult read_once(const ScanSource& source, std::span<std::uint8_t> space,
                               std::uint64_t at);

// The step functions are inline so that a scan keeps its ScanBlocks in
// registers.
//
// The bytes a scan holds, [base, base + n) of the input at the front of
// `buffer`, and its next candidate, `pos` (an index into them). Each
// refill keeps the bytes from `pos` on and reads once after them.
struct ScanBlocks {
  std::span<std::uint8_t> buffer;
  std::uint64_t range_stop = UINT64_MAX;  // no candidate from here on
  std::uint8_t* bytes = nullptr;
  std::ptrdiff_t n = 0;
  std::ptrdiff_t pos = 0;
  std::uint64_t base = 0;
  std::ptrdiff_t shift = 0;  // how far the last refill moved the bytes down
  bool at_end = false;       // the last read found the input ended
  bool first = true;
  // The first read's bytes, already at the front of the buffer (-1: none).
  std::ptrdiff_t primed = -1;
};

// Where the kept bytes go when a refill moves them down: so far into the
// buffer that the read after them starts on a cache line (a copy from the
// page cache into an unaligned place is slower), when a whole block still
// fits behind them.
inline constexpr std::size_t READ_ALIGN = 64;
inline std::ptrdiff_t kept_bytes_place(std::span<std::uint8_t> buffer, std::ptrdiff_t kept) {
  const auto address =
      reinterpret_cast<std::uintptr_t>(buffer.data()) + static_cast<std::uintptr_t>(kept);
  const auto front = static_cast<std::ptrdiff_t>((READ_ALIGN - address % READ_ALIGN) % READ_ALIGN);
  const bool fits = static_cast<std::size_t>(front + kept) + SCAN_BUFFER_SIZE <= buffer.size();
  return fits ? front : 0;
}

// Blocks through `buffer` whose first byte is the input's `from`.
inline ScanBlocks start_blocks(std::span<std::uint8_t> buffer, std::uint64_t from,
                               std::uint64_t range_stop) {
  return {.buffer = buffer, .range_stop = range_stop, .bytes = buffer.data(), .base = from};
}

// Hands the held bytes to a sink that asked for
// them; false when it stops the scan.
template <typename Sink>
bool hand_held_bytes(Sink& sink, const ScanBlocks& blocks, std::ptrdiff_t done, bool end) {
  return !sink.wants_bytes() || sink.held(blocks.base, blocks.bytes, static_cast<std::size_t>(done),
                                          static_cast<std::size_t>(blocks.n), end);
}

// Drops the bytes before `pos` when that frees at least as much as it
// moves, or when the buffer is full, and reads once after the rest.
inline platform::ReadResult refill_blocks(const ScanSource& source, ScanBlocks& blocks) {
  std::uint8_t* const start = blocks.buffer.data();
  const auto capacity = static_cast<std::ptrdiff_t>(blocks.buffer.size());
  const std::ptrdiff_t held_end = (blocks.bytes - start) + blocks.n;
  blocks.shift = 0;
  if (blocks.pos > 0 &&
      (blocks.pos == blocks.n || blocks.pos >= capacity / 2 || held_end == capacity)) {
    blocks.shift = blocks.pos;
    blocks.base += static_cast<std::uint64_t>(blocks.pos);
    blocks.n -= blocks.pos;
    std::uint8_t* const to = start + kept_bytes_place(blocks.buffer, blocks.n);
    std::memmove(to, blocks.bytes + blocks.pos, static_cast<std::size_t>(blocks.n));
    blocks.bytes = to;
    blocks.pos = 0;
  }
  const std::span<std::uint8_t> space =
      blocks.buffer.subspan(static_cast<std::size_t>((blocks.bytes - start) + blocks.n));
  platform::ReadResult got{};
  if (blocks.primed >= 0) {
    got = {static_cast<std::size_t>(blocks.primed), 0};
    blocks.primed = -1;
  } else {
    got = read_once(source, space, blocks.base + static_cast<std::uint64_t>(blocks.n));
  }
  if (got.error == 0) {
    blocks.n += static_cast<std::ptrdiff_t>(got.count);
    const std::uint64_t reached = blocks.base + static_cast<std::uint64_t>(blocks.n);
    // A short read alone does not end a file: a read that fails part-way
    // gives the bytes before the fault, and the fault at the next read.
    // Only a short read that reaches the size the file was seen to have
    // ends it without that next read.
    blocks.at_end = got.count == 0 || (source.short_read_ends && source.known_size != 0 &&
                                       got.count < std::min(SCAN_BUFFER_SIZE, space.size()) &&
                                       reached >= source.known_size);
  }
  return got;
}

enum class BlockStep {
  scan,      // new bytes (or the end of the input) are in: decide candidates
  finished,  // the range's candidates are all decided
  stopped,   // the sink stopped the scan
  failed,    // a read failed (`result` tells)
};

// Moves on to the next block. Every candidate the bytes held allow has
// been tried: the sink may take the held bytes and write out what it has
// before the read waits for more. `result.next` is the next candidate; on
// a stop or a failed read, `result` holds the status.
template <typename Sink>
BlockStep next_block(const ScanSource& source, ScanBlocks& blocks, Sink& sink, ScanResult& result) {
  result.next = blocks.base + static_cast<std::uint64_t>(blocks.pos);
  if (result.next >= blocks.range_stop) return BlockStep::finished;
  if (!blocks.first && (!hand_held_bytes(sink, blocks, blocks.pos, false) || !sink.wait())) {
    result.status = ScanStatus::stopped;
    return BlockStep::stopped;
  }
  blocks.first = false;
  const platform::ReadResult got = refill_blocks(source, blocks);
  if (got.error != 0) {
    // Every candidate whose whole window arrived was tried already.
    result.status = ScanStatus::read_failed;
    result.error = got.error;
    (void)hand_held_bytes(sink, blocks, blocks.n, true);
    return BlockStep::failed;
  }
  return BlockStep::scan;
}

// The end of the candidates that can be decided with the bytes held:
// those whose `window` bytes have all arrived until the input is known to
// end, then all of them (the last with limits cut to the bytes that
// remain); a range's end at its stop.
inline std::ptrdiff_t decided_stop(const ScanBlocks& blocks, std::ptrdiff_t window) {
  std::ptrdiff_t stop = blocks.at_end ? blocks.n : blocks.n - window + 1;
  // base + pos is before the range's stop.
  if (blocks.range_stop - blocks.base <
      static_cast<std::uint64_t>(std::max<std::ptrdiff_t>(stop, 0))) {
    stop = static_cast<std::ptrdiff_t>(blocks.range_stop - blocks.base);
  }
  return stop;
}

// The first candidate at or after `pos` whose file offset (`base` + index)
// is a multiple of `align`, or `stop` when there is none before `stop`.
inline std::ptrdiff_t aligned_candidate(std::ptrdiff_t pos, std::ptrdiff_t stop, std::uint64_t base,
                                        std::uint64_t align) {
  if (align <= 1 || pos >= stop) return pos;
  const std::uint64_t rest = (base + static_cast<std::uint64_t>(pos)) % align;
  if (rest == 0) return pos;
  const std::uint64_t gap = align - rest;
  return gap >= static_cast<std::uint64_t>(stop - pos) ? stop
                                                       : pos + static_cast<std::ptrdiff_t>(gap);
}

inline bool is_aligned(std::uint64_t offset, std::uint64_t align) {
  return align <= 1 || offset % align == 0;
}

// The input ended after the block: `result.next` is the first candidate
// not tried, and the sink gets the held bytes a last time.
template <typename Sink>
void end_blocks(const ScanBlocks& blocks, Sink& sink, ScanResult& result) {
  result.next = blocks.base + static_cast<std::uint64_t>(blocks.pos);
  if (!hand_held_bytes(sink, blocks, blocks.n, true)) result.status = ScanStatus::stopped;
}

}  // namespace dapt
