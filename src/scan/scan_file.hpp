// One buffered pass over an open file: tries the pattern at every candidate
// position, hands each match to a sink and counts the matches.
//
// The buffer is fixed storage owned by the caller (a ScanBuffer in the tool;
// tests pass smaller ones). A candidate at file offset p is tried with limit
// min(W, bytes left in the file from p), where W is the window, capped at
// SCAN_BUFFER_SIZE and at the buffer's size, so a candidate never waits for
// more bytes than the buffer holds. Matches never overlap: after a match the
// next candidate is the byte after it. The file is read front to back, one
// read of at most SCAN_BUFFER_SIZE bytes at a time; after each read every
// candidate whose window has arrived is tried before the next read, so
// slow input is searched as it comes. The end of the file is a read that
// returns nothing, or, in a regular file the caller vouches for
// (InputStart::short_read_ends) and whose size it knows, one that returns
// fewer bytes than it asked for and reaches that size.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "scan/scan_plan.hpp"

namespace dapt {

// The longest window, and the most bytes one read asks for.
inline constexpr std::size_t SCAN_BUFFER_SIZE = 10240;

// Room for a whole window and one more block behind it: after a refill the
// scan always has at least a block of candidates to try, so even the widest
// window moves on a block at a time, never a byte at a time.
struct alignas(64) ScanBuffer {
  std::array<std::uint8_t, 2 * SCAN_BUFFER_SIZE> bytes;
};

// Receives the matches of a scan: of one pattern, or of a set of
// sequences (/P), whose matches carry the sequence's number (0 for one
// pattern). Each call returns false to stop the scan (for example when
// standard output has failed).
class MatchSink {
 public:
  MatchSink() = default;
  // A sink that shows the bytes around its matches asks for `held`. Of a
  // set's scan it asks, too, for `after` bytes past each match's end to
  // have arrived (or the input to have ended) when the match is reported;
  // with `row` > 1, up to the end of the row of `row` bytes (from a
  // multiple of `row`) those bytes end in.
  explicit MatchSink(bool wants_bytes, std::size_t after = 0, std::size_t row = 1)
      : wants_bytes_(wants_bytes), after_(after), row_(row) {}
  MatchSink(const MatchSink&) = delete;
  MatchSink& operator=(const MatchSink&) = delete;

  // One match of sequence `sequence`: its file offset and the bytes it
  // covers.
  virtual bool match(std::uint64_t offset, std::uint32_t sequence, const std::uint8_t* bytes,
                     std::size_t count) = 0;
  // `count` back-to-back matches of one pattern, of `length` bytes each,
  // the first at `offset` and `bytes`: the same as `count` calls of
  // `match` (which is what it does unless a sink writes them faster).
  virtual bool match_run(std::uint64_t offset, const std::uint8_t* bytes, std::size_t length,
                         std::size_t count);
  // Called before every read of the file after the first, when the scan
  // has tried every candidate it can with the bytes it holds (the read may
  // wait for slow input: a sink that buffers can write out what it has).
  virtual bool wait();
  // Only for a sink that asked for it: called before each read after the
  // first (before `wait`), and once when the input ends or a read fails
  // (`end`), with the bytes the scan holds, [offset, offset + count) of the
  // input. No later match starts before offset + done: the scan may drop
  // the first `done` bytes before the next call. The bytes from there on
  // stay in place before the bytes of each match reported until the next
  // call, so a sink may read back from a match's bytes to that point. A
  // set's scan calls it after each read as well, before the matches the
  // bytes read let it decide.
  virtual bool held(std::uint64_t offset, const std::uint8_t* bytes, std::size_t done,
                    std::size_t count, bool end);
  bool wants_bytes() const { return wants_bytes_; }
  std::size_t bytes_after() const { return after_; }
  std::size_t after_row() const { return row_; }
  // Before the scan, when it is of a part of the input only (/B): its
  // first byte is at `offset`, and no byte before it is held.
  virtual void starts_at(std::uint64_t /*offset*/) {}
  // True while a sink that asked for the bytes still waits for some to
  // finish what it was given (the context after a match).
  virtual bool waiting() const { return false; }
  // `count` matches of `sequence` found and shown elsewhere (a file split
  // between workers), for a sink that counts them; false to stop.
  virtual bool tally(std::uint32_t /*sequence*/, std::uint64_t /*count*/) { return true; }

 protected:
  ~MatchSink() = default;

 private:
  bool wants_bytes_ = false;
  std::size_t after_ = 0;
  std::size_t row_ = 1;
};

enum class ScanStatus {
  done,         // the whole file was scanned
  read_failed,  // a read failed; `error` holds errno
  stopped,      // the sink asked to stop
};

struct ScanResult {
  std::uint64_t occurrence_count = 0;
  ScanStatus status = ScanStatus::done;
  int error = 0;
  // The first candidate not tried (after the last match, or where the
  // scan stopped), as a file offset: where a scan of what follows starts.
  std::uint64_t next = 0;
};

// A part of a file, read by offset (so that several threads can each
// search one): the candidates from `from` up to before `stop`, with the
// bytes after `stop` that their windows take. The candidates are tried as a
// whole-file scan that reached `from` as its next candidate tries them.
//
// A range may also end the input early and keep only some candidates: no
// byte at or after `end` is read, so no match passes it (/En); a candidate
// is tried only at a file offset that is a multiple of `align` (/An), the
// others passed over as if they could not match, so that after a match the
// next candidate is the first such offset at or after its end. Input that
// cannot be read by offset (a pipe) is read `in_order` from the
// descriptor's position, which the caller has brought to `from`.
struct ScanRange {
  std::uint64_t from = 0;
  std::uint64_t stop = UINT64_MAX;  // UINT64_MAX: to the end of the file
  std::uint64_t end = UINT64_MAX;   // UINT64_MAX: the file's own end
  std::uint64_t align = 1;          // 1: every offset is a candidate
  bool in_order = false;            // read(2) in place of pread
};

// What the caller knows of the input of a whole-file scan before it starts.
struct InputStart {
  // The bytes of the first read, already at the front of the buffer (at
  // most SCAN_BUFFER_SIZE; -1: nothing read yet).
  std::ptrdiff_t first_read = -1;
  // A regular file whose reads give fewer bytes than asked only at its end
  // (platform::short_reads_end_files): such a read, once the bytes reach
  // `known_size`, ends the scan without a read more to see the end. With
  // the size not known (0) a read more is made: a short read may be the
  // bytes before a fault that the next read reports.
  bool short_read_ends = false;
  std::uint64_t known_size = 0;
};

// Scans `fd` from its current position to its end through `buffer`, with
// the plan of the run and the calling thread's scratch.
ScanResult scan_file(int fd, const ScanPlan& plan, ScanScratch& scratch,
                     std::span<std::uint8_t> buffer, MatchSink& sink, const InputStart& start = {});

// Scans the part `range` of the regular file `fd`, with pread: the file's
// position is neither used nor moved.
ScanResult scan_file_range(int fd, const ScanPlan& plan, ScanScratch& scratch,
                           std::span<std::uint8_t> buffer, MatchSink& sink, const ScanRange& range);

}  // namespace dapt
