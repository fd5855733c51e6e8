// What standard output gets in place of the report lines, and how much of
// each file is searched.
#pragma once

#include <cstdint>

namespace dapt {

struct OutputForm {
  bool counts = false;      // /N: a count per file
  bool json = false;        // /O: JSON Lines
  std::uint64_t limit = 0;  // /Mn: each file's search stops after n matches; 0: none
  // The part of each file searched: its candidates from `first` (/Bn), no
  // byte read from `end` on (/En), matches only at multiples of `align`
  // (/An). Offsets stay the file's.
  std::uint64_t first = 0;
  std::uint64_t end = UINT64_MAX;
  std::uint64_t align = 1;
  bool placed() const { return first != 0 || end != UINT64_MAX || align > 1; }
};

}  // namespace dapt
