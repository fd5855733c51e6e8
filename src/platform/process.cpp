#include "platform/process.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/file.hpp"
#include "platform/output.hpp"
#include "platform/system_calls.hpp"

namespace dapt::platform {
namespace {

// The watcher's handler; the watcher holds the lock while it runs one.
std::mutex handler_mutex;
EndSignalHandler* end_handler = nullptr;

sigset_t end_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void* watch(void* /*context*/) {
  sigset_t signals = end_signals();
  int number = 0;
  while (sigwait(&signals, &number) != 0) {
  }
  // A second signal finds its default action and this thread open to it.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  (void)sigaction(SIGINT, &action, nullptr);
  (void)sigaction(SIGTERM, &action, nullptr);
  (void)pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  const std::lock_guard lock(handler_mutex);
  if (end_handler != nullptr) end_handler->end_run(number);
  on_end_signal(number);
  return nullptr;
}

}  // namespace

int usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int count = 0;
  if (system_calls().sched_getaffinity(0, sizeof set, &set) == 0) count = CPU_COUNT(&set);
  if (count <= 0) count = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(count, 1);
}

void hold_end_signals() {
  const sigset_t signals = end_signals();
  (void)pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void watch_end_signals() {
  static std::once_flag started;
  std::call_once(started, [] {
    hold_end_signals();
    pthread_t watcher{};
    if (start_thread(watcher, watch, nullptr)) {
      (void)pthread_detach(watcher);
      return;
    }
    // No thread to spare: the signals reach this thread's handler, as in a
    // run without workers.
    const sigset_t signals = end_signals();
    (void)pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  });
}

bool start_thread(pthread_t& thread, void* (*run)(void*), void* context) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  (void)pthread_attr_setstacksize(&attributes, THREAD_STACK_SIZE);
  const int error = system_calls().pthread_create(&thread, &attributes, run, context);
  (void)pthread_attr_destroy(&attributes);
  return error == 0;
}

void join_thread(pthread_t thread) {
  (void)pthread_join(thread, nullptr);
}

void* map_storage(std::size_t size) {
  if (size == 0) return nullptr;
  void* storage = system_calls().mmap(nullptr, size, PROT_READ | PROT_WRITE,
                                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return storage == MAP_FAILED ? nullptr : storage;
}

void unmap_storage(void* storage, std::size_t size) {
  if (storage != nullptr) (void)system_calls().munmap(storage, size);
}

EndSignalHandler* set_end_signal_handler(EndSignalHandler* handler) {
  const std::lock_guard lock(handler_mutex);
  return std::exchange(end_handler, handler);
}

void restore_default_signals() {
  // SIGINT and SIGTERM write out the report lines already found, then end
  // the process by that signal. No SA_RESTART: a write blocked on a full
  // pipe returns, so that the flush under way can finish and end the run.
  struct sigaction ending {};
  ending.sa_handler = on_end_signal;
  sigemptyset(&ending.sa_mask);
  sigaddset(&ending.sa_mask, SIGINT);
  sigaddset(&ending.sa_mask, SIGTERM);
  (void)sigaction(SIGINT, &ending, nullptr);
  (void)sigaction(SIGTERM, &ending, nullptr);
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  (void)sigaction(SIGPIPE, &action, nullptr);
  // A blocked signal inherited from the parent would defer the break key.
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, SIGINT);
  sigaddset(&unblock, SIGTERM);
  sigaddset(&unblock, SIGPIPE);
  (void)sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
}

void hold_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (system_calls().fcntl(fd, F_GETFD, 0) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor, so this one: the lower ones are open.
    const int held = open_retrying("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    if (held >= 0 && held != fd) (void)system_calls().close(held);
    if (held == STANDARD_INPUT) note_closed_standard_input();
  }
}

void out_of_memory() {
  error_text("DAPT: out of memory\n");
  ::_exit(1);
}

void end_runtime_failures_quietly() {
  std::set_terminate([] { out_of_memory(); });
}

void exit_process(int status) {
  ::_exit(status);
}

void raise_open_file_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

std::size_t open_file_limit() {
  constexpr std::size_t NO_LIMIT = std::size_t{1} << 20;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return NO_LIMIT;
  return static_cast<std::size_t>(std::min<rlim_t>(limit.rlim_cur, NO_LIMIT));
}

std::size_t open_descriptor_count(std::size_t limit) {
  constexpr std::size_t COUNTED = 1024;
  if (limit <= COUNTED) {
    std::size_t open = 0;
    for (std::size_t fd = 0; fd < limit; ++fd) {
      if (system_calls().fcntl(static_cast<int>(fd), F_GETFD, 0) >= 0) ++open;
    }
    return open;
  }
  const int lowest_free = system_calls().fcntl(0, F_DUPFD_CLOEXEC, 0);
  if (lowest_free < 0) return 3;
  (void)system_calls().close(lowest_free);
  return static_cast<std::size_t>(lowest_free);
}

void reserve_descriptors(int count) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur != RLIM_INFINITY) {
    count = static_cast<int>(std::min<rlim_t>(static_cast<rlim_t>(count), limit.rlim_cur));
  }
  if (count < 1) return;
  // A copy of any open descriptor at the top of the range; the table keeps
  // its size once the copy is closed.
  for (int fd = 0; fd <= 2; ++fd) {
    const int copy = system_calls().fcntl(fd, F_DUPFD_CLOEXEC, count - 1);
    if (copy >= 0) {
      (void)system_calls().close(copy);
      return;
    }
    if (errno != EBADF) return;
  }
}

}  // namespace dapt::platform
