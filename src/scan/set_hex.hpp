// Hex strings in a set: the literal pieces each gives the set's shared
// filter, and the exact confirm of a candidate start.
//
// Pieces. A hex string is walked from its first item while the distance
// of each item from the match's start stays within a range of up to 256
// (jumps and alternatives of different lengths widen it) and 1,024 bytes
// of the start: every run of byte positions of one value each, at such a
// distance, is a piece every match contains; so is, for a group of
// alternatives, one piece chosen in each branch (together they cover the
// group). Of these the one (or the set of the branches') whose bytes the
// filter finds most rarely (literal_quality: the bytes it looks for a
// literal by, then its first 8), with the fewest literals and the
// narrowest range of distances is taken, as multi-pattern matchers pick
// their literals; a run begins where those bytes are rarest. A hit of a
// piece at position h stands for the range of starts h - d, d in its
// distances: one forward pass from all of them at once (those that pass
// the checked bytes) says whether any can match, and only then is each
// tried. A hex string without a run of one-valued bytes in reach (only
// "??", nibbles, "~", or its first ones after a wide jump) has none, and
// is tried at every start where the narrowest of its leading byte
// positions fits. Before its forward pass a candidate is checked at the
// two rarest one-valued bytes at fixed distances, and a string whose
// matches all have one length is tried branch by branch in place of the
// pass.
//
// Confirm. The shortest match from a start p with at most `limit` bytes
// is found by a forward pass over the positions reachable from p: for each
// item, in the order of the row (what follows an item always comes later),
// the set of distances from p at which it can begin, one bit per
// distance. A byte item passes on its bits whose byte is in its set, a
// jump shifts its set by its least and widens it by its width, a group
// hands its set to each branch's first item; the least distance the end
// gets is the length. The pass looks at 64 distances first and doubles
// them only while a way under way reaches past them, so a failed candidate
// costs about one word per item. Every way that ends within the distances
// looked at passes only through them (positions never go back), so the
// least end found is exact.
//
// Memory: per hex string 8 bytes an item, a piece's bytes and a record
// for it; the byte sets once for the whole set. Per thread, the rows of
// the forward pass, one bit per item and distance looked at, grown to the
// largest a candidate has needed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pattern/hex_string.hpp"
#include "scan/set_confirm.hpp"

namespace dapt {

struct SequenceSet;
struct SetSequence;
struct SetScratch;

// An item of a hex string in a set.
// Items, jumps' widths and branches count in 16 bits: a hex string holds
// fewer items than that, and no jump is wider than HEX_UNBOUNDED.
struct SetHexItem {
  std::uint16_t next = 0;  // item after it; the string's item count: the end
  HexItemKind kind = HexItemKind::byte;
  // byte: its set in SequenceSet::byte_sets (the parser's sets, values,
  // nibbles and their negations, are far fewer than 65,536). jump: its
  // least. group: its first branch in SequenceSet::hex_branches, from the
  // string's SetSequence::first_branch.
  std::uint16_t a = 0;
  // byte: its one value plus 1, 0 when it has more. jump: its most
  // (HEX_UNBOUNDED: no bound). group: its branch count.
  std::uint16_t b = 0;
};

// A literal piece of a hex string: bytes [from, from + length) of
// SequenceSet::piece_bytes, found `offset` to `offset + span` bytes after
// the start of every match it stands for.
struct SetPiece {
  std::uint32_t from = 0;
  std::uint16_t length = 0;
  std::uint16_t offset = 0;
  std::uint16_t span = 0;
};

// How well a literal of `length` bytes narrows the places to look at,
// about 40 a bit (larger: fewer); a byte like the one before it counts
// a quarter, as runs of one byte are common.
int literal_score(const std::uint8_t* bytes, std::size_t length);

// The score of the bytes by which the set's filter finds a literal of
// `length` bytes (its first 1, 2 or 4, or the commonest 4 in a row among
// its first 8 when it has 8 or more): how rarely it looks at a place.
int anchor_score(const std::uint8_t* bytes, std::size_t length);

// What a literal is worth to the filter: its anchor's score and that of
// its first 8 bytes (how rarely a hit is confirmed), halved.
int literal_quality(const std::uint8_t* bytes, std::size_t length);

// Where in a run of `length` bytes a literal of at least `keep` of them
// (the whole run when shorter) begins: where its anchor scores best;
// fewer bytes when every such start's anchor is a flood's (zeros).
std::size_t literal_start(const std::uint8_t* bytes, std::size_t length, std::size_t keep);

// The score of the best cover of pieces hex string `hex` gives (INT_MIN:
// none), on the scale of literal_quality less what its spread and number
// cost.
int hex_cover_score(const HexString& hex);

// Adds hex string `hex` (one that reads as no byte-class-free plain
// pattern) to `set` with its pieces.
void add_hex_sequence(SequenceSet& set, const HexString& hex);

// The shortest match of hex string `sequence` at bytes[p] of bytes[0, n)
// within its window; Confirmed::next is p + 1 when there is none.
Confirmed confirm_hex(const SequenceSet& set, SetScratch& scratch, const SetSequence& sequence,
                      const std::uint8_t* bytes, std::ptrdiff_t p, std::ptrdiff_t n);

// The most starts one look at a range of starts takes (a piece's
// distances from the start spread over at most this many).
inline constexpr std::ptrdiff_t HEX_RANGE = 256;

// Whether a match of hex string `sequence` may start at some bytes[p + q],
// q in [0, width) (at most HEX_RANGE), aligned to `align` (bytes[0] at
// file offset `base_offset`): one forward pass from all of them at once.
// False means none does; true, that each is to be tried.
bool hex_range_may_match(const SequenceSet& set, SetScratch& scratch, const SetSequence& sequence,
                         const std::uint8_t* bytes, std::ptrdiff_t p, std::ptrdiff_t width,
                         std::ptrdiff_t n, std::uint64_t base_offset, std::uint64_t align);

}  // namespace dapt
