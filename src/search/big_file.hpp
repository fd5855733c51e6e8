// One big regular file searched by several workers at once, with the
// output of the one front-to-back scan.
//
// The file is cut into chunks of candidates, each a job of a worker pool,
// so the lines come out in chunk order through the pool's fixed rings. A
// chunk's true first candidate depends on where the last match of the
// chunk before it ended (a match may run past the seam), so a chunk's own
// scan from its first byte is a guess. The guess keeps no line for the
// candidates of the chunk's first `repair` bytes: the scan of the chunk
// before goes on over them, and hands on the first candidate it reaches at
// or after the end of them. When the guess reached that very candidate,
// the two scans agree from there on and the guess's lines are true;
// otherwise (data where the guess never lines up, such as `41` repeated
// searched for `4141`) they are dropped and the chunk is scanned again
// from the candidate handed on. Until then the guess's lines wait in its
// worker's ring, never written; a guess that fills the ring waits. What a
// chunk hands on holds once the chunk is known true, so the seams are
// settled as a chain, in order, by whichever thread finds the next one
// known: a run of guesses that line up settles at once.
//
// A set's scan stands at a seam where each of its sequences' last match
// ended: the guess is true when, at the end of the repaired start, the same
// sequences' last matches end past it at the same places as the true
// scan's (the other sequences' matches end before it and no longer count).
//
// What a kept match becomes (a report line, a JSON line, rows of context,
// nothing but its count) is the ChunkOutput's, see chunk_output.hpp; with a
// limit (/Mn) the true count before each chunk is handed on at the seam
// too, and the chunk that holds the last wanted match ends the search.
//
// A chunk's scan that finds the file ended, or a read that fails, ends the
// output there: the chunks after it give nothing, as the one scan would
// have stopped there. The last chunk reads to the end of the file, however
// far it has grown.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "pattern/hex_string.hpp"
#include "scan/scan_file.hpp"
#include "scan/scan_plan.hpp"
#include "scan/set_scan.hpp"

namespace dapt {

class ChunkOutput;
namespace work {
struct Pool;
}  // namespace work

// The lanes and the storage of every split of a run among many files, made
// once: a split's chunks are searched by the file's own worker and by the
// workers of the run's pool that have nothing else to do, so that no more
// threads search at once than the run has workers.
struct SplitPool;

// For the run's pool `helped_by`, of `workers` (2 or more); nullptr when
// its storage cannot be had (each split then makes a pool of its own).
SplitPool* start_split_pool(work::Pool& helped_by, int workers);
// After the run's pool is finished.
void end_split_pool(SplitPool* split);
// A worker of the run's pool with nothing else to do searches chunks of
// the split under way, if there is one: true when it searched some.
bool help_split(SplitPool& split);

// A regular file at least this big is split (with more than one worker).
inline constexpr std::uint64_t BIG_FILE_MIN = std::uint64_t{8} << 20;

struct BigFileSearch {
  int fd = -1;
  std::uint64_t size = 0;  // as looked at before the search: it sets the chunks
  int workers = 2;
  // The first candidate: a scan of the file before it (in one pass) ended
  // there. The output of what lies before it is not the search's.
  std::uint64_t start = 0;
  // No byte from `end` on is read (/En); matches start only at multiples
  // of `align` (/An).
  std::uint64_t end = UINT64_MAX;
  std::uint64_t align = 1;
  const ScanPlan* plan = nullptr;
  const HexString* hex = nullptr;  // /X's block pass, when the plan cannot take the sequence
  // /P: the set searched in place of the plan, and for each of its
  // sequences the count of its matches kept, added to as chunks are kept.
  const SequenceSet* set = nullptr;
  std::atomic<std::uint64_t>* sequence_counts = nullptr;
  // Where the set's scan stood at `start`: the sequences whose last match
  // ends past it, and where (see set_state_at).
  std::span<const SetBlocking> set_start;
  int output_fd = 1;
  // What the kept matches become; nullptr: the report lines of the one file.
  const ChunkOutput* output = nullptr;
  // The run's lanes (the output is then standard output); nullptr: the
  // search starts a pool of its own, on threads lent by the crew.
  SplitPool* shared = nullptr;
  // /Mn: the search stops after the n-th match; 0: none.
  std::uint64_t limit = 0;
  // Bytes of candidates per chunk, and those of a chunk's start that the
  // chunk before scans; 0: chosen for the size, the workers and the window.
  std::uint64_t chunk_size = 0;
  std::uint64_t repair_size = 0;
};

struct BigFileResult {
  std::uint64_t occurrence_count = 0;
  ScanStatus status = ScanStatus::done;
  int error = 0;              // a failed read's errno
  int write_error = 0;        // errno of a failed write to the output
  bool start_failed = false;  // the workers could not be started; nothing was read
};

// True when a regular file of `size` bytes is searched in chunks by `workers`.
bool split_big_file(std::uint64_t size, int workers);

// Bytes of a split file per worker: a split of few bytes costs more in
// hand-offs and guesses than more workers win.
inline constexpr std::uint64_t SPLIT_WORKER_SHARE = std::uint64_t{2} << 20;

// The workers that split `size` bytes, of `workers` at most: one for each
// SPLIT_WORKER_SHARE, and two at least.
int split_workers(std::uint64_t size, int workers);

// Searches the file in chunks and writes the output of its matches to
// `output_fd` in order; the output and the count are those of one scan
// with /J1.
BigFileResult search_big_file(const BigFileSearch& search);

}  // namespace dapt
