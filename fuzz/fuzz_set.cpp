// Differential target for the set scan: a random set of 1 to 20 sequences
// (plain ones with "??", groups and "=c", and hex strings) over random data,
// read in pieces of any size, against the reference matchers run sequence
// by sequence and merged in offset order. Then the same file split into
// chunks from one byte up, searched by several workers: the lines and the
// counts per sequence of the one pass. The same set written as a sequence
// file, plain lines beside hex strings in "{ }", must load into a set that
// finds the same, unless a line is refused.
//
// The split's lines are report lines or JSON lines (/O), and the names
// short, or longer than any area of the ring (70,000 characters), so that
// a line goes in pieces.
//
// Input: a byte for max_group, a byte for the most bytes a read returns
// (divided by 9: the chunk size; by 81: bit 0 long names, bit 1 JSON
// lines), a byte for the number of sequences
// (divided by 20: the workers and the chunks' repaired starts), then for
// each a byte (its low five bits the text's length, its top bit the
// hex-string form; in the first, bits 5 and 6 pick the split search's
// limit of matches, /M) and its text; then two bytes for the data size and
// a seed repeated to that size.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cli/sequence_file.hpp"
#include "fuzz_input.hpp"
#include "pattern/compiled_pattern.hpp"
#include "pattern/hex_string.hpp"
#include "platform/system_calls.hpp"
#include "print/json_output.hpp"
#include "print/print_match.hpp"
#include "print/set_chunk_output.hpp"
#include "search/big_file.hpp"
#include "support/run_binary.hpp"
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

constexpr std::uint64_t CHUNKS[] = {1, 2, 3, 5, 8, 13, 64, 100, 1000};
constexpr std::uint64_t REPAIRS[] = {1, 2, 16, 0};
constexpr std::uint64_t LIMITS[] = {0, 1, 7, 100};

// A name longer than any area of a worker's ring.
constexpr std::size_t LONG_NAME = 70000;

// The file split into chunks: its lines and counts against the one pass's
// hits, the first `limit` of them (0: all); aborts on a difference. The
// names are long with `long_names`, the lines JSON with `json`.
void check_split(const dapt::SequenceSet& set, std::span<const std::uint8_t> file,
                 std::span<const dapt::testing::SetHit> hits, std::uint64_t chunk,
                 std::uint64_t repair, int workers, std::uint64_t limit, bool long_names,
                 bool json) {
  if (limit != 0 && hits.size() > limit) hits = hits.first(limit);
  const std::size_t sequences = set.sequences.size();
  std::vector<std::string> names;
  for (std::size_t s = 0; s < sequences; ++s) {
    names.emplace_back(1, 's');
    names.back() += std::to_string(s);
    if (long_names) names.back().append(LONG_NAME, '~');
  }
  const auto matched = std::make_unique<std::atomic<bool>[]>(sequences);
  const dapt::SetNames shown{names.data(), names.data(), matched.get()};
  std::string head;
  dapt::append_json_head(head, "match", "file");
  std::string expected;
  std::vector<std::uint64_t> expected_counts(sequences, 0);
  for (const dapt::testing::SetHit& hit : hits) {
    const std::string& name = names[hit.sequence];
    std::string line;
    if (json) {
      const dapt::JsonMatch match{hit.offset, {file.data() + hit.offset, hit.length}, name, {}, {}};
      line.resize(dapt::json_tail_room(match));
      line.resize(dapt::format_json_tail(match, line.data()));
      line.insert(0, head);
    } else {
      line.resize(dapt::MAX_REPORT_LINE + name.size() + 2);
      line.resize(dapt::format_named_match_line(hit.offset, name, file.data() + hit.offset,
                                                hit.length, line.data()));
    }
    expected += line;
    ++expected_counts[hit.sequence];
  }
  const int in = memfd_create("fuzz-set-in", 0);
  const int out = memfd_create("fuzz-set-out", 0);
  if (in < 0 || out < 0) std::abort();
  if (::write(in, file.data(), file.size()) != static_cast<ssize_t>(file.size())) std::abort();
  const dapt::SetLineChunkOutput lines(shown);
  const dapt::SetJsonChunkOutput json_lines(shown, "file");
  const dapt::ChunkOutput& output = json ? static_cast<const dapt::ChunkOutput&>(json_lines)
                                         : static_cast<const dapt::ChunkOutput&>(lines);
  const auto counts = std::make_unique<std::atomic<std::uint64_t>[]>(sequences);
  dapt::BigFileSearch search;
  search.fd = in;
  search.size = file.size();
  search.workers = workers;
  search.set = &set;
  search.sequence_counts = counts.get();
  search.output = &output;
  search.output_fd = out;
  search.chunk_size = chunk;
  search.repair_size = repair;
  search.limit = limit;
  const dapt::BigFileResult split = dapt::search_big_file(search);
  const std::string got = dapt::testing::file_text(out);
  ::close(in);
  ::close(out);
  bool same_counts = true;
  for (std::size_t s = 0; s < sequences; ++s) same_counts &= counts[s] == expected_counts[s];
  if (split.status != dapt::ScanStatus::done || split.occurrence_count != hits.size() ||
      !same_counts || got != expected) {
    std::fprintf(stderr,
                 "split set scan differs: %zu sequences, %zu bytes, chunk %llu, repair %llu, %d "
                 "workers, limit %llu, long names %d, JSON %d: %llu against %zu matches\n",
                 sequences, file.size(), static_cast<unsigned long long>(chunk),
                 static_cast<unsigned long long>(repair), workers,
                 static_cast<unsigned long long>(limit), long_names ? 1 : 0, json ? 1 : 0,
                 static_cast<unsigned long long>(split.occurrence_count), hits.size());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  dapt::fuzz::FuzzInput input(data, size);
  const int max_group = static_cast<std::int8_t>(input.byte()) % 20;
  const std::uint8_t piece_byte = input.byte();
  read_piece = PIECES[piece_byte % std::size(PIECES)];
  const std::uint64_t chunk = CHUNKS[piece_byte / std::size(PIECES) % std::size(CHUNKS)];
  const unsigned split_form = piece_byte / (std::size(PIECES) * std::size(CHUNKS));
  const bool long_names = (split_form & 1) != 0;
  const bool json = (split_form & 2) != 0;
  const std::uint8_t count_byte = input.byte();
  const std::size_t count = 1 + count_byte % 20;
  const int workers = 2 + count_byte / 20 % 3;
  const std::uint64_t repair = REPAIRS[count_byte / 60 % std::size(REPAIRS)];
  std::uint64_t limit = 0;
  std::vector<dapt::testing::SetMember> members;
  std::vector<std::unique_ptr<dapt::HexString>> hex;
  // The set as a sequence file; `written` false when a text would not stand
  // as its line unchanged.
  std::string lines;
  bool written = true;
  for (std::size_t s = 0; s < count; ++s) {
    const std::uint8_t kind = input.byte();
    if (s == 0) limit = LIMITS[(kind >> 5) & 3];
    const std::string_view text = input.text(kind & 31);
    dapt::testing::SetMember member;
    if ((kind & 0x80) != 0) {
      auto parsed = std::make_unique<dapt::HexString>();
      if (dapt::parse_hex_string(text, *parsed).error != dapt::HexError::none) continue;
      member.hex = parsed.get();
      hex.push_back(std::move(parsed));
      written &= text.find_first_of("{}\n\r") == std::string_view::npos &&
                 text.find("//") == std::string_view::npos;
      lines += "{ ";
      lines += text;
      lines += " }\n";
    } else {
      dapt::compile_pattern(text, member.pattern);
      member.max_group = max_group;
      const dapt::SequenceLine line = dapt::read_sequence_line(text);
      written &= line.sequence && line.name.empty() && line.text == text &&
                 text.find('\n') == std::string_view::npos && text.front() != '{';
      lines += text;
      lines += '\n';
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
  // Long names make long lines: a few of them are enough.
  constexpr std::uint64_t LONG_LINES = 16;
  if (long_names && (limit == 0 || limit > LONG_LINES)) limit = LONG_LINES;
  check_split(*set, file, real.hits, chunk, repair, workers, limit, long_names, json);

  if (written && members.size() == count) {
    const auto loaded = std::make_unique<dapt::LoadedSequences>();
    if (dapt::load_sequence_text("fuzz", lines, false, max_group, *loaded) &&
        dapt::testing::real_set_scan(loaded->set, file).hits != expected) {
      std::fprintf(stderr, "the set read from a sequence file finds other matches\n");
      std::abort();
    }
  }
  return 0;
}
