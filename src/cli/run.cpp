#include "cli/run.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstring>
#include <span>

#include "cli/many_files.hpp"
#include "cli/print_match.hpp"
#include "cli/report.hpp"
#include "cli/usage.hpp"
#include "pattern/compiled_pattern.hpp"
#include "pattern/hex_string.hpp"
#include "pattern/pattern_text.hpp"
#include "platform/file.hpp"
#include "platform/output.hpp"
#include "scan/hex_scan.hpp"
#include "scan/scan_file.hpp"

namespace dapt {
namespace {

// The run's own storage, made once in `run`: the single-file search
// allocates nothing.
struct RunStorage {
  ScanBuffer scan_buffer;
  CompiledPattern pattern;
  HexString hex;  // /X
  HexScratch hex_scratch;
  RunSettings settings;
  ManyFilesSettings many;
  std::array<char, 2 * PATTERN_CAPACITY + 1> suggestion;  // the suggested text and a NUL
};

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

TargetCheck check_target(const char* name) {
  if (std::strchr(name, '*') != nullptr || std::strchr(name, '?') != nullptr) return {};
  const platform::EntryLookup entry = platform::lookup_entry(name);
  switch (entry.kind) {
    case platform::EntryKind::missing:
      return {};
    case platform::EntryKind::directory:
      return {TargetKind::TARGET_DIRECTORY, 0};
    case platform::EntryKind::other:
      return {TargetKind::TARGET_FILE, 0};
    case platform::EntryKind::failed:
      return {TargetKind::TARGET_NONE, entry.error};
  }
  return {};
}

int finish_output(int status) {
  if (platform::output_flush()) return status;
  report("cannot write output: %s", std::strerror(platform::output_error()));
  return 1;
}

namespace {

bool has_text_warnings(const PatternTextFindings& text) {
  return text.bad_pair_count > 0 || text.unpaired_last;
}

// Arguments that look misplaced: an option where the hex sequence goes, a
// hex sequence that reads badly and names a file, arguments past it.
void warn_about_arguments(const char* pattern_text, const PatternTextFindings& text, int ignored) {
  if (is_option(pattern_text)) {
    report("\"%s\" is read as the hex sequence; options come before the file name", pattern_text);
  }
  if (has_text_warnings(text) && check_target(pattern_text).kind != TargetKind::TARGET_NONE) {
    report("\"%s\" is read as the hex sequence but names a file", pattern_text);
  }
  if (ignored == 1) report("1 argument after the hex sequence is ignored");
  if (ignored > 1) report("%d arguments after the hex sequence are ignored", ignored);
}

// Pairs that match any byte only because they are not hexadecimal, an
// unpaired last character, and how to write the sequence instead.
// `suggestion` holds the suggested text, with room for a NUL after it.
void warn_about_pattern_text(const PatternTextFindings& text, std::span<char> suggestion) {
  const std::array<char, 3> pair{text.first_bad_pair[0], text.first_bad_pair[1], '\0'};
  if (text.bad_pair_count == 1) {
    report("pair \"%s\" at character %zu is not hexadecimal and matches any byte", pair.data(),
           text.first_bad_pair_at);
  } else if (text.bad_pair_count > 1) {
    report("pair \"%s\" at character %zu and %zu more are not hexadecimal and match any byte",
           pair.data(), text.first_bad_pair_at, text.bad_pair_count - 1);
  }
  if (text.unpaired_last) {
    report("the last character \"%c\" of the hex sequence has no pair and is ignored",
           text.last_character);
  }
  if (text.suggestion_size > 0) {
    suggestion[text.suggestion_size] = '\0';
    report("write the pairs without separators: %s", suggestion.data());
  }
}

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

// Reads the sequence in the hex-string form; false after reporting why it
// does not follow the form.
bool parse_and_report(const char* text, HexString& hex) {
  const HexParseResult parsed = parse_hex_string(text, hex);
  if (parsed.error == HexError::none) return true;
  std::array<char, MESSAGE_CAPACITY> message{};
  describe_hex_error(parsed, message);
  report("%s", message.data());
  return false;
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

// Takes one option argument into the settings; false if it is unknown.
bool take_option(const char* argument, RunSettings& settings, ManyFilesSettings& many) {
  if (argument[1] == '\0') return false;  // a lone "/"
  const auto letter = static_cast<char>(std::toupper(static_cast<unsigned char>(argument[1])));
  const std::string_view rest(argument + 2);
  switch (letter) {
    case 'R':
      settings.max_group = parse_max_group(argument + 2);
      return true;
    case 'X':
      settings.hex_string = rest.empty();
      return rest.empty();
    case 'J':
      many.workers = std::clamp(parse_max_group(argument + 2), 1, MAX_WORKER_COUNT);
      return true;
    case 'S':
      many.recurse = rest.empty();
      return rest.empty();
    case 'L':
      many.names_only = rest.empty();
      return rest.empty();
    case 'F':
      if (rest.empty()) many.list = walk::ListFormat::lines;
      if (rest == "0") many.list = walk::ListFormat::nul;
      return rest.empty() || rest == "0";
    default:
      return false;
  }
}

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
  // With /X no pair is read as "any byte", so there is nothing to warn about
  // in the text; a sequence that does not follow the form is refused here.
  const bool hex_mode = settings.hex_string;
  const PatternTextFindings text =
      hex_mode
          ? PatternTextFindings{}
          : describe_pattern_text(settings.pattern_text, suggestion.first(suggestion.size() - 1));
  warn_about_arguments(settings.pattern_text, text, argc - next - 2);
  if (hex_mode && !parse_and_report(settings.pattern_text, storage.hex)) return 1;

  if (many_files_mode(many)) {
    walk::FileSource source;
    if (!start_many_files(source, many, settings.file_name)) return 1;
    if (!hex_mode && !compile_and_warn(settings, text, suggestion, pattern)) return 1;
    return run_many_files(source, many, pattern, settings.max_group,
                          hex_mode ? &storage.hex : nullptr);
  }

  const bool standard_input = std::strcmp(settings.file_name, "-") == 0;
  if (!standard_input) {
    const TargetCheck target = check_target(settings.file_name);
    if (target.error != 0) {
      report("cannot open file %s: %s", settings.file_name, std::strerror(target.error));
      return 1;
    }
    if (target.kind != TargetKind::TARGET_FILE) {
      report("file %s not found", settings.file_name);
      return 1;
    }
  }

  if (!hex_mode && !compile_and_warn(settings, text, suggestion, pattern)) return 1;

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
  const MatchSink sink = stdout_match_sink(flushing);
  const ScanResult scan =
      hex_mode ? scan_hex_file(file.fd, storage.hex, storage.hex_scratch, storage.scan_buffer.bytes,
                               sink)
               : scan_file(file.fd, pattern, settings.max_group, storage.scan_buffer.bytes, sink);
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
