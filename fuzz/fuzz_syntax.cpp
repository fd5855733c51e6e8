// Differential target for the hex-string form: any text is parsed (a
// refusal must name a place inside the text and describe itself); an
// accepted sequence is matched against the bytes by the block pass and by
// the file scan, and both must equal the reference in tests/support/.
//
// Input: one byte for the text's length (0-254; 255: the rest up to the
// first NUL), the text, then the bytes to match against (at most
// MAX_BYTES, since the reference tries every length at every candidate).
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "cli/hex_refusal.hpp"
#include "fuzz_input.hpp"
#include "pattern/hex_match.hpp"
#include "pattern/hex_string.hpp"
#include "support/hex_reference.hpp"

namespace {

constexpr std::size_t MAX_BYTES = 160;
// The reference's memo grows with the items; keep its work small.
constexpr int MAX_ITEMS = 64;

[[noreturn]] void mismatch(std::string_view text, std::span<const std::uint8_t> bytes,
                           const char* what) {
  std::fprintf(stderr, "hex string mismatch (%s): \"%.*s\", %zu bytes:", what,
               static_cast<int>(text.size()), text.data(), bytes.size());
  for (const std::uint8_t b : bytes) std::fprintf(stderr, " %02X", b);
  std::fprintf(stderr, "\n");
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  dapt::fuzz::FuzzInput input(data, size);
  const std::uint8_t length = input.byte();
  std::string_view text = input.text(length == 255 ? size : length);
  if (length == 255) text = text.substr(0, text.find('\0'));
  static auto hex = std::make_unique<dapt::HexString>();
  const dapt::HexParseResult parsed = dapt::parse_hex_string(text, *hex);
  if (parsed.error != dapt::HexError::none) {
    std::array<char, 200> message{};
    if (dapt::describe_hex_error(parsed, message) == 0) mismatch(text, {}, "no message");
    if (parsed.at > text.size() + 1) mismatch(text, {}, "place past the text");
    return 0;
  }
  if (hex->item_count > MAX_ITEMS) return 0;
  std::span<const std::uint8_t> bytes = input.rest();
  bytes = bytes.first(std::min(bytes.size(), MAX_BYTES));

  const auto expected = dapt::testing::reference_hex_scan(*hex, bytes);
  if (dapt::testing::real_hex_scan(*hex, bytes).hits != expected) mismatch(text, bytes, "scan");

  static dapt::HexMatcher matcher;
  dapt::prepare_hex_matcher(*hex, matcher);
  std::vector<std::uint16_t> lengths(bytes.size());
  dapt::hex_shortest_matches(*hex, matcher, bytes.data(), 0,
                             static_cast<std::ptrdiff_t>(bytes.size()), lengths.data());
  for (std::size_t p = 0; p < bytes.size(); ++p) {
    if (lengths[p] != dapt::testing::reference_hex_match(*hex, bytes.subspan(p))) {
      mismatch(text, bytes, "block pass");
    }
  }
  return 0;
}
