// Reading the command line: which arguments are options, what an option
// sets, what the file argument names, and the warnings about arguments that
// look misplaced or mistyped.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "cli/many_files.hpp"
#include "pattern/pattern_text.hpp"

namespace dapt {

inline constexpr int DEFAULT_MAX_GROUP = 5;
inline constexpr int MAX_GROUP_LIMIT = 200;

struct RunSettings {
  int max_group = DEFAULT_MAX_GROUP;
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

// Takes one option argument into the settings; false if it is unknown.
bool take_option(const char* argument, RunSettings& settings, ManyFilesSettings& many);

// Arguments that look misplaced: an option where the hex sequence goes, a
// hex sequence that reads badly and names a file, `ignored` arguments past it.
void warn_about_arguments(const char* pattern_text, const PatternTextFindings& text, int ignored);

// Pairs that match any byte only because they are not hexadecimal, an
// unpaired last character, and how to write the sequence instead.
// `suggestion` holds the suggested text, with room for a NUL after it.
void warn_about_pattern_text(const PatternTextFindings& text, std::span<char> suggestion);

}  // namespace dapt
