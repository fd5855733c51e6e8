/*
 * Runs one scan over a file and gathers what a chosen output form shows into a single string and
 * count. The form decides the chain of sinks: plain or JSON lines go straight to the text sink, a
 * context form puts a dump sink in front of it, a count form uses a counting sink instead, and a
 * limit wraps whichever was chosen. The chain is built from the inside out before the scan starts,
 * and its parts must outlive the scan.
 */
#include "support/one_pass_form.hpp"

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "print/count_output.hpp"
#include "print/json_output.hpp"
#include "print/print_match.hpp"
#include "scan/hex_scan.hpp"

namespace dapt::testing {
namespace {

// Report lines, or JSON lines (with the context a dump hands on), and the
// rows of a dump, all into one string.
class TextSink final : public MatchSink, public ContextOutput, public RowOutput {
 public:
  TextSink(bool json, std::string_view file) : json_(json) {
    // The head depends only on the file, so it is built once and put before the tail of each
    // match.
    if (json_) append_json_head(head_, "match", file);
  }

  bool match(std::uint64_t offset, std::uint32_t sequence, const std::uint8_t* bytes,
             std::size_t count) override {
    if (json_) return match_in_context(offset, sequence, {bytes, count}, {}, {});
    std::string line(MAX_REPORT_LINE + 1, '\0');
    // Only the length the formatter returns is appended, so the unused zeros of the buffer stay
    // out of the text.
    text.append(line.data(), format_match_line(offset, bytes, count, line.data()));
    return true;
  }
  bool match_in_context(std::uint64_t offset, std::uint32_t /*sequence*/,
                        std::span<const std::uint8_t> match, std::span<const std::uint8_t> before,
                        std::span<const std::uint8_t> after) override {
    JsonMatch line{offset, match, {}, {}, {}};
    // Context is dropped unless with_context was called, even if the caller hands some over.
    if (context_) {
      line.before = before;
      line.after = after;
    }
    std::string tail(json_tail_room(line), '\0');
    text += head_;
    text.append(tail.data(), format_json_tail(line, tail.data()));
    return true;
  }
  // The pointer leads into row_ and holds only until the next reserve; commit then appends the
  // first `size` bytes of it.
  char* reserve(std::size_t size) override {
    row_.resize(size);
    return row_.data();
  }
  bool commit(std::size_t size) override {
    text.append(row_.data(), size);
    return true;
  }
  void with_context() { context_ = true; }

  std::string text;

 private:
  bool json_;
  bool context_ = false;
  std::string head_;
  std::string row_;
};

}  // namespace

// Each part brings its own leading space and the first is cut at the end: counts with a limit of 5
// build " /N /M5" and give "/N /M5".
std::string form_label(const FormCase& form) {
  std::string label;
  if (form.form.counts) label += " /N";
  if (form.form.json) label += " /O";
  if (form.form.limit != 0) label += " /M" + std::to_string(form.form.limit);
  if (form.context != NO_CONTEXT) label += " /C" + std::to_string(form.context);
  return label.empty() ? "lines" : label.substr(1);
}

OnePassOutcome one_pass(int fd, const ScanPlan& plan, const HexString* hex, const FormCase& form,
                        std::string_view file) {
  auto buffer = std::make_unique<ScanBuffer>();
  auto scratch = std::make_unique<ScanScratch>();
  auto hex_scratch = std::make_unique<HexScratch>();
  auto dump = std::make_unique<DumpStorage>();
  TextSink text(form.form.json, file);
  CountSink counts;
  std::optional<DumpSink> dumped;
  MatchSink* sink = &text;
  // Counting takes precedence over JSON and context, and leaves the outcome's text empty.
  if (form.form.counts) {
    sink = &counts;
  } else if (form.context != NO_CONTEXT) {
    text.with_context();
    sink = form.form.json
               ? &dumped.emplace(text, static_cast<ContextOutput&>(text), *dump, form.context)
               : &dumped.emplace(text, static_cast<RowOutput&>(text), *dump, form.context, false);
  }
  std::optional<LimitSink> limited;
  if (form.form.limit != 0) sink = &limited.emplace(*sink, form.form.limit);
  (void)::lseek(fd, 0, SEEK_SET);
  const ScanResult result = hex != nullptr
                                ? scan_hex_file(fd, *hex, *hex_scratch, buffer->bytes, *sink)
                                : scan_file(fd, plan, *scratch, buffer->bytes, *sink);
  OnePassOutcome outcome{text.text, result.occurrence_count, result.status, result.error};
  if (form.form.limit != 0) {
    // The scan's own count is capped: with a limit of 5, a count of 7 is reported as 5.
    outcome.count = std::min(outcome.count, form.form.limit);
    // A stop is turned into done only when the limit caused it; any other stop keeps its status.
    if (limited->reached() && outcome.status == ScanStatus::stopped) {
      outcome.status = ScanStatus::done;
    }
  }
  return outcome;
}

}  // namespace dapt::testing
