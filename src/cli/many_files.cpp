#include "cli/many_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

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
#include "platform/system_calls.hpp"
#include "scan/hex_scan.hpp"
#include "scan/scan_file.hpp"
#include "work/pool.hpp"

namespace dapt {
namespace {

// What every job of the run shares: read-only settings, the identity of
// standard output, and the totals.
struct ManyRun {
  const CompiledPattern* pattern = nullptr;
  int max_group = 0;
  const HexString* hex = nullptr;  // /X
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
thread_local HexScratch worker_hex_scratch;

// One file's report lines, led by "NAME:".
struct FileSink {
  work::Worker* worker;
  const walk::SourceItem* item;
  std::string* prefix;  // the shown name and ":", made at the first line
  bool names_only;
  char name_end;  // after a name alone: a newline, or a NUL for /L0
  bool found;     // names_only: the name has been written
};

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
    char* out = work::reserve(worker, 1);
    if (out == nullptr) return false;
    const std::size_t piece = std::min(text.size(), work::room(worker));
    std::memcpy(out, text.data(), piece);
    work::commit(worker, piece);
    text.remove_prefix(piece);
  }
  return true;
}

bool file_match(void* context, std::uint64_t offset, const std::uint8_t* bytes, std::size_t count) {
  auto& sink = *static_cast<FileSink*>(context);
  if (sink.names_only) {
    // The name alone, without its ":", then the file's search stops.
    sink.found = true;
    const std::string& prefix = line_prefix(sink);
    const std::string_view name(prefix.data(), prefix.size() - 1);
    if (put_text(*sink.worker, name)) (void)put_text(*sink.worker, {&sink.name_end, 1});
    return false;
  }
  if (!put_text(*sink.worker, line_prefix(sink))) return false;
  char* out = work::reserve(*sink.worker, MAX_REPORT_LINE);
  if (out == nullptr) return false;
  work::commit(*sink.worker, format_match_line(offset, bytes, count, out));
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

void search_file(void* context, work::Worker& worker, const work::Job& job) {
  ManyRun& run = *static_cast<ManyRun*>(context);
  auto& item = *static_cast<walk::SourceItem*>(job.data);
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
  const MatchSink file_sink{file_match, &sink};
  const ScanResult scan =
      run.hex != nullptr
          ? scan_hex_file(opened.fd, *run.hex, worker_hex_scratch, worker_buffer.bytes, file_sink)
          : scan_file(opened.fd, *run.pattern, run.max_group, worker_buffer.bytes, file_sink);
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

// Enough to keep ahead of the walk on a tree of many small directories.
constexpr int READ_AHEAD_THREADS = 3;

// Output area for /L: holds any message line whole.
constexpr std::size_t NAMES_AREA_SIZE = 4096;
static_assert(NAMES_AREA_SIZE >= REPORT_LINE_CAPACITY);

int worker_count(const ManyFilesSettings& settings) {
  return settings.workers > 0 ? settings.workers : work::default_worker_count();
}

// Standard output, through the pool: a failed write stops the workers, so
// the walk must not wait for the descriptors their queued files hold.
ssize_t write_output(int fd, const void* data, std::size_t size) {
  const ssize_t put = platform::write_waiting(fd, data, size);
  if (fd == STDOUT_FILENO && put <= 0 && !(put < 0 && errno == EINTR)) walk::abandon_waits();
  return put;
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
  const walk::StartResult start = walk::start_source(
      source, {file_argument, settings.recurse, settings.list, read_ahead, worker_count(settings)});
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
                   const CompiledPattern& pattern, int max_group, const HexString* hex) {
  ManyRun run;
  run.pattern = &pattern;
  run.max_group = max_group;
  run.hex = hex;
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
  config.run_job = search_file;
  config.context = &run;
  config.write = write_output;
  // Room for the longest report line in one piece. /L writes names in
  // pieces and lines far shorter: small areas, more of them in the same
  // storage, so that a worker runs many jobs ahead of one that takes long.
  config.area_size = 2 * MAX_REPORT_LINE;
  if (settings.names_only) {
    const std::size_t storage =
        config.area_size * static_cast<std::size_t>(config.buffers_per_worker);
    config.area_size = NAMES_AREA_SIZE;
    config.buffers_per_worker = static_cast<int>(storage / NAMES_AREA_SIZE);
  }
  // The items of the jobs in flight, one ring entry per job number.
  std::vector<walk::SourceItem> items(config.queue_capacity);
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
      going = work::submit(*pool, number, &slot);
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
