// Throughput of the literal-set search on a file of real data, each search
// this build holds side by side:
//
//   literal_set DATA [MIB] [RUNS] [cut|random|mixed]
//
// Reads the first MIB (default 256) MiB of DATA, then for N = 1 to 10,000
// 8-byte literals cut from the data (each occurs), N random ones (which
// rarely do) and N random ones of 2 to 32 bytes prints the build time, the best scan time of RUNS
// (default 3), the throughput and the hits. The data is handed over as the scan does it: buffers of
// 2 x 10 KiB, 10 KiB of starts each. Then the build time for 100,000 literals and the memory of
// 10,000 literals of 8 to 32 bytes.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "scan/literal_set.hpp"

namespace {

using namespace dapt;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

struct Count final : LiteralHits {
  std::uint64_t hits = 0;
  std::uint64_t id_sum = 0;
  bool hit(std::size_t, std::uint32_t id) override {
    ++hits;
    id_sum += id;
    return true;
  }
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<Bytes> cut_literals(const Bytes& data, std::size_t count, std::size_t min_length,
                                std::size_t max_length, std::mt19937_64& random) {
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t length = min_length + random() % (max_length - min_length + 1);
    const std::size_t at = random() % (data.size() - length);
    out.emplace_back(data.begin() + at, data.begin() + at + length);
  }
  return out;
}

std::vector<Bytes> random_literals(std::size_t count, std::size_t length, std::mt19937_64& random) {
  std::vector<Bytes> out(count, Bytes(length));
  for (auto& literal : out) {
    for (auto& b : literal) b = static_cast<std::uint8_t>(random());
  }
  return out;
}

LiteralSetPtr build(const std::vector<Bytes>& literals, LiteralEngine engine, double& took) {
  const std::vector<std::span<const std::uint8_t>> spans(literals.begin(), literals.end());
  const auto start = Clock::now();
  LiteralSetPtr set = build_literal_set(spans, engine);
  took = seconds_since(start);
  return set;
}

// One pass the way the scan hands the data over.
Count scan(const LiteralSet& set, LiteralScratch& scratch, const Bytes& data) {
  constexpr std::size_t refill = 10240;
  Count count;
  for (std::size_t at = 0; at < data.size(); at += refill) {
    const std::size_t end = std::min(data.size(), at + 2 * refill);
    find_literals(set, scratch, std::span(data).subspan(at, end - at), refill, count);
  }
  return count;
}

const char* name_of(LiteralEngine engine) {
  return engine == LiteralEngine::own ? "own" : "vectorscan";
}

long max_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: literal_set DATA [MIB] [RUNS]\n");
    return 2;
  }
  const std::size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 256;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  const std::string only = argc > 4 ? argv[4] : "";  // "cut" or "random": those sets alone
  Bytes data(mib << 20);
  std::FILE* file = std::fopen(argv[1], "rb");
  if (file == nullptr || std::fread(data.data(), 1, data.size(), file) != data.size()) {
    std::fprintf(stderr, "cannot read %zu MiB of %s\n", mib, argv[1]);
    return 1;
  }
  std::fclose(file);
  std::vector<LiteralEngine> engines = {LiteralEngine::own};
  if (literal_engine_available(LiteralEngine::vectorscan)) {
    engines.push_back(LiteralEngine::vectorscan);
  }

  std::printf("| N | literals | search | build ms | best s | MB/s | hits |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  for (const std::size_t n : {1, 10, 100, 1000, 10000}) {
    for (const std::string kind : {"cut", "random", "mixed"}) {
      if (!only.empty() && only != kind) continue;
      const bool cut = kind == "cut";
      std::mt19937_64 random(n * 2 + cut);
      // "mixed": random literals of 2 to 32 bytes, one in 8 shorter than 8.
      std::vector<Bytes> literals =
          cut ? cut_literals(data, n, 8, 8, random) : random_literals(n, 8, random);
      if (kind == "mixed") {
        for (auto& literal : literals)
          literal.resize(random() % 8 == 0 ? 2 + random() % 6 : 8 + random() % 25, 0x5a);
      }
      std::uint64_t first_hits = 0, first_sum = 0;
      for (const LiteralEngine engine : engines) {
        double build_seconds = 0;
        const LiteralSetPtr set = build(literals, engine, build_seconds);
        if (!set) {
          std::printf("| %zu | %s | %s | refused | | | |\n", n, kind.c_str(), name_of(engine));
          continue;
        }
        const LiteralScratchPtr scratch = make_literal_scratch(*set);
        double best = 1e9;
        Count count;
        for (int run = 0; run < runs; ++run) {
          const auto start = Clock::now();
          count = scan(*set, *scratch, data);
          best = std::min(best, seconds_since(start));
        }
        if (engine == engines[0]) {
          first_hits = count.hits;
          first_sum = count.id_sum;
        } else if (count.hits != first_hits || count.id_sum != first_sum) {
          std::printf("MISMATCH between searches\n");
        }
        std::printf("| %zu | %s | %s | %.1f | %.3f | %.0f | %llu |\n", n, kind.c_str(),
                    name_of(engine), build_seconds * 1e3, best,
                    static_cast<double>(data.size()) / best / 1e6,
                    static_cast<unsigned long long>(count.hits));
        std::fflush(stdout);
      }
    }
  }

  // Build time for 100,000 literals, and memory for 10,000 of 8 to 32 bytes.
  std::printf(
      "\n| set | search | build s | set bytes | scratch bytes | set + 16 scratches | "
      "peak RSS growth KiB |\n|---|---|---|---|---|---|---|\n");
  struct Sizing {
    const char* what;
    std::size_t count, min_length, max_length;
  };
  for (const Sizing sizing : {Sizing{"100,000 x 8 bytes, cut", 100000, 8, 8},
                              Sizing{"100,000 x 8-32 bytes, cut", 100000, 8, 32},
                              Sizing{"10,000 x 8-32 bytes, cut", 10000, 8, 32},
                              Sizing{"10,000 x 1-32 bytes, cut", 10000, 1, 32}}) {
    std::mt19937_64 random(sizing.count + sizing.max_length);
    const std::vector<Bytes> literals =
        cut_literals(data, sizing.count, sizing.min_length, sizing.max_length, random);
    for (const LiteralEngine engine : engines) {
      const long rss_before = max_rss_kib();
      double build_seconds = 0;
      const LiteralSetPtr set = build(literals, engine, build_seconds);
      if (!set) {
        std::printf("| %s | %s | refused | | | | |\n", sizing.what, name_of(engine));
        continue;
      }
      std::vector<LiteralScratchPtr> scratches;
      for (int t = 0; t < 16; ++t) scratches.push_back(make_literal_scratch(*set));
      const std::size_t set_bytes = literal_set_bytes(*set);
      const std::size_t scratch_bytes = literal_scratch_bytes(*set);
      std::printf("| %s | %s | %.3f | %zu | %zu | %zu | %ld |\n", sizing.what, name_of(engine),
                  build_seconds, set_bytes, scratch_bytes, set_bytes + 16 * scratch_bytes,
                  max_rss_kib() - rss_before);
      std::fflush(stdout);
    }
  }
  return 0;
}
