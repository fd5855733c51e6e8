#include "cli/run.hpp"

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <span>

#include "cli/many_files.hpp"
#include "cli/print_match.hpp"
#include "cli/report.hpp"
#include "cli/usage.hpp"
#include "pattern/compiled_pattern.hpp"
#include "pattern/pattern_text.hpp"
#include "platform/file.hpp"
#include "platform/output.hpp"
#include "scan/scan_file.hpp"

namespace dapt {
namespace {

// The run's own storage, made once in `run`: the single-file search
// allocates nothing.
struct RunStorage {
  ScanBuffer scan_buffer;
  CompiledPattern pattern;
  RunSettings settings;
  ManyFilesSettings many;
  std::array<char, 2 * PATTERN_CAPACITY + 1> suggestion;  // the suggested text and a NUL
};

}  // namespace

int finish_output(int status) {
  if (platform::output_flush()) return status;
  report("cannot write output: %s", std::strerror(platform::output_error()));
  return 1;
}

namespace {

// Compiles the hex sequence and gives the warnings about it, in order.
// False (reported) when it is too long.
bool compile_and_warn(const RunSettings& settings, const PatternTextFindings& text,
                      std::span<char> suggestion, CompiledPattern& pattern) {
  const CompileResult compiled = compile_pattern(settings.pattern_text, pattern);
  if (compiled.status == CompileStatus::too_long) {
    report("hex sequence longer than %d pairs", PATTERN_CAPACITY);
    return false;
  }
  warn_about_pattern_text(text, suggestion);
  if (compiled.literal_marker) report("bytes 2A and 3F in a hex sequence act as wildcards");
  if (window_size(pattern, settings.max_group) > static_cast<std::int64_t>(SCAN_BUFFER_SIZE)) {
    report("matches limited to %zu bytes", SCAN_BUFFER_SIZE);
  }
  return true;
}

struct InputFile {
  int fd = -1;
  bool owned = false;  // opened here, so closed here
};

// "-" is standard input itself. A name that resolves to standard input but
// cannot be opened again (a socket gives ENXIO) reads standard input too.
InputFile open_input(const char* name) {
  if (std::strcmp(name, "-") == 0) return {platform::STANDARD_INPUT, false};
  const platform::OpenResult file = platform::open_for_reading(name);
  if (file.fd >= 0) return {file.fd, true};
  if (file.error == ENXIO && platform::names_open_file(name, platform::STANDARD_INPUT)) {
    return {platform::STANDARD_INPUT, false};
  }
  report("cannot open file %s: %s", name, std::strerror(file.error));
  return {};
}

}  // namespace

int run(int argc, char** argv) {
  if (auto status = show_usage_and_exit(argc)) return *status;

  RunStorage storage;
  RunSettings& settings = storage.settings;
  ManyFilesSettings& many = storage.many;
  CompiledPattern& pattern = storage.pattern;
  int next = 1;
  for (; next < argc && is_option(argv[next]); ++next) {
    if (!take_option(argv[next], settings, many)) {
      report("unknown parameter \"%s\" ignored", argv[next]);
    }
  }
  if (argc - next < 2) return *show_usage_and_exit(1);
  settings.file_name = argv[next];
  settings.pattern_text = argv[next + 1];
  // The suggestion leaves room for its NUL.
  const std::span<char> suggestion(storage.suggestion);
  PatternTextFindings text =
      describe_pattern_text(settings.pattern_text, suggestion.first(suggestion.size() - 1));
  if (!warn_about_arguments(std::span<char* const>(argv + next + 1, argv + argc), text)) return 1;

  if (many_files_mode(many)) {
    walk::FileSource source;
    if (!start_many_files(source, many, settings.file_name)) return 1;
    if (!compile_and_warn(settings, text, suggestion, pattern)) return 1;
    return run_many_files(source, many, pattern, settings.max_group);
  }

  const bool standard_input = std::strcmp(settings.file_name, "-") == 0;
  if (!standard_input) {
    const TargetCheck target = check_target(settings.file_name);
    if (target.error != 0) {
      report("cannot open file %s: %s", settings.file_name, std::strerror(target.error));
      return 1;
    }
    if (target.kind != TargetKind::TARGET_FILE) {
      report_not_found(settings.file_name, false);
      return 1;
    }
  }

  if (!compile_and_warn(settings, text, suggestion, pattern)) return 1;

  const InputFile file = open_input(settings.file_name);
  if (file.fd < 0) return 1;
  // Reading a file that is also the output would read the tool's own
  // report lines, and grow the file without end.
  if (platform::same_regular_file(file.fd, platform::STANDARD_OUTPUT)) {
    if (file.owned) platform::close_file(file.fd);
    report("input file %s is also the output", settings.file_name);
    return 1;
  }
  const bool regular = platform::is_regular_file(file.fd);
  if (regular) platform::advise_sequential(file.fd);
  // On a terminal each line shows as it is found; from slow input (a pipe,
  // a FIFO, a socket) the lines found so far go out before each wait.
  const StdoutFlushing flushing{platform::is_terminal(platform::STANDARD_OUTPUT), !regular};
  const ScanResult scan = scan_file(file.fd, pattern, settings.max_group, storage.scan_buffer.bytes,
                                    stdout_match_sink(flushing));
  if (file.owned) platform::close_file(file.fd);

  switch (scan.status) {
    case ScanStatus::stopped:
      return finish_output(1);
    case ScanStatus::read_failed:
      if (!platform::output_flush()) return finish_output(1);
      report("cannot read file %s: %s", settings.file_name, std::strerror(scan.error));
      return 1;
    case ScanStatus::done:
      break;
  }
  if (!platform::output_flush()) return finish_output(1);
  if (scan.occurrence_count != 0) {
    report("%" PRIu64 " occurrences found", scan.occurrence_count);
  } else {
    report("hex sequence not found");
  }
  return 0;
}

}  // namespace dapt
