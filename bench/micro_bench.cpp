// Micro-benchmarks for the matcher, the candidate search, the report-line
// formatter, the whole scan over an in-memory file and the worker pool.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "pattern/compiled_pattern.hpp"
#include "platform/output.hpp"
#include "platform/system_calls.hpp"
#include "print/print_match.hpp"
#include "scan/candidate_filter.hpp"
#include "scan/scan_file.hpp"
#include "support/nearest_fit_matcher.hpp"
#include "work/pool.hpp"

namespace {

using namespace dapt;

std::vector<std::uint8_t> random_bytes(std::size_t size) {
  std::mt19937 random(1);
  std::vector<std::uint8_t> data(size);
  for (auto& b : data) b = static_cast<std::uint8_t>(random());
  return data;
}

CompiledPattern compiled(const std::string& text) {
  CompiledPattern pattern;
  compile_pattern(text, pattern);
  return pattern;
}

// The matcher at every position of random data: almost every call fails on
// its first byte.
void BM_match_at_literal(benchmark::State& state) {
  const CompiledPattern pattern = compiled("DEADBEEF");
  const auto data = random_bytes(1 << 16);
  for (auto _ : state) {
    std::ptrdiff_t found = 0;
    for (std::size_t p = 0; p + 8 <= data.size(); ++p)
      found += dapt::testing::match_at(pattern, &data[p], 8);
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_match_at_literal);

// One call that must pass every group over a flood and fail at the end:
// linear in the window, here 200 * groups + elements bytes.
void BM_match_at_groups_flood(benchmark::State& state) {
  std::string text = "41";
  for (int g = 0; g < state.range(0); ++g) text += "**41";
  text += "**42";
  const CompiledPattern pattern = compiled(text);
  const std::ptrdiff_t window = 200 * pattern.star_count + pattern.element_count;
  const std::vector<std::uint8_t> flood(static_cast<std::size_t>(window), 0x41);
  for (auto _ : state)
    benchmark::DoNotOptimize(dapt::testing::match_at(pattern, flood.data(), window));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * window);
}
BENCHMARK(BM_match_at_groups_flood)->Arg(5)->Arg(20);

// The pair search over a 10240-byte buffer with no hit: portable, SSE2,
// AVX2.
void BM_anchor_pair(benchmark::State& state) {
  const FindAnchorPair find = state.range(0) == 0   ? anchor_pair_portable()
                              : state.range(0) == 1 ? anchor_pair_sse2()
                                                    : anchor_pair_avx2();
  if (find == nullptr) {
    state.SkipWithError("not available");
    return;
  }
  // Random bytes without the pair, as in a search for a rare literal.
  std::vector<std::uint8_t> data = random_bytes(SCAN_BUFFER_SIZE);
  for (std::size_t p = 0; p + 3 < data.size(); ++p) {
    if (data[p] == 0xDE && data[p + 3] == 0xEF) data[p] = 0;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        find(data.data(), 0, SCAN_BUFFER_SIZE - 3, SCAN_BUFFER_SIZE, {0, 0xDE}, {3, 0xEF}));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_anchor_pair)->Arg(0)->Arg(1)->Arg(2);

// Report lines of `range` bytes each.
void BM_format_match_line(benchmark::State& state) {
  const auto data = random_bytes(64);
  static char line[MAX_REPORT_LINE];
  std::uint64_t offset = 0x123456;
  const auto count = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(format_match_line(offset++, data.data(), count, line));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_format_match_line)->Arg(1)->Arg(4)->Arg(16);

// Dense output: 1000 back-to-back one-byte matches a call.
void BM_format_match_run(benchmark::State& state) {
  const auto data = random_bytes(1000);
  static char lines[1000 * 22];
  std::uint64_t offset = 0x123456;
  for (auto _ : state) {
    benchmark::DoNotOptimize(format_match_run(offset, data.data(), 1, 1000, lines));
    benchmark::ClobberMemory();
    offset += 1000;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 1000);
}
BENCHMARK(BM_format_match_run);

struct CountingSink final : MatchSink {
  std::uint64_t count = 0;
  bool match(std::uint64_t, std::uint32_t, const std::uint8_t*, std::size_t) override {
    ++count;
    return true;
  }
};

// The whole scan of 16 MiB of random data in an in-memory file.
void BM_scan_file(benchmark::State& state, const char* text, int max_group) {
  const auto data = random_bytes(16 << 20);
  const int fd = memfd_create("bench", 0);
  if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    state.SkipWithError("memfd");
    return;
  }
  static ScanPlan plan;
  static ScanScratch scratch;
  prepare_scan(compiled(text), max_group, plan);
  static ScanBuffer buffer;
  for (auto _ : state) {
    lseek(fd, 0, SEEK_SET);
    CountingSink sink;
    benchmark::DoNotOptimize(scan_file(fd, plan, scratch, buffer.bytes, sink));
  }
  close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK_CAPTURE(BM_scan_file, rare_literal, "DEADBEEF", 5);
BENCHMARK_CAPTURE(BM_scan_file, literal_with_gap, "4D5A????5045", 5);
BENCHMARK_CAPTURE(BM_scan_file, group, "4D5A**50", 10);
BENCHMARK_CAPTURE(BM_scan_file, leading_group, "**DEADBEEF", 10);

// The worker pool's own cost: 100,000 jobs through a pool of range(0)
// workers, start and finish included, output thrown away. range(1): every
// n-th job writes one report line (0: none does); range(2): busy work a job,
// in rounds of a few nanoseconds (0: the job does nothing at all).
ssize_t discard_write(int /*fd*/, const void* /*data*/, std::size_t size) {
  return static_cast<ssize_t>(size);
}

struct PoolBenchJobs final : work::JobRunner {
  std::uint64_t line_every = 0;
  std::uint64_t spin = 0;
  void run_job(work::Worker& worker, std::uint64_t number) override {
    std::uint64_t x = number;
    for (std::uint64_t k = 0; k < spin; ++k) x = x * 6364136223846793005u + 1;
    benchmark::DoNotOptimize(x);
    if (line_every != 0 && number % line_every == 0) {
      static constexpr std::uint8_t BYTES[4] = {0xDE, 0xAD, 0xBE, 0xEF};
      char* out = work::reserve(worker, MAX_REPORT_LINE);
      if (out != nullptr) work::commit(worker, format_match_line(number, BYTES, 4, out));
    }
  }
};

void BM_pool_jobs(benchmark::State& state) {
  constexpr std::uint64_t JOBS = 100'000;
  PoolBenchJobs jobs;
  jobs.line_every = static_cast<std::uint64_t>(state.range(1));
  jobs.spin = static_cast<std::uint64_t>(state.range(2));
  work::PoolConfig config;
  config.workers = static_cast<int>(state.range(0));
  config.runner = &jobs;
  platform::system_calls().write = discard_write;
  for (auto _ : state) {
    work::Pool* pool = work::start_pool(config);
    for (std::uint64_t j = 0; j < JOBS; ++j) work::submit(*pool);
    if (work::finish_pool(pool) != 0) state.SkipWithError("write failed");
  }
  platform::reset_system_calls();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * JOBS));
}
BENCHMARK(BM_pool_jobs)
    ->ArgNames({"workers", "line_every", "spin"})
    ->ArgsProduct({{1, 2, 4, 8, 16}, {0}, {0}})
    ->ArgsProduct({{1, 16}, {1000, 1}, {0}})
    ->ArgsProduct({{1, 2, 4, 8, 16}, {0}, {2000}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
