// Many sequences searched in one pass over a file, each as if it were
// searched alone: its own window, and its own rule that its matches never
// overlap. The matches come out in offset order; at one offset, in the order
// the sequences were added.
//
// Each plain pattern gives the multi-literal filter one literal when it has
// one: the longest run of literal bytes at a fixed distance from its start,
// within the head before its first group. A place where that literal
// occurs is a candidate, and the sequence's own matcher confirms it: a byte
// comparison for plain bytes, the nearest-fit placement of its stretches
// for groups. A pattern without such a literal (only `??` before its first
// group) has every position as a candidate. A hex string that reads as no
// plain pattern gives the same filter the literal pieces every match of it
// holds (set_hex.hpp), and its exact forward pass confirms each candidate
// start; one without a piece is tried at every start where its narrowest
// leading byte position fits.
//
// Candidates are taken a chunk of start positions at a time: the filter's
// hits for the chunk (literal positions up to the widest anchor distance
// past it) are turned into (start, sequence) pairs and sorted, so that the
// anchors' different distances from their sequences' starts never disorder
// the output. A sequence's candidate before the end of its last match is
// skipped.
//
// Memory: per sequence its elements and a small record in the set; per
// thread the filter's scratch, where the sequences matched or failed
// near the scan may match again (SetMark: 24 bytes for each such sequence,
// never more than 8 bytes for every sequence), a word per stretch after a
// group (set_confirm.hpp), a bit a sequence for those matched, and the
// chunk's candidates.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "pattern/compiled_pattern.hpp"
#include "pattern/hex_string.hpp"
#include "scan/literal_set.hpp"
#include "scan/scan_file.hpp"
#include "scan/set_confirm.hpp"
#include "scan/set_hex.hpp"
#include "scan/set_own.hpp"

namespace dapt {

struct SetSequence {
  std::uint32_t first_element = 0;  // in SequenceSet::elements
  std::uint16_t element_count = 0;
  std::uint16_t head = 0;  // elements before the first group (all of them without one)
  // The bytes a candidate needs before it is decided: the window W, capped
  // at SCAN_BUFFER_SIZE (a hex string: its longest match). 0: it matches
  // nowhere.
  std::int32_t window = 0;
  std::uint16_t anchor_offset = 0;
  std::uint16_t anchor_length = 0;  // 0: no literal, every position is a candidate
  bool exact = false;               // plain bytes only: the literal found is the match
  std::uint16_t stretch_count = 0;  // stretches after a group
  // A trailing group: the ANY_BYTE elements after the last stretch's group;
  // -1: none.
  std::int16_t trailing_gap = -1;
  std::int32_t first_stretch = -1;  // its first stretch in SequenceSet::stretches, or -1
  // A hex string: its first item in SequenceSet::hex_items (-1: a plain
  // pattern), its item count, the least bytes of a match, its pieces in
  // SequenceSet::pieces (none: piece_count 0), and, in
  // SequenceSet::byte_sets, the narrowest set of the bytes a match holds
  // `first_offset` bytes after its start (its first byte's when no byte
  // position lies at a fixed distance).
  std::int32_t hex = -1;
  std::uint16_t hex_items = 0;
  std::uint16_t least = 0;
  bool fixed = false;  // all its matches have one length
  std::int32_t first_piece = -1;
  std::uint16_t piece_count = 0;
  std::uint32_t first_set = 0;
  std::uint16_t first_offset = 0;
  std::uint32_t first_branch = 0;  // its groups' branches in SequenceSet::hex_branches
  // Up to two bytes of one value each at fixed distances from its start,
  // the rarest: a candidate where either is not in place is no match.
  std::uint16_t check_offset[2] = {0, 0};
  std::uint8_t check_value[2] = {0, 0};
  std::uint8_t check_count = 0;
};

struct SequenceSet {
  std::vector<SetSequence> sequences;
  std::vector<std::uint8_t> elements;
  // The hex strings that read as no plain pattern (set_hex.hpp).
  std::vector<SetHexItem> hex_items;
  std::vector<std::uint16_t> hex_branches;          // groups' first items of their branches
  std::vector<ByteSet> byte_sets;                   // each set once
  std::map<ByteSet, std::uint32_t> byte_set_index;  // while sequences are added
  std::vector<SetPiece> pieces;
  std::vector<std::uint8_t> piece_bytes;
  // Built by finish_sequence_set.
  LiteralSetPtr literals;
  std::vector<std::uint32_t> literal_owner;  // literal id -> sequence
  // Literal id -> the least distance of its place from its sequence's
  // start, and how many more distances follow it (a hex string's piece).
  std::vector<std::uint16_t> literal_offset;
  std::vector<std::uint16_t> literal_span;
  // Literal id -> 1 for a hex string's piece: its hits give ranges of
  // starts, each looked at in one pass (SetScratch::ranges).
  std::vector<std::uint8_t> literal_ranged;
  std::vector<std::uint32_t> unanchored;      // plain patterns without a literal in their head
  std::vector<std::uint32_t> hex_unanchored;  // hex strings without a piece
  std::vector<SetStretch> stretches;          // of the plain patterns with groups
  std::ptrdiff_t widest = 0;                  // largest window
  std::ptrdiff_t anchor_reach = 0;            // largest distance of a literal from its start
  // The hex strings that may take a pass of their own (set_own.hpp), and
  // by sequence which of them it is (empty when there is none).
  std::vector<SetOwnString> own;
  std::vector<std::uint32_t> own_index;
  // Set by finish_sequence_set, new for every set the process makes: a
  // scratch kept by a thread from one run to the next knows its set by it
  // (a set made later may take the address of one gone).
  std::uint64_t id = 0;
};

// Adds a plain pattern with groups of up to `max_group` bytes.
void add_set_pattern(SequenceSet& set, const CompiledPattern& pattern, int max_group);
// Adds a hex string (one that reads as a plain pattern without byte classes
// is added as that).
void add_set_hex(SequenceSet& set, const HexString& hex);
// The bytes the hex strings of `set` take in it: their items, branches,
// pieces and byte sets.
std::size_t set_hex_bytes(const SequenceSet& set);
// Builds the filter once every sequence is in; false when it cannot be
// built (memory).
bool finish_sequence_set(SequenceSet& set);

// Where a sequence may match again: words[0], its last match's end, and
// words[1], the start before which its failed candidates said none starts.
// A thread marks only the sequences where one lies past where its scan has
// come, a few as a rule, not 8 bytes for each sequence: once the scan is
// past both, the mark is dropped when the table next fills. A failed
// candidate that passes over only its own start marks nothing: the same
// start of the same sequence, if the filter gives it twice, comes next in
// the chunk's sorted candidates and is passed over there.
struct SetMark {
  std::uint32_t sequence = 0;
  std::uint32_t words[2] = {0, 0};
};
inline constexpr std::uint32_t NO_MARK = UINT32_MAX;
inline std::size_t set_mark_slot(std::uint32_t s, std::size_t mask) {
  return static_cast<std::size_t>((std::uint64_t{s} * 0x9E3779B97F4A7C15u) >> 32) & mask;
}

// One thread's working state, fitted to one set by start_set_scan.
struct SetScratch {
  const SequenceSet* set = nullptr;
  std::uint64_t set_id = 0;  // the set's id
  LiteralScratchPtr literal;
  // Where each sequence may match again (SetMark): a table of the
  // sequences where that lies past the scan, at most a quarter full, or, once
  // those are many, two words for every sequence (`dense`, sequence s at
  // 2s). The words count file offsets from `base` (0: none); the scan
  // keeps `base` at most 2 GiB behind where it looks (set_word).
  std::vector<SetMark> marks;
  std::size_t mark_count = 0;
  std::vector<std::uint32_t> dense;
  std::uint64_t base = 0;
  // Every candidate the scan looks at from now on starts here or later: a
  // mark at or before it says nothing more.
  std::uint64_t floor = 0;
  std::uint64_t rebuilt_at = 0;  // the floor when the table was last rebuilt
  bool skips_refused = false;    // since then, a failed candidate's mark found no room
  // By index in SequenceSet::stretches: the first fit at or after the last
  // question, or STRETCH_UNKNOWN with the file offset before which no fit
  // starts after it.
  std::vector<std::uint64_t> fits;
  // A bit a sequence: whether it has had a match since start_set_scan.
  std::vector<std::uint64_t> matched;
  std::uint64_t passed = 0;               // the file offset the last block's candidates reached
  std::vector<std::uint64_t> candidates;  // one chunk's, as sortable numbers
  // One chunk's ranges of starts of hex strings, as sortable numbers: by
  // sequence, then first start, then width.
  std::vector<std::uint64_t> ranges;
  std::size_t chunk = 0;
  // The rows of a hex string's forward pass (set_hex.hpp).
  std::vector<std::uint64_t> rows;
  // Matches start only at file offsets that are multiples of this (/An):
  // each sequence's candidates elsewhere are passed over. Set by the scan
  // of a file or range.
  std::uint64_t align = 1;
  // The own passes of hex strings (set_own.hpp): by own string, and one
  // segment's matches; the starts covered in the file, the segment's size.
  std::vector<SetOwnState> own;
  std::vector<std::uint64_t> own_matches;
  std::vector<std::uint16_t> own_lengths;
  std::uint64_t own_covered = 0;
  std::ptrdiff_t own_segment = OWN_SEGMENT;
  bool own_active = false;  // some string is in its own pass in the segment
};

// The file offset a word of a SetMark or of SetScratch::dense stands for
// (0: none).
inline std::uint64_t set_offset(const SetScratch& scratch, std::uint32_t word) {
  return word == 0 ? 0 : scratch.base + word;
}
// The word for file offset `offset`; one at or before the base is none, as
// no candidate before the base is looked at.
inline std::uint32_t set_word(const SetScratch& scratch, std::uint64_t offset) {
  return offset <= scratch.base ? 0
                                : static_cast<std::uint32_t>(
                                      std::min<std::uint64_t>(offset - scratch.base, UINT32_MAX));
}
// The words of sequence `s` in the scratch: its mark's, or none (0, 0).
inline const std::uint32_t* set_mark_words(const SetScratch& scratch, std::uint32_t s) {
  static constexpr std::uint32_t none[2] = {0, 0};
  if (!scratch.dense.empty()) return scratch.dense.data() + 2 * std::size_t{s};
  const std::size_t mask = scratch.marks.size() - 1;
  for (std::size_t i = set_mark_slot(s, mask);; i = (i + 1) & mask) {
    const SetMark& mark = scratch.marks[i];
    if (mark.sequence == s) return mark.words;
    if (mark.sequence == NO_MARK) return none;
  }
}
// The first file offset where sequence `s` may match: past its last match
// and the starts its failed candidates passed over.
inline std::uint64_t may_match_from(const SetScratch& scratch, std::uint32_t s) {
  const std::uint32_t* words = set_mark_words(scratch, s);
  return set_offset(scratch, std::max(words[0], words[1]));
}
// Sequence `s` has a match ending at file offset `end`: no candidate of it
// starts before.
void mark_match_end(SetScratch& scratch, std::uint32_t s, std::uint64_t end);
// No match of sequence `s` starts before file offset `at`, as a failed
// candidate showed (set_confirm.hpp); it adds nothing to what is found,
// only passes candidates over sooner.
void mark_no_match_before(SetScratch& scratch, std::uint32_t s, std::uint64_t at);
// Forgets what failed candidates said (a part of a file before the last
// one scanned).
void forget_set_skips(SetScratch& scratch);

// Calls note(s) for each sequence s with a match since start_set_scan, in
// sequence order.
template <typename Note>
void each_matched(const SetScratch& scratch, Note note) {
  for (std::size_t w = 0; w < scratch.matched.size(); ++w) {
    for (std::uint64_t bits = scratch.matched[w]; bits != 0; bits &= bits - 1) {
      note(static_cast<std::uint32_t>(64 * w + static_cast<std::size_t>(std::countr_zero(bits))));
    }
  }
}

// Gets `scratch` ready for a scan of a new file with `set`: no match yet.
// False when memory runs out.
bool start_set_scan(const SequenceSet& set, SetScratch& scratch);

struct SetBlockResult {
  std::uint64_t occurrence_count = 0;
  bool stopped = false;  // the sink asked to stop
};

// Decides every candidate start in [from, stop) of bytes[0, n), the first
// byte at file offset `base_offset`. Each candidate's limit is min(its
// window, n - start), so `n` must be the end of the data or at least
// stop + set.widest - 1. The state carried from block to block is the
// scratch's marks: a range can be scanned on its own from any state, for
// example by a caller that splits one file, once the marks hold where each
// sequence may match again.
SetBlockResult scan_set_block(const SequenceSet& set, SetScratch& scratch,
                              const std::uint8_t* bytes, std::ptrdiff_t n, std::ptrdiff_t from,
                              std::ptrdiff_t stop, std::uint64_t base_offset, MatchSink& sink);

// Scans `fd` from its current position to its end through `buffer` (at
// least 2 * SCAN_BUFFER_SIZE bytes), after start_set_scan. A candidate is
// decided once the widest window and the bytes the sink wants after a
// match have arrived.
ScanResult scan_set_file(int fd, const SequenceSet& set, SetScratch& scratch,
                         std::span<std::uint8_t> buffer, MatchSink& sink);

// Where a set scan stands at a file offset: a sequence whose last match
// ends past it skips its candidates before that end. Two scans that stand
// alike at an offset, a list of these each, find the same matches from
// there on.
struct SetBlocking {
  std::uint32_t sequence = 0;
  std::uint64_t end = 0;
  friend bool operator==(const SetBlocking&, const SetBlocking&) = default;
};

// The scratch's state at file offset `at` into `state`: the sequences whose
// last match ends past `at`, in sequence order.
void set_state_at(const SetScratch& scratch, std::uint64_t at, std::vector<SetBlocking>& state);

// Makes `state` the scratch's (after start_set_scan): the sequences in it
// skip their candidates before its ends, the others none. An empty state
// starts a scan anew.
void resume_set_scan(SetScratch& scratch, std::span<const SetBlocking> state);

// Scans the part `range` of the regular file `fd` with pread (see
// scan_file_range), from the state the scratch holds; afterwards the
// scratch holds the state where the scan ended (the range's stop when it
// is done before the end of the file).
ScanResult scan_set_file_range(int fd, const SequenceSet& set, SetScratch& scratch,
                               std::span<std::uint8_t> buffer, MatchSink& sink,
                               const ScanRange& range);

}  // namespace dapt
