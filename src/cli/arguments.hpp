// Reading the command line: which arguments are options, what an option
// sets, what the file argument names, and the warnings about arguments that
// look misplaced or mistyped.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "cli/settings.hpp"
#include "pattern/pattern_text.hpp"

namespace dapt {

enum class TargetKind {
  TARGET_NONE = 0,       // no such entry, or the name holds "*" or "?"
  TARGET_FILE = 1,       // an existing entry that is not a directory
  TARGET_DIRECTORY = 2,  // an existing directory
};

// True for an option argument. It begins with "/", holds no further "/"
// (so "/tmp/data.bin" is a file name), and is either one of the tool's
// options, or names nothing on disk (an unknown option, reported). So
// "/R10" is an option, and "/usr" is a file name where /usr exists. For an
// option that takes a number, only the letter alone or followed by a number
// counts as the option itself: "/root" is a file name where /root exists;
// for one that takes a text (/G), only the letter alone, and "/Gglob" only
// where no such name exists, with or without a further "/" in it.
bool is_option(const char* argument);

// True for an option argument shaped as no option is, so more likely a
// file's name: it holds a ".", or more than three characters after the "/"
// that are not a letter and a number ("/evidence.img", "/disk"; not "/Q",
// "/xR3", "/S10").
bool shaped_as_name(const char* argument);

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

// Takes one option argument into the settings, warning when a number in it
// is out of range and taken as the nearest one allowed; false if it is
// unknown (and then nothing is changed).
bool take_option(const char* argument, Settings& settings);

// Arguments that look misplaced. `arguments` are the hex sequence and the
// arguments after it. False, after saying so, when the hex sequence is no
// sequence at all but names a file or directory (a shell wildcard that
// matched several files): nothing is to be searched. Otherwise warns about
// an option where the hex sequence goes, a sequence that reads badly and
// names a file, and the arguments past it; when those read cleanly together
// with the sequence, the hint to write them without separators follows
// (unless `hex_form`, the hint to quote them after /X when they read as a
// hex string), and `text` then loses its own hint so that it is not
// repeated.
bool warn_about_arguments(std::span<char* const> arguments, PatternTextFindings& text,
                          bool hex_form);

// For a hex string refused with /X: when the hex sequence and the
// arguments after it, joined with blanks, follow the form, the hint to
// write them in quotes.
void hint_hex_string_in_quotes(std::span<char* const> arguments);

// Pairs that match any byte only because they are not hexadecimal, an
// unpaired last character, how to write the sequence instead (or that /X
// reads it), and a sequence that holds no pair at all. `text` describes
// `pattern_text`; `suggestion` holds the suggested text found for it.
void warn_about_pattern_text(std::string_view pattern_text, const PatternTextFindings& text,
                             std::span<const char> suggestion);

// "file NAME not found", and when NAME is a directory and /S was not given,
// how to search it.
void report_not_found(const char* name, bool recurse);

}  // namespace dapt
