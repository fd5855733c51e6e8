// The worker pool: jobs with random amounts of output and standard-error
// lines, run over 1 to 16 workers with random delays, must give exactly the
// bytes that running them one after another gives; a worker runs ahead of a
// slow job by bytes, not by jobs; a failed write stops everything; storage
// stays fixed.
#include "work/pool.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "platform/system_calls.hpp"
#include "work/crew.hpp"

// Counts allocations while `counting` is on, to show that a running pool
// allocates nothing. The sanitizers bring their own operator new, so there
// the count is not taken.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DAPT_COUNTS_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define DAPT_COUNTS_ALLOCATIONS 0
#endif
#endif
#ifndef DAPT_COUNTS_ALLOCATIONS
#define DAPT_COUNTS_ALLOCATIONS 1
#endif

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
}  // namespace

#if DAPT_COUNTS_ALLOCATIONS
void* operator new(std::size_t size) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1);
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
// Not inlined: the compiler would pair the free below with the new above
// and warn of a mismatch.
[[gnu::noinline]] void operator delete(void* p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t /*size*/) noexcept {
  std::free(p);
}
#endif

namespace dapt::testing {
namespace {

using work::Pool;
using work::PoolConfig;
using work::Worker;

// What one job writes: standard-output runs and standard-error lines.
struct Piece {
  bool error_line;
  std::size_t size;  // bytes of output; ignored for a line
};

struct JobPlan {
  bool producer_message = false;  // a message job handed out by the producer
  std::vector<Piece> pieces;
  int delay_us = 0;  // sleeps this long half-way through
  // Waits to be the oldest job, then writes its first piece of standard
  // output itself, straight to the descriptor (as a split file's own pool
  // does), and the rest through the ring.
  bool writes_itself = false;
  // May be dropped and run again (work::allow_restart).
  bool restartable = false;
};

char out_byte(std::size_t job, std::size_t piece, std::size_t k) {
  const std::size_t v = job * 131 + piece * 17 + k;
  return v % 61 == 60 ? '\n' : static_cast<char>('a' + v % 26);
}

std::string error_line(std::size_t job, std::size_t piece) {
  return "job " + std::to_string(job) + " line " + std::to_string(piece) + "\n";
}

// Everything written, as the write function saw it.
struct Capture {
  std::mutex mutex;
  std::string out;
  std::string err;
  std::string both;
  long writes = 0;
  long writes_after_failure = 0;
  // Faults: standard output fails with `fail_error` once `fail_after` of its
  // bytes are out; standard error always fails when `err_fails`.
  std::size_t fail_after = SIZE_MAX;
  int fail_error = 0;
  bool failed = false;
  bool err_fails = false;
  std::uint32_t seed = 1;
  bool jitter = false;  // short writes, EINTR and small delays

  void reset(std::size_t reserve_bytes) {
    out.clear();
    err.clear();
    both.clear();
    out.reserve(reserve_bytes);
    err.reserve(reserve_bytes);
    both.reserve(2 * reserve_bytes);
    writes = writes_after_failure = 0;
    fail_after = SIZE_MAX;
    fail_error = 0;
    failed = err_fails = false;
    jitter = false;
  }
};
Capture capture;

ssize_t capture_write(int fd, const void* data, std::size_t size) {
  const std::lock_guard lock(capture.mutex);
  ++capture.writes;
  if (capture.failed) ++capture.writes_after_failure;
  if (capture.jitter) {
    capture.seed = capture.seed * 1103515245 + 12345;
    const std::uint32_t r = capture.seed >> 16;
    if (r % 13 == 0) {
      errno = EINTR;
      return -1;
    }
    if (r % 5 == 0 && size > 1) size = 1 + r % size;
    if (r % 17 == 0) std::this_thread::sleep_for(std::chrono::microseconds(r % 50));
  }
  if (fd == STDERR_FILENO && capture.err_fails) {
    errno = EBADF;
    return -1;
  }
  if (fd == STDOUT_FILENO) {
    if (capture.out.size() + size > capture.fail_after) {
      capture.failed = true;
      errno = capture.fail_error;
      return -1;
    }
    capture.out.append(static_cast<const char*>(data), size);
  } else {
    capture.err.append(static_cast<const char*>(data), size);
  }
  capture.both.append(static_cast<const char*>(data), size);
  return static_cast<ssize_t>(size);
}

// Writes plan n's output for job n, in reserves of varying sizes.
struct PlanRun : work::JobRunner {
  const std::vector<JobPlan>* plans = nullptr;
  std::size_t area = 0;
  std::atomic<long> wrong_numbers{0};  // jobs run that are not one plan's, or run twice
  std::vector<std::atomic<int>> runs;  // how often each job ran

  void prepare(const std::vector<JobPlan>& all, std::size_t area_size) {
    plans = &all;
    area = area_size;
    runs = std::vector<std::atomic<int>>(all.size());
  }
  void run_job(Worker& worker, std::uint64_t number) override;
};

void run_plan(PlanRun& run, Worker& worker, std::uint64_t number) {
  if (number >= run.plans->size() || (*run.plans)[number].producer_message ||
      run.runs[number].fetch_add(1) != 0) {
    run.wrong_numbers.fetch_add(1);
    return;
  }
  const auto index = static_cast<std::size_t>(number);
  const JobPlan& plan = (*run.plans)[index];
  std::minstd_rand random(static_cast<std::uint32_t>(index) + 1);
  for (std::size_t p = 0; p < plan.pieces.size(); ++p) {
    if (p == plan.pieces.size() / 2 && plan.delay_us > 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(plan.delay_us));
    }
    const Piece& piece = plan.pieces[p];
    if (piece.error_line) {
      if (!work::message(worker, error_line(index, p))) return;
      continue;
    }
    if (plan.writes_itself && p == 0) {
      if (!work::wait_until_oldest(worker)) return;
      std::string bytes(piece.size, '\0');
      for (std::size_t k = 0; k < piece.size; ++k) bytes[k] = out_byte(index, p, k);
      for (std::size_t k = 0; k < bytes.size();) {
        const ssize_t put =
            platform::system_calls().write(STDOUT_FILENO, bytes.data() + k, bytes.size() - k);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) {
          work::fail_output(worker, errno);
          return;
        }
        k += static_cast<std::size_t>(put);
      }
      continue;
    }
    for (std::size_t k = 0; k < piece.size;) {
      const std::size_t chunk = std::min<std::size_t>(piece.size - k, 1 + random() % run.area);
      char* out = work::reserve(worker, chunk);
      if (out == nullptr) return;
      for (std::size_t c = 0; c < chunk; ++c) out[c] = out_byte(index, p, k + c);
      work::commit(worker, chunk);
      k += chunk;
    }
  }
}

void PlanRun::run_job(Worker& worker, std::uint64_t number) {
  run_plan(*this, worker, number);
}

// Everything written to standard output and standard error goes to
// `capture` while one of these lives.
struct CaptureWrites {
  CaptureWrites() { platform::system_calls().write = capture_write; }
  ~CaptureWrites() { platform::reset_system_calls(); }
  CaptureWrites(const CaptureWrites&) = delete;
  CaptureWrites& operator=(const CaptureWrites&) = delete;
};

struct Expected {
  std::string out, err, both;
};

// The jobs' output, one after another.
Expected sequential(const std::vector<JobPlan>& plans) {
  Expected e;
  for (std::size_t j = 0; j < plans.size(); ++j) {
    for (std::size_t p = 0; p < plans[j].pieces.size(); ++p) {
      const Piece& piece = plans[j].pieces[p];
      if (piece.error_line) {
        e.err += error_line(j, p);
        e.both += error_line(j, p);
      } else {
        for (std::size_t k = 0; k < piece.size; ++k) {
          e.out += out_byte(j, p, k);
          e.both += out_byte(j, p, k);
        }
      }
    }
  }
  return e;
}

// Mostly jobs without output; some small, some several areas long, with
// standard-error lines among them and producer message jobs between them.
std::vector<JobPlan> random_plans(std::size_t count, std::size_t area, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<JobPlan> plans(count);
  for (std::size_t j = 0; j < count; ++j) {
    JobPlan& plan = plans[j];
    const std::uint32_t kind = random() % 100;
    if (kind < 4) {
      plan.producer_message = true;
      plan.pieces.push_back({true, 0});
      continue;
    }
    if (random() % 10 == 0) plan.delay_us = static_cast<int>(random() % 300);
    if (kind < 60) continue;
    const std::size_t pieces = 1 + random() % 6;
    for (std::size_t p = 0; p < pieces; ++p) {
      if (random() % 4 == 0) {
        plan.pieces.push_back({true, 0});
      } else if (random() % 8 == 0) {
        plan.pieces.push_back({false, area + random() % (4 * area)});
      } else {
        plan.pieces.push_back({false, random() % (area / 2)});
      }
    }
  }
  return plans;
}

// Hands every plan to a pool and returns finish_pool's result; standard
// output and error go to `capture`.
int run_pool(const PoolConfig& base, const std::vector<JobPlan>& plans, PlanRun& run) {
  const CaptureWrites writes;
  PoolConfig config = base;
  run.prepare(plans, config.area_size);
  config.runner = &run;
  Pool* pool = work::start_pool(config);
  if (pool == nullptr) return -1;
  for (std::size_t j = 0; j < plans.size(); ++j) {
    const bool ok = plans[j].producer_message ? work::submit_message(*pool, error_line(j, 0))
                                              : work::submit(*pool);
    if (!ok) break;
  }
  return work::finish_pool(pool);
}

struct Shape {
  std::size_t area;
  std::size_t queue;
  int workers;
  std::size_t budget;
};

constexpr std::size_t DEFAULT_AREA = std::size_t{64} * 1024;

// Every worker count, with small areas (many refills), a ring of two areas
// (the most waiting) and a short queue (the producer waits).
// {area, queue, workers, ring bytes a worker}
const Shape SHAPES[] = {
    {256, 16384, 1, 1024},
    {DEFAULT_AREA, 16384, 1, 4 * DEFAULT_AREA},
    {256, 4, 2, 512},
    {1024, 16384, 2, 4096},
    {256, 16384, 8, 512},
    {4096, 8, 8, 8192},
    {256, 3, 16, 1024},
    {512, 16384, 16, 1024},
    {DEFAULT_AREA, 16384, 16, 4 * DEFAULT_AREA},
};

TEST(WorkPool, OutputEqualsTheSequentialRun) {
  for (const Shape& shape : SHAPES) {
    for (const std::uint32_t seed : {1u, 2u}) {
      SCOPED_TRACE(::testing::Message()
                   << "workers " << shape.workers << " area " << shape.area << " ring "
                   << shape.budget << " queue " << shape.queue << " seed " << seed);
      const std::size_t area_for_sizes = std::min<std::size_t>(shape.area, 4096);
      const std::vector<JobPlan> plans = random_plans(1500, area_for_sizes, seed);
      const Expected expected = sequential(plans);
      capture.reset(expected.both.size());
      capture.jitter = seed == 2;
      capture.seed = seed;
      PoolConfig config;
      config.workers = shape.workers;
      config.area_size = shape.area;
      config.worker_budget = shape.budget;
      config.queue_capacity = shape.queue;
      PlanRun run;
      EXPECT_EQ(run_pool(config, plans, run), 0);
      EXPECT_EQ(run.wrong_numbers.load(), 0);
      // Compared by value, not printed: the streams are megabytes long.
      EXPECT_TRUE(capture.out == expected.out) << "standard output differs";
      EXPECT_TRUE(capture.err == expected.err) << "standard error differs";
      EXPECT_TRUE(capture.both == expected.both) << "the streams' order differs";
    }
  }
}

// One job with output hundreds of areas long among tiny ones, first, in the
// middle and last: the others run ahead, wait, and none is stuck.
TEST(WorkPool, OneHugeJobAmongTinyOnes) {
  constexpr std::size_t AREA = 256;
  for (const std::size_t huge_at : {std::size_t{0}, std::size_t{100}, std::size_t{299}}) {
    for (const Shape& shape : {Shape{AREA, 4, 2, 2 * AREA}, Shape{AREA, 16384, 16, 2 * AREA}}) {
      SCOPED_TRACE(::testing::Message() << "huge job " << huge_at << " workers " << shape.workers
                                        << " queue " << shape.queue);
      std::vector<JobPlan> plans(300);
      for (std::size_t j = 0; j < plans.size(); ++j) {
        if (j % 3 == 0) plans[j].pieces.push_back({false, j % 7});
        if (j % 11 == 0) plans[j].pieces.push_back({true, 0});
      }
      plans[huge_at].pieces = {{false, 500 * AREA}, {true, 0}, {false, 3 * AREA}};
      plans[huge_at].delay_us = 2000;
      const Expected expected = sequential(plans);
      capture.reset(expected.both.size());
      PoolConfig config;
      config.workers = shape.workers;
      config.area_size = shape.area;
      config.worker_budget = shape.budget;
      config.queue_capacity = shape.queue;
      PlanRun run;
      EXPECT_EQ(run_pool(config, plans, run), 0);
      EXPECT_TRUE(capture.both == expected.both);
      EXPECT_TRUE(capture.out == expected.out);
    }
  }
}

// Jobs past the plans write without end, stopped only by the write that
// fails.
struct EndlessRun : PlanRun {
  std::atomic<int> stopped_calls{0};
  void stopped() override { stopped_calls.fetch_add(1); }
  void run_job(Worker& worker, std::uint64_t number) override {
    if (number < plans->size()) {
      run_plan(*this, worker, number);
      return;
    }
    while (char* out = work::reserve(worker, 100)) {
      std::memset(out, '#', 100);
      work::commit(worker, 100);
    }
  }
};

// Runs `body` on a thread of its own and waits for it at most `limit`: a
// pool that never stops must fail the test, not hang it. On a hang the
// process ends here, as the hung thread cannot be joined.
template <typename Body>
void within(std::chrono::seconds limit, const char* what, Body body) {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::thread thread([&] {
    body();
    const std::lock_guard lock(mutex);
    done = true;
    ended.notify_one();
  });
  std::unique_lock lock(mutex);
  if (!ended.wait_for(lock, limit, [&] { return done; })) {
    std::fprintf(stderr, "FAILED: %s did not end within %lld s\n", what,
                 static_cast<long long>(limit.count()));
    std::_Exit(1);
  }
  lock.unlock();
  thread.join();
}

// A failed write stops every worker and the producer at once: no write
// after it, the output is the sequential output cut short, a job that
// would never end ends, and the errno comes back.
TEST(WorkPool, FailedWriteStopsEverything) {
  for (const int workers : {1, 2, 8, 16}) {
    SCOPED_TRACE(::testing::Message() << "workers " << workers);
    std::vector<JobPlan> before = random_plans(400, 256, 7);
    for (JobPlan& plan : before) plan.producer_message = false;
    const Expected expected = sequential(before);
    capture.reset(expected.both.size() + 100000);
    capture.fail_after = expected.out.size() + 5000;
    capture.fail_error = ENOSPC;

    const CaptureWrites writes;
    EndlessRun run;
    run.prepare(before, 256);
    PoolConfig config;
    config.workers = workers;
    config.area_size = 256;
    config.worker_budget = 512;
    config.queue_capacity = 64;
    config.runner = &run;
    Pool* pool = work::start_pool(config);
    ASSERT_NE(pool, nullptr);
    // Past the plans every job writes without end: the producer goes on
    // until it is told to stop.
    bool refused = false;
    int error = 0;
    within(std::chrono::seconds(60), "a pool after a failed write", [&] {
      for (std::uint64_t j = 0; j < 10'000'000 && !refused; ++j) refused = !work::submit(*pool);
      error = work::finish_pool(pool);
    });
    EXPECT_TRUE(refused);
    EXPECT_EQ(error, ENOSPC);
    EXPECT_EQ(run.stopped_calls.load(), 1) << "the runner is told once";
    EXPECT_TRUE(capture.failed);
    EXPECT_EQ(capture.writes_after_failure, 0);
    ASSERT_GE(capture.out.size(), expected.out.size());
    EXPECT_LE(capture.out.size(), capture.fail_after);
    EXPECT_TRUE(capture.out.compare(0, expected.out.size(), expected.out) == 0);
    EXPECT_EQ(capture.out.find_first_not_of('#', expected.out.size()), std::string::npos);
    EXPECT_TRUE(capture.err == expected.err);
  }
}

// A write to standard error that fails stops nothing.
TEST(WorkPool, FailedErrorLineIsIgnored) {
  for (const int workers : {1, 8}) {
    const std::vector<JobPlan> plans = random_plans(300, 256, 3);
    const Expected expected = sequential(plans);
    capture.reset(expected.both.size());
    capture.err_fails = true;
    PoolConfig config;
    config.workers = workers;
    config.area_size = 256;
    config.worker_budget = 1024;
    PlanRun run;
    EXPECT_EQ(run_pool(config, plans, run), 0);
    EXPECT_TRUE(capture.out == expected.out);
    EXPECT_TRUE(capture.err.empty());
  }
}

// Jobs that poll for the stop: cancel ends them and the producer.
struct UntilStopped : work::JobRunner {
  std::atomic<int> started{0};
  void run_job(Worker& worker, std::uint64_t /*number*/) override {
    started.fetch_add(1);
    while (!work::stopping(worker)) std::this_thread::yield();
  }
};

TEST(WorkPool, CancelStopsWorkersAndProducer) {
  for (const int workers : {1, 4}) {
    UntilStopped jobs;
    capture.reset(0);
    const CaptureWrites writes;
    PoolConfig config;
    config.workers = workers;
    config.runner = &jobs;
    Pool* pool = work::start_pool(config);
    ASSERT_NE(pool, nullptr);
    if (workers == 1) {
      // Jobs run inside submit, so cancel before the first.
      work::cancel(*pool);
      EXPECT_FALSE(work::submit(*pool));
    } else {
      for (int j = 0; j < workers; ++j) EXPECT_TRUE(work::submit(*pool));
      // A worker may take several jobs at once and run them one after the
      // other, so only one job is sure to start before the cancel.
      while (jobs.started.load() < 1) std::this_thread::yield();
      work::cancel(*pool);
      EXPECT_FALSE(work::submit(*pool));
      EXPECT_FALSE(work::submit_message(*pool, "late\n"));
    }
    EXPECT_EQ(work::finish_pool(pool), 0);
    EXPECT_EQ(capture.writes, 0);
  }
}

// The first job is slow; every other writes a short line. The slow job
// waits (at most a minute) until the jobs behind it have run about as far
// as the queue lets them: all of a queue of 128 but the few its own worker
// took with it, which the others can only do by packing their output into
// rings counted in bytes (4 KiB, a line is 12 to 20 bytes). 6,000 jobs go
// through the queue in all, and the order must hold.
struct SlowFirst : PlanRun {
  std::size_t queue = 0;
  std::atomic<std::size_t> finished{0};
  std::atomic<bool> waited_enough{false};
  void run_job(Worker& worker, std::uint64_t number) override {
    if (number == 0) {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      // A worker takes up to 8 jobs at once.
      const std::size_t ahead = queue - 8;
      while (finished.load() < ahead && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      waited_enough.store(finished.load() >= ahead);
    }
    run_plan(*this, worker, number);
    if (number != 0) finished.fetch_add(1);
  }
};

TEST(WorkPool, TinyOutputsRunAheadOfOneSlowJob) {
  for (const int workers : {2, 8}) {
    SCOPED_TRACE(::testing::Message() << "workers " << workers);
    std::vector<JobPlan> plans(6000);
    for (std::size_t j = 0; j < plans.size(); ++j) {
      plans[j].pieces.push_back({false, 6 + j % 8});
      if (j % 500 == 7) plans[j].pieces.push_back({true, 0});
    }
    const Expected expected = sequential(plans);
    capture.reset(expected.both.size());
    const CaptureWrites writes;
    SlowFirst run;
    run.prepare(plans, 256);
    PoolConfig config;
    config.workers = workers;
    config.area_size = 256;
    config.worker_budget = 4096;
    config.queue_capacity = 128;
    config.runner = &run;
    run.queue = config.queue_capacity;
    Pool* pool = work::start_pool(config);
    ASSERT_NE(pool, nullptr);
    for (std::size_t j = 0; j < plans.size(); ++j) ASSERT_TRUE(work::submit(*pool));
    EXPECT_EQ(work::finish_pool(pool), 0);
    EXPECT_TRUE(run.waited_enough.load()) << "the jobs behind the slow one did not run ahead";
    EXPECT_EQ(run.wrong_numbers.load(), 0);
    EXPECT_TRUE(capture.both == expected.both);
  }
}

// Floods of output, three rings long, behind a slow first job, with more
// jobs than the queue holds: the floods that may be run again are dropped
// when they fill their ring and run again in their turn, the others wait;
// the bytes and their order are those of the jobs run one after another,
// also when standard output fails part-way.
struct RestartRun : PlanRun {
  std::vector<std::atomic<int>> attempts;
  std::vector<std::atomic<bool>> was_dropped;
  std::atomic<int> dropped{0};
  std::atomic<bool> slow_done{false};

  void prepare_restarts(const std::vector<JobPlan>& all, std::size_t area_size) {
    prepare(all, area_size);
    attempts = std::vector<std::atomic<int>>(all.size());
    was_dropped = std::vector<std::atomic<bool>>(all.size());
  }
  void run_job(Worker& worker, std::uint64_t number) override {
    if (number >= plans->size()) {
      wrong_numbers.fetch_add(1);
      return;
    }
    const auto index = static_cast<std::size_t>(number);
    const JobPlan& plan = (*plans)[index];
    const int attempt = attempts[index].fetch_add(1);
    // Run again only after it was dropped, on the lane for that, once.
    if (attempt > 1 || (attempt == 1) != was_dropped[index].load() ||
        (attempt == 1) != work::running_again(worker)) {
      wrong_numbers.fetch_add(1);
      return;
    }
    if (attempt == 1) runs[index].store(0);
    if (plan.restartable) work::allow_restart(worker);
    if (index == 0) {
      // Slow: the floods behind it fill their rings meanwhile.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    run_plan(*this, worker, number);
    if (work::deferred(worker)) {
      if (!plan.restartable) wrong_numbers.fetch_add(1);
      was_dropped[index].store(true);
      dropped.fetch_add(1);
    }
  }
};

TEST(WorkPool, FloodsAreDroppedAndRunAgain) {
  for (const Shape& shape : {Shape{256, 8, 2, 2048}, Shape{512, 64, 8, 4096},
                             Shape{256, 3, 16, 1024}, Shape{1024, 16384, 16, 8192}}) {
    for (const bool fails : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "workers " << shape.workers << " queue " << shape.queue
                                        << (fails ? " failing" : ""));
      std::vector<JobPlan> plans = random_plans(1200, shape.area, 11);
      plans[0] = JobPlan{};
      plans[0].pieces.push_back({false, 10});
      for (std::size_t j = 3; j < plans.size(); j += 9) {
        JobPlan& flood = plans[j];
        flood = JobPlan{};
        flood.restartable = j % 27 != 3;  // one in three waits as before
        flood.pieces = {{false, 2 * shape.budget}, {true, 0}, {false, shape.budget + j}, {true, 0}};
      }
      const Expected expected = sequential(plans);
      capture.reset(expected.both.size());
      capture.jitter = true;
      capture.seed = 7;
      if (fails) {
        capture.fail_after = expected.out.size() / 2;
        capture.fail_error = EIO;
      }
      const CaptureWrites writes;
      RestartRun run;
      run.prepare_restarts(plans, shape.area);
      PoolConfig config;
      config.workers = shape.workers;
      config.area_size = shape.area;
      config.worker_budget = shape.budget;
      config.queue_capacity = shape.queue;
      config.restarts = true;
      config.runner = &run;
      Pool* pool = work::start_pool(config);
      ASSERT_NE(pool, nullptr);
      for (std::size_t j = 0; j < plans.size(); ++j) {
        const bool ok = plans[j].producer_message ? work::submit_message(*pool, error_line(j, 0))
                                                  : work::submit(*pool);
        if (!ok) break;
      }
      const int error = work::finish_pool(pool);
      EXPECT_EQ(run.wrong_numbers.load(), 0);
      if (fails) {
        EXPECT_EQ(error, EIO);
        EXPECT_TRUE(capture.out == expected.out.substr(0, capture.out.size()));
        EXPECT_EQ(capture.writes_after_failure, 0);
        continue;
      }
      EXPECT_EQ(error, 0);
      EXPECT_GT(run.dropped.load(), 0) << "no flood was dropped";
      EXPECT_TRUE(capture.out == expected.out) << "standard output differs";
      EXPECT_TRUE(capture.both == expected.both) << "the streams' order differs";
    }
  }
}

// Jobs that wait to be the oldest and then write straight to standard
// output, among jobs whose output waits in the rings, behind a slow job
// and with more jobs than the queue holds: the bytes are those of the jobs
// run one after another, and a failed direct write stops the pool.
TEST(WorkPool, JobsThatWriteThemselvesOnceOldest) {
  for (const Shape& shape :
       {Shape{256, 4, 2, 512}, Shape{4096, 8, 8, 8192}, Shape{512, 16384, 16, 1024}}) {
    SCOPED_TRACE(::testing::Message() << "workers " << shape.workers << " queue " << shape.queue);
    std::vector<JobPlan> plans = random_plans(1500, std::min<std::size_t>(shape.area, 4096), 3);
    for (std::size_t j = 0; j < plans.size(); ++j) {
      JobPlan& plan = plans[j];
      if (plan.producer_message || j % 37 != 5) continue;
      // Its own bytes, first, then a line and more through the ring.
      plan.pieces.insert(plan.pieces.begin(), {false, 100 + j});
      plan.pieces.push_back({true, 0});
      plan.pieces.push_back({false, 40});
      plan.writes_itself = true;
      if (j == 42) plans[j - 1].delay_us = 20000;
    }
    const Expected expected = sequential(plans);
    capture.reset(expected.both.size());
    PoolConfig config;
    config.workers = shape.workers;
    config.area_size = shape.area;
    config.worker_budget = shape.budget;
    config.queue_capacity = shape.queue;
    PlanRun run;
    EXPECT_EQ(run_pool(config, plans, run), 0);
    EXPECT_EQ(run.wrong_numbers.load(), 0);
    EXPECT_TRUE(capture.both == expected.both) << "the streams' order differs";

    capture.reset(expected.both.size());
    capture.fail_after = expected.out.size() / 2;
    capture.fail_error = EPIPE;
    PlanRun failing;
    EXPECT_EQ(run_pool(config, plans, failing), EPIPE);
    EXPECT_EQ(capture.out, expected.out.substr(0, capture.out.size()));
  }
}

// Outputs sized around the ring's and the area's edges: records that fill
// the ring exactly, overflow it by one byte, or end right at its end, with
// lines for standard error of the area's size among them.
TEST(WorkPool, OutputsThatFillTheRingExactly) {
  constexpr std::size_t AREA = 256;
  constexpr std::size_t RING = 2 * AREA;
  // Payload sizes: a record is 4 bytes of header and the payload rounded
  // up to 4, so 252 fills half the ring, 508 would need all of it (more
  // than one reserve may ask for, so it comes in two).
  const std::vector<std::vector<std::size_t>> cases = {
      {252, 252, 252, 252}, {253, 252, 251, 250}, {256, 256, 256}, {1, 255, 2, 254},
      {508, 508},           {509, 3, 504},        {0, 0, 256, 0},  {124, 124, 124, 124, 124}};
  for (const int workers : {1, 2, 8}) {
    for (std::size_t c = 0; c < cases.size(); ++c) {
      SCOPED_TRACE(::testing::Message() << "workers " << workers << " case " << c);
      std::vector<JobPlan> plans;
      for (int round = 0; round < 40; ++round) {
        for (const std::size_t size : cases[c]) {
          JobPlan plan;
          if (size > 0) plan.pieces.push_back({false, size});
          if (round % 7 == 3) plan.pieces.push_back({true, 0});
          plans.push_back(plan);
        }
        JobPlan message;
        message.producer_message = round % 5 == 0;
        message.pieces.push_back({true, 0});
        plans.push_back(message);
      }
      const Expected expected = sequential(plans);
      capture.reset(expected.both.size());
      PoolConfig config;
      config.workers = workers;
      config.area_size = AREA;
      config.worker_budget = RING;
      config.queue_capacity = 16;
      PlanRun run;
      EXPECT_EQ(run_pool(config, plans, run), 0);
      EXPECT_EQ(run.wrong_numbers.load(), 0);
      EXPECT_TRUE(capture.both == expected.both);
    }
  }
}

// Storage is allocated when the pool starts, never while it runs, and with
// 16 workers and the default sizes stays well under 32 MiB.
struct PrebuiltLines : PlanRun {
  void run_job(Worker& worker, std::uint64_t number) override {
    // run_plan's lines are built as strings; here they come prebuilt.
    const JobPlan& plan = (*plans)[number];
    for (std::size_t p = 0; p < plan.pieces.size(); ++p) {
      const Piece& piece = plan.pieces[p];
      if (piece.error_line) {
        char line[64];
        const int n = std::snprintf(line, sizeof line, "job %llu line %zu\n",
                                    static_cast<unsigned long long>(number), p);
        if (!work::message(worker, std::string_view(line, static_cast<std::size_t>(n)))) return;
        continue;
      }
      for (std::size_t k = 0; k < piece.size; ++k) {
        char* out = work::reserve(worker, 1);
        if (out == nullptr) return;
        *out = out_byte(number, p, k);
        work::commit(worker, 1);
      }
    }
  }
};

TEST(WorkPool, StorageIsFixed) {
  PoolConfig sixteen;
  sixteen.workers = 16;
  EXPECT_LT(work::pool_storage_bytes(sixteen), std::size_t{8} << 20);

  for (const int workers : {1, 16}) {
    const std::vector<JobPlan> plans = random_plans(2000, 4096, 5);
    const Expected expected = sequential(plans);
    capture.reset(expected.both.size());
    // Built before counting: the messages' text.
    std::vector<std::string> messages(plans.size());
    for (std::size_t j = 0; j < plans.size(); ++j) messages[j] = error_line(j, 0);
    const CaptureWrites writes;
    PrebuiltLines run;
    run.prepare(plans, 4096);
    PoolConfig config;
    config.workers = workers;
    config.area_size = 4096;
    config.worker_budget = std::size_t{4} * 4096;
    config.runner = &run;
    Pool* pool = work::start_pool(config);
    ASSERT_NE(pool, nullptr);
    allocations.store(0);
    counting.store(true);
    for (std::size_t j = 0; j < plans.size(); ++j) {
      if (plans[j].producer_message) {
        ASSERT_TRUE(work::submit_message(*pool, messages[j]));
      } else {
        ASSERT_TRUE(work::submit(*pool));
      }
    }
    const int error = work::finish_pool(pool);
    counting.store(false);
    EXPECT_EQ(error, 0);
    if (DAPT_COUNTS_ALLOCATIONS) {
      EXPECT_EQ(allocations.load(), 0) << "workers " << workers;
    }
    EXPECT_TRUE(capture.both == expected.both);
  }
}

struct NoJobs : work::JobRunner {
  void run_job(Worker& /*worker*/, std::uint64_t /*number*/) override {}
};

TEST(WorkPool, RefusesConfigurationsOutOfRange) {
  NoJobs jobs;
  PoolConfig good;
  good.runner = &jobs;
  PoolConfig cases[8] = {good, good, good, good, good, good, good, good};
  cases[0].workers = 0;
  cases[1].workers = work::MAX_WORKERS + 1;
  cases[2].runner = nullptr;
  cases[3].area_size = 16;
  cases[4].worker_budget = 2 * good.area_size - 8;  // less than two areas
  cases[5].queue_capacity = 0;
  cases[6].worker_budget = good.worker_budget + 4;  // not a multiple of 8
  cases[7].worker_budget = 0;
  for (const PoolConfig& config : cases) EXPECT_EQ(work::start_pool(config), nullptr);
  Pool* pool = work::start_pool(good);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(work::finish_pool(pool), 0);
}

// Threads and storage the system will not give: pthread_create fails
// once `threads_left` more have been started (a negative count: never),
// and every mapping fails while `maps_fail` is set.
std::atomic<int> threads_left{-1};
std::atomic<bool> maps_fail{false};
int limited_pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*run)(void*),
                           void* context) {
  int left = threads_left.load();
  while (left >= 0) {
    if (left == 0) return EAGAIN;
    if (threads_left.compare_exchange_weak(left, left - 1)) break;
  }
  return ::pthread_create(thread, attributes, run, context);
}
void* limited_mmap(void* address, std::size_t size, int protection, int flags, int fd,
                   off_t offset) {
  if (maps_fail.load()) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  return ::mmap(address, size, protection, flags, fd, offset);
}

// A pool runs with the threads it can have (those the crew keeps parked,
// then as many new ones as the system gives), in the same order of output;
// one that cannot have the least it asks for, or its storage, is refused
// and leaves nothing running. A second pool starts no thread the first
// did not: the crew lends them again.
TEST(WorkPool, ThreadsAndStorageThatCannotBeHad) {
  const std::vector<JobPlan> plans = random_plans(3000, 1024, 9);
  const Expected expected = sequential(plans);
  PoolConfig config;
  config.area_size = 1024;
  config.worker_budget = 4096;
  config.queue_capacity = 64;  // far fewer than the jobs: the producer waits
  PlanRun run;
  // Warm the crew with 4 threads, then allow 2 more.
  config.workers = 4;
  capture.reset(expected.both.size());
  ASSERT_EQ(run_pool(config, plans, run), 0);
  const int kept = work::crew_threads_started();
  platform::system_calls().pthread_create = limited_pthread_create;
  threads_left.store(2);
  for (const int workers : {2, 4, work::MAX_WORKERS}) {
    SCOPED_TRACE(::testing::Message() << "workers " << workers);
    config.workers = workers;
    capture.reset(expected.both.size());
    PlanRun limited;
    const CaptureWrites writes;
    limited.prepare(plans, config.area_size);
    config.runner = &limited;
    platform::system_calls().pthread_create = limited_pthread_create;
    Pool* pool = work::start_pool(config);
    ASSERT_NE(pool, nullptr);
    EXPECT_GE(work::running_workers(*pool), std::min(workers, 4));
    EXPECT_LE(work::running_workers(*pool), std::min(workers, kept + 2));
    for (std::size_t j = 0; j < plans.size(); ++j) {
      ASSERT_TRUE(plans[j].producer_message ? work::submit_message(*pool, error_line(j, 0))
                                            : work::submit(*pool));
    }
    EXPECT_EQ(work::finish_pool(pool), 0);
    EXPECT_EQ(limited.wrong_numbers.load(), 0);
    EXPECT_TRUE(capture.both == expected.both) << "the streams differ";
  }
  EXPECT_LE(work::crew_threads_started(), kept + 2);

  // Fewer than the least asked for: refused, and the threads it had go back.
  threads_left.store(0);
  NoJobs none;
  config.runner = &none;
  config.workers = work::MAX_WORKERS;
  config.least_workers = work::MAX_WORKERS;
  platform::system_calls().pthread_create = limited_pthread_create;
  EXPECT_EQ(work::start_pool(config), nullptr);
  config.least_workers = 1;
  maps_fail.store(true);
  platform::system_calls().mmap = limited_mmap;
  EXPECT_EQ(work::start_pool(config), nullptr);
  maps_fail.store(false);
  platform::reset_system_calls();
  threads_left.store(-1);

  // Every thread is parked again: a pool of as many runs on them alone.
  const int parked = work::crew_threads_started();
  config.workers = std::min(parked, work::MAX_WORKERS);
  capture.reset(expected.both.size());
  PlanRun again;
  config.least_workers = config.workers;
  ASSERT_EQ(run_pool(config, plans, again), 0);
  EXPECT_TRUE(capture.both == expected.both);
  EXPECT_EQ(work::crew_threads_started(), parked);
}

// The processors this process may run on: its affinity mask, the
// hardware's count when that cannot be read, at least 1.
int fake_cpus = 0;
int fake_affinity(pid_t /*pid*/, std::size_t size, cpu_set_t* set) {
  if (fake_cpus < 0) {
    errno = EINVAL;
    return -1;
  }
  std::memset(set, 0, size);
  for (int c = 0; c < fake_cpus; ++c) CPU_SET(c, set);
  return 0;
}

TEST(WorkPool, UsableProcessors) {
  const int hardware = std::max(static_cast<int>(std::thread::hardware_concurrency()), 1);
  const struct {
    int cpus;
    int expected;
  } cases[] = {{1, 1}, {3, 3}, {256, 256}, {1000, 1000}, {0, hardware}, {-1, hardware}};
  for (const auto& c : cases) {
    fake_cpus = c.cpus;
    platform::system_calls().sched_getaffinity = fake_affinity;
    EXPECT_EQ(platform::usable_processors(), c.expected) << c.cpus << " processors";
    platform::reset_system_calls();
  }
  // The real count is this process's mask, not the machine's.
  cpu_set_t mask;
  CPU_ZERO(&mask);
  ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
  EXPECT_EQ(platform::usable_processors(), CPU_COUNT(&mask));
}

}  // namespace
}  // namespace dapt::testing
