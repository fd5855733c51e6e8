// The many-files mode: every file of a tree (/S) or a list (/F, /F0),
// searched by a pool of workers, reported in a fixed order with each line
// led by the file's name. A big regular file is searched in one pass, a
// piece at a time, until everything before it is written out; the rest of
// it is then split between workers of its own (one for each 2 MiB, as many
// again at most, threads the run keeps) that write its lines straight out,
// while the others go on with the files after it. Workers the system will
// not give leave the run with fewer, or with one.
#pragma once

#include <cstddef>

#include "cli/settings.hpp"
#include "pattern/hex_string.hpp"
#include "scan/scan_plan.hpp"
#include "search/search_item.hpp"
#include "walk/file_source.hpp"
#include "work/pool.hpp"

namespace dapt {

inline constexpr int MAX_WORKER_COUNT = work::MAX_WORKERS;

// Jobs the run hands out and has not written out yet: the walk waits beyond
// it. A big file holds its job until its turn has come and its split is
// done, while the other workers go on through the files after it; with a
// cluster of big files in a tree (a folder of large programs), a queue of
// half this filled behind them and left the walk and the workers waiting.
// Each entry costs some 150 bytes (the pool's slot and the item).
inline constexpr std::size_t MANY_FILES_QUEUE = 32768;

// The workers /Jn asks for (`given`), or one per processor this process
// may use (0), at most MAX_WORKER_COUNT.
int worker_count(int given);

// True when the settings ask for the many-files mode: /S, /F, /F0, /L or /L0.
bool many_files_mode(const Settings& settings);

// Checks the file argument (the root or the list) and gets `source` ready;
// false after reporting why it cannot be used.
bool start_many_files(walk::FileSource& source, const Settings& settings);

// Gets `source` ready for the run: the many-files mode's root or list, or
// the one file (nothing to do for standard input, "-"); false after
// reporting why it cannot be used.
bool start_file_source(walk::FileSource& source, const Settings& settings);

// A set of sequences (/P) and its names, for a run that searches for them.
struct SetRun {
  const SequenceSet* set = nullptr;
  SetNames names;
  std::uint64_t count = 0;  // sequences in the set
  // A set of one plain sequence: its plan, which the one-pattern scan
  // follows in place of the set's (the same matches, less work each);
  // null for any other set.
  const ScanPlan* plan = nullptr;
};

// The summary of a set's run: among many files (`many`), `files_matched`
// of `files_searched` files; otherwise of the one file.
void report_set_summary(const SetRun& set, std::uint64_t occurrences, bool many,
                        std::uint64_t files_matched, std::uint64_t files_searched);

// Searches every file of `source` with `plan`, writing what the settings'
// form asks for, shown as they say (/Cn, colour). Every diagnostic and the
// summary are reported here. With `hex` (/X), the files are scanned for it
// instead. With `set` (/P), the files are scanned for its sequences.
RunEnd run_many_files(walk::FileSource& source, const Settings& settings, const ScanPlan& plan,
                      const HexString* hex = nullptr, const SetRun* set = nullptr);

}  // namespace dapt
