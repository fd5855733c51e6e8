#include "walk/read_ahead.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>

#include "platform/file.hpp"
#include "platform/process.hpp"
#include "platform/system_calls.hpp"
#include "walk/descriptor_budget.hpp"

namespace dapt::walk::detail {
namespace {

constexpr std::size_t ENTRY_BUFFER_SIZE = std::size_t{32} * 1024;
// Held listings at or below which idle helpers are woken again, so that they
// are not woken for every listing the walk takes.
constexpr std::size_t LOW_MARK = platform::low_water_mark(READ_AHEAD_LISTINGS);

std::string_view entry_name(const Listing& listing, const Entry& entry) {
  return std::string_view(listing.names).substr(entry.offset, entry.length);
}

// Reads every entry of the open directory `fd` but "." and "..", sorted by
// the bytes of their names. Returns 0 or the errno of a failed read.
int read_entries(std::vector<char>& buffer, int fd, Listing& listing) {
  buffer.resize(ENTRY_BUFFER_SIZE);
  for (;;) {
    const ssize_t got = platform::system_calls().getdents64(fd, buffer.data(), buffer.size());
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    const auto size = static_cast<std::size_t>(got);
    constexpr std::size_t FIXED = offsetof(struct dirent64, d_name);
    for (std::size_t at = 0; at < size;) {
      // Copy the fixed part of the record out rather than cast the buffer.
      struct dirent64 record {};
      if (size - at < FIXED) return EIO;
      std::memcpy(&record, buffer.data() + at, FIXED);
      if (record.d_reclen <= FIXED || record.d_reclen > size - at) return EIO;
      const char* name = buffer.data() + at + FIXED;
      const std::size_t length = ::strnlen(name, record.d_reclen - FIXED);
      at += record.d_reclen;
      const std::string_view view(name, length);
      if (view == "." || view == "..") continue;
      listing.entries.push_back(
          {listing.names.size(), static_cast<std::uint16_t>(length), record.d_type});
      listing.names.append(view);
      listing.names.push_back('\0');  // so each name can be passed to the system as it is
    }
  }
  // char_traits<char> compares as unsigned char: byte order, as memcmp.
  std::sort(listing.entries.begin(), listing.entries.end(),
            [&listing](const Entry& a, const Entry& b) {
              return entry_name(listing, a) < entry_name(listing, b);
            });
  return 0;
}

// Locks `mutex`, trying a while before sleeping on it: every hold is short,
// and a thread asleep on the lock costs the one that lets go of it a
// wake-up call.
std::unique_lock<std::mutex> lock_spinning(std::mutex& mutex) {
  constexpr int TRIES = 200;
  for (int t = 0; t < TRIES; ++t) {
    if (mutex.try_lock()) return std::unique_lock(mutex, std::adopt_lock);
    platform::spin_pause();
  }
  return std::unique_lock(mutex);
}

}  // namespace

// A directory offered and not yet read (its name is its key's). The offer
// does not keep its parent open: the walk may close the parent for want of
// descriptors, and then the offer is declined and the walk reads it.
struct ReadAheadTask {
  std::weak_ptr<const OpenDirectory> parent;
};

// The same place in the walk (the keys may be different nodes).
bool same_place(const DirectoryKey& a, const DirectoryKey& b) {
  return !walks_before(*a, *b) && !walks_before(*b, *a);
}

using Offers = std::map<DirectoryKey, ReadAheadTask, WalkOrder>;

// A directory being read (done false) or read ahead.
struct ReadAheadResult {
  Listing listing;
  bool done = false;
  bool declined = false;  // no descriptor was left: the walk reads it itself
};

struct ReadAhead {
  std::mutex mutex;
  std::condition_variable work;   // idle helpers
  std::condition_variable ready;  // the walk, waiting for `wanted`
  Offers pending;
  std::map<DirectoryKey, ReadAheadResult, WalkOrder> results;
  DirectoryKey wanted;
  bool walk_waiting = false;   // for `wanted`
  bool walk_sleeping = false;  // on `ready`
  // Set when `wanted` has been read: the walk looks at it while it spins.
  std::atomic<bool> wanted_done{false};
  int idle = 0;              // helpers waiting for work
  bool window_full = false;  // a helper is idle for want of room
  bool stop = false;
  const GlobSet* globs = nullptr;  // folders these leave out are not offered
  std::vector<pthread_t> threads;
};

namespace {

// Whether a helper may start on the first pending directory. Called with
// the lock held.
bool can_start(const ReadAhead& read_ahead) {
  return !read_ahead.pending.empty() && read_ahead.results.size() < READ_AHEAD_LISTINGS;
}

// The subdirectories of the listing at `key`, made without the lock.
void make_offers(const ReadAhead& read_ahead, const DirectoryKey& key, const Listing& listing,
                 Offers& offers, std::size_t first = 0) {
  for (std::size_t i = first; i < listing.entries.size(); ++i) {
    const Entry& entry = listing.entries[i];
    if (entry.type != DT_DIR) continue;
    if (read_ahead.globs != nullptr &&
        leaves_out_directory(*read_ahead.globs, *key, entry_name(listing, entry))) {
      continue;
    }
    offers.emplace_hint(offers.end(), make_child_node(key, i, entry_name(listing, entry)),
                        ReadAheadTask{listing.directory});
  }
}

// Adds offers to the pending directories (no allocation: the nodes move
// over). Called with the lock held.
void add_offers(ReadAhead& read_ahead, Offers& offers) {
  if (offers.empty()) return;
  read_ahead.pending.merge(offers);
  if (read_ahead.idle > 0) read_ahead.work.notify_one();
}

void run_helper(ReadAhead* read_ahead);

void* helper_main(void* context) {
  run_helper(static_cast<ReadAhead*>(context));
  return nullptr;
}

void run_helper(ReadAhead* read_ahead) {
  std::vector<char> buffer(ENTRY_BUFFER_SIZE);
  Offers offers;
  std::unique_lock lock = lock_spinning(read_ahead->mutex);
  for (;;) {
    if (!read_ahead->stop && !can_start(*read_ahead)) {
      if (!read_ahead->pending.empty()) read_ahead->window_full = true;
      ++read_ahead->idle;
      read_ahead->work.wait(lock, [&] { return read_ahead->stop || can_start(*read_ahead); });
      --read_ahead->idle;
    }
    if (read_ahead->stop) return;
    auto node = read_ahead->pending.extract(read_ahead->pending.begin());
    const DirectoryKey key = std::move(node.key());
    ReadAheadTask task = std::move(node.mapped());
    read_ahead->results.emplace(key, ReadAheadResult{});
    // Passes the wake-up on while there is more to read.
    if (read_ahead->idle > 0 && can_start(*read_ahead)) read_ahead->work.notify_one();
    lock.unlock();

    // Within its share of the descriptors only; the walk reads a directory
    // declined for want of one itself.
    Listing listing;
    std::shared_ptr<const OpenDirectory> parent = task.parent.lock();
    bool declined = !parent || !try_take_ahead_descriptor();
    if (!declined) {
      read_directory_at(parent->fd, key->name.c_str(), buffer, listing);
      declined = !listing.opened && (listing.error == EMFILE || listing.error == ENFILE);
    }
    parent.reset();  // closed here, if the walk has let go of it, not under the lock
    if (listing.directory) make_offers(*read_ahead, key, listing, offers);

    lock = lock_spinning(read_ahead->mutex);
    const auto found = read_ahead->results.find(key);
    if (found == read_ahead->results.end()) {
      // The walk has gone past it: dropped, closed without the lock.
      lock.unlock();
      listing = Listing{};
      offers.clear();
      lock = lock_spinning(read_ahead->mutex);
      continue;
    }
    add_offers(*read_ahead, offers);
    found->second.listing = std::move(listing);
    found->second.done = true;
    found->second.declined = declined;
    if (read_ahead->walk_waiting && same_place(read_ahead->wanted, key)) {
      read_ahead->wanted_done.store(true, std::memory_order_release);
      if (read_ahead->walk_sleeping) read_ahead->ready.notify_one();
    }
  }
}

}  // namespace

void ReadAheadDeleter::operator()(ReadAhead* read_ahead) const {
  {
    const std::lock_guard lock(read_ahead->mutex);
    read_ahead->stop = true;
    read_ahead->work.notify_all();
  }
  for (const pthread_t thread : read_ahead->threads) platform::join_thread(thread);
  delete read_ahead;
}

void read_open_directory(int fd, std::vector<char>& buffer, Listing& listing) {
  listing.opened = true;
  listing.directory =
      std::make_shared<const OpenDirectory>(fd, platform::short_reads_end_files(fd));
  if (const int error = read_entries(buffer, fd, listing); error != 0) {
    listing.directory.reset();
    listing.names.clear();
    listing.entries.clear();
    listing.error = error;
  }
}

void read_directory_at(int parent_fd, const char* name, std::vector<char>& buffer, Listing& listing,
                       bool follow) {
  const int fd = platform::openat_retrying(
      parent_fd, name, O_RDONLY | O_DIRECTORY | (follow ? 0 : O_NOFOLLOW) | O_CLOEXEC);
  if (fd < 0) {
    listing.opened = false;
    listing.error = errno;
    give_back_descriptor();
    return;
  }
  read_open_directory(fd, buffer, listing);
}

ReadAhead* start_read_ahead(int threads, const GlobSet* globs) {
  auto* read_ahead = new (std::nothrow) ReadAhead;
  if (read_ahead == nullptr) return nullptr;
  read_ahead->globs = globs;
  const int count = std::clamp(threads, 1, MAX_READ_AHEAD_THREADS);
  read_ahead->threads.reserve(static_cast<std::size_t>(count));
  // As many helpers as the system gives threads for; with none, the walk
  // reads every directory itself.
  for (int t = 0; t < count; ++t) {
    pthread_t thread{};
    if (!platform::start_thread(thread, helper_main, read_ahead)) break;
    read_ahead->threads.push_back(thread);
  }
  if (read_ahead->threads.empty()) {
    delete read_ahead;
    return nullptr;
  }
  return read_ahead;
}

void offer_subdirectories(ReadAhead& read_ahead, const DirectoryKey& key, const Listing& listing) {
  // A first entry that is a directory is where the walk goes next, at
  // once: no helper could read it sooner, and offering it would cost a
  // wake-up for every level of a chain of folders.
  const bool next = !listing.entries.empty() && listing.entries.front().type == DT_DIR;
  Offers offers;
  make_offers(read_ahead, key, listing, offers, next ? 1 : 0);
  if (offers.empty()) return;
  const std::unique_lock lock = lock_spinning(read_ahead.mutex);
  add_offers(read_ahead, offers);
}

bool take_listing(ReadAhead& read_ahead, DirectoryKey& key, Listing& listing) {
  const WalkOrder before;
  std::unique_lock lock = lock_spinning(read_ahead.mutex);
  // What was offered before `key` will not be asked for: the walk is past it.
  if (!read_ahead.pending.empty() && before(read_ahead.pending.begin()->first, key)) {
    read_ahead.pending.erase(read_ahead.pending.begin(), read_ahead.pending.lower_bound(key));
  }
  if (!read_ahead.results.empty() && before(read_ahead.results.begin()->first, key)) {
    read_ahead.results.erase(read_ahead.results.begin(), read_ahead.results.lower_bound(key));
  }
  auto found = read_ahead.results.find(key);
  if (found == read_ahead.results.end() || !found->second.done) {
    if (found == read_ahead.results.end()) {
      // Not started: the walk reads it at once rather than hand it to a
      // helper and wait (in a chain of folders, every one is so). Its node
      // is the offer's.
      if (!read_ahead.pending.empty() && same_place(read_ahead.pending.begin()->first, key)) {
        auto offer = read_ahead.pending.extract(read_ahead.pending.begin());
        lock.unlock();
        key = std::move(offer.key());
      }
      return false;
    }
    read_ahead.wanted = key;
    read_ahead.walk_waiting = true;
    read_ahead.wanted_done.store(false, std::memory_order_relaxed);
    // Most directories take microseconds to read: look a while before
    // sleeping, which would cost the helper a wake-up call and the walk the
    // time to get a processor back.
    lock.unlock();
    for (int spin = 0; spin < platform::SPIN_WAIT_ROUNDS &&
                       !read_ahead.wanted_done.load(std::memory_order_acquire);
         ++spin) {
      platform::spin_pause();
    }
    lock = lock_spinning(read_ahead.mutex);
    read_ahead.walk_sleeping = true;
    read_ahead.ready.wait(lock, [&] {
      found = read_ahead.results.find(key);
      return found != read_ahead.results.end() && found->second.done;
    });
    read_ahead.walk_sleeping = false;
    read_ahead.walk_waiting = false;
  }
  auto node = read_ahead.results.extract(found);  // freed without the lock
  // Helpers idle for want of room are woken once the window has drained to
  // the low mark (those idle for want of work, by the next offer).
  if (read_ahead.window_full && read_ahead.results.size() <= LOW_MARK) {
    read_ahead.window_full = false;
    read_ahead.work.notify_one();
  }
  lock.unlock();
  // The node the offer made stands for the directory from now on: those of
  // its subdirectories offered are its children.
  key = std::move(node.key());
  if (node.mapped().declined) return false;
  listing = std::move(node.mapped().listing);
  return true;
}

}  // namespace dapt::walk::detail
