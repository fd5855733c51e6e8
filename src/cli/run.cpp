#include "cli/run.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "cli/hex_refusal.hpp"
#include "cli/many_files.hpp"
#include "cli/messages.hpp"
#include "cli/search_item.hpp"
#include "cli/sequence_run.hpp"
#include "cli/usage.hpp"
#include "pattern/compiled_pattern.hpp"
#include "pattern/hex_string.hpp"
#include "pattern/pattern_text.hpp"
#include "platform/file.hpp"
#include "platform/output.hpp"
#include "platform/process.hpp"
#include "print/colour.hpp"
#include "print/count_output.hpp"
#include "print/diagnostic.hpp"
#include "print/hex_dump.hpp"
#include "print/json_output.hpp"
#include "print/print_match.hpp"
#include "scan/scan_file.hpp"

namespace dapt {
namespace {

// The run's own storage, made once in `run_program`: the plan every thread reads,
// and the scratch and buffer the single file is scanned with.
struct RunStorage {
  ScanBuffer scan_buffer;
  ScanPlan plan;
  ScanScratch scratch;
  CompiledPattern pattern;
  HexString hex;  // /X
  RunSettings settings;
  ManyFilesSettings many;
  ShowSettings show;
  DumpStorage dump;                                       // /C
  std::array<char, 2 * PATTERN_CAPACITY + 1> suggestion;  // the suggested text and a NUL
};

}  // namespace

int exit_status(const RunEnd& end) {
  int write_error = end.write_error;
  if (write_error == 0 && !platform::output_flush()) write_error = platform::output_error();
  if (write_error != 0) {
    diagnose(msg::CANNOT_WRITE_OUTPUT, std::strerror(write_error));
    return 1;
  }
  return end.failed ? 1 : 0;
}

int test_exit_status(int status, const RunEnd& end) {
  if (status != 0 || end.failed) return 2;
  return end.found ? 0 : 1;
}

namespace {

// One limit for matches with and without /X, and one message.
static_assert(HEX_MATCH_LIMIT == static_cast<std::int64_t>(SCAN_BUFFER_SIZE));

// Compiles the hex sequence and gives the warnings about it, in order.
// False (reported) when it is too long.
bool compile_and_warn(const RunSettings& settings, const PatternTextFindings& text,
                      std::span<char> suggestion, CompiledPattern& pattern) {
  const CompileResult compiled = compile_pattern(settings.pattern_text, pattern);
  if (compiled.status == CompileStatus::too_long) {
    diagnose(msg::TOO_LONG, PATTERN_CAPACITY);
    return false;
  }
  warn_about_pattern_text(settings.pattern_text, text, suggestion);
  if (compiled.literal_marker) diagnose(msg::LITERAL_MARKER);
  if (window_size(pattern, settings.max_group) > static_cast<std::int64_t>(SCAN_BUFFER_SIZE)) {
    diagnose(msg::MATCHES_LIMITED, SCAN_BUFFER_SIZE);
  }
  return true;
}

// Reports why the sequence does not follow the hex-string form; false
// then.
bool report_hex_error(const HexParseResult& parsed) {
  if (parsed.error == HexError::none) return true;
  std::array<char, MESSAGE_CAPACITY> message{};
  describe_hex_error(parsed, message);
  diagnose("%s", message.data());
  return false;
}

// The single file's lines go to standard output: on a terminal each line
// shows as it is found; from slow input (a pipe, a FIFO, a socket) the
// lines found so far go out before each wait. With /N nothing is written
// for a match; with /O each is a JSON line.
class StdoutOutput final : public ItemOutput {
 public:
  StdoutOutput(const OutputForm& form, const ShowSettings& show, DumpStorage& dump)
      : form_(form), show_(show), dump_(dump) {}

  MatchSink& sink(const walk::SourceItem& item, bool regular) override {
    if (form_.counts) return count_;
    const StdoutFlushing flushing{platform::is_terminal(platform::STANDARD_OUTPUT), !regular};
    if (form_.json) {
      JsonStdoutSink& json = json_.emplace(item.entry, flushing);
      if (show_.context == NO_CONTEXT) return json;
      return dump_sink_.emplace(json, json, dump_, show_.context);
    }
    StdoutSink& lines = lines_.emplace(flushing, show_.colour);
    if (show_.context == NO_CONTEXT) return lines;
    rows_.each_line = flushing.each_line;
    return dump_sink_.emplace(lines, rows_, dump_, show_.context, show_.colour);
  }

 private:
  OutputForm form_;
  const ShowSettings& show_;
  DumpStorage& dump_;
  CountSink count_;
  std::optional<StdoutSink> lines_;
  std::optional<JsonStdoutSink> json_;
  StdoutRows rows_;  // the rows of /C, flushed as the report lines are
  std::optional<DumpSink> dump_sink_;
};

// What the plain form writes after the search: the count (/N) when the
// file was searched, even in part, and with /O the summary; nothing into a
// file that is also the input.
bool finish_single_output(const SearchRun& run, const walk::SourceItem& item,
                          const ItemResult& result, bool fails) {
  const OutputForm& form = run.form;
  if (result.status == ItemStatus::is_output) return platform::output_flush();
  const bool searched =
      result.status == ItemStatus::searched || result.status == ItemStatus::cannot_read;
  if (form.counts && searched) {
    const std::string line = form_count_line(form.json, {item.entry}, result.occurrences);
    if (!platform::output_text(line)) return false;
  }
  if (form.json) {
    const JsonSummary summary{run.occurrences.load(), run.files_matched.load(),
                              run.files_searched.load(), fails ? 1u : 0u};
    if (!platform::output_text(json_summary_line(summary))) return false;
  }
  return platform::output_flush();
}

// The plain form: one file (or standard input), its lines without a name,
// its own summary.
RunEnd run_single_file(RunStorage& storage) {
  SearchRun run;
  run.plan = &storage.plan;
  run.hex = storage.settings.hex_string && !storage.hex.plain ? &storage.hex : nullptr;
  run.single = true;
  run.form = storage.settings.form;
  run.limit = run.form.limit;
  run.output = platform::file_id(platform::STANDARD_OUTPUT);
  run.show = storage.show;
  // A big file is split between the workers, unless each line is to show on
  // a terminal as it is found (colour is only for a terminal).
  if (!platform::is_terminal(platform::STANDARD_OUTPUT) && !storage.show.colour) {
    run.split_workers = worker_count(storage.many.workers);
  }
  walk::SourceItem item;
  item.entry = storage.settings.file_name;
  StdoutOutput output(run.form, storage.show, storage.dump);
  const ItemResult result =
      search_item(run, item, storage.scratch, storage.scan_buffer.bytes, output);
  if (result.status == ItemStatus::stopped) return {true, result.error};
  const ItemMessage message = item_message(run, result);
  // The lines found go out before what is said about them.
  if (!finish_single_output(run, item, result, message.fails)) return {true, 0};
  if (message.format != nullptr) {
    report_item_message(message, storage.settings.file_name);
    return {message.fails, 0, run.occurrences.load() != 0};
  }
  const std::uint64_t occurrences = run.occurrences.load();
  if (occurrences != 0) {
    diagnose(msg::OCCURRENCES_FOUND, occurrences);
  } else {
    diagnose(msg::NOT_FOUND);
  }
  return {false, 0, occurrences != 0};
}

// The status exit_status gives at the end of a run, and how the run ended,
// for /T.
struct RunStatus {
  int status;
  RunEnd end;
};

RunStatus finished(const RunEnd& end) {
  return {exit_status(end), end};
}

// Everything after the usage gate.
RunStatus run_arguments(RunStorage& storage, int argc, char** argv) {
  RunSettings& settings = storage.settings;
  ManyFilesSettings& many = storage.many;
  CompiledPattern& pattern = storage.pattern;
  int next = 1;
  const char* unknown_name = nullptr;  // the last unknown option shaped as a name
  for (; next < argc && is_option(argv[next]); ++next) {
    if (!take_option(argv[next], settings, many)) {
      diagnose(msg::UNKNOWN_PARAMETER, argv[next]);
      if (shaped_as_name(argv[next])) unknown_name = argv[next];
    }
  }
  if (many.names_only && (settings.form.counts || settings.form.limit != 0)) {
    diagnose(msg::NAMES_ONLY, !settings.form.counts      ? "/M"
                              : settings.form.limit == 0 ? "/N"
                                                         : "/N or /M");
  }
  // The dump goes with report lines; a form without them shows none.
  if (settings.context != NO_CONTEXT) {
    if (many.names_only) {
      diagnose(msg::NAMES_ONLY, "/C");
    } else if (settings.form.counts) {
      diagnose(msg::COUNTS_ONLY, "/C");
    }
  }
  if (settings.form.end != UINT64_MAX && settings.form.first >= settings.form.end) {
    diagnose(msg::EMPTY_RANGE, settings.form.first, settings.form.end);
  }
  if (!many.recurse && many.follow_links) diagnose(msg::NO_EFFECT_WITHOUT, "/H", "/S");
  if (!many.recurse && many.list == walk::ListFormat::none && !many.globs.globs.empty()) {
    diagnose(msg::NO_EFFECT_WITHOUT, "/G", "/S or /F");
  }
  // Too few arguments: the usage screen, which /T counts as an error.
  if (argc - next < 2) {
    const int status = *show_usage_and_exit(1);
    // A file name and a hex sequence were typed, but the name named
    // nothing and was read as an option: no search ran.
    if (argc - next == 1 && unknown_name != nullptr) {
      diagnose(msg::NAMES_NOTHING, unknown_name);
      return {1, {true, 0}};
    }
    return {status, {true, 0}};
  }
  settings.file_name = argv[next];
  settings.pattern_text = argv[next + 1];
  storage.show.context = settings.context;
  // Colour is for a person reading report lines: never in JSON Lines.
  storage.show.colour =
      !settings.form.json && colour_wanted(platform::is_terminal(platform::STANDARD_OUTPUT),
                                           std::getenv("NO_COLOR"), std::getenv("TERM"));
  if (settings.sequence_file) {
    return finished(run_sequence_set(settings, many, storage.show,
                                     std::span<char* const>(argv + next + 2, argv + argc)));
  }
  // The suggestion leaves room for its NUL.
  const std::span<char> suggestion(storage.suggestion);
  // With /X no pair is read as "any byte", so the text has nothing to warn
  // about; one that does not follow the form counts as holding no pair (it
  // may be a file's name) and is refused after the argument warnings.
  const bool hex_mode = settings.hex_string;
  HexParseResult parsed;
  PatternTextFindings text;
  if (hex_mode) {
    parsed = parse_hex_string(settings.pattern_text, storage.hex);
    text.pair_count = parsed.error == HexError::none ? 1 : 0;
  } else {
    text = describe_pattern_text(settings.pattern_text, suggestion.first(suggestion.size() - 1));
  }
  const std::span<char* const> sequence_and_after(argv + next + 1, argv + argc);
  if (!warn_about_arguments(sequence_and_after, text, hex_mode)) return finished({true, 0});
  if (hex_mode && !report_hex_error(parsed)) {
    hint_hex_string_in_quotes(sequence_and_after);
    return finished({true, 0});
  }
  if (hex_mode && settings.max_group_given) diagnose(msg::GROUP_WITH_HEX_STRING);
  if (hex_mode && parsed.limited) diagnose(msg::MATCHES_LIMITED, SCAN_BUFFER_SIZE);

  // The file argument is checked before the hex sequence is compiled.
  walk::FileSource source;
  const bool many_files = many_files_mode(many);
  if (!start_file_source(source, many, settings.file_name)) return finished({true, 0});
  // A hex string that reads as a plain pattern gets the plan of that
  // pattern; any other is scanned with the block pass.
  const HexString* hex = hex_mode && !storage.hex.plain ? &storage.hex : nullptr;
  if (hex_mode) {
    prepare_hex_plan(storage.hex, storage.plan);
  } else {
    if (!compile_and_warn(settings, text, suggestion, pattern)) return finished({true, 0});
    prepare_scan(pattern, settings.max_group, storage.plan);
  }
  const RunEnd end =
      many_files ? run_many_files(source, many, storage.plan, settings.form, hex, storage.show)
                 : run_single_file(storage);
  walk::close_source(source);
  return finished(end);
}

}  // namespace

int run_program(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") return show_version();
  if (auto status = show_usage_and_exit(argc)) return *status;
  RunStorage storage;
  const RunStatus ended = run_arguments(storage, argc, argv);
  if (!storage.settings.test_status) return ended.status;
  return test_exit_status(ended.status, ended.end);
}

}  // namespace dapt
