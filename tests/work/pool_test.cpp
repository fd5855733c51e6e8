// The worker pool: jobs with random amounts of output and standard-error
// lines, run over 1 to 16 workers with random delays, must give exactly the
// bytes that running them one after another gives; a failed write stops
// everything; storage stays fixed.
#include "work/pool.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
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

#include "platform/system_calls.hpp"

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
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t /*size*/) noexcept {
  std::free(p);
}
#endif

namespace dapt::testing {
namespace {

using work::Job;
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

struct PlanRun {
  const std::vector<JobPlan>* plans = nullptr;
  std::size_t area = 0;
  std::atomic<long> wrong_numbers{0};
};

// Writes the plan's output in reserves of varying sizes.
void run_plan(void* context, Worker& worker, const Job& job) {
  PlanRun& run = *static_cast<PlanRun*>(context);
  const auto index = static_cast<std::size_t>(job.value);
  const JobPlan& plan = (*run.plans)[index];
  if (job.data != &plan || job.number != index) run.wrong_numbers.fetch_add(1);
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

// Hands every plan to a pool and returns finish_pool's result.
int run_pool(const PoolConfig& base, const std::vector<JobPlan>& plans, PlanRun& run) {
  PoolConfig config = base;
  run.plans = &plans;
  run.area = config.area_size;
  config.run_job = run_plan;
  config.context = &run;
  config.write = capture_write;
  Pool* pool = work::start_pool(config);
  if (pool == nullptr) return -1;
  for (std::size_t j = 0; j < plans.size(); ++j) {
    const JobPlan& plan = plans[j];
    const bool ok = plan.producer_message ? work::submit_message(*pool, error_line(j, 0))
                                          : work::submit(*pool, j, const_cast<JobPlan*>(&plan));
    if (!ok) break;
  }
  return work::finish_pool(pool);
}

struct Shape {
  std::size_t area;
  std::size_t queue;
  int workers;
  int buffers;
};

constexpr std::size_t DEFAULT_AREA = std::size_t{64} * 1024;

// Every worker count, with small areas (many refills), one buffer a worker
// (the most waiting) and a short queue (the producer waits).
// {area, queue, workers, buffers a worker}
const Shape SHAPES[] = {
    {256, 16384, 1, 4},  {DEFAULT_AREA, 16384, 1, 4}, {256, 4, 2, 1},
    {1024, 16384, 2, 4}, {256, 16384, 8, 1},          {4096, 8, 8, 2},
    {256, 3, 16, 4},     {512, 16384, 16, 1},         {DEFAULT_AREA, 16384, 16, 4},
};

TEST(WorkPool, OutputEqualsTheSequentialRun) {
  for (const Shape& shape : SHAPES) {
    for (const std::uint32_t seed : {1u, 2u}) {
      SCOPED_TRACE(::testing::Message()
                   << "workers " << shape.workers << " area " << shape.area << " buffers "
                   << shape.buffers << " queue " << shape.queue << " seed " << seed);
      const std::size_t area_for_sizes = std::min<std::size_t>(shape.area, 4096);
      const std::vector<JobPlan> plans = random_plans(1500, area_for_sizes, seed);
      const Expected expected = sequential(plans);
      capture.reset(expected.both.size());
      capture.jitter = seed == 2;
      capture.seed = seed;
      PoolConfig config;
      config.workers = shape.workers;
      config.area_size = shape.area;
      config.buffers_per_worker = shape.buffers;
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
    for (const Shape& shape : {Shape{AREA, 4, 2, 1}, Shape{AREA, 16384, 16, 1}}) {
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
      config.buffers_per_worker = shape.buffers;
      config.queue_capacity = shape.queue;
      PlanRun run;
      EXPECT_EQ(run_pool(config, plans, run), 0);
      EXPECT_TRUE(capture.both == expected.both);
      EXPECT_TRUE(capture.out == expected.out);
    }
  }
}

// Output without end, stopped only by the write that fails.
void endless(void* /*context*/, Worker& worker, const Job& /*job*/) {
  while (char* out = work::reserve(worker, 100)) {
    std::memset(out, '#', 100);
    work::commit(worker, 100);
  }
}

struct EndlessRun {
  PlanRun plan_run;
  std::size_t endless_at = 0;
};

void plan_or_endless(void* context, Worker& worker, const Job& job) {
  auto& run = *static_cast<EndlessRun*>(context);
  if (job.value >= run.endless_at) {
    endless(nullptr, worker, job);
  } else {
    run_plan(&run.plan_run, worker, job);
  }
}

// A failed write stops every worker and the producer at once: no write
// after it, the output is the sequential output cut short, a job that
// would never end ends, and the errno comes back.
TEST(WorkPool, FailedWriteStopsEverything) {
  for (const int workers : {1, 2, 8, 16}) {
    SCOPED_TRACE(::testing::Message() << "workers " << workers);
    const std::vector<JobPlan> plans = random_plans(400, 256, 7);
    std::vector<JobPlan> before(plans.begin(), plans.end());
    for (JobPlan& plan : before) plan.producer_message = false;
    const Expected expected = sequential(before);
    capture.reset(expected.both.size() + 100000);
    capture.fail_after = expected.out.size() + 5000;
    capture.fail_error = ENOSPC;

    EndlessRun run;
    run.plan_run.plans = &before;
    run.plan_run.area = 256;
    run.endless_at = before.size();
    PoolConfig config;
    config.workers = workers;
    config.area_size = 256;
    config.buffers_per_worker = 2;
    config.queue_capacity = 64;
    config.run_job = plan_or_endless;
    config.context = &run;
    config.write = capture_write;
    Pool* pool = work::start_pool(config);
    ASSERT_NE(pool, nullptr);
    // Past the plans every job writes without end: the producer goes on
    // until it is told to stop.
    bool refused = false;
    for (std::uint64_t j = 0; j < 10'000'000 && !refused; ++j) {
      refused = !work::submit(*pool, j, j < before.size() ? &before[j] : nullptr);
    }
    EXPECT_TRUE(refused);
    EXPECT_EQ(work::finish_pool(pool), ENOSPC);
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
    PlanRun run;
    EXPECT_EQ(run_pool(config, plans, run), 0);
    EXPECT_TRUE(capture.out == expected.out);
    EXPECT_TRUE(capture.err.empty());
  }
}

// Long jobs that poll for the stop: cancel ends them and the producer.
TEST(WorkPool, CancelStopsWorkersAndProducer) {
  struct Context {
    std::atomic<int> started{0};
  };
  for (const int workers : {1, 4}) {
    Context context;
    capture.reset(0);
    PoolConfig config;
    config.workers = workers;
    config.write = capture_write;
    config.context = &context;
    config.run_job = [](void* c, Worker& worker, const Job& /*job*/) {
      static_cast<Context*>(c)->started.fetch_add(1);
      while (!work::stopping(worker)) std::this_thread::yield();
    };
    Pool* pool = work::start_pool(config);
    ASSERT_NE(pool, nullptr);
    if (workers == 1) {
      // Jobs run inside submit, so cancel before the first.
      work::cancel(*pool);
      EXPECT_FALSE(work::submit(*pool, 0, nullptr));
    } else {
      for (int j = 0; j < workers; ++j) EXPECT_TRUE(work::submit(*pool, 0, nullptr));
      while (context.started.load() < workers) std::this_thread::yield();
      work::cancel(*pool);
      EXPECT_FALSE(work::submit(*pool, 0, nullptr));
      EXPECT_FALSE(work::submit_message(*pool, "late\n"));
    }
    EXPECT_EQ(work::finish_pool(pool), 0);
    EXPECT_EQ(capture.writes, 0);
  }
}

// Storage is allocated when the pool starts, never while it runs, and with
// 16 workers and the default sizes stays well under 32 MiB.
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
    PlanRun run;
    run.plans = &plans;
    run.area = 4096;
    PoolConfig config;
    config.workers = workers;
    config.area_size = 4096;
    config.run_job = [](void* context, Worker& worker, const Job& job) {
      // run_plan's lines are built as strings; here they come prebuilt.
      PlanRun& r = *static_cast<PlanRun*>(context);
      const JobPlan& plan = (*r.plans)[job.value];
      for (std::size_t p = 0; p < plan.pieces.size(); ++p) {
        const Piece& piece = plan.pieces[p];
        if (piece.error_line) {
          char line[64];
          const int n = std::snprintf(line, sizeof line, "job %llu line %zu\n",
                                      static_cast<unsigned long long>(job.value), p);
          if (!work::message(worker, std::string_view(line, static_cast<std::size_t>(n)))) return;
          continue;
        }
        for (std::size_t k = 0; k < piece.size; ++k) {
          char* out = work::reserve(worker, 1);
          if (out == nullptr) return;
          *out = out_byte(job.value, p, k);
          work::commit(worker, 1);
        }
      }
    };
    config.context = &run;
    config.write = capture_write;
    Pool* pool = work::start_pool(config);
    ASSERT_NE(pool, nullptr);
    allocations.store(0);
    counting.store(true);
    for (std::size_t j = 0; j < plans.size(); ++j) {
      if (plans[j].producer_message) {
        ASSERT_TRUE(work::submit_message(*pool, messages[j]));
      } else {
        ASSERT_TRUE(work::submit(*pool, j, nullptr));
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

TEST(WorkPool, RefusesConfigurationsOutOfRange) {
  const auto job = [](void*, Worker&, const Job&) {};
  PoolConfig good;
  good.run_job = job;
  PoolConfig cases[6] = {good, good, good, good, good, good};
  cases[0].workers = 0;
  cases[1].workers = work::MAX_WORKERS + 1;
  cases[2].run_job = nullptr;
  cases[3].area_size = 16;
  cases[4].buffers_per_worker = 0;
  cases[5].queue_capacity = 0;
  for (const PoolConfig& config : cases) EXPECT_EQ(work::start_pool(config), nullptr);
  Pool* pool = work::start_pool(good);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(work::finish_pool(pool), 0);
}

// The default worker count: the processors this process may run on,
// clamped to 1..256; the hardware's count when that cannot be read.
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

TEST(WorkPool, DefaultWorkerCount) {
  const int hardware = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 256);
  const struct {
    int cpus;
    int expected;
  } cases[] = {{1, 1}, {3, 3}, {256, 256}, {1000, 256}, {0, hardware}, {-1, hardware}};
  for (const auto& c : cases) {
    fake_cpus = c.cpus;
    platform::system_calls().sched_getaffinity = fake_affinity;
    EXPECT_EQ(work::default_worker_count(), c.expected) << c.cpus << " processors";
    platform::reset_system_calls();
  }
  EXPECT_GE(work::default_worker_count(), 1);
}

}  // namespace
}  // namespace dapt::testing
