#include "work/crew.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <new>

#include "platform/process.hpp"

namespace dapt::work {
namespace {

struct alignas(64) Member {
  std::condition_variable wake;  // a task for this thread, or none
  CrewTask task = nullptr;       // guarded by the crew's lock; nullptr: parked
  void* context = nullptr;
  int index = 0;
};

struct Crew {
  std::mutex mutex;
  std::condition_variable returned;  // a task has returned
  int started = 0;                   // members [0, started) have a thread
  Member members[CREW_SIZE];
};

// Made once and never destroyed: parked threads wait on it until the
// process ends.
Crew* the_crew() {
  static Crew* const crew = new (std::nothrow) Crew;
  return crew;
}

void* member_main(void* context) {
  Member& member = *static_cast<Member*>(context);
  Crew& crew = *the_crew();
  std::unique_lock lock(crew.mutex);
  for (;;) {
    member.wake.wait(lock, [&] { return member.task != nullptr; });
    const CrewTask task = member.task;
    void* const task_context = member.context;
    const int index = member.index;
    lock.unlock();
    task(task_context, index);
    lock.lock();
    member.task = nullptr;
    member.context = nullptr;
    crew.returned.notify_all();
  }
}

// Address space a new thread leaves free beyond its stack: the jobs it
// runs need some of their own, and under a limit on the address space the
// run is better off with fewer threads than with threads that find none.
constexpr std::size_t THREAD_ROOM = std::size_t{8} << 20;

bool room_for_thread() {
  const std::size_t probe = platform::THREAD_STACK_SIZE + THREAD_ROOM;
  void* room = platform::map_storage(probe);
  if (room == nullptr) return false;
  platform::unmap_storage(room, probe);
  return true;
}

}  // namespace

int crew_run(CrewTask task, void* context, int count) {
  Crew* crew = the_crew();
  if (crew == nullptr || task == nullptr) return 0;
  const std::lock_guard lock(crew->mutex);
  int given = 0;
  for (int m = 0; m < crew->started && given < count; ++m) {
    Member& member = crew->members[m];
    if (member.task != nullptr) continue;
    member.task = task;
    member.context = context;
    member.index = given++;
    member.wake.notify_one();
  }
  while (given < count && crew->started < CREW_SIZE) {
    Member& member = crew->members[crew->started];
    member.task = task;
    member.context = context;
    member.index = given;
    // The new thread waits for this lock before it looks at its task.
    pthread_t thread{};
    if (!room_for_thread() || !platform::start_thread(thread, member_main, &member)) {
      member.task = nullptr;
      member.context = nullptr;
      break;
    }
    (void)pthread_detach(thread);
    ++crew->started;
    ++given;
  }
  return given;
}

void crew_wait(const void* context) {
  Crew* crew = the_crew();
  if (crew == nullptr) return;
  std::unique_lock lock(crew->mutex);
  crew->returned.wait(lock, [&] {
    for (int m = 0; m < crew->started; ++m) {
      if (crew->members[m].task != nullptr && crew->members[m].context == context) return false;
    }
    return true;
  });
}

int crew_threads_started() {
  Crew* crew = the_crew();
  if (crew == nullptr) return 0;
  const std::lock_guard lock(crew->mutex);
  return crew->started;
}

}  // namespace dapt::work
