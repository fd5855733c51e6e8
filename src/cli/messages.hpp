// The texts of the run's diagnostics and summaries, each in one place.
// `report` adds "DAPT: " before and "." after; a name is shown as given,
// terminal controls as "?".
#pragma once

#include <cinttypes>

namespace dapt::msg {

// The run cannot go on.
inline constexpr char TOO_LONG[] = "hex sequence longer than %d pairs";
inline constexpr char CANNOT_WRITE_OUTPUT[] = "cannot write output: %s";
inline constexpr char CANNOT_START_WORKERS[] = "cannot start %d workers";

// Warnings about what was typed.
inline constexpr char UNKNOWN_PARAMETER[] = "unknown parameter \"%s\" ignored";
inline constexpr char LITERAL_MARKER[] = "bytes 2A and 3F in a hex sequence act as wildcards";
inline constexpr char MATCHES_LIMITED[] = "matches limited to %zu bytes";

// About one file (or the file argument): its name, and a reason from errno.
inline constexpr char FILE_NOT_FOUND[] = "file %s not found";
inline constexpr char CANNOT_OPEN_FILE[] = "cannot open file %s: %s";
inline constexpr char CANNOT_READ_FILE[] = "cannot read file %s: %s";
inline constexpr char CANNOT_READ_DIRECTORY[] = "cannot read directory %s: %s";
inline constexpr char INPUT_IS_OUTPUT[] = "input file %s is also the output";
inline constexpr char INPUT_IS_OUTPUT_SKIPPED[] = "input file %s is also the output; skipped";
inline constexpr char VANISHED[] = "%s vanished during the walk; skipped";
// About a line of a /F list: its number, from 1.
inline constexpr char LIST_LINE_TOO_LONG[] = "list line %s is longer than 4096 bytes; skipped";
inline constexpr char LIST_LINE_WITH_NUL[] = "list line %s holds a NUL byte; skipped";

// Summaries: of the single file, then of many files.
inline constexpr char OCCURRENCES_FOUND[] = "%" PRIu64 " occurrences found";
inline constexpr char NOT_FOUND[] = "hex sequence not found";
inline constexpr char FILES_HOLD[] = "%" PRIu64 " of %" PRIu64 " files hold the hex sequence";
inline constexpr char OCCURRENCES_IN_FILES[] =
    "%" PRIu64 " occurrences found in %" PRIu64 " of %" PRIu64 " files";
inline constexpr char NOT_FOUND_IN_FILES[] = "hex sequence not found in %" PRIu64 " files";

}  // namespace dapt::msg
