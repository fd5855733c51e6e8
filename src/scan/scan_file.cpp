#include "scan/scan_file.hpp"

#include <algorithm>
#include <cstring>

#include "pattern/pattern_plan.hpp"
#include "platform/file.hpp"
#include "scan/candidate_filter.hpp"
#include "scan/scan_source.hpp"
#include "scan/stretch_search.hpp"

namespace dapt {
namespace {

// The pattern can match nowhere: still read the whole file (or range), so
// that a read error is reported as it would be by a full scan.
// `read`: bytes read already (without a range).
ScanResult read_to_end(const ScanSource& source, std::span<std::uint8_t> buffer,
                       std::uint64_t read = 0) {
  ScanResult result;
  std::uint64_t at = source.range != nullptr ? source.range->from : read;
  for (;;) {
    const platform::ReadResult got = read_once(source, buffer, at);
    if (got.error != 0) {
      result.status = ScanStatus::read_failed;
      result.error = got.error;
      result.next = at;
      return result;
    }
    at += got.count;
    if (got.count == 0) {
      result.next = source.range != nullptr ? std::max(source.range->stop, source.range->from) : at;
      return result;
    }
  }
}

// The first candidate in [pos, stop) whose anchor bytes are in place, or
// `stop`.
std::ptrdiff_t next_anchored(const ScanPlan& plan, const std::uint8_t* bytes, std::ptrdiff_t pos,
                             std::ptrdiff_t stop, std::ptrdiff_t n) {
  const Stretch& head = plan.shape.stretches[0];
  if (head.anchor_count == 2) {
    return plan.find_pair(bytes, pos, stop, n, head.anchors[0], head.anchors[1]);
  }
  if (head.anchor_count == 1) return find_anchor(bytes, pos, stop, n, head.anchors[0]);
  if (plan.choice_anchored) {
    return find_choice_pair(bytes, pos, stop, n, plan.choices[0], plan.choices[1]);
  }
  return pos;
}

// A pattern without groups matches exactly its element_count bytes.
inline std::ptrdiff_t match_fixed(const ScanPlan& plan, const std::uint8_t* bytes,
                                  std::ptrdiff_t limit) {
  const CompiledPattern& pattern = plan.pattern;
  const int count = pattern.element_count;
  if (limit < count) return 0;
  if (pattern.class_count > 0 || plan.checks.check_count > 0) {
    for (int i = 0; i < count; ++i) {
      if (!element_matches(pattern, i, bytes[i])) return 0;
    }
    return checks_fit(plan.checks, 0, plan.checks.check_count, 0, bytes) ? count : 0;
  }
  for (int i = 0; i < count; ++i) {
    const std::uint8_t element = pattern.elements[i];
    if (element != ANY_BYTE && element != bytes[i]) return 0;
  }
  return count;
}

// The matches of a fixed pattern of `g` bytes that follow the one at `pos`
// back to back: candidates pos + g, pos + 2g, ... below `stop` whose bytes
// have all arrived. When every element is a literal byte, a run of matches
// repeats the first one's bytes, so it ends at the first byte that differs
// from the one `g` before it.
std::ptrdiff_t following_matches(const ScanPlan& plan, bool literal, const std::uint8_t* bytes,
                                 std::ptrdiff_t pos, std::ptrdiff_t g, std::ptrdiff_t stop,
                                 std::ptrdiff_t n, std::ptrdiff_t window) {
  if (literal) {
    const std::ptrdiff_t end = std::min(stop - 1 + g, n);
    std::ptrdiff_t i = pos + g;
    for (; i + 8 <= end; i += 8) {
      std::uint64_t now = 0;
      std::uint64_t before = 0;
      std::memcpy(&now, bytes + i, 8);
      std::memcpy(&before, bytes + i - g, 8);
      if (now != before) break;
    }
    while (i < end && bytes[i] == bytes[i - g]) ++i;
    return (i - pos) / g - 1;
  }
  std::ptrdiff_t runs = 0;
  for (std::ptrdiff_t c = pos + g; c < stop && c + g <= n; c += g, ++runs) {
    if (match_fixed(plan, bytes + c, std::min(window, n - c)) != g) break;
  }
  return runs;
}

// For a head without literals: its two elements that allow the fewest
// values, at most two each (one of them twice when only one does).
void choose_head_choices(ScanPlan& plan) {
  plan.choice_anchored = false;
  const Stretch& head = plan.shape.stretches[0];
  if (head.anchor_count > 0) return;
  int best[2] = {-1, -1};
  int best_values[2] = {3, 3};
  AnchorChoice found[2];
  for (int e = 0; e < head.length; ++e) {
    const std::uint16_t c = plan.pattern.class_of[static_cast<std::size_t>(e)];
    if (c == 0) continue;  // ANY_BYTE: the head has no literal
    AnchorChoice choice{e, {0, 0}};
    int values = 0;
    const ByteSet& set = plan.pattern.classes[c - 1U];
    for (int b = 0; b < 256 && values <= 2; ++b) {
      if (!byte_set_has(set, static_cast<std::uint8_t>(b))) continue;
      if (values < 2) choice.values[values] = static_cast<std::uint8_t>(b);
      ++values;
    }
    if (values > 2) continue;
    if (values == 1) choice.values[1] = choice.values[0];
    if (values < best_values[0]) {
      best[1] = best[0];
      best_values[1] = best_values[0];
      found[1] = found[0];
      best[0] = e;
      best_values[0] = values;
      found[0] = choice;
    } else if (values < best_values[1]) {
      best[1] = e;
      best_values[1] = values;
      found[1] = choice;
    }
  }
  if (best[0] < 0) return;
  plan.choice_anchored = true;
  plan.choices[0] = found[0];
  plan.choices[1] = best[1] < 0 ? found[0] : found[1];
}

}  // namespace

bool MatchSink::match_run(std::uint64_t offset, const std::uint8_t* bytes, std::size_t length,
                          std::size_t count) {
  for (std::size_t m = 0; m < count; ++m) {
    if (!match(offset + m * length, 0, bytes + m * length, length)) return false;
  }
  return true;
}

bool MatchSink::wait() {
  return true;
}

bool MatchSink::held(std::uint64_t /*offset*/, const std::uint8_t* /*bytes*/, std::size_t /*done*/,
                     std::size_t /*count*/, bool /*end*/) {
  return true;
}

std::int64_t window_size(const CompiledPattern& pattern, int max_group) {
  return static_cast<std::int64_t>(max_group) * pattern.star_count + pattern.element_count;
}

void prepare_scan(const CompiledPattern& pattern, int max_group, ScanPlan& plan,
                  const AlternativeChecks* checks) {
  plan.pattern = pattern;
  if (checks != nullptr) {
    plan.checks = *checks;
  } else {
    plan.checks.check_count = 0;
  }
  plan_pattern(pattern, plan.shape);
  // A check's elements are literals or classes, never a group or a gap,
  // so each lies within one stretch.
  for (int s = 0, c = 0; s <= plan.shape.stretch_count; ++s) {
    const Stretch& stretch = plan.shape.stretches[s];
    StretchChecks& own = plan.stretch_checks[s];
    own.first = c;
    while (c < plan.checks.check_count && plan.checks.checks[static_cast<std::size_t>(c)].element <
                                              stretch.from + stretch.length) {
      ++c;
    }
    own.count = c - own.first;
  }
  plan.window = window_size(pattern, max_group);
  plan.find_pair = anchor_pair_finder();
  const PatternPlan& shape = plan.shape;
  const Stretch& head = shape.stretches[0];
  plan.every_candidate = !shape.has_groups && head.anchor_count == 0 && pattern.element_count > 0 &&
                         pattern.class_count == 0 && plan.checks.check_count == 0;
  plan.stretch_search = shape.has_groups || (pattern.element_count > HEAD_CURSOR_MIN &&
                                             (head.anchor_count > 0 || head.classes));
  plan.head_cursor =
      head.length > HEAD_CURSOR_MIN && (head.first_literal < head.length || head.classes);
  if (plan.stretch_search) prepare_stretch_search(plan);
  choose_head_choices(plan);
}

void prepare_hex_plan(const HexString& hex, ScanPlan& plan) {
  prepare_scan(hex.plain_form->pattern, hex.plain_form->max_group, plan, &hex.plain_form->checks);
}

namespace {

ScanResult scan_source(int fd, const ScanRange* range, const ScanPlan& plan, ScanScratch& scratch,
                       std::span<std::uint8_t> buffer, MatchSink& sink,
                       const InputStart& start = {}) {
  ScanResult result;
  const CompiledPattern& pattern = plan.pattern;
  const auto capacity = static_cast<std::ptrdiff_t>(buffer.size());
  // A candidate never needs more bytes than the buffer holds, so the scan
  // always advances.
  const auto window = static_cast<std::ptrdiff_t>(std::min<std::int64_t>(
      plan.window, std::min(capacity, static_cast<std::ptrdiff_t>(SCAN_BUFFER_SIZE))));
  // Every match covers at least the pattern's non-group elements and at
  // least one byte; a smaller window admits none.
  const bool can_match = window > 0 && window >= plan.shape.fixed_elements;
  ScanSource source = source_for(fd, range, can_match ? window : 0);
  if (!can_match) {
    if (range != nullptr || start.first_read < 0) return read_to_end(source, buffer);
    if (start.first_read == 0) return result;  // the input is empty
    return read_to_end(source, buffer, static_cast<std::uint64_t>(start.first_read));
  }
  source.short_read_ends = range == nullptr && start.short_read_ends;
  source.known_size = start.known_size;
  const std::uint64_t align = range != nullptr ? range->align : 1;
  // Aligned candidates only (/A): no run of back-to-back matches.
  const bool every_candidate = plan.every_candidate && align <= 1;
  const bool use_search = plan.stretch_search;
  if (use_search) reset_stretch_cursors(plan, scratch);
  const bool literal =
      std::none_of(pattern.elements.begin(), pattern.elements.begin() + pattern.element_count,
                   [](std::uint8_t element) { return element == ANY_BYTE; });

  ScanBlocks blocks = start_blocks(buffer, range != nullptr ? range->from : 0,
                                   range != nullptr ? range->stop : UINT64_MAX);
  if (range == nullptr) blocks.primed = start.first_read;
  for (;;) {
    if (next_block(source, blocks, sink, result) != BlockStep::scan) return result;
    if (use_search) shift_stretch_cursors(plan, scratch, blocks.shift);
    const std::uint8_t* const bytes = blocks.bytes;
    const std::ptrdiff_t n = blocks.n;
    const std::uint64_t base_offset = blocks.base;
    const bool at_end = blocks.at_end;
    std::ptrdiff_t pos = blocks.pos;
    // Until the end of the file is known, a candidate whose window reaches
    // past the buffer waits for the next read; at the end the last
    // candidates get limits cut to the bytes that remain.
    const std::ptrdiff_t stop = decided_stop(blocks, window);
    if (every_candidate && pos < stop) {
      // Every candidate with K bytes left matches K bytes: one run of
      // back-to-back matches up to `stop`; near the end of the file the
      // candidates with fewer bytes left all fail.
      const std::ptrdiff_t k = pattern.element_count;
      const std::ptrdiff_t to_stop = (stop - pos + k - 1) / k;
      const std::ptrdiff_t runs = at_end ? std::min(to_stop, (n - pos) / k) : to_stop;
      if (runs > 0) {
        result.occurrence_count += static_cast<std::uint64_t>(runs);
        if (!sink.match_run(base_offset + static_cast<std::uint64_t>(pos), bytes + pos,
                            static_cast<std::size_t>(k), static_cast<std::size_t>(runs))) {
          result.status = ScanStatus::stopped;
          return result;
        }
      }
      pos = runs < to_stop ? stop : pos + runs * k;
    }
    while (pos < stop) {
      pos = aligned_candidate(pos, stop, base_offset, align);
      if (pos >= stop) break;
      pos = next_anchored(plan, bytes, pos, stop, n);
      if (pos >= stop) break;
      if (!is_aligned(base_offset + static_cast<std::uint64_t>(pos), align)) continue;
      const std::ptrdiff_t limit = std::min(window, n - pos);
      std::ptrdiff_t g = 0;
      if (use_search) {
        const Attempt attempt = try_stretches(plan, scratch, bytes, n, pos, limit, window);
        if (attempt.length == 0) {
          // Candidates from `stop` on may still match once more bytes come.
          pos = std::min(attempt.next, stop);
          continue;
        }
        g = attempt.length;
      } else {
        g = match_fixed(plan, bytes + pos, limit);
        if (g == 0) {
          ++pos;
          continue;
        }
      }
      ++result.occurrence_count;
      if (!sink.match(base_offset + static_cast<std::uint64_t>(pos), 0, bytes + pos,
                      static_cast<std::size_t>(g))) {
        result.status = ScanStatus::stopped;
        return result;
      }
      pos += g;
      if (use_search || align > 1) continue;
      // A flood of a fixed pattern: the matches right behind this one go
      // to the sink as one run.
      const std::ptrdiff_t runs =
          following_matches(plan, literal, bytes, pos - g, g, stop, n, window);
      if (runs > 0) {
        result.occurrence_count += static_cast<std::uint64_t>(runs);
        if (!sink.match_run(base_offset + static_cast<std::uint64_t>(pos), bytes + pos,
                            static_cast<std::size_t>(g), static_cast<std::size_t>(runs))) {
          result.status = ScanStatus::stopped;
          return result;
        }
        pos += runs * g;
      }
    }
    blocks.pos = pos;
    if (at_end) {
      end_blocks(blocks, sink, result);
      return result;
    }
  }
}

}  // namespace

ScanResult scan_file(int fd, const ScanPlan& plan, ScanScratch& scratch,
                     std::span<std::uint8_t> buffer, MatchSink& sink, const InputStart& start) {
  return scan_source(fd, nullptr, plan, scratch, buffer, sink, start);
}

ScanResult scan_file_range(int fd, const ScanPlan& plan, ScanScratch& scratch,
                           std::span<std::uint8_t> buffer, MatchSink& sink,
                           const ScanRange& range) {
  return scan_source(fd, &range, plan, scratch, buffer, sink);
}

}  // namespace dapt
