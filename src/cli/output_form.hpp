// What standard output gets in place of the report lines, and how much of
// each file is searched.
#pragma once

#include <cstdint>

namespace dapt {

struct OutputForm {
  bool counts = false;      // /N: a count per file
  bool json = false;        // /O: JSON Lines
  std::uint64_t limit = 0;  // /Mn: each file's search stops after n matches; 0: none
};

}  // namespace dapt
