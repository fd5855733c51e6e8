// N worker threads over a numbered sequence of jobs, each job's output
// written in job order.
//
// The calling thread is the producer: it hands out jobs 0, 1, 2... with
// `submit` (or `submit_message`, a job that is only a line for standard
// error), and workers run them in that order. A job formats its
// standard-output bytes into its worker's area with reserve/commit and may
// add diagnostic lines for standard error between them. All of job i's
// output comes out before any of job i + 1's, whatever the number of
// workers:
// - the worker running the oldest unfinished job writes its area straight
//   through when it fills, and at the job's end;
// - a worker that runs ahead keeps its output in a few buffers of its own,
//   written out when its job becomes the oldest; it waits when all are in use.
// A job that writes nothing takes no buffer, makes no system call, and takes
// the lock only when it is the oldest. With one worker the jobs run in the
// calling thread, inside `submit`.
//
// All storage is allocated by `start_pool` and fixed from then on: memory
// never grows with the amount of output or the number of jobs. The first
// failed write to standard output stops everything: reserve returns nullptr,
// workers take no more jobs, submit returns false, and `finish_pool` returns
// the errno. Failed writes to standard error are ignored.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace dapt::work {

inline constexpr int MAX_WORKERS = 256;
inline constexpr int MAX_BUFFERS_PER_WORKER = 64;

// write(2), or a test's stand-in.
using WriteFunction = ssize_t (*)(int fd, const void* data, std::size_t size);

// One job: its place in the order, and whatever the caller gave `submit`.
// The record stays valid while the job runs.
struct Job {
  std::uint64_t number;
  std::uint64_t value;
  void* data;
};

struct Worker;
struct Pool;

// Runs one job on `worker` (its output goes there).
using RunJob = void (*)(void* context, Worker& worker, const Job& job);

struct PoolConfig {
  int workers = 1;  // 1 to MAX_WORKERS
  RunJob run_job = nullptr;
  void* context = nullptr;
  WriteFunction write = nullptr;  // nullptr: the system-call seam's write
  // Bytes of one output area or buffer: the most one reserve may ask for.
  std::size_t area_size = std::size_t{64} * 1024;
  int buffers_per_worker =
      4;  // output buffers a worker may fill ahead (1 to MAX_BUFFERS_PER_WORKER)
  // Jobs handed out and not yet written out; the producer waits beyond it.
  // Storage the caller keeps per job (a name, say) in a ring of this many
  // entries may be reused for job j + queue_capacity: submitting that job
  // waits until job j is finished.
  std::size_t queue_capacity = 16384;
};

// Storage that start_pool allocates for `config`, in bytes.
std::size_t pool_storage_bytes(const PoolConfig& config);

// The processors this process may run on, clamped to 1..MAX_WORKERS.
int default_worker_count();

// Starts the workers; nullptr when `config` is out of range.
Pool* start_pool(const PoolConfig& config);

// Waits until the next job may be handed out: the job `queue_capacity`
// before it is finished and written, so whatever the caller keeps for that
// job may be reused. False once stopped. `submit` waits the same way, so
// call this first when the next job's storage is about to be overwritten.
bool wait_for_room(Pool& pool);

// Hands out the next job; false (and the job is not run) once stopped.
bool submit(Pool& pool, std::uint64_t value, void* data);

// Hands out a job that is only `text` for standard error (cut to the area
// size), run by no worker: for instance a directory that cannot be read,
// between the files before and after it. False once stopped.
bool submit_message(Pool& pool, std::string_view text);

// Stops every worker at their next reserve or job fetch, and the producer.
void cancel(Pool& pool);

// Waits for every job handed out to be run and written (unless stopped),
// ends the workers and frees the pool. Returns the errno of the failed
// write to standard output, or 0.
int finish_pool(Pool* pool);

namespace detail {
struct Buffer;
struct Slot;
}  // namespace detail

// A worker's state. A job touches it only through the functions below.
struct alignas(64) Worker {
  char* at = nullptr;  // free room of the current area
  std::size_t room = 0;
  const std::atomic<bool>* stop = nullptr;
  Pool* pool = nullptr;
  detail::Buffer* current = nullptr;
  detail::Buffer* spare = nullptr;  // buffers not in use, guarded by the pool's lock
  detail::Slot* slot = nullptr;     // the running job's place in the queue
  std::uint64_t job = 0;
  int index = 0;
  bool waiting = false;     // for a buffer, guarded by the pool's lock
  bool direct = false;      // this job writes straight through
  bool had_output = false;  // this job has handed on output already
};

namespace detail {
char* reserve_slow(Worker& worker, std::size_t size);
}  // namespace detail

// Room for `size` (<= area_size) bytes of standard output; follow with
// `commit` for the bytes filled in. nullptr once stopped: end the job.
inline char* reserve(Worker& worker, std::size_t size) {
  if (size <= worker.room && !worker.stop->load(std::memory_order_relaxed)) return worker.at;
  return detail::reserve_slow(worker, size);
}

inline void commit(Worker& worker, std::size_t size) {
  worker.at += size;
  worker.room -= size;
}

// Bytes free in the current area (valid after reserve).
inline std::size_t room(const Worker& worker) {
  return worker.room;
}

// Adds `text` (a whole line, cut to the area size) for standard error after
// the job's standard output so far. False once stopped.
bool message(Worker& worker, std::string_view text);

// True once the pool is stopped: a long job may poll it and end early.
inline bool stopping(const Worker& worker) {
  return worker.stop->load(std::memory_order_relaxed);
}

}  // namespace dapt::work
