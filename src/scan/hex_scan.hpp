// One buffered pass over an open file for a hex string (option /X).
//
// For a sequence that does not read as a plain pattern (one that does is
// searched by scan_file with the plan of that pattern), a block at a time:
// after each read, once the candidate in front has all the bytes its
// longest match can take (or the end of the file has come), the places
// where the sequence's leading bytes fit are gathered into stretches that
// reach the most length past their last such place, and one pass over each
// stretch gives the shortest match at each of them: the bit pass of
// hex_bits.hpp when no match can pass HEX_MATCH_LIMIT, the block pass of
// hex_match.hpp otherwise. A sequence whose matches all have one length is
// instead tried place by place, branch by branch. The candidates are taken
// in order, a match's bytes never tried again. So a match is reported at
// the latest when the most bytes the sequence can take (at most
// HEX_MATCH_LIMIT) after its start, or the end of the file, have arrived.
// Each pass reads the bytes held, which are the new bytes and at most that
// many kept from before: with full reads every byte goes through at most
// two passes.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "pattern/hex_bits.hpp"
#include "pattern/hex_match.hpp"
#include "pattern/hex_string.hpp"
#include "scan/scan_file.hpp"

namespace dapt {

// A scan's working storage; one per thread that scans.
struct HexScratch {
  HexMatcher matcher;          // matches that may pass the limit
  HexBits bits;                // the others
  std::uint64_t prepared = 0;  // the id of the string `matcher` is sized for
  std::array<std::uint16_t, 2 * SCAN_BUFFER_SIZE> lengths{};
};

// Scans `fd` from its current position to its end through `buffer`, which
// holds at least 2 * SCAN_BUFFER_SIZE bytes.
ScanResult scan_hex_file(int fd, const HexString& hex, HexScratch& scratch,
                         std::span<std::uint8_t> buffer, MatchSink& sink);

// Scans the part `range` of the regular file `fd` (see scan_file_range).
ScanResult scan_hex_file_range(int fd, const HexString& hex, HexScratch& scratch,
                               std::span<std::uint8_t> buffer, MatchSink& sink,
                               const ScanRange& range);

}  // namespace dapt
