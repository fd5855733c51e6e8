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
//   bytes before it and end where the frontier jumps to (a stretch of one
//   literal is read by memchr alone, from its frontier on); besides that,
//   the pair search reads at most 128 positions ahead per call, and a
//   cursor calls it again only after at least one shift-and step;
// - there is one cursor per stretch after a group and one for a head longer
//   than HEAD_CURSOR_MIN: at most MAX_STRETCHES (129); a shorter head is
//   compared in place, at most HEAD_CURSOR_MIN bytes per candidate;
// - trying a candidate asks each cursor at most one question, and a
//   question at or before the cursor's last answer reads nothing;
// - a stretch holding alternatives of one length (alternative_check.hpp)
//   has its elements match the union of their bytes; where they fit, the
//   checks of the alternatives read the fit's bytes once more, a step per
//   item of each group, and a fit they refuse is passed over as if the
//   elements had not fit. A place is checked at most twice (by a direct
//   look and by the shift-and) and fits of a stretch start at distinct
//   places, so a byte is read by at most 2 x `length` (at most 512) such
//   checks per stretch, whatever the window.
// So no byte is read more than a constant number of times set by the
// number of stretches (each at most once by a cursor's shift-and), never
// by the window W.
//
// Questions, per candidate: E_s depends on E_{s-1} and the bytes alone,
// and p + limit only grows, so once a candidate's E_s equals the last
// candidate's, the rest of the last chain is its own up to where the last
// one stopped: it asks nothing about those stretches and goes on from
// there. Stretches with the same elements have the same fits, so a
// question the last chain asked of a later such stretch is answered from
// that chain; both chains ask in increasing order, and one pass over the
// last chain (at most MAX_STRETCHES steps per candidate) finds every such
// answer. Neither changes what a cursor reads. A candidate at or past the
// last chain's end can take nothing from it and asks every cursor, without
// the comparisons; if it fails, its chain is its cursors' last answers.
//
// A failed stretch also says where the next possible match starts: if
// E_s(p) plus the least bytes the rest of the pattern needs exceeds p + W,
// no candidate before that sum minus W can match (E_s only grows); if a
// stretch has no fit left in the buffer, no later candidate in the buffer
// can match.
#pragma once

#include <cstddef>
#include <cstdint>

#include "scan/scan_plan.hpp"

namespace dapt {

// Sets up the mask rows of `plan` (whose pattern, shape and head_cursor are
// set).
void prepare_stretch_search(ScanPlan& plan);

// Forgets what every cursor knows, before the first buffer of a file.
void reset_stretch_cursors(const ScanPlan& plan, ScanScratch& scratch);

// The bytes before `shift` left the buffer (the rest moved to its start)
// and bytes may have been added after its old end: cursors keep what they
// know about the bytes that stay.
void shift_stretch_cursors(const ScanPlan& plan, ScanScratch& scratch, std::ptrdiff_t shift);

struct Attempt {
  std::ptrdiff_t length;  // > 0: the match at the candidate
  std::ptrdiff_t next;    // otherwise: the first candidate that can match, maybe `n`
};

// Tries the candidate `p` of `bytes[0, n)` with limit `limit` (min(window,
// n - p)). Candidates must come in increasing order between shifts.
Attempt try_stretches(const ScanPlan& plan, ScanScratch& scratch, const std::uint8_t* bytes,
                      std::ptrdiff_t n, std::ptrdiff_t p, std::ptrdiff_t limit,
                      std::ptrdiff_t window);

}  // namespace dapt
