// What the matches a chunk of a split file keeps become for a set of
// sequences (/P): report lines that name the sequence, or JSON lines with
// its name, in the form the one pass writes them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "print/chunk_output.hpp"
#include "print/output_form.hpp"
#include "print/print_match.hpp"

namespace dapt {

// `OFFSET: NAME: HH ...` lines, each led by `prefix` (empty for the one
// file; "NAME:" among many files).
class SetLineChunkOutput final : public ChunkOutput {
 public:
  explicit SetLineChunkOutput(SetNames names, std::string_view prefix = {})
      : names_(names), prefix_(prefix) {}
  bool match(ChunkRing& ring, const ChunkMatch& match) const override;
  // A run of one pattern: of a set's one sequence (0).
  bool match_run(ChunkRing& ring, std::uint64_t offset, const std::uint8_t* bytes,
                 std::size_t length, std::size_t count) const override {
    return set_run(ring, {offset, bytes, length, 0}, count);
  }
  bool set_run(ChunkRing& ring, const ChunkMatch& first, std::size_t count) const override;

 private:
  SetNames names_;
  std::string_view prefix_;
};

// JSON match lines of `file` that name the sequence.
class SetJsonChunkOutput final : public ChunkOutput {
 public:
  SetJsonChunkOutput(SetNames names, std::string_view file);
  bool match(ChunkRing& ring, const ChunkMatch& match) const override;
  // A run of one pattern: of a set's one sequence (0).
  bool match_run(ChunkRing& ring, std::uint64_t offset, const std::uint8_t* bytes,
                 std::size_t length, std::size_t count) const override;

 private:
  SetNames names_;
  std::string head_;
  std::string named_head_;  // head_ and the name of sequence 0
};

// What a split file's search for a set needs beside the set: the output
// of its matches, and the count of each sequence's kept matches.
struct SetSplit {
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts;
  std::size_t sequences = 0;
  std::optional<SetLineChunkOutput> lines;
  std::optional<SetJsonChunkOutput> json;
  CountChunkOutput none;
  const ChunkOutput* output = nullptr;
};

// Gets `split` ready for a search of `file` with `sequences` sequences in
// the output `form` (/N, /O or report lines, each led by `prefix`: empty
// for the one file, "NAME:" among many files).
void prepare_set_split(SetSplit& split, std::size_t sequences, SetNames names,
                       const OutputForm& form, std::string_view file, std::string_view prefix = {});

// After the search: notes each sequence with a match, and hands the counts
// to `sink` when there is one (it counts them with /N); false when it
// stops.
bool finish_set_split(const SetSplit& split, SetNames names, MatchSink* sink);

}  // namespace dapt
