/*
 * Turns each match into one text line, its offset and bytes in hex, built directly in reserved
 * output space; a failed reservation returns false, which stops the scan.
 */
#include "scan/print_match.hpp"

#include <array>
#include <cstring>

#include "platform/output.hpp"

namespace dapt {
namespace {

constexpr char UPPER_HEX[] = "0123456789ABCDEF";

// "XX " for every byte value, so a byte is formatted with one 3-byte copy.
constexpr std::array<std::array<char, 4>, 256> BYTE_TEXT = [] {
  std::array<std::array<char, 4>, 256> table{};
  for (int b = 0; b < 256; ++b) {
    table[b] = {UPPER_HEX[b >> 4], UPPER_HEX[b & 15], ' ', '\0'};
  }
  return table;
}();

bool print_to_stdout(void* /*context*/, std::uint64_t offset, const std::uint8_t* bytes,
                     std::size_t count) {
  char* out = platform::output_reserve(MAX_REPORT_LINE);
  if (out == nullptr) return false;
  platform::output_commit(format_match_line(offset, bytes, count, out));
  return true;
}

}  // namespace

std::size_t print_match_bytes(const std::uint8_t* bytes, std::size_t count, char* out) {
  // Each copy's fourth byte, a NUL, is overwritten by the next copy; the last one lands at out[3 *
  // count], so `out` needs one byte beyond the returned length.
  for (std::size_t k = 0; k < count; ++k) std::memcpy(out + 3 * k, BYTE_TEXT[bytes[k]].data(), 4);
  return 3 * count;
}

std::size_t format_match_line(std::uint64_t offset, const std::uint8_t* bytes, std::size_t count,
                              char* out) {
  // At least six digits, more when the offset needs them: 0x1234567 takes seven. Ending at 16
  // keeps the shift below 64 bits.
  std::size_t digits = 6;
  while (digits < 16 && (offset >> (4 * digits)) != 0) ++digits;
  for (std::size_t d = digits; d > 0; --d, offset >>= 4) out[d - 1] = UPPER_HEX[offset & 15];
  out[digits] = ':';
  out[digits + 1] = ' ';
  const std::size_t length = digits + 2 + print_match_bytes(bytes, count, out + digits + 2);
  out[length] = '\n';
  return length + 1;
}

MatchSink stdout_match_sink() {
  return {print_to_stdout, nullptr};
}

}  // namespace dapt
