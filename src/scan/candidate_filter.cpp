/*
 * Finds the first start in a range where two bytes at fixed offsets hold wanted values. The vector
 * variants compare both offsets for a block of consecutive starts, AND the results into a bit mask
 * and take its lowest bit as the earliest match; the starts too near the end of the bytes for a
 * full block are checked singly. The portable pair search instead jumps between hits of one byte
 * through find_anchor. Callers get a pair variant as a function pointer from anchor_pair_finder,
 * and all variants give the same answer for the same arguments. Apart from that pointer no state
 * is kept, so a search resumes by passing a later `from`.
 */
#include "scan/candidate_filter.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define DAPT_X86 1
#endif

namespace dapt {
namespace {

// Checks positions one at a time from `from`; shared tail of every variant.
std::ptrdiff_t pair_tail(const std::uint8_t* bytes, std::ptrdiff_t from, std::ptrdiff_t stop,
                         std::ptrdiff_t n, AnchorByte first, AnchorByte second) {
  // The larger offset bounds both reads: once p + reach is below n, the other anchor's byte is
  // inside too.
  const std::ptrdiff_t reach = std::max(first.offset, second.offset);
  for (std::ptrdiff_t p = from; p < stop && p + reach < n; ++p) {
    if (bytes[p + first.offset] == first.value && bytes[p + second.offset] == second.value) {
      return p;
    }
  }
  return stop;
}

// memchr for the rarer byte, then a look at the other one.
std::ptrdiff_t pair_portable(const std::uint8_t* bytes, std::ptrdiff_t from, std::ptrdiff_t stop,
                             std::ptrdiff_t n, AnchorByte first, AnchorByte second) {
  const std::ptrdiff_t reach = std::max(first.offset, second.offset);
  std::ptrdiff_t p = from;
  for (;;) {
    // The limit is cut to n - reach so that a hit leaves room for the second byte as well.
    p = find_anchor(bytes, p, std::min(stop, n - reach), n, first);
    // find_anchor reports a miss by returning the limit it was given, which may be n - reach
    // rather than `stop`; the second test turns that into this function's own `stop`.
    if (p >= stop || p + reach >= n) return stop;
    if (bytes[p + second.offset] == second.value) return p;
    ++p;
  }
}

#ifdef DAPT_X86

std::ptrdiff_t pair_sse2(const std::uint8_t* bytes, std::ptrdiff_t from, std::ptrdiff_t stop,
                         std::ptrdiff_t n, AnchorByte first, AnchorByte second) {
  const std::ptrdiff_t reach = std::max(first.offset, second.offset);
  const __m128i want_first = _mm_set1_epi8(static_cast<char>(first.value));
  const __m128i want_second = _mm_set1_epi8(static_cast<char>(second.value));
  std::ptrdiff_t p = from;
  // The last byte loaded is p + reach + 15, so this bound keeps both loads below n.
  for (; p < stop && p + 16 + reach <= n; p += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + p + first.offset));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + p + second.offset));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpeq_epi8(a, want_first), _mm_cmpeq_epi8(b, want_second))));
    // Bit i stands for start p + i. A block may run past `stop`: with p = 16, stop = 20 and lowest
    // bit 6, the hit at 22 is out of range and 20 is returned.
    if (mask != 0) return std::min(stop, p + std::countr_zero(mask));
  }
  // At most 15 starts with room for both anchors are left here; if p has already passed `stop`,
  // the tail returns `stop` at once.
  return pair_tail(bytes, p, stop, n, first, second);
}

// The target attribute allows AVX2 instructions in this function alone, so it must be called only
// on a processor that has them; anchor_pair_avx2 checks that.
__attribute__((target("avx2"))) std::ptrdiff_t pair_avx2(const std::uint8_t* bytes,
                                                         std::ptrdiff_t from, std::ptrdiff_t stop,
                                                         std::ptrdiff_t n, AnchorByte first,
                                                         AnchorByte second) {
  const std::ptrdiff_t reach = std::max(first.offset, second.offset);
  const __m256i want_first = _mm256_set1_epi8(static_cast<char>(first.value));
  const __m256i want_second = _mm256_set1_epi8(static_cast<char>(second.value));
  const std::uint8_t* at_first = bytes + first.offset;
  const std::uint8_t* at_second = bytes + second.offset;
  std::ptrdiff_t p = from;
  // Four blocks of 32 a turn: one test of the combined mask for 128
  // positions.
  for (; p < stop && p + 128 + reach <= n; p += 128) {
    // The four masks are kept so that a hit can be located without loading the bytes again.
    __m256i m[4];
    for (std::ptrdiff_t b = 0; b < 4; ++b) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at_first + p + 32 * b));
      const __m256i y =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at_second + p + 32 * b));
      m[b] = _mm256_and_si256(_mm256_cmpeq_epi8(x, want_first), _mm256_cmpeq_epi8(y, want_second));
    }
    const __m256i any = _mm256_or_si256(_mm256_or_si256(m[0], m[1]), _mm256_or_si256(m[2], m[3]));
    // testz gives 1 when all bits are zero, so this branch is taken when at least one of the 128
    // starts matches.
    if (!_mm256_testz_si256(any, any)) {
      for (std::ptrdiff_t b = 0; b < 4; ++b) {
        const auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(m[b]));
        // Blocks are tried in ascending order, which makes the first nonzero mask the earliest
        // match. With p = 128, b = 2 and lowest bit 5 the start is 128 + 64 + 5 = 197.
        if (mask != 0) return std::min(stop, p + 32 * b + std::countr_zero(mask));
      }
    }
  }
  // Single blocks take what is too short for a turn of 128, leaving pair_tail at most 31 starts
  // that fit.
  for (; p < stop && p + 32 + reach <= n; p += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at_first + p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at_second + p));
    const auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(
        _mm256_and_si256(_mm256_cmpeq_epi8(a, want_first), _mm256_cmpeq_epi8(b, want_second))));
    if (mask != 0) return std::min(stop, p + std::countr_zero(mask));
  }
  return pair_tail(bytes, p, stop, n, first, second);
}

#endif

bool choice_has(const AnchorChoice& choice, std::uint8_t byte) {
  return byte == choice.values[0] || byte == choice.values[1];
}

}  // namespace

std::ptrdiff_t find_choice_pair(const std::uint8_t* bytes, std::ptrdiff_t from, std::ptrdiff_t stop,
                                std::ptrdiff_t n, AnchorChoice first, AnchorChoice second) {
  const std::ptrdiff_t reach = std::max(first.offset, second.offset);
  std::ptrdiff_t p = from;
#ifdef DAPT_X86
  const __m128i first_0 = _mm_set1_epi8(static_cast<char>(first.values[0]));
  const __m128i first_1 = _mm_set1_epi8(static_cast<char>(first.values[1]));
  const __m128i second_0 = _mm_set1_epi8(static_cast<char>(second.values[0]));
  const __m128i second_1 = _mm_set1_epi8(static_cast<char>(second.values[1]));
  for (; p < stop && p + 16 + reach <= n; p += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + p + first.offset));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + p + second.offset));
    // A byte qualifies if it equals either value; a literal, given as the same value twice, just
    // compares equal in both.
    const __m128i in_first = _mm_or_si128(_mm_cmpeq_epi8(a, first_0), _mm_cmpeq_epi8(a, first_1));
    const __m128i in_second =
        _mm_or_si128(_mm_cmpeq_epi8(b, second_0), _mm_cmpeq_epi8(b, second_1));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(in_first, in_second)));
    if (mask != 0) return std::min(stop, p + std::countr_zero(mask));
  }
#endif
  // Finishes the starts that do not fill a block on x86-64, and does the whole search elsewhere.
  for (; p < stop && p + reach < n; ++p) {
    if (choice_has(first, bytes[p + first.offset]) &&
        choice_has(second, bytes[p + second.offset])) {
      return p;
    }
  }
  return stop;
}

std::ptrdiff_t find_anchor(const std::uint8_t* bytes, std::ptrdiff_t from, std::ptrdiff_t stop,
                           std::ptrdiff_t n, AnchorByte anchor) {
  // The search runs over the anchor's own positions, shifted by its offset from the starts. With
  // from = 10, stop = 20, offset = 3 and n = 18 it covers bytes 13 to 17, and a hit at 15 gives
  // start 12.
  const std::ptrdiff_t begin = from + anchor.offset;
  const std::ptrdiff_t end = std::min(stop + anchor.offset, n);
  // Without this test a negative length would become a huge std::size_t in the memchr call.
  if (begin >= end) return stop;
  const void* hit = std::memchr(bytes + begin, anchor.value, static_cast<std::size_t>(end - begin));
  if (hit == nullptr) return stop;
  return static_cast<const std::uint8_t*>(hit) - bytes - anchor.offset;
}

FindAnchorPair anchor_pair_portable() {
  return pair_portable;
}

FindAnchorPair anchor_pair_sse2() {
#ifdef DAPT_X86
  // SSE2 belongs to the x86-64 baseline, so no run-time check is needed.
  return pair_sse2;
#else
  return nullptr;
#endif
}

FindAnchorPair anchor_pair_avx2() {
#ifdef DAPT_X86
  // The build target does not tell whether AVX2 is present, so the running processor is asked.
  if (__builtin_cpu_supports("avx2")) return pair_avx2;
#endif
  return nullptr;
}

FindAnchorPair anchor_pair_finder() {
  // A function-local static is initialised once, even when several threads make the first call
  // together. The portable fallback means the result is never null.
  static const FindAnchorPair chosen = [] {
    if (FindAnchorPair avx2 = anchor_pair_avx2()) return avx2;
    if (FindAnchorPair sse2 = anchor_pair_sse2()) return sse2;
    return anchor_pair_portable();
  }();
  return chosen;
}

}  // namespace dapt
