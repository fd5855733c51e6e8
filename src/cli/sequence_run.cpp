#include "cli/sequence_run.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "cli/count_output.hpp"
#include "cli/json_output.hpp"
#include "cli/messages.hpp"
#include "cli/print_match.hpp"
#include "cli/report.hpp"
#include "cli/run.hpp"
#include "cli/search_item.hpp"
#include "cli/sequence_file.hpp"
#include "platform/file.hpp"
#include "platform/output.hpp"
#include "platform/process.hpp"
#include "scan/scan_file.hpp"

namespace dapt {
namespace {

// The single file's lines of a set go to standard output, flushed as the
// plain form's are.
// With /O each match is a JSON line that names its sequence, with the
// context of /C when a dump hands it on.
class JsonStdoutSetSink final : public SetSink, public ContextOutput {
 public:
  JsonStdoutSetSink(SetNames names, std::string_view file, StdoutFlushing flushing)
      : names_(names), flushing_(flushing) {
    append_json_head(head_, "match", file);
  }
  bool match(std::uint64_t offset, std::uint32_t sequence, const std::uint8_t* bytes,
             std::size_t count) override {
    return line(sequence, {offset, {bytes, count}, names_.raw_names[sequence], {}, {}});
  }
  bool match_in_context(std::uint64_t offset, std::span<const std::uint8_t> match,
                        std::span<const std::uint8_t> before,
                        std::span<const std::uint8_t> after) override {
    return set_match_in_context(offset, 0, match, before, after);
  }
  bool set_match_in_context(std::uint64_t offset, std::uint32_t sequence,
                            std::span<const std::uint8_t> match,
                            std::span<const std::uint8_t> before,
                            std::span<const std::uint8_t> after) override {
    return line(sequence, {offset, match, names_.raw_names[sequence], before, after});
  }
  bool wait() override { return !flushing_.before_wait || platform::output_flush(); }

 private:
  bool line(std::uint32_t sequence, const JsonMatch& found) {
    note_match(names_, sequence);
    char* out = platform::output_reserve(head_.size() + json_tail_room(found));
    if (out == nullptr) return false;
    std::copy_n(head_.data(), head_.size(), out);
    platform::output_commit(head_.size() + format_json_tail(found, out + head_.size()));
    return !flushing_.each_line || platform::output_flush();
  }

  SetNames names_;
  StdoutFlushing flushing_;
  std::string head_;
};

// With /C the rows of a dump follow each line, or with /O the context goes
// into each JSON line.
class StdoutSetOutput final : public ItemOutput {
 public:
  StdoutSetOutput(SetNames names, const OutputForm& form, const ShowSettings& show,
                  const char* file)
      : names_(names),
        json_(form.json),
        counts_(form.counts),
        show_(show),
        file_(file),
        count_(names) {}
  SetCountSink& counts() { return count_; }
  MatchSink& sink(const walk::SourceItem& /*item*/, bool regular) override {
    return plain_.emplace(flushing(regular));
  }
  SetSink* set_sink(const walk::SourceItem& /*item*/, bool regular) override {
    if (counts_) return &count_;
    const StdoutFlushing flushes = flushing(regular);
    const bool dumps = show_.context != NO_CONTEXT;
    if (dumps && dump_storage_ == nullptr) dump_storage_ = std::make_unique<DumpStorage>();
    if (json_) {
      JsonStdoutSetSink& json = json_sink_.emplace(names_, file_, flushes);
      if (!dumps) return &json;
      SetSink& lines = json;
      return &dump_.emplace(lines, json, *dump_storage_, show_.context);
    }
    StdoutSetSink& lines = set_.emplace(names_, flushes, show_.colour);
    if (!dumps) return &lines;
    rows_.each_line = flushes.each_line;
    SetSink& set_lines = lines;
    return &dump_.emplace(set_lines, rows_, *dump_storage_, show_.context, show_.colour);
  }

 private:
  static StdoutFlushing flushing(bool regular) {
    return {platform::is_terminal(platform::STANDARD_OUTPUT), !regular};
  }
  SetNames names_;
  bool json_;
  bool counts_;
  ShowSettings show_;
  const char* file_;
  SetCountSink count_;
  std::optional<StdoutSink> plain_;
  std::optional<StdoutSetSink> set_;
  std::optional<JsonStdoutSetSink> json_sink_;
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

RunEnd run_one_file(const SetRun& set, const RunSettings& settings, const ShowSettings& show,
                    int workers) {
  const char* file_name = settings.file_name;
  // Large: the buffer the one file is scanned through.
  const auto buffer = std::make_unique<ScanBuffer>();
  ScanScratch scratch;
  SearchRun run;
  run.set = set.set;
  run.set_names = set.names;
  run.single = true;
  run.form = settings.form;
  run.limit = settings.form.limit;
  run.output = platform::file_id(platform::STANDARD_OUTPUT);
  // A big file is split between the workers, unless each line is to show on
  // a terminal as it is found; a dump (/C) and colour take the one pass.
  if (!platform::is_terminal(platform::STANDARD_OUTPUT) && show.context == NO_CONTEXT &&
      !show.colour) {
    run.split_workers =
        workers > 0 ? workers : std::min(platform::usable_processors(), MAX_WORKER_COUNT);
  }
  walk::SourceItem item;
  item.entry = file_name;
  StdoutSetOutput output(set.names, settings.form, show, file_name);
  const ItemResult result = search_item(run, item, scratch, buffer->bytes, output);
  if (result.status == ItemStatus::stopped) return {true, 0};
  const ItemMessage message = item_message(run, result);
  const bool searched =
      result.status == ItemStatus::searched || result.status == ItemStatus::cannot_read;
  if (settings.form.counts && searched) {
    // One line for each sequence with a match.
    for (const auto& [s, count] : output.counts().take()) {
      const std::string line = settings.form.json
                                   ? json_count_line(file_name, set.names.raw_names[s], count)
                                   : sequence_count_line(nullptr, set.names.names[s], count);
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
  report_set_summary(set, run.occurrences.load(), 0, 0);
  return {false, 0, found};
}

}  // namespace

void report_set_summary(const SetRun& set, std::uint64_t occurrences, std::uint64_t files_matched,
                        std::uint64_t files_searched) {
  const std::uint64_t matched = sequences_matched(set);
  if (files_searched == 0 && matched != 0) {
    report(msg::SET_OCCURRENCES_FOUND, occurrences, matched, set.count);
  } else if (files_searched == 0) {
    report(msg::SET_NOT_FOUND, set.count);
  } else if (matched != 0) {
    report(msg::SET_OCCURRENCES_IN_FILES, occurrences, matched, set.count, files_matched,
           files_searched);
  } else {
    report(msg::SET_NOT_FOUND_IN_FILES, set.count, files_searched);
  }
}

RunEnd run_sequence_set(const RunSettings& settings, const ManyFilesSettings& many,
                        const ShowSettings& show, std::span<char* const> after) {
  if (after.size() == 1) report(msg::ONE_IGNORED);
  if (after.size() > 1) report(msg::SOME_IGNORED, static_cast<int>(after.size()));
  if (settings.hex_string && settings.max_group_given) report(msg::GROUP_WITH_HEX_STRING);
  if (reads_standard_input(settings.pattern_text) && reads_standard_input(settings.file_name)) {
    report(msg::BOTH_FROM_STDIN);
    return {true, 0};
  }
  if (platform::names_same_stream(settings.pattern_text, settings.file_name)) {
    report(msg::SAME_STREAM_TWICE, settings.file_name);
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

  walk::FileSource source;
  const bool many_files = many_files_mode(many);
  if (!start_file_source(source, many, settings.file_name)) return {true, 0};
  // The many-files mode reads no plan for a set.
  const auto unused_plan = many_files ? std::make_unique<ScanPlan>() : nullptr;
  const RunEnd end =
      many_files ? run_many_files(source, many, *unused_plan, settings.form, nullptr, show, &set)
                 : run_one_file(set, settings, show, many.workers);
  walk::close_source(source);
  return end;
}

}  // namespace dapt
