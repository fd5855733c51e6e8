// Differential target for the set scan: a random set of 1 to 20 sequences
// (plain ones with "??", groups and "=c", and hex strings) over random data,
// read in pieces of any size, against the reference matchers run sequence
// by sequence and merged in offset order.
//
// Input: a byte for max_group, a byte for the most bytes a read returns, a
// byte for the number of sequences, then for each a byte (its low five bits
// the text's length, its top bit the hex-string form) and its text; then
// two bytes for the data size and a seed repeated to that size.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz_input.hpp"
#include "pattern/compiled_pattern.hpp"
#include "pattern/hex_string.hpp"
#include "platform/system_calls.hpp"
#include "support/set_reference.hpp"

namespace {

constexpr std::size_t PIECES[] = {0, 1, 2, 3, 7, 100, 4097, 10239, 0};
std::size_t read_piece = 0;
ssize_t short_read(int fd, void* buffer, std::size_t count) {
  return ::read(fd, buffer, read_piece == 0 ? count : std::min(count, read_piece));
}

// The references are slow on long windows: the data stays small.
constexpr std::size_t MAX_DATA = 3000;
constexpr std::size_t MAX_HEX_DATA = 400;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  dapt::fuzz::FuzzInput input(data, size);
  const int max_group = static_cast<std::int8_t>(input.byte()) % 20;
  read_piece = PIECES[input.byte() % std::size(PIECES)];
  const std::size_t count = 1 + input.byte() % 20;
  std::vector<dapt::testing::SetMember> members;
  std::vector<std::unique_ptr<dapt::HexString>> hex;
  for (std::size_t s = 0; s < count; ++s) {
    const std::uint8_t kind = input.byte();
    const std::string_view text = input.text(kind & 31);
    dapt::testing::SetMember member;
    if ((kind & 0x80) != 0) {
      auto parsed = std::make_unique<dapt::HexString>();
      if (dapt::parse_hex_string(text, *parsed).error != dapt::HexError::none) continue;
      member.hex = parsed.get();
      hex.push_back(std::move(parsed));
    } else {
      dapt::compile_pattern(text, member.pattern);
      member.max_group = max_group;
    }
    members.push_back(member);
  }
  if (members.empty()) return 0;
  // The hex reference tries every length at every start: less data then.
  const bool any_hex = !hex.empty();
  const std::size_t wanted =
      (std::size_t{input.byte()} << 8 | input.byte()) % (any_hex ? MAX_HEX_DATA : MAX_DATA);
  const std::span<const std::uint8_t> seed = input.rest();
  std::vector<std::uint8_t> file(seed.empty() ? 0 : wanted);
  for (std::size_t b = 0; b < file.size(); ++b) file[b] = seed[b % seed.size()];

  const auto set = std::make_unique<dapt::SequenceSet>();
  dapt::testing::build_set(members, *set);
  dapt::platform::system_calls().read = short_read;
  const dapt::testing::RealSetScan real = dapt::testing::real_set_scan(*set, file);
  dapt::platform::reset_system_calls();
  // The nearest-fit matcher, which the tests hold equal to the backtracking
  // one: the backtracking one is exponential in the groups of a sequence.
  const std::vector<dapt::testing::SetHit> expected =
      dapt::testing::separate_runs_merged(members, file, dapt::testing::Matcher::production);
  if (real.result.status != dapt::ScanStatus::done ||
      real.result.occurrence_count != real.hits.size() || real.hits != expected) {
    std::fprintf(
        stderr,
        "set scan mismatch: %zu sequences, max_group %d, size %zu: %zu hits, %zu expected\n",
        members.size(), max_group, file.size(), real.hits.size(), expected.size());
    for (std::size_t h = 0; h < std::max(real.hits.size(), expected.size()); ++h) {
      if (h < real.hits.size() && h < expected.size() && real.hits[h] == expected[h]) continue;
      if (h < real.hits.size()) {
        std::fprintf(stderr, "  got %llu seq %u len %zu\n",
                     static_cast<unsigned long long>(real.hits[h].offset), real.hits[h].sequence,
                     real.hits[h].length);
      }
      if (h < expected.size()) {
        std::fprintf(stderr, "  want %llu seq %u len %zu\n",
                     static_cast<unsigned long long>(expected[h].offset), expected[h].sequence,
                     expected[h].length);
      }
      break;
    }
    std::abort();
  }
  return 0;
}
