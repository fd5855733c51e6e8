/*
 * Turns the matches of a split search for a set into text in a ChunkRing, as report lines or JSON
 * lines. Both forms reserve the worst-case room, format in place and commit the length really
 * written; a null reservation ends the work with false. prepare_set_split picks the form and makes
 * the counts before the search, and finish_set_split reads those counts once it is over.
 */
#include "print/set_chunk_output.hpp"

#include <algorithm>
#include <cstring>

#include "platform/process.hpp"
#include "print/json_output.hpp"

namespace dapt {
namespace {

// Copies `text` to `out` (nothing for an empty one, which may have no
// bytes at all); returns its length.
std::size_t put(std::string_view text, char* out) {
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  return text.size();
}

}  // namespace

bool SetLineChunkOutput::match(ChunkRing& ring, const ChunkMatch& match) const {
  const std::string& name = names_.names[match.sequence];
  // The worst case is 16 offset digits, two ": " separators, three characters a byte and the
  // newline. With no prefix, a 3-character name and 4 bytes that is 16 + 2 + 3 + 2 + 12 + 1 = 36.
  char* out = ring.reserve_line(prefix_.size() + 16 + 2 + name.size() + 2 + 3 * match.count + 1);
  if (out == nullptr) return false;
  const std::size_t head = put(prefix_, out);
  return ring.commit_line(
      head + format_named_match_line(match.offset, name, match.bytes, match.count, out + head));
}

bool SetLineChunkOutput::set_run(ChunkRing& ring, const ChunkMatch& first,
                                 std::size_t count) const {
  const std::string& name = names_.names[first.sequence];
  const std::size_t line_room = prefix_.size() + 16 + 2 + name.size() + 2 + 3 * first.count + 1;
  if (line_room > ring.area_size()) return ChunkOutput::set_run(ring, first, count);
  // As many whole lines as fit in the open record at a time.
  std::uint64_t offset = first.offset;
  const std::uint8_t* bytes = first.bytes;
  while (count != 0) {
    char* out = ring.reserve(line_room);
    if (out == nullptr) return false;
    // Dividing by the worst case keeps the batch within the record: 100 characters of room at 36 a
    // line takes 2 lines. The loop moves on only if reserve() leaves room for at least one line.
    const std::size_t lines = std::min(count, ring.room() / line_room);
    std::size_t used = 0;
    for (std::size_t m = 0; m < lines; ++m) {
      used += put(prefix_, out + used);
      used += format_named_match_line(offset, name, bytes, first.count, out + used);
      offset += first.count;
      bytes += first.count;
    }
    // Shorter offsets leave part of the room unused, so the sum of the real lengths is committed,
    // not lines * line_room.
    ring.commit(used);
    count -= lines;
  }
  return true;
}

SetJsonChunkOutput::SetJsonChunkOutput(SetNames names, std::string_view file) : names_(names) {
  append_json_head(head_, "match", file);
  named_head_ = head_;
  append_json_sequence(named_head_, names_.raw_names[0]);
}

bool SetJsonChunkOutput::match_run(ChunkRing& ring, std::uint64_t offset, const std::uint8_t* bytes,
                                   std::size_t length, std::size_t count) const {
  // Measured once, with offset 0, and used for every line of the run, so it has to cover the
  // longest offset too.
  const std::size_t line_room =
      named_head_.size() + json_tail_room({0, {bytes, length}, {}, {}, {}});
  if (line_room > ring.area_size()) {
    return ChunkOutput::match_run(ring, offset, bytes, length, count);
  }
  // As many whole lines as fit in the open record at a time.
  while (count != 0) {
    char* out = ring.reserve(line_room);
    if (out == nullptr) return false;
    const std::size_t lines = std::min(count, ring.room() / line_room);
    ring.commit(format_json_run(named_head_, offset, bytes, length, lines, out));
    offset += lines * length;
    bytes += lines * length;
    count -= lines;
  }
  return true;
}

bool SetJsonChunkOutput::match(ChunkRing& ring, const ChunkMatch& match) const {
  if (match.sequence == 0) {
    // The first sequence's head holds its name (a set of one: every line).
    const JsonMatch found{match.offset, {match.bytes, match.count}, {}, {}, {}};
    char* out = ring.reserve_line(named_head_.size() + json_tail_room(found));
    if (out == nullptr) return false;
    (void)put(named_head_, out);
    return ring.commit_line(named_head_.size() + format_json_tail(found, out + named_head_.size()));
  }
  // head_ has no name, so here the tail carries it.
  const JsonMatch found{
      match.offset, {match.bytes, match.count}, names_.raw_names[match.sequence], {}, {}};
  char* out = ring.reserve_line(head_.size() + json_tail_room(found));
  if (out == nullptr) return false;
  (void)put(head_, out);
  return ring.commit_line(head_.size() + format_json_tail(found, out + head_.size()));
}

// `output` points into `split` itself, so `split` must stay where it is afterwards. The line form
// keeps `prefix` as a view, whose characters must outlive the search.
void prepare_set_split(SetSplit& split, std::size_t sequences, SetNames names,
                       const OutputForm& form, std::string_view file, std::string_view prefix) {
  split.sequences = sequences;
  split.counts = std::make_unique<std::atomic<std::uint64_t>[]>(sequences);
  if (form.counts) {
    split.output = &split.none;
  } else if (form.json) {
    split.output = &split.json.emplace(names, file);
  } else {
    split.output = &split.lines.emplace(names, prefix);
  }
}

bool finish_set_split(const SetSplit& split, SetNames names, MatchSink* sink) {
  for (std::size_t s = 0; s < split.sequences; ++s) {
    const std::uint64_t count = split.counts[s].load(std::memory_order_relaxed);
    if (count == 0) continue;
    // Noted before the tally, so a sink that stops here still leaves this sequence marked; later
    // ones stay unmarked.
    note_match(names, static_cast<std::uint32_t>(s));
    if (sink != nullptr && !sink->tally(static_cast<std::uint32_t>(s), count)) return false;
  }
  return true;
}

}  // namespace dapt
