// The globs of /G: a table of what each form matches, the decision of a set
// (the last glob that matches decides), the forms refused, a backtracking
// model over random globs and paths, and inputs that would take such a
// matcher exponential time.
#include "walk/glob.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace dapt::testing {
namespace {

using walk::compile_glob;
using walk::Glob;
using walk::GlobError;
using walk::GlobSet;

std::string base_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether `text` matches the file `path` (below the root).
bool matches(const std::string& text, const std::string& path) {
  Glob glob;
  EXPECT_EQ(compile_glob(text, glob), GlobError::none) << text;
  return walk::glob_matches(glob, glob.base_name ? base_of(path) : path);
}

TEST(Glob, WhatEachFormMatches) {
  struct Case {
    std::string glob;
    std::string path;
    bool match;
  };
  const std::vector<Case> cases{
      // No "/": the base name, at any depth.
      {"*.c", "a.c", true},
      {"*.c", "src/lib/a.c", true},
      {"*.c", "a.cc", false},
      {"*.c", "c", false},
      {"a", "x/a", true},
      {"a", "a/x", false},
      // With "/": the whole path from the root; "*" stays in a component.
      {"src/*.c", "src/a.c", true},
      {"src/*.c", "lib/src/a.c", false},
      {"src/*.c", "src/x/a.c", false},
      {"*/a.c", "x/a.c", true},
      {"*/a.c", "x/y/a.c", false},
      // A leading "/" anchors a name without one.
      {"/a.c", "a.c", true},
      {"/a.c", "x/a.c", false},
      // "**" as a component crosses "/"; elsewhere it is "*".
      {"**/x", "x", true},
      {"**/x", "a/b/x", true},
      {"**/x", "a/bx", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "ab", false},
      {"a/**/b", "a/xb", false},
      {"a/**", "a/x", true},
      {"a/**", "a/x/y", true},
      {"a/**", "a", false},
      {"a/**", "ab/x", false},
      {"**", "any/depth/at/all", true},
      {"a**b", "axxb", true},
      {"a**b", "ax/xb", false},
      {"x/a**b", "x/ab", true},
      // "?" is one byte, never "/"; bytes as they are.
      {"?.c", "a.c", true},
      {"?.c", ".c", false},
      {"x?y", "x/y", false},
      {"?", "\xC3\xA9", false},
      {"??", "\xC3\xA9", true},
      {"\xFF*", "\xFF\x01\n", true},
      // Classes: ranges, negation with "!" or "^", "]" first, never "/".
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[!a-c]x", "dx", true},
      {"[^a-c]x", "ax", false},
      {"[]]", "]", true},
      {"[!]]", "]", false},
      {"a[!x]b", "a/b", false},
      {"[\\]]", "]", true},
      // Escapes, alternatives.
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"\\[a]", "[a]", true},
      {"*.{c,h}", "x.h", true},
      {"*.{c,h}", "x.ch", false},
      {"{src,lib}/*.c", "lib/a.c", true},
      {"{src,lib}/*.c", "doc/a.c", false},
      {"a{,b}", "a", true},
      {"a{b,{c,d}e}", "ade", true},
      // Case counts.
      {"*.C", "a.c", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matches(c.glob, c.path), c.match) << c.glob << " against " << c.path;
  }
}

// Later globs win; a folder is left out only by a "!" glob, and a trailing
// "/" keeps a glob to folders.
TEST(Glob, TheLastGlobThatMatchesDecides) {
  struct Case {
    std::vector<std::string> globs;
    std::string path;
    bool directory;
    bool left_out;
  };
  const std::vector<Case> cases{
      {{"*.c"}, "a.c", false, false},
      {{"*.c"}, "a.h", false, true},
      {{"*.c"}, "src", true, false},  // folders are walked to find the .c files
      {{"*.c", "!a.c"}, "src/a.c", false, true},
      {{"*.c", "!a.c"}, "src/b.c", false, false},
      {{"!a.c", "*.c"}, "src/a.c", false, false},
      {{"!*.o"}, "x.c", false, false},
      {{"!*.o"}, "x.o", false, true},
      {{"!build"}, "build", true, true},
      {{"!build"}, "x/build", false, true},
      {{"!build/"}, "build", false, false},
      {{"!build/"}, "src/build", true, true},
      {{"build/"}, "build", false, true},  // only folders match it: every file is left out
      {{"!src/gen"}, "src/gen", true, true},
      {{"!src/gen"}, "lib/src/gen", true, false},
      {{"!**/gen/**"}, "a/gen/x.c", false, true},
      {{"!**/gen/**", "**/gen/keep.c"}, "a/gen/keep.c", false, false},
  };
  for (const Case& c : cases) {
    GlobSet set;
    std::string shown;
    for (const std::string& text : c.globs) {
      Glob glob;
      ASSERT_EQ(compile_glob(text, glob), GlobError::none) << text;
      walk::add_glob(set, std::move(glob));
      shown += " /G" + text;
    }
    EXPECT_EQ(walk::glob_leaves_out(set, c.path, base_of(c.path), c.directory), c.left_out)
        << shown << " on " << c.path << (c.directory ? " (folder)" : "");
  }
}

TEST(Glob, FormsRefused) {
  struct Case {
    std::string text;
    GlobError error;
  };
  const std::vector<Case> cases{
      {"", GlobError::empty},
      {"!", GlobError::empty},
      {"/", GlobError::empty},
      {"!/", GlobError::empty},
      {"[ab", GlobError::unclosed_class},
      {"[]", GlobError::unclosed_class},
      {"{a,b", GlobError::unclosed_group},
      {"a\\", GlobError::trailing_escape},
      {std::string(walk::MAX_GLOB_LENGTH + 1, 'a'), GlobError::too_long},
  };
  for (const Case& c : cases) {
    Glob glob;
    EXPECT_EQ(compile_glob(c.text, glob), c.error) << c.text;
  }
  Glob longest;
  EXPECT_EQ(compile_glob(std::string(walk::MAX_GLOB_LENGTH, '*'), longest), GlobError::none);
  EXPECT_EQ(compile_glob(std::string(walk::MAX_GLOB_LENGTH / 2, '{'), longest),
            GlobError::unclosed_group);
}

// The model: a backtracking matcher that reads the glob text itself, for
// the forms the random globs below are made of ("[ab]", "[!a]", groups of
// literal alternatives). It takes exponential time, so only short globs and
// paths are given to it.
struct Model {
  std::string glob;
  std::string path;

  bool from(std::size_t g, std::size_t p, bool start) const {
    if (g == glob.size()) return p == path.size();
    const char c = glob[g];
    if (c == '*') {
      std::size_t end = g;
      while (end < glob.size() && glob[end] == '*') ++end;
      const bool whole = end - g >= 2 && start && (end == glob.size() || glob[end] == '/');
      if (whole && end < glob.size()) {
        // "**/": after none or more whole components.
        if (from(end + 1, p, true)) return true;
        for (std::size_t k = p; k < path.size(); ++k) {
          if (path[k] == '/' && from(end + 1, k + 1, true)) return true;
        }
        return false;
      }
      if (whole) return true;  // "**" alone, or "a/**": whatever is left
      for (std::size_t k = p;; ++k) {
        if (from(end, k, false)) return true;
        if (k == path.size() || path[k] == '/') return false;
      }
    }
    if (c == '?') return p < path.size() && path[p] != '/' && from(g + 1, p + 1, false);
    if (c == '[') {
      const std::size_t close = glob.find(']', g + 2);
      const bool negated = glob[g + 1] == '!';
      const std::string members = glob.substr(g + (negated ? 2 : 1), close - g - (negated ? 2 : 1));
      if (p == path.size() || path[p] == '/') return false;
      const bool in = members.find(path[p]) != std::string::npos;
      return in != negated && from(close + 1, p + 1, false);
    }
    if (c == '{') {
      const std::size_t close = glob.find('}', g);
      std::size_t at = g + 1;
      for (;;) {
        const std::size_t comma = std::min(glob.find(',', at), close);
        const std::string alternative = glob.substr(at, comma - at);
        if (path.compare(p, alternative.size(), alternative) == 0 &&
            from(close + 1, p + alternative.size(), false)) {
          return true;
        }
        if (comma == close) return false;
        at = comma + 1;
      }
    }
    return p < path.size() && path[p] == c && from(g + 1, p + 1, c == '/');
  }
};

// The glob text as the model reads it, and whether it is a base-name glob.
std::string model_text(std::string text, bool& base_name) {
  if (!text.empty() && text[0] == '!') text.erase(0, 1);
  const bool anchored = !text.empty() && text[0] == '/';
  if (anchored) text.erase(0, 1);
  if (!text.empty() && text.back() == '/') text.pop_back();
  base_name = !anchored && text.find('/') == std::string::npos;
  return text;
}

TEST(Glob, AgreesWithABacktrackingModel) {
  // Pieces the globs are made of, and the bytes of the paths.
  const std::vector<std::string> pieces{"a", "b",    "/",    "*",     "**",   "**/",
                                        "?", "[ab]", "[!a]", "{a,b}", "{a/,}"};
  const std::string path_bytes = "ab/";
  std::mt19937 random(28);
  int compared = 0;
  int matched = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const int count = 1 + static_cast<int>(random() % 6);
    for (int p = 0; p < count; ++p) text += pieces[random() % pieces.size()];
    Glob glob;
    if (compile_glob(text, glob) != GlobError::none) continue;
    bool base_name = false;
    Model model{model_text(text, base_name), {}};
    ASSERT_EQ(glob.base_name, base_name) << text;
    for (int p = 0; p < 20; ++p) {
      std::string path;
      const int length = static_cast<int>(random() % 9);
      for (int b = 0; b < length; ++b) path += path_bytes[random() % path_bytes.size()];
      model.path = path;
      const bool expected = model.from(0, 0, true);
      EXPECT_EQ(walk::glob_matches(glob, path), expected) << "glob " << text << " path " << path;
      ++compared;
      matched += expected ? 1 : 0;
    }
  }
  EXPECT_GT(compared, 40000);
  EXPECT_GT(matched, compared / 20);  // the paths are short enough to match often
}

// Inputs that take a backtracking matcher time exponential in the number
// of stars: here each byte costs a pass over the glob's steps. A hang is
// caught by the test's time limit.
TEST(Glob, ManyStarsTakeLinearTime) {
  std::string stars;
  for (int i = 0; i < 60; ++i) stars += "*a";
  stars += "*b";
  EXPECT_FALSE(matches(stars, std::string(200000, 'a')));
  std::string deep;
  for (int i = 0; i < 60; ++i) deep += "**/a/";
  deep += "b";
  std::string path;
  for (int i = 0; i < 20000; ++i) path += "a/";
  EXPECT_FALSE(matches(deep, path + "c"));
  EXPECT_TRUE(matches(deep, path + "b"));
  std::string groups;
  for (int i = 0; i < 40; ++i) groups += "{a,*}";
  EXPECT_FALSE(matches(groups + "b", std::string(100000, 'a')));
}

}  // namespace
}  // namespace dapt::testing
