/*
 * Compiles a glob into a flat list of steps and matches a path by tracking every step the match
 * could stand at, as a bit set, so no path is ever rescanned. compile_glob strips the leading and
 * trailing markers into flags and hands the rest to read_steps, which fills steps, sets and
 * splits. glob_matches then advances the set one byte at a time, calling close after each byte to
 * follow the moves that need none. A glob has to be compiled without error before it is matched,
 * since the matcher trusts the step layout. glob_leaves_out applies a whole set of globs, in the
 * order add_glob stored them.
 */
#include "walk/glob.hpp"

#include <bit>
#include <utility>

namespace dapt::walk {
namespace {

// A glob's steps: at most two for each byte of it, and one more.
constexpr std::size_t MAX_STEPS = 2 * MAX_GLOB_LENGTH + 1;
// The extra 1 is the "matched" bit and the 63 rounds up: with 2049 steps at most, 2050 bits take
// 33 words.
constexpr std::size_t STATE_WORDS = (MAX_STEPS + 1 + 63) / 64;

// The steps a match may stand at: bit i for "step i is next" (bit
// steps.size() for "matched").
using States = std::array<std::uint64_t, STATE_WORDS>;

void add(States& states, std::size_t at) {
  states[at / 64] |= std::uint64_t{1} << (at % 64);
}

bool has(const States& states, std::size_t at) {
  return (states[at / 64] >> (at % 64) & 1) != 0;
}

bool in_set(const std::array<std::uint64_t, 4>& set, unsigned char c) {
  return (set[c / 64] >> (c % 64) & 1) != 0;
}

void set_byte(std::array<std::uint64_t, 4>& set, unsigned char c) {
  set[c / 64] |= std::uint64_t{1} << (c % 64);
}

// Adds the steps reached from those in `states` without a byte. Every such
// move goes to a later step, so one pass from the first step up is enough.
void close(const Glob& glob, States& states) {
  const std::size_t count = glob.steps.size();
  // The bound is inclusive so that the word holding bit `count` is visited even when `count` is a
  // multiple of 64.
  for (std::size_t w = 0; w <= count / 64; ++w) {
    std::uint64_t seen = 0;
    // The word is read again on each turn because add may just have set a higher bit in it; `seen`
    // keeps a step from being expanded twice.
    for (std::uint64_t bits = states[w]; bits != 0; bits = states[w] & ~seen) {
      const auto bit = static_cast<unsigned>(std::countr_zero(bits));
      seen |= std::uint64_t{1} << bit;
      const std::size_t at = w * 64 + bit;
      // Bit `count` stands for "matched" and has no step to look up.
      if (at >= count) continue;
      const GlobStep& step = glob.steps[at];
      switch (step.token) {
        case GlobToken::star:
        case GlobToken::everything:
          add(states, at + 1);
          break;
        case GlobToken::dirs:
          add(states, at + 1);
          // Skips the dirs_body that read_steps always puts right after dirs, which is the case of
          // no components at all.
          add(states, at + 2);
          break;
        case GlobToken::split:
          for (const std::uint32_t first : glob.splits[step.value]) add(states, first);
          break;
        case GlobToken::jump:
          add(states, step.value);
          break;
        case GlobToken::byte:
        case GlobToken::any:
        case GlobToken::byte_set:
        case GlobToken::dirs_body:
          break;
      }
    }
  }
}

// Reads a class from just after its "[" at `at`; returns the position
// after its "]", or 0 when it is not closed.
std::size_t read_class(std::string_view text, std::size_t at, std::array<std::uint64_t, 4>& set) {
  const bool negated = at < text.size() && (text[at] == '!' || text[at] == '^');
  if (negated) ++at;
  bool first = true;
  // `first` lets a "]" in first place count as a member, so "[]a]" holds "]" and "a"; this also
  // works after "!" or "^".
  while (at < text.size() && (text[at] != ']' || first)) {
    first = false;
    auto low = static_cast<unsigned char>(text[at++]);
    if (low == '\\' && at < text.size()) low = static_cast<unsigned char>(text[at++]);
    // A "-" just before the closing "]" is not a range: "[a-]" holds "a" and "-". For "[a-c]", low
    // is "a", high is "c" and `at` ends on the "]".
    if (at + 1 < text.size() && text[at] == '-' && text[at + 1] != ']') {
      auto high = static_cast<unsigned char>(text[at + 1]);
      at += 2;
      if (high == '\\' && at < text.size()) high = static_cast<unsigned char>(text[at++]);
      // The counter is wider than a byte so that the loop ends when high is 255. A range whose low
      // end is above its high end adds nothing.
      for (unsigned c = low; c <= high; ++c) set_byte(set, static_cast<unsigned char>(c));
    } else {
      set_byte(set, low);
    }
  }
  if (at >= text.size()) return 0;
  // Flipping comes before the separator is cleared; in the other order "[!a]" would match "/".
  if (negated) {
    for (std::uint64_t& word : set) word = ~word;
  }
  // A class never matches the separator.
  set['/' / 64] &= ~(std::uint64_t{1} << ('/' % 64));
  return at + 1;
}

// A "/" that ends the glob, and is not escaped.
bool ends_with_separator(std::string_view text) {
  if (text.empty() || text.back() != '/') return false;
  std::size_t escapes = 0;
  // Counts the backslashes just before the final "/". An odd number means the last one escapes it:
  // "a\/" gives 1 and false, "a\\/" gives 2 and true.
  for (std::size_t at = text.size() - 1; at > 0 && text[at - 1] == '\\'; --at) ++escapes;
  return escapes % 2 == 0;
}

bool holds_separator(std::string_view text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '\\') {
      ++at;
    } else if (text[at] == '/') {
      return true;
    }
  }
  return false;
}

// A "{" whose "}" has not been read yet. `jumps` lists the jump steps whose target is still
// unknown, and `component_start` is the state at the "{", restored for each alternative.
struct OpenGroup {
  std::uint32_t split;  // its entry in Glob::splits
  std::vector<std::uint32_t> jumps;
  bool component_start;
};

GlobError read_steps(std::string_view text, Glob& glob) {
  std::vector<OpenGroup> groups;
  bool component_start = true;  // at the start of the path or after a "/"
  auto push = [&glob](GlobToken token, std::uint32_t value = 0) {
    glob.steps.push_back({token, value});
  };
  std::size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (c == '\\') {
      if (at + 1 == text.size()) return GlobError::trailing_escape;
      push(GlobToken::byte, static_cast<unsigned char>(text[at + 1]));
      component_start = text[at + 1] == '/';
      at += 2;
    } else if (c == '*') {
      std::size_t end = at;
      while (end < text.size() && text[end] == '*') ++end;
      // Only a "**" that fills a whole component crosses "/"; "a**" or "**b" falls through to a
      // plain star.
      const bool whole =
          end - at >= 2 && component_start && (end == text.size() || text[end] == '/');
      if (whole && end < text.size()) {
        push(GlobToken::dirs);  // "**/": none or more components
        push(GlobToken::dirs_body);
        at = end + 1;
        continue;
      }
      if (whole && glob.steps.empty()) {
        push(GlobToken::everything);  // "**" alone
      } else if (whole) {
        push(GlobToken::dirs);  // "a/**": everything under a, as "a/**/*"
        push(GlobToken::dirs_body);
        push(GlobToken::star);
      } else if (glob.steps.empty() || glob.steps.back().token != GlobToken::star) {
        push(GlobToken::star);
      }
      component_start = false;
      at = end;
    } else if (c == '?') {
      push(GlobToken::any);
      component_start = false;
      ++at;
    } else if (c == '[') {
      std::array<std::uint64_t, 4> set{};
      const std::size_t end = read_class(text, at + 1, set);
      if (end == 0) return GlobError::unclosed_class;
      push(GlobToken::byte_set, static_cast<std::uint32_t>(glob.sets.size()));
      glob.sets.push_back(set);
      component_start = false;
      at = end;
    } else if (c == '{') {
      // "{a,bc}d" becomes split, a, jump to 5, b, c, d, at steps 0 to 5, with first steps {1, 3}.
      // The last alternative needs no jump, since it runs straight on into what follows.
      const auto split = static_cast<std::uint32_t>(glob.splits.size());
      push(GlobToken::split, split);
      glob.splits.push_back({static_cast<std::uint32_t>(glob.steps.size())});
      groups.push_back({split, {}, component_start});
      // Outside a group a "," is an ordinary byte and reaches the last branch.
      ++at;
    } else if (c == ',' && !groups.empty()) {
      OpenGroup& group = groups.back();
      group.jumps.push_back(static_cast<std::uint32_t>(glob.steps.size()));
      push(GlobToken::jump);
      glob.splits[group.split].push_back(static_cast<std::uint32_t>(glob.steps.size()));
      component_start = group.component_start;
      ++at;
    } else if (c == '}' && !groups.empty()) {
      const auto join = static_cast<std::uint32_t>(glob.steps.size());
      // The step after the group is known only now, so the jumps are filled in here.
      for (const std::uint32_t jump : groups.back().jumps) glob.steps[jump].value = join;
      groups.pop_back();
      component_start = false;
      ++at;
    } else {
      push(GlobToken::byte, static_cast<unsigned char>(c));
      component_start = c == '/';
      ++at;
    }
  }
  return groups.empty() ? GlobError::none : GlobError::unclosed_group;
}

}  // namespace

// On an error `glob` may be left partly filled. `text` must not view `glob.text`, which is reset
// before `text` is read.
GlobError compile_glob(std::string_view text, Glob& glob) {
  glob = Glob{};
  // This limit is what keeps every step number within the fixed size of States.
  if (text.size() > MAX_GLOB_LENGTH) return GlobError::too_long;
  glob.text.assign(text);
  std::string_view rest = text;
  if (rest.starts_with('!')) {
    glob.exclude = true;
    rest.remove_prefix(1);
  }
  // A leading "/" anchors the glob to the root, and is not matched.
  const bool anchored = rest.starts_with('/');
  if (anchored) rest.remove_prefix(1);
  // Removed before the search for separators below, so that "build/" still counts as a base-name
  // glob.
  if (ends_with_separator(rest)) {
    glob.directories_only = true;
    rest.remove_suffix(1);
  }
  if (rest.empty()) return GlobError::empty;
  // `anchored` has to be asked as well, because the "/" of "/a.c" is already gone from `rest`.
  glob.base_name = !anchored && !holds_separator(rest);
  return read_steps(rest, glob);
}

bool glob_matches(const Glob& glob, std::string_view path) {
  const std::size_t count = glob.steps.size();
  States states{};
  add(states, 0);
  close(glob, states);
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    States next{};
    bool any = false;
    for (std::size_t w = 0; w <= count / 64; ++w) {
      for (std::uint64_t bits = states[w]; bits != 0; bits &= bits - 1) {
        const std::size_t at = w * 64 + static_cast<unsigned>(std::countr_zero(bits));
        // A match that is already complete cannot take another byte, so a glob that fits only the
        // start of the path fails.
        if (at >= count) continue;
        const GlobStep& step = glob.steps[at];
        // One past the "matched" bit, so the test below can tell "no move" from reaching `count`.
        std::size_t to = count + 1;  // none
        switch (step.token) {
          case GlobToken::byte:
            if (byte == step.value) to = at + 1;
            break;
          case GlobToken::any:
            if (byte != '/') to = at + 1;
            break;
          case GlobToken::byte_set:
            if (in_set(glob.sets[step.value], byte)) to = at + 1;
            break;
          case GlobToken::star:
            if (byte != '/') to = at;
            break;
          case GlobToken::everything:
            to = at;
            break;
          case GlobToken::dirs_body:
            // The only move to an earlier step. It uses up a "/", and close then offers both
            // another component and the step after the pair.
            to = byte == '/' ? at - 1 : at;
            break;
          // These take no byte themselves; close has already added the steps they lead to.
          case GlobToken::dirs:
          case GlobToken::split:
          case GlobToken::jump:
            break;
        }
        if (to <= count) {
          add(next, to);
          any = true;
        }
      }
    }
    // With no step left, no later byte can bring the match back.
    if (!any) return false;
    close(glob, next);
    states = next;
  }
  return has(states, count);
}

// Keeps the three flags in step with the list, so globs should be added through here. The flags
// are read before the glob is moved from.
void add_glob(GlobSet& set, Glob glob) {
  set.any_include = set.any_include || !glob.exclude;
  set.any_exclude = set.any_exclude || glob.exclude;
  set.any_path = set.any_path || !glob.base_name;
  set.globs.push_back(std::move(glob));
}

bool glob_leaves_out(const GlobSet& set, std::string_view path, std::string_view name,
                     bool directory) {
  // Runs from the last glob to the first, so the first hit decides. With "*.c" then "!a.c", "a.c"
  // is left out, "b.c" is kept, and "d.txt" matches neither and is left out by the final line.
  for (auto glob = set.globs.rbegin(); glob != set.globs.rend(); ++glob) {
    if (glob->directories_only && !directory) continue;
    if (glob_matches(*glob, glob->base_name ? name : path)) return glob->exclude;
  }
  return !directory && set.any_include;
}

}  // namespace dapt::walk
