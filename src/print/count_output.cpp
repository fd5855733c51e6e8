/*
 * Limits, tallies and prints match counts. One sink passes matches on until its limit is used up;
 * another keeps a count per sequence until `take` hands the counts over and clears them. The line
 * builders turn one count into text or JSON, with `form_count_line` choosing among them.
 */
#include "print/count_output.hpp"

#include <algorithm>

#include "print/diagnostic.hpp"
#include "print/json_output.hpp"

namespace dapt {

// Past the limit the scan goes on only while `inner` waits for bytes; the
// matches it finds then are not handed on.
bool LimitSink::match(std::uint64_t offset, std::uint32_t sequence, const std::uint8_t* bytes,
                      std::size_t count) {
  if (left_ == 0) return true;
  // A refusal by `inner` returns before the count drops, so `reached` stays false for it.
  if (!inner_.match(offset, sequence, bytes, count)) return false;
  return --left_ != 0 || inner_.waiting();
}

bool LimitSink::match_run(std::uint64_t offset, const std::uint8_t* bytes, std::size_t length,
                          std::size_t count) {
  // The minimum is taken in 64 bits, so a large limit is not truncated. With 3 left and a run of
  // 5, `inner` gets 3 and the limit is reached.
  const auto taken = static_cast<std::size_t>(std::min<std::uint64_t>(count, left_));
  if (taken != 0 && !inner_.match_run(offset, bytes, length, taken)) return false;
  left_ -= taken;
  return left_ != 0 || inner_.waiting();
}

bool SetCountSink::match(std::uint64_t /*offset*/, std::uint32_t sequence,
                         const std::uint8_t* /*bytes*/, std::size_t /*count*/) {
  // Widened before adding 1, so the highest sequence number cannot wrap to size 0.
  if (counts_.size() <= sequence) counts_.resize(std::size_t{sequence} + 1, 0);
  if (counts_[sequence]++ == 0) touched_.push_back(sequence);
  return true;
}

bool SetCountSink::tally(std::uint32_t sequence, std::uint64_t count) {
  // A zero count must not reach `touched_`: the sequence would be listed with no matches, and
  // again at its first real one.
  if (count == 0) return true;
  if (counts_.size() <= sequence) counts_.resize(std::size_t{sequence} + 1, 0);
  if (counts_[sequence] == 0) touched_.push_back(sequence);
  counts_[sequence] += count;
  return true;
}

std::vector<std::pair<std::uint32_t, std::uint64_t>> SetCountSink::take() {
  // `touched_` is in order of first match, so it is sorted into the set's order.
  std::sort(touched_.begin(), touched_.end());
  std::vector<std::pair<std::uint32_t, std::uint64_t>> counts;
  counts.reserve(touched_.size());
  for (const std::uint32_t s : touched_) {
    counts.emplace_back(s, counts_[s]);
    // Only touched counts are cleared; the vector keeps its size for reuse.
    counts_[s] = 0;
  }
  touched_.clear();
  return counts;
}

std::string sequence_count_line(const std::string* file, std::string_view sequence,
                                std::uint64_t count) {
  std::string line;
  if (file != nullptr) {
    append_shown_name(line, *file);
    line.push_back(':');
  }
  line.append(sequence);
  line.append(": ");
  line.append(std::to_string(count));
  line.push_back('\n');
  return line;
}

std::string form_count_line(bool json, const CountOf& of, std::uint64_t count) {
  if (json) {
    // JSON takes the raw sequence name, and the file even when `named` is false.
    return of.set != nullptr ? json_count_line(of.file, of.set->raw_names[of.sequence], count)
                             : json_count_line(of.file, {}, count);
  }
  const std::string file(of.named ? of.file : std::string_view());
  if (of.set != nullptr) {
    return sequence_count_line(of.named ? &file : nullptr, of.set->names[of.sequence], count);
  }
  return of.named ? named_count_line(of.file, count) : count_line(count);
}

std::string count_line(std::uint64_t count) {
  return std::to_string(count) + "\n";
}

std::string named_count_line(std::string_view name, std::uint64_t count) {
  std::string line;
  append_shown_name(line, name);
  line.push_back(':');
  line.append(std::to_string(count));
  line.push_back('\n');
  return line;
}

}  // namespace dapt
