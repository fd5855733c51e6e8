// JSON Lines for programs (/O): one object per line, strings escaped as
// JSON requires (every control as \u00XX), and a name that is not valid
// UTF-8 given as "KEY_base64" in place of "KEY", so that its bytes can be
// recovered exactly.
//
// A match line is made of a head, the same for every match of a file and
// made once, and a tail formatted for each match into reserved room:
//   {"type":"match","file":"fw/boot.img"   ,"offset":416,"length":2,"bytes":"4D5A"}
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "print/hex_dump.hpp"
#include "print/print_match.hpp"
#include "scan/scan_file.hpp"

namespace dapt {

// Appends `"key":"text"`, with `text` escaped; when `text` is not valid
// UTF-8, `"key_base64":"..."` with its bytes in base64 (RFC 4648, padded).
void append_json_name(std::string& out, std::string_view key, std::string_view text);

// Appends the head of a line of `type` about `file`: `{"type":"TYPE","file":"FILE"`.
void append_json_head(std::string& out, std::string_view type, std::string_view file);

// One match, as the tail of its line shows it.
struct JsonMatch {
  std::uint64_t offset = 0;
  std::span<const std::uint8_t> bytes;                  // the matched bytes
  std::optional<std::string_view> sequence;             // the name of the sequence that matched
  std::optional<std::span<const std::uint8_t>> before;  // context bytes before the match
  std::optional<std::span<const std::uint8_t>> after;   // ...and after it
};

// The most characters format_json_tail writes for `match`.
std::size_t json_tail_room(const JsonMatch& match);

// Appends `,"sequence":"NAME"` as a match line's tail begins with it: the
// head of the lines of one sequence, for format_json_run.
void append_json_sequence(std::string& out, std::string_view name);

// Writes the tail of a match line into `out` (json_tail_room(match)
// characters of room): `,"sequence":"S"` when given, `,"offset":N,
// "length":N,"bytes":"HEX"`, `,"before":"HEX","after":"HEX"` when given,
// `}` and a newline. Returns its length.
std::size_t format_json_tail(const JsonMatch& match, char* out);

// Writes the lines of `count` back-to-back matches of `length` bytes, the
// first at `offset`, without sequence or context, each `head` then its
// tail, into `out`, which has room for head.size() + json_tail_room of
// one such match a line. Returns the length: the same text as `head` and
// format_json_tail give for each.
std::size_t format_json_run(std::string_view head, std::uint64_t offset, const std::uint8_t* bytes,
                            std::size_t length, std::size_t count, char* out);

// The line of a file's count: `{"type":"count","file":"F","sequence":"S","count":N}`,
// without the sequence when none is given.
std::string json_count_line(std::string_view file, std::optional<std::string_view> sequence,
                            std::uint64_t count);

struct JsonSummary {
  std::uint64_t occurrences = 0;
  std::uint64_t files_with_matches = 0;
  std::uint64_t files_searched = 0;
  std::uint64_t errors = 0;
};

// `{"type":"summary","occurrences":N,"files_with_matches":N,"files_searched":N,"errors":N}`
// and a newline.
std::string json_summary_line(const JsonSummary& summary);

// Writes a match line for each match of `file` to standard output, with
// the context of /C when a dump hands it on, and with `names` (a set's)
// the sequence's name as written; it stops the scan when standard output
// has failed.
class JsonStdoutSink final : public MatchSink, public ContextOutput {
 public:
  JsonStdoutSink(std::string_view file, StdoutFlushing flushing, SetNames names = {});
  bool match(std::uint64_t offset, std::uint32_t sequence, const std::uint8_t* bytes,
             std::size_t count) override;
  bool match_in_context(std::uint64_t offset, std::uint32_t sequence,
                        std::span<const std::uint8_t> match, std::span<const std::uint8_t> before,
                        std::span<const std::uint8_t> after) override;
  bool match_run(std::uint64_t offset, const std::uint8_t* bytes, std::size_t length,
                 std::size_t count) override;
  bool wait() override;

 private:
  // `head`, then the tail of `match`.
  bool line(const std::string& head, const JsonMatch& match) const;
  // The head of a set's line of `sequence`: head_ and the sequence's name.
  const std::string& named_head(std::uint32_t sequence);
  // The name a line of `sequence` shows, if any.
  std::optional<std::string_view> sequence_name(std::uint32_t sequence) const;

  std::string head_;
  std::string named_head_;  // a set's: head_ and the name of named_sequence_
  std::uint32_t named_sequence_ = 0;
  StdoutFlushing flushing_;
  SetNames names_;
};

}  // namespace dapt
