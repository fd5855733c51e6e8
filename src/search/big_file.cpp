#include "search/big_file.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "platform/file.hpp"
#include "platform/process.hpp"
#include "print/chunk_output.hpp"
#include "print/print_match.hpp"
#include "scan/hex_scan.hpp"
#include "search/thread_set.hpp"
#include "work/pool.hpp"

namespace dapt {
namespace {

// Each pool thread scans through its own buffer and scratch, made on first
// use: a thread's static storage is cleared when it starts, so storage held
// there would be resident in every thread of every pool.
struct ChunkUse;
ScanBuffer& chunk_buffer() {
  return platform::thread_own<ScanBuffer, ChunkUse>();
}
ScanScratch& chunk_scratch() {
  return platform::thread_own<ScanScratch, ChunkUse>();
}
HexScratch& chunk_hex_scratch() {
  return platform::thread_own<HexScratch, ChunkUse>();
}

// A thread's storage for the chunks of a set: the scratch its scan takes
// (the thread's one, thread_set.hpp), where a guess stands at the end of
// the repaired start, a state to start from or to hand on, and the matches
// of the scan in hand not yet added to the run's counts, by sequence. The
// chunk sinks of a thread take the tally in turn: each is added or dropped
// before the next one's scan begins.
//
// The tally holds only the sequences matched in the chunk, a few as a
// rule: a table of them at most half full, 16 bytes or less for each; when
// they are more than one in TALLY_DENSE_SHARE of the set, a count of 4
// bytes for every sequence. A count that would pass 32 bits goes on in a
// list of its own.
struct SetTally {
  std::uint32_t sequence = 0;
  std::uint32_t count = 0;
};
constexpr std::uint32_t NO_TALLY = UINT32_MAX;
constexpr std::size_t LEAST_TALLIES = 64;
constexpr std::size_t TALLY_DENSE_SHARE = 8;
struct SetChunkState {
  SetScratch* scratch = nullptr;
  std::vector<SetBlocking> guess;
  std::vector<SetBlocking> state;
  std::vector<SetTally> table;
  std::size_t tallied = 0;            // sequences in the table
  std::vector<std::uint32_t> counts;  // by sequence, once the table gives way
  std::vector<SetTally> spilled;      // counts past 32 bits, 2^32 - 1 at a time
  std::size_t sequences = 0;

  void start(std::size_t sequence_count) {
    if (sequences != sequence_count) {
      sequences = sequence_count;
      std::vector<std::uint32_t>().swap(counts);
      table.assign(LEAST_TALLIES, SetTally{NO_TALLY, 0});
      tallied = 0;
    }
    drop_tally();
  }
  void tally(std::uint32_t sequence, std::uint64_t count) {
    while (count != 0) {
      std::uint32_t& kept = count_of(sequence);
      const std::uint64_t added = std::min<std::uint64_t>(count, UINT32_MAX - kept);
      kept += static_cast<std::uint32_t>(added);
      count -= added;
      if (count != 0) {
        spilled.push_back({sequence, kept});
        kept = 0;
      }
    }
  }
  // Calls add(sequence, count) for each count held.
  template <typename Add>
  void for_each(Add add) const {
    for (std::size_t s = 0; s < counts.size(); ++s) {
      if (counts[s] != 0) add(static_cast<std::uint32_t>(s), std::uint64_t{counts[s]});
    }
    for (const SetTally& entry : table) {
      if (entry.sequence != NO_TALLY) add(entry.sequence, std::uint64_t{entry.count});
    }
    for (const SetTally& entry : spilled) add(entry.sequence, std::uint64_t{entry.count});
  }
  void drop_tally() {
    std::fill(counts.begin(), counts.end(), 0);
    if (tallied != 0) std::fill(table.begin(), table.end(), SetTally{NO_TALLY, 0});
    tallied = 0;
    spilled.clear();
  }

 private:
  static std::size_t slot(std::uint32_t s, std::size_t mask) {
    return static_cast<std::size_t>((std::uint64_t{s} * 0x9E3779B97F4A7C15u) >> 32) & mask;
  }
  std::uint32_t& count_of(std::uint32_t sequence) {
    if (!counts.empty()) return counts[sequence];
    std::size_t mask = table.size() - 1;
    std::size_t i = slot(sequence, mask);
    while (table[i].sequence != NO_TALLY && table[i].sequence != sequence) i = (i + 1) & mask;
    if (table[i].sequence == sequence) return table[i].count;
    if (2 * (tallied + 1) > table.size()) {
      grow();
      return count_of(sequence);
    }
    table[i].sequence = sequence;
    ++tallied;
    return table[i].count;
  }
  // The table doubles, or gives way to a count for every sequence.
  void grow() {
    const bool dense = table.size() > sequences / TALLY_DENSE_SHARE;
    std::vector<SetTally> old(dense ? LEAST_TALLIES : 2 * table.size(), SetTally{NO_TALLY, 0});
    old.swap(table);
    tallied = 0;
    if (dense) counts.assign(sequences, 0);
    for (const SetTally& entry : old) {
      if (entry.sequence != NO_TALLY) count_of(entry.sequence) = entry.count;
    }
  }
};
SetChunkState& chunk_set_state() {
  return platform::thread_own<SetChunkState>();
}

// Chunk sizes: each chunk's lines should fit in its worker's ring, so that
// its guess never waits for the seam; a chunk is sized from the lines per
// byte of the chunks done so far, between the least and the most.
constexpr std::uint64_t MIN_CHUNK = std::uint64_t{256} << 10;
// The share of a ring a chunk's lines are sized to: the ring also holds
// the lines of the worker's chunks before, until the chunks before those
// are done, and a guess that finds it full waits for its seam. With half a
// ring, the frequent 2-byte literal of the benchmarks ran at half the speed.
constexpr std::uint64_t RING_SHARE = 8;
constexpr std::uint64_t MAX_CHUNK = std::uint64_t{64} << 20;
// Chunks per worker at most: enough that a slow chunk does not hold the
// others up.
constexpr std::uint64_t CHUNKS_PER_WORKER = 4;
constexpr std::uint64_t MIN_REPAIR = 4096;
// After this many guesses in a row that did not line up, one chunk in
// PROBE_EVERY still guesses; a guess that lines up starts them all again.
constexpr int FAILURES_BEFORE_WAITING = 2;
constexpr std::uint64_t PROBE_EVERY = 32;
// After this many, the chunk that knows its start takes the rest of the file.
constexpr int FAILURES_BEFORE_ONE_PASS = 3;

// The most one reserve asks for (the longest JSON line with its context),
// and a worker's ring.
constexpr std::size_t AREA_SIZE = std::size_t{64} << 10;
static_assert(AREA_SIZE >= MAX_REPORT_LINE + 1 && AREA_SIZE >= 2 * CONTEXT_SPAN + 1024);
constexpr std::size_t WORKER_BUDGET = std::size_t{1} << 20;
static_assert(WORKER_BUDGET >= 2 * AREA_SIZE);
// Lines known true that the oldest chunk writes out at once.
constexpr std::size_t WRITE_OUT_SIZE = std::size_t{64} << 10;

// How long a waiting chunk sleeps before it looks whether the run stopped.
constexpr auto STOP_POLL = std::chrono::milliseconds(10);

// What the chunk before hands on at the seam.
struct Seam {
  std::mutex mutex;
  std::condition_variable settled_cv;
  std::atomic<bool> settled{false};
  // The first candidate the true scan reaches at or after the end of the
  // chunk's repaired start.
  std::uint64_t next = 0;
  // The file ended, a read failed, the last wanted match was found or the
  // run stopped before: nothing follows.
  bool ended = false;
  // The matches the true scan found before `next` (for /M).
  std::uint64_t before = 0;
  // A set's: where the true scan stands at the end of the repaired start.
  std::vector<SetBlocking> state;
};

// A chunk's candidates, [start, stop); the last one's stop is UINT64_MAX.
struct ChunkBounds {
  std::uint64_t start = 0;
  std::uint64_t stop = 0;
};

// What a chunk's scan, which goes on over the next chunk's repaired start,
// tells of the seam after it: the first candidate it reached at or after
// the end of that start, and whether it found the file ended (or a read
// failed). A guess's holds only when the guess lines up, which the chain
// tells from the guess's own first candidate after its repaired start, and
// (with /M) when the matches it holds are no more than the limit leaves.
struct ChunkReport {
  std::uint64_t chunk = UINT64_MAX;  // the chunk it is of
  bool guess = false;
  bool passed = false;           // the guess went past its repaired start
  std::uint64_t guess_next = 0;  // there, the guess's first candidate
  std::uint64_t next = 0;
  bool ended = false;
  // The true matches before `next`; of a guess, the matches it holds.
  std::uint64_t before = 0;
  // A set's: where the guess stood at the end of its own repaired start,
  // sorted by sequence (in place of `guess_next`), and where the scan
  // stands at the end of the next chunk's repaired start.
  std::vector<SetBlocking> guess_state{};
  std::vector<SetBlocking> state{};
};

struct Chunks {
  const BigFileSearch* search = nullptr;
  const ChunkOutput* output = nullptr;
  std::uint64_t repair_size = 0;
  // Per job in flight, by number: its seam and its bounds. The producer
  // sets a chunk's bounds when it hands out the chunk before, so that
  // chunk knows where the next one starts and ends. The split's own, or
  // the run's (SplitPool).
  Seam* seams = nullptr;
  ChunkBounds* bounds = nullptr;
  std::size_t slot_count = 0;
  // The pool's number of chunk 0's job.
  std::uint64_t first_job = 0;
  // Chunks whose bounds are set: a seam's slot is free for the chunk once
  // its bounds are.
  std::atomic<std::uint64_t> bounded{1};
  // The chain of seams, settled in order by whichever thread finds the
  // next one known: so the seams of chunks whose guesses line up settle at
  // once, one after another, without a thread woken for each.
  std::mutex chain_mutex;
  std::uint64_t next_seam = 1;     // guarded: the first seam not settled
  ChunkReport* reports = nullptr;  // guarded, by chunk in flight
  std::atomic<std::uint64_t> occurrences{0};
  // Lines' bytes and candidates' bytes of the chunks done, for the sizes.
  std::atomic<std::uint64_t> line_bytes{0};
  std::atomic<std::uint64_t> scanned_bytes{0};
  // Set by the one chunk whose lines end at a failed read.
  std::atomic<int> read_error{0};
  // The last wanted match (/M) was found: no more chunks are handed out.
  std::atomic<bool> limit_reached{false};
  // Guesses that did not line up since the last one that did.
  std::atomic<int> failing{0};

  Seam& seam(std::uint64_t chunk) const { return seams[chunk % slot_count]; }
  const ChunkBounds& of(std::uint64_t chunk) const { return bounds[chunk % slot_count]; }
  ChunkReport& chunk_report(std::uint64_t chunk) const { return reports[chunk % slot_count]; }
  bool last(std::uint64_t chunk) const { return of(chunk).stop == UINT64_MAX; }
  // The end of the candidates of the chunk's start that the chunk before scans.
  std::uint64_t repaired(std::uint64_t chunk) const {
    const ChunkBounds& b = of(chunk);
    return std::min(b.start + repair_size, b.stop);
  }
};

void settle(Seam& seam, std::uint64_t next, bool ended, std::uint64_t before = 0,
            const std::vector<SetBlocking>* state = nullptr) {
  const std::lock_guard lock(seam.mutex);
  seam.next = next;
  seam.ended = ended;
  seam.before = before;
  if (state != nullptr) seam.state.assign(state->begin(), state->end());
  seam.settled.store(true, std::memory_order_release);
  seam.settled_cv.notify_all();
}

// Settles every seam that is known, in order: the seam after a chunk is
// ended when the chunk's own seam is, is the chunk's report when the chunk
// is known true, and waits otherwise (for the chunk's report, or for the
// chunk scanned again after a guess that did not line up).
void advance_chain(Chunks& chunks) {
  const std::lock_guard lock(chunks.chain_mutex);
  for (;;) {
    const std::uint64_t after = chunks.next_seam;
    const std::uint64_t chunk = after - 1;
    if (after >= chunks.bounded.load(std::memory_order_acquire) || chunks.last(chunk)) return;
    const ChunkReport& report = chunks.chunk_report(chunk);
    const Seam& own = chunks.seam(chunk);
    if (chunk != 0 && own.ended) {
      settle(chunks.seam(after), 0, true);
    } else if (report.chunk != chunk) {
      return;
    } else if (!report.guess) {
      settle(chunks.seam(after), report.next, report.ended, report.before, &report.state);
    } else {
      // As the guess's sink decides it.
      const std::uint64_t limit = chunks.search->limit;
      if (!report.passed) return;
      if (chunks.search->set != nullptr ? report.guess_state != own.state
                                        : report.guess_next != own.next) {
        return;
      }
      if (limit != 0 && (own.before >= limit || report.before > limit - own.before)) return;
      const std::uint64_t before = own.before + report.before;
      settle(chunks.seam(after), report.next, report.ended || (limit != 0 && before >= limit),
             before, &report.state);
    }
    chunks.next_seam = after + 1;
  }
}

// A chunk's report of the seam after it; the chain goes on from there.
void report_seam(Chunks& chunks, std::uint64_t chunk, const ChunkReport& report) {
  if (chunks.last(chunk)) return;
  {
    const std::lock_guard lock(chunks.chain_mutex);
    chunks.chunk_report(chunk) = report;
    chunks.chunk_report(chunk).chunk = chunk;
  }
  advance_chain(chunks);
}

// Waits until the seam is settled; false when the run stopped first.
bool wait_settled(Seam& seam, const work::Worker& worker) {
  std::unique_lock lock(seam.mutex);
  while (!seam.settled.load(std::memory_order_relaxed)) {
    if (work::stopping(worker)) return false;
    seam.settled_cv.wait_for(lock, STOP_POLL);
  }
  return true;
}

enum class Verdict {
  open,   // the guess is not settled yet
  keep,   // the guess is the true scan
  redo,   // the guess never lined up: scan again from the seam's candidate
  ended,  // nothing of this chunk is reported
};

// Back-to-back matches of one sequence and length that a chunk holds
// before handing them on together, as one run.
struct HeldRun {
  std::uint64_t offset = 0;
  std::uint64_t end = 0;
  const std::uint8_t* bytes = nullptr;
  std::size_t length = 0;
  std::size_t count = 0;
  std::uint32_t sequence = 0;  // a set's

  // Whether matches of `length` bytes at `at` and `from` go on the run.
  bool goes_on(std::uint64_t at, std::uint32_t of, const std::uint8_t* from,
               std::size_t size) const {
    return count != 0 && of == sequence && size == length && at == end &&
           from == bytes + count * length;
  }
  void add(std::size_t matches) {
    count += matches;
    end += matches * length;
  }
  void start(std::uint64_t at, std::uint32_t of, const std::uint8_t* from, std::size_t size,
             std::size_t matches) {
    offset = at;
    end = at + matches * size;
    bytes = from;
    length = size;
    count = matches;
    sequence = of;
  }
};

// A chunk's kept matches, handed to the run's output. While it guesses,
// the matches of the candidates before `repaired` are left to the chunk
// before, and the output of the others is held in the worker's ring until
// the seam tells whether they are true.
//
// With a limit of n matches (/Mn) a sink keeps at most n, less those found
// before its start once that is known, and stops its scan at the last. A
// guess that lines up but holds more than the limit leaves is scanned
// again, as one that does not line up; a guess still going when a chunk
// before it found the last wanted match ends there.
class ChunkSink final : public MatchSink, private ChunkRing {
 public:
  ChunkSink(work::Worker& worker, const ChunkOutput& output, Seam* seam, std::uint64_t repaired,
            std::uint64_t limit, const std::atomic<bool>* limit_reached = nullptr)
      : ChunkRing(worker, AREA_SIZE, true),
        output_(output),
        limit_reached_(limit_reached),
        seam_(seam),
        repaired_(repaired),
        guess_next_(repaired),
        limit_(limit),
        left_(limit != 0 ? limit : UINT64_MAX) {}

  // Back-to-back matches of one sequence and length are handed on
  // together, as one run, when the next one breaks them or before the
  // scan's bytes move.
  bool match(std::uint64_t offset, std::uint32_t sequence, const std::uint8_t* bytes,
             std::size_t count) override {
    if (set_ != nullptr) note_blocking(offset, sequence, count);
    if (!take(offset, count)) return kept();
    if (reached()) return false;
    return hold(offset, sequence, bytes, count, 1);
  }

  bool match_run(std::uint64_t offset, const std::uint8_t* bytes, std::size_t length,
                 std::size_t count) override {
    // A guess takes its matches one by one until one lies past `repaired`
    // (those before it place the guess); from there on a run is taken whole,
    // as it is once the chunk is known true.
    for (; count != 0 && verdict_ == Verdict::open && !passed_; --count) {
      if (!match(offset, 0, bytes, length)) return false;
      offset += length;
      bytes += length;
    }
    if (count == 0) return true;
    if (!take(offset, length)) return kept();
    if (reached()) return false;
    count = static_cast<std::size_t>(std::min<std::uint64_t>(count, left_ - count_ - held_.count));
    return hold(offset, 0, bytes, length, count);
  }

  bool wait() override { return flush(); }

  // Hands on the run of matches held; false when the scan is to stop.
  bool flush() {
    if (held_.count == 0) return true;
    const std::size_t count = held_.count;
    held_.count = 0;
    // Counted first: the seam may be settled inside the output's reserve.
    count_ += count;
    if (set_ != nullptr) set_->tally(held_.sequence, count);
    if (!hand_on(count)) return stopped_by_ring();
    return wrote_out();
  }

  // The scan is over: the output's end of the chunk, unless it is dropped.
  bool end_scan() {
    if (!flush()) return false;
    if (!kept()) return true;
    return output_.end_chunk(*this) || stopped_by_ring();
  }

  // The guess's scan is over with `result`: settles it (waiting for the
  // seam). False when the run stopped.
  bool finish_guess(const ScanResult& result) {
    if (verdict_ != Verdict::open) return true;
    if (result.next >= repaired_) passed_ = true;
    return settle_guess();
  }

  Verdict verdict() const { return verdict_; }
  // What decides the guess, with the seam.
  bool passed() const { return passed_; }
  std::uint64_t guess_next() const { return guess_next_; }
  // A redo because the guess held more matches than the limit left.
  bool lined_up() const { return lined_up_; }
  // The guess ended because a chunk before found the last wanted match,
  // perhaps before its seam was settled.
  bool cut() const { return cut_; }
  // Matches kept, and the bytes of their output.
  std::uint64_t count() const { return count_ + held_.count; }
  std::uint64_t line_bytes() const { return committed(); }
  // The sink's matches are true, after `before` true ones.
  void trust(std::uint64_t before) {
    verdict_ = Verdict::keep;
    set_guessing(false);
    if (limit_ != 0) left_ = limit_ - std::min(before, limit_);
  }
  // The last match the limit allows is kept.
  bool reached() const { return count_ + held_.count >= left_; }
  // The scan is of a set's sequences, with the thread's `state`.
  void for_set(SetChunkState& state) {
    set_ = &state;
    set_->guess.clear();
  }

 private:
  // The sink's matches are kept, as far as is known: true, or a guess not
  // settled yet.
  bool kept() const { return verdict_ == Verdict::open || verdict_ == Verdict::keep; }

  // Notes a set's match that is one of its guess's last matches before the
  // end of the repaired start, where it still blocks its sequence.
  void note_blocking(std::uint64_t offset, std::uint32_t sequence, std::size_t count) {
    if (verdict_ == Verdict::open && offset < repaired_ && offset + count > repaired_) {
      set_->guess.push_back({sequence, offset + count});
    }
  }

  // Whether a match of the scan is to be kept (as far as is known); false
  // for one the chunk before reports, or when the guess was dropped.
  bool take(std::uint64_t offset, std::size_t count) {
    if (verdict_ != Verdict::open) return verdict_ == Verdict::keep;
    // Set only once every chunk before this one is done.
    if (limit_reached_ != nullptr && limit_reached_->load(std::memory_order_relaxed)) {
      cut_ = true;
      return stop();
    }
    if (offset < repaired_) {
      guess_next_ = std::max(guess_next_, offset + count);
      return false;
    }
    passed_ = true;
    if (seam_->settled.load(std::memory_order_acquire)) decide();
    return kept();
  }

  // Adds `matches` back-to-back matches of `length` bytes from `offset` to
  // the run held, or hands that run on and starts another with them; false
  // when the scan is to stop.
  bool hold(std::uint64_t offset, std::uint32_t sequence, const std::uint8_t* bytes,
            std::size_t length, std::size_t matches) {
    if (held_.goes_on(offset, sequence, bytes, length)) {
      held_.add(matches);
      return !reached();
    }
    if (!flush()) return false;
    held_.start(offset, sequence, bytes, length, matches);
    return !reached();
  }

  // The output's lines for the `count` matches of the run held; false when
  // it could not reserve.
  bool hand_on(std::size_t count) {
    const ChunkMatch first{held_.offset, held_.bytes, held_.length, held_.sequence};
    if (count == 1) return output_.match(*this, first);
    if (set_ != nullptr) return output_.set_run(*this, first, count);
    return output_.match_run(*this, held_.offset, held_.bytes, held_.length, count);
  }

  // The output could not reserve: the guess was dropped, or the run stopped.
  bool stopped_by_ring() {
    if (kept()) return stop();
    return false;
  }

  // Known true and many: out as soon as this chunk is the oldest, so that
  // a pipe's reader drains them while the scan goes on.
  bool wrote_out() {
    if (verdict_ != Verdict::keep || committed() - written_ < WRITE_OUT_SIZE) return true;
    written_ = committed();
    return work::write_out(worker()) || stop();
  }

  // A reserve of the guess's output: where the ring is full of output not
  // known true, it waits for the seam.
  char* reserve_guessed(std::size_t size) override {
    work::Worker& ring = worker();
    if (verdict_ == Verdict::open && !work::has_room(ring, size) && !settle_guess()) {
      return nullptr;
    }
    if (verdict_ == Verdict::open) return work::reserve(ring, size);
    if (verdict_ != Verdict::keep) return nullptr;
    set_guessing(false);
    return work::reserve(ring, size);
  }

  // Waits for the seam and decides the guess; false (the guess ended) when
  // the run stopped first.
  bool settle_guess() {
    if (!wait_settled(*seam_, worker())) return stop();
    decide();
    return true;
  }

  // The seam is settled: the guess is true when it reached the candidate
  // the true scan reached, and holds no more than the limit leaves.
  void decide() {
    if (seam_->ended) {
      verdict_ = Verdict::ended;
    } else if (passed_ && lines_up()) {
      lined_up_ = true;
      const std::uint64_t before = seam_->before;
      if (limit_ == 0 || (before < limit_ && count() <= limit_ - before)) {
        verdict_ = Verdict::keep;
        if (limit_ != 0) left_ = limit_ - before;
        return;
      }
      verdict_ = Verdict::redo;
    } else {
      verdict_ = Verdict::redo;
    }
    forget_guess();
  }

  // The guess stands where the true scan stands at the end of the repaired
  // start: at the same first candidate past it, or for a set with the same
  // sequences blocked by last matches ending at the same places.
  bool lines_up() const {
    if (set_ == nullptr) return seam_->next == guess_next_;
    std::vector<SetBlocking>& guess = set_->guess;
    std::sort(guess.begin(), guess.end(),
              [](const SetBlocking& a, const SetBlocking& b) { return a.sequence < b.sequence; });
    return guess == seam_->state;
  }

  // The guess's output and its matches' tally are thrown away.
  void drop_guess() {
    work::drop_output(worker());
    if (set_ != nullptr) set_->drop_tally();
  }

  // A guess not kept: nothing of it counts, and the sink starts empty.
  void forget_guess() {
    drop_guess();
    count_ = 0;
    held_.count = 0;
    reset_committed();
    written_ = 0;
  }

  bool stop() {
    if (verdict_ == Verdict::open) drop_guess();
    verdict_ = Verdict::ended;
    held_.count = 0;
    return false;
  }

  const ChunkOutput& output_;
  const std::atomic<bool>* limit_reached_;  // the run's, for a guess with a limit
  Seam* seam_;
  SetChunkState* set_ = nullptr;
  std::uint64_t repaired_;
  std::uint64_t guess_next_;  // the guess's first candidate at or after `repaired_`
  bool passed_ = false;       // the guess's scan went past `repaired_`
  bool lined_up_ = false;
  bool cut_ = false;
  Verdict verdict_ = Verdict::open;
  std::uint64_t limit_;  // 0: none
  std::uint64_t left_;   // the most matches this sink keeps
  std::uint64_t count_ = 0;
  std::uint64_t written_ = 0;  // bytes committed up to the last write_out
  HeldRun held_;               // the matches not handed on yet
};

// Scans `range` into `sink`, then writes the lines it still holds.
ScanResult scan_range(const BigFileSearch& search, ChunkSink& sink, ScanRange range) {
  range.end = search.end;
  range.align = search.align;
  ScanResult result;
  if (search.set != nullptr) {
    SetChunkState& set = chunk_set_state();
    sink.for_set(set);
    result = scan_set_file_range(search.fd, *search.set, *set.scratch, chunk_buffer().bytes, sink,
                                 range);
  } else if (search.hex != nullptr) {
    result = scan_hex_file_range(search.fd, *search.hex, chunk_hex_scratch(), chunk_buffer().bytes,
                                 sink, range);
  } else {
    result = scan_file_range(search.fd, *search.plan, chunk_scratch(), chunk_buffer().bytes, sink,
                             range);
  }
  if (!sink.end_scan()) result.status = ScanStatus::stopped;
  return result;
}

// A failed read (or a stop) ends the output: the chunks after give nothing.
// A file found ended needs no word: the chunk after finds it ended too, or
// finds that it grew, as the one scan would have read it.
bool goes_on(const ScanResult& result) {
  return result.status == ScanStatus::done;
}

// Adds a scan's kept lines to the totals, and for the sizes the chunk's
// bytes (those of the last, however far it reads, do not count).
void add_lines(Chunks& chunks, std::uint64_t chunk, const ChunkSink& sink) {
  chunks.occurrences.fetch_add(sink.count(), std::memory_order_relaxed);
  chunks.line_bytes.fetch_add(sink.line_bytes(), std::memory_order_relaxed);
  if (chunks.search->set != nullptr) {
    SetChunkState& set = chunk_set_state();
    set.for_each([&chunks](std::uint32_t sequence, std::uint64_t count) {
      chunks.search->sequence_counts[sequence].fetch_add(count, std::memory_order_relaxed);
    });
    set.drop_tally();
  }
  if (chunks.last(chunk)) return;
  const ChunkBounds& bounds = chunks.of(chunk);
  chunks.scanned_bytes.fetch_add(bounds.stop - bounds.start, std::memory_order_relaxed);
}

// Fits the thread's set scratch to the search's set, no match yet; false
// when memory runs out.
bool start_set_chunk(const BigFileSearch& search) {
  if (search.set == nullptr) return true;
  SetChunkState& set = chunk_set_state();
  set.scratch = &chunk_set_scratch();
  set.start(search.set->sequences.size());
  return start_set_scan(*search.set, *set.scratch);
}

// The last wanted match is kept: no more chunks are handed out, and the
// guesses after stop (the seam after is reported ended). The one scan
// reads the bytes around that match before it ends, so a read that failed
// there fails the run, after the match's lines.
void end_at_limit(Chunks& chunks, const ScanResult& result) {
  chunks.limit_reached.store(true, std::memory_order_relaxed);
  const int error = chunks.output->context_error();
  if (result.status != ScanStatus::read_failed && error != 0) {
    chunks.read_error.store(error, std::memory_order_relaxed);
  }
}

// A scan's kept lines are true: they go to the totals, and the last wanted
// match or a failed read ends the run's lines there.
void count_true_lines(Chunks& chunks, std::uint64_t chunk, const ChunkSink& sink,
                      const ScanResult& result) {
  add_lines(chunks, chunk, sink);
  if (sink.reached()) end_at_limit(chunks, result);
  if (result.status == ScanStatus::read_failed) {
    chunks.read_error.store(result.error, std::memory_order_relaxed);
  }
}

// The lines of a chunk scanned from its true start, after `before` true
// matches, and the seam after it.
void finish_true(Chunks& chunks, std::uint64_t chunk, const ChunkSink& sink,
                 const ScanResult& result, std::uint64_t before, std::uint64_t end) {
  count_true_lines(chunks, chunk, sink, result);
  if (result.status != ScanStatus::stopped || sink.reached()) {
    ChunkReport report{.next = result.next,
                       .ended = !goes_on(result) || sink.reached(),
                       .before = before + sink.count()};
    if (chunks.search->set != nullptr && !chunks.last(chunk)) {
      set_state_at(*chunk_set_state().scratch, end, report.state);
    }
    report_seam(chunks, chunk, report);
  }
}

// The first chunk, whose start is the true one: scanned once, its lines
// true as they come.
void scan_first_chunk(Chunks& chunks, work::Worker& worker, const ChunkBounds& bounds,
                      std::uint64_t end) {
  const BigFileSearch& search = *chunks.search;
  if (!search.set_start.empty()) resume_set_scan(*chunk_set_state().scratch, search.set_start);
  ChunkSink sink(worker, *chunks.output, nullptr, 0, search.limit);
  sink.trust(0);
  finish_true(chunks, 0, sink, scan_range(search, sink, {bounds.start, end}), 0, end);
}

// What a guess that may still be kept tells of the seam after its chunk.
ChunkReport guess_report(const Chunks& chunks, std::uint64_t chunk, const ChunkSink& sink,
                         const ScanResult& result, std::uint64_t end, bool last) {
  ChunkReport report{.guess = true,
                     .passed = sink.passed() || result.next >= chunks.repaired(chunk),
                     .guess_next = sink.guess_next(),
                     .next = result.next,
                     .ended = !goes_on(result),
                     .before = sink.count()};
  if (chunks.search->set != nullptr) {
    SetChunkState& set = chunk_set_state();
    report.guess_state = set.guess;
    std::sort(report.guess_state.begin(), report.guess_state.end(),
              [](const SetBlocking& a, const SetBlocking& b) { return a.sequence < b.sequence; });
    if (!last) set_state_at(*set.scratch, end, report.state);
  }
  return report;
}

// Scans the chunk from its own first byte, its lines held until its seam
// tells whether they are true. Redo: they were not, and the chunk is to be
// scanned again from its seam; any other verdict leaves nothing more to do
// (the lines were kept, or nothing of the chunk is reported).
Verdict guess_chunk(Chunks& chunks, work::Worker& worker, std::uint64_t chunk,
                    const ChunkBounds& bounds, std::uint64_t end, bool last) {
  const BigFileSearch& search = *chunks.search;
  ChunkSink sink(worker, *chunks.output, &chunks.seam(chunk), chunks.repaired(chunk), search.limit,
                 search.limit != 0 ? &chunks.limit_reached : nullptr);
  const ScanResult result = scan_range(search, sink, {bounds.start, end});
  // A chunk before found the last wanted match: the chain ends the seam
  // after this one, as this one's is ended.
  if (sink.cut()) return Verdict::ended;
  Verdict verdict = sink.verdict();
  if (verdict == Verdict::open || verdict == Verdict::keep) {
    if (result.status == ScanStatus::stopped && !sink.reached()) return Verdict::ended;
    // The chain may settle the next seam before this thread is back.
    report_seam(chunks, chunk, guess_report(chunks, chunk, sink, result, end, last));
    if (!sink.finish_guess(result)) return Verdict::ended;
    verdict = sink.verdict();
  }
  if (verdict == Verdict::keep) {
    chunks.failing.store(0, std::memory_order_relaxed);
    count_true_lines(chunks, chunk, sink, result);
    return verdict;
  }
  if (verdict == Verdict::redo && !sink.lined_up()) {
    chunks.failing.fetch_add(1, std::memory_order_relaxed);
  }
  return verdict;
}

// Scans the chunk again from the candidate its settled seam hands on,
// after the true matches before it.
void rescan_chunk(Chunks& chunks, work::Worker& worker, std::uint64_t chunk, const Seam& own,
                  std::uint64_t end) {
  const BigFileSearch& search = *chunks.search;
  const std::uint64_t from = own.next;
  const std::uint64_t before = own.before;
  // A set's scan goes on from where the true scan stands.
  if (search.set != nullptr) resume_set_scan(*chunk_set_state().scratch, own.state);
  ChunkSink again(worker, *chunks.output, nullptr, from, search.limit);
  again.trust(before);
  if (chunks.failing.load(std::memory_order_relaxed) >= FAILURES_BEFORE_ONE_PASS) {
    // Guesses that keep failing cost more than they give: this chunk
    // takes the rest of the file in one pass, and the chunks after it,
    // told at once, stop their guesses and give nothing.
    report_seam(chunks, chunk, {.next = 0, .ended = true});
    const ScanResult result = scan_range(search, again, {from, UINT64_MAX});
    count_true_lines(chunks, chunk, again, result);
    return;
  }
  finish_true(chunks, chunk, again, scan_range(search, again, {from, end}), before, end);
}

void scan_chunk(Chunks& chunks, work::Worker& worker, std::uint64_t chunk) {
  const ChunkBounds bounds = chunks.of(chunk);
  const bool last = chunks.last(chunk);
  // Each scan goes on over the next chunk's repaired start.
  const std::uint64_t end = last ? UINT64_MAX : chunks.repaired(chunk + 1);
  Seam& own = chunks.seam(chunk);
  if (!start_set_chunk(*chunks.search)) {
    // Without its scratch the chunk cannot be scanned: its lines end there.
    chunks.read_error.store(ENOMEM, std::memory_order_relaxed);
    report_seam(chunks, chunk, {.next = 0, .ended = true});
    return;
  }
  if (chunk == 0) {
    scan_first_chunk(chunks, worker, bounds, end);
    return;
  }
  // Where the guesses keep failing (the parity of the matches is not
  // that of the seams), only a few chunks still guess, and the others
  // wait for their seam before they scan.
  Verdict verdict = Verdict::redo;
  if (chunks.failing.load(std::memory_order_relaxed) < FAILURES_BEFORE_WAITING ||
      chunk % PROBE_EVERY == 0) {
    verdict = guess_chunk(chunks, worker, chunk, bounds, end, last);
  } else if (!wait_settled(own, worker)) {
    return;
  } else if (own.ended) {
    verdict = Verdict::ended;
  }
  // Ended: nothing of this chunk is reported, and the chain ends the seam
  // after it.
  if (verdict != Verdict::redo) return;
  rescan_chunk(chunks, worker, chunk, own, end);
}

void run_chunk(Chunks& chunks, work::Worker& worker, std::uint64_t chunk) {
  scan_chunk(chunks, worker, chunk);
  // The seam's slot is free for the chunk that takes it next.
  if (chunk != 0) chunks.seam(chunk).settled.store(false, std::memory_order_relaxed);
}

class ChunkJobs final : public work::JobRunner {
 public:
  explicit ChunkJobs(Chunks& chunks) : chunks_(&chunks) {}
  void run_job(work::Worker& worker, std::uint64_t number) override {
    run_chunk(*chunks_, worker, number - chunks_->first_job);
  }

 private:
  Chunks* chunks_;
};

// The most bytes a candidate takes.
std::uint64_t window_of(const BigFileSearch& search) {
  if (search.set != nullptr) {
    return static_cast<std::uint64_t>(std::clamp<std::ptrdiff_t>(
        search.set->widest, 1, static_cast<std::ptrdiff_t>(SCAN_BUFFER_SIZE)));
  }
  if (search.hex != nullptr) {
    return static_cast<std::uint64_t>(
        std::clamp<std::int64_t>(search.hex->most, 1, HEX_MATCH_LIMIT));
  }
  return static_cast<std::uint64_t>(std::clamp<std::int64_t>(
      search.plan->window, 1, static_cast<std::int64_t>(SCAN_BUFFER_SIZE)));
}

}  // namespace

bool split_big_file(std::uint64_t size, int workers) {
  return workers > 1 && size >= BIG_FILE_MIN;
}

int split_workers(std::uint64_t size, int workers) {
  const std::uint64_t share = std::max<std::uint64_t>(size / SPLIT_WORKER_SHARE, 2);
  return static_cast<int>(std::min<std::uint64_t>(share, static_cast<std::uint64_t>(workers)));
}

namespace {

// Sizes the chunks as they are handed out.
class ChunkSizer {
 public:
  ChunkSizer(const BigFileSearch& search, const Chunks& chunks) : search_(search), chunks_(chunks) {
    const auto workers = static_cast<std::uint64_t>(std::max(search.workers, 1));
    const std::uint64_t left = search.size - std::min(search.start, search.size);
    most_ = std::clamp(left / (workers * CHUNKS_PER_WORKER), MIN_CHUNK, MAX_CHUNK);
  }

  // The bytes of candidates of the next chunk.
  std::uint64_t next() const {
    if (search_.chunk_size != 0) return search_.chunk_size;
    const std::uint64_t scanned = chunks_.scanned_bytes.load(std::memory_order_relaxed);
    const std::uint64_t lines = chunks_.line_bytes.load(std::memory_order_relaxed);
    // Before any chunk is done, the least: a flood of lines fills no ring.
    if (scanned == 0) return MIN_CHUNK;
    // A share of a ring of lines at the rate seen so far.
    const long double fit = static_cast<long double>(WORKER_BUDGET) / RING_SHARE *
                            static_cast<long double>(scanned) /
                            static_cast<long double>(std::max<std::uint64_t>(lines, 1));
    if (fit >= static_cast<long double>(most_)) return most_;
    return std::max(MIN_CHUNK, static_cast<std::uint64_t>(fit));
  }

 private:
  const BigFileSearch& search_;
  const Chunks& chunks_;
  std::uint64_t most_ = MIN_CHUNK;
};

// The chunk after one that ends at `start`: to the end of the file when
// less than two chunks are left.
ChunkBounds next_bounds(std::uint64_t start, std::uint64_t size, std::uint64_t length) {
  if (size <= start || size - start < 2 * length) return {start, UINT64_MAX};
  return {start, start + length};
}

// The storage of the chunks in flight: the split's own (`own`), or the
// run's.
struct ChunkSlots {
  std::unique_ptr<Seam[]> seams;
  std::unique_ptr<ChunkBounds[]> bounds;
  std::unique_ptr<ChunkReport[]> reports;
  std::size_t count = 0;

  bool make(std::size_t slots) {
    count = slots;
    seams.reset(new (std::nothrow) Seam[slots]);
    bounds.reset(new (std::nothrow) ChunkBounds[slots]);
    reports.reset(new (std::nothrow) ChunkReport[slots]);
    return seams && bounds && reports;
  }
};

// The chunks use `slots`, from a split before perhaps: no seam settled, no
// report.
void use_slots(Chunks& chunks, ChunkSlots& slots) {
  chunks.slot_count = slots.count;
  chunks.seams = slots.seams.get();
  chunks.bounds = slots.bounds.get();
  chunks.reports = slots.reports.get();
  for (std::size_t i = 0; i < slots.count; ++i) {
    chunks.seams[i].settled.store(false, std::memory_order_relaxed);
    chunks.reports[i].chunk = UINT64_MAX;
  }
}

// The most one reserve asks for, a worker's ring and the queue of a pool
// of `workers` that searches chunks.
work::PoolConfig chunk_pool_config(int workers, int output_fd) {
  work::PoolConfig config;
  config.workers = std::clamp(workers, 1, work::MAX_WORKERS);
  config.area_size = AREA_SIZE;
  config.worker_budget = WORKER_BUDGET;
  // Chunks are handed out a few ahead of the oldest, one at a time: a
  // worker with two would scan the second only after the first.
  config.queue_capacity = 2 * static_cast<std::size_t>(config.workers);
  config.output_fd = output_fd;
  return config;
}

// A chunk's seam and bounds are set by the chunk before, or when it is
// handed out, and read by that chunk: all within the jobs in flight.
std::size_t slots_for(const work::PoolConfig& config) {
  return config.queue_capacity + 2;
}

}  // namespace

struct SplitPool {
  work::Pool* pool = nullptr;
  ChunkSlots slots;
};

SplitPool* start_split_pool(work::Pool& helped_by, int workers) {
  if (workers < 2) return nullptr;
  std::unique_ptr<SplitPool> split(new (std::nothrow) SplitPool);
  if (split == nullptr) return nullptr;
  work::PoolConfig config = chunk_pool_config(workers, platform::STANDARD_OUTPUT);
  config.lent = true;
  config.helped_by = &helped_by;
  if (!split->slots.make(slots_for(config))) return nullptr;
  split->pool = work::start_pool(config);
  if (split->pool == nullptr) return nullptr;
  return split.release();
}

void end_split_pool(SplitPool* split) {
  if (split == nullptr) return;
  (void)work::finish_pool(split->pool);
  delete split;
}

bool help_split(SplitPool& split) {
  return work::help_pool(*split.pool);
}

BigFileResult search_big_file(const BigFileSearch& search) {
  BigFileResult outcome;
  Chunks chunks;
  chunks.search = &search;
  const LineChunkOutput lines;
  chunks.output = search.output != nullptr ? search.output : &lines;
  chunks.repair_size =
      search.repair_size != 0 ? search.repair_size : std::max(MIN_REPAIR, 2 * window_of(search));
  ChunkJobs jobs(chunks);
  SplitPool* shared = search.shared;
  work::Pool* pool = nullptr;
  ChunkSlots own;
  if (shared != nullptr) {
    // The run's lanes and slots: its workers with nothing else to do
    // search the chunks, with this one.
    use_slots(chunks, shared->slots);
    pool = shared->pool;
    chunks.first_job = work::next_job(*pool);
    work::open_jobs(*pool, jobs, std::max(search.workers, 1));
  } else {
    work::PoolConfig config = chunk_pool_config(search.workers, search.output_fd);
    // Two workers at least, or the one pass is as fast.
    config.least_workers = std::min(2, config.workers);
    config.runner = &jobs;
    const bool stored = own.make(slots_for(config));
    if (stored) use_slots(chunks, own);
    pool = stored ? work::start_pool(config) : nullptr;
    if (pool == nullptr) {
      outcome.start_failed = true;
      return outcome;
    }
  }
  const ChunkSizer sizer(search, chunks);
  chunks.bounds[0] = next_bounds(search.start, search.size, sizer.next());
  for (std::uint64_t chunk = 0;; ++chunk) {
    // The chunk after this one is fixed before this one runs.
    const ChunkBounds& bounds = chunks.of(chunk);
    const bool last = bounds.stop == UINT64_MAX;
    if (!last) {
      if (!work::wait_for_room(*pool)) break;
      chunks.bounds[(chunk + 1) % chunks.slot_count] =
          next_bounds(bounds.stop, search.size, sizer.next());
      chunks.bounded.store(chunk + 2, std::memory_order_release);
    }
    if (chunks.limit_reached.load(std::memory_order_relaxed)) break;
    if (!work::submit(*pool)) break;
    // An ended seam goes on to the chunks handed out after it.
    advance_chain(chunks);
    if (last) break;
  }
  outcome.write_error = shared != nullptr ? work::close_jobs(*pool) : work::finish_pool(pool);
  outcome.occurrence_count = chunks.occurrences.load();
  outcome.error = chunks.read_error.load();
  if (outcome.write_error != 0) {
    outcome.status = ScanStatus::stopped;
  } else if (outcome.error != 0) {
    outcome.status = ScanStatus::read_failed;
  }
  return outcome;
}

}  // namespace dapt
