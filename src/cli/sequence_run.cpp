#include "cli/sequence_run.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "cli/item_messages.hpp"
#include "cli/many_files.hpp"
#include "cli/messages.hpp"
#include "cli/run.hpp"
#include "cli/sequence_file.hpp"
#include "platform/file.hpp"
#include "platform/output.hpp"
#include "platform/process.hpp"
#include "print/count_output.hpp"
#include "print/diagnostic.hpp"
#include "print/json_output.hpp"
#include "print/print_match.hpp"
#include "scan/scan_file.hpp"
#include "search/search_item.hpp"

namespace dapt {
namespace {

// The single file's lines of a set go to standard output, flushed as the
// plain form's are, each naming its sequence; with /O as JSON lines. With
// /C the rows of a dump follow each line, or with /O the context goes into
// each JSON line.
class StdoutSetOutput final : public ItemOutput {
 public:
  StdoutSetOutput(SetNames names, const OutputForm& form, const ShowSettings& show,
                  const char* file)
      : names_(names), json_(form.json), counts_(form.counts), show_(show), file_(file) {}
  SetCountSink& counts() { return count_; }
  MatchSink& sink(const walk::SourceItem& /*item*/, bool regular) override {
    if (counts_) return count_;
    const StdoutFlushing flushes{platform::is_terminal(platform::STANDARD_OUTPUT), !regular};
    const bool dumps = show_.context != NO_CONTEXT;
    if (dumps && dump_storage_ == nullptr) dump_storage_ = std::make_unique<DumpStorage>();
    if (json_) {
      JsonStdoutSink& json = json_sink_.emplace(file_, flushes, names_);
      if (!dumps) return json;
      return dump_.emplace(json, json, *dump_storage_, show_.context, true);
    }
    StdoutSetSink& lines = lines_.emplace(names_, flushes, show_.colour);
    if (!dumps) return lines;
    rows_.each_line = flushes.each_line;
    return dump_.emplace(lines, rows_, *dump_storage_, show_.context, show_.colour, true);
  }

 private:
  SetNames names_;
  bool json_;
  bool counts_;
  ShowSettings show_;
  const char* file_;
  SetCountSink count_;
  std::optional<StdoutSetSink> lines_;
  std::optional<JsonStdoutSink> json_sink_;
  StdoutRows rows_;
  std::unique_ptr<DumpStorage> dump_storage_;  // /C: made at the first dump
  std::optional<DumpSink> dump_;
};

// "-", or a name of the file standard input has open ("/dev/stdin").
bool reads_standard_input(const char* name) {
  return std::strcmp(name, "-") == 0 || platform::names_open_file(name, platform::STANDARD_INPUT);
}

std::uint64_t sequences_matched(const SetRun& set) {
  std::uint64_t count = 0;
  for (std::uint64_t s = 0; s < set.count; ++s) {
    count += set.names.matched[s].load(std::memory_order_relaxed) ? 1 : 0;
  }
  return count;
}

RunEnd run_one_file(const SetRun& set, const Settings& settings) {
  const ShowSettings show = show_settings(settings);
  const char* file_name = settings.file_name;
  // Large: the buffer the one file is scanned through.
  const auto buffer = std::make_unique<ScanBuffer>();
  ScanScratch scratch;
  SearchRun run;
  run.set = set.set;
  run.set_names = set.names;
  // Rows of context (/C) follow the set's scan, which hands each match
  // with the bytes after it.
  if (show.context == NO_CONTEXT) run.set_plan = set.plan;
  run.single = true;
  run.form = settings.form;
  run.limit = settings.form.limit;
  run.output = platform::file_id(platform::STANDARD_OUTPUT);
  // A big file is split between the workers, unless each line is to show on
  // a terminal as it is found; a dump (/C) and colour take the one pass.
  if (!platform::is_terminal(platform::STANDARD_OUTPUT) && show.context == NO_CONTEXT &&
      !show.colour) {
    run.split_workers = worker_count(settings.workers);
  }
  walk::SourceItem item;
  item.entry = file_name;
  StdoutSetOutput output(set.names, settings.form, show, file_name);
  const ItemResult result = search_item(run, item, scratch, buffer->bytes, output);
  if (result.status == ItemStatus::stopped) return {true, result.error};
  const ItemMessage message = item_message(run, result);
  const bool searched =
      result.status == ItemStatus::searched || result.status == ItemStatus::cannot_read;
  if (settings.form.counts && searched) {
    // One line for each sequence with a match.
    for (const auto& [s, count] : output.counts().take()) {
      const std::string line =
          form_count_line(settings.form.json, {file_name, false, &set.names, s}, count);
      if (!platform::output_text(line)) return {true, 0};
    }
  }
  if (settings.form.json && result.status != ItemStatus::is_output) {
    const JsonSummary summary{run.occurrences.load(), run.files_matched.load(),
                              run.files_searched.load(), message.fails ? 1u : 0u};
    if (!platform::output_text(json_summary_line(summary))) return {true, 0};
  }
  if (!platform::output_flush()) return {true, 0};
  const bool found = run.occurrences.load() != 0;
  if (message.format != nullptr) {
    report_item_message(message, file_name);
    return {message.fails, 0, found};
  }
  report_set_summary(set, run.occurrences.load(), false, 0, 0);
  return {false, 0, found};
}

}  // namespace

void report_set_summary(const SetRun& set, std::uint64_t occurrences, bool many,
                        std::uint64_t files_matched, std::uint64_t files_searched) {
  const std::uint64_t matched = sequences_matched(set);
  if (!many && matched != 0) {
    diagnose(msg::SET_OCCURRENCES_FOUND, occurrences, matched, set.count);
  } else if (!many) {
    diagnose(msg::SET_NOT_FOUND, set.count);
  } else if (matched != 0) {
    diagnose(msg::SET_OCCURRENCES_IN_FILES, occurrences, matched, set.count, files_matched,
             files_searched);
  } else {
    diagnose(msg::SET_NOT_FOUND_IN_FILES, set.count, files_searched);
  }
}

RunEnd run_sequence_set(const Settings& settings, std::span<char* const> after) {
  if (after.size() == 1) diagnose(msg::ONE_IGNORED);
  if (after.size() > 1) diagnose(msg::SOME_IGNORED, static_cast<int>(after.size()));
  if (settings.hex_string && settings.max_group_given) diagnose(msg::GROUP_WITH_HEX_STRING);
  if (reads_standard_input(settings.pattern_text) && reads_standard_input(settings.file_name)) {
    diagnose(msg::BOTH_FROM_STDIN);
    return {true, 0};
  }
  if (platform::names_same_stream(settings.pattern_text, settings.file_name)) {
    diagnose(msg::SAME_STREAM_TWICE, settings.file_name);
    return {true, 0};
  }
  const auto loaded = std::make_unique<LoadedSequences>();
  if (!load_sequences(settings.pattern_text, settings.hex_string, settings.max_group, *loaded)) {
    return {true, 0};
  }
  SetRun set;
  set.set = &loaded->set;
  set.names = {loaded->names.data(), raw_names_of(*loaded), loaded->matched.get()};
  set.count = loaded->set.sequences.size();
  // Large: the plan of a set of one plain sequence.
  std::unique_ptr<ScanPlan> only_plan;
  if (loaded->only_pattern != nullptr) {
    only_plan = std::make_unique<ScanPlan>();
    prepare_scan(*loaded->only_pattern, loaded->only_max_group, *only_plan);
    set.plan = only_plan.get();
  }

  walk::FileSource source;
  const bool many_files = many_files_mode(settings);
  if (!start_file_source(source, settings)) return {true, 0};
  // The many-files mode reads no plan for a set.
  const auto unused_plan = many_files ? std::make_unique<ScanPlan>() : nullptr;
  const RunEnd end = many_files ? run_many_files(source, settings, *unused_plan, nullptr, &set)
                                : run_one_file(set, settings);
  walk::close_source(source);
  return end;
}

}  // namespace dapt
