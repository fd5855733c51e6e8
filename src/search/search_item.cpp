#include "search/search_item.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/output.hpp"
#include "platform/process.hpp"
#include "platform/system_calls.hpp"
#include "print/chunk_output.hpp"
#include "print/count_output.hpp"
#include "print/set_chunk_output.hpp"
#include "scan/hex_scan.hpp"
#include "search/big_file.hpp"
#include "search/thread_set.hpp"

namespace dapt {
namespace {

// A big file's one pass among many files, before it is split: this many
// bytes of candidates between looks at whether its turn has come.
constexpr std::uint64_t ONE_PASS_PIECE = std::uint64_t{1} << 20;

// A file searched again because its lines overflowed is split from this
// size on, a worker for each FLOOD_SHARE of it: its lines, not its bytes,
// are the work.
constexpr std::uint64_t FLOOD_SPLIT_MIN = std::uint64_t{1} << 20;
constexpr std::uint64_t FLOOD_SHARE = std::uint64_t{256} << 10;

// A regular file at least this big gets the hint that it is read in
// order: the kernel's first read-ahead window covers smaller ones.
constexpr std::uint64_t ADVISE_MIN = std::uint64_t{256} << 10;

// Each thread's working storage for /X's block pass, sized on first use.
// Made on first use: a thread's static storage is cleared when it starts.
struct ItemUse;
HexScratch& hex_scratch() {
  return platform::thread_own<HexScratch, ItemUse>();
}
// ...and for a set of sequences (/P), fitted to the set on first use: the
// thread's one, which the chunks of a split it works on take too.
SetScratch& set_scratch() {
  return thread_set_scratch();
}

struct InputFile {
  walk::OpenStatus status = walk::OpenStatus::failed;
  int fd = -1;
  int error = 0;
  bool owned = false;  // opened here, so closed here
  // A regular file's size, looked at by the walk; -1: not looked at.
  std::int64_t size = -1;
  bool unchecked = false;        // a walked file opened without a look (walk::open_item)
  bool short_reads_end = false;  // ...on a filesystem whose files end at a short read
};

// Whether a walked file is opened without a look at it, left to its first
// read: for a plain search of the whole file into an output that is no
// regular file (which the input might be).
bool opens_unlooked(const SearchRun& run) {
  return !run.single && !run.output.regular && run.plan != nullptr && run.set == nullptr &&
         run.hex == nullptr && !run.form.placed();
}

// The plain form reads "-" as standard input itself; everything else is
// opened as the source opens its items.
InputFile open_input(const SearchRun& run, const walk::SourceItem& item) {
  if (run.single && item.entry == "-") {
    return {walk::OpenStatus::opened, platform::STANDARD_INPUT, 0, false};
  }
  const walk::OpenResult opened = walk::open_item(item, !opens_unlooked(run));
  return {opened.status,         opened.fd,
          opened.error,          opened.status == walk::OpenStatus::opened,
          opened.size,           opened.unchecked,
          opened.short_reads_end};
}

}  // namespace

namespace {

// The search of one opened item: its one pass (a piece at a time while a
// big file waits for its turn among many files), or its split between the
// workers from the first candidate the one pass has not tried, and what
// came of it. The item's file is closed with it.
class ItemSearch {
 public:
  ItemSearch(SearchRun& run, walk::SourceItem& item, const InputFile& file, ScanScratch& scratch,
             std::span<std::uint8_t> buffer, ItemOutput& output)
      : run_(run),
        item_(item),
        file_(file),
        form_(run.form),
        placed_(run.form.placed()),
        scratch_(scratch),
        buffer_(buffer),
        output_(output),
        from_(run.form.first),
        flood_(output.searched_again()) {}
  ItemSearch(const ItemSearch&) = delete;
  ItemSearch& operator=(const ItemSearch&) = delete;
  ~ItemSearch() {
    if (file_.owned) platform::close_file(file_.fd);
  }

  ItemResult search();

 private:
  // How the split of a big file went: searched (`scan_` holds it), its
  // workers not started (the one pass searches it), not its turn yet, or
  // stopped (`stop_` holds why).
  enum class SplitStep { searched, not_started, not_yet, stopped };

  // Looks at the file where needed; false when it is standard output.
  bool look_at_input();
  // Reads the first block of a file opened unchecked, and looks at the
  // file where that read leaves in doubt what it is; `searched` when it is
  // to be searched.
  ItemResult read_first_block();
  // The output's sink, taken once, behind the limit if there is one; for a
  // set, with the thread's set scratch fitted once (nullptr: it could not
  // be, stop).
  MatchSink* one_pass_sink();
  // The one pass over `part` of the file, from where the pieces before left
  // the scratch.
  ScanResult scan_part(const ScanRange& part);
  // The one pass over the whole file, from its current position.
  ScanResult scan_whole();
  // Splits the file if its lines may go out now.
  SplitStep split();
  // The result of `scan_`, added to the run's totals.
  ItemResult result();
  // The set's own scan, not the plan of its one sequence.
  bool set_scan() const { return run_.set != nullptr && run_.set_plan == nullptr; }
  // The plan of the one pattern: the run's, or a set's one sequence's.
  const ScanPlan& plan() const { return run_.set_plan != nullptr ? *run_.set_plan : *run_.plan; }

  SearchRun& run_;
  walk::SourceItem& item_;
  const InputFile& file_;
  const OutputForm& form_;
  bool placed_;  // a part of the file (/B, /E, /A)
  ScanScratch& scratch_;
  std::span<std::uint8_t> buffer_;
  ItemOutput& output_;
  platform::FileId input_;
  bool regular_ = true;
  bool in_order_ = false;  // a part read on from the first byte, not by offset
  std::uint64_t searched_end_ = 0;
  std::optional<LimitSink> limited_;
  MatchSink* output_sink_ = nullptr;
  MatchSink* pass_sink_ = nullptr;
  std::uint64_t from_;              // the first candidate the one pass has not tried
  std::uint64_t found_before_ = 0;  // by the one pass before the split
  std::uint64_t split_found_ = 0;   // by the split
  std::string prefix_;              // what leads a split file's lines
  InputStart start_;                // what the one pass knows before it starts
  ScanResult scan_;
  ItemResult stop_;  // why a split stopped
  bool flood_;       // searched again: its lines overflowed
};

bool ItemSearch::look_at_input() {
  // A big file is split between the workers; a set's, unless its matches
  // are shown in rows (/C), which the split of a set does not write.
  const bool may_split =
      (run_.set == nullptr || run_.show.context == NO_CONTEXT) && run_.split_workers > 1;
  // A look at the file costs a system call per file, needed only for the
  // plain form (how its lines are flushed), when standard output is a
  // regular file that the input may be, and for the size of a file that
  // may be split and that the walk did not look at. Reading a file that is
  // also the output would read the tool's own report lines, and grow the
  // file without end.
  const bool look =
      run_.single || run_.output.regular || ((may_split || placed_) && file_.size < 0);
  if (look) input_ = platform::file_id(file_.fd);
  if (!look && file_.size >= 0) {
    input_.regular = true;
    input_.size = static_cast<std::uint64_t>(file_.size);
  }
  if (platform::same_regular_file(input_, run_.output)) return false;
  // Not looked at: taken as regular (the read-ahead hint is harmless on
  // anything else).
  regular_ = !look || input_.regular;
  in_order_ = placed_ && !input_.regular;
  searched_end_ = std::min(input_.size, form_.end);
  return true;
}

ItemResult ItemSearch::read_first_block() {
  const std::size_t block = std::min(SCAN_BUFFER_SIZE, buffer_.size());
  ssize_t got = 0;
  do {
    got = platform::system_calls().read(file_.fd, buffer_.data(), block);
  } while (got < 0 && errno == EINTR);
  const int read_error = got < 0 ? errno : 0;
  regular_ = true;
  input_.regular = true;
  // A short read is the start of a small regular file, no look needed (the
  // whole of it, on a filesystem whose files end at a short read). A block
  // that fills may be the start of a file big enough to split; a read that
  // gives nothing or fails may be of what took the name's place since its
  // directory was read (a FIFO, a device, a folder), which is skipped as
  // the look at the open would have skipped it.
  const bool ends = file_.short_reads_end;
  if (got > 0 && static_cast<std::size_t>(got) < block) {
    start_ = {.first_read = got, .short_read_ends = ends};
    return {ItemStatus::searched, 0};
  }
  struct stat info {};
  if (platform::system_calls().fstat(file_.fd, &info) != 0) return {ItemStatus::cannot_open, errno};
  if (!S_ISREG(info.st_mode)) return {ItemStatus::skipped, 0};
  input_.size = static_cast<std::uint64_t>(info.st_size);
  // A regular file's failed read is reported as it came, not tried again:
  // a second read that succeeds would hide the failure.
  if (got < 0) return {ItemStatus::cannot_read, read_error};
  start_ = {.first_read = got, .short_read_ends = ends, .known_size = input_.size};
  return {ItemStatus::searched, 0};
}

MatchSink* ItemSearch::one_pass_sink() {
  if (output_sink_ == nullptr) {
    output_sink_ = &output_.sink(item_, regular_);
    if (placed_) output_sink_->starts_at(form_.first);
    pass_sink_ = run_.limit != 0 ? &limited_.emplace(*output_sink_, run_.limit) : output_sink_;
    if (set_scan() && !start_set_scan(*run_.set, set_scratch())) pass_sink_ = nullptr;
  }
  return pass_sink_;
}

ScanResult ItemSearch::scan_part(const ScanRange& part) {
  ScanRange range = part;
  range.end = form_.end;
  range.align = form_.align;
  range.in_order = in_order_;
  MatchSink* sink = one_pass_sink();
  if (sink == nullptr) return ScanResult{.status = ScanStatus::stopped};
  if (set_scan()) {
    return scan_set_file_range(file_.fd, *run_.set, set_scratch(), buffer_, *sink, range);
  }
  return run_.hex != nullptr
             ? scan_hex_file_range(file_.fd, *run_.hex, hex_scratch(), buffer_, *sink, range)
             : scan_file_range(file_.fd, plan(), scratch_, buffer_, *sink, range);
}

ScanResult ItemSearch::scan_whole() {
  MatchSink* sink = one_pass_sink();
  if (sink == nullptr) return ScanResult{.status = ScanStatus::stopped};
  if (set_scan()) return scan_set_file(file_.fd, *run_.set, set_scratch(), buffer_, *sink);
  return run_.hex != nullptr ? scan_hex_file(file_.fd, *run_.hex, hex_scratch(), buffer_, *sink)
                             : scan_file(file_.fd, plan(), scratch_, buffer_, *sink, start_);
}

ItemSearch::SplitStep ItemSearch::split() {
  const SplitStart start = output_.start_split(item_, prefix_);
  if (start == SplitStart::stopped) {
    stop_ = {ItemStatus::stopped, 0};
    return SplitStep::stopped;
  }
  if (start == SplitStart::not_yet) return SplitStep::not_yet;
  // The lines go out through the workers' rings, after anything buffered.
  if (run_.single && !platform::output_flush()) {
    stop_ = {ItemStatus::stopped, 0};
    return SplitStep::stopped;
  }
  platform::watch_end_signals();
  BigFileSearch search;
  search.fd = file_.fd;
  search.size = searched_end_;
  search.end = form_.end;
  search.align = form_.align;
  const std::uint64_t left = searched_end_ - std::min(from_, searched_end_);
  search.workers = flood_
                       ? static_cast<int>(std::clamp<std::uint64_t>(
                             left / FLOOD_SHARE, 2, static_cast<std::uint64_t>(run_.split_workers)))
                       : split_workers(left, run_.split_workers);
  search.start = from_;
  search.shared = run_.split_pool;
  search.plan = run_.set_plan != nullptr ? run_.set_plan : run_.plan;
  search.hex = run_.hex;
  const FormChunkOutput chunk_form(file_.fd, walk::item_name(item_), prefix_, run_.form,
                                   run_.show.context);
  const ChunkOutput* split_output = output_.split_output();
  search.output = split_output != nullptr ? split_output : &chunk_form.output();
  search.limit = run_.limit != 0 ? run_.limit - found_before_ : 0;
  SetSplit set_split;
  std::vector<SetBlocking> set_start;
  if (run_.set != nullptr) {
    prepare_set_split(set_split, run_.set->sequences.size(), run_.set_names, run_.form,
                      walk::item_name(item_), prefix_);
    if (split_output == nullptr) search.output = set_split.output;
    if (set_scan()) {
      search.set = run_.set;
      search.sequence_counts = set_split.counts.get();
      // After pieces of one pass: where each sequence's scan stands.
      if (output_sink_ != nullptr) set_state_at(set_scratch(), from_, set_start);
      search.set_start = set_start;
    }
  }
  const BigFileResult split = search_big_file(search);
  if (split.write_error != 0) {
    stop_ = {ItemStatus::stopped, split.write_error};
    return SplitStep::stopped;
  }
  split_found_ = split.occurrence_count;
  // The plan's split counts the matches of the set's one sequence.
  if (run_.set != nullptr && !set_scan()) {
    set_split.counts[0].store(
        search.limit != 0 ? std::min(split_found_, search.limit) : split_found_,
        std::memory_order_relaxed);
  }
  if (run_.set != nullptr &&
      !finish_set_split(set_split, run_.set_names,
                        output_sink_ != nullptr ? output_sink_ : &output_.sink(item_, regular_))) {
    stop_ = {ItemStatus::stopped, 0};
    return SplitStep::stopped;
  }
  scan_.occurrence_count = found_before_ + split.occurrence_count;
  scan_.status = split.status;
  scan_.error = split.error;
  return split.start_failed ? SplitStep::not_started : SplitStep::searched;
}

ItemResult ItemSearch::search() {
  if (file_.unchecked) {
    const ItemResult first = read_first_block();
    // A file whose first read failed counts as searched, as one whose read
    // fails later does.
    if (first.status == ItemStatus::cannot_read) {
      run_.files_searched.fetch_add(1, std::memory_order_relaxed);
    }
    if (first.status != ItemStatus::searched) return first;
    searched_end_ = std::min(input_.size, form_.end);
  } else if (!look_at_input()) {
    return {ItemStatus::is_output, 0};
  }
  run_.files_searched.fetch_add(1, std::memory_order_relaxed);
  const std::uint64_t searched_size = searched_end_ - std::min(form_.first, searched_end_);
  const bool splits = run_.split_workers > 1 &&
                      (run_.set == nullptr || run_.show.context == NO_CONTEXT) && input_.regular;
  // A regular file reads the same when opened again ("-" is a copy of
  // standard input, read on from where it stands). A file big enough to be
  // split goes a piece at a time until its turn, and is split then.
  if (input_.regular && item_.entry != "-" &&
      !(splits && split_big_file(searched_size, run_.split_workers))) {
    output_.may_search_again();
  }
  // The hint to read ahead further helps a file of many blocks only, and
  // costs every other a system call.
  if (regular_ && (!input_.regular || input_.size >= ADVISE_MIN)) {
    platform::advise_sequential(file_.fd);
  }
  // A part of the file (/B, /E, /A) is read by offset where the file
  // allows; other input is read on from its first byte.
  if (in_order_) {
    const int error = platform::skip_input(file_.fd, form_.first, buffer_);
    if (error != 0) return {ItemStatus::cannot_read, error};
  }
  bool scanned = false;
  // A big file is split from the first candidate its one pass has not
  // tried: among many files that pass goes a piece at a time until the
  // file's lines may go straight out, in their place in the order, so that
  // a big file behind others does not hold a worker idle (of the one file,
  // and with /C, whose rows join up across matches, only from its start).
  const bool big = splits && (split_big_file(searched_size, run_.split_workers) ||
                              (flood_ && searched_size >= FLOOD_SPLIT_MIN));
  while (big) {
    const SplitStep step = split();
    if (step == SplitStep::stopped) return stop_;
    if (step == SplitStep::searched) {
      scanned = true;
      break;
    }
    if (step == SplitStep::not_started) break;
    // Not its turn yet: a piece in one pass, while the rest is worth a split.
    if (run_.show.context != NO_CONTEXT ||
        searched_end_ - std::min(from_, searched_end_) < BIG_FILE_MIN) {
      break;
    }
    const ScanRange piece{from_, from_ + ONE_PASS_PIECE};
    const ScanResult part = scan_part(piece);
    found_before_ += part.occurrence_count;
    from_ = part.next;
    // Stopped, failed, or the file ended within the piece: that is the scan.
    if (part.status != ScanStatus::done || part.next < piece.stop) {
      scan_ = part;
      scan_.occurrence_count = found_before_;
      scanned = true;
      break;
    }
  }
  if (!scanned && (from_ != 0 || placed_)) {
    // The rest of a big file after the pieces of its one pass.
    scan_ = scan_part({from_, UINT64_MAX});
    scan_.occurrence_count += found_before_;
  } else if (!scanned) {
    scan_ = scan_whole();
  }
  return result();
}

ItemResult ItemSearch::result() {
  // Dropped, to be searched again: as if it had not been searched.
  if (output_.dropped()) {
    run_.files_searched.fetch_sub(1, std::memory_order_relaxed);
    return {ItemStatus::deferred, 0};
  }
  // The sequences of a set that matched in the one pass (a split's are
  // noted as its counts come back).
  if (set_scan() && output_sink_ != nullptr) {
    each_matched(set_scratch(), [this](std::uint32_t s) { note_match(run_.set_names, s); });
  } else if (run_.set != nullptr && scan_.occurrence_count > split_found_) {
    note_match(run_.set_names, 0);
  }
  // A scan stopped in a run of matches has counted the whole run.
  const std::uint64_t found =
      run_.limit != 0 ? std::min(scan_.occurrence_count, run_.limit) : scan_.occurrence_count;
  if (found != 0) {
    run_.files_matched.fetch_add(1, std::memory_order_relaxed);
    run_.occurrences.fetch_add(found, std::memory_order_relaxed);
  }
  switch (scan_.status) {
    case ScanStatus::done:
      break;
    case ScanStatus::read_failed:
      return {ItemStatus::cannot_read, scan_.error, found};
    case ScanStatus::stopped:
      // The file's last wanted match was taken: it is searched.
      if (limited_ && limited_->reached()) break;
      return {ItemStatus::stopped, 0, found};
  }
  return {ItemStatus::searched, 0, found};
}

}  // namespace

ItemResult search_item(SearchRun& run, walk::SourceItem& item, ScanScratch& scratch,
                       std::span<std::uint8_t> buffer, ItemOutput& output) {
  const InputFile file = open_input(run, item);
  // A search that may be made again keeps the item (and its directory).
  const bool keep = output.restarts();
  if (!keep || file.status != walk::OpenStatus::opened) walk::release_item(item);
  if (file.status == walk::OpenStatus::skipped) return {ItemStatus::skipped, 0};
  if (file.status == walk::OpenStatus::vanished) return {ItemStatus::vanished, 0};
  if (file.status == walk::OpenStatus::failed) return {ItemStatus::cannot_open, file.error};
  ItemResult result;
  {
    // A set's pieces before a split, and what matched, stay in the thread's
    // set scratch until the result: a chunk run here meanwhile takes another.
    const SetScratchHold hold;
    ItemSearch search(run, item, file, scratch, buffer, output);
    result = search.search();
  }
  if (keep && result.status != ItemStatus::deferred) walk::release_item(item);
  return result;
}

}  // namespace dapt
