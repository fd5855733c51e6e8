// The run sequence: options, argument selection, target check, compile,
// open, scan, close, summary. Every path yields the exit status.
#pragma once

#include <cstdint>
#include <string_view>

namespace dapt {

inline constexpr int DEFAULT_MAX_GROUP = 5;
inline constexpr int MAX_GROUP_LIMIT = 200;

struct RunSettings {
  int max_group = DEFAULT_MAX_GROUP;
  bool hex_string = false;  // /X: the sequence is read in the hex-string form
  const char* file_name = nullptr;
  const char* pattern_text = nullptr;
};

enum class TargetKind {
  TARGET_NONE = 0,       // no such entry, or the name holds "*" or "?"
  TARGET_FILE = 1,       // an existing entry that is not a directory
  TARGET_DIRECTORY = 2,  // an existing directory
};

// True for an option argument: it begins with "/" and holds no further "/"
// (so "/R10" and "/" are options, "/tmp/data.bin" is a file name).
bool is_option(std::string_view argument);

// The number after "/R": white space skipped, an optional sign, digits up to
// the first non-digit (none: 0). 200 or more gives 200; a number below the
// range of int gives the lowest int.
int parse_max_group(const char* text);

struct TargetCheck {
  TargetKind kind = TargetKind::TARGET_NONE;
  int error = 0;  // errno when the name could not be looked up (EACCES, ELOOP...)
};

// Wildcard names are never looked up; a name that does not exist
// (ENOENT, ENOTDIR) is TARGET_NONE with error 0.
TargetCheck check_target(const char* name);

// Flushes standard output. Returns `status`, or 1 after reporting
// "cannot write output" when a write to standard output has failed.
int finish_output(int status);

// Runs the tool on `argv[0..argc)` and returns the exit status.
int run(int argc, char** argv);

}  // namespace dapt
