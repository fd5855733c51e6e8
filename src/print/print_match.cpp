#include "print/print_match.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "platform/output.hpp"
#include "print/colour.hpp"

namespace dapt {
namespace {

// The longest line is formatted in place in the output buffer.
static_assert(platform::OUTPUT_BUFFER_SIZE >= MAX_REPORT_LINE);

// "XX " for every byte value, so a byte is formatted with one 4-byte copy;
// its fourth character lands where the next byte or the newline goes.
constexpr std::array<std::array<char, 4>, 256> BYTE_TEXT = [] {
  std::array<std::array<char, 4>, 256> table{};
  for (int b = 0; b < 256; ++b) {
    table[b] = {UPPER_HEX[b >> 4], UPPER_HEX[b & 15], ' ', '\n'};
  }
  return table;
}();

// Hex digits needed for `offset`: at least six.
inline std::size_t offset_digits(std::uint64_t offset) {
  const auto digits = static_cast<std::size_t>((std::bit_width(offset | 1) + 3) / 4);
  return digits < 6 ? 6 : digits;
}

// Writes `value` as `digits` upper-case hex digits, two at a time from the
// right, then the odd one.
inline void put_hex(std::uint64_t value, std::size_t digits, char* out) {
  std::size_t d = digits;
  for (; d >= 2; d -= 2, value >>= 8) std::memcpy(out + d - 2, BYTE_TEXT[value & 0xFF].data(), 2);
  if (d == 1) out[0] = UPPER_HEX[value & 15];
}

// Writes ": ", "XX " for every byte and the newline after `count` bytes at
// `out`; returns the characters written. Uses one character of room past
// the newline.
inline std::size_t put_bytes_and_newline(const std::uint8_t* bytes, std::size_t count, char* out) {
  out[0] = ':';
  out[1] = ' ';
  char* text = out + 2;
  for (std::size_t k = 0; k < count; ++k) std::memcpy(text + 3 * k, BYTE_TEXT[bytes[k]].data(), 4);
  text[3 * count] = '\n';
  return 2 + 3 * count + 1;
}

inline std::size_t format_line(std::uint64_t offset, const std::uint8_t* bytes, std::size_t count,
                               char* out) {
  const std::size_t digits = offset_digits(offset);
  put_hex(offset, digits, out);
  return digits + put_bytes_and_newline(bytes, count, out + digits);
}

// Lines whose offsets share everything above the low byte share all but
// their last two offset digits: those are formatted once per block of such
// lines and copied in with one 16-byte move. Needs 16 + 2 + 3 * length + 1
// characters of room for each line, a little more than a line takes.
inline std::size_t format_run(std::uint64_t offset, const std::uint8_t* bytes, std::size_t length,
                              std::size_t count, char* out) {
  char* at = out;
  while (count > 0) {
    const std::size_t digits = offset_digits(offset);
    const std::uint64_t block_end = (offset | 0xFF) + 1;
    std::size_t lines = static_cast<std::size_t>((block_end - offset + length - 1) / length);
    if (lines > count) lines = count;
    char prefix[16] = {};
    put_hex(offset >> 8, digits - 2, prefix);
    for (std::size_t m = 0; m < lines; ++m, offset += length, bytes += length) {
      std::memcpy(at, prefix, 16);
      std::memcpy(at + digits - 2, BYTE_TEXT[offset & 0xFF].data(), 2);
      at += digits + put_bytes_and_newline(bytes, length, at + digits);
    }
    count -= lines;
  }
  return static_cast<std::size_t>(at - out);
}

}  // namespace

std::size_t format_match_run(std::uint64_t offset, const std::uint8_t* bytes, std::size_t length,
                             std::size_t count, char* out) {
  return format_run(offset, bytes, length, count, out);
}

std::size_t format_match_line(std::uint64_t offset, const std::uint8_t* bytes, std::size_t count,
                              char* out) {
  return format_line(offset, bytes, count, out);
}

std::size_t put_offset(std::uint64_t offset, char* out) {
  const std::size_t digits = offset_digits(offset);
  put_hex(offset, digits, out);
  return digits;
}

char* put_byte_text(const std::uint8_t* bytes, std::size_t count, char* out) {
  for (std::size_t k = 0; k < count; ++k) std::memcpy(out + 3 * k, BYTE_TEXT[bytes[k]].data(), 4);
  return out + 3 * count;
}

std::size_t format_named_match_line(std::uint64_t offset, std::string_view name,
                                    const std::uint8_t* bytes, std::size_t count, char* out) {
  const std::size_t digits = offset_digits(offset);
  put_hex(offset, digits, out);
  out[digits] = ':';
  out[digits + 1] = ' ';
  std::size_t at = digits + 2;
  at += name.copy(out + at, name.size());
  return at + put_bytes_and_newline(bytes, count, out + at);
}

bool StdoutSetSink::match(std::uint64_t offset, std::uint32_t sequence, const std::uint8_t* bytes,
                          std::size_t count) {
  const std::string& name = names_.names[sequence];
  const std::size_t room =
      16 + 2 + name.size() + 2 + 3 * count + 1 + (colour_ ? COLOUR_NAMED_LINE_EXTRA : 0);
  // A long name's line goes in pieces.
  char* out = platform::output_reserve_line(room);
  if (out == nullptr) return false;
  if (!platform::output_commit_line(
          colour_ ? format_coloured_named_line(offset, name, bytes, count, out)
                  : format_named_match_line(offset, name, bytes, count, out))) {
    return false;
  }
  return !flushing_.each_line || platform::output_flush();
}

bool StdoutSetSink::match_run(std::uint64_t offset, const std::uint8_t* bytes, std::size_t length,
                              std::size_t count) {
  const std::string& name = names_.names[0];
  const std::size_t line_room = 16 + 2 + name.size() + 2 + 3 * length + 1;
  if (flushing_.each_line || colour_ || line_room > platform::OUTPUT_BUFFER_SIZE) {
    return MatchSink::match_run(offset, bytes, length, count);
  }
  // As many whole lines as fit in the free buffer at a time.
  while (count > 0) {
    char* out = platform::output_reserve(line_room);
    if (out == nullptr) return false;
    const std::size_t lines = std::min(count, platform::output_room() / line_room);
    std::size_t used = 0;
    for (std::size_t m = 0; m < lines; ++m) {
      used += format_named_match_line(offset, name, bytes, length, out + used);
      offset += length;
      bytes += length;
    }
    platform::output_commit(used);
    count -= lines;
  }
  return true;
}

bool StdoutSetSink::wait() {
  return !flushing_.before_wait || platform::output_flush();
}

bool StdoutSink::match(std::uint64_t offset, std::uint32_t /*sequence*/, const std::uint8_t* bytes,
                       std::size_t count) {
  // Reserve only this line's room, so that the buffer fills up before each
  // write and the writes stay large.
  if (colour_) {
    char* out = platform::output_reserve(16 + 2 + 3 * count + 1 + COLOUR_LINE_EXTRA);
    if (out == nullptr) return false;
    platform::output_commit(format_coloured_line(offset, bytes, count, out));
    return !flushing_.each_line || platform::output_flush();
  }
  char* out = platform::output_reserve(16 + 2 + 3 * count + 1);
  if (out == nullptr) return false;
  platform::output_commit(format_line(offset, bytes, count, out));
  // On a terminal every line is written as soon as it is found.
  return !flushing_.each_line || platform::output_flush();
}

bool StdoutSink::match_run(std::uint64_t offset, const std::uint8_t* bytes, std::size_t length,
                           std::size_t count) {
  if (flushing_.each_line || colour_) return MatchSink::match_run(offset, bytes, length, count);
  // As many whole lines as fit in the free buffer at a time.
  const std::size_t line_room = 16 + 2 + 3 * length + 1;
  while (count > 0) {
    char* out = platform::output_reserve(line_room);
    if (out == nullptr) return false;
    const std::size_t lines = std::min(count, platform::output_room() / line_room);
    platform::output_commit(format_run(offset, bytes, length, lines, out));
    offset += lines * length;
    bytes += lines * length;
    count -= lines;
  }
  return true;
}

bool StdoutSink::wait() {
  // Before a read that may wait for slow input: write out the lines so far.
  return !flushing_.before_wait || platform::output_flush();
}

}  // namespace dapt
