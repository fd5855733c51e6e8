/*
 * Matches the hex strings picked for their own pass over whole segments of starts, in place of one
 * try for each candidate. keep_own_string copies such strings while the set is built, and
 * finish_own_strings then indexes them by sequence. In a scan, start_own_scan resets the counters
 * for each file, measure_own_try and count_own_try bracket a try to estimate its cost, and
 * own_segment turns the pass on for strings whose estimate exceeds the budget. Its matches go to
 * scratch.own_matches as sorted keys.
 */
#include "scan/set_own.hpp"

#include <algorithm>
#include <bit>

#include "scan/bit_row.hpp"
#include "scan/scan_source.hpp"
#include "scan/set_scan.hpp"

namespace dapt {
namespace {

// The largest block an own pass takes: a segment and a window after it.
constexpr std::ptrdiff_t OWN_BLOCK = OWN_SEGMENT + HEX_MATCH_LIMIT + 1;
static_assert(OWN_BLOCK <= HEX_BLOCK_LIMIT);

// A match of own string `k`'s sequence at bytes[p], `length` long, as a
// candidate counted from c0.
std::uint64_t own_key(std::ptrdiff_t p, std::ptrdiff_t c0, std::uint32_t s, std::ptrdiff_t length) {
  // Same layout as candidate_key in set_scan.cpp: start in the top 16 bits, sequence in the next
  // 32, length in the low 16. Sorting the numbers therefore orders by start, then sequence.
  return static_cast<std::uint64_t>(p - c0) << 48 | static_cast<std::uint64_t>(s) << 16 |
         static_cast<std::uint64_t>(length);
}

// The matches of own string `own` over the starts [c0, c1) of bytes[0, n),
// from `p` on, into scratch.own_matches.
void own_matches(const SequenceSet& set, SetScratch& scratch, const SetOwnString& own,
                 SetOwnState& state, const std::uint8_t* bytes, std::ptrdiff_t n, std::ptrdiff_t c0,
                 std::ptrdiff_t c1, std::ptrdiff_t p, std::uint64_t base_offset) {
  const HexString& hex = own.hex;
  const std::uint32_t s = own.sequence;
  // Every match from a start before c1 lies within its window.
  const std::ptrdiff_t e = std::min<std::ptrdiff_t>(n, c1 + set.sequences[s].window);
  const std::uint64_t align = scratch.align;
  if (hex_bits_apply(hex)) {
    if (!state.prepared) {
      // Sized for the largest block, so one preparation serves later segments and files.
      prepare_hex_bits(hex, state.bits, OWN_BLOCK);
      state.prepared = true;
    }
    const std::uint64_t* starts = hex_match_starts(hex, state.bits, bytes, c0, e);
    const std::ptrdiff_t take_to = c1 - c0;
    // Bits count from c0. Starts at c1 or later belong to the next segment, though the bytes up to
    // e are read to complete matches.
    for (std::ptrdiff_t at = next_bit(starts, p - c0, take_to); at < take_to;
         at = next_bit(starts, at, take_to)) {
      if (!is_aligned(base_offset + static_cast<std::uint64_t>(c0 + at), align)) {
        ++at;
        continue;
      }
      const std::ptrdiff_t length = hex_shortest_from(hex, state.bits, bytes, c0 + at, e);
      if (length == 0) {
        ++at;
        continue;
      }
      scratch.own_matches.push_back(own_key(c0 + at, c0, s, length));
      // Matches of one string never overlap: after one of length 4 at 0, a start at 2 is passed
      // over and one at 5 is taken.
      at += length;
    }
    return;
  }
  if (!state.prepared) {
    prepare_hex_matcher(hex, state.matcher);
    state.prepared = true;
  }
  scratch.own_lengths.resize(static_cast<std::size_t>(OWN_BLOCK));
  std::uint16_t* lengths = scratch.own_lengths.data();
  // The lengths are indexed from c0, and 0 means no match at that start.
  hex_shortest_matches(hex, state.matcher, bytes + c0, 0, e - c0, lengths, p - c0, c1 - c0 - 1);
  while (p < c1) {
    p = aligned_candidate(p, c1, base_offset, align);
    if (p >= c1) return;
    const std::ptrdiff_t length = lengths[p - c0];
    if (length == 0) {
      ++p;
      continue;
    }
    scratch.own_matches.push_back(own_key(p, c0, s, length));
    p += length;
  }
}

}  // namespace

void keep_own_string(SequenceSet& set, const HexString& hex) {
  const SetSequence& sequence = set.sequences.back();
  if (sequence.hex < 0 || sequence.fixed || sequence.window <= OWN_WINDOW) return;
  SetOwnString own;
  own.sequence = static_cast<std::uint32_t>(set.sequences.size() - 1);
  own.from_start = sequence.piece_count == 0;
  own.hex = hex;
  own.hex.plain_form.reset();
  set.own.push_back(std::move(own));
}

void finish_own_strings(SequenceSet& set) {
  set.own.shrink_to_fit();
  set.own_index.clear();
  if (set.own.empty()) return;
  // Left empty when no string is kept, which own_of reads as NOT_OWN.
  set.own_index.assign(set.sequences.size(), NOT_OWN);
  for (std::size_t k = 0; k < set.own.size(); ++k) {
    set.own_index[set.own[k].sequence] = static_cast<std::uint32_t>(k);
  }
}

void start_own_scan(const SequenceSet& set, SetScratch& scratch) {
  // start_set_scan clears the states when the set changes, so an equal size means they can keep
  // their prepared matchers.
  if (scratch.own.size() != set.own.size()) scratch.own = std::vector<SetOwnState>(set.own.size());
  for (std::size_t k = 0; k < set.own.size(); ++k) {
    SetOwnState& state = scratch.own[k];
    state.on = set.own[k].from_start;
    state.active = false;
    state.tried = 0;
    state.tries = 0;
  }
  scratch.own_covered = 0;
}

bool measure_own_try(SetScratch& scratch, std::uint32_t k) {
  if (++scratch.own[k].tries % OWN_SAMPLE != 0) return false;
  scratch.rows.clear();
  return true;
}

void count_own_try(SetScratch& scratch, std::uint32_t k, std::size_t items) {
  // A row for each item and the end, and one to work in.
  const std::size_t words = scratch.rows.size() / (items + 2);
  // With 10 items and 24 words of rows, words is 2 and the try adds 256 * (128 + 64) = 49,152. The
  // extra 64 charges even a try that grew no rows.
  scratch.own[k].tried += OWN_SAMPLE * (64 * static_cast<std::uint64_t>(words) + 64);
}

std::ptrdiff_t own_segment(const SequenceSet& set, SetScratch& scratch, const std::uint8_t* bytes,
                           std::ptrdiff_t n, std::ptrdiff_t c0, std::ptrdiff_t stop,
                           std::uint64_t base_offset) {
  const std::ptrdiff_t c1 = std::min(stop, c0 + scratch.own_segment);
  scratch.own_matches.clear();
  scratch.own_active = false;
  const std::uint64_t budget =
      OWN_FACTOR * (scratch.own_covered + static_cast<std::uint64_t>(OWN_SEGMENT));
  for (std::size_t k = 0; k < set.own.size(); ++k) {
    const SetOwnString& own = set.own[k];
    SetOwnState& state = scratch.own[k];
    // Once on, a string stays on until start_own_scan. After one full segment the budget is 8 *
    // (16,384 + 16,384) = 262,144 bytes.
    state.on = state.on || state.tried > budget;
    state.active = state.on && set.sequences[own.sequence].window > 0;
    if (!state.active) continue;
    // Set even when the string is skipped just below: its filter hits must still be dropped.
    scratch.own_active = true;
    const std::uint64_t next = may_match_from(scratch, own.sequence);
    const std::uint64_t first = base_offset + static_cast<std::uint64_t>(c0);
    if (next >= base_offset + static_cast<std::uint64_t>(c1)) continue;
    // An earlier match may reach into this segment, so starts before its end are not taken.
    const std::ptrdiff_t p = next > first ? static_cast<std::ptrdiff_t>(next - base_offset) : c0;
    own_matches(set, scratch, own, state, bytes, n, c0, c1, p, base_offset);
  }
  // Strings append their matches one after another, but scan_set_block stops at the first key past
  // its chunk and so needs them in start order.
  std::sort(scratch.own_matches.begin(), scratch.own_matches.end());
  scratch.own_covered += static_cast<std::uint64_t>(c1 - c0);
  // Very many matches: smaller segments keep the list short.
  constexpr std::size_t MANY = std::size_t{1} << 16;
  // The new size takes effect at the next segment. Halving above 65,536 matches but doubling only
  // below 16,384 keeps the size from swinging back and forth.
  if (scratch.own_matches.size() > MANY && scratch.own_segment > 1024) {
    scratch.own_segment /= 2;
  } else if (scratch.own_matches.size() < MANY / 4 && scratch.own_segment < OWN_SEGMENT) {
    scratch.own_segment *= 2;
  }
  return c1;
}

}  // namespace dapt
