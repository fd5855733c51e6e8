#include "print/json_output.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/output.hpp"
#include "print/diagnostic.hpp"

namespace dapt {
namespace {

// Two hex digits for every byte value.
constexpr std::array<std::array<char, 2>, 256> HEX_PAIR = [] {
  std::array<std::array<char, 2>, 256> table{};
  for (int b = 0; b < 256; ++b) table[b] = {UPPER_HEX[b >> 4], UPPER_HEX[b & 15]};
  return table;
}();

// Two decimal digits for every value below 100.
constexpr std::array<std::array<char, 2>, 100> DECIMAL_PAIR = [] {
  std::array<std::array<char, 2>, 100> table{};
  for (int v = 0; v < 100; ++v) {
    table[v] = {static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)};
  }
  return table;
}();

// The most characters a decimal uint64 takes.
constexpr std::size_t MAX_DECIMAL = 20;

// Writes `value` in decimal at `out`; returns its length.
std::size_t put_decimal(std::uint64_t value, char* out) {
  std::array<char, MAX_DECIMAL> digits{};
  std::size_t at = digits.size();
  while (value >= 100) {
    at -= 2;
    std::memcpy(digits.data() + at, DECIMAL_PAIR[value % 100].data(), 2);
    value /= 100;
  }
  if (value >= 10) {
    at -= 2;
    std::memcpy(digits.data() + at, DECIMAL_PAIR[value].data(), 2);
  } else {
    digits[--at] = static_cast<char>('0' + value);
  }
  const std::size_t length = digits.size() - at;
  std::memcpy(out, digits.data() + at, length);
  return length;
}

std::size_t put_text(std::string_view text, char* out) {
  std::memcpy(out, text.data(), text.size());
  return text.size();
}

std::size_t put_hex(std::span<const std::uint8_t> bytes, char* out) {
  for (std::size_t k = 0; k < bytes.size(); ++k)
    std::memcpy(out + 2 * k, HEX_PAIR[bytes[k]].data(), 2);
  return 2 * bytes.size();
}

bool valid_utf8(std::string_view text) {
  for (std::size_t k = 0; k < text.size();) {
    const std::size_t length = character_length(text.substr(k));
    if (length == 0) return false;
    k += length;
  }
  return true;
}

// Appends valid UTF-8 `text` as a JSON string. Controls (C0, DEL and the
// C1 controls U+0080-U+009F) are written as \u00XX, so that no byte of the
// line can drive a terminal; `"` and `\` get their backslash.
void append_escaped(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t k = 0; k < text.size();) {
    const auto c = static_cast<unsigned char>(text[k]);
    unsigned control = 0x100;  // none
    std::size_t length = 1;
    if (c < 0x20 || c == 0x7F) {
      control = c;
    } else if (c == 0xC2 && static_cast<unsigned char>(text[k + 1]) <= 0x9F) {
      control = static_cast<unsigned char>(text[k + 1]);
      length = 2;
    }
    if (control != 0x100) {
      const std::array<char, 6> escape{
          '\\', 'u', '0', '0', UPPER_HEX[control >> 4], UPPER_HEX[control & 15]};
      out.append(escape.data(), escape.size());
    } else if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(c));
    }
    k += length;
  }
  out.push_back('"');
}

constexpr char BASE64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void append_base64(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t k = 0;
  const auto byte = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(text[at]));
  };
  for (; k + 3 <= text.size(); k += 3) {
    const std::uint32_t v = byte(k) << 16 | byte(k + 1) << 8 | byte(k + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(BASE64[(v >> shift) & 63]);
  }
  const std::size_t left = text.size() - k;
  if (left > 0) {
    const std::uint32_t v = byte(k) << 16 | (left == 2 ? byte(k + 1) << 8 : 0);
    out.push_back(BASE64[(v >> 18) & 63]);
    out.push_back(BASE64[(v >> 12) & 63]);
    out.push_back(left == 2 ? BASE64[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  out.push_back('"');
}

// The most characters append_json_name writes for a text of `size` bytes:
// the key, "_base64", quotes, ":", and six characters a byte (\u00XX).
std::size_t name_room(std::string_view key, std::size_t size) {
  return key.size() + 7 + 5 + 6 * size;
}

constexpr std::string_view OFFSET_KEY = ",\"offset\":";
constexpr std::string_view LENGTH_KEY = ",\"length\":";
constexpr std::string_view BYTES_KEY = ",\"bytes\":\"";
constexpr std::string_view BEFORE_KEY = "\",\"before\":\"";
constexpr std::string_view AFTER_KEY = "\",\"after\":\"";
constexpr std::string_view TAIL_END = "\"}\n";

// Slack past a tail: the run formatter copies its fixed parts in whole
// blocks.
constexpr std::size_t SLACK = 64;

}  // namespace

void append_json_name(std::string& out, std::string_view key, std::string_view text) {
  out.push_back('"');
  out.append(key);
  const bool valid = valid_utf8(text);
  if (!valid) out.append("_base64");
  out.append("\":");
  if (valid) {
    append_escaped(out, text);
  } else {
    append_base64(out, text);
  }
}

void append_json_head(std::string& out, std::string_view type, std::string_view file) {
  out.append("{\"type\":\"");
  out.append(type);
  out.append("\",");
  append_json_name(out, "file", file);
}

std::size_t json_tail_room(const JsonMatch& match) {
  std::size_t room = OFFSET_KEY.size() + MAX_DECIMAL + LENGTH_KEY.size() + MAX_DECIMAL +
                     BYTES_KEY.size() + 2 * match.bytes.size() + TAIL_END.size() + SLACK;
  if (match.sequence) room += 1 + name_room("sequence", match.sequence->size());
  if (match.before) room += BEFORE_KEY.size() + 2 * match.before->size();
  if (match.after) room += AFTER_KEY.size() + 2 * match.after->size();
  return room;
}

void append_json_sequence(std::string& out, std::string_view name) {
  out += ',';
  append_json_name(out, "sequence", name);
}

std::size_t format_json_tail(const JsonMatch& match, char* out) {
  std::size_t used = 0;
  if (match.sequence) {
    std::string field;
    append_json_sequence(field, *match.sequence);
    used += put_text(field, out);
  }
  used += put_text(OFFSET_KEY, out + used);
  used += put_decimal(match.offset, out + used);
  used += put_text(LENGTH_KEY, out + used);
  used += put_decimal(match.bytes.size(), out + used);
  used += put_text(BYTES_KEY, out + used);
  used += put_hex(match.bytes, out + used);
  if (match.before) {
    used += put_text(BEFORE_KEY, out + used);
    used += put_hex(*match.before, out + used);
  }
  if (match.after) {
    used += put_text(AFTER_KEY, out + used);
    used += put_hex(*match.after, out + used);
  }
  used += put_text(TAIL_END, out + used);
  return used;
}

std::size_t format_json_run(std::string_view head, std::uint64_t offset, const std::uint8_t* bytes,
                            std::size_t length, std::size_t count, char* out) {
  // Every line has the same text up to the offset's digits and the same
  // text between them and the bytes: both are made once and copied as
  // whole blocks of a fixed size, which write past them into the place of
  // what follows (the SLACK of each line's room). The digits are written
  // from the right, two at a time.
  constexpr std::size_t LEAD_ROOM = 128;
  std::array<char, LEAD_ROOM> lead_text{};
  const std::size_t lead = head.size() + OFFSET_KEY.size();
  const bool in_blocks = lead <= LEAD_ROOM;
  if (in_blocks) {
    std::memcpy(lead_text.data(), head.data(), head.size());
    std::memcpy(lead_text.data() + head.size(), OFFSET_KEY.data(), OFFSET_KEY.size());
  }
  constexpr std::size_t MIDDLE_COPY = 48;
  std::array<char, MIDDLE_COPY> middle{};
  std::size_t middle_size = put_text(LENGTH_KEY, middle.data());
  middle_size += put_decimal(length, middle.data() + middle_size);
  middle_size += put_text(BYTES_KEY, middle.data() + middle_size);
  // The offsets from `next_width` on have more than `width` digits (the
  // largest, 20, never more).
  std::size_t width = 1;
  std::uint64_t next_width = 10;
  const auto widen = [&] {
    while (offset >= next_width) {
      ++width;
      next_width = width < MAX_DECIMAL ? next_width * 10 : UINT64_MAX;
    }
  };
  widen();
  char* at = out;
  for (std::size_t m = 0; m < count; ++m, bytes += length, offset += length) {
    if (in_blocks) {
      // One copy of a size known here, done in place, not a call.
      if (lead <= LEAD_ROOM / 2) {
        std::memcpy(at, lead_text.data(), LEAD_ROOM / 2);
      } else {
        std::memcpy(at, lead_text.data(), LEAD_ROOM);
      }
    } else {
      std::memcpy(at, head.data(), head.size());
      std::memcpy(at + head.size(), OFFSET_KEY.data(), OFFSET_KEY.size());
    }
    at += lead;
    widen();
    std::uint64_t value = offset;
    char* digit = at + width;
    while (value >= 100) {
      digit -= 2;
      std::memcpy(digit, DECIMAL_PAIR[value % 100].data(), 2);
      value /= 100;
    }
    if (value >= 10) {
      std::memcpy(digit - 2, DECIMAL_PAIR[value].data(), 2);
    } else {
      digit[-1] = static_cast<char>('0' + value);
    }
    at += width;
    std::memcpy(at, middle.data(), MIDDLE_COPY);
    at += middle_size;
    at += put_hex({bytes, length}, at);
    std::memcpy(at, TAIL_END.data(), TAIL_END.size());
    at += TAIL_END.size();
  }
  return static_cast<std::size_t>(at - out);
}

std::string json_count_line(std::string_view file, std::optional<std::string_view> sequence,
                            std::uint64_t count) {
  std::string line;
  append_json_head(line, "count", file);
  if (sequence) {
    line.push_back(',');
    append_json_name(line, "sequence", *sequence);
  }
  line.append(",\"count\":");
  line.append(std::to_string(count));
  line.append("}\n");
  return line;
}

std::string json_summary_line(const JsonSummary& summary) {
  return "{\"type\":\"summary\",\"occurrences\":" + std::to_string(summary.occurrences) +
         ",\"files_with_matches\":" + std::to_string(summary.files_with_matches) +
         ",\"files_searched\":" + std::to_string(summary.files_searched) +
         ",\"errors\":" + std::to_string(summary.errors) + "}\n";
}

JsonStdoutSink::JsonStdoutSink(std::string_view file, StdoutFlushing flushing, SetNames names)
    : flushing_(flushing), names_(names) {
  append_json_head(head_, "match", file);
}

std::optional<std::string_view> JsonStdoutSink::sequence_name(std::uint32_t sequence) const {
  if (names_.raw_names == nullptr) return {};
  return names_.raw_names[sequence];
}

bool JsonStdoutSink::match(std::uint64_t offset, std::uint32_t sequence, const std::uint8_t* bytes,
                           std::size_t count) {
  if (names_.raw_names == nullptr) return line(head_, {offset, {bytes, count}, {}, {}, {}});
  // The lines of one sequence share the head with its name: made when the
  // sequence is not the last line's.
  return line(named_head(sequence), {offset, {bytes, count}, {}, {}, {}});
}

const std::string& JsonStdoutSink::named_head(std::uint32_t sequence) {
  if (named_head_.empty() || named_sequence_ != sequence) {
    named_head_ = head_;
    append_json_sequence(named_head_, names_.raw_names[sequence]);
    named_sequence_ = sequence;
  }
  return named_head_;
}

bool JsonStdoutSink::match_in_context(std::uint64_t offset, std::uint32_t sequence,
                                      std::span<const std::uint8_t> match,
                                      std::span<const std::uint8_t> before,
                                      std::span<const std::uint8_t> after) {
  return line(head_, {offset, match, sequence_name(sequence), before, after});
}

bool JsonStdoutSink::line(const std::string& head, const JsonMatch& match) const {
  // A line longer than the buffer (a long name) goes in pieces.
  const std::size_t room = head.size() + json_tail_room(match);
  char* out = platform::output_reserve_line(room);
  if (out == nullptr) return false;
  std::copy_n(head.data(), head.size(), out);
  if (!platform::output_commit_line(head.size() + format_json_tail(match, out + head.size()))) {
    return false;
  }
  return !flushing_.each_line || platform::output_flush();
}

bool JsonStdoutSink::match_run(std::uint64_t offset, const std::uint8_t* bytes, std::size_t length,
                               std::size_t count) {
  // A run of a set is of its one sequence (0): its lines' head holds the
  // sequence's name.
  const std::string& head = names_.raw_names != nullptr ? named_head(0) : head_;
  const std::size_t line_room = head.size() + json_tail_room({0, {bytes, length}, {}, {}, {}});
  if (flushing_.each_line || line_room > platform::OUTPUT_BUFFER_SIZE) {
    return MatchSink::match_run(offset, bytes, length, count);
  }
  // As many whole lines as fit in the free buffer at a time.
  while (count > 0) {
    char* out = platform::output_reserve(line_room);
    if (out == nullptr) return false;
    const std::size_t lines = std::min(count, platform::output_room() / line_room);
    platform::output_commit(format_json_run(head, offset, bytes, length, lines, out));
    offset += lines * length;
    bytes += lines * length;
    count -= lines;
  }
  return true;
}

bool JsonStdoutSink::wait() {
  return !flushing_.before_wait || platform::output_flush();
}

}  // namespace dapt
