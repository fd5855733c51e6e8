#include "scan/set_hex.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <vector>

#include "pattern/pattern_plan.hpp"
#include "scan/scan_source.hpp"
#include "scan/set_scan.hpp"

namespace dapt {
namespace {

static_assert(HEX_ITEMS < 0xFFFF && HEX_UNBOUNDED < 0xFFFF, "items and widths count in 16 bits");

// A piece's distances from the start may spread over this many bytes
// beyond the least: a hit gives a range of starts, looked at in one pass.
constexpr std::int64_t MAX_SPAN = HEX_RANGE - 1;
// Pieces lie at most this far into a match: the filter looks this far past
// each chunk.
constexpr std::int64_t MAX_PIECE_OFFSET = 1024;
// A piece keeps at most this many bytes of its run, from where it begins
// (literal_start); it keeps LEADING of them unless all its starts that do
// lead with a flood, and its first LEADING are those scored.
constexpr std::size_t PIECE_BYTES = 32;
constexpr std::size_t LEADING = 8;
// The literals a cover of alternatives takes at most.
constexpr std::size_t MAX_COVER = 16;

struct Piece {
  std::vector<std::uint8_t> bytes;
  std::int64_t offset = 0;
  std::int64_t span = 0;
};

// Literals every match holds one of, and how well they narrow the
// candidates (larger: fewer).
struct Cover {
  std::vector<Piece> pieces;
  int score = INT_MIN;
};

// Roughly a bit of the cost of doubling the candidates.
constexpr int DOUBLING = 40;
// What any byte of a piece is worth beyond its rarity: a byte narrows the
// places to look at some 2 bits (zero in executables) to 8 (the rarest),
// and rarity counts 40 a bit up to 256.
constexpr int BYTE_BITS = 2 * DOUBLING;
// A literal whose anchor (anchor_score) scores less than this (some 11
// bits: zeros, or zeros and FF) finds it in every run of them.
constexpr int WEAK_ANCHOR = 450;

int doubling_penalty(std::uint64_t count) {
  return DOUBLING * static_cast<int>(std::bit_width(count - 1));
}

// A range of starts costs about one pass however wide it is: its width
// counts as this much less than more hits would.
constexpr int SPAN_SHARE = 4;

int piece_score(const Piece& piece) {
  const int score = literal_quality(piece.bytes.data(), piece.bytes.size());
  return score - doubling_penalty(static_cast<std::uint64_t>(piece.span) + 1) / SPAN_SHARE;
}

void consider(Cover& best, Cover&& cover) {
  if (cover.pieces.empty()) return;
  int score = INT_MAX;
  for (const Piece& piece : cover.pieces) score = std::min(score, piece_score(piece));
  cover.score = score - doubling_penalty(cover.pieces.size());
  if (cover.score > best.score) best = std::move(cover);
}

// A run of one-valued bytes as a piece: from where its leading bytes are
// rarest on (literal_start), at most PIECE_BYTES.
Piece trimmed(Piece run) {
  const std::size_t length = run.bytes.size();
  const std::size_t start = literal_start(run.bytes.data(), length, LEADING);
  const std::size_t keep = std::min(length - start, PIECE_BYTES);
  Piece piece;
  piece.bytes.assign(run.bytes.begin() + static_cast<std::ptrdiff_t>(start),
                     run.bytes.begin() + static_cast<std::ptrdiff_t>(start + keep));
  piece.offset = run.offset + static_cast<std::int64_t>(start);
  piece.span = run.span;
  return piece;
}

// The one value of `set`, or -1 when it holds more or none.
int single_value(const ByteSet& set) {
  int count = 0;
  for (const std::uint64_t word : set) count += std::popcount(word);
  if (count != 1) return -1;
  for (std::size_t w = 0; w < set.size(); ++w) {
    if (set[w] != 0) return static_cast<int>(64 * w) + std::countr_zero(set[w]);
  }
  return -1;
}

// The run just before `group` joined to the leading one-valued bytes of
// each of its branches, as a cover: and, when every branch is all of such
// bytes and of one length, to the one-valued bytes after the group too
// (`{ "GIF8" ( 37 | 39 ) 61 }`: GIF87a and GIF89a).
void consider_joined(const HexString& hex, const HexItem& group, const Piece& run, Cover& best) {
  if (static_cast<std::size_t>(group.branches) > MAX_COVER) return;
  Cover joined;
  bool whole = true;
  std::size_t length = 0;
  for (int b = 0; b < group.branches; ++b) {
    Piece piece = run;
    std::size_t own = 0;
    int k = branch_first(hex, group, b);
    for (; k != group.next && k != HEX_END; ++own) {
      const HexItem& item = hex.items[static_cast<std::size_t>(k)];
      const int value = item.kind == HexItemKind::byte
                            ? single_value(hex.sets[static_cast<std::size_t>(item.set)])
                            : -1;
      if (value < 0) break;
      piece.bytes.push_back(static_cast<std::uint8_t>(value));
      k = item.next;
    }
    if (own == 0) return;
    whole = whole && k == group.next && (b == 0 || own == length);
    length = own;
    joined.pieces.push_back(std::move(piece));
  }
  for (int k = group.next; whole && k != HEX_END;) {
    const HexItem& item = hex.items[static_cast<std::size_t>(k)];
    const int value = item.kind == HexItemKind::byte
                          ? single_value(hex.sets[static_cast<std::size_t>(item.set)])
                          : -1;
    if (value < 0) break;
    for (Piece& piece : joined.pieces) piece.bytes.push_back(static_cast<std::uint8_t>(value));
    k = item.next;
  }
  for (Piece& piece : joined.pieces) piece = trimmed(std::move(piece));
  consider(best, std::move(joined));
}

// The best cover of the items from `item` up to `stop` (not included), the
// first beginning `lo` to `hi` bytes after the start of a match.
Cover best_cover(const HexString& hex, int item, int stop, std::int64_t lo, std::int64_t hi) {
  Cover best;
  Piece run;
  bool in_run = false;
  auto end_run = [&] {
    if (!in_run) return;
    Cover single;
    single.pieces.push_back(trimmed(std::move(run)));
    consider(best, std::move(single));
    run = Piece{};
    in_run = false;
  };
  while (item != stop && item != HEX_END) {
    if (hi - lo > MAX_SPAN || hi > MAX_PIECE_OFFSET) break;
    const HexItem& it = hex.items[static_cast<std::size_t>(item)];
    switch (it.kind) {
      case HexItemKind::byte: {
        const int value = single_value(hex.sets[static_cast<std::size_t>(it.set)]);
        if (value < 0) {
          end_run();
        } else {
          if (!in_run) {
            run.offset = lo;
            run.span = hi - lo;
            in_run = true;
          }
          run.bytes.push_back(static_cast<std::uint8_t>(value));
        }
        ++lo;
        ++hi;
        break;
      }
      case HexItemKind::jump:
        end_run();
        lo += it.lo;
        hi = std::min(hi + it.hi, HEX_UNBOUNDED);
        break;
      case HexItemKind::group: {
        if (in_run) consider_joined(hex, it, run, best);
        end_run();
        Cover all;
        bool covered = true;
        std::int64_t least = HEX_UNBOUNDED;
        std::int64_t most = 0;
        for (int b = 0; b < it.branches; ++b) {
          const int first = branch_first(hex, it, b);
          least = std::min(least, hex.items[static_cast<std::size_t>(first)].rest_least);
          most = std::max(most, hex.items[static_cast<std::size_t>(first)].rest_most);
          if (!covered) continue;
          Cover branch = best_cover(hex, first, it.next, lo, hi);
          covered = !branch.pieces.empty() && all.pieces.size() + branch.pieces.size() <= MAX_COVER;
          for (Piece& piece : branch.pieces) all.pieces.push_back(std::move(piece));
        }
        if (covered) consider(best, std::move(all));
        lo += least;
        hi = std::min(hi + most, HEX_UNBOUNDED);
        break;
      }
    }
    item = it.next;
  }
  end_run();
  return best;
}

std::uint32_t byte_set_index(SequenceSet& set, const ByteSet& bytes) {
  const auto [at, added] =
      set.byte_set_index.try_emplace(bytes, static_cast<std::uint32_t>(set.byte_sets.size()));
  if (added) set.byte_sets.push_back(bytes);
  return at->second;
}

// The bytes a match of the items from `item` on can start with (every byte
// when a jump may come first).
ByteSet first_bytes(const HexString& hex, int item) {
  ByteSet all{};
  all.fill(~std::uint64_t{0});
  if (item == HEX_END) return all;
  const HexItem& it = hex.items[static_cast<std::size_t>(item)];
  if (it.kind == HexItemKind::byte) return hex.sets[static_cast<std::size_t>(it.set)];
  if (it.kind == HexItemKind::jump) return all;
  ByteSet set{};
  for (int b = 0; b < it.branches; ++b) {
    const ByteSet branch = first_bytes(hex, branch_first(hex, it, b));
    for (std::size_t w = 0; w < set.size(); ++w) set[w] |= branch[w];
  }
  return set;
}

// Row `in` of `words` words seen `shift` bits higher into `out`: bit i of
// `out` is bit i - shift of `in`.
void shift_up(const std::uint64_t* in, std::uint64_t* out, std::size_t words, std::size_t shift) {
  const std::size_t q = shift / 64;
  const std::size_t r = shift % 64;
  for (std::size_t w = words; w-- > 0;) {
    std::uint64_t v = 0;
    if (w >= q) {
      v = in[w - q] << r;
      if (r != 0 && w >= q + 1) v |= in[w - q - 1] >> (64 - r);
    }
    out[w] = v;
  }
}

// x |= x << shift, in place.
void or_shifted_up(std::uint64_t* x, std::size_t words, std::size_t shift) {
  const std::size_t q = shift / 64;
  const std::size_t r = shift % 64;
  for (std::size_t w = words; w-- > q;) {
    std::uint64_t v = x[w - q] << r;
    if (r != 0 && w >= q + 1) v |= x[w - q - 1] >> (64 - r);
    x[w] |= v;
  }
}

// The highest set bit of a row, or -1.
std::ptrdiff_t highest_bit(const std::uint64_t* row, std::size_t words) {
  for (std::size_t w = words; w-- > 0;) {
    if (row[w] != 0) return static_cast<std::ptrdiff_t>(64 * w + 63) - std::countl_zero(row[w]);
  }
  return -1;
}

// For a hex string whose matches all have one length (so have the
// branches of each of its groups): where the items from `item` up to
// `stop` end when they fit at `at`, or null. Each group is tried branch by
// branch on its own bytes.
const std::uint8_t* fixed_fit(const SequenceSet& set, const SetHexItem* items,
                              const std::uint16_t* branches, std::uint32_t item, std::uint32_t stop,
                              const std::uint8_t* at) {
  while (item != stop) {
    const SetHexItem& it = items[item];
    switch (it.kind) {
      case HexItemKind::byte:
        if (it.b != 0 ? *at != it.b - 1 : !byte_set_has(set.byte_sets[it.a], *at)) return nullptr;
        ++at;
        break;
      case HexItemKind::jump:
        at += it.a;
        break;
      case HexItemKind::group: {
        const std::uint8_t* end = nullptr;
        for (std::uint32_t b = 0; b < it.b && end == nullptr; ++b) {
          end = fixed_fit(set, items, branches, branches[it.a + b], it.next, at);
        }
        if (end == nullptr) return nullptr;
        at = end;
        break;
      }
    }
    item = it.next;
  }
  return at;
}

int value_count(const ByteSet& set) {
  int count = 0;
  for (const std::uint64_t word : set) count += std::popcount(word);
  return count;
}

// The set of fewest values among the first bytes of a match and the
// top-level byte positions at one distance from the start of every match;
// its distance into `offset`.
ByteSet narrowest_position(const HexString& hex, std::int64_t& offset_out) {
  ByteSet narrowest = first_bytes(hex, 0);
  offset_out = 0;
  std::int64_t offset = 0;
  for (int item = 0; item != HEX_END && offset < 0xFFFF;) {
    const HexItem& it = hex.items[static_cast<std::size_t>(item)];
    if (it.kind != HexItemKind::byte) break;
    const ByteSet& set = hex.sets[static_cast<std::size_t>(it.set)];
    if (value_count(set) < value_count(narrowest)) {
      narrowest = set;
      offset_out = offset;
    }
    ++offset;
    item = it.next;
  }
  return narrowest;
}

// The two rarest bytes of one value each among the top-level items that
// lie at one distance from the start of every match.
void choose_checks(const HexString& hex, SetSequence& sequence) {
  std::int64_t offset = 0;
  for (int item = 0; item != HEX_END && offset < 0xFFFF;) {
    const HexItem& it = hex.items[static_cast<std::size_t>(item)];
    if (it.kind == HexItemKind::group) {
      const HexItem& first = hex.items[static_cast<std::size_t>(branch_first(hex, it, 0))];
      if (first.rest_least != first.rest_most) return;
      bool same = true;
      for (int b = 1; b < it.branches && same; ++b) {
        const HexItem& other = hex.items[static_cast<std::size_t>(branch_first(hex, it, b))];
        same = other.rest_least == first.rest_least && other.rest_most == first.rest_least;
      }
      if (!same) return;
      offset += first.rest_least;
    } else if (it.kind == HexItemKind::jump) {
      if (it.lo != it.hi) return;
      offset += it.lo;
    } else {
      const int value = single_value(hex.sets[static_cast<std::size_t>(it.set)]);
      if (value >= 0) {
        const auto byte = static_cast<std::uint8_t>(value);
        int slot = sequence.check_count;
        if (slot == 2) {
          // Replace the commoner of the two when this one is rarer.
          slot = byte_commonness(sequence.check_value[0]) > byte_commonness(sequence.check_value[1])
                     ? 0
                     : 1;
          if (byte_commonness(byte) >= byte_commonness(sequence.check_value[slot])) slot = -1;
        } else {
          ++sequence.check_count;
        }
        if (slot >= 0) {
          sequence.check_offset[slot] = static_cast<std::uint16_t>(offset);
          sequence.check_value[slot] = byte;
        }
      }
      ++offset;
    }
    item = it.next;
  }
}

}  // namespace

int literal_score(const std::uint8_t* bytes, std::size_t length) {
  int score = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const int bits = BYTE_BITS + 256 - byte_commonness(bytes[i]);
    score += i > 0 && bytes[i] == bytes[i - 1] ? bits / 4 : bits;
  }
  return score;
}

int anchor_score(const std::uint8_t* bytes, std::size_t length) {
  // The filter finds a literal by its first byte (1 byte), its first two
  // (2 or 3), its first four (4 to 7), or each 4 in a row among its first
  // LEADING (8 or more, sampled): its places to look at follow the
  // commonest of those.
  if (length < 8) return literal_score(bytes, length >= 4 ? 4 : length >= 2 ? 2 : length);
  int least = INT_MAX;
  for (std::size_t w = 0; w + 4 <= LEADING; ++w) {
    least = std::min(least, literal_score(bytes + w, 4));
  }
  return least;
}

int literal_quality(const std::uint8_t* bytes, std::size_t length) {
  return (anchor_score(bytes, length) + literal_score(bytes, std::min(length, LEADING))) / 2;
}

std::size_t literal_start(const std::uint8_t* bytes, std::size_t length, std::size_t keep) {
  const auto best_from = [bytes, length](std::size_t last, std::size_t& best_k) {
    int best = INT_MIN;
    for (std::size_t k = 0; k <= last; ++k) {
      const int here = anchor_score(bytes + k, length - k);
      if (here > best) {
        best = here;
        best_k = k;
      }
    }
    return best;
  };
  std::size_t start = 0;
  const int kept = best_from(length - std::min(length, keep), start);
  // Fewer bytes only when every start that keeps `keep` of them leads
  // with a flood.
  if (kept < WEAK_ANCHOR && length > 1) {
    std::size_t shorter = 0;
    if (best_from(length - 1, shorter) > kept) start = shorter;
  }
  return start;
}

int hex_cover_score(const HexString& hex) {
  return best_cover(hex, 0, HEX_END, 0, 0).score;
}

void add_hex_sequence(SequenceSet& set, const HexString& hex) {
  SetSequence sequence;
  sequence.hex = static_cast<std::int32_t>(set.hex_items.size());
  sequence.hex_items = static_cast<std::uint16_t>(hex.item_count);
  sequence.first_branch = static_cast<std::uint32_t>(set.hex_branches.size());
  sequence.least = static_cast<std::uint16_t>(std::min(hex.least, HEX_MATCH_LIMIT));
  sequence.fixed = hex.least == hex.most;
  if (hex.least <= HEX_MATCH_LIMIT) {
    sequence.window = static_cast<std::int32_t>(std::min(hex.most, HEX_MATCH_LIMIT));
  }
  for (int k = 0; k < hex.item_count; ++k) {
    const HexItem& item = hex.items[static_cast<std::size_t>(k)];
    SetHexItem compact;
    compact.kind = item.kind;
    compact.next = static_cast<std::uint16_t>(item.next == HEX_END ? hex.item_count : item.next);
    switch (item.kind) {
      case HexItemKind::byte:
        compact.a = static_cast<std::uint16_t>(
            byte_set_index(set, hex.sets[static_cast<std::size_t>(item.set)]));
        compact.b = static_cast<std::uint16_t>(
            single_value(hex.sets[static_cast<std::size_t>(item.set)]) + 1);
        break;
      case HexItemKind::jump:
        compact.a = static_cast<std::uint16_t>(item.lo);
        compact.b = static_cast<std::uint16_t>(item.hi);
        break;
      case HexItemKind::group:
        compact.a = static_cast<std::uint16_t>(set.hex_branches.size() - sequence.first_branch);
        compact.b = static_cast<std::uint16_t>(item.branches);
        for (int b = 0; b < item.branches; ++b) {
          set.hex_branches.push_back(static_cast<std::uint16_t>(branch_first(hex, item, b)));
        }
        break;
    }
    set.hex_items.push_back(compact);
  }
  std::int64_t first_offset = 0;
  sequence.first_set = byte_set_index(set, narrowest_position(hex, first_offset));
  sequence.first_offset = static_cast<std::uint16_t>(first_offset);
  choose_checks(hex, sequence);
  Cover cover = best_cover(hex, 0, HEX_END, 0, 0);
  if (!cover.pieces.empty()) {
    sequence.first_piece = static_cast<std::int32_t>(set.pieces.size());
    sequence.piece_count = static_cast<std::uint16_t>(cover.pieces.size());
    for (const Piece& piece : cover.pieces) {
      SetPiece kept;
      kept.from = static_cast<std::uint32_t>(set.piece_bytes.size());
      kept.length = static_cast<std::uint16_t>(piece.bytes.size());
      kept.offset = static_cast<std::uint16_t>(piece.offset);
      kept.span = static_cast<std::uint16_t>(piece.span);
      set.piece_bytes.insert(set.piece_bytes.end(), piece.bytes.begin(), piece.bytes.end());
      set.pieces.push_back(kept);
    }
  }
  set.sequences.push_back(sequence);
}

namespace {

// The forward pass of hex string `sequence` from the starts at `at` whose
// bits are set in first[0, first_words), over distances below `limit`:
// the least distance from `at` at which a way from one of them ends, or 0.
std::ptrdiff_t hex_pass(const SequenceSet& set, SetScratch& scratch, const SetSequence& sequence,
                        const std::uint8_t* at, std::ptrdiff_t limit, const std::uint64_t* first,
                        std::size_t first_words) {
  const SetHexItem* items = set.hex_items.data() + sequence.hex;
  const std::size_t count = sequence.hex_items;
  const std::uint16_t* branches = set.hex_branches.data() + sequence.first_branch;
  // Distances 0 to limit: the most words a pass needs.
  const auto most_words = std::max(static_cast<std::size_t>(limit / 64 + 1), first_words);
  for (std::size_t words = first_words;; words = std::min(2 * words, most_words)) {
    // A row per item and the end, and one to work in.
    // The rows are clear between passes: each pass clears those it wrote.
    const std::size_t needed = (count + 2) * words;
    if (scratch.rows.size() < needed) scratch.rows.resize(needed);
    std::uint64_t* rows = scratch.rows.data();
    std::uint64_t* work = rows + (count + 1) * words;
    const auto bits = static_cast<std::ptrdiff_t>(64 * words);
    // The last distance kept: within the rows and the limit.
    const std::ptrdiff_t top = std::min(bits - 1, limit);
    const std::uint64_t top_mask =
        top % 64 == 63 ? ~std::uint64_t{0} : (std::uint64_t{1} << (top % 64 + 1)) - 1;
    const auto top_word = static_cast<std::size_t>(top / 64);
    bool beyond = false;  // a way under way goes past the rows within the limit
    // The last row written: past it no way is under way.
    std::size_t live_to = 0;
    std::copy(first, first + first_words, rows);
    for (std::size_t k = 0; k < count && k <= live_to; ++k) {
      const std::uint64_t* row = rows + k * words;
      std::size_t w0 = 0;
      while (w0 < words && row[w0] == 0) ++w0;
      if (w0 == words) continue;
      const SetHexItem& item = items[k];
      std::uint64_t* out = rows + static_cast<std::size_t>(item.next) * words;
      if (item.kind != HexItemKind::group) live_to = std::max<std::size_t>(live_to, item.next);
      switch (item.kind) {
        case HexItemKind::byte: {
          const ByteSet& set_of = set.byte_sets[item.a];
          for (std::size_t w = w0; w < words; ++w) {
            for (std::uint64_t word = row[w]; word != 0; word &= word - 1) {
              const std::ptrdiff_t y = static_cast<std::ptrdiff_t>(64 * w) + std::countr_zero(word);
              if (y >= limit) break;
              if (!byte_set_has(set_of, at[y])) continue;
              const std::ptrdiff_t z = y + 1;
              if (z < bits) {
                out[z / 64] |= std::uint64_t{1} << (z % 64);
              } else {
                beyond = true;
              }
            }
          }
          break;
        }
        case HexItemKind::jump: {
          const std::ptrdiff_t lo = item.a;
          const std::ptrdiff_t hi = std::min<std::ptrdiff_t>(item.b, limit);
          if (lo > top) {
            // Every way lands past the rows: past the limit too, or beyond.
            beyond = beyond || static_cast<std::ptrdiff_t>(64 * w0) + lo <= limit;
            break;
          }
          const std::ptrdiff_t lowest =
              static_cast<std::ptrdiff_t>(64 * w0) + std::countr_zero(row[w0]);
          if (highest_bit(row, words) + hi >= bits && lowest + lo <= limit) beyond = true;
          shift_up(row, work, words, static_cast<std::size_t>(lo));
          const std::ptrdiff_t width = hi - lo;
          for (std::ptrdiff_t covered = 1; covered <= width;) {
            const std::ptrdiff_t step = std::min(covered, width + 1 - covered);
            or_shifted_up(work, words, static_cast<std::size_t>(step));
            covered += step;
          }
          work[top_word] &= top_mask;
          for (std::size_t w = 0; w <= top_word; ++w) out[w] |= work[w];
          break;
        }
        case HexItemKind::group:
          for (std::uint32_t b = 0; b < item.b; ++b) {
            const std::size_t branch = branches[item.a + b];
            live_to = std::max(live_to, branch);
            std::uint64_t* first = rows + branch * words;
            for (std::size_t w = w0; w < words; ++w) first[w] |= row[w];
          }
          break;
      }
    }
    // The least end: distance 0 never is one (no way matches no byte).
    std::ptrdiff_t length = 0;
    const std::uint64_t* end = rows + count * words;
    for (std::size_t w = 0; w <= top_word && live_to == count && length == 0; ++w) {
      std::uint64_t word = end[w] & (w == top_word ? top_mask : ~std::uint64_t{0});
      if (w == 0) word &= ~std::uint64_t{1};
      if (word != 0) length = static_cast<std::ptrdiff_t>(64 * w) + std::countr_zero(word);
    }
    std::fill(rows, rows + (live_to + 1) * words, std::uint64_t{0});
    std::fill(work, work + words, std::uint64_t{0});
    if (length != 0 || !beyond || words >= most_words) return length;
  }
}

// Whether every match of `sequence` from bytes[p] on holds its checked
// bytes: false when one is not in place.
bool checks_hold(const SetSequence& sequence, const std::uint8_t* at) {
  for (int c = 0; c < sequence.check_count; ++c) {
    if (at[sequence.check_offset[c]] != sequence.check_value[c]) return false;
  }
  return true;
}

}  // namespace

Confirmed confirm_hex(const SequenceSet& set, SetScratch& scratch, const SetSequence& sequence,
                      const std::uint8_t* bytes, std::ptrdiff_t p, std::ptrdiff_t n) {
  const Confirmed failed{0, p + 1};
  const std::ptrdiff_t limit = std::min<std::ptrdiff_t>(sequence.window, n - p);
  if (limit < sequence.least || limit <= 0) return failed;
  const std::uint8_t* at = bytes + p;
  // Every match holds the checked bytes, within its least.
  if (!checks_hold(sequence, at)) return failed;
  if (sequence.fixed) {
    const SetHexItem* items = set.hex_items.data() + sequence.hex;
    const std::uint16_t* branches = set.hex_branches.data() + sequence.first_branch;
    return fixed_fit(set, items, branches, 0, sequence.hex_items, at) != nullptr
               ? Confirmed{sequence.least, 0}
               : failed;
  }
  const std::uint64_t one = 1;
  const std::ptrdiff_t length = hex_pass(set, scratch, sequence, at, limit, &one, 1);
  return length != 0 ? Confirmed{length, 0} : failed;
}

bool hex_range_may_match(const SequenceSet& set, SetScratch& scratch, const SetSequence& sequence,
                         const std::uint8_t* bytes, std::ptrdiff_t p, std::ptrdiff_t width,
                         std::ptrdiff_t n, std::uint64_t base_offset, std::uint64_t align) {
  std::array<std::uint64_t, HEX_RANGE / 64> first{};
  std::size_t words = 0;
  std::ptrdiff_t last = 0;
  for (std::ptrdiff_t q = 0; q < width && q < HEX_RANGE; ++q) {
    // Later starts leave fewer bytes still.
    if (n - (p + q) < sequence.least || sequence.window <= 0) break;
    if (!is_aligned(base_offset + static_cast<std::uint64_t>(p + q), align) ||
        !checks_hold(sequence, bytes + p + q)) {
      continue;
    }
    first[static_cast<std::size_t>(q / 64)] |= std::uint64_t{1} << (q % 64);
    words = static_cast<std::size_t>(q / 64) + 1;
    last = q;
  }
  if (words == 0) return false;
  // A match from start q ends within q + window: the pass looks that far
  // from the first start, so it may find an end no start's own window
  // holds; the starts are then tried one by one.
  const std::ptrdiff_t limit = std::min<std::ptrdiff_t>(last + sequence.window, n - p);
  return hex_pass(set, scratch, sequence, bytes + p, limit, first.data(), words) != 0;
}

}  // namespace dapt
