/*
 * Writes match output into a ring of bounded areas: each write reserves room, fills it, then
 * commits the bytes used. Runs of adjacent matches go through `match` one by one, unless there is
 * no prefix and whole lines can be formatted in bulk. A null reservation ends the work, and false
 * is passed up to the caller.
 */
#include "cli/chunk_output.hpp"

#include <algorithm>
#include <cstring>

#include "cli/print_match.hpp"

namespace dapt {

bool put_chunk_text(ChunkRing& ring, std::string_view text) {
  // Cut into pieces no larger than an area, so text of any length goes through; empty text
  // reserves nothing.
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

bool ChunkOutput::run(ChunkRing& ring, std::uint64_t offset, const std::uint8_t* bytes,
                      std::size_t length, std::size_t count) const {
  for (std::size_t m = 0; m < count; ++m) {
    // Matches lie back to back: with offset 100 and length 4 they start at 100, 104, 108.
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
  const std::size_t line_room = 16 + 2 + 3 * match.count + 2;
  // A prefix too long to share the area with the line goes first.
  std::size_t head = prefix_.size();
  if (head + line_room > ring.area_size()) {
    if (!put_chunk_text(ring, prefix_)) return false;
    // The prefix is already committed, so the reservation and commit below cover the line alone.
    head = 0;
  }
  char* out = ring.reserve(head + line_room);
  if (out == nullptr) return false;
  std::memcpy(out, prefix_.data(), head);
  ring.commit(head + format_match_line(match.offset, match.bytes, match.count, out + head));
  return true;
}

bool LineChunkOutput::run(ChunkRing& ring, std::uint64_t offset, const std::uint8_t* bytes,
                          std::size_t length, std::size_t count) const {
  if (!prefix_.empty()) return ChunkOutput::run(ring, offset, bytes, length, count);
  // As many whole lines as fit in the open record at a time.
  const std::size_t line_room = 16 + 2 + 3 * length + 1;
  while (count != 0) {
    char* out = ring.reserve(line_room);
    if (out == nullptr) return false;
    // Relies on `room()` being at least `line_room` after the reserve; zero lines would loop
    // forever. Length 4 needs 31 bytes, so a room of 100 takes 3 lines and `offset` moves by 12.
    const std::size_t lines = std::min(count, ring.room() / line_room);
    ring.commit(format_match_run(offset, bytes, length, lines, out));
    offset += lines * length;
    bytes += lines * length;
    count -= lines;
  }
  return true;
}

}  // namespace dapt
