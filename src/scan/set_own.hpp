// Hex strings of a set that get a pass of their own over the data.
//
// A hex string whose matches have more than one length is tried at a
// candidate start by a forward pass that looks as far as a way under way
// reaches: up to its window. Where its tries are dense (no piece, so every
// start where its leading byte fits is one; or a piece found everywhere,
// as in zeroed areas) and the data never closes a way, each try walks the
// whole window, and the tries cost the bytes times the window. Such a
// string is instead matched over each segment of starts by the linear
// passes its own run uses (hex_bits.hpp, or hex_match.hpp for matches
// that may pass the limit), which give the shortest match at every start
// of the segment at once; its matches are then taken from there, from
// where it may match next, at the starts the alignment allows, each past
// the last: exactly what its tries would give.
//
// Which strings: those of more than one length whose window is wider than
// OWN_WINDOW. One without a piece takes its own pass from the start. One
// with pieces is tried as usual until, in a file, the bytes its tries
// looked at pass OWN_FACTOR times the starts covered so far plus a
// segment; from the next segment on it takes its own pass for the rest of
// that file. What a try looks at is measured on one try in OWN_SAMPLE:
// the distances of the rows its forward pass grew to (a try whose ways
// die in the first word costs one, one that walks the window the whole
// window), counted for each of the tries it stands for.
//
// Memory: per such string a copy of it in the set and 4 bytes a sequence
// of the set for the look-up; per thread, for each string in its own
// pass, the storage of its run's matcher (a few rows of one bit per byte
// of a segment and its window), and the matches of one segment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pattern/hex_bits.hpp"
#include "pattern/hex_match.hpp"
#include "pattern/hex_string.hpp"

namespace dapt {

struct SequenceSet;
struct SetScratch;

// Starts matched at a time by the own passes (fewer when their matches
// are very many), and the narrowest window that takes one.
inline constexpr std::ptrdiff_t OWN_SEGMENT = 16384;
inline constexpr std::ptrdiff_t OWN_WINDOW = 64;
inline constexpr std::uint64_t OWN_FACTOR = 8;
inline constexpr std::uint64_t OWN_SAMPLE = 256;
inline constexpr std::uint32_t NOT_OWN = UINT32_MAX;

struct SetOwnString {
  std::uint32_t sequence = 0;
  bool from_start = false;  // no piece: its own pass from the first byte
  HexString hex;
};

// One thread's state of one such string.
struct SetOwnState {
  HexBits bits;
  HexMatcher matcher;
  bool prepared = false;
  bool on = false;          // in its own pass from the next segment on
  bool active = false;      // in its own pass in the current segment
  std::uint64_t tried = 0;  // the bytes its tries looked at in the file, as measured
  std::uint64_t tries = 0;
};

// Keeps hex string `hex`, just added as the set's last sequence, for its
// own pass when it may need one.
void keep_own_string(SequenceSet& set, const HexString& hex);

// Builds the look-up by sequence (after every sequence is in).
void finish_own_strings(SequenceSet& set);

// Gets the thread's states ready for a new file.
void start_own_scan(const SequenceSet& set, SetScratch& scratch);

// The own string of sequence `s`, or NOT_OWN.
inline std::uint32_t own_of(const std::vector<std::uint32_t>& index, std::uint32_t s) {
  return index.empty() ? NOT_OWN : index[s];
}

// Before a try of own string `k`: true when this try is one measured (one
// in OWN_SAMPLE), and then the forward pass's rows are made empty, so that
// the try grows them to what it needs (set_hex.hpp).
bool measure_own_try(SetScratch& scratch, std::uint32_t k);
// After a measured try of own string `k`, of `items` items: counts the
// bytes it looked at (the rows' distances), for each try it stands for.
void count_own_try(SetScratch& scratch, std::uint32_t k, std::size_t items);

// Starts a segment at `c0` of the block bytes[0, n) (bytes[0] at file
// offset `base_offset`), ending at most at `stop`: decides which strings
// take their own pass in it and gives their matches in it, as candidates
// of known length counted from c0, sorted, in scratch.own_matches. Returns
// the segment's end.
std::ptrdiff_t own_segment(const SequenceSet& set, SetScratch& scratch, const std::uint8_t* bytes,
                           std::ptrdiff_t n, std::ptrdiff_t c0, std::ptrdiff_t stop,
                           std::uint64_t base_offset);

}  // namespace dapt
