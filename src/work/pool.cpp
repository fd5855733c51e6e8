#include "work/pool.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "platform/system_calls.hpp"

namespace dapt::work {
namespace detail {

// Where a standard-error line sits among a buffer's bytes.
struct Mark {
  std::uint32_t begin;
  std::uint32_t size;
};

inline constexpr int MAX_MARKS = 32;

// One output area: standard-output bytes with standard-error lines among
// them, in the order they are to be written.
struct Buffer {
  char* bytes = nullptr;
  std::size_t used = 0;
  int mark_count = 0;
  std::array<Mark, MAX_MARKS> marks{};
  Buffer* next = nullptr;  // in a job's output list or a free list
  Worker* owner = nullptr;
};

// A job's place in the queue: job j uses slot j % queue_capacity until it
// is finished and its output written.
struct alignas(64) Slot {
  Job job{};
  // j + 1 once job j has finished (a message job: from the start).
  std::atomic<std::uint64_t> done{0};
  // Guarded by the pool's lock: output waiting for the job to become the
  // oldest, and whether its worker now writes straight through.
  Buffer* first = nullptr;
  Buffer* last = nullptr;
  bool direct = false;
};

}  // namespace detail

using detail::Buffer;
using detail::Slot;

// A value on a cache line of its own, so that threads writing one counter
// do not slow those reading another.
template <typename T>
struct alignas(64) OwnLine {
  T value{};
};

struct Pool {
  OwnLine<std::atomic<std::uint64_t>> published;  // jobs handed out
  OwnLine<std::atomic<std::uint64_t>> claimed;    // jobs taken by workers
  OwnLine<std::atomic<std::uint64_t>> head;       // oldest job not written out
  OwnLine<std::atomic<int>> idle;                 // workers waiting for a job
  OwnLine<std::atomic<int>> spinning;             // workers looking for one
  OwnLine<std::uint64_t> head_seen;               // the producer's last look at head
  OwnLine<std::atomic<bool>> stop;                // read at every reserve
  OwnLine<std::mutex> mutex;

  std::atomic<int> error{0};
  WriteFunction write = nullptr;
  std::unique_ptr<char[]> storage;
  std::unique_ptr<Buffer[]> buffers;
  std::unique_ptr<Slot[]> slots;
  // The workers, then the producer's own, whose buffers hold message jobs.
  std::unique_ptr<Worker[]> workers;
  // One for each worker and the producer, waiting for a free buffer.
  std::unique_ptr<std::condition_variable[]> buffer_free;
  std::vector<std::thread> threads;
  std::condition_variable work_ready;  // idle workers
  std::condition_variable slot_free;   // the producer, waiting for queue room
  PoolConfig config;
  bool threaded = false;
  bool producer_waiting = false;  // guarded by mutex
  bool closed = false;            // guarded: no more jobs will come
  bool advancing = false;         // guarded: a thread is writing out in order
};

namespace {

constexpr std::size_t MIN_AREA = 256;
constexpr std::size_t MAX_AREA = std::size_t{1} << 30;

// Jobs in the queue below which a waiting producer is woken.
std::uint64_t low_mark(const Pool& pool) {
  const std::size_t capacity = pool.config.queue_capacity;
  return capacity - std::max<std::size_t>(1, capacity / 4);
}

Slot& slot_of(Pool& pool, std::uint64_t job) {
  return pool.slots[job % pool.config.queue_capacity];
}

void fail(Pool& pool, int error) {
  int none = 0;
  pool.error.compare_exchange_strong(none, error);
  pool.stop.value.store(true);
  const std::lock_guard lock(pool.mutex.value);
  pool.work_ready.notify_all();
  pool.slot_free.notify_all();
  for (int w = 0; w <= pool.config.workers; ++w) pool.buffer_free[w].notify_all();
}

// Writes all of `size` bytes, retrying short and interrupted writes.
// Returns 0 or the errno of the failed write.
int write_all(WriteFunction write, int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t put = write(fd, data, size);
    if (put > 0) {
      data += put;
      size -= static_cast<std::size_t>(put);
    } else if (put < 0 && errno == EINTR) {
      continue;
    } else {
      return put < 0 ? errno : EIO;
    }
  }
  return 0;
}

bool write_stdout(Pool& pool, const char* data, std::size_t size) {
  if (size == 0) return true;
  const int error = write_all(pool.write, STDOUT_FILENO, data, size);
  if (error == 0) return true;
  fail(pool, error);
  return false;
}

// Writes a buffer's bytes and lines out in order and empties it.
bool write_buffer(Pool& pool, Buffer& buffer) {
  std::size_t at = 0;
  bool ok = true;
  for (int m = 0; m < buffer.mark_count && ok; ++m) {
    const detail::Mark mark = buffer.marks[m];
    ok = write_stdout(pool, buffer.bytes + at, mark.begin - at);
    if (ok) (void)write_all(pool.write, STDERR_FILENO, buffer.bytes + mark.begin, mark.size);
    at = mark.begin + mark.size;
  }
  ok = ok && write_stdout(pool, buffer.bytes + at, buffer.used - at);
  buffer.used = 0;
  buffer.mark_count = 0;
  return ok;
}

// The current buffer's fill level from the worker's room.
void sync_used(Worker& worker) {
  if (worker.current != nullptr) worker.current->used = worker.pool->config.area_size - worker.room;
}

void set_room(Worker& worker) {
  Buffer* buffer = worker.current;
  worker.at = buffer->bytes + buffer->used;
  worker.room = worker.pool->config.area_size - buffer->used;
}

// Gives a written buffer back to its owner. Called with the lock held.
void release(Pool& pool, Buffer& buffer) {
  Worker& owner = *buffer.owner;
  buffer.used = 0;
  buffer.mark_count = 0;
  buffer.next = owner.spare;
  owner.spare = &buffer;
  if (owner.waiting) pool.buffer_free[owner.index].notify_one();
}

// Takes one of the worker's free buffers, waiting for one if all are in
// use. Called with the lock held; false once stopped.
bool take_buffer(Pool& pool, Worker& worker, std::unique_lock<std::mutex>& lock) {
  if (worker.spare == nullptr) {
    worker.waiting = true;
    pool.buffer_free[worker.index].wait(
        lock, [&] { return worker.spare != nullptr || pool.stop.value.load(); });
    worker.waiting = false;
  }
  if (pool.stop.value.load()) return false;
  worker.current = worker.spare;
  worker.spare = worker.current->next;
  worker.current->next = nullptr;
  set_room(worker);
  return true;
}

// Whether the worker's job may write straight through now: it is, or has
// just become, the oldest. Called with the lock held.
bool check_direct(Pool& pool, Worker& worker) {
  Slot& slot = *worker.slot;
  if (!slot.direct && slot.first == nullptr && pool.head.value.load() == worker.job &&
      !pool.advancing) {
    slot.direct = true;
  }
  worker.direct = slot.direct;
  return worker.direct;
}

void append(Slot& slot, Buffer& buffer) {
  buffer.next = nullptr;
  if (slot.last == nullptr) {
    slot.first = &buffer;
  } else {
    slot.last->next = &buffer;
  }
  slot.last = &buffer;
}

// After handing over output for the worker's job: true when that job is
// the oldest and no one is writing out, so the caller must call advance
// (once it lets go of the lock). Called with the lock held.
bool needs_advance(Pool& pool, const Worker& worker) {
  return pool.head.value.load() == worker.job && !pool.advancing;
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
// stops.
void advance(Pool& pool) {
  std::unique_lock lock(pool.mutex.value);
  if (pool.advancing) return;
  pool.advancing = true;
  while (!pool.stop.value.load()) {
    const std::uint64_t h = pool.head.value.load(std::memory_order_relaxed);
    if (h >= pool.published.value.load()) break;
    Slot& slot = slot_of(pool, h);
    if (slot.first != nullptr) {
      Buffer* list = slot.first;
      slot.first = slot.last = nullptr;
      lock.unlock();
      bool ok = true;
      for (Buffer* b = list; b != nullptr && ok; b = b->next) ok = write_buffer(pool, *b);
      lock.lock();
      while (list != nullptr) {
        Buffer* next = list->next;
        release(pool, *list);
        list = next;
      }
      if (!ok) break;
      continue;
    }
    // A message job is retired only once a worker has passed it: until
    // then that worker may still look at its slot.
    if (slot.done.load() == h + 1) {
      if (pool.claimed.value.load() <= h) break;
      pool.head.value.store(h + 1);
      wake_producer(pool, h + 1);
      continue;
    }
    slot.direct = true;
    break;
  }
  pool.advancing = false;
}

// Marks the worker's job finished, its output all written; when it is the
// oldest, its worker moves the order on. Only advance moves the order, with
// the lock held: a slot is reused as soon as its job is passed.
void mark_done(Pool& pool, Worker& worker) {
  worker.slot->done.store(worker.job + 1);
  if (pool.head.value.load() == worker.job) advance(pool);
}

void finish_job(Pool& pool, Worker& worker) {
  if (pool.stop.value.load(std::memory_order_relaxed)) return;
  sync_used(worker);
  const bool has_bytes = worker.current != nullptr && worker.current->used > 0;
  if (!has_bytes && !worker.had_output) {
    mark_done(pool, worker);
    return;
  }
  if (!worker.direct) {
    std::unique_lock lock(pool.mutex.value);
    if (!check_direct(pool, worker)) {
      // Not the oldest job: advance writes this output when it gets here.
      if (has_bytes) {
        append(*worker.slot, *worker.current);
        worker.current = nullptr;
        worker.at = nullptr;
        worker.room = 0;
      }
      worker.slot->done.store(worker.job + 1);
      const bool kick = needs_advance(pool, worker);
      lock.unlock();
      if (kick) advance(pool);
      return;
    }
  }
  if (has_bytes && !write_buffer(pool, *worker.current)) return;
  if (worker.current != nullptr) set_room(worker);
  mark_done(pool, worker);
}

constexpr int SPIN_ROUNDS = 2000;
constexpr int MAX_SPINNERS = 2;

// Wakes a sleeping worker when jobs wait and none is looking for one: a
// wake-up is a system call, and a looking worker takes the job itself.
void wake_worker(Pool& pool) {
  if (pool.idle.value.load() == 0 || pool.spinning.value.load() > 0) return;
  const std::lock_guard lock(pool.mutex.value);
  pool.work_ready.notify_one();
}

// Jobs a worker takes at once: one, or more when many are waiting, so that
// short jobs do not all meet at the same counter.
constexpr int MAX_BATCH = 8;

struct Claim {
  std::uint64_t first = 0;
  int count = 0;
  std::uint32_t messages = 0;  // bit k: job first + k is a message job
};

// Takes the next jobs for a worker: false once stopped, or when no more
// jobs will come.
bool claim(Pool& pool, Claim& got) {
  int spins = 0;
  for (;;) {
    if (pool.stop.value.load(std::memory_order_relaxed)) {
      if (spins > 0) pool.spinning.value.fetch_sub(1);
      return false;
    }
    std::uint64_t next = pool.claimed.value.load(std::memory_order_relaxed);
    const std::uint64_t end = pool.published.value.load();
    if (next < end) {
      const auto fair = (end - next) / (2 * static_cast<std::uint64_t>(pool.config.workers));
      const int count = static_cast<int>(std::clamp<std::uint64_t>(fair, 1, MAX_BATCH));
      // Read before taking them: once taken, a message job's slot may be
      // retired and reused at once.
      std::uint32_t messages = 0;
      for (int k = 0; k < count; ++k) {
        if (slot_of(pool, next + k).done.load() == next + k + 1) messages |= 1u << k;
      }
      if (!pool.claimed.value.compare_exchange_weak(next, next + count)) continue;
      if (spins > 0) pool.spinning.value.fetch_sub(1);
      got = {next, count, messages};
      // Passes the wake-up on while jobs are left.
      if (next + count < pool.published.value.load()) wake_worker(pool);
      // A message job among them may be the oldest, waiting only for this.
      const std::uint64_t head = pool.head.value.load();
      if (messages != 0 && head >= next && head < next + count) advance(pool);
      return true;
    }
    // Jobs usually come again within microseconds: a worker or two look a
    // while before sleeping, which costs the producer a wake-up call. More
    // would only fight over the counters.
    if (spins == 0 && pool.spinning.value.fetch_add(1) >= MAX_SPINNERS) spins = SPIN_ROUNDS;
    if (spins < SPIN_ROUNDS) {
      ++spins;
      platform::spin_pause();
      continue;
    }
    pool.spinning.value.fetch_sub(1);
    spins = 0;
    std::unique_lock lock(pool.mutex.value);
    pool.idle.value.fetch_add(1);
    pool.work_ready.wait(lock, [&] {
      return pool.stop.value.load() || pool.closed ||
             pool.claimed.value.load() < pool.published.value.load();
    });
    pool.idle.value.fetch_sub(1);
    if (pool.stop.value.load()) return false;
    if (pool.closed && pool.claimed.value.load() >= pool.published.value.load()) return false;
  }
}

void run_worker(Pool* pool, Worker* worker) {
  Claim got;
  while (claim(*pool, got)) {
    for (int k = 0; k < got.count; ++k) {
      if ((got.messages >> k & 1u) != 0) continue;
      const std::uint64_t job = got.first + static_cast<std::uint64_t>(k);
      Slot& slot = slot_of(*pool, job);
      worker->job = job;
      worker->slot = &slot;
      worker->direct = false;
      worker->had_output = false;
      const Job record = slot.job;
      pool->config.run_job(pool->config.context, *worker, record);
      finish_job(*pool, *worker);
    }
  }
}

// Waits until the queue has room for the next job; when full, until it has
// drained to the low mark, so the producer is not woken for every job.
// False once stopped.
bool wait_for_slot(Pool& pool) {
  const std::uint64_t next = pool.published.value.load(std::memory_order_relaxed);
  if (next - pool.head_seen.value < pool.config.queue_capacity) return !pool.stop.value.load();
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
  const int idle = pool.idle.value.load();
  if (idle == 0 || pool.spinning.value.load() > 0) return;
  if (idle < pool.config.workers &&
      job + 1 - pool.claimed.value.load(std::memory_order_relaxed) < WAKE_BACKLOG) {
    return;
  }
  const std::lock_guard lock(pool.mutex.value);
  pool.work_ready.notify_one();
}

std::size_t worker_buffers(const PoolConfig& config) {
  if (config.workers == 1) return 1;
  return static_cast<std::size_t>(config.workers + 1) *
         static_cast<std::size_t>(config.buffers_per_worker);
}

bool valid(const PoolConfig& config) {
  return config.workers >= 1 && config.workers <= MAX_WORKERS && config.run_job != nullptr &&
         config.area_size >= MIN_AREA && config.area_size <= MAX_AREA &&
         config.buffers_per_worker >= 1 && config.buffers_per_worker <= MAX_BUFFERS_PER_WORKER &&
         config.queue_capacity >= 1;
}

ssize_t seam_write(int fd, const void* data, std::size_t size) {
  return platform::system_calls().write(fd, data, size);
}

}  // namespace

std::size_t pool_storage_bytes(const PoolConfig& config) {
  const std::size_t buffers = worker_buffers(config);
  const std::size_t slots = config.workers == 1 ? 0 : config.queue_capacity;
  return sizeof(Pool) + buffers * (config.area_size + sizeof(Buffer)) + slots * sizeof(Slot) +
         static_cast<std::size_t>(config.workers + 1) * sizeof(Worker) +
         static_cast<std::size_t>(config.workers) * sizeof(std::thread);
}

int default_worker_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int count = 0;
  if (platform::system_calls().sched_getaffinity(0, sizeof set, &set) == 0) {
    count = CPU_COUNT(&set);
  }
  if (count <= 0) count = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(count, 1, MAX_WORKERS);
}

Pool* start_pool(const PoolConfig& config) {
  if (!valid(config)) return nullptr;
  auto pool = std::make_unique<Pool>();
  pool->config = config;
  pool->write = config.write != nullptr ? config.write : seam_write;
  pool->threaded = config.workers > 1;

  const std::size_t buffer_count = worker_buffers(config);
  pool->storage = std::make_unique<char[]>(buffer_count * config.area_size);
  pool->buffers = std::make_unique<Buffer[]>(buffer_count);
  pool->workers = std::make_unique<Worker[]>(static_cast<std::size_t>(config.workers) + 1);
  pool->buffer_free =
      std::make_unique<std::condition_variable[]>(static_cast<std::size_t>(config.workers) + 1);
  for (int w = 0; w <= config.workers; ++w) {
    pool->workers[w].index = w;
    pool->workers[w].pool = pool.get();
    pool->workers[w].stop = &pool->stop.value;
  }
  const auto per_worker = pool->threaded ? static_cast<std::size_t>(config.buffers_per_worker) : 1;
  for (std::size_t b = 0; b < buffer_count; ++b) {
    Buffer& buffer = pool->buffers[b];
    Worker& owner = pool->workers[b / per_worker];
    buffer.bytes = pool->storage.get() + b * config.area_size;
    buffer.owner = &owner;
    release(*pool, buffer);
  }
  if (!pool->threaded) {
    // One worker: jobs run inside submit and always write straight through.
    Worker& worker = pool->workers[0];
    worker.direct = true;
    worker.current = worker.spare;
    worker.spare = nullptr;
    set_room(worker);
    return pool.release();
  }
  pool->slots = std::make_unique<Slot[]>(config.queue_capacity);
  pool->threads.reserve(static_cast<std::size_t>(config.workers));
  for (int w = 0; w < config.workers; ++w) {
    pool->threads.emplace_back(run_worker, pool.get(), &pool->workers[w]);
  }
  return pool.release();
}

char* detail::reserve_slow(Worker& worker, std::size_t size) {
  Pool& pool = *worker.pool;
  if (pool.stop.value.load(std::memory_order_relaxed) || size > pool.config.area_size)
    return nullptr;
  sync_used(worker);
  if (worker.current != nullptr && worker.direct) {
    if (!write_buffer(pool, *worker.current)) return nullptr;
    set_room(worker);
    return worker.at;
  }
  std::unique_lock lock(pool.mutex.value);
  if (worker.current != nullptr) {
    if (check_direct(pool, worker)) {
      lock.unlock();
      if (!write_buffer(pool, *worker.current)) return nullptr;
      set_room(worker);
      return worker.at;
    }
    // Running ahead: the full buffer waits for the job to become the oldest.
    append(*worker.slot, *worker.current);
    worker.had_output = true;
    worker.current = nullptr;
    worker.room = 0;
    if (needs_advance(pool, worker)) {
      lock.unlock();
      advance(pool);
      lock.lock();
    }
  }
  if (!take_buffer(pool, worker, lock)) return nullptr;
  return worker.at;
}

bool message(Worker& worker, std::string_view text) {
  const std::size_t area = worker.pool->config.area_size;
  if (text.size() > area) text = text.substr(0, area);
  if (text.empty()) return !stopping(worker);
  sync_used(worker);
  Buffer* buffer = worker.current;
  if (buffer != nullptr && buffer->mark_count == detail::MAX_MARKS) {
    // No mark left: ask for more than the area holds after its bytes.
    if (detail::reserve_slow(worker, area) == nullptr) return false;
  }
  char* out = reserve(worker, text.size());
  if (out == nullptr) return false;
  std::memcpy(out, text.data(), text.size());
  buffer = worker.current;
  const auto begin = static_cast<std::uint32_t>(area - worker.room);
  buffer->marks[buffer->mark_count++] = {begin, static_cast<std::uint32_t>(text.size())};
  commit(worker, text.size());
  return true;
}

bool wait_for_room(Pool& pool) {
  if (pool.stop.value.load()) return false;
  return !pool.threaded || wait_for_slot(pool);
}

bool submit(Pool& pool, std::uint64_t value, void* data) {
  if (pool.stop.value.load()) return false;
  if (!pool.threaded) {
    const std::uint64_t number = pool.published.value.load(std::memory_order_relaxed);
    pool.published.value.store(number + 1, std::memory_order_relaxed);
    pool.config.run_job(pool.config.context, pool.workers[0], Job{number, value, data});
    return !pool.stop.value.load();
  }
  if (!wait_for_slot(pool)) return false;
  const std::uint64_t number = pool.published.value.load(std::memory_order_relaxed);
  Slot& slot = slot_of(pool, number);
  slot.job = Job{number, value, data};
  slot.first = slot.last = nullptr;
  slot.direct = false;
  slot.done.store(0, std::memory_order_relaxed);
  publish(pool, number);
  return true;
}

bool submit_message(Pool& pool, std::string_view text) {
  if (pool.stop.value.load()) return false;
  if (!pool.threaded) {
    pool.published.value.store(pool.published.value.load(std::memory_order_relaxed) + 1,
                               std::memory_order_relaxed);
    return message(pool.workers[0], text);
  }
  if (!wait_for_slot(pool)) return false;
  Worker& producer = pool.workers[pool.config.workers];
  {
    std::unique_lock lock(pool.mutex.value);
    if (!take_buffer(pool, producer, lock)) return false;
  }
  Buffer* buffer = producer.current;
  producer.current = nullptr;
  text = text.substr(0, std::min(text.size(), pool.config.area_size));
  std::memcpy(buffer->bytes, text.data(), text.size());
  buffer->used = text.size();
  buffer->marks[0] = {0, static_cast<std::uint32_t>(text.size())};
  buffer->mark_count = text.empty() ? 0 : 1;

  const std::uint64_t number = pool.published.value.load(std::memory_order_relaxed);
  Slot& slot = slot_of(pool, number);
  slot.job = Job{number, 0, nullptr};
  slot.first = slot.last = nullptr;
  append(slot, *buffer);
  slot.direct = false;
  slot.done.store(number + 1, std::memory_order_relaxed);
  publish(pool, number);
  return true;
}

void cancel(Pool& pool) {
  fail(pool, 0);
}

int finish_pool(Pool* pool) {
  if (!pool->threaded) {
    Worker& worker = pool->workers[0];
    sync_used(worker);
    if (!pool->stop.value.load()) (void)write_buffer(*pool, *worker.current);
  } else {
    {
      const std::lock_guard lock(pool->mutex.value);
      pool->closed = true;
      pool->work_ready.notify_all();
    }
    for (std::thread& thread : pool->threads) thread.join();
  }
  const int error = pool->error.load();
  delete pool;
  return error;
}

}  // namespace dapt::work
