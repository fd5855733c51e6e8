/*
 * Gives each thread up to two set scratches, told apart by tag types, and picks one by a
 * per-thread flag.
 */
#include "search/thread_set.hpp"

#include "platform/process.hpp"

namespace dapt {
namespace {

struct ThreadSetUse;
struct HeldSetUse;
thread_local bool held = false;

}  // namespace

SetScratch& thread_set_scratch() {
  return platform::thread_own<SetScratch, ThreadSetUse>();
}

SetScratchHold::SetScratchHold() {
  held = true;
}

SetScratchHold::~SetScratchHold() {
  // Cleared outright, not counted down, so holds on one thread must not nest.
  held = false;
}

SetScratch& chunk_set_scratch() {
  return held ? platform::thread_own<SetScratch, HeldSetUse>() : thread_set_scratch();
}

}  // namespace dapt
