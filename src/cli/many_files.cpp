#include "cli/many_files.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/item_messages.hpp"
#include "cli/messages.hpp"
#include "cli/run.hpp"
#include "platform/file.hpp"
#include "platform/output.hpp"
#include "platform/process.hpp"
#include "print/chunk_output.hpp"
#include "print/colour.hpp"
#include "print/count_output.hpp"
#include "print/diagnostic.hpp"
#include "print/hex_dump.hpp"
#include "print/json_output.hpp"
#include "print/print_match.hpp"
#include "scan/scan_file.hpp"
#include "search/big_file.hpp"
#include "search/search_item.hpp"
#include "work/pool.hpp"

namespace dapt {
namespace {

// Each worker thread scans through its own buffer and scratch, made on
// first use (a thread's static storage is cleared when it starts, in every
// thread of every pool).
struct FileUse;
ScanBuffer& worker_buffer() {
  return platform::thread_own<ScanBuffer, FileUse>();
}
ScanScratch& worker_scratch() {
  return platform::thread_own<ScanScratch, FileUse>();
}
// ...and, with /C, dumps with storage of its own, made at its first.
DumpStorage& worker_dump() {
  return platform::thread_own<DumpStorage, FileUse>();
}

// The longest shown name whose report lines are committed whole, each in
// one piece: a line cut by a signal or a failed write is never written.
// A longer name (a path tens of thousands of levels deep) is written in
// pieces before the rest of its line.
constexpr std::size_t MAX_WHOLE_NAME = std::size_t{32} * 1024;

// Room for the longest whole report line, coloured.
constexpr std::size_t AREA_SIZE = MAX_WHOLE_NAME + 1 + MAX_REPORT_LINE + 64;
static_assert(COLOUR_NAME.size() + COLOUR_END.size() + COLOUR_NAMED_LINE_EXTRA <= 64);
static_assert(AREA_SIZE >= DIAGNOSTIC_LINE_CAPACITY);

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

// Writes `text` to the worker's output, in one commit when it fits.
bool put_line(work::Worker& worker, std::string_view text) {
  if (text.size() > AREA_SIZE) return put_text(worker, text);
  char* out = work::reserve(worker, text.size());
  if (out == nullptr) return false;
  std::copy_n(text.data(), text.size(), out);
  work::commit(worker, text.size());
  return true;
}

// One file's report lines, led by "NAME:", or its JSON lines (/O), with
// the context of /C when a dump hands it on; of a set's matches (`Set`),
// naming the sequence. The choice is made here, not at each match: a
// flood of matches comes through `match`.
template <bool Set>
class FileSink final : public MatchSink, public ContextOutput {
 public:
  // `name_end` ends a name written alone: a newline, or a NUL for /L0.
  FileSink(work::Worker& worker, bool names_only, char name_end, bool json, bool colour,
           SetNames set_names)
      : worker_(worker),
        names_only_(names_only),
        json_(json),
        name_end_(name_end),
        colour_(colour),
        set_names_(set_names) {}

  void start(const walk::SourceItem& item) {
    item_ = &item;
    prefix_.clear();
    named_prefix_.clear();
  }

  bool match(std::uint64_t offset, std::uint32_t sequence, const std::uint8_t* bytes,
             std::size_t count) override {
    if constexpr (Set) {
      return set_match(offset, sequence, bytes, count);
    } else {
      return plain_match(offset, bytes, count);
    }
  }

  bool wait() override { return true; }

  bool match_in_context(std::uint64_t offset, std::uint32_t sequence,
                        std::span<const std::uint8_t> match, std::span<const std::uint8_t> before,
                        std::span<const std::uint8_t> after) override {
    std::optional<std::string_view> name;
    if constexpr (Set) {
      name = set_names_.raw_names[sequence];
    }
    (void)line_prefix();
    return json_line({offset, match, name, before, after});
  }

  bool match_run(std::uint64_t offset, const std::uint8_t* bytes, std::size_t length,
                 std::size_t count) override {
    // A set's /L names the file as plain_match does.
    if (!json_ || (Set && names_only_)) return MatchSink::match_run(offset, bytes, length, count);
    // As many whole JSON lines as fit in the open record at a time. A run
    // of a set is of its one sequence (0): the lines' head holds its name.
    const std::string& head = Set ? named_prefix(0) : line_prefix();
    const std::size_t line_room = head.size() + json_tail_room({0, {bytes, length}, {}, {}, {}});
    if (line_room > AREA_SIZE) return MatchSink::match_run(offset, bytes, length, count);
    while (count > 0) {
      char* out = work::reserve(worker_, line_room);
      if (out == nullptr) return false;
      const std::size_t lines = std::min(count, work::room(worker_) / line_room);
      work::commit(worker_, format_json_run(head, offset, bytes, length, lines, out));
      offset += lines * length;
      bytes += lines * length;
      count -= lines;
    }
    return true;
  }

 private:
  // A match of the one pattern.
  bool plain_match(std::uint64_t offset, const std::uint8_t* bytes, std::size_t count) {
    const std::string& prefix = line_prefix();
    if (json_) return json_line({offset, {bytes, count}, {}, {}, {}});
    if (names_only_) {
      // The name alone, without its ":"; the limit of one match ends the
      // file's search.
      const std::size_t length = prefix.size() - 1;
      char* out = reserve_line(length + 1);
      if (out == nullptr) return false;
      std::copy_n(prefix.data(), length, out);
      out[length] = name_end_;
      return commit_line(length + 1);
    }
    // The name and the rest of the line in one commit.
    char* out = reserve_line(prefix.size() + MAX_REPORT_LINE + COLOUR_LINE_EXTRA);
    if (out == nullptr) return false;
    std::copy_n(prefix.data(), prefix.size(), out);
    char* line = out + prefix.size();
    const std::size_t length = colour_ ? format_coloured_line(offset, bytes, count, line)
                                       : format_match_line(offset, bytes, count, line);
    return commit_line(prefix.size() + length);
  }

  // A match of a set's sequence: its name after the offset.
  bool set_match(std::uint64_t offset, std::uint32_t sequence, const std::uint8_t* bytes,
                 std::size_t count) {
    if (names_only_) return plain_match(offset, bytes, count);
    const std::string& prefix = line_prefix();
    if (json_) return json_line(named_prefix(sequence), {offset, {bytes, count}, {}, {}, {}});
    const std::string& name = set_names_.names[sequence];
    const std::size_t room =
        MAX_REPORT_LINE + name.size() + 2 + (colour_ ? COLOUR_NAMED_LINE_EXTRA : 0);
    char* out = reserve_line(prefix.size() + room);
    if (out == nullptr) return false;
    std::copy_n(prefix.data(), prefix.size(), out);
    char* line = out + prefix.size();
    const std::size_t length = colour_
                                   ? format_coloured_named_line(offset, name, bytes, count, line)
                                   : format_named_match_line(offset, name, bytes, count, line);
    return commit_line(prefix.size() + length);
  }

  // The shown name and ":" (with /O the head of a JSON match line), made
  // at the first line: names deep in a tree are long, and most files have
  // no line.
  const std::string& line_prefix() {
    if (prefix_.empty()) {
      if (json_) {
        append_json_head(prefix_, "match", walk::item_name(*item_));
        return prefix_;
      }
      // /L0 writes names as they are: a NUL ends each, so any byte is safe.
      if (name_end_ == '\0') {
        prefix_ = walk::item_name(*item_);
      } else if (colour_) {
        prefix_ = COLOUR_NAME;
        append_shown_name(prefix_, walk::item_name(*item_));
        prefix_ += COLOUR_END;
      } else {
        append_shown_name(prefix_, walk::item_name(*item_));
      }
      prefix_.push_back(':');
    }
    return prefix_;
  }

  // The head of a set's JSON lines of `sequence`: the file's and the
  // sequence's name, made when the sequence is not the last line's.
  const std::string& named_prefix(std::uint32_t sequence) {
    if (named_prefix_.empty() || named_sequence_ != sequence) {
      named_prefix_ = line_prefix();
      append_json_sequence(named_prefix_, set_names_.raw_names[sequence]);
      named_sequence_ = sequence;
    }
    return named_prefix_;
  }

  // The head and the tail in one commit, as a report line.
  bool json_line(const JsonMatch& match) { return json_line(prefix_, match); }
  bool json_line(const std::string& head, const JsonMatch& match) {
    char* out = reserve_line(head.size() + json_tail_room(match));
    if (out == nullptr) return false;
    std::copy_n(head.data(), head.size(), out);
    return commit_line(head.size() + format_json_tail(match, out + head.size()));
  }

  // Room for a line of `size` bytes however long: in the worker's area
  // when it fits, otherwise aside, to be put in pieces by commit_line.
  // nullptr: stop.
  char* reserve_line(std::size_t size) {
    if (size <= AREA_SIZE) return work::reserve(worker_, size);
    aside_.resize(size);
    in_aside_ = true;
    return aside_.data();
  }
  // Commits the `size` bytes of the line filled in after reserve_line;
  // false: stop.
  bool commit_line(std::size_t size) {
    if (!in_aside_) {
      work::commit(worker_, size);
      return true;
    }
    in_aside_ = false;
    aside_.resize(size);
    return put_text(worker_, aside_);
  }

  work::Worker& worker_;
  std::string aside_;  // a line too long for one area (a long name)
  bool in_aside_ = false;
  bool names_only_;
  bool json_;
  char name_end_;
  bool colour_;  // never with /L, /L0
  SetNames set_names_;
  const walk::SourceItem* item_ = nullptr;
  std::string prefix_;
  std::string named_prefix_;  // a set's JSON head of named_sequence_
  std::uint32_t named_sequence_ = 0;
};

// A split file's name alone, at its first match (/L, /L0): the limit of
// one match keeps no other.
class NameChunkOutput final : public ChunkOutput {
 public:
  explicit NameChunkOutput(std::string_view line) : line_(line) {}
  bool match(ChunkRing& ring, const ChunkMatch& /*match*/) const override {
    return put_chunk_text(ring, line_);
  }

 private:
  std::string_view line_;  // the name and its end
};

// The rows of /C in the worker's output, after the file's report lines.
class WorkerRows final : public RowOutput {
 public:
  explicit WorkerRows(work::Worker& worker) : worker_(worker) {}
  char* reserve(std::size_t size) override { return work::reserve(worker_, size); }
  bool commit(std::size_t size) override {
    work::commit(worker_, size);
    return true;
  }

 private:
  work::Worker& worker_;
};

// A file's lines go to the worker's output, each led by the file's name;
// with /N nothing is written for a match; with /C the rows of a dump
// follow each line, or with /O the context goes into each JSON line.
class WorkerOutput final : public ItemOutput {
 public:
  WorkerOutput(work::Worker& worker, const SearchRun& run)
      : worker_(worker),
        sink_(worker, run.names_only, run.nul_names ? '\0' : '\n', run.form.json,
              run.show.colour && !run.names_only && !run.form.json, {}),
        set_sink_(worker, run.names_only, run.nul_names ? '\0' : '\n', run.form.json,
                  run.show.colour && !run.names_only && !run.form.json, run.set_names),
        rows_(worker),
        show_(run.show),
        set_(run.set != nullptr),
        counts_(run.form.counts && !run.names_only),
        dumps_(run.show.context != NO_CONTEXT && !run.names_only),
        names_only_(run.names_only),
        name_end_(run.nul_names ? '\0' : '\n'),
        json_(run.form.json) {}

  MatchSink& sink(const walk::SourceItem& item, bool /*regular*/) override {
    if (counts_ && set_) return set_count_;
    if (counts_) return count_;
    if (set_) return lines(set_sink_, item);
    return lines(sink_, item);
  }
  SetCountSink& set_counts() { return set_count_; }

  // The file's lines through `file_sink`, behind a dump with /C.
  template <bool Set>
  MatchSink& lines(FileSink<Set>& file_sink, const walk::SourceItem& item) {
    file_sink.start(item);
    if (!dumps_) return file_sink;
    if (json_) return dump_.emplace(file_sink, file_sink, worker_dump(), show_.context, Set);
    return dump_.emplace(file_sink, rows_, worker_dump(), show_.context, show_.colour, Set);
  }

  // A big file's lines go out once everything before them is written, each
  // led by the file's name; with /L and /L0, its name alone at its first
  // match.
  SplitStart start_split(const walk::SourceItem& item, std::string& prefix) override {
    if (prefix.empty() && names_only_ && json_) {
      // /L /O: the JSON line of the first match, as the one pass writes it
      // (without a sequence or context).
      append_json_head(prefix, "match", walk::item_name(item));
      json_names_.emplace(prefix);
    } else if (prefix.empty()) {
      if (names_only_ && name_end_ == '\0') {
        prefix = walk::item_name(item);
      } else {
        append_shown_name(prefix, walk::item_name(item));
      }
      prefix.push_back(names_only_ ? name_end_ : ':');
      if (names_only_) names_.emplace(name_line_ = prefix);
    }
    if (!work::is_oldest(worker_)) return SplitStart::not_yet;
    return work::wait_until_oldest(worker_) ? SplitStart::ready : SplitStart::stopped;
  }
  const ChunkOutput* split_output() const override {
    if (json_names_.has_value()) return &*json_names_;
    return names_.has_value() ? &*names_ : nullptr;
  }

  // A file whose lines overflow the worker's ring while files before it
  // are searched is dropped and searched again in its turn.
  bool restarts() const override { return true; }
  void may_search_again() override { work::allow_restart(worker_); }
  bool dropped() const override { return work::deferred(worker_); }
  bool searched_again() const override { return work::running_again(worker_); }

 private:
  work::Worker& worker_;
  FileSink<false> sink_;
  FileSink<true> set_sink_;  // /P
  WorkerRows rows_;
  const ShowSettings& show_;
  CountSink count_;
  SetCountSink set_count_;
  bool set_;  // /P
  bool counts_;
  bool dumps_;  // /C, and not /L
  bool names_only_;
  char name_end_;
  std::string name_line_;  // /L: the name and its end
  std::optional<NameChunkOutput> names_;
  std::optional<JsonChunkOutput> json_names_;  // /L /O: the head is the prefix
  bool json_;                                  // /O
  std::optional<DumpSink> dump_;
};

// A message line for standard error at this point of the output.
bool job_message(work::Worker& worker, const ItemMessage& message, const char* name) {
  std::array<char, DIAGNOSTIC_LINE_CAPACITY> line{};
  const std::size_t length = compose_item_message(line, message, name);
  return work::message(worker, std::string_view(line.data(), length));
}

void search_file(SearchRun& run, work::Worker& worker, walk::SourceItem& item) {
  WorkerOutput output(worker, run);
  const ItemResult result = search_item(run, item, worker_scratch(), worker_buffer().bytes, output);
  if (result.status == ItemStatus::deferred) return;
  // A split file's lines that could not be written stop the run, as any
  // failed write does.
  if (result.status == ItemStatus::stopped && result.error != 0) {
    work::fail_output(worker, result.error);
    return;
  }
  // With /N, a file with a match gets its count, before any message about
  // it (the matches before a failed read are true ones).
  const bool searched =
      result.status == ItemStatus::searched || result.status == ItemStatus::cannot_read;
  if (run.set != nullptr && run.form.counts && !run.names_only && searched) {
    // One line for each sequence with a match.
    const std::string& name = walk::item_name(item);
    for (const auto& [s, count] : output.set_counts().take()) {
      const std::string line =
          form_count_line(run.form.json, {name, true, &run.set_names, s}, count);
      if (!put_line(worker, line)) return;
    }
  } else if (run.form.counts && !run.names_only && searched && result.occurrences != 0) {
    const std::string& name = walk::item_name(item);
    const std::string line = form_count_line(run.form.json, {name, true}, result.occurrences);
    if (!put_line(worker, line)) return;
  }
  const ItemMessage message = item_message(run, result);
  if (message.format == nullptr) return;
  if (message.fails) {
    run.failed.store(true, std::memory_order_relaxed);
    run.errors.fetch_add(1, std::memory_order_relaxed);
  }
  (void)job_message(worker, message, walk::item_name(item).c_str());
}

// The pool's jobs: job n searches the item in entry n of the ring, which
// holds one entry per job number the pool may have in flight.
class SearchJobs final : public work::JobRunner {
 public:
  SearchJobs(SearchRun& run, std::vector<walk::SourceItem>& items) : run_(&run), items_(&items) {}
  void run_job(work::Worker& worker, std::uint64_t number) override {
    search_file(*run_, worker, (*items_)[number % items_->size()]);
  }
  // A failed write stops the workers, so the walk must not wait for the
  // descriptors their queued files hold.
  void stopped() override { walk::abandon_waits(); }
  // A worker with no file to search, or whose ring is full of lines that
  // wait for a big file's, searches chunks of that file's split.
  bool help() override {
    SplitPool* split = split_.load(std::memory_order_acquire);
    return split != nullptr && help_split(*split);
  }
  void share_splits(SplitPool* split) { split_.store(split, std::memory_order_release); }

 private:
  SearchRun* run_;
  std::vector<walk::SourceItem>* items_;
  std::atomic<SplitPool*> split_{nullptr};
};

// Standard input as the files of a run may read it: "-", or a name of the
// stream it has open (/dev/stdin on a pipe). A name of a regular file is
// opened afresh, and reads it whole.
struct StandardInput {
  platform::StreamId stream;
  bool read_by(const char* name) const {
    return std::strcmp(name, "-") == 0 || platform::names_stream(name, stream);
  }
};

// The message for a listed file that reads standard input when the list
// is read from it or the sequences were: null when neither is.
const char* taken_input_message(const Settings& settings, const SetRun* set,
                                const StandardInput& input) {
  if (settings.list != walk::ListFormat::none && input.read_by(settings.file_name)) {
    return msg::INPUT_HOLDS_LIST;
  }
  if (set != nullptr && input.read_by(settings.pattern_text)) return msg::INPUT_HELD_SEQUENCES;
  return nullptr;
}

// Enough to keep ahead of the walk on a tree of many small directories.
constexpr int READ_AHEAD_THREADS = 3;

// Output a worker may hold ahead of the order: thousands of short lines.
constexpr std::size_t WORKER_BUDGET = 4 * ((AREA_SIZE + 7) / 8 * 8);

}  // namespace

int worker_count(int given) {
  if (given > 0) return given;
  return std::min(platform::usable_processors(), MAX_WORKER_COUNT);
}

bool many_files_mode(const Settings& settings) {
  return settings.recurse || settings.list != walk::ListFormat::none || settings.names_only;
}

bool start_many_files(walk::FileSource& source, const Settings& settings) {
  // With workers to feed, a few threads read the tree's directories ahead of
  // the walk; /J1 stays on one thread.
  const int read_ahead =
      settings.recurse && worker_count(settings.workers) > 1 ? READ_AHEAD_THREADS : 0;
  // SIGINT and SIGTERM go to a thread of their own, which has the pool
  // write out what is complete: held before any thread starts.
  platform::hold_end_signals();
  const bool started =
      start_items(source, {settings.file_name, settings.recurse, settings.list, read_ahead,
                           worker_count(settings.workers), settings.follow_links, &settings.globs});
  platform::watch_end_signals();
  return started;
}

bool start_file_source(walk::FileSource& source, const Settings& settings) {
  if (many_files_mode(settings)) return start_many_files(source, settings);
  if (std::strcmp(settings.file_name, "-") == 0) return true;
  return start_items(source, {settings.file_name, false, walk::ListFormat::none, 0});
}

RunEnd run_many_files(walk::FileSource& source, const Settings& settings, const ScanPlan& plan,
                      const HexString* hex, const SetRun* set) {
  const OutputForm& form = settings.form;
  SearchRun run;
  run.show = show_settings(settings);
  run.plan = &plan;
  run.hex = hex;
  if (set != nullptr) {
    run.set = set->set;
    run.set_names = set->names;
    // Rows of context (/C) follow the set's scan, which hands each match
    // with the bytes after it.
    if (run.show.context == NO_CONTEXT) run.set_plan = set->plan;
  }
  run.names_only = settings.names_only;
  run.nul_names = settings.nul_names;
  run.form = form;
  // /L names a file at its first match.
  run.limit = settings.names_only ? 1 : form.limit;
  run.output = platform::file_id(platform::STANDARD_OUTPUT);

  // Anything already buffered for standard output goes out first.
  if (!platform::output_flush()) return {true, 0};

  work::PoolConfig config;
  config.workers = source.workers;  // as many as the limit on open files allows
  config.area_size = AREA_SIZE;
  config.worker_budget = WORKER_BUDGET;
  config.restarts = true;
  config.queue_capacity = MANY_FILES_QUEUE;
  // The items of the jobs in flight, one ring entry per job number.
  std::vector<walk::SourceItem> items(config.queue_capacity);
  SearchJobs jobs(run, items);
  config.runner = &jobs;
  work::Pool* pool = work::start_pool(config);
  if (pool == nullptr && config.workers > 1) {
    // No thread or no storage for them: the files are searched one after
    // another on this thread, in the storage of one worker.
    config.workers = 1;
    pool = work::start_pool(config);
  }
  if (pool == nullptr) {
    diagnose(msg::CANNOT_START_WORKERS, source.workers);
    return {true, 0};
  }
  // A big file is split between as many workers again, unless each line is
  // to show on a terminal as it is found (colour is only for a terminal).
  if (!platform::is_terminal(platform::STANDARD_OUTPUT) && !settings.colour) {
    run.split_workers = work::running_workers(*pool);
  }
  // Every split's chunks are searched by these workers: no thread more.
  if (run.split_workers > 1) {
    run.split_pool = start_split_pool(*pool, run.split_workers);
    jobs.share_splits(run.split_pool);
  }

  // A listed file that reads standard input once the list or the
  // sequences have it would find nothing: it is refused in its place. A
  // name of that stream is caught by the walk's look-up of the name.
  const StandardInput input{platform::stream_id(platform::STANDARD_INPUT)};
  const char* taken_input = taken_input_message(settings, set, input);
  if (taken_input != nullptr) platform::watch_taken_stream(input.stream);

  std::uint64_t number = 0;
  walk::SourceItem next;
  bool going = true;
  while (going && walk::next_item(source, next)) {
    const bool refused =
        taken_input != nullptr && !next.folder &&
        ((next.kind == walk::ItemKind::file && next.entry == "-") ||
         (next.kind == walk::ItemKind::cannot_open_file && next.error == platform::TAKEN_STREAM));
    if (next.kind == walk::ItemKind::file && !refused) {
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
      const ItemMessage message =
          refused ? ItemMessage{taken_input, 0, true} : source_message(next);
      std::array<char, DIAGNOSTIC_LINE_CAPACITY> line{};
      const std::size_t length = compose_item_message(line, message, walk::item_name(next).c_str());
      if (message.fails) {
        run.failed.store(true, std::memory_order_relaxed);
        run.errors.fetch_add(1, std::memory_order_relaxed);
      }
      going = work::submit_message(*pool, std::string_view(line.data(), length));
      walk::release_item(next);
    }
    next = walk::SourceItem{};
    ++number;
  }
  platform::watch_taken_stream({});
  const int write_error = work::finish_pool(pool);
  end_split_pool(run.split_pool);
  walk::close_source(source);
  for (walk::SourceItem& item : items) walk::release_item(item);
  if (write_error != 0) return {true, write_error};

  const std::uint64_t searched = run.files_searched.load();
  const std::uint64_t matched = run.files_matched.load();
  if (form.json) {
    const JsonSummary summary{run.occurrences.load(), matched, searched, run.errors.load()};
    if (!platform::output_text(json_summary_line(summary)) || !platform::output_flush()) {
      return {true, 0};
    }
  }
  if (settings.names_only) {
    diagnose(msg::FILES_HOLD, matched, searched);
  } else if (set != nullptr) {
    report_set_summary(*set, run.occurrences.load(), true, matched, searched);
  } else if (matched != 0) {
    diagnose(msg::OCCURRENCES_IN_FILES, run.occurrences.load(), matched, searched);
  } else {
    diagnose(msg::NOT_FOUND_IN_FILES, searched);
  }
  return {run.failed.load(), 0, matched != 0};
}

}  // namespace dapt
