// Differential target for a file split into chunks: the chunked search on
// several workers, with chunks from one byte up, against the one
// sequential scan of the same file, in one of the output forms.
//
// Input: a byte for max_group, a byte for the chunk size, a byte for the
// size of each chunk's repaired start, a byte for the workers, a byte whose
// low bit reads the pattern as a hex string (/X) and whose other bits draw
// the output form (/N, /O, /Cn, /Mn), a byte for the pattern text's length,
// the pattern text, two bytes for the data size, then a seed over a small
// alphabet (so that matches are many) repeated to the data size.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz_input.hpp"
#include "pattern/compiled_pattern.hpp"
#include "pattern/hex_string.hpp"
#include "print/chunk_output.hpp"
#include "print/print_match.hpp"
#include "scan/hex_scan.hpp"
#include "scan/scan_file.hpp"
#include "search/big_file.hpp"
#include "support/one_pass_form.hpp"
#include "support/run_binary.hpp"

namespace {

constexpr std::uint64_t CHUNKS[] = {1, 2, 3, 4, 5, 7, 8, 13, 64, 100, 255, 1000, 4096, 10240};
constexpr std::uint64_t REPAIRS[] = {1, 2, 3, 16, 100, 4096, 0};
// At most this many chunks, so that one input runs in milliseconds.
constexpr std::uint64_t MAX_CHUNKS = 3000;

constexpr int CONTEXTS[] = {dapt::NO_CONTEXT, 0, 3, 17};
constexpr std::uint64_t LIMITS[] = {0, 0, 0, 1, 2, 7, 50, 1000};

// The form drawn from the upper bits of the mode byte.
dapt::testing::FormCase form_of(std::uint8_t mode) {
  dapt::testing::FormCase form;
  form.form.counts = (mode & 2) != 0;
  form.form.json = (mode & 4) != 0;
  form.context = CONTEXTS[(mode >> 3) & 3];
  form.form.limit = LIMITS[mode >> 5];
  return form;
}

struct Storage {
  dapt::ScanPlan plan;
  dapt::HexString hex;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  dapt::fuzz::FuzzInput input(data, size);
  const int max_group = static_cast<std::int8_t>(input.byte()) % 40;
  const std::uint64_t chunk = CHUNKS[input.byte() % std::size(CHUNKS)];
  const std::uint64_t repair = REPAIRS[input.byte() % std::size(REPAIRS)];
  // A file is split between two workers or more: one runs the chunks in
  // this thread, whose scratch would know an earlier input's string by
  // its address.
  const int workers = 2 + input.byte() % 3;
  const std::uint8_t mode = input.byte();
  const bool hex_mode = (mode & 1) != 0;
  const dapt::testing::FormCase form = form_of(mode);
  const std::string text(input.text(input.byte() % 48));
  const std::size_t data_size = (std::size_t{input.byte()} << 8 | input.byte()) % 40000;
  const std::span<const std::uint8_t> seed = input.rest();
  if (data_size / chunk > MAX_CHUNKS) return 0;

  static auto storage = std::make_unique<Storage>();
  const dapt::HexString* hex = nullptr;
  if (hex_mode) {
    if (dapt::parse_hex_string(text, storage->hex).error != dapt::HexError::none) return 0;
    dapt::prepare_hex_plan(storage->hex, storage->plan);
    if (!storage->hex.plain) hex = &storage->hex;
  } else {
    dapt::CompiledPattern pattern;
    if (dapt::compile_pattern(text, pattern).status != dapt::CompileStatus::ok) return 0;
    dapt::prepare_scan(pattern, max_group, storage->plan);
  }

  std::string bytes(data_size, '\0');
  static constexpr char ALPHABET[] = {'A', 'B', 'C', '\0', 'A', 'A', '\x7F', 'E'};
  for (std::size_t k = 0; k < data_size && !seed.empty(); ++k) {
    bytes[k] = ALPHABET[seed[k % seed.size()] % std::size(ALPHABET)];
    if ((seed[k % seed.size()] & 0x80) != 0) bytes[k] = static_cast<char>(seed[k % seed.size()]);
  }
  const int in = memfd_create("fuzz-chunks-in", 0);
  const int out = memfd_create("fuzz-chunks-out", 0);
  if (in < 0 || out < 0) std::abort();
  if (::write(in, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();

  const dapt::testing::OnePassOutcome one =
      dapt::testing::one_pass(in, storage->plan, hex, form, "fuzz");

  dapt::BigFileSearch search;
  search.fd = in;
  search.size = data_size;
  search.workers = workers;
  search.plan = &storage->plan;
  search.hex = hex;
  search.output_fd = out;
  search.chunk_size = chunk;
  search.repair_size = repair;
  const dapt::FormChunkOutput output(in, "fuzz", {}, form.form, form.context);
  search.output = &output.output();
  search.limit = form.form.limit;
  const dapt::BigFileResult split = dapt::search_big_file(search);
  const std::string got = dapt::testing::file_text(out);
  ::close(in);
  ::close(out);
  if (split.occurrence_count != one.count || split.status != one.status || got != one.text) {
    std::fprintf(stderr,
                 "chunked search differs: pattern \"%s\" (/X %d) /R%d, %s, %zu bytes, chunk %llu, "
                 "repair %llu, %d workers: %llu against %llu matches\n",
                 text.c_str(), hex_mode ? 1 : 0, max_group, dapt::testing::form_label(form).c_str(),
                 data_size, static_cast<unsigned long long>(chunk),
                 static_cast<unsigned long long>(repair), workers,
                 static_cast<unsigned long long>(split.occurrence_count),
                 static_cast<unsigned long long>(one.count));
    std::abort();
  }
  return 0;
}
