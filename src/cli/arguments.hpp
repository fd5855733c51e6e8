// Reading the command line: which arguments are options, what an option
// sets, what the file argument names, and the warnings about arguments that
// look misplaced or mistyped.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "cli/many_files.hpp"
#include "pattern/pattern_text.hpp"
#include "print/hex_dump.hpp"
#include "print/output_form.hpp"

namespace dapt {

inline constexpr int DEFAULT_MAX_GROUP = 5;
inline constexpr int MAX_GROUP_LIMIT = 200;

struct RunSettings {
  int max_group = DEFAULT_MAX_GROUP;
  bool max_group_given = false;  // /R was given
  bool hex_string = false;       // /X: the sequence is read in the hex-string form
  OutputForm form;               // /N, /Mn, /O
  int context = NO_CONTEXT;      // /Cn: a hex dump of n bytes around each match
  bool sequence_file = false;    // /P: the hex_sequence argument names a file of sequences
  bool test_status = false;      // /T: exit 0 when a match was reported, 1 when none, 2 on error
  const char* file_name = nullptr;
  const char* pattern_text = nullptr;
};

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
bool take_option(const char* argument, RunSettings& settings, ManyFilesSettings& many);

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
