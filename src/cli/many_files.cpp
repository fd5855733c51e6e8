#include "cli/many_files.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "cli/messages.hpp"
#include "cli/print_match.hpp"
#include "cli/report.hpp"
#include "cli/run.hpp"
#include "cli/search_item.hpp"
#include "platform/file.hpp"
#include "platform/output.hpp"
#include "scan/scan_file.hpp"
#include "work/pool.hpp"

namespace dapt {
namespace {

// Each worker thread scans through its own buffer and scratch.
thread_local ScanBuffer worker_buffer;
thread_local ScanScratch worker_scratch;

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

// One file's report lines, led by "NAME:".
class FileSink final : public MatchSink {
 public:
  // `name_end` ends a name written alone: a newline, or a NUL for /L0.
  FileSink(work::Worker& worker, bool names_only, char name_end)
      : worker_(worker), names_only_(names_only), name_end_(name_end) {}

  void start(const walk::SourceItem& item) {
    item_ = &item;
    prefix_.clear();
  }

  bool match(std::uint64_t offset, const std::uint8_t* bytes, std::size_t count) override {
    const std::string& prefix = line_prefix();
    if (names_only_) {
      // The name alone, without its ":", then the file's search stops.
      const std::string_view name(prefix.data(), prefix.size() - 1);
      if (put_text(worker_, name)) (void)put_text(worker_, {&name_end_, 1});
      return false;
    }
    if (!put_text(worker_, prefix)) return false;
    char* out = work::reserve(worker_, MAX_REPORT_LINE);
    if (out == nullptr) return false;
    work::commit(worker_, format_match_line(offset, bytes, count, out));
    return true;
  }

 private:
  // The shown name and ":", made at the first line: names deep in a tree
  // are long, and most files have no line.
  const std::string& line_prefix() {
    if (prefix_.empty()) {
      // /L0 writes names as they are: a NUL ends each, so any byte is safe.
      if (name_end_ == '\0') {
        prefix_ = walk::item_name(*item_);
      } else {
        append_shown_name(prefix_, walk::item_name(*item_));
      }
      prefix_.push_back(':');
    }
    return prefix_;
  }

  work::Worker& worker_;
  bool names_only_;
  char name_end_;
  const walk::SourceItem* item_ = nullptr;
  std::string prefix_;
};

// A file's lines go to the worker's output, each led by the file's name.
class WorkerOutput final : public ItemOutput {
 public:
  WorkerOutput(work::Worker& worker, bool names_only, bool nul_names)
      : sink_(worker, names_only, nul_names ? '\0' : '\n') {}

  MatchSink& sink(const walk::SourceItem& item, bool /*regular*/) override {
    sink_.start(item);
    return sink_;
  }

 private:
  FileSink sink_;
};

// A message line for standard error at this point of the output.
bool job_message(work::Worker& worker, const ItemMessage& message, const char* name) {
  std::array<char, REPORT_LINE_CAPACITY> line{};
  const std::size_t length = compose_item_message(line, message, name);
  return work::message(worker, std::string_view(line.data(), length));
}

void search_file(void* context, work::Worker& worker, const work::Job& job) {
  SearchRun& run = *static_cast<SearchRun*>(context);
  auto& item = *static_cast<walk::SourceItem*>(job.data);
  WorkerOutput output(worker, run.names_only, run.nul_names);
  const ItemResult result = search_item(run, item, worker_scratch, worker_buffer.bytes, output);
  const ItemMessage message = item_message(run, result);
  if (message.format == nullptr) return;
  if (message.fails) run.failed.store(true, std::memory_order_relaxed);
  (void)job_message(worker, message, walk::item_name(item).c_str());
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
  return start_items(
      source, {file_argument, settings.recurse, settings.list, read_ahead, worker_count(settings)});
}

RunEnd run_many_files(walk::FileSource& source, const ManyFilesSettings& settings,
                      const ScanPlan& plan, const HexString* hex) {
  SearchRun run;
  run.plan = &plan;
  run.hex = hex;
  run.names_only = settings.names_only;
  run.nul_names = settings.nul_names;
  run.output = platform::file_id(platform::STANDARD_OUTPUT);

  // Anything already buffered for standard output goes out first.
  if (!platform::output_flush()) return {true, 0};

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
    report(msg::CANNOT_START_WORKERS, config.workers);
    return {true, 0};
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
      const ItemMessage message = source_message(next);
      std::array<char, REPORT_LINE_CAPACITY> line{};
      const std::size_t length = compose_item_message(line, message, walk::item_name(next).c_str());
      if (message.fails) run.failed.store(true, std::memory_order_relaxed);
      going = work::submit_message(*pool, std::string_view(line.data(), length));
      walk::release_item(next);
    }
    next = walk::SourceItem{};
    ++number;
  }
  const int write_error = work::finish_pool(pool);
  walk::close_source(source);
  for (walk::SourceItem& item : items) walk::release_item(item);
  if (write_error != 0) return {true, write_error};

  const std::uint64_t searched = run.files_searched.load();
  const std::uint64_t matched = run.files_matched.load();
  if (settings.names_only) {
    report(msg::FILES_HOLD, matched, searched);
  } else if (matched != 0) {
    report(msg::OCCURRENCES_IN_FILES, run.occurrences.load(), matched, searched);
  } else {
    report(msg::NOT_FOUND_IN_FILES, searched);
  }
  return {run.failed.load(), 0};
}

}  // namespace dapt
