#include "work/pool.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "platform/output.hpp"
#include "platform/process.hpp"
#include "work/crew.hpp"

namespace dapt::work {
namespace detail {

// A job's place in the queue: job j uses slot j % queue_capacity until it
// is finished and its output written.
struct alignas(64) Slot {
  // j + 1 once job j has finished (a message job: from the start).
  std::atomic<std::uint64_t> done{0};
  // Guarded by the pool's lock: the records of the job's output that wait
  // to be written, [written, handed) of worker `lane`'s ring, and whether
  // its worker now writes straight through.
  std::uint64_t written = 0;
  std::uint64_t handed = 0;
  int lane = 0;
  // The worker that took the job, -1 before: set by that worker, read once
  // every worker has stopped.
  int runner = -1;
  bool direct = false;
  // Its output was dropped: the job waits to be run again (guarded).
  bool deferred = false;
};

}  // namespace detail

using detail::Slot;

// A value on a cache line of its own, so that threads writing one counter
// do not slow those reading another.
template <typename T>
struct alignas(64) OwnLine {
  T value{};
};

// Finished jobs' standard output, copied together by the thread that writes
// out in order and written in one call.
inline constexpr std::size_t GATHER_SIZE = std::size_t{64} * 1024;

struct Pool final : platform::EndSignalHandler {
  OwnLine<std::atomic<std::uint64_t>> published;  // jobs handed out
  OwnLine<std::atomic<std::uint64_t>> claimed;    // jobs taken by workers
  OwnLine<std::atomic<std::uint64_t>> head;       // oldest job not written out
  OwnLine<std::atomic<int>> idle;                 // workers waiting for a job
  OwnLine<std::atomic<int>> spinning;             // workers looking for one
  OwnLine<std::uint64_t> head_seen;               // the producer's last look at head
  OwnLine<std::atomic<bool>> stop;                // read at every reserve
  OwnLine<std::atomic<int>> advance_asks;         // see advance
  OwnLine<std::mutex> mutex;
  // Asks for help with a lent pool's jobs (ask_help): a worker that waits
  // wakes when it moves.
  OwnLine<std::atomic<std::uint64_t>> help_asks;
  // The lent pool whose open run this pool's workers may help: while none
  // of its jobs waits, a waiting worker asks its runner nothing.
  std::atomic<Pool*> helped{nullptr};
  std::atomic<int> room_waiters{0};  // workers waiting for room in their ring
  // A lent pool's: threads inside help_pool, the lanes of the open run,
  // whether a run is open, and which lanes a thread holds.
  OwnLine<std::atomic<int>> helpers;
  std::atomic<int> lanes{0};
  std::atomic<bool> run_open{false};
  std::unique_ptr<std::atomic<bool>[]> lane_taken;

  std::atomic<int> error{0};
  // The rings and the gather area, mapped from the system.
  char* storage = nullptr;
  std::size_t storage_size = 0;
  std::unique_ptr<Slot[]> slots;
  // The workers, then the producer's own, whose ring holds message jobs.
  std::unique_ptr<Worker[]> workers;
  // One for each worker and the producer, waiting for room in its ring.
  std::unique_ptr<std::condition_variable[]> room_free;
  // Worker threads running, lent by the crew (at most config.workers).
  int running = 0;
  std::condition_variable work_ready;   // idle workers
  std::condition_variable slot_free;    // the producer, waiting for queue room
  std::condition_variable oldest;       // jobs waiting to be the oldest
  std::condition_variable rerun_ready;  // the thread that runs dropped jobs again
  int oldest_waiters = 0;               // guarded by mutex
  // The signal handler this pool replaced, put back when it ends.
  platform::EndSignalHandler* previous_handler = nullptr;
  char* gather = nullptr;  // GATHER_SIZE bytes, used by the advancing thread
  std::size_t gathered = 0;
  PoolConfig config;
  int records = 0;  // Worker records: the workers, the producer's, the spare
  bool threaded = false;
  // The thread that runs dropped jobs again runs: jobs may be dropped.
  bool rerunning = false;
  bool producer_waiting = false;  // guarded by mutex
  bool closed = false;            // guarded: no more jobs will come
  bool advancing = false;         // guarded: a thread is writing out in order

  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() { platform::unmap_storage(storage, storage_size); }

  void end_run(int number) override;
};

namespace {

constexpr std::size_t MIN_AREA = 256;
constexpr std::size_t MAX_AREA = std::size_t{1} << 29;

// A ring holds records: a 4-byte header (the payload's size times 4 plus
// its kind), then the payload, padded to a multiple of 4. A record never
// wraps: the end of the ring is filled with a pad record instead.
constexpr std::size_t HEADER = 4;
enum class Kind : std::uint32_t { out = 0, error_line = 1, pad = 2 };

constexpr std::size_t record_span(std::size_t payload) {
  return HEADER + ((payload + 3) & ~std::size_t{3});
}

char* ring_at(const Worker& worker, std::uint64_t position) {
  return worker.ring + position % worker.ring_size;
}

void put_header(char* at, Kind kind, std::size_t payload) {
  const auto header = static_cast<std::uint32_t>(payload << 2 | static_cast<std::size_t>(kind));
  std::memcpy(at, &header, HEADER);
}

// Jobs in the queue below which a waiting producer is woken.
std::uint64_t low_mark(const Pool& pool) {
  return platform::low_water_mark(pool.config.queue_capacity);
}

Slot& slot_of(Pool& pool, std::uint64_t job) {
  return pool.slots[job % pool.config.queue_capacity];
}

Worker& producer_of(Pool& pool) {
  return pool.workers[pool.config.workers];
}

// The lane whose ring takes the output of a dropped job run again.
Worker& spare_of(Pool& pool) {
  return pool.workers[pool.config.workers + 1];
}

void wake_all(Pool& pool) {
  const std::lock_guard lock(pool.mutex.value);
  pool.work_ready.notify_all();
  pool.slot_free.notify_all();
  pool.oldest.notify_all();
  pool.rerun_ready.notify_all();
  for (int w = 0; w < pool.records; ++w) pool.room_free[w].notify_all();
}

void fail(Pool& pool, int error) {
  int none = 0;
  const bool first = pool.error.compare_exchange_strong(none, error);
  pool.stop.value.store(true);
  wake_all(pool);
  if (first && error != 0) pool.config.runner->stopped();
}

// Writes all of `size` bytes. Returns 0 or the errno of the failed write.
int write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t put = platform::write_waiting(fd, data, size);
    if (put < 0) return errno;
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  return 0;
}

bool write_stdout(Pool& pool, const char* data, std::size_t size) {
  const int error = write_all(pool.config.output_fd, data, size);
  if (error == 0) return true;
  fail(pool, error);
  return false;
}

bool flush_gather(Pool& pool) {
  const std::size_t size = pool.gathered;
  pool.gathered = 0;
  return size == 0 || write_stdout(pool, pool.gather, size);
}

// Writes the records [from, to) of `lane`'s ring in order; gathered, the
// standard output is copied into the pool's gather area first.
bool emit_range(Pool& pool, const Worker& lane, std::uint64_t from, std::uint64_t to,
                bool gathered) {
  bool ok = true;
  while (from < to && ok) {
    const char* at = ring_at(lane, from);
    std::uint32_t header = 0;
    std::memcpy(&header, at, HEADER);
    const std::size_t size = header >> 2;
    const auto kind = static_cast<Kind>(header & 3u);
    const char* payload = at + HEADER;
    from += record_span(size);
    if (kind == Kind::pad) continue;
    if (kind == Kind::error_line) {
      if (gathered) ok = flush_gather(pool);
      if (ok) (void)write_all(STDERR_FILENO, payload, size);
    } else if (!gathered) {
      ok = write_stdout(pool, payload, size);
    } else {
      if (size > GATHER_SIZE - pool.gathered) ok = flush_gather(pool);
      if (!ok) break;
      if (size >= GATHER_SIZE) {
        ok = write_stdout(pool, payload, size);
      } else {
        std::memcpy(pool.gather + pool.gathered, payload, size);
        pool.gathered += size;
      }
    }
  }
  return ok;
}

// Ends the open standard-output record: its bytes now wait in the ring.
void close_record(Worker& worker) {
  if (!worker.open) return;
  worker.open = false;
  char* header = ring_at(worker, worker.fill);
  const auto size = static_cast<std::size_t>(worker.at - (header + HEADER));
  worker.room = 0;
  if (size == 0) return;
  put_header(header, Kind::out, size);
  worker.fill += record_span(size);
}

// Bytes free in the worker's ring when it was written out up to
// `released`, and of those the run from `fill` on.
std::size_t free_bytes(const Worker& worker, std::uint64_t released) {
  return worker.ring_size - (worker.fill - released);
}

std::size_t contiguous(const Worker& worker) {
  return std::min(free_bytes(worker, worker.released.load(std::memory_order_acquire)),
                  worker.ring_size - worker.fill % worker.ring_size);
}

// Gives written bytes of `lane`'s ring back. Called with the lock held.
void release(Pool& pool, Worker& lane, std::uint64_t upto) {
  lane.released.store(upto, std::memory_order_release);
  if (lane.waiting) pool.room_free[lane.index].notify_one();
}

// Writes the running job's records not handed on yet, straight through.
bool write_own(Pool& pool, Worker& worker) {
  if (!emit_range(pool, worker, worker.job_begin, worker.fill, false)) return false;
  // The ring is empty (a job writes straight through only with nothing of
  // it waiting): the next records go at its start, whose bytes are still
  // in the cache.
  const std::uint64_t start =
      (worker.fill + worker.ring_size - 1) / worker.ring_size * worker.ring_size;
  worker.fill = start;
  worker.job_begin = start;
  worker.job_start = start;
  worker.released.store(start, std::memory_order_release);
  return true;
}

// Whether the worker's job may write straight through now: it is, or has
// just become, the oldest, with nothing of it waiting. Called with the lock
// held.
bool check_direct(Pool& pool, Worker& worker) {
  Slot& slot = slot_of(pool, worker.job);
  if (!slot.direct && slot.written == slot.handed && pool.head.value.load() == worker.job &&
      !pool.advancing) {
    slot.direct = true;
  }
  worker.direct = slot.direct;
  return worker.direct;
}

// Hands the job's closed records on to its slot, for advance to write.
// Called with the lock held.
void hand_over(Pool& pool, Worker& worker) {
  if (worker.fill == worker.job_begin) return;
  Slot& slot = slot_of(pool, worker.job);
  // Nothing waiting: the range starts afresh (the job may have written
  // some of its output straight through since it last handed any on).
  if (slot.written == slot.handed) {
    slot.written = worker.job_begin;
    slot.lane = worker.index;
  }
  worker.had_output = true;
  slot.handed = worker.fill;
  worker.job_begin = worker.fill;
}

// No more jobs will come and every one is written: a worker without one
// stays until then, for a job still running may yet ask for help (a big
// file split at the end of the run). Called with the lock held.
bool all_done(const Pool& pool) {
  return pool.closed && pool.head.value.load() >= pool.published.value.load();
}

void wake_producer(Pool& pool, std::uint64_t head) {
  if (pool.producer_waiting && pool.published.value.load() - head <= low_mark(pool)) {
    pool.slot_free.notify_one();
  }
}

// Writes out, in order, the output of the oldest jobs and retires every
// finished one; when it reaches a running job, that job's worker writes
// straight through from then on. One thread at a time does this; one that
// finds another at it leaves it to that one, which looks again before it
// stops. Standard output is gathered and written before it stops.
void advance_once(Pool& pool) {
  std::unique_lock lock(pool.mutex.value);
  if (pool.advancing) return;
  pool.advancing = true;
  while (!pool.stop.value.load()) {
    const std::uint64_t h = pool.head.value.load(std::memory_order_relaxed);
    bool blocked = h >= pool.published.value.load();
    if (!blocked) {
      Slot& slot = slot_of(pool, h);
      if (slot.written != slot.handed) {
        Worker& lane = pool.workers[slot.lane];
        const std::uint64_t from = slot.written;
        const std::uint64_t to = slot.handed;
        lock.unlock();
        const bool ok = emit_range(pool, lane, from, to, true);
        lock.lock();
        slot.written = to;
        release(pool, lane, to);
        if (!ok) break;
        continue;
      }
      if (slot.done.load() == h + 1) {
        // A message job is retired only once a worker has passed it: until
        // then that worker may still look at its slot.
        blocked = pool.claimed.value.load() <= h;
        if (!blocked) {
          pool.head.value.store(h + 1);
          wake_producer(pool, h + 1);
          if (pool.closed && h + 1 == pool.published.value.load()) pool.rerun_ready.notify_one();
          if (all_done(pool)) pool.work_ready.notify_all();
          continue;
        }
      } else if (pool.gathered == 0) {
        slot.direct = true;
        if (pool.oldest_waiters != 0) pool.oldest.notify_all();
        if (slot.deferred) pool.rerun_ready.notify_one();
        break;
      }
    }
    if (pool.gathered == 0) break;
    lock.unlock();
    const bool ok = flush_gather(pool);
    lock.lock();
    if (!ok) break;
  }
  pool.advancing = false;
}

// Asks for the output to be written out in order: a thread that finds
// others asking already leaves it to the first, without the lock; that one
// looks again for every ask that came while it was at it.
void advance(Pool& pool) {
  int asked = pool.advance_asks.value.fetch_add(1);
  if (asked != 0) return;
  asked = 1;
  for (;;) {
    advance_once(pool);
    const int now = pool.advance_asks.value.fetch_sub(asked);
    if (now == asked) return;
    asked = now - asked;
  }
}

// Whether the job had better be dropped and run again than wait for room:
// it may be, nothing of it is written yet (older jobs wait), and its own
// output fills half the ring, so that a flood of lines leaves its worker
// free for later jobs. Called with the lock held.
bool may_drop(Pool& pool, const Worker& worker) {
  return worker.restartable && pool.head.value.load() != worker.job &&
         worker.fill - worker.job_start >= worker.ring_size / 2;
}

// Drops the job's output, what it handed on too (none of it is written
// while older jobs wait): its records leave the ring, and the job ends.
// Called with the lock held.
void drop_job(Pool& pool, Worker& worker) {
  Slot& slot = slot_of(pool, worker.job);
  slot.written = slot.handed = 0;
  worker.fill = worker.job_start;
  worker.job_begin = worker.job_start;
  worker.open = false;
  worker.room = 0;
  worker.had_output = false;
  worker.deferred = true;
}

// Whether jobs of a lent pool that the pool's workers help wait to be
// taken (the lent pool outlives the workers of the pool it helps).
bool has_help(const Pool& pool) {
  const Pool* lent = pool.helped.load();
  return lent != nullptr && lent->claimed.value.load() < lent->published.value.load();
}

// Makes `need` bytes free from `fill` on in the worker's ring: pads to the
// ring's end when the room is at its start, writes the job's own records
// out when it is the oldest, or hands them on and waits for older output
// to be written. False once stopped.
bool make_room(Pool& pool, Worker& worker, std::size_t need) {
  for (;;) {
    if (pool.stop.value.load(std::memory_order_relaxed) || worker.deferred) return false;
    // What the wait below waits to see move: read before the room is.
    const std::uint64_t seen = worker.released.load(std::memory_order_acquire);
    const std::size_t free = free_bytes(worker, seen);
    const std::size_t to_end = worker.ring_size - worker.fill % worker.ring_size;
    if (need <= to_end) {
      if (need <= free) return true;
    } else if (to_end <= free) {
      put_header(ring_at(worker, worker.fill), Kind::pad, to_end - HEADER);
      worker.fill += to_end;
      continue;
    }
    if (!pool.threaded || worker.direct) {
      if (!write_own(pool, worker)) return false;
      continue;
    }
    std::unique_lock lock(pool.mutex.value);
    const bool producer = &worker == &producer_of(pool);
    if (!producer && check_direct(pool, worker)) continue;
    if (!producer && may_drop(pool, worker)) {
      drop_job(pool, worker);
      return false;
    }
    std::uint64_t asks = 0;
    if (!producer) {
      hand_over(pool, worker);
      if (pool.head.value.load() == worker.job && !pool.advancing) {
        lock.unlock();
        advance(pool);
        lock.lock();
      }
      // The room comes once older jobs are written: meanwhile the worker
      // may help with jobs elsewhere.
      asks = pool.help_asks.value.load();
      if (has_help(pool)) {
        lock.unlock();
        const bool helped = pool.config.runner->help();
        lock.lock();
        if (helped) continue;
      }
    }
    worker.waiting = true;
    pool.room_waiters.fetch_add(1);
    pool.room_free[worker.index].wait(lock, [&] {
      return pool.stop.value.load() || worker.released.load() != seen ||
             (!producer && pool.help_asks.value.load() != asks);
    });
    pool.room_waiters.fetch_sub(1);
    worker.waiting = false;
  }
}

// Opens a standard-output record at `fill` with room for `size` bytes.
bool open_record(Pool& pool, Worker& worker, std::size_t size) {
  if (!make_room(pool, worker, HEADER + size)) return false;
  worker.open = true;
  worker.at = ring_at(worker, worker.fill) + HEADER;
  worker.room = contiguous(worker) - HEADER;
  return true;
}

void mark_done(Pool& pool, Worker& worker) {
  slot_of(pool, worker.job).done.store(worker.job + 1);
  if (pool.head.value.load() == worker.job) advance(pool);
}

// Hands the finished job's output on; the thread that writes out in order
// gathers it with its neighbours'.
void finish_job(Pool& pool, Worker& worker) {
  if (pool.stop.value.load(std::memory_order_relaxed)) return;
  if (worker.deferred) {
    std::unique_lock lock(pool.mutex.value);
    slot_of(pool, worker.job).deferred = true;
    const bool kick = pool.head.value.load() == worker.job && !pool.advancing;
    lock.unlock();
    if (kick) advance(pool);
    return;
  }
  close_record(worker);
  if (worker.fill == worker.job_begin && !worker.had_output) {
    mark_done(pool, worker);
    return;
  }
  std::unique_lock lock(pool.mutex.value);
  hand_over(pool, worker);
  slot_of(pool, worker.job).done.store(worker.job + 1);
  const bool kick = pool.head.value.load() == worker.job && !pool.advancing;
  lock.unlock();
  if (kick) advance(pool);
}

constexpr int MAX_SPINNERS = 2;

// Threads that take the jobs: a lent pool's lanes of the open run.
int claimers(const Pool& pool) {
  return pool.config.lent ? std::max(pool.lanes.load(std::memory_order_relaxed), 1) : pool.running;
}

// Wakes one sleeping worker. The lock is taken and let go first, so that a
// worker that has looked for jobs and not yet slept sees the job, and the
// wake-up comes after it, so that the worker woken does not wait for the
// lock the waker holds.
void notify_worker(Pool& pool) {
  { const std::lock_guard lock(pool.mutex.value); }
  pool.work_ready.notify_one();
}

// Wakes a sleeping worker when jobs wait and none is looking for one: a
// wake-up is a system call, and a looking worker takes the job itself.
void wake_worker(Pool& pool) {
  if (pool.idle.value.load() == 0 || pool.spinning.value.load() > 0) return;
  notify_worker(pool);
}

// Jobs a worker takes at once: one, or more when many are waiting, so that
// short jobs do not all meet at the same counter.
constexpr int MAX_BATCH = 8;

struct Claim {
  std::uint64_t first = 0;
  int count = 0;
  std::uint32_t messages = 0;  // bit k: job first + k is a message job
};

// Takes the next jobs waiting, if any: true when it took some.
bool try_claim(Pool& pool, Claim& got) {
  for (;;) {
    std::uint64_t next = pool.claimed.value.load(std::memory_order_relaxed);
    const std::uint64_t end = pool.published.value.load();
    if (next >= end || pool.stop.value.load(std::memory_order_relaxed)) return false;
    const auto fair = (end - next) / (2 * static_cast<std::uint64_t>(claimers(pool)));
    const int count = static_cast<int>(std::clamp<std::uint64_t>(fair, 1, MAX_BATCH));
    // Read before taking them: once taken, a message job's slot may be
    // retired and reused at once.
    std::uint32_t messages = 0;
    for (int k = 0; k < count; ++k) {
      if (slot_of(pool, next + k).done.load() == next + k + 1) messages |= 1u << k;
    }
    if (!pool.claimed.value.compare_exchange_weak(next, next + count)) continue;
    got = {next, count, messages};
    // Passes the wake-up on while jobs are left.
    if (next + count < pool.published.value.load()) wake_worker(pool);
    // A message job among them may be the oldest, waiting only for this.
    const std::uint64_t head = pool.head.value.load();
    if (messages != 0 && head >= next && head < next + count) advance(pool);
    return true;
  }
}

// Takes the next jobs for a worker: false once stopped, or when no more
// jobs will come. A worker with none helps where its runner has help to
// give before it sleeps.
bool claim(Pool& pool, Claim& got) {
  int spins = 0;
  for (;;) {
    if (pool.stop.value.load(std::memory_order_relaxed)) {
      if (spins > 0) pool.spinning.value.fetch_sub(1);
      return false;
    }
    if (try_claim(pool, got)) {
      if (spins > 0) pool.spinning.value.fetch_sub(1);
      return true;
    }
    if (pool.claimed.value.load(std::memory_order_relaxed) < pool.published.value.load()) {
      continue;
    }
    // Jobs usually come again within microseconds: a worker or two look a
    // while before sleeping, which costs the producer a wake-up call. More
    // would only fight over the counters.
    if (spins == 0 && pool.spinning.value.fetch_add(1) >= MAX_SPINNERS) {
      spins = platform::SPIN_WAIT_ROUNDS;
    }
    if (spins < platform::SPIN_WAIT_ROUNDS) {
      ++spins;
      platform::spin_pause();
      continue;
    }
    pool.spinning.value.fetch_sub(1);
    spins = 0;
    const std::uint64_t asks = pool.help_asks.value.load();
    if (has_help(pool) && pool.config.runner->help()) continue;
    std::unique_lock lock(pool.mutex.value);
    pool.idle.value.fetch_add(1);
    pool.work_ready.wait(lock, [&] {
      return pool.stop.value.load() || all_done(pool) ||
             pool.claimed.value.load() < pool.published.value.load() ||
             pool.help_asks.value.load() != asks;
    });
    pool.idle.value.fetch_sub(1);
    if (pool.stop.value.load() || all_done(pool)) return false;
    // Woken to help: at once, before any look for jobs of its own.
    if (pool.help_asks.value.load() != asks) {
      lock.unlock();
      (void)pool.config.runner->help();
    }
  }
}

// Marks `worker` inside a job or a write; false (and not marked) once
// stopped. With the stop flag, both sequentially consistent, this lets the
// signal path know when no thread touches the output any more.
bool enter(Pool& pool, Worker& worker) {
  worker.busy.store(true);
  if (!pool.stop.value.load()) return true;
  worker.busy.store(false);
  return false;
}

void leave(Worker& worker) {
  worker.busy.store(false);
}

// Before a job: an empty ring takes the job's records at its start, whose
// pages are touched already and likely in the cache, so that the memory a
// ring takes is that of the most output it held at once, not all of it.
void rewind_empty(Pool& pool, Worker& worker) {
  if (worker.fill % worker.ring_size == 0 ||
      worker.released.load(std::memory_order_acquire) != worker.fill) {
    return;
  }
  const std::lock_guard lock(pool.mutex.value);
  if (worker.released.load(std::memory_order_relaxed) != worker.fill) return;
  const std::uint64_t start =
      (worker.fill + worker.ring_size - 1) / worker.ring_size * worker.ring_size;
  worker.fill = start;
  worker.released.store(start, std::memory_order_release);
}

void run_worker(Pool* pool, Worker* worker);

void worker_task(void* context, int index) {
  auto* pool = static_cast<Pool*>(context);
  run_worker(pool, &pool->workers[index]);
}

// Runs `job` on `worker` and hands its output on.
void run_one(Pool& pool, Worker& worker, std::uint64_t job) {
  worker.job = job;
  rewind_empty(pool, worker);
  worker.job_begin = worker.fill;
  worker.job_start = worker.fill;
  worker.direct = false;
  worker.had_output = false;
  worker.restartable = false;
  worker.deferred = false;
  pool.config.runner->run_job(worker, job);
  finish_job(pool, worker);
}

// Runs the jobs taken on `worker`; false once stopped.
bool run_claimed(Pool& pool, Worker& worker, const Claim& got) {
  if (!enter(pool, worker)) return false;
  for (int k = 0; k < got.count; ++k) {
    if ((got.messages >> k & 1u) != 0) continue;
    const std::uint64_t job = got.first + static_cast<std::uint64_t>(k);
    slot_of(pool, job).runner = worker.index;
    run_one(pool, worker, job);
  }
  leave(worker);
  return true;
}

void run_worker(Pool* pool, Worker* worker) {
  Claim got;
  while (claim(*pool, got)) {
    if (!run_claimed(*pool, *worker, got)) break;
  }
}

// The thread that runs dropped jobs again: each, once it is the oldest and
// everything before it is written, in the spare lane, where it writes
// straight through. It ends when the pool stops, or once every job handed
// out is written and no more will come.
void rerun_task(void* context, int /*index*/) {
  Pool& pool = *static_cast<Pool*>(context);
  Worker& spare = spare_of(pool);
  std::unique_lock lock(pool.mutex.value);
  for (;;) {
    bool ready = false;
    pool.rerun_ready.wait(lock, [&] {
      const std::uint64_t h = pool.head.value.load();
      if (pool.stop.value.load()) return true;
      if (h >= pool.published.value.load()) return pool.closed;
      const Slot& slot = slot_of(pool, h);
      ready = slot.deferred && slot.direct;
      return ready;
    });
    if (!ready) return;
    const std::uint64_t job = pool.head.value.load();
    Slot& slot = slot_of(pool, job);
    slot.deferred = false;
    slot.runner = spare.index;
    lock.unlock();
    if (enter(pool, spare)) {
      run_one(pool, spare, job);
      leave(spare);
    }
    lock.lock();
  }
}

// Waits until the queue has room for the next job; when full, until it has
// drained to the low mark, so the producer is not woken for every job.
// False once stopped.
bool wait_for_slot(Pool& pool) {
  const std::uint64_t next = pool.published.value.load(std::memory_order_relaxed);
  if (next - pool.head_seen.value < pool.config.queue_capacity) return !pool.stop.value.load();
  pool.head_seen.value = pool.head.value.load();
  // A lent pool's producer runs jobs while the queue is full.
  while (pool.config.lent && next - pool.head.value.load() >= pool.config.queue_capacity &&
         help_pool(pool)) {
  }
  pool.head_seen.value = pool.head.value.load();
  if (next - pool.head_seen.value >= pool.config.queue_capacity) {
    std::unique_lock lock(pool.mutex.value);
    pool.producer_waiting = true;
    pool.slot_free.wait(lock, [&] {
      return pool.stop.value.load() || next - pool.head.value.load() <= low_mark(pool);
    });
    pool.producer_waiting = false;
    pool.head_seen.value = pool.head.value.load();
  }
  return !pool.stop.value.load();
}

// Unclaimed jobs at which the producer wakes a sleeping worker.
constexpr std::uint64_t WAKE_BACKLOG = 8;

// Makes the job visible to the workers. The producer wakes a sleeping worker
// only when no worker is looking for jobs and either a few jobs wait or
// every worker sleeps: a wake-up call costs the producer more than a job
// takes it to hand out, and a worker still running comes back for the jobs
// waiting (the one woken passes the wake-up on while jobs are left). A job
// waits only for jobs handed out before it, so holding it back a while
// never stops the pool.
void publish(Pool& pool, std::uint64_t job) {
  pool.published.value.store(job + 1);
  if (pool.config.lent) {
    const int wanted = pool.lanes.load(std::memory_order_relaxed) - pool.helpers.value.load();
    if (pool.config.helped_by != nullptr && wanted > 0) {
      ask_help(*pool.config.helped_by,
               static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(wanted),
                                                        job + 1 - pool.claimed.value.load())));
    }
    return;
  }
  const int idle = pool.idle.value.load();
  if (idle == 0 || pool.spinning.value.load() > 0) return;
  if (idle < pool.running &&
      job + 1 - pool.claimed.value.load(std::memory_order_relaxed) < WAKE_BACKLOG) {
    return;
  }
  notify_worker(pool);
}

// Rings: one for each worker and, with threads, one for the producer.
// (and the spare, for jobs run again).
std::size_t ring_count(const PoolConfig& config) {
  if (config.workers == 1) return 1;
  return static_cast<std::size_t>(config.workers) + (config.restarts ? 2 : 1);
}

bool valid(const PoolConfig& config) {
  // A lent pool's jobs never run inside submit.
  if (config.lent && config.workers < 2) return false;
  // A lent pool's runner is each run's (open_jobs).
  return config.workers >= 1 && config.workers <= MAX_WORKERS &&
         (config.runner != nullptr || config.lent) && config.area_size >= MIN_AREA &&
         config.area_size <= MAX_AREA && config.worker_budget % 8 == 0 &&
         config.worker_budget >= 2 * config.area_size && config.worker_budget <= 2 * MAX_AREA &&
         config.queue_capacity >= 1 && config.least_workers >= 1 &&
         config.least_workers <= config.workers;
}

// Quiet: no thread inside a job or a write, none writing out in order.
bool quiet(Pool& pool) {
  for (int w = 0; w < pool.records; ++w) {
    if (pool.workers[w].busy.load()) return false;
  }
  const std::lock_guard lock(pool.mutex.value);
  return !pool.advancing;
}

// Writes out what is complete, in order, once the pool is quiet: what was
// gathered, then every job from the oldest on up to the first unfinished
// one, with the records that job had committed.
void write_complete(Pool& pool) {
  if (!flush_gather(pool)) return;
  if (!pool.threaded) {
    Worker& worker = pool.workers[0];
    close_record(worker);
    (void)write_own(pool, worker);
    return;
  }
  const std::uint64_t end = pool.published.value.load();
  for (std::uint64_t h = pool.head.value.load(); h < end; ++h) {
    Slot& slot = slot_of(pool, h);
    if (slot.written != slot.handed &&
        !emit_range(pool, pool.workers[slot.lane], slot.written, slot.handed, false)) {
      return;
    }
    if (slot.done.load() == h + 1) continue;
    if (slot.runner >= 0 && slot.runner != pool.config.workers) {
      Worker& worker = pool.workers[slot.runner];
      if (worker.job == h) {
        close_record(worker);
        (void)write_own(pool, worker);
      }
    }
    return;
  }
}

}  // namespace

void Pool::end_run(int number) {
  stop.value.store(true);
  wake_all(*this);
  // A worker blocked where the stop cannot reach it (opening a FIFO that no
  // one writes) may never come back: past a second the run ends without
  // writing out what the workers hold.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!quiet(*this)) {
    if (std::chrono::steady_clock::now() > give_up) platform::end_by_signal(number);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (error.load() == 0) write_complete(*this);
  platform::end_by_signal(number);
}

std::size_t pool_storage_bytes(const PoolConfig& config) {
  const std::size_t rings = ring_count(config);
  const std::size_t slots = config.workers == 1 ? 0 : config.queue_capacity;
  const std::size_t gather = config.workers == 1 ? 0 : GATHER_SIZE;
  const auto lanes = static_cast<std::size_t>(config.workers) + 2;
  return sizeof(Pool) + rings * config.worker_budget + lanes * sizeof(Worker) + gather +
         slots * sizeof(Slot) + lanes * sizeof(std::condition_variable) +
         (config.lent ? lanes * sizeof(std::atomic<bool>) : 0);
}

// Ends the workers that were started and frees the pool.
void end_pool(std::unique_ptr<Pool> pool) {
  if (pool->running > 0 || pool->rerunning) {
    {
      const std::lock_guard lock(pool->mutex.value);
      pool->closed = true;
      pool->work_ready.notify_all();
      pool->rerun_ready.notify_all();
    }
    crew_wait(pool.get());
  }
}

Pool* start_pool(const PoolConfig& config) {
  if (!valid(config)) return nullptr;
  // Nothing here may throw: storage or threads the system will not give
  // make start_pool fail, or the pool run with the threads it got.
  std::unique_ptr<Pool> pool(new (std::nothrow) Pool);
  if (pool == nullptr) return nullptr;
  pool->config = config;
  pool->threaded = config.workers > 1;

  const std::size_t rings = ring_count(config);
  const std::size_t gather = pool->threaded ? GATHER_SIZE : 0;
  // The workers, the producer's and the spare lane.
  const auto lanes = static_cast<std::size_t>(config.workers) + 2;
  pool->records = static_cast<int>(lanes);
  pool->storage_size = rings * config.worker_budget + gather;
  pool->storage = static_cast<char*>(platform::map_storage(pool->storage_size));
  pool->workers.reset(new (std::nothrow) Worker[lanes]);
  pool->room_free.reset(new (std::nothrow) std::condition_variable[lanes]);
  if (pool->threaded) pool->slots.reset(new (std::nothrow) Slot[config.queue_capacity]);
  if (config.lent) pool->lane_taken.reset(new (std::nothrow) std::atomic<bool>[lanes]);
  if (pool->storage == nullptr || pool->workers == nullptr || pool->room_free == nullptr ||
      (pool->threaded && pool->slots == nullptr) || (config.lent && pool->lane_taken == nullptr)) {
    return nullptr;
  }
  pool->gather = pool->storage + rings * config.worker_budget;
  for (int w = 0; w < pool->records; ++w) {
    Worker& worker = pool->workers[w];
    worker.index = w;
    worker.pool = pool.get();
    worker.stop = &pool->stop.value;
    const std::size_t ring = std::min(static_cast<std::size_t>(w), rings - 1);
    worker.ring = pool->storage + ring * config.worker_budget;
    worker.ring_size = config.worker_budget;
    worker.at = worker.ring;
  }
  spare_of(*pool).again = true;
  if (config.lent) {
    // Its lanes are run by the threads that help, from open_jobs on.
    return pool.release();
  }
  if (!pool->threaded) {
    // One worker: jobs run inside submit and always write straight through.
    pool->workers[0].direct = true;
  } else {
    // The thread for dropped jobs first: without it no job is dropped.
    pool->rerunning = config.restarts && crew_run(rerun_task, pool.get(), 1) == 1;
    pool->running = crew_run(worker_task, pool.get(), config.workers);
    if (pool->running < config.least_workers) {
      end_pool(std::move(pool));
      return nullptr;
    }
  }
  pool->previous_handler = platform::set_end_signal_handler(pool.get());
  return pool.release();
}

char* detail::reserve_slow(Worker& worker, std::size_t size) {
  Pool& pool = *worker.pool;
  if (pool.stop.value.load(std::memory_order_relaxed) || size > pool.config.area_size ||
      worker.deferred) {
    return nullptr;
  }
  close_record(worker);
  if (!open_record(pool, worker, size)) return nullptr;
  return worker.at;
}

bool has_room(const Worker& worker, std::size_t size) {
  if (size <= worker.room) return true;
  // As reserve finds the ring: the open record closed.
  std::uint64_t fill = worker.fill;
  if (worker.open) {
    const char* header = ring_at(worker, fill);
    const auto used = static_cast<std::size_t>(worker.at - (header + HEADER));
    if (used != 0) fill += record_span(used);
  }
  const std::uint64_t released = worker.released.load(std::memory_order_acquire);
  const std::size_t free = worker.ring_size - (fill - released);
  const std::size_t to_end = worker.ring_size - fill % worker.ring_size;
  const std::size_t need = HEADER + size;
  return need <= to_end ? need <= free : to_end + need <= free;
}

bool write_out(Worker& worker) {
  Pool& pool = *worker.pool;
  if (pool.stop.value.load(std::memory_order_relaxed) || worker.deferred) return false;
  if (pool.threaded && !worker.direct) {
    const std::lock_guard lock(pool.mutex.value);
    if (!check_direct(pool, worker)) return true;
  }
  close_record(worker);
  return write_own(pool, worker);
}

void drop_output(Worker& worker) {
  worker.open = false;
  worker.room = 0;
  // Only the running job's own records go: what the jobs before it left
  // in the ring stays.
  worker.fill = std::max(worker.job_begin, worker.job_start);
}

bool wait_until_oldest(Worker& worker) {
  Pool& pool = *worker.pool;
  if (worker.deferred) return false;
  if (pool.threaded && !worker.direct) {
    std::unique_lock lock(pool.mutex.value);
    ++pool.oldest_waiters;
    pool.oldest.wait(lock, [&] { return pool.stop.value.load() || check_direct(pool, worker); });
    --pool.oldest_waiters;
  }
  if (pool.stop.value.load()) return false;
  close_record(worker);
  return write_own(pool, worker);
}

bool is_oldest(Worker& worker) {
  Pool& pool = *worker.pool;
  if (worker.deferred) return false;
  if (!pool.threaded || worker.direct) return true;
  const std::lock_guard lock(pool.mutex.value);
  return check_direct(pool, worker);
}

void allow_restart(Worker& worker) {
  Pool& pool = *worker.pool;
  if (pool.rerunning && &worker != &spare_of(pool)) worker.restartable = true;
}

void fail_output(Worker& worker, int error) {
  fail(*worker.pool, error);
}

bool message(Worker& worker, std::string_view text) {
  Pool& pool = *worker.pool;
  if (text.size() > pool.config.area_size) text = text.substr(0, pool.config.area_size);
  if (text.empty()) return !stopping(worker) && !worker.deferred;
  close_record(worker);
  if (!make_room(pool, worker, HEADER + text.size())) return false;
  char* header = ring_at(worker, worker.fill);
  put_header(header, Kind::error_line, text.size());
  std::memcpy(header + HEADER, text.data(), text.size());
  worker.fill += record_span(text.size());
  return true;
}

bool wait_for_room(Pool& pool) {
  if (pool.stop.value.load()) return false;
  return !pool.threaded || wait_for_slot(pool);
}

bool submit(Pool& pool) {
  if (pool.stop.value.load()) return false;
  if (!pool.threaded) {
    Worker& worker = pool.workers[0];
    if (!enter(pool, worker)) return false;
    const std::uint64_t number = pool.published.value.load(std::memory_order_relaxed);
    pool.published.value.store(number + 1, std::memory_order_relaxed);
    worker.job = number;
    worker.job_start = worker.fill;
    pool.config.runner->run_job(worker, number);
    // The job's last record ends with it, as a worker thread's does.
    close_record(worker);
    leave(worker);
    return !pool.stop.value.load();
  }
  if (!wait_for_slot(pool)) return false;
  const std::uint64_t number = pool.published.value.load(std::memory_order_relaxed);
  Slot& slot = slot_of(pool, number);
  slot.written = slot.handed = 0;
  slot.runner = -1;
  slot.direct = false;
  slot.deferred = false;
  slot.done.store(0, std::memory_order_relaxed);
  publish(pool, number);
  return true;
}

bool submit_message(Pool& pool, std::string_view text) {
  if (pool.stop.value.load()) return false;
  if (!pool.threaded) {
    Worker& worker = pool.workers[0];
    if (!enter(pool, worker)) return false;
    pool.published.value.store(pool.published.value.load(std::memory_order_relaxed) + 1,
                               std::memory_order_relaxed);
    const bool ok = message(worker, text);
    leave(worker);
    return ok;
  }
  if (!wait_for_slot(pool)) return false;
  Worker& producer = producer_of(pool);
  const std::uint64_t begin = producer.fill;
  if (!message(producer, text)) return false;

  const std::uint64_t number = pool.published.value.load(std::memory_order_relaxed);
  Slot& slot = slot_of(pool, number);
  slot.lane = producer.index;
  slot.written = begin;
  slot.handed = producer.fill;
  slot.runner = producer.index;
  slot.direct = false;
  slot.deferred = false;
  slot.done.store(number + 1, std::memory_order_relaxed);
  publish(pool, number);
  return true;
}

int running_workers(const Pool& pool) {
  return pool.threaded ? pool.running : 1;
}

void cancel(Pool& pool) {
  fail(pool, 0);
}

int finish_pool(Pool* pool) {
  if (pool->config.lent) {
    // No run is open and no thread helps (close_jobs waited for them).
    const int error = pool->error.load();
    delete pool;
    return error;
  }
  if (!pool->threaded) {
    Worker& worker = pool->workers[0];
    if (enter(*pool, worker)) {
      close_record(worker);
      (void)write_own(*pool, worker);
      leave(worker);
    }
  } else {
    {
      const std::lock_guard lock(pool->mutex.value);
      pool->closed = true;
      pool->work_ready.notify_all();
      pool->rerun_ready.notify_all();
    }
    crew_wait(pool);
  }
  // A signal that came meanwhile is handled before the pool goes.
  (void)platform::set_end_signal_handler(pool->previous_handler);
  const int error = pool->error.load();
  delete pool;
  return error;
}

}  // namespace dapt::work

namespace dapt::work {
namespace {

// A free lane of the open run for the calling thread, or -1.
int take_lane(Pool& pool) {
  const int lanes = pool.lanes.load(std::memory_order_relaxed);
  for (int lane = 0; lane < lanes; ++lane) {
    if (!pool.lane_taken[lane].load(std::memory_order_relaxed) &&
        !pool.lane_taken[lane].exchange(true, std::memory_order_acquire)) {
      return lane;
    }
  }
  return -1;
}

}  // namespace

void open_jobs(Pool& pool, JobRunner& runner, int lanes) {
  pool.config.runner = &runner;
  pool.lanes.store(std::clamp(lanes, 1, pool.config.workers), std::memory_order_relaxed);
  pool.previous_handler = platform::set_end_signal_handler(&pool);
  pool.run_open.store(true);
  if (pool.config.helped_by != nullptr) pool.config.helped_by->helped.store(&pool);
}

std::uint64_t next_job(const Pool& pool) {
  return pool.published.value.load();
}

bool help_pool(Pool& pool) {
  if (!pool.config.lent || pool.claimed.value.load() >= pool.published.value.load()) return false;
  // Counted before the run is looked at, so that close_jobs, which closes
  // the run and then waits for no helper, never misses this one.
  pool.helpers.value.fetch_add(1);
  bool ran = false;
  if (pool.run_open.load()) {
    const int lane = take_lane(pool);
    if (lane >= 0) {
      Worker& worker = pool.workers[lane];
      Claim got;
      while (try_claim(pool, got)) {
        if (!run_claimed(pool, worker, got)) break;
        ran = true;
      }
      pool.lane_taken[lane].store(false, std::memory_order_release);
    }
  }
  if (pool.helpers.value.fetch_sub(1) == 1) {
    const std::lock_guard lock(pool.mutex.value);
    pool.slot_free.notify_all();
  }
  return ran;
}

int close_jobs(Pool& pool) {
  // Each job taken is run by a thread inside help_pool, which leaves only
  // once no job waits: with none inside, every job is run and written.
  const auto wait_for_helpers = [&] {
    std::unique_lock lock(pool.mutex.value);
    pool.slot_free.wait(lock, [&] { return pool.helpers.value.load() == 0; });
  };
  for (;;) {
    while (help_pool(pool)) {
    }
    wait_for_helpers();
    if (pool.stop.value.load() || pool.claimed.value.load() >= pool.published.value.load()) break;
  }
  pool.run_open.store(false);
  if (pool.config.helped_by != nullptr) pool.config.helped_by->helped.store(nullptr);
  wait_for_helpers();
  // A signal that came meanwhile is handled before the run ends.
  (void)platform::set_end_signal_handler(pool.previous_handler);
  return pool.error.load();
}

void ask_help(Pool& pool, int wanted) {
  pool.help_asks.value.fetch_add(1);
  // A worker about to wait sees the asks move before it sleeps.
  if (pool.idle.value.load() == 0 && pool.room_waiters.load() == 0) return;
  const std::lock_guard lock(pool.mutex.value);
  // Workers waiting for room first: they would otherwise do nothing until
  // the help is over; then idle ones.
  for (int w = 0; w < pool.config.workers && wanted > 0; ++w) {
    if (!pool.workers[w].waiting) continue;
    pool.room_free[w].notify_one();
    --wanted;
  }
  for (int idle = pool.idle.value.load(); idle > 0 && wanted > 0; --idle, --wanted) {
    pool.work_ready.notify_one();
  }
}

}  // namespace dapt::work
