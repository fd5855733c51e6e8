#include "scan/scan_file.hpp"

#include <algorithm>
#include <cstring>

#include "pattern/pattern_plan.hpp"
#include "platform/file.hpp"
#include "scan/candidate_filter.hpp"

namespace dapt {
namespace {

// What one scan knows before its first candidate, and what it has learnt
// about the bytes now in the buffer.
struct ScanPlan {
  PatternPlan pattern;
  FindAnchorPair find_pair = nullptr;
  std::ptrdiff_t window = 0;
  // No groups and no literals: every candidate with element_count bytes
  // left matches exactly that many.
  bool every_candidate = false;
  // For each floating byte: a buffer index q such that the byte does not
  // occur between the last search start and q, and bytes[q] is the byte
  // (or q == n: it does not occur again). -1: not searched yet.
  std::ptrdiff_t next_floating[MAX_FLOATING_BYTES];
};

void forget_buffer(ScanPlan& plan) {
  std::fill(std::begin(plan.next_floating), std::end(plan.next_floating), -1);
}

// The first candidate in [pos, stop) that the plan cannot rule out, or
// `stop`. Every candidate skipped would have failed in the matcher: its
// anchor bytes are not in place, or a floating byte it needs does not occur
// in its window. With `full` clear the buffer ends at the end of the file
// and the limits shrink there; otherwise every candidate before `stop` has
// its whole window in the buffer.
std::ptrdiff_t next_candidate(ScanPlan& plan, const std::uint8_t* bytes, std::ptrdiff_t pos,
                              std::ptrdiff_t stop, std::ptrdiff_t n, bool full) {
  const PatternPlan& pattern = plan.pattern;
  for (;;) {
    if (pattern.anchor_count == 2) {
      pos = plan.find_pair(bytes, pos, stop, n, pattern.anchors[0], pattern.anchors[1]);
    } else if (pattern.anchor_count == 1) {
      pos = find_anchor(bytes, pos, stop, n, pattern.anchors[0]);
    }
    if (pos >= stop) return stop;
    const std::ptrdiff_t limit = full ? plan.window : std::min(plan.window, n - pos);
    std::ptrdiff_t next = pos;
    for (int k = 0; k < pattern.floating_count; ++k) {
      const FloatingByte& floating = pattern.floating[k];
      const std::ptrdiff_t start = pos + floating.before;
      std::ptrdiff_t q = plan.next_floating[k];
      if (q < start) {
        const void* hit = start < n ? std::memchr(bytes + start, floating.value,
                                                  static_cast<std::size_t>(n - start))
                                    : nullptr;
        q = hit == nullptr ? n : static_cast<const std::uint8_t*>(hit) - bytes;
        plan.next_floating[k] = q;
      }
      if (q + floating.after < pos + limit) continue;
      // The nearest place for the byte is too far for this candidate. If it
      // never occurs again, no later candidate can match either; otherwise
      // every candidate whose window ends before q + after fails too.
      if (q >= n) return stop;
      next = std::max(pos + 1, q + floating.after + 1 - plan.window);
      break;
    }
    if (next == pos) return pos;
    if (next >= stop) return stop;
    pos = next;
  }
}

// A pattern without groups matches exactly its element_count bytes.
inline std::ptrdiff_t match_fixed(const CompiledPattern& pattern, const std::uint8_t* bytes,
                                  std::ptrdiff_t limit) {
  const int count = pattern.element_count;
  if (limit < count) return 0;
  for (int i = 0; i < count; ++i) {
    const std::uint8_t element = pattern.elements[i];
    if (element != ANY_BYTE && element != bytes[i]) return 0;
  }
  return count;
}

bool report_run(MatchSink sink, std::uint64_t offset, const std::uint8_t* bytes,
                std::ptrdiff_t length, std::ptrdiff_t count) {
  const auto size = static_cast<std::size_t>(length);
  if (sink.on_run != nullptr) {
    return sink.on_run(sink.context, offset, bytes, size, static_cast<std::size_t>(count));
  }
  for (std::ptrdiff_t m = 0; m < count; ++m) {
    if (!sink.on_match(sink.context, offset + static_cast<std::uint64_t>(m * length),
                       bytes + m * length, size)) {
      return false;
    }
  }
  return true;
}

// Fills `space` in reads of at most SCAN_BUFFER_SIZE bytes, up to the end of
// the file or the first error.
platform::ReadResult fill(int fd, std::span<std::uint8_t> space) {
  std::size_t done = 0;
  while (done < space.size()) {
    const std::size_t want = std::min(SCAN_BUFFER_SIZE, space.size() - done);
    const platform::ReadResult got = platform::read_full(fd, space.subspan(done, want));
    done += got.count;
    if (got.error != 0 || got.count < want) return {done, got.error};
  }
  return {done, 0};
}

// The pattern can match nowhere: still read the whole file, so that a read
// error is reported as it would be by a full scan.
ScanResult read_to_end(int fd, std::span<std::uint8_t> buffer, platform::ReadResult got) {
  ScanResult result;
  while (got.error == 0 && got.count == buffer.size()) got = fill(fd, buffer);
  if (got.error != 0) {
    result.status = ScanStatus::read_failed;
    result.error = got.error;
  }
  return result;
}

}  // namespace

std::int64_t window_size(const CompiledPattern& pattern, int max_group) {
  return static_cast<std::int64_t>(max_group) * pattern.star_count + pattern.element_count;
}

ScanResult scan_file(int fd, const CompiledPattern& pattern, int max_group,
                     std::span<std::uint8_t> buffer, MatchSink sink) {
  ScanResult result;
  const auto capacity = static_cast<std::ptrdiff_t>(buffer.size());
  ScanPlan plan;
  plan.pattern = plan_pattern(pattern);
  plan.find_pair = anchor_pair_finder();
  // A candidate never needs more bytes than the buffer holds, so the scan
  // always advances.
  plan.window = static_cast<std::ptrdiff_t>(
      std::min<std::int64_t>(window_size(pattern, max_group),
                             std::min(capacity, static_cast<std::ptrdiff_t>(SCAN_BUFFER_SIZE))));
  const std::ptrdiff_t window = plan.window;
  plan.every_candidate =
      !plan.pattern.has_groups && plan.pattern.anchor_count == 0 && pattern.element_count > 0;
  std::uint8_t* bytes = buffer.data();

  platform::ReadResult got = fill(fd, buffer);
  // Every match covers at least the pattern's non-group elements and at
  // least one byte; a smaller window admits none.
  if (window <= 0 || window < plan.pattern.fixed_elements) return read_to_end(fd, buffer, got);

  std::ptrdiff_t n = static_cast<std::ptrdiff_t>(got.count);
  std::uint64_t base_offset = 0;
  for (;;) {
    // A full buffer means more data may follow: a candidate that needs bytes
    // past the buffer waits for the refill. A short fill means the end of the
    // file, and the last candidates get limits cut to the bytes that remain.
    // After a failed read nothing more will come, but the end of the file is
    // unknown, so only candidates whose whole window is here are tried: every
    // match reported is a true one.
    const bool buffer_full = n == capacity || got.error != 0;
    const std::ptrdiff_t stop = buffer_full ? n - window + 1 : n;
    forget_buffer(plan);
    std::ptrdiff_t pos = 0;
    if (plan.every_candidate && pos < stop) {
      // Every candidate with K bytes left matches K bytes: one run of
      // back-to-back matches up to `stop`; near the end of the file the
      // candidates with fewer bytes left all fail.
      const std::ptrdiff_t k = pattern.element_count;
      const std::ptrdiff_t runs = buffer_full ? (stop - pos + k - 1) / k : (n - pos) / k;
      if (runs > 0) {
        result.occurrence_count += static_cast<std::uint64_t>(runs);
        if (!report_run(sink, base_offset + static_cast<std::uint64_t>(pos), bytes + pos, k,
                        runs)) {
          result.status = ScanStatus::stopped;
          return result;
        }
      }
      pos = buffer_full ? pos + runs * k : n;
    }
    while (pos < stop) {
      pos = next_candidate(plan, bytes, pos, stop, n, buffer_full);
      if (pos >= stop) break;
      const std::ptrdiff_t limit = std::min(window, n - pos);
      const std::ptrdiff_t g = plan.pattern.has_groups ? match_at(pattern, bytes + pos, limit)
                                                       : match_fixed(pattern, bytes + pos, limit);
      if (g != 0) {
        ++result.occurrence_count;
        if (!sink.on_match(sink.context, base_offset + static_cast<std::uint64_t>(pos), bytes + pos,
                           static_cast<std::size_t>(g))) {
          result.status = ScanStatus::stopped;
          return result;
        }
        pos += g;
      } else {
        ++pos;
      }
    }
    if (got.error != 0) {
      result.status = ScanStatus::read_failed;
      result.error = got.error;
      return result;
    }
    if (n < capacity) return result;
    // Refill: keep the unexamined tail, read behind it.
    base_offset += static_cast<std::uint64_t>(pos);
    const std::ptrdiff_t r = n - pos;
    std::memmove(bytes, bytes + pos, static_cast<std::size_t>(r));
    if (sink.on_wait != nullptr && !sink.on_wait(sink.context)) {
      result.status = ScanStatus::stopped;
      return result;
    }
    got = fill(fd, buffer.subspan(static_cast<std::size_t>(r)));
    n = r + static_cast<std::ptrdiff_t>(got.count);
  }
}

}  // namespace dapt
