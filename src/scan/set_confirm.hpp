// The confirm of a set's candidates: a plain pattern tried at a start the
// filter found, in time that does not grow with the window, however many
// groups the pattern has.
//
// A plain pattern reads as a head (compared in place at the start), then
// stretches each after a group, and maybe a trailing group. A stretch
// after a group begins with a literal (the ANY_BYTE elements right after a
// group only set the least bytes it takes, its gap). Its match places
// every stretch at its nearest fit:
//
//   E_0(p) = p + head, if the head fits at p;
//   E_s(p) = nf_s(E_{s-1}(p) + gap_s) + length_s,
//
// where nf_s(x) is the first x' >= x where stretch s fits. Every E_s only
// grows with p, and a sequence's candidates come in increasing order in a
// file, so the questions each stretch is asked only move forward. Each
// stretch therefore keeps, per thread, one word of what is known: the
// first fit at or after the last question, or a place before which no fit
// starts after it. A question at or before a known fit costs nothing; any
// other looks only at starts no earlier question looked at, and at most a
// window past the last start that still fits in its candidate's window.
// So each start is looked at, at most once per stretch of a sequence in a
// file (its bytes compared up to the stretch's length), never once per
// candidate.
//
// A stretch that fits too far on, or nowhere in the bytes looked at, also
// says where the next possible match starts: E_s only grows, so no start
// before that fit (or the end of the look), plus the least bytes after it,
// minus the window W, can match. A look a window further on than the
// candidate needs lets up to a window of candidates be passed over at
// once. So the cost of a sequence follows its own run's, not its groups
// times its window.
//
// Memory: per stretch 8 bytes in the set and 8 bytes in each thread's
// scratch.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dapt {

struct SequenceSet;
struct SetSequence;
struct SetScratch;

// A stretch after a group of a plain pattern of a set.
struct SetStretch {
  std::uint16_t gap = 0;   // ANY_BYTE elements between the group(s) before it and it
  std::uint16_t from = 0;  // its first element, in the sequence's elements
  std::uint16_t length = 0;
  std::uint16_t rest = 0;  // non-group elements after it: the least bytes a match takes after it
};

// What a thread knows of a stretch before the first question in a file.
inline constexpr std::uint64_t STRETCH_UNKNOWN = std::uint64_t{1} << 63;

// Sets the head, the stretches (appended to set.stretches) and the trailing
// group of plain pattern `s`.
void plan_set_stretches(SequenceSet& set, std::uint32_t s);

// A candidate tried: the length of its match, or 0 and the first start
// after it that may still match (a stretch that fits too far on says no
// start before it can).
struct Confirmed {
  std::ptrdiff_t length = 0;
  std::ptrdiff_t next = 0;
};

// Tries plain pattern `sequence` at bytes[p]; `n` the bytes held, bytes[0]
// at file offset `base_offset`.
Confirmed confirm_candidate(const SequenceSet& set, SetScratch& scratch,
                            const SetSequence& sequence, const std::uint8_t* bytes,
                            std::ptrdiff_t p, std::ptrdiff_t n, std::uint64_t base_offset);

// For a plain pattern tried at every start: the first start in [p, stop)
// where its first stretch after a group still fits within its window (p
// itself without such a stretch), or `stop` when there is none.
std::ptrdiff_t next_possible_start(const SequenceSet& set, SetScratch& scratch,
                                   const SetSequence& sequence, const std::uint8_t* bytes,
                                   std::ptrdiff_t n, std::ptrdiff_t p, std::ptrdiff_t stop,
                                   std::uint64_t base_offset);

// Forgets what `scratch` knows of every stretch, and where failed
// candidates said their sequences may match next (a new file, or a part
// of a file before the last one scanned).
void forget_stretch_fits(SetScratch& scratch);

}  // namespace dapt
