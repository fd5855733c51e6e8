// Many byte strings found together in one pass over a buffer.
//
// A set is built once per run from every literal, then only read, so one
// set serves every thread; each thread brings its own scratch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace dapt {

// Limits of one set: at most this many literals, each of 1 to
// `max_literal_length` bytes, and at most `max_literal_set_bytes` bytes in
// all. Larger sets are refused.
inline constexpr std::size_t max_literal_count = 1u << 20;
inline constexpr std::size_t max_literal_length = 256;
inline constexpr std::size_t max_literal_set_bytes = std::size_t{64} << 20;

struct LiteralSet;  // built once per run; read-only afterwards and shared by every thread
struct LiteralSetDeleter {
  void operator()(LiteralSet* set) const;
};
using LiteralSetPtr = std::unique_ptr<LiteralSet, LiteralSetDeleter>;

// `literals[i]` is literal i (1 to 256 bytes; duplicates allowed, each
// reported under its own id). All allocation happens here. Null when a
// literal is empty or longer than 256 bytes, or the set passes the limits
// above. An empty list gives a set that finds nothing.
LiteralSetPtr build_literal_set(std::span<const std::span<const std::uint8_t>> literals);

// The search behind a set: the default one, or a named one for tests and
// benchmarks (null from build_literal_set when this build lacks it).
enum class LiteralEngine { standard, own, vectorscan };
LiteralSetPtr build_literal_set(std::span<const std::span<const std::uint8_t>> literals,
                                LiteralEngine engine);
bool literal_engine_available(LiteralEngine engine);

// Per-thread working state, made once per thread from the set it serves:
// 4 bytes for each literal that can be found at one place with others (a
// duplicate, a prefix of another), at least one. Null when memory runs out. A set of both long (8
// bytes or more) and short literals merges two lists of hits, which grow in a flood of hits up to
// (16,384 + literals) entries of 8 bytes each.
struct LiteralScratch;
struct LiteralScratchDeleter {
  void operator()(LiteralScratch* scratch) const;
};
using LiteralScratchPtr = std::unique_ptr<LiteralScratch, LiteralScratchDeleter>;
LiteralScratchPtr make_literal_scratch(const LiteralSet& set);

class LiteralHits {
 public:
  // Literal `id` occurs at bytes[position]. Return false to stop the search.
  virtual bool hit(std::size_t position, std::uint32_t id) = 0;

 protected:
  ~LiteralHits() = default;
};

// Reports every (position, id) such that literal `id` occurs at
// bytes[position...] with position < starts and the literal ends within
// bytes (position + length <= bytes.size()). Positions come in increasing
// order; several ids at one position come in increasing id order. Returns
// false when hit() stopped it.
bool find_literals(const LiteralSet& set, LiteralScratch& scratch,
                   std::span<const std::uint8_t> bytes, std::size_t starts, LiteralHits& hits);

// The number of literals the set holds and the bytes a set and a fresh
// scratch own, for limits and benchmarks.
std::size_t literal_count(const LiteralSet& set);
std::size_t literal_set_bytes(const LiteralSet& set);
std::size_t literal_scratch_bytes(const LiteralSet& set);

}  // namespace dapt
