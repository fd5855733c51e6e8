// The hex-string form of a sequence (option /X): blanks, line breaks and
// comments (// to the end of the line, /* ... */) between tokens, bytes
// with nibble wildcards and negation, jumps of bounded or unbounded width
// (inside alternatives too), alternatives and quoted text (with the
// modifiers w for UTF-16LE and i for ASCII letters in either case), in the
// compiled form the matchers read.
//
// The compiled form is a row of items in the order the text writes them.
// An item is a byte position (a set of byte values), a jump (lo to hi bytes
// of any value) or a group of alternatives, whose branches follow it as
// items of their own. Every item names the item that comes after it
// (`next`): the next item of its own branch, or, for the last item of a
// branch, whatever follows the group; HEX_END after the last item of the
// sequence. A group names the first item of each of its branches.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "pattern/alternative_check.hpp"
#include "pattern/compiled_pattern.hpp"

namespace dapt {

// A match is at most this long, whatever the jumps allow.
inline constexpr std::int64_t HEX_MATCH_LIMIT = 10240;
// Byte positions, at most: as many as a match of the limit holds.
inline constexpr int HEX_POSITIONS = static_cast<int>(HEX_MATCH_LIMIT);
inline constexpr int HEX_JUMPS = 128;  // jumps, at most
// A jump's width beyond this is read as this: no match can use more.
inline constexpr std::int64_t HEX_UNBOUNDED = HEX_MATCH_LIMIT + 1;
// Every group holds at least one byte position or jump, so this bounds them.
inline constexpr int HEX_ITEMS = 2 * (HEX_POSITIONS + HEX_JUMPS);
inline constexpr int HEX_END = -1;

enum class HexItemKind : std::uint8_t { byte, jump, group };

struct HexItem {
  HexItemKind kind = HexItemKind::byte;
  int next = HEX_END;
  // byte: the index of its set in `HexString::sets`. group: its branches'
  // first items are branch_firsts[first_branch, first_branch + branches).
  int set = 0;
  int first_branch = 0;
  int branches = 0;
  // jump: its width; hi is HEX_UNBOUNDED for "no upper bound".
  std::int64_t lo = 0;
  std::int64_t hi = 0;
  // The item itself and everything after it up to the end of its branch
  // (of the sequence at the top): least and most bytes, capped at
  // HEX_UNBOUNDED.
  std::int64_t rest_least = 0;
  std::int64_t rest_most = 0;
  bool top = false;  // an item of the sequence itself, in no group
};

// The plain pattern a hex string reads as (see HexString::plain).
struct HexPlainForm {
  CompiledPattern pattern{};
  AlternativeChecks checks{};
  int max_group = 0;
};

// The rows are sized to the string read (a copy takes only what it uses);
// parsing again into the same record reuses their storage.
struct HexString {
  // Different for every string parse_hex_string reads (a copy keeps it):
  // what is prepared for one string is known by it.
  std::uint64_t id = 0;
  std::vector<HexItem> items;  // item_count of them
  int item_count = 0;
  std::vector<ByteSet> sets;  // position_count of them
  int position_count = 0;
  int jump_count = 0;
  std::vector<int> branch_firsts;  // branch_count of them
  int branch_count = 0;
  // Least and most bytes a match covers (most capped at HEX_UNBOUNDED).
  std::int64_t least = 0;
  std::int64_t most = 0;
  // Set when the sequence reads as a plain pattern (literal bytes other
  // than 2A and 3F, "??", and a single jump or only unbounded ones) whose
  // nearest-fit matches, in a window of `max_group` per group, are
  // exactly the shortest matches this form asks for. Alternatives of one
  // length are elements of their bytes' unions with `checks`.
  bool plain = false;
  // The plain pattern with its checks and a window of `max_group` per
  // group: set by every string read (empty unless `plain`). Large: held
  // apart.
  std::unique_ptr<HexPlainForm> plain_form;

  HexString() = default;
  HexString(const HexString& other) { *this = other; }
  HexString& operator=(const HexString& other);
  HexString(HexString&&) = default;
  HexString& operator=(HexString&&) = default;
  ~HexString() = default;
};

// The first item of branch `b` of `group`.
inline int branch_first(const HexString& hex, const HexItem& group, int b) {
  return hex
      .branch_firsts[static_cast<std::size_t>(group.first_branch) + static_cast<std::size_t>(b)];
}

enum class HexError : std::uint8_t {
  none,
  stray,            // a character that is not part of a hex string
  half_byte,        // one hex digit or "?" alone
  not_closed,       // "(", "[", "{" or "/*" without its end
  after_close,      // more than blanks and comments after the closing "}"
  text_not_closed,  // a text without its closing quote
  no_opening,       // ")" without "("
  empty_branch,     // "|" or ")" ends an alternative with nothing in it
  bad_jump,         // "[" ... "]" in none of the four forms
  jump_order,       // [n-m] with n > m
  negation_any,     // "~??"
  negation_alone,   // "~" without a byte after it
  bad_escape,       // an escape in a text that is not one of the six
  first_jump,       // the sequence begins with a jump
  last_jump,        // the sequence ends with a jump
  too_many_positions,
  too_many_jumps,
  too_many_groups,
  empty,        // nothing to match
  zero_length,  // a way to read it that matches no byte at all
  too_long,     // every way to read it takes more than HEX_MATCH_LIMIT bytes
};

struct HexParseResult {
  HexError error = HexError::none;
  std::size_t at = 0;  // character of the place, from 1
  // The characters shown for the place (a character, an escape, "~??";
  // too_long: the jump as written, or "(" for alternatives).
  std::array<char, 32> shown{};
  std::int64_t lo = 0;  // jump_order: the jump as read
  std::int64_t hi = 0;
  // Accepted, but its jumps as written allow matches longer than
  // HEX_MATCH_LIMIT bytes (unbounded jumps aside), which are cut there.
  bool limited = false;
};

// Reads `text` into `out`. On an error `out` is unusable and the result
// names the place.
HexParseResult parse_hex_string(std::string_view text, HexString& out);

// How far the lines of a hex string have been read in the search for its
// "}": the next character, and whether it lies in quoted text or a comment.
struct HexCloseScan {
  enum class In : unsigned char { code, text, line_comment, block_comment };
  std::size_t at = 0;
  In in = In::code;
};

// Reads `text` on from `scan`; true when a "}" stands in it outside quoted
// text and comments (`scan.at` is then just past it). The text may grow
// between calls: each character is read once.
bool find_hex_close(std::string_view text, HexCloseScan& scan);

}  // namespace dapt
