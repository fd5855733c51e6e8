#include "cli/search_item.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "cli/arguments.hpp"
#include "cli/big_file.hpp"
#include "cli/chunk_output.hpp"
#include "cli/count_output.hpp"
#include "cli/messages.hpp"
#include "cli/set_chunk_output.hpp"
#include "platform/output.hpp"
#include "platform/process.hpp"
#include "scan/hex_scan.hpp"

namespace dapt {
namespace {

// A big file's one pass among many files, before it is split: this many
// bytes of candidates between looks at whether its turn has come.
constexpr std::uint64_t ONE_PASS_PIECE = std::uint64_t{1} << 20;

// Each thread's working storage for /X's block pass, sized on first use.
// Made on first use: a thread's static storage is cleared when it starts.
HexScratch& hex_scratch() {
  thread_local const std::unique_ptr<HexScratch> scratch = std::make_unique<HexScratch>();
  // The analyzer takes the thread_local's destructor to run here.
  return *scratch;  // NOLINT(clang-analyzer-cplusplus.NewDelete)
}
// ...and for a set of sequences (/P), fitted to the set on first use.
SetScratch& set_scratch() {
  thread_local const std::unique_ptr<SetScratch> scratch = std::make_unique<SetScratch>();
  // The analyzer takes the thread_local's destructor to run here.
  return *scratch;  // NOLINT(clang-analyzer-cplusplus.NewDelete)
}

struct InputFile {
  walk::OpenStatus status = walk::OpenStatus::failed;
  int fd = -1;
  int error = 0;
  bool owned = false;  // opened here, so closed here
  // A regular file's size, looked at by the walk; -1: not looked at.
  std::int64_t size = -1;
};

// The plain form reads "-" as standard input itself; everything else is
// opened as the source opens its items.
InputFile open_input(const SearchRun& run, const walk::SourceItem& item) {
  if (run.single && item.entry == "-") {
    return {walk::OpenStatus::opened, platform::STANDARD_INPUT, 0, false};
  }
  const walk::OpenResult opened = walk::open_item(item);
  return {opened.status, opened.fd, opened.error, opened.status == walk::OpenStatus::opened,
          opened.size};
}

}  // namespace

bool start_items(walk::FileSource& source, const walk::SourceOptions& options) {
  const walk::StartResult start = walk::start_source(source, options);
  switch (start.status) {
    case walk::StartStatus::ready:
      return true;
    case walk::StartStatus::not_found:
      report_not_found(options.name, options.recurse);
      return false;
    case walk::StartStatus::cannot_open:
      report(msg::CANNOT_OPEN_FILE, options.name, std::strerror(start.error));
      return false;
  }
  return false;
}

ItemResult search_item(SearchRun& run, walk::SourceItem& item, ScanScratch& scratch,
                       std::span<std::uint8_t> buffer, ItemOutput& output) {
  const InputFile file = open_input(run, item);
  walk::release_item(item);
  if (file.status == walk::OpenStatus::skipped) return {ItemStatus::skipped, 0};
  if (file.status == walk::OpenStatus::vanished) return {ItemStatus::vanished, 0};
  if (file.status == walk::OpenStatus::failed) return {ItemStatus::cannot_open, file.error};
  // A big file is split between the workers; a set's, unless its matches
  // are shown in rows (/C), which the split of a set does not write.
  const bool may_split =
      (run.set == nullptr || run.show.context == NO_CONTEXT) && run.split_workers > 1;
  // A look at the file costs a system call per file, needed only for the
  // plain form (how its lines are flushed), when standard output is a
  // regular file that the input may be, and for the size of a file that
  // may be split and that the walk did not look at. Reading a file that is
  // also the output would read the tool's own report lines, and grow the
  // file without end.
  const OutputForm& form = run.form;
  const bool placed = form.placed();
  const bool look = run.single || run.output.regular || ((may_split || placed) && file.size < 0);
  platform::FileId input = look ? platform::file_id(file.fd) : platform::FileId{};
  if (!look && file.size >= 0) {
    input.regular = true;
    input.size = static_cast<std::uint64_t>(file.size);
  }
  if (platform::same_regular_file(input, run.output)) {
    if (file.owned) platform::close_file(file.fd);
    return {ItemStatus::is_output, 0};
  }
  // Not looked at: taken as regular (the read-ahead hint is harmless on
  // anything else).
  const bool regular = !look || input.regular;

  run.files_searched.fetch_add(1, std::memory_order_relaxed);
  if (regular) platform::advise_sequential(file.fd);
  // A part of the file (/B, /E, /A) is read by offset where the file
  // allows; other input is read on from its first byte.
  const bool in_order = placed && !input.regular;
  if (in_order) {
    const int error = platform::skip_input(file.fd, form.first, buffer);
    if (error != 0) {
      if (file.owned) platform::close_file(file.fd);
      return {ItemStatus::cannot_read, error};
    }
  }
  const auto placed_range = [&](ScanRange range) {
    range.end = form.end;
    range.align = form.align;
    range.in_order = in_order;
    return range;
  };
  // The bytes searched, of a regular file.
  const std::uint64_t searched_end = std::min(input.size, form.end);
  const std::uint64_t searched_size = searched_end - std::min(form.first, searched_end);
  ScanResult scan;
  bool scanned = false;
  std::optional<LimitSink> limited;
  // A big file is split from the first candidate its one pass has not
  // tried: among many files that pass goes a piece at a time until the
  // file's lines may go straight out, in their place in the order, so that
  // a big file behind others does not hold a worker idle (of the one file,
  // and with /C, whose rows join up across matches, only from its start).
  std::uint64_t from = form.first;
  std::uint64_t found_before = 0;  // by the one pass before the split
  // The output's sink, taken once, behind the limit if there is one; for a
  // set, with the thread's set scratch fitted once (nullptr: it could not
  // be, stop).
  MatchSink* output_sink = nullptr;
  MatchSink* pass_sink = nullptr;
  const auto one_pass_sink = [&]() -> MatchSink* {
    if (output_sink == nullptr) {
      output_sink = &output.sink(item, regular);
      if (placed) output_sink->starts_at(form.first);
      pass_sink = run.limit != 0 ? &limited.emplace(*output_sink, run.limit) : output_sink;
      if (run.set != nullptr && !start_set_scan(*run.set, set_scratch())) pass_sink = nullptr;
    }
    return pass_sink;
  };
  const auto scan_part = [&](const ScanRange& part) {
    const ScanRange range = placed_range(part);
    MatchSink* sink = one_pass_sink();
    if (sink == nullptr) return ScanResult{.status = ScanStatus::stopped};
    // Each piece of a set goes on from where the pieces before left the
    // scratch.
    if (run.set != nullptr) {
      return scan_set_file_range(file.fd, *run.set, set_scratch(), buffer, *sink, range);
    }
    return run.hex != nullptr
               ? scan_hex_file_range(file.fd, *run.hex, hex_scratch(), buffer, *sink, range)
               : scan_file_range(file.fd, *run.plan, scratch, buffer, *sink, range);
  };
  std::string prefix;
  const bool big = may_split && input.regular && split_big_file(searched_size, run.split_workers);
  while (big) {
    const SplitStart start = output.start_split(item, prefix);
    if (start == SplitStart::stopped) {
      if (file.owned) platform::close_file(file.fd);
      return {ItemStatus::stopped, 0};
    }
    if (start == SplitStart::ready) {
      // The lines go out through the workers' rings, after anything buffered.
      if (run.single && !platform::output_flush()) {
        if (file.owned) platform::close_file(file.fd);
        return {ItemStatus::stopped, 0};
      }
      platform::watch_end_signals();
      BigFileSearch search;
      search.fd = file.fd;
      search.size = searched_end;
      search.end = form.end;
      search.align = form.align;
      search.workers = run.split_workers;
      search.start = from;
      search.plan = run.plan;
      search.hex = run.hex;
      const FormChunkOutput chunk_form(file.fd, walk::item_name(item), prefix, run.form,
                                       run.show.context);
      search.output =
          output.split_output() != nullptr ? output.split_output() : &chunk_form.output();
      search.limit = run.limit != 0 ? run.limit - found_before : 0;
      SetSplit set_split;
      std::vector<SetBlocking> set_start;
      if (run.set != nullptr) {
        prepare_set_split(set_split, run.set->sequences.size(), run.set_names, run.form,
                          walk::item_name(item), prefix);
        search.set = run.set;
        if (output.split_output() == nullptr) search.output = set_split.output;
        search.sequence_counts = set_split.counts.get();
        // After pieces of one pass: where each sequence's scan stands.
        if (output_sink != nullptr) set_state_at(set_scratch(), from, set_start);
        search.set_start = set_start;
      }
      const BigFileResult split = search_big_file(search);
      if (split.write_error != 0) {
        if (file.owned) platform::close_file(file.fd);
        return {ItemStatus::stopped, split.write_error};
      }
      if (run.set != nullptr &&
          !finish_set_split(set_split, run.set_names,
                            output_sink != nullptr ? output_sink : &output.sink(item, regular))) {
        if (file.owned) platform::close_file(file.fd);
        return {ItemStatus::stopped, 0};
      }
      scan.occurrence_count = found_before + split.occurrence_count;
      scan.status = split.status;
      scan.error = split.error;
      scanned = !split.start_failed;
      break;
    }
    // Not its turn yet: a piece in one pass, while the rest is worth a split.
    if (run.show.context != NO_CONTEXT ||
        searched_end - std::min(from, searched_end) < BIG_FILE_MIN) {
      break;
    }
    const ScanRange piece{from, from + ONE_PASS_PIECE};
    const ScanResult part = scan_part(piece);
    found_before += part.occurrence_count;
    from = part.next;
    // Stopped, failed, or the file ended within the piece: that is the scan.
    if (part.status != ScanStatus::done || part.next < piece.stop) {
      scan = part;
      scan.occurrence_count = found_before;
      scanned = true;
      break;
    }
  }
  if (!scanned && (from != 0 || placed)) {
    // The rest of a big file after the pieces of its one pass.
    scan = scan_part({from, UINT64_MAX});
    scan.occurrence_count += found_before;
  } else if (!scanned) {
    MatchSink* sink = one_pass_sink();
    if (sink == nullptr) {
      scan.status = ScanStatus::stopped;
    } else if (run.set != nullptr) {
      scan = scan_set_file(file.fd, *run.set, set_scratch(), buffer, *sink);
    } else {
      scan = run.hex != nullptr ? scan_hex_file(file.fd, *run.hex, hex_scratch(), buffer, *sink)
                                : scan_file(file.fd, *run.plan, scratch, buffer, *sink);
    }
  }
  if (file.owned) platform::close_file(file.fd);
  // The sequences of a set that matched in the one pass (a split's are
  // noted as its counts come back).
  if (run.set != nullptr && output_sink != nullptr) {
    for (const std::uint32_t s : set_scratch().matched) note_match(run.set_names, s);
  }
  // A scan stopped in a run of matches has counted the whole run.
  const std::uint64_t found =
      run.limit != 0 ? std::min(scan.occurrence_count, run.limit) : scan.occurrence_count;
  if (found != 0) {
    run.files_matched.fetch_add(1, std::memory_order_relaxed);
    run.occurrences.fetch_add(found, std::memory_order_relaxed);
  }
  switch (scan.status) {
    case ScanStatus::done:
      break;
    case ScanStatus::read_failed:
      return {ItemStatus::cannot_read, scan.error, found};
    case ScanStatus::stopped:
      // The file's last wanted match was taken: it is searched.
      if (limited && limited->reached()) break;
      return {ItemStatus::stopped, 0, found};
  }
  return {ItemStatus::searched, 0, found};
}

ItemMessage item_message(const SearchRun& run, const ItemResult& result) {
  switch (result.status) {
    case ItemStatus::cannot_open:
      return {msg::CANNOT_OPEN_FILE, result.error, true};
    case ItemStatus::is_output:
      // Among many files it is left out; as the one file it ends the run.
      if (run.single) return {msg::INPUT_IS_OUTPUT, 0, true};
      return {msg::INPUT_IS_OUTPUT_SKIPPED, 0, false};
    case ItemStatus::cannot_read:
      return {msg::CANNOT_READ_FILE, result.error, true};
    case ItemStatus::vanished:
      return {msg::VANISHED, 0, false};
    case ItemStatus::skipped:
    case ItemStatus::searched:
    case ItemStatus::stopped:
      break;
  }
  return {};
}

ItemMessage source_message(const walk::SourceItem& item) {
  switch (item.kind) {
    case walk::ItemKind::cannot_read_directory:
      return {msg::CANNOT_READ_DIRECTORY, item.error, true};
    case walk::ItemKind::cannot_open_file:
      return {msg::CANNOT_OPEN_FILE, item.error, true};
    case walk::ItemKind::file_not_found:
      return {msg::FILE_NOT_FOUND, 0, true};
    case walk::ItemKind::cannot_read_file:
      return {msg::CANNOT_READ_FILE, item.error, true};
    case walk::ItemKind::vanished:
      return {msg::VANISHED, 0, false};
    case walk::ItemKind::broken_link:
      return {msg::BROKEN_LINK, 0, false};
    case walk::ItemKind::link_loop:
      return {msg::LINK_LOOP, 0, false};
    case walk::ItemKind::link_repeat:
      return {msg::LINK_REPEAT, 0, false};
    case walk::ItemKind::folder_repeat:
      return {msg::FOLDER_REPEAT, 0, false};
    case walk::ItemKind::list_line_too_long:
      return {msg::LIST_LINE_TOO_LONG, 0, true};
    case walk::ItemKind::list_line_with_nul:
      return {msg::LIST_LINE_WITH_NUL, 0, true};
    case walk::ItemKind::file:
      break;
  }
  return {};
}

std::size_t compose_item_message(std::span<char, REPORT_LINE_CAPACITY> line,
                                 const ItemMessage& message, const char* name) {
  return message.error != 0
             ? compose_report(line, message.format, name, std::strerror(message.error))
             : compose_report(line, message.format, name);
}

void report_item_message(const ItemMessage& message, const char* name) {
  if (message.error != 0) {
    report(message.format, name, std::strerror(message.error));
  } else {
    report(message.format, name);
  }
}

}  // namespace dapt
