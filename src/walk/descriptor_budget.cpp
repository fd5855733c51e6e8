#include "walk/descriptor_budget.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/process.hpp"

namespace dapt::walk::detail {
namespace {

// Descriptors left out of the budget besides the workers' files: the
// list, a copy of standard input, a reopened directory on its way.
constexpr std::size_t SPARE = 8;

// One budget: descriptors belong to the whole process.
struct Budget {
  std::atomic<std::size_t> used{0};
  std::atomic<std::size_t> limit{SIZE_MAX};
  std::atomic<std::size_t> ahead_limit{SIZE_MAX};
  std::atomic<int> waiting{0};
  std::atomic<bool> abandoned{false};
  std::mutex mutex;
  std::condition_variable returned;
};

Budget& budget() {
  static Budget instance;
  return instance;
}

bool take_below(std::size_t ceiling) {
  Budget& b = budget();
  std::size_t used = b.used.load();
  while (used < ceiling) {
    if (b.used.compare_exchange_weak(used, used + 1)) return true;
  }
  return false;
}

// The read-ahead's ceiling under `limit`: it leaves a quarter and a few to
// the walk, so the walk never waits on listings only it can release.
std::size_t ahead_ceiling(std::size_t limit) {
  const std::size_t kept = limit / 4 + 4;
  return limit > kept ? limit - kept : 0;
}

}  // namespace

int set_descriptor_budget(int workers) {
  Budget& b = budget();
  const std::size_t limit = platform::open_file_limit();
  const std::size_t held = platform::open_descriptor_count(limit) + SPARE;
  const std::size_t spare = limit > held ? limit - held : 0;
  // Half of what is left at most goes to the workers' files.
  const int fitting = static_cast<int>(
      std::clamp<std::size_t>(spare / 2, 1, static_cast<std::size_t>(std::max(workers, 1))));
  const std::size_t directories =
      std::max<std::size_t>(spare - std::min(spare, static_cast<std::size_t>(fitting)), 2);
  b.limit.store(directories);
  b.ahead_limit.store(ahead_ceiling(directories));
  b.abandoned.store(false);
  return fitting;
}

bool try_take_descriptor() {
  return take_below(budget().limit.load());
}

bool try_take_ahead_descriptor() {
  return take_below(budget().ahead_limit.load());
}

void give_back_descriptor() {
  Budget& b = budget();
  b.used.fetch_sub(1);
  if (b.waiting.load() > 0) {
    const std::lock_guard lock(b.mutex);
    b.returned.notify_all();
  }
}

bool wait_for_descriptor() {
  Budget& b = budget();
  std::unique_lock lock(b.mutex);
  b.waiting.fetch_add(1);
  b.returned.wait(lock, [&] { return b.abandoned.load() || b.used.load() < b.limit.load(); });
  b.waiting.fetch_sub(1);
  return !b.abandoned.load();
}

bool shrink_descriptor_budget() {
  Budget& b = budget();
  const std::size_t used = b.used.load();
  // The one held may be the directory the caller opens in.
  if (used <= 1) return false;
  b.limit.store(used);
  b.ahead_limit.store(ahead_ceiling(used));
  return true;
}

void abandon_descriptor_waits() {
  Budget& b = budget();
  const std::lock_guard lock(b.mutex);
  b.abandoned.store(true);
  b.returned.notify_all();
}

}  // namespace dapt::walk::detail
