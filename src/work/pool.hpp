// N worker threads over a numbered sequence of jobs, each job's output
// written in job order.
//
// The calling thread is the producer: it hands out jobs 0, 1, 2... with
// `submit` (or `submit_message`, a job that is only a line for standard
// error; it takes a number too), and workers run them in that order through
// the configured JobRunner, which finds its own typed data by the job's
// number. A job formats its standard-output bytes into its worker's ring
// with reserve/commit and may add diagnostic lines for standard error
// between them. All of job i's output comes out before any of job i + 1's,
// whatever the number of workers:
// - each worker owns a ring of `worker_budget` bytes; its jobs' output goes
//   there one after another, packed, so a worker may run ahead of the oldest
//   job by as many jobs as their output fits in the ring, and waits only
//   when the ring is full;
// - a job that may be run again from its start (see allow_restart) does not
//   wait when its own output fills much of the ring: that output is
//   dropped, the worker goes on to later jobs, and once the job is the
//   oldest a thread kept for that runs it again, writing straight out;
// - finished jobs' output is written out in order, gathered into few
//   writes; the worker running the oldest job writes its ring straight
//   through when it fills.
// A job that writes nothing makes no system call, and takes the lock only
// when it is the oldest. With one worker the jobs run in the calling
// thread, inside `submit`, and the ring is written whenever it fills.
//
// All storage is allocated by `start_pool` and fixed from then on: memory
// never grows with the amount of output or the number of jobs. The first
// failed write to standard output stops everything: reserve returns nullptr,
// workers take no more jobs, submit returns false, and `finish_pool` returns
// the errno. Failed writes to standard error are ignored.
//
// On SIGINT or SIGTERM (when the process watches them, see
// platform::watch_end_signals) the pool stops every worker, writes out the
// output that is complete, in order, up to the first job that had not
// finished (with the lines that job had committed), and the process ends by
// the signal. Each commit is written whole, so a caller that commits whole
// lines leaves only whole lines. A pool started inside a job of another
// takes the signals over until it is finished.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace dapt::work {

inline constexpr int MAX_WORKERS = 256;

struct Worker;
struct Pool;

// What the jobs do. The caller keeps whatever a job needs by its number.
class JobRunner {
 public:
  // Runs job `number` on `worker` (its output goes there).
  virtual void run_job(Worker& worker, std::uint64_t number) = 0;
  // Called once, on the thread whose write failed, when a failed write to
  // standard output stops the pool.
  virtual void stopped() {}
  // Work a worker of the pool may do while it has none of its own (no job
  // waits, or its ring is full of output that waits for older jobs): the
  // jobs of a lent pool (help_pool). True when it did some.
  virtual bool help() { return false; }

 protected:
  JobRunner() = default;
  JobRunner(const JobRunner&) = default;
  JobRunner& operator=(const JobRunner&) = default;
  ~JobRunner() = default;
};

struct PoolConfig {
  int workers = 1;  // 1 to MAX_WORKERS
  // start_pool fails when the system gives fewer worker threads than this
  // (1 to workers); with at least this many the pool runs with those.
  int least_workers = 1;
  JobRunner* runner = nullptr;
  // The most one reserve or message may ask for, in bytes.
  std::size_t area_size = std::size_t{64} * 1024;
  // Bytes of output a worker may hold ahead of the order (its ring, a
  // multiple of 8 and at least twice area_size). The producer's message
  // jobs get a ring of the same size.
  std::size_t worker_budget = std::size_t{256} * 1024;
  // Jobs handed out and not yet written out; the producer waits beyond it.
  // Storage the caller keeps per job (a name, say) in a ring of this many
  // entries may be reused for job j + queue_capacity: submitting that job
  // waits until job j is finished.
  std::size_t queue_capacity = 16384;
  // Where standard output goes (tests give a file of their own).
  int output_fd = 1;
  // Jobs may be dropped and run again (see allow_restart): a thread and a
  // ring more are kept for running them.
  bool restarts = false;
  // A lent pool starts no thread: its `workers` are lanes (a ring each)
  // that threads lend themselves to (help_pool), its producer among them
  // while it waits, and it runs its jobs in runs (open_jobs, close_jobs).
  // When its jobs wait, the workers of `helped_by` are asked to help
  // (ask_help).
  bool lent = false;
  Pool* helped_by = nullptr;
};

// Storage that start_pool allocates for `config`, in bytes.
std::size_t pool_storage_bytes(const PoolConfig& config);

// Starts the workers, threads lent by the run's crew (see crew.hpp);
// nullptr when `config` is out of range, when its storage cannot be had, or
// when fewer than `least_workers` threads can. It never throws.
Pool* start_pool(const PoolConfig& config);

// Worker threads the pool runs with (1 without threads of its own).
int running_workers(const Pool& pool);

// Waits until the next job may be handed out: the job `queue_capacity`
// before it is finished and written, so whatever the caller keeps for that
// job may be reused. False once stopped. `submit` waits the same way, so
// call this first when the next job's storage is about to be overwritten.
bool wait_for_room(Pool& pool);

// Hands out the next job; false (and the job is not run) once stopped.
bool submit(Pool& pool);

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

// A lent pool's runs of jobs. Only one run is open at a time, and only its
// producer submits.
//
// Opens a run: its jobs go to `runner`, on `lanes` (1 to workers) threads
// at once; the pool takes the end signals over until the run is closed.
void open_jobs(Pool& pool, JobRunner& runner, int lanes);

// The number the next job submitted gets.
std::uint64_t next_job(const Pool& pool);

// A thread with nothing else to do runs the open run's waiting jobs on a
// free lane, while any wait. True when it ran one. It never waits but
// inside a job, and returns false at once when nothing waits.
bool help_pool(Pool& pool);

// The producer runs the run's jobs left, waits until every job handed out
// is written and no thread helps any more, and gives the signals back; the
// pool stays for the next run. Returns the errno of a failed write to
// standard output (it stays failed), or 0.
int close_jobs(Pool& pool);

// Wakes up to `wanted` of the pool's workers that wait for room in their
// ring or for a job, to help (JobRunner::help).
void ask_help(Pool& pool, int wanted);

// A worker's state. A job touches it only through the functions below.
struct alignas(64) Worker {
  char* at = nullptr;  // free room of the open record
  std::size_t room = 0;
  const std::atomic<bool>* stop = nullptr;
  Pool* pool = nullptr;
  // The ring: records from `released` to `fill` wait to be written; the
  // open standard-output record, if any, has its header at `fill`.
  char* ring = nullptr;
  std::size_t ring_size = 0;
  std::uint64_t fill = 0;
  std::uint64_t job_begin = 0;  // the running job's records not yet handed on
  // Where the running job's own records begin in the ring (without a
  // thread per worker, jobs before it may still wait below it).
  std::uint64_t job_start = 0;
  std::atomic<std::uint64_t> released{0};  // written out up to here
  std::atomic<bool> busy{false};           // inside a job or a write
  std::uint64_t job = 0;
  int index = 0;
  bool open = false;         // a standard-output record is open
  bool waiting = false;      // for room, guarded by the pool's lock
  bool direct = false;       // this job writes straight through
  bool had_output = false;   // this job has handed on output already
  bool restartable = false;  // this job may be dropped and run again
  bool deferred = false;     // this job's output was dropped: it ends
  bool again = false;        // the lane of the jobs run again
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

// Bytes free in the open record (valid after reserve).
inline std::size_t room(const Worker& worker) {
  return worker.room;
}

// A job whose output is a guess that may yet be dropped keeps it in its
// ring: before each reserve it asks `has_room`, and when there is none it
// waits for the guess to be settled instead of reserving (a reserve would
// hand the output on, or write it). Nothing of such output is written, not
// on a signal either, until the job reserves without asking.
//
// True when a reserve of `size` bytes finds room in the ring without
// handing the job's output on or waiting.
bool has_room(const Worker& worker, std::size_t size);

// Drops the output the job committed since it last handed any on: all of
// it, for a job that has only reserved where `has_room` said so.
void drop_output(Worker& worker);

// Writes the job's output so far straight out when the job is the oldest
// and nothing of it waits to be written by others; otherwise does nothing
// (the output waits in the ring as usual). A job with much output calls it
// now and then, so that a slow reader of standard output gets the lines
// while the job goes on. False once stopped.
bool write_out(Worker& worker);

// Waits until the job is the oldest and everything before it is written
// out, then writes the job's output so far: the job may now write standard
// output by other means (a big file's lines, from a pool of its own), and
// what it commits after those writes goes out after them. False once
// stopped.
bool wait_until_oldest(Worker& worker);

// True when the job is the oldest and everything before it is written out
// (wait_until_oldest then returns at once); it never waits.
bool is_oldest(Worker& worker);

// Tells the pool that the running job may be run again from its start,
// with the same output (a regular file, searched afresh): when its output
// fills its ring while older jobs still wait, the pool drops that output
// instead of waiting, reserve returns nullptr and `deferred` becomes true.
// The job then ends at once, leaving no other trace, and is run again once
// it is the oldest. Ignored in the run of a job again, and in a pool
// without threads or without `restarts`.
void allow_restart(Worker& worker);

// True once the running job's output was dropped, to be run again.
inline bool deferred(const Worker& worker) {
  return worker.deferred;
}

// True when the running job is run again after its output was dropped (it
// is the oldest, and its output is known to be many lines).
inline bool running_again(const Worker& worker) {
  return worker.again;
}

// Stops the pool as a failed write to standard output does, with `error`:
// for a write the job made by other means.
void fail_output(Worker& worker, int error);

// Adds `text` (a whole line, cut to the area size) for standard error after
// the job's standard output so far. False once stopped.
bool message(Worker& worker, std::string_view text);

// True once the pool is stopped: a long job may poll it and end early.
inline bool stopping(const Worker& worker) {
  return worker.stop->load(std::memory_order_relaxed);
}

}  // namespace dapt::work
