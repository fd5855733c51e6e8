// A file of sequences (/P), read line by line in fixed memory: one
// sequence a line, `NAME: SEQUENCE` or just `SEQUENCE`; empty lines and
// lines that begin with "#" are skipped, blanks around a line and a CR
// before its LF are dropped. A sequence in "{ }" (any sequence with /X) is
// read in the hex-string form (one whose "{" has no "}" on its line goes
// on to the line that holds one); any other is a plain sequence whose every
// pair must read (two hex digits, "??", "**" or "=c"). A line that does not
// read, a line longer than MAX_SEQUENCE_LINE, a NUL byte (data named in
// place of the file) and more sequences than a set holds stop the run
// before any data is read, each message led by "line N: " or naming the
// line. A warning that holds for many lines is given once, for the first,
// with the number of the others.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pattern/compiled_pattern.hpp"
#include "scan/set_scan.hpp"

namespace dapt {

inline constexpr std::size_t MAX_SEQUENCE_NAME = 64;
// A line of the file holds at most this many bytes.
inline constexpr std::size_t MAX_SEQUENCE_LINE = std::size_t{1} << 20;
// Sequences a set holds, at most: as many as its filter takes.
inline constexpr std::size_t MAX_SET_SEQUENCES = max_literal_count;
// What a set keeps of its sequences (records, names, elements, hex
// strings), at most, in bytes.
inline constexpr std::size_t MAX_SET_BYTES = std::size_t{1} << 30;
// A name shown longer than this (a long sequence without a name) keeps its
// start, then "...".
inline constexpr std::size_t MAX_SHOWN_NAME = 4096;

// What one line (without its LF) holds.
struct SequenceLine {
  bool sequence = false;  // false: an empty line or a comment
  std::string_view name;  // empty when the line names none
  std::string_view text;  // the sequence
};

SequenceLine read_sequence_line(std::string_view line);

struct LoadedSequences {
  SequenceSet set;
  // Each sequence's name as report lines show it: terminal controls as "?".
  std::vector<std::string> names;
  // As written; empty while every name is as shown (see raw_names_of).
  std::vector<std::string> raw_names;
  // Set once a sequence has a match in any file.
  std::unique_ptr<std::atomic<bool>[]> matched;
  // A set of one sequence that went in as a plain pattern (a hex string
  // too, when it reads as one without classes or alternatives): that
  // pattern and the most bytes of its groups, for the one-pattern scan.
  // Null for any other set.
  std::unique_ptr<CompiledPattern> only_pattern;
  int only_max_group = 0;
};

// The names as written, one a sequence.
inline const std::string* raw_names_of(const LoadedSequences& loaded) {
  return loaded.raw_names.empty() ? loaded.names.data() : loaded.raw_names.data();
}

// Reads the sequence file `name` ("-": standard input) and compiles every
// sequence, in the hex-string form with `hex_form`, groups of up to
// `max_group` bytes otherwise. Gives every warning; false after reporting
// why the run cannot go on.
bool load_sequences(const char* name, bool hex_form, int max_group, LoadedSequences& out);

// The same for text already read, for tests: `name` only names it in
// messages.
bool load_sequence_text(const char* name, std::string_view text, bool hex_form, int max_group,
                        LoadedSequences& out);

}  // namespace dapt
