// Process-wide services: signal dispositions at start and the final exit.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <new>
#include <thread>

namespace dapt::platform {

// Pauses a thread spins, calling spin_pause, before it sleeps on a wait that
// is usually over within microseconds (some tens of microseconds in all).
inline constexpr int SPIN_WAIT_ROUNDS = 2000;

// A hint to the processor inside a short spin-wait loop.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// A bounded queue's low-water mark: a producer or helper that waited for
// room is woken once the queue has drained to it, not for every entry.
constexpr std::size_t low_water_mark(std::size_t capacity) {
  const std::size_t quarter = capacity / 4;
  return capacity - (quarter > 0 ? quarter : 1);
}

// The processors this process may run on (at least 1): its affinity mask,
// or the hardware's count when that cannot be read.
int usable_processors();

// Starts a thread running `run(context)`, with a stack of THREAD_STACK_SIZE;
// false when the system gives none (too many threads, no memory for its
// stack). A thread that is started must be joined with join_thread.
inline constexpr std::size_t THREAD_STACK_SIZE = std::size_t{2} << 20;
bool start_thread(pthread_t& thread, void* (*run)(void*), void* context);
void join_thread(pthread_t thread);

// Storage of `size` bytes mapped from the system, zeroed and touched only
// as it is used, and given back whole by unmap_storage: memory that comes
// and goes with a pool is never kept by the allocator of the thread that
// made the pool. nullptr when the system has none.
void* map_storage(std::size_t size);
void unmap_storage(void* storage, std::size_t size);

// Ends the run with "DAPT: out of memory" and status 1: storage that the
// run cannot go on without could not be had.
[[noreturn]] void out_of_memory();

// Makes whatever the runtime would end the process on (an allocation that
// fails outside the paths that cope with it) end it as out_of_memory does,
// not by an abort.
void end_runtime_failures_quietly();

// The calling thread's own T, value-initialised at its first use and kept
// for the thread's life: pool threads are kept for the run, and nothing
// is left for the thread's end to run (its registration is an allocation
// that may fail). Tag tells apart storage of one type kept for different
// uses. Ends the run by out_of_memory when it cannot be made.
template <typename T, typename Tag = T>
T& thread_own() {
  thread_local T* own = nullptr;
  if (own == nullptr) {
    own = new (std::nothrow) T();
    if (own == nullptr) out_of_memory();
  }
  return *own;
}

// Sets the signals up whatever the parent left them at: SIGINT (the break
// key) and SIGTERM end a long scan at once, after writing out the report
// lines already found, and the process then ends by that signal; SIGPIPE
// gets its default action, so a closed pipe on standard output ends the
// tool quietly.
void restore_default_signals();

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread
// it starts from now on; they wait until watch_end_signals takes them.
void hold_end_signals();

// Takes SIGINT and SIGTERM over for a run with threads: they are held (as
// hold_end_signals does) and a watcher thread waits for them. On the first, the watcher runs the
// handler set with set_end_signal_handler, or, when none is set, writes out
// the committed standard output and ends the process by the signal; a
// second signal ends the process at once. Hold the signals before starting
// any other thread; later calls do nothing.
void watch_end_signals();

// What the watcher runs on the first SIGINT or SIGTERM. `end_run` ends the
// process (by platform::end_by_signal) and does not return.
class EndSignalHandler {
 public:
  virtual void end_run(int number) = 0;

 protected:
  EndSignalHandler() = default;
  EndSignalHandler(const EndSignalHandler&) = default;
  EndSignalHandler& operator=(const EndSignalHandler&) = default;
  ~EndSignalHandler() = default;
};

// Sets (or, with nullptr, clears) the watcher's handler and returns the one
// it replaces, so that a handler set inside another's run can put that one
// back. Waits while the watcher is running the old one, which ends the
// process.
EndSignalHandler* set_end_signal_handler(EndSignalHandler* handler);

// Fills each of descriptors 0, 1 and 2 that the parent left closed with
// /dev/null opened the wrong way round: no file the tool opens later can
// take its place, and reading standard input or writing standard output or
// error then fails with EBADF, as on the closed descriptor (as does reading
// a name of closed standard input, /dev/stdin: see open_for_reading). Call
// it first.
void hold_standard_descriptors();

// Ends the process with `status` without running further cleanup. Callers
// flush standard output first.
[[noreturn]] void exit_process(int status);

// Raises the soft limit on open files to the hard limit. A tree walk keeps
// one directory open per level that still has entries to visit.
void raise_open_file_limit();

// The soft limit on open files (a large number when there is none).
std::size_t open_file_limit();

// The descriptors open now: counted one by one below 1024 and below
// `limit`, and taken as the lowest free one beyond (a process with a high
// limit does not miss a few).
std::size_t open_descriptor_count(std::size_t limit);

// Grows the process's descriptor table to hold `count` descriptors (at most
// the soft limit) now. Call it while the process has one thread: the kernel
// grows the table of a process with several by waiting for every processor
// (tens of milliseconds, during which no thread of it can open a file).
void reserve_descriptors(int count);

}  // namespace dapt::platform
