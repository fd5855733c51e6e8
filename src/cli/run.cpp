#include "cli/run.hpp"

#include <cinttypes>
#include <climits>
#include <cstring>

#include "cli/print_match.hpp"
#include "cli/report.hpp"
#include "cli/usage.hpp"
#include "pattern/compiled_pattern.hpp"
#include "platform/file.hpp"
#include "platform/output.hpp"
#include "scan/scan_file.hpp"

namespace dapt {
namespace {

// The run's own storage: nothing is allocated.
RunSettings settings;
CompiledPattern pattern;
ScanBuffer scan_buffer;

bool is_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace

bool is_option(std::string_view argument) {
  return !argument.empty() && argument[0] == '/' && argument.find('/', 1) == std::string_view::npos;
}

int parse_max_group(const char* text) {
  while (is_space(*text)) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  // Accumulate towards the limit in either direction and stop growing there,
  // so that no number of digits overflows.
  std::int64_t value = 0;
  constexpr std::int64_t FLOOR = -static_cast<std::int64_t>(INT_MIN);
  for (; *text >= '0' && *text <= '9'; ++text) {
    if (value < FLOOR) value = std::min<std::int64_t>(value * 10 + (*text - '0'), FLOOR);
  }
  if (negative) return static_cast<int>(-value);
  return value >= MAX_GROUP_LIMIT ? MAX_GROUP_LIMIT : static_cast<int>(value);
}

TargetKind check_target(const char* name) {
  if (std::strchr(name, '*') != nullptr || std::strchr(name, '?') != nullptr) {
    return TargetKind::TARGET_NONE;
  }
  switch (platform::lookup_entry(name)) {
    case platform::EntryKind::missing:
      return TargetKind::TARGET_NONE;
    case platform::EntryKind::directory:
      return TargetKind::TARGET_DIRECTORY;
    case platform::EntryKind::other:
      return TargetKind::TARGET_FILE;
  }
  return TargetKind::TARGET_NONE;
}

int finish_output(int status) {
  if (platform::output_flush()) return status;
  report("cannot write output: %s", std::strerror(platform::output_error()));
  return 1;
}

int run(int argc, char** argv) {
  if (auto status = show_usage_and_exit(argc)) return *status;

  settings = RunSettings{};
  int next = 1;
  for (; next < argc && is_option(argv[next]); ++next) {
    const char* argument = argv[next];
    if (argument[1] == 'R' || argument[1] == 'r') {
      settings.max_group = parse_max_group(argument + 2);
    } else {
      report("unknown parameter \"%s\" ignored", argument);
    }
  }
  if (argc - next < 2) return *show_usage_and_exit(1);
  settings.file_name = argv[next];
  settings.pattern_text = argv[next + 1];

  if (check_target(settings.file_name) != TargetKind::TARGET_FILE) {
    report("file %s not found", settings.file_name);
    return 1;
  }

  const CompileResult compiled = compile_pattern(settings.pattern_text, pattern);
  if (compiled.status == CompileStatus::too_long) {
    report("hex sequence longer than %d pairs", PATTERN_CAPACITY);
    return 1;
  }
  if (compiled.literal_marker) report("bytes 2A and 3F in a hex sequence act as wildcards");
  if (window_size(pattern, settings.max_group) > static_cast<std::int64_t>(SCAN_BUFFER_SIZE)) {
    report("matches limited to %zu bytes", SCAN_BUFFER_SIZE);
  }

  const platform::OpenResult file = platform::open_for_reading(settings.file_name);
  if (file.fd < 0) {
    report("cannot open file %s: %s", settings.file_name, std::strerror(file.error));
    return 1;
  }
  platform::advise_sequential(file.fd);
  const ScanResult scan =
      scan_file(file.fd, pattern, settings.max_group, scan_buffer.bytes, stdout_match_sink());
  platform::close_file(file.fd);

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
