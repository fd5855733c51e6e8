// The run's threads, each started once and kept: a pool's workers are
// threads of the crew, lent for as long as the pool runs and parked when it
// ends, so that a run which makes many pools (one for every big file split
// among many files) starts no thread for each, and a thread keeps its
// allocator's arena and its scan buffers from one pool to the next.
//
// A thread the system will not give (too many threads, no memory for a
// stack) is left out: the caller runs with the threads it got.
#pragma once

namespace dapt::work {

// Threads the crew holds at most: the workers of two pools at their most
// (one inside a job of the other), and a few more.
inline constexpr int CREW_SIZE = 2 * 256 + 8;

using CrewTask = void (*)(void* context, int index);

// Runs task(context, i) for i from 0 on, `count` of them at most, each on
// a thread of its own: parked threads first, then new ones while the system
// gives them. Returns how many run (tasks 0 to the result less one).
int crew_run(CrewTask task, void* context, int count);

// Waits until every task run with `context` has returned.
void crew_wait(const void* context);

// Threads the crew has started since the process began.
int crew_threads_started();

}  // namespace dapt::work
