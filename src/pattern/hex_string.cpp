#include "pattern/hex_string.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cinttypes>
#include <cstdio>

namespace dapt {
namespace {

// Groups of alternatives, at most: with the positions and jumps they fill
// the item row.
constexpr int HEX_GROUPS = HEX_ITEMS - HEX_POSITIONS - HEX_JUMPS;
// Jump widths are read up to this and kept there: far beyond any match.
constexpr std::int64_t NUMBER_CEILING = 1'000'000'000'000;

// Blanks and line breaks: a hex string pasted from a rule spans lines.
constexpr bool is_space(char c) {
  return is_blank(c) || c == '\n' || c == '\r';
}

// A hex digit or "?": one half of a byte token.
constexpr bool is_nibble(char c) {
  return c == '?' || hex_value(c) >= 0;
}

std::int64_t add_capped(std::int64_t a, std::int64_t b) {
  return std::min(a + b, HEX_UNBOUNDED);
}

// The set of a byte token: each half a digit or "?" (any nibble).
ByteSet token_set(char high, char low) {
  ByteSet set{};
  const int h = hex_value(high);
  const int l = hex_value(low);
  for (int top = h < 0 ? 0 : h; top <= (h < 0 ? 15 : h); ++top) {
    for (int bottom = l < 0 ? 0 : l; bottom <= (l < 0 ? 15 : l); ++bottom) {
      const int b = top << 4 | bottom;
      set[static_cast<std::size_t>(b >> 6)] |= std::uint64_t{1} << (b & 63);
    }
  }
  return set;
}

ByteSet single_set(std::uint8_t byte) {
  ByteSet set{};
  set[byte >> 6] |= std::uint64_t{1} << (byte & 63);
  return set;
}

struct Frame {
  int group = 0;       // the group's item
  int outer_last = 0;  // the last item of the enclosing branch before the group
  std::size_t at = 0;  // its "("
};

// What follows a text's closing quote: its modifiers, and where the
// sequence goes on.
struct TextModifiers {
  bool wide = false;
  bool nocase = false;
  std::size_t after = 0;
};

struct Parser {
  std::string_view text;
  std::size_t end = 0;                         // parsing stops here (before a closing "}")
  std::size_t brace = std::string_view::npos;  // the opening "{", if any
  std::size_t i = 0;
  HexString* out = nullptr;
  HexParseResult result;
  // Per item, while reading: the group it is in (-1: none), the item after
  // it in its branch (-1: none yet), and whether it begins its branch.
  std::vector<int> parent;
  std::vector<int> branch_next;
  std::vector<bool> begins_branch;
  // Per item: where its text starts, and for a jump whether it has no most.
  std::vector<std::size_t> item_at;
  std::vector<bool> unbounded;
  std::vector<Frame> frames;  // the groups open, innermost last
  int depth = 0;
  int last = -1;  // the last item of the branch being read
  int group_count = 0;
  int first_top_kind = -1;  // kind of the first item of the sequence
  std::size_t last_top_at = 0;
  bool last_top_is_jump = false;

  bool fail(HexError error, std::size_t at, std::string_view shown) {
    result.error = error;
    result.at = at + 1;
    const std::size_t size = std::min(shown.size(), result.shown.size() - 1);
    std::copy_n(shown.data(), size, result.shown.data());
    result.shown[size] = '\0';
    return false;
  }

  // The character at `at` for a message: a whole UTF-8 sequence when it
  // starts one.
  std::string_view character_at(std::size_t at) const {
    std::size_t size = 1;
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0xC0) {
      while (at + size < text.size() && size < 4 &&
             (static_cast<unsigned char>(text[at + size]) & 0xC0) == 0x80) {
        ++size;
      }
    }
    return text.substr(at, size);
  }

  bool add_item(HexItemKind kind, std::size_t at, int& index) {
    if (out->item_count == HEX_ITEMS) {
      return fail(HexError::too_many_positions, at, character_at(at));
    }
    index = out->item_count++;
    HexItem& item = out->items.emplace_back();
    item.kind = kind;
    item.top = depth == 0;
    parent.push_back(depth == 0 ? -1 : frames.back().group);
    branch_next.push_back(-1);
    begins_branch.push_back(last < 0);
    item_at.push_back(at);
    unbounded.push_back(false);
    if (last >= 0) branch_next[static_cast<std::size_t>(last)] = index;
    last = index;
    if (depth == 0) {
      if (first_top_kind < 0) first_top_kind = static_cast<int>(kind);
      last_top_at = at;
      last_top_is_jump = kind == HexItemKind::jump;
      if (index == 0 && kind == HexItemKind::jump) return fail(HexError::first_jump, at, "[");
    }
    return true;
  }

  bool add_byte(const ByteSet& set, std::size_t at, std::string_view shown) {
    if (out->position_count == HEX_POSITIONS) {
      return fail(HexError::too_many_positions, at, shown);
    }
    int index = 0;
    if (!add_item(HexItemKind::byte, at, index)) return false;
    out->items[static_cast<std::size_t>(index)].set = out->position_count++;
    out->sets.push_back(set);
    return true;
  }

  // A byte token at i: HH, H?, ?H or ??, after an optional "~".
  bool read_byte() {
    const std::size_t at = i;
    const bool negated = text[i] == '~';
    const std::size_t from = negated ? i + 1 : i;
    const bool whole = from + 1 < end && is_nibble(text[from]) && is_nibble(text[from + 1]);
    if (!whole) {
      if (negated && (from >= end || !is_nibble(text[from]))) {
        return fail(HexError::negation_alone, at, "~");
      }
      return fail(HexError::half_byte, from, text.substr(from, 1));
    }
    const char high = text[from];
    const char low = text[from + 1];
    ByteSet set = token_set(high, low);
    if (negated) {
      if (high == '?' && low == '?') return fail(HexError::negation_any, at, "~??");
      for (std::uint64_t& word : set) word = ~word;
    }
    i = from + 2;
    return add_byte(set, at, text.substr(at, i - at));
  }

  // Blanks, line breaks and comments from i on: "//" to the end of its
  // line, "/*" to its "*/". False (reported) for a "/*" without its end.
  bool skip_space() {
    while (i < end) {
      if (is_space(text[i])) {
        ++i;
      } else if (text[i] == '/' && i + 1 < end && text[i + 1] == '/') {
        while (i < end && text[i] != '\n') ++i;
        // The comment runs to the end of its line, over the closing "}".
        if (i == end && brace != std::string_view::npos) {
          return fail(HexError::not_closed, brace, "{");
        }
      } else if (text[i] == '/' && i + 1 < end && text[i + 1] == '*') {
        const std::size_t close = text.substr(0, end).find("*/", i + 2);
        if (close == std::string_view::npos) return fail(HexError::not_closed, i, "/*");
        i = close + 2;
      } else {
        break;
      }
    }
    return true;
  }

  // Decimal digits at i, blanks around them skipped; false when there are
  // none.
  bool read_number(std::int64_t& value) {
    while (i < end && is_space(text[i])) ++i;
    if (i >= end || text[i] < '0' || text[i] > '9') return false;
    value = 0;
    for (; i < end && text[i] >= '0' && text[i] <= '9'; ++i) {
      value = std::min(value * 10 + (text[i] - '0'), NUMBER_CEILING);
    }
    while (i < end && is_space(text[i])) ++i;
    return true;
  }

  // [n], [n-m], [n-] or [-].
  bool read_jump() {
    const std::size_t at = i++;
    std::int64_t lo = 0;
    std::int64_t hi = 0;
    const bool has_lo = read_number(lo);
    bool ranged = false;
    bool has_hi = false;
    if (i < end && text[i] == '-') {
      ranged = true;
      ++i;
      has_hi = read_number(hi);
      while (i < end && is_space(text[i])) ++i;
    }
    if (i >= end) return fail(HexError::not_closed, at, "[");
    if (text[i] != ']' || (!has_lo && (!ranged || has_hi))) {
      return fail(HexError::bad_jump, at, "[");
    }
    ++i;
    if (!ranged) hi = lo;
    if (ranged && !has_hi) hi = HEX_UNBOUNDED;
    if (ranged && has_hi && lo > hi) {
      result.lo = lo;
      result.hi = hi;
      return fail(HexError::jump_order, at, "[");
    }
    hi = std::min(hi, HEX_UNBOUNDED);
    if (out->jump_count == HEX_JUMPS) return fail(HexError::too_many_jumps, at, "[");
    ++out->jump_count;
    int index = 0;
    if (!add_item(HexItemKind::jump, at, index)) return false;
    out->items[static_cast<std::size_t>(index)].lo = lo;
    out->items[static_cast<std::size_t>(index)].hi = hi;
    unbounded[static_cast<std::size_t>(index)] = ranged && !has_hi;
    return true;
  }

  // The modifiers after the text that begins at `at`: "w" (UTF-16LE),
  // "i" (ASCII letters in either case), both in either order, or none.
  // The text is passed over as read_text reads it; an open text has none.
  TextModifiers text_modifiers(std::size_t at) const {
    TextModifiers modifiers;
    std::size_t k = at + 1;
    while (k < end && text[k] != '"') k += text[k] == '\\' ? 2 : 1;
    if (k >= end) return modifiers;
    for (++k; k < end; ++k) {
      if (text[k] == 'w' && !modifiers.wide) {
        modifiers.wide = true;
      } else if (text[k] == 'i' && !modifiers.nocase) {
        modifiers.nocase = true;
      } else {
        break;
      }
    }
    modifiers.after = k;
    return modifiers;
  }

  // One byte of a text, as its modifiers make it: both cases of a letter,
  // and a 00 byte after it when wide.
  bool add_text_byte(std::uint8_t byte, const TextModifiers& modifiers, std::size_t at,
                     std::string_view shown) {
    ByteSet set = single_set(byte);
    const auto lower = static_cast<std::uint8_t>(byte | 0x20);
    if (modifiers.nocase && lower >= 'a' && lower <= 'z') {
      set = single_set(lower);
      set[(lower & 0xDF) >> 6] |= std::uint64_t{1} << ((lower & 0xDF) & 63);
    }
    if (!add_byte(set, at, shown)) return false;
    return !modifiers.wide || add_byte(single_set(0), at, shown);
  }

  // "text" with the escapes \" \\ \xHH \n \r \t, and its modifiers.
  bool read_text() {
    const std::size_t at = i++;
    const TextModifiers modifiers = text_modifiers(at);
    for (;;) {
      if (i >= end) return fail(HexError::text_not_closed, at, "\"");
      const char c = text[i];
      if (c == '"') {
        i = modifiers.after;
        return true;
      }
      std::uint8_t byte = static_cast<std::uint8_t>(c);
      const std::size_t byte_at = i;
      if (c == '\\') {
        const char e = i + 1 < end ? text[i + 1] : '\0';
        std::size_t size = 2;
        if (e == '"' || e == '\\') {
          byte = static_cast<std::uint8_t>(e);
        } else if (e == 'n') {
          byte = '\n';
        } else if (e == 'r') {
          byte = '\r';
        } else if (e == 't') {
          byte = '\t';
        } else if (e == 'x' && i + 3 < end && hex_value(text[i + 2]) >= 0 &&
                   hex_value(text[i + 3]) >= 0) {
          byte = static_cast<std::uint8_t>(hex_value(text[i + 2]) * 16 + hex_value(text[i + 3]));
          size = 4;
        } else {
          const std::size_t shown = std::min<std::size_t>(e == 'x' ? 4 : 2, end - i);
          return fail(HexError::bad_escape, i, text.substr(i, shown));
        }
        i += size;
      } else {
        ++i;
      }
      if (!add_text_byte(byte, modifiers, byte_at, text.substr(byte_at, i - byte_at))) {
        return false;
      }
    }
  }

  bool open_group() {
    if (group_count == HEX_GROUPS) return fail(HexError::too_many_groups, i, "(");
    int index = 0;
    if (!add_item(HexItemKind::group, i, index)) return false;
    ++group_count;
    ++depth;
    frames.push_back(Frame{index, index, i});
    last = -1;
    ++i;
    return true;
  }

  bool next_branch() {
    if (depth == 0) return fail(HexError::stray, i, "|");
    if (last < 0) return fail(HexError::empty_branch, i, "|");
    last = -1;
    ++i;
    return true;
  }

  bool close_group() {
    if (depth == 0) return fail(HexError::no_opening, i, ")");
    if (last < 0) return fail(HexError::empty_branch, i, ")");
    --depth;
    last = frames.back().outer_last;
    frames.pop_back();
    ++i;
    return true;
  }

  bool read_all() {
    for (;;) {
      if (!skip_space()) return false;
      if (i >= end) break;
      const char c = text[i];
      if (c == '~' || is_nibble(c)) {
        if (!read_byte()) return false;
      } else if (c == '[') {
        if (!read_jump()) return false;
      } else if (c == '"') {
        if (!read_text()) return false;
      } else if (c == '(') {
        if (!open_group()) return false;
      } else if (c == '|') {
        if (!next_branch()) return false;
      } else if (c == ')') {
        if (!close_group()) return false;
      } else {
        return fail(HexError::stray, i, character_at(i));
      }
    }
    if (depth > 0) return fail(HexError::not_closed, frames.back().at, "(");
    if (out->item_count == 0) return fail(HexError::empty, 0, "");
    if (last_top_is_jump) return fail(HexError::last_jump, last_top_at, "[");
    return true;
  }
};

// Branch lists, lengths and the item after each item, from what the
// parser recorded.
void link_items(const Parser& parser, HexString& out) {
  const auto count = static_cast<std::size_t>(out.item_count);
  // Each group's branches, counted, then listed in order, the groups' lists
  // one after another.
  for (std::size_t k = 0; k < count; ++k) {
    if (parser.parent[k] >= 0 && parser.begins_branch[k]) {
      ++out.items[static_cast<std::size_t>(parser.parent[k])].branches;
    }
  }
  for (std::size_t g = 0; g < count; ++g) {
    HexItem& group = out.items[g];
    if (group.kind != HexItemKind::group) continue;
    group.first_branch = out.branch_count;
    out.branch_count += group.branches;
    group.branches = 0;
  }
  out.branch_firsts.assign(static_cast<std::size_t>(out.branch_count), 0);
  for (std::size_t k = 0; k < count; ++k) {
    if (parser.parent[k] < 0 || !parser.begins_branch[k]) continue;
    HexItem& group = out.items[static_cast<std::size_t>(parser.parent[k])];
    const auto at =
        static_cast<std::size_t>(group.first_branch) + static_cast<std::size_t>(group.branches++);
    out.branch_firsts[at] = static_cast<int>(k);
  }
  // Lengths from the back: a group's branches come after it.
  for (std::size_t k = count; k-- > 0;) {
    HexItem& item = out.items[k];
    std::int64_t least = 1;
    std::int64_t most = 1;
    if (item.kind == HexItemKind::jump) {
      least = std::min(item.lo, HEX_UNBOUNDED);
      most = item.hi;
    } else if (item.kind == HexItemKind::group) {
      least = HEX_UNBOUNDED;
      most = 0;
      for (int b = 0; b < item.branches; ++b) {
        const HexItem& first = out.items[static_cast<std::size_t>(branch_first(out, item, b))];
        least = std::min(least, first.rest_least);
        most = std::max(most, first.rest_most);
      }
    }
    const int after = parser.branch_next[k];
    if (after >= 0) {
      least = add_capped(least, out.items[static_cast<std::size_t>(after)].rest_least);
      most = add_capped(most, out.items[static_cast<std::size_t>(after)].rest_most);
    }
    item.rest_least = least;
    item.rest_most = most;
  }
  // Next items from the front: a group's own next is known before its
  // branches are reached.
  for (std::size_t k = 0; k < count; ++k) {
    const int after = parser.branch_next[k];
    const int group = parser.parent[k];
    out.items[k].next = after >= 0  ? after
                        : group < 0 ? HEX_END
                                    : out.items[static_cast<std::size_t>(group)].next;
  }
  out.least = out.items[0].rest_least;
  out.most = out.items[0].rest_most;
}

// The most bytes a match covers with every unbounded jump at its least:
// what the jumps as written allow. Computed as the lengths in link_items.
std::int64_t most_as_written(const Parser& parser, const HexString& out) {
  const auto count = static_cast<std::size_t>(out.item_count);
  std::array<std::int64_t, HEX_ITEMS> rest{};
  for (std::size_t k = count; k-- > 0;) {
    const HexItem& item = out.items[k];
    std::int64_t most = 1;
    if (item.kind == HexItemKind::jump) {
      most = parser.unbounded[k] ? std::min(item.lo, HEX_UNBOUNDED) : item.hi;
    } else if (item.kind == HexItemKind::group) {
      most = 0;
      for (int b = 0; b < item.branches; ++b) {
        most = std::max(most, rest[static_cast<std::size_t>(branch_first(out, item, b))]);
      }
    }
    const int after = parser.branch_next[k];
    if (after >= 0) most = add_capped(most, rest[static_cast<std::size_t>(after)]);
    rest[k] = most;
  }
  return rest[0];
}

// Refuses a sequence whose every match is longer than a match may be,
// naming the jump (or group) of the sequence itself that takes the most
// bytes at its least; otherwise notes whether matches may be cut at the
// limit. False when refused.
bool check_match_limit(Parser& parser, const HexString& out) {
  if (out.least <= HEX_MATCH_LIMIT) {
    parser.result.limited = most_as_written(parser, out) > HEX_MATCH_LIMIT;
    return true;
  }
  std::size_t widest = 0;
  std::int64_t widest_least = -1;
  for (std::size_t k = 0; k < static_cast<std::size_t>(out.item_count); ++k) {
    const HexItem& item = out.items[k];
    if (!item.top || item.kind == HexItemKind::byte) continue;
    std::int64_t least = std::min(item.lo, HEX_UNBOUNDED);
    if (item.kind == HexItemKind::group) {
      least = HEX_UNBOUNDED;
      for (int b = 0; b < item.branches; ++b) {
        least = std::min(
            least, out.items[static_cast<std::size_t>(branch_first(out, item, b))].rest_least);
      }
    }
    if (least > widest_least) {
      widest = k;
      widest_least = least;
    }
  }
  if (widest_least < 0) return parser.fail(HexError::too_long, 0, "");
  const std::size_t at = parser.item_at[widest];
  if (out.items[widest].kind == HexItemKind::group) {
    return parser.fail(HexError::too_long, at, "(");
  }
  // The jump as written, blanks left out; one too long to show loses its
  // end, marked.
  constexpr std::string_view CUT = "...]";
  std::array<char, 32> shown{};
  std::size_t size = 0;
  for (std::size_t i = at; i < parser.end && size < shown.size(); ++i) {
    if (!is_space(parser.text[i])) shown[size++] = parser.text[i];
    if (parser.text[i] == ']') break;
  }
  if (size == shown.size()) {
    size = shown.size() - 1 - CUT.size();
    size += CUT.copy(shown.data() + size, CUT.size());
  }
  return parser.fail(HexError::too_long, at, std::string_view(shown.data(), size));
}

// The bytes a group of alternatives can match when every way to read it
// takes exactly one byte (its branches are single bytes, [1], nested such
// groups and [0]): false for any other group.
bool single_byte_group(const HexString& out, const HexItem& group, ByteSet& set) {
  for (int b = 0; b < group.branches; ++b) {
    const int first = branch_first(out, group, b);
    if (out.items[static_cast<std::size_t>(first)].rest_least != 1 ||
        out.items[static_cast<std::size_t>(first)].rest_most != 1) {
      return false;
    }
    for (int k = first; k != group.next && k != HEX_END;) {
      const HexItem& item = out.items[static_cast<std::size_t>(k)];
      if (item.kind == HexItemKind::byte) {
        const ByteSet& own = out.sets[static_cast<std::size_t>(item.set)];
        for (std::size_t w = 0; w < set.size(); ++w) set[w] |= own[w];
      } else if (item.kind == HexItemKind::jump) {
        if (item.lo == 1) set.fill(~std::uint64_t{0});
      } else if (!single_byte_group(out, item, set)) {
        return false;
      }
      k = item.next;
    }
  }
  return true;
}

// The bytes every way through `group` takes, or -1 when its branches
// differ in length.
std::int64_t group_length(const HexString& out, const HexItem& group) {
  const std::int64_t length =
      out.items[static_cast<std::size_t>(branch_first(out, group, 0))].rest_least;
  for (int b = 0; b < group.branches; ++b) {
    const HexItem& first = out.items[static_cast<std::size_t>(branch_first(out, group, b))];
    if (first.rest_least != length || first.rest_most != length) return -1;
  }
  return length;
}

// Adds to unions[at ..] the bytes the items from `item` up to `stop` allow
// at each place, over every way through them (all of one length).
void union_sets(const HexString& out, int item, int stop, ByteSet* unions, std::int64_t at) {
  while (item != stop) {
    const HexItem& it = out.items[static_cast<std::size_t>(item)];
    if (it.kind == HexItemKind::byte) {
      const ByteSet& own = out.sets[static_cast<std::size_t>(it.set)];
      for (std::size_t w = 0; w < own.size(); ++w) unions[at][w] |= own[w];
      ++at;
    } else if (it.kind == HexItemKind::jump) {
      for (std::int64_t k = 0; k < it.lo; ++k) unions[at + k].fill(~std::uint64_t{0});
      at += it.lo;
    } else {
      for (int b = 0; b < it.branches; ++b)
        union_sets(out, branch_first(out, it, b), it.next, unions, at);
      at += out.items[static_cast<std::size_t>(branch_first(out, it, 0))].rest_least;
    }
    item = it.next;
  }
}

// Item numbers fit the checks' 16 bits (add_check refuses a group whose
// items do not fit the checks).
static_assert(HEX_ITEMS <= INT16_MAX && MAX_CHECKS * 2 >= PATTERN_CAPACITY);

// Copies the top-level group `g` of `length` bytes, whose pattern elements
// start at `element`, into the checks; false when they are full.
bool add_check(const HexString& out, int g, std::int64_t length, int element,
               AlternativeChecks& checks) {
  const HexItem& group = out.items[static_cast<std::size_t>(g)];
  const int end = group.next == HEX_END ? out.item_count : group.next;
  const int base = checks.item_count - g;
  if (checks.check_count == MAX_CHECKS || checks.item_count + (end - g) > CHECK_ITEMS) {
    return false;
  }
  checks.checks[static_cast<std::size_t>(checks.check_count++)] = {
      static_cast<std::int16_t>(element), static_cast<std::int16_t>(length),
      static_cast<std::int16_t>(checks.item_count)};
  for (int k = g; k < end; ++k) {
    const HexItem& item = out.items[static_cast<std::size_t>(k)];
    CheckItem& copy = checks.items[static_cast<std::size_t>(checks.item_count++)];
    copy = CheckItem{};
    copy.next = item.next == group.next ? CHECK_STOP : static_cast<std::int16_t>(item.next + base);
    if (item.kind == HexItemKind::byte) {
      copy.kind = CheckItemKind::byte;
      copy.value = static_cast<std::int16_t>(checks.set_count);
      checks.sets[static_cast<std::size_t>(checks.set_count++)] =
          out.sets[static_cast<std::size_t>(item.set)];
    } else if (item.kind == HexItemKind::jump) {
      copy.kind = CheckItemKind::skip;
      copy.value = static_cast<std::int16_t>(item.lo);
    } else {
      copy.kind = CheckItemKind::group;
      copy.first = static_cast<std::int16_t>(checks.branch_count);
      copy.count = static_cast<std::int16_t>(item.branches);
      for (int b = 0; b < item.branches; ++b) {
        checks.branch_firsts[static_cast<std::size_t>(checks.branch_count++)] =
            static_cast<std::int16_t>(branch_first(out, item, b) + base);
      }
    }
  }
  return true;
}

// The plain pattern, when the sequence has one: bytes as literals (or, for
// nibbles, negations, the values 2A and 3F and alternatives of single
// bytes, as classes), "??", fixed jumps as "??" runs, and variable jumps
// as groups, either one of them or only unbounded ones (a group's window
// is shared by the whole match, so it can bound a single jump only). The
// nearest fit of each part is then the shortest match. Alternatives of
// one length L > 1 become L elements, each a class of the bytes the
// branches allow there (never ANY_BYTE, so that they stay in their
// stretch), with a check of the whole group.
void make_plain(HexString& out) {
  if (!out.plain_form) out.plain_form = std::make_unique<HexPlainForm>();
  *out.plain_form = HexPlainForm{};
  int variable = 0;
  int bounded = 0;
  for (int k = 0; k < out.item_count; ++k) {
    const HexItem& item = out.items[static_cast<std::size_t>(k)];
    if (item.kind == HexItemKind::jump && item.lo != item.hi) {
      ++variable;
      if (item.hi < HEX_UNBOUNDED) ++bounded;
    }
  }
  if (variable > 1 && bounded > 0) return;
  CompiledPattern& pattern = out.plain_form->pattern;
  pattern = CompiledPattern{};
  AlternativeChecks& checks = out.plain_form->checks;
  checks.check_count = 0;
  checks.item_count = 0;
  checks.branch_count = 0;
  checks.set_count = 0;
  ByteSet any{};
  any.fill(~std::uint64_t{0});
  auto put = [&pattern](std::uint8_t element) {
    if (pattern.element_count == PATTERN_CAPACITY) return false;
    pattern.elements[static_cast<std::size_t>(pattern.element_count++)] = element;
    return true;
  };
  // A byte position: ANY_BYTE (unless `keep_class`), a literal, or a class
  // (kept once).
  auto put_set = [&](const ByteSet& set, bool keep_class = false) {
    if (set == any && !keep_class) return put(ANY_BYTE);
    int value = -1;
    int count = 0;
    for (std::size_t w = 0; w < set.size(); ++w) {
      count += std::popcount(set[w]);
      if (set[w] != 0 && value == -1) value = static_cast<int>(64 * w) + std::countr_zero(set[w]);
    }
    if (count != 1) value = -2;
    if (value >= 0 && value != ANY_BYTE && value != ANY_GROUP) {
      return put(static_cast<std::uint8_t>(value));
    }
    if (!put(ANY_BYTE)) return false;
    int c = 0;
    while (c < pattern.class_count && pattern.classes[static_cast<std::size_t>(c)] != set) ++c;
    if (c == pattern.class_count)
      pattern.classes[static_cast<std::size_t>(pattern.class_count++)] = set;
    pattern.class_of[static_cast<std::size_t>(pattern.element_count - 1)] =
        static_cast<std::uint16_t>(c + 1);
    return true;
  };
  int& max_group = out.plain_form->max_group;
  max_group = 0;
  // The plain matcher lets a group followed only by "??" take the whole
  // window, so the last group needs another byte position after it.
  bool literal_after_group = true;
  for (int k = 0; k < out.item_count; ++k) {
    const HexItem& item = out.items[static_cast<std::size_t>(k)];
    if (!item.top) continue;
    if (item.kind == HexItemKind::group) {
      ByteSet set{};
      if (single_byte_group(out, item, set)) {
        if (!put_set(set)) return;
        if (set != any) literal_after_group = true;
        continue;
      }
      const std::int64_t length = group_length(out, item);
      if (length < 0 || pattern.element_count + length > PATTERN_CAPACITY) return;
      std::array<ByteSet, PATTERN_CAPACITY> unions{};
      for (int b = 0; b < item.branches; ++b) {
        union_sets(out, branch_first(out, item, b), item.next, unions.data(), 0);
      }
      if (length > 0 && !add_check(out, k, length, pattern.element_count, checks)) return;
      for (std::int64_t i = 0; i < length; ++i) {
        if (!put_set(unions[static_cast<std::size_t>(i)], true)) return;
      }
      if (length > 0) literal_after_group = true;
      continue;
    }
    if (item.kind == HexItemKind::byte) {
      const ByteSet& set = out.sets[static_cast<std::size_t>(item.set)];
      if (!put_set(set)) return;
      if (set != any) literal_after_group = true;
      continue;
    }
    if (item.lo > PATTERN_CAPACITY) return;
    for (std::int64_t n = 0; n < item.lo; ++n) {
      if (!put(ANY_BYTE)) return;
    }
    if (item.lo == item.hi) continue;
    if (!put(ANY_GROUP)) return;
    ++pattern.star_count;
    literal_after_group = false;
    // W = max_group * groups + elements: the jump's most for a single
    // bounded one, the whole buffer for unbounded ones.
    max_group = item.hi < HEX_UNBOUNDED ? static_cast<int>(item.hi - item.lo - 1)
                                        : static_cast<int>(HEX_MATCH_LIMIT);
  }
  out.plain = literal_after_group;
}

}  // namespace

HexString& HexString::operator=(const HexString& other) {
  if (this == &other) return *this;
  id = other.id;
  items = other.items;
  item_count = other.item_count;
  sets = other.sets;
  position_count = other.position_count;
  jump_count = other.jump_count;
  branch_firsts = other.branch_firsts;
  branch_count = other.branch_count;
  least = other.least;
  most = other.most;
  plain = other.plain;
  plain_form.reset();
  if (other.plain_form) plain_form = std::make_unique<HexPlainForm>(*other.plain_form);
  return *this;
}

namespace {

// Blanks, line breaks and comments from `at` to the end, and nothing else.
bool only_blanks_and_comments(std::string_view text, std::size_t at) {
  while (at < text.size()) {
    if (is_space(text[at])) {
      ++at;
    } else if (text.substr(at, 2) == "//") {
      at = text.find('\n', at);
      if (at == std::string_view::npos) return true;
    } else if (text.substr(at, 2) == "/*") {
      const std::size_t close = text.find("*/", at + 2);
      if (close == std::string_view::npos) return false;
      at = close + 2;
    } else {
      return false;
    }
  }
  return true;
}

// The "}" that closes the "{" at `first` when only blanks and comments
// follow it (a "}" in text or in a comment does not count), or npos.
std::size_t brace_before_comments(std::string_view text, std::size_t first) {
  std::size_t at = first + 1;
  while (at < text.size()) {
    const char c = text[at];
    if (c == '"') {
      for (++at; at < text.size() && text[at] != '"'; ++at) {
        if (text[at] == '\\') ++at;
      }
      ++at;
    } else if (text.substr(at, 2) == "//") {
      at = text.find('\n', at);
      if (at == std::string_view::npos) return std::string_view::npos;
    } else if (text.substr(at, 2) == "/*") {
      const std::size_t close = text.find("*/", at + 2);
      if (close == std::string_view::npos) return std::string_view::npos;
      at = close + 2;
    } else if (c == '}' && only_blanks_and_comments(text, at + 1)) {
      return at;
    } else {
      ++at;
    }
  }
  return std::string_view::npos;
}

// After the "{" at `first`, the first "}" outside quoted text and comments
// with more than blanks and comments after it: where the first of that
// more stands, or a "/*" there without its end. False when no "}" stands
// outside quoted text and comments.
struct AfterClose {
  std::size_t at = 0;
  bool comment_open = false;  // a "/*" at `at` without its "*/"
};

bool find_after_close(std::string_view text, std::size_t first, AfterClose& after) {
  HexCloseScan scan;
  scan.at = first + 1;
  if (!find_hex_close(text, scan)) return false;
  std::size_t at = scan.at;
  while (at < text.size()) {
    if (is_space(text[at])) {
      ++at;
    } else if (text.substr(at, 2) == "//") {
      at = text.find('\n', at);
      if (at == std::string_view::npos) return false;
    } else if (text.substr(at, 2) == "/*") {
      const std::size_t close = text.find("*/", at + 2);
      if (close == std::string_view::npos) {
        after = {at, true};
        return true;
      }
      at = close + 2;
    } else {
      after = {at, false};
      return true;
    }
  }
  return false;
}

}  // namespace

HexParseResult parse_hex_string(std::string_view text, HexString& out) {
  static std::atomic<std::uint64_t> strings_read{0};
  out.id = ++strings_read;
  out.items.clear();
  out.item_count = 0;
  out.sets.clear();
  out.position_count = 0;
  out.jump_count = 0;
  out.branch_firsts.clear();
  out.branch_count = 0;
  out.plain = false;
  Parser parser;
  parser.text = text;
  parser.out = &out;
  parser.end = text.size();
  // Every item takes at least one character.
  const std::size_t items = std::min(text.size(), static_cast<std::size_t>(HEX_ITEMS));
  out.items.reserve(items);
  parser.parent.reserve(items);
  parser.branch_next.reserve(items);
  parser.begins_branch.reserve(items);
  // An enclosing "{ ... }": the first character that is not a blank and
  // the last.
  std::size_t first = 0;
  while (first < text.size() && is_space(text[first])) ++first;
  if (first < text.size() && text[first] == '{') {
    // The "}" may be followed by blanks and comments, as in a pasted rule.
    const std::size_t close = brace_before_comments(text, first);
    std::size_t last = close != std::string_view::npos ? close + 1 : text.size();
    while (last > first + 1 && is_space(text[last - 1])) --last;
    if (last == first + 1 || text[last - 1] != '}') {
      // A "}" with more after it: the fault is what follows it.
      AfterClose after;
      if (!find_after_close(text, first, after)) {
        parser.fail(HexError::not_closed, first, "{");
      } else if (after.comment_open) {
        parser.fail(HexError::not_closed, after.at, "/*");
      } else {
        parser.fail(HexError::after_close, after.at, parser.character_at(after.at));
      }
      return parser.result;
    }
    parser.i = first + 1;
    parser.end = last - 1;
    parser.brace = first;
  }
  if (!parser.read_all()) return parser.result;
  link_items(parser, out);
  if (out.least == 0) {
    parser.fail(HexError::zero_length, 0, "");
    return parser.result;
  }
  if (!check_match_limit(parser, out)) return parser.result;
  make_plain(out);
  return parser.result;
}

bool find_hex_close(std::string_view text, HexCloseScan& scan) {
  using In = HexCloseScan::In;
  std::size_t& at = scan.at;
  while (at < text.size()) {
    const char c = text[at];
    // A pair of characters is read only once both are there.
    const bool pair_held = at + 1 < text.size();
    switch (scan.in) {
      case In::code:
        if (c == '}') {
          ++at;
          return true;
        }
        if (c == '"') {
          scan.in = In::text;
        } else if (c == '/' && pair_held && (text[at + 1] == '/' || text[at + 1] == '*')) {
          scan.in = text[at + 1] == '/' ? In::line_comment : In::block_comment;
          ++at;
        }
        break;
      case In::text:
        if (c == '\\') {
          if (!pair_held) return false;
          ++at;
        } else if (c == '"') {
          scan.in = In::code;
        }
        break;
      case In::line_comment:
        if (c == '\n') scan.in = In::code;
        break;
      case In::block_comment:
        if (c == '*') {
          if (!pair_held) return false;
          if (text[at + 1] == '/') {
            scan.in = In::code;
            ++at;
          }
        }
        break;
    }
    ++at;
  }
  return false;
}

}  // namespace dapt
