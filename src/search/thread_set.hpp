// A thread's one set scratch (scan/set_scan.hpp: 8 bytes and a bit a
// sequence, the filter's scratch), shared by the one pass of the items the
// thread searches and the chunks of a split it works on. An item holds it
// from its first scan to its result (its pieces before a split, and what
// matched, live there); a chunk run on that thread meanwhile takes a
// scratch of its own.
#pragma once

#include "scan/set_scan.hpp"

namespace dapt {

// The calling thread's set scratch, made on first use.
SetScratch& thread_set_scratch();

// While one lives, an item search on this thread holds its set scratch.
class SetScratchHold {
 public:
  SetScratchHold();
  ~SetScratchHold();
  SetScratchHold(const SetScratchHold&) = delete;
  SetScratchHold& operator=(const SetScratchHold&) = delete;
};

// The scratch for a chunk's scan on this thread: the thread's one, or,
// while an item holds that, another made on first use.
SetScratch& chunk_set_scratch();

}  // namespace dapt
