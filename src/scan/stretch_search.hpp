// Trying a pattern at successive candidates of one buffer in time linear in
// the buffer, whatever the window and the data.
//
// A pattern reads as a head stretch (anchored at the candidate p), then
// groups each followed by a stretch that starts with a literal, and maybe a
// trailing group. A stretch is a run of literal and ANY_BYTE elements; the
// ANY_BYTE elements right after a group (across further groups) only set
// how many bytes the group takes at least (its gap). The matcher places
// every stretch at its nearest fit:
//
//   E_0(p) = p + length of the head, if the head fits at p;
//   E_s(p) = nf_s(E_{s-1}(p) + gap_s) + length_s,
//
// where nf_s(x) is the first position >= x where stretch s fits. The match
// is E_last(p) - p bytes long (the limit with a trailing group) when that is
// within the limit. Every E_s is non-decreasing in p, and the scan tries
// candidates in increasing order, so the positions each stretch is asked
// about only move forward. Each stretch therefore keeps a cursor over the
// buffer: a frontier, the shift-and state of the partial fits that end just
// before it, and the last answer. A question at or before the last answer
// costs nothing; otherwise the cursor moves its frontier on through the
// bytes (shift-and, up to 256 elements in four 64-bit words, ANY_BYTE set
// in every byte's mask), and whenever no partial fit has got past the
// stretch's first literal it jumps ahead: with the vector pair search to
// the next place where two of the stretch's literals are in place, or
// with memchr to the next copy of its only literal.
//
// Bound, per buffer (a refill shifts the cursors with the bytes kept, so
// the kept tail is not read again):
// - a cursor's frontier only moves forward, and each byte it passes goes
//   through the shift-and at most once; a direct look for a fit at the
//   asked position reads each byte at most once more (`checked`);
// - the skips (memchr for a stretch with one literal, the vector pair
//   search for two) start at the frontier or at most `first_literal`
//   bytes before it and end where the frontier jumps to; besides that,
//   the pair search reads at most 128 positions ahead per call, and a
//   cursor calls it again only after at least one shift-and step;
// - there is one cursor per stretch after a group and one for a head longer
//   than HEAD_CURSOR_MIN: at most MAX_STRETCHES (129); a shorter head is
//   compared in place, at most HEAD_CURSOR_MIN bytes per candidate;
// - trying a candidate asks each cursor at most one question, and a
//   question at or before the cursor's last answer reads nothing.
// So no byte is read more than a constant number of times set by the
// number of stretches (each at most once by a cursor's shift-and), never
// by the window W.
//
// A failed stretch also says where the next possible match starts: if
// E_s(p) plus the least bytes the rest of the pattern needs exceeds p + W,
// no candidate before that sum minus W can match (E_s only grows); if a
// stretch has no fit left in the buffer, no later candidate in the buffer
// can match.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pattern/compiled_pattern.hpp"
#include "pattern/pattern_plan.hpp"
#include "scan/candidate_filter.hpp"

namespace dapt {

// One stretch per group plus the head.
inline constexpr int MAX_STRETCHES = PATTERN_CAPACITY / 2 + 1;
// Heads up to this length are compared in place; longer ones get a cursor.
inline constexpr int HEAD_CURSOR_MIN = 16;
// Mask words: one per 64 elements of each stretch, rounded up.
inline constexpr int MAX_MASK_WORDS = MAX_STRETCHES + PATTERN_CAPACITY / 64;
inline constexpr int MAX_STRETCH_WORDS = PATTERN_CAPACITY / 64;

struct Stretch {
  int from = 0;           // first element in the pattern
  int length = 0;         // elements (no group among them)
  int gap = 0;            // ANY_BYTE elements between the group before it and it
  int rest = 0;           // least bytes the pattern needs after this stretch
  int first_literal = 0;  // index in the stretch of its first literal
  int words = 0;          // shift-and words
  int mask_word = 0;      // first row of the mask table
  std::uint8_t literal = 0;
  bool wild = false;  // ANY_BYTE after the first literal
  // Two literals of the stretch (offsets from its start), the rarer first;
  // `paired` clear when it holds only one literal.
  bool paired = false;
  AnchorByte pair[2];
};

struct StretchCursor {
  std::ptrdiff_t frontier = 0;  // the next byte the cursor reads
  // The first fit at or after the last question; NO_ANSWER when unknown,
  // NO_FIT when there is none before the end of the buffer.
  std::ptrdiff_t answer = 0;
  // Bytes before this were read by a direct look at a fit; the next direct
  // look starts here or later, so none reads a byte twice.
  std::ptrdiff_t checked = 0;
  // Bit i: the stretch's first i + 1 elements match the bytes that end
  // just before the frontier.
  std::uint64_t state[MAX_STRETCH_WORDS] = {};
};

struct StretchSearch {
  FindAnchorPair find_pair = nullptr;
  int stretch_count = 0;  // stretches after groups: stretches[1 ..]
  bool head_cursor = false;
  bool trailing_group = false;
  int trailing_gap = 0;
  Stretch stretches[MAX_STRETCHES];  // [0]: the head
  StretchCursor cursors[MAX_STRETCHES];
  // masks[row][byte]: bit i of a stretch's row w is set when element
  // 64 w + i matches `byte` (ANY_BYTE matches every byte).
  std::uint64_t masks[MAX_MASK_WORDS][256];
};

// Sets up `search` for `pattern` (which must have a group, or a head longer
// than HEAD_CURSOR_MIN). Forgets every cursor.
void prepare_stretch_search(const CompiledPattern& pattern, StretchSearch& search);

// The bytes before `shift` left the buffer (the rest moved to its start)
// and bytes may have been added after its old end: cursors keep what they
// know about the bytes that stay.
void shift_stretch_search(StretchSearch& search, std::ptrdiff_t shift);

struct Attempt {
  std::ptrdiff_t length;  // > 0: the match at the candidate
  std::ptrdiff_t next;    // otherwise: the first candidate that can match, maybe `n`
};

// Tries the candidate `p` of `bytes[0, n)` with limit `limit` (min(window,
// n - p)). Candidates must come in increasing order between shifts.
Attempt try_stretches(StretchSearch& search, const CompiledPattern& pattern,
                      const std::uint8_t* bytes, std::ptrdiff_t n, std::ptrdiff_t p,
                      std::ptrdiff_t limit, std::ptrdiff_t window);

}  // namespace dapt
