// Name filters for a many-files run (/Gglob, /G!glob), read and matched as
// ripgrep's -g reads its globs, which follow .gitignore's rules:
//
// - A glob without a "/" (other than one at its end) is matched against
//   the base name, at any depth: "*.c" takes "a.c" and "src/lib/a.c".
// - A glob with one is matched against the whole path below the root,
//   from its start: "src/*.c" takes "src/a.c" but not "lib/src/a.c". A
//   leading "/" only anchors the glob ("/a.c" is the root's own a.c).
// - A trailing "/" makes the glob match directories only ("build/").
// - "*" matches any bytes but "/"; "?" one byte but "/"; "[abc]", "[a-z]",
//   "[!a-z]" or "[^a-z]" one byte of the class (never "/"; a "]" first in
//   the class is one of its bytes); "{a,b}" either alternative; "\x" the
//   byte x itself. "**" as a whole component matches any number of
//   components: "**/x" at any depth, "a/**/b" with none or more between,
//   "a/**" everything under a; "**" elsewhere is "*".
// - Matching is by bytes and case-sensitive.
//
// Which glob decides: the last one on the command line that matches the
// path. A "!" glob that decides leaves the file out (and a directory with
// everything under it); one without "!" takes it in. When no glob matches,
// a file is left out if any glob is without "!", and a directory is always
// walked (so "*.c" still finds the .c files of every folder).
//
// Matching takes time in proportion to the length of the path times the
// length of the glob, whatever both hold.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dapt::walk {

// The longest glob taken, in bytes.
inline constexpr std::size_t MAX_GLOB_LENGTH = 1024;

enum class GlobToken : std::uint8_t {
  byte,        // `value` itself
  any,         // one byte but "/"
  byte_set,    // one byte of set `value`
  star,        // any bytes but "/"
  everything,  // any bytes (a "**" alone)
  dirs,        // none or more components, each with its "/": the head of ([^/]*/)*
  dirs_body,   // ...its body, which loops back to the head at each "/"
  split,       // the start of each alternative of group `value`
  jump,        // to token `value`: the end of an alternative
};

struct GlobStep {
  GlobToken token;
  std::uint32_t value = 0;
};

struct Glob {
  std::string text;               // as given, "!" included
  bool exclude = false;           // "!glob"
  bool directories_only = false;  // "glob/"
  bool base_name = false;         // matched against the last component alone
  std::vector<GlobStep> steps;
  std::vector<std::array<std::uint64_t, 4>> sets;  // of byte_set: 256 bits each
  std::vector<std::vector<std::uint32_t>> splits;  // of split: the first step of each alternative
};

enum class GlobError {
  none,
  empty,            // nothing to match ("", "!", "/")
  too_long,         // longer than MAX_GLOB_LENGTH
  unclosed_class,   // "[" without its "]"
  unclosed_group,   // "{" without its "}", or a "}" without "{"
  trailing_escape,  // a "\" at the end
};

// Reads `text` (what follows "/G") into `glob`.
GlobError compile_glob(std::string_view text, Glob& glob);

// Whether `glob` matches `path`, a path below the root whose components
// are separated by "/" (its base name alone for a base-name glob).
bool glob_matches(const Glob& glob, std::string_view path);

struct GlobSet {
  std::vector<Glob> globs;
  bool any_include = false;  // a glob without "!"
  bool any_exclude = false;  // a "!" glob (only those leave a directory out)
  bool any_path = false;     // a glob matched against the whole path
};

// Adds a compiled glob after the others.
void add_glob(GlobSet& set, Glob glob);

// Whether the set leaves out the entry at `path` below the root (`name`:
// its base name, the end of `path`).
bool glob_leaves_out(const GlobSet& set, std::string_view path, std::string_view name,
                     bool directory);

}  // namespace dapt::walk
