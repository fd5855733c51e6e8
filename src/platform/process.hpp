// Process-wide services: signal dispositions at start and the final exit.
#pragma once

#include <cstddef>
#include <thread>

namespace dapt::platform {

// A hint to the processor inside a short spin-wait loop.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// Sets the signals up whatever the parent left them at: SIGINT (the break
// key) and SIGTERM end a long scan at once, after writing out the report
// lines already found, and the process then ends by that signal; SIGPIPE
// gets its default action, so a closed pipe on standard output ends the
// tool quietly.
void restore_default_signals();

// Fills each of descriptors 0, 1 and 2 that the parent left closed with
// /dev/null opened the wrong way round: no file the tool opens later can
// take its place, and reading standard input or writing standard output or
// error then fails with EBADF, as on the closed descriptor. Call it first.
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
