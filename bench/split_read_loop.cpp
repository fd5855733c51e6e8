// Floor for a big file searched on several cores: THREADS threads read the
// file in chunks, each chunk front to back with pread of 10240 bytes into
// the thread's own 20 KiB buffer (the size of a scan's), and do nothing
// else. Chunks are handed out in order, as the split search hands them out:
// by default a quarter of an even share per thread, between 256 KiB and
// 64 MiB.
//
//   split_read_loop FILE THREADS [CHUNK_BYTES]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t BLOCK = 10240;

struct alignas(64) Buffer {
  unsigned char bytes[2 * BLOCK];
};

struct Shared {
  int fd = -1;
  std::uint64_t size = 0;
  std::uint64_t chunk = 0;
  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint64_t> total{0};
  std::atomic<bool> failed{false};
};

void read_chunks(Shared& shared) {
  // Made by the thread itself, as a worker makes its buffer on first use.
  const auto buffer = std::make_unique_for_overwrite<Buffer>();
  std::uint64_t total = 0;
  for (;;) {
    const std::uint64_t start = shared.next.fetch_add(shared.chunk);
    if (start >= shared.size) break;
    const std::uint64_t stop = std::min(shared.size, start + shared.chunk);
    for (std::uint64_t at = start; at < stop;) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(BLOCK, stop - at));
      const ssize_t got = pread(shared.fd, buffer->bytes, want, static_cast<off_t>(at));
      if (got <= 0) {
        shared.failed = got < 0;
        break;
      }
      at += static_cast<std::uint64_t>(got);
      total += static_cast<std::uint64_t>(got);
    }
  }
  shared.total.fetch_add(total);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: split_read_loop FILE THREADS [CHUNK_BYTES]\n");
    return 2;
  }
  Shared shared;
  shared.fd = open(argv[1], O_RDONLY);
  if (shared.fd < 0) return 1;
  struct stat info {};
  if (fstat(shared.fd, &info) != 0) return 1;
  shared.size = static_cast<std::uint64_t>(info.st_size);
  const int threads = std::clamp(std::atoi(argv[2]), 1, 256);
  const std::uint64_t share = shared.size / (static_cast<std::uint64_t>(threads) * 4);
  shared.chunk = argc == 4 ? std::strtoull(argv[3], nullptr, 10)
                           : std::clamp<std::uint64_t>(share, std::uint64_t{256} << 10,
                                                       std::uint64_t{64} << 20);
  if (shared.chunk == 0) return 2;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(read_chunks, std::ref(shared));
  for (std::thread& thread : pool) thread.join();
  close(shared.fd);
  std::printf("%llu\n", static_cast<unsigned long long>(shared.total.load()));
  return shared.failed ? 1 : 0;
}
