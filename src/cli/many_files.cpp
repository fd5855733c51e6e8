#include "cli/many_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "cli/arguments.hpp"
#include "cli/print_match.hpp"
#include "cli/report.hpp"
#include "cli/run.hpp"
#include "platform/file.hpp"
#include "platform/output.hpp"
#include "platform/process.hpp"
#include "platform/system_calls.hpp"
#include "scan/scan_file.hpp"
#include "work/pool.hpp"

namespace dapt {
namespace {

// What every job of the run shares: read-only settings, the identity of
// standard output, and the totals.
struct ManyRun {
  const CompiledPattern* pattern = nullptr;
  int max_group = 0;
  bool names_only = false;
  bool nul_names = false;
  bool output_is_file = false;  // standard output is a regular file...
  dev_t output_device = 0;      // ...this one
  ino_t output_inode = 0;
  std::atomic<std::uint64_t> files_searched{0};
  std::atomic<std::uint64_t> files_matched{0};
  std::atomic<std::uint64_t> occurrences{0};
  std::atomic<bool> failed{false};  // a message that makes the status 1
};

// Each worker thread scans through its own buffer.
thread_local ScanBuffer worker_buffer;

// One file's report lines, led by "NAME:".
struct FileSink {
  work::Worker* worker;
  const walk::SourceItem* item;
  std::string* prefix;  // the shown name and ":", made at the first line
  bool names_only;
  char name_end;  // after a name alone: a newline, or a NUL for /L0
  bool found;     // names_only: the name has been written
};

// The longest shown name whose report lines are committed whole, each in
// one piece: a line cut by a signal or a failed write is never written.
// A longer name (a path tens of thousands of levels deep) is written in
// pieces before the rest of its line.
constexpr std::size_t MAX_WHOLE_NAME = std::size_t{32} * 1024;

// Room for the longest whole report line.
constexpr std::size_t AREA_SIZE = MAX_WHOLE_NAME + 1 + MAX_REPORT_LINE;

// The prefix of the file's lines: names deep in a tree are long, and most
// files have no line.
const std::string& line_prefix(FileSink& sink) {
  if (sink.prefix->empty()) {
    // /L0 writes names as they are: a NUL ends each, so any byte is safe.
    if (sink.name_end == '\0') {
      *sink.prefix = walk::item_name(*sink.item);
    } else {
      append_shown_name(*sink.prefix, walk::item_name(*sink.item));
    }
    sink.prefix->push_back(':');
  }
  return *sink.prefix;
}

// Writes `text` to the worker's output in pieces that fit its area.
bool put_text(work::Worker& worker, std::string_view text) {
  while (!text.empty()) {
    const std::size_t piece = std::min(text.size(), AREA_SIZE);
    char* out = work::reserve(worker, piece);
    if (out == nullptr) return false;
    std::memcpy(out, text.data(), piece);
    work::commit(worker, piece);
    text.remove_prefix(piece);
  }
  return true;
}

bool file_match(void* context, std::uint64_t offset, const std::uint8_t* bytes, std::size_t count) {
  auto& sink = *static_cast<FileSink*>(context);
  const std::string& prefix = line_prefix(sink);
  if (sink.names_only) {
    // The name alone, without its ":", then the file's search stops.
    sink.found = true;
    const std::size_t length = prefix.size() - 1;
    if (length >= AREA_SIZE) {
      if (put_text(*sink.worker, std::string_view(prefix).substr(0, length))) {
        (void)put_text(*sink.worker, {&sink.name_end, 1});
      }
      return false;
    }
    char* out = work::reserve(*sink.worker, length + 1);
    if (out == nullptr) return false;
    std::copy_n(prefix.data(), length, out);
    out[length] = sink.name_end;
    work::commit(*sink.worker, length + 1);
    return false;
  }
  // The name and the rest of the line in one commit.
  std::size_t at = 0;
  if (prefix.size() > MAX_WHOLE_NAME + 1) {
    if (!put_text(*sink.worker, prefix)) return false;
    at = prefix.size();
  }
  char* out = work::reserve(*sink.worker, prefix.size() - at + MAX_REPORT_LINE);
  if (out == nullptr) return false;
  std::copy_n(prefix.data() + at, prefix.size() - at, out);
  const std::size_t length = format_match_line(offset, bytes, count, out + (prefix.size() - at));
  work::commit(*sink.worker, prefix.size() - at + length);
  return true;
}

// Composes a message about `name` into `line`: `format` takes the name, and
// the reason for `error` when it is not 0. Returns the length.
std::size_t compose_message(std::span<char, REPORT_LINE_CAPACITY> line, const char* format,
                            const char* name, int error) {
  return error != 0 ? compose_report(line, format, name, std::strerror(error))
                    : compose_report(line, format, name);
}

// A message line for standard error at this point of the file's output.
void job_message(work::Worker& worker, const char* format, const char* name, int error) {
  std::array<char, REPORT_LINE_CAPACITY> line{};
  const std::size_t length = compose_message(line, format, name, error);
  (void)work::message(worker, std::string_view(line.data(), length));
}

void search_file(ManyRun& run, work::Worker& worker, walk::SourceItem& item) {
  const walk::OpenResult opened = walk::open_item(item);
  if (opened.status == walk::OpenStatus::skipped) {
    walk::release_item(item);
    return;
  }
  if (opened.status == walk::OpenStatus::vanished) {
    job_message(worker, "%s vanished during the walk; skipped", walk::item_name(item).c_str(), 0);
    walk::release_item(item);
    return;
  }
  if (opened.status == walk::OpenStatus::failed) {
    job_message(worker, "cannot open file %s: %s", walk::item_name(item).c_str(), opened.error);
    run.failed.store(true, std::memory_order_relaxed);
    walk::release_item(item);
    return;
  }
  walk::release_item(item);
  struct stat info {};
  if (run.output_is_file && platform::system_calls().fstat(opened.fd, &info) == 0 &&
      S_ISREG(info.st_mode) && info.st_dev == run.output_device &&
      info.st_ino == run.output_inode) {
    job_message(worker, "input file %s is also the output; skipped", walk::item_name(item).c_str(),
                0);
    platform::close_file(opened.fd);
    return;
  }

  run.files_searched.fetch_add(1, std::memory_order_relaxed);
  std::string prefix;
  FileSink sink{&worker, &item, &prefix, run.names_only, run.nul_names ? '\0' : '\n', false};
  platform::advise_sequential(opened.fd);
  const ScanResult scan =
      scan_file(opened.fd, *run.pattern, run.max_group, worker_buffer.bytes, {file_match, &sink});
  platform::close_file(opened.fd);
  if (scan.occurrence_count != 0) {
    run.files_matched.fetch_add(1, std::memory_order_relaxed);
    run.occurrences.fetch_add(scan.occurrence_count, std::memory_order_relaxed);
  }
  if (scan.status == ScanStatus::read_failed) {
    job_message(worker, "cannot read file %s: %s", walk::item_name(item).c_str(), scan.error);
    run.failed.store(true, std::memory_order_relaxed);
  }
}

// The exact text of a message item from the source.
const char* item_format(walk::ItemKind kind) {
  switch (kind) {
    case walk::ItemKind::cannot_read_directory:
      return "cannot read directory %s: %s";
    case walk::ItemKind::cannot_open_file:
      return "cannot open file %s: %s";
    case walk::ItemKind::file_not_found:
      return "file %s not found";
    case walk::ItemKind::cannot_read_file:
      return "cannot read file %s: %s";
    case walk::ItemKind::vanished:
      return "%s vanished during the walk; skipped";
    case walk::ItemKind::list_line_too_long:
      return "list line %s is longer than 4096 bytes; skipped";
    case walk::ItemKind::list_line_with_nul:
      return "list line %s holds a NUL byte; skipped";
    case walk::ItemKind::file:
      break;
  }
  return "";
}

// The pool's jobs: job n searches the item in entry n of the ring, which
// holds one entry per job number the pool may have in flight.
class SearchJobs final : public work::JobRunner {
 public:
  SearchJobs(ManyRun& run, std::vector<walk::SourceItem>& items) : run_(&run), items_(&items) {}
  void run_job(work::Worker& worker, std::uint64_t number) override {
    search_file(*run_, worker, (*items_)[number % items_->size()]);
  }
  // A failed write stops the workers, so the walk must not wait for the
  // descriptors their queued files hold.
  void stopped() override { walk::abandon_waits(); }

 private:
  ManyRun* run_;
  std::vector<walk::SourceItem>* items_;
};

// Enough to keep ahead of the walk on a tree of many small directories.
constexpr int READ_AHEAD_THREADS = 3;

static_assert(AREA_SIZE >= REPORT_LINE_CAPACITY);

// Output a worker may hold ahead of the order: thousands of short lines.
constexpr std::size_t WORKER_BUDGET = 4 * ((AREA_SIZE + 7) / 8 * 8);

int worker_count(const ManyFilesSettings& settings) {
  if (settings.workers > 0) return settings.workers;
  return std::min(platform::usable_processors(), work::MAX_WORKERS);
}

}  // namespace

bool many_files_mode(const ManyFilesSettings& settings) {
  return settings.recurse || settings.list != walk::ListFormat::none || settings.names_only;
}

bool start_many_files(walk::FileSource& source, const ManyFilesSettings& settings,
                      const char* file_argument) {
  // With workers to feed, a few threads read the tree's directories ahead of
  // the walk; /J1 stays on one thread.
  const int read_ahead = settings.recurse && worker_count(settings) > 1 ? READ_AHEAD_THREADS : 0;
  // SIGINT and SIGTERM go to a thread of their own, which has the pool
  // write out what is complete: held before any thread starts.
  platform::hold_end_signals();
  const walk::StartResult start = walk::start_source(
      source, {file_argument, settings.recurse, settings.list, read_ahead, worker_count(settings)});
  platform::watch_end_signals();
  if (start.status == walk::StartStatus::not_found) {
    report_not_found(file_argument, settings.recurse);
    return false;
  }
  if (start.status == walk::StartStatus::cannot_open) {
    report("cannot open file %s: %s", file_argument, std::strerror(start.error));
    return false;
  }
  return true;
}

int run_many_files(walk::FileSource& source, const ManyFilesSettings& settings,
                   const CompiledPattern& pattern, int max_group) {
  ManyRun run;
  run.pattern = &pattern;
  run.max_group = max_group;
  run.names_only = settings.names_only;
  run.nul_names = settings.nul_names;
  struct stat output {};
  if (platform::system_calls().fstat(STDOUT_FILENO, &output) == 0 && S_ISREG(output.st_mode)) {
    run.output_is_file = true;
    run.output_device = output.st_dev;
    run.output_inode = output.st_ino;
  }

  // Anything already buffered for standard output goes out first.
  if (!platform::output_flush()) return finish_output(1);

  work::PoolConfig config;
  config.workers = source.workers;  // as many as the limit on open files allows
  config.area_size = AREA_SIZE;
  config.worker_budget = WORKER_BUDGET;
  // The items of the jobs in flight, one ring entry per job number.
  std::vector<walk::SourceItem> items(config.queue_capacity);
  SearchJobs jobs(run, items);
  config.runner = &jobs;
  work::Pool* pool = work::start_pool(config);
  if (pool == nullptr) {
    report("cannot start %d workers", config.workers);
    return 1;
  }

  std::uint64_t number = 0;
  walk::SourceItem next;
  bool going = true;
  while (going && walk::next_item(source, next)) {
    if (next.kind == walk::ItemKind::file) {
      // The entry of job number - queue_capacity may still be read by its
      // worker until the pool has room for this job.
      going = work::wait_for_room(*pool);
      if (!going) {
        walk::release_item(next);
        break;
      }
      walk::SourceItem& slot = items[number % items.size()];
      walk::release_item(slot);
      slot = std::move(next);
      going = work::submit(*pool);
    } else {
      std::array<char, REPORT_LINE_CAPACITY> line{};
      const std::size_t length =
          compose_message(line, item_format(next.kind), walk::item_name(next).c_str(), next.error);
      if (next.kind != walk::ItemKind::vanished) run.failed.store(true, std::memory_order_relaxed);
      going = work::submit_message(*pool, std::string_view(line.data(), length));
      walk::release_item(next);
    }
    next = walk::SourceItem{};
    ++number;
  }
  const int write_error = work::finish_pool(pool);
  walk::close_source(source);
  for (walk::SourceItem& item : items) walk::release_item(item);
  if (write_error != 0) {
    report("cannot write output: %s", std::strerror(write_error));
    return 1;
  }

  const std::uint64_t searched = run.files_searched.load();
  const std::uint64_t matched = run.files_matched.load();
  if (settings.names_only) {
    report("%" PRIu64 " of %" PRIu64 " files hold the hex sequence", matched, searched);
  } else if (matched != 0) {
    report("%" PRIu64 " occurrences found in %" PRIu64 " of %" PRIu64 " files",
           run.occurrences.load(), matched, searched);
  } else {
    report("hex sequence not found in %" PRIu64 " files", searched);
  }
  return run.failed.load() ? 1 : 0;
}

}  // namespace dapt
