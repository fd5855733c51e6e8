// Differential target for the hex dump of /C: the real scan over an
// in-memory file feeds the dump, rows and each match whole with its
// context, with short reads and small buffers, so that contexts reach back
// past the bytes the scan still holds and blocks wait on each other; the
// result is compared with the dump built from the data held whole.
//
// Input: a byte for the context (a table of edge values, or the byte
// itself), a byte for the buffer capacity and how many bytes a read may
// return, a byte for the pattern text's length, the pattern text, then a
// seed that is repeated to a size set by its first two bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "pattern/compiled_pattern.hpp"
#include "platform/system_calls.hpp"
#include "print/hex_dump.hpp"
#include "print/print_match.hpp"
#include "support/dump_reference.hpp"
#include "support/reference_scan.hpp"

namespace {

using dapt::SCAN_BUFFER_SIZE;

constexpr int CONTEXTS[] = {0, 1, 2, 7, 8, 15, 16, 17, 31, 100, 1000, 4095, dapt::MAX_CONTEXT};
constexpr std::size_t CAPACITIES[] = {48, 64, 100, 1000, 4096, 2 * SCAN_BUFFER_SIZE};
constexpr std::size_t PIECES[] = {0, 1, 2, 3, 15, 16, 17, 100, 4097};
constexpr int MAX_GROUP = 5;
// Keeps one input to milliseconds: the dump of a dense pattern is about
// 2n / 16 + 3 rows a match.
constexpr std::size_t MAX_SIZE = 40000;
constexpr std::size_t MAX_ROWS = 20000;

std::size_t read_piece = 0;
ssize_t short_read(int fd, void* buffer, std::size_t count) {
  return ::read(fd, buffer, read_piece == 0 ? count : std::min(count, read_piece));
}

class LinesToText final : public dapt::MatchSink {
 public:
  explicit LinesToText(std::string& out) : out_(out), line_(dapt::MAX_REPORT_LINE) {}
  bool match(std::uint64_t offset, std::uint32_t /*sequence*/, const std::uint8_t* bytes,
             std::size_t count) override {
    out_.append(line_.data(), dapt::format_match_line(offset, bytes, count, line_.data()));
    return true;
  }

 private:
  std::string& out_;
  std::vector<char> line_;
};

class RowsToText final : public dapt::RowOutput {
 public:
  explicit RowsToText(std::string& out) : out_(out) {}
  char* reserve(std::size_t /*size*/) override { return room_.data(); }
  bool commit(std::size_t size) override {
    out_.append(room_.data(), size);
    return true;
  }

 private:
  std::string& out_;
  std::array<char, dapt::DUMP_ROWS_ROOM> room_{};
};

class WholeToText final : public dapt::ContextOutput {
 public:
  explicit WholeToText(std::string& out) : out_(out) {}
  bool match_in_context(std::uint64_t offset, std::uint32_t /*sequence*/,
                        std::span<const std::uint8_t> match, std::span<const std::uint8_t> before,
                        std::span<const std::uint8_t> after) override {
    out_ += std::to_string(offset) + ":" + std::string(before.begin(), before.end()) + "|" +
            std::string(match.begin(), match.end()) + "|" +
            std::string(after.begin(), after.end()) + "\n";
    return true;
  }

 private:
  std::string& out_;
};

// Scans `file` with a buffer of `capacity` into `sink`, reads cut to
// `read_piece`.
dapt::ScanResult scan_into(const dapt::CompiledPattern& pattern,
                           const std::vector<std::uint8_t>& file, std::size_t capacity,
                           dapt::MatchSink& sink) {
  const int fd = memfd_create("dapt-fuzz-dump", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  if (!file.empty() && write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size())) {
    std::abort();
  }
  lseek(fd, 0, SEEK_SET);
  std::vector<std::uint8_t> buffer(capacity);
  dapt::platform::system_calls().read = short_read;
  const dapt::ScanResult result =
      dapt::testing::scan_with_plan(fd, pattern, MAX_GROUP, buffer, sink);
  dapt::platform::reset_system_calls();
  close(fd);
  return result;
}

[[noreturn]] void mismatch(const char* form, std::string_view text, int context,
                           std::size_t capacity, std::size_t size) {
  std::fprintf(stderr,
               "dump mismatch (%s): pattern \"%.*s\", /C%d, capacity %zu, reads of %zu, size "
               "%zu\n",
               form, static_cast<int>(text.size()), text.data(), context, capacity, read_piece,
               size);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  dapt::fuzz::FuzzInput input(data, size);
  const std::uint8_t context_byte = input.byte();
  const int context = context_byte < 128 ? CONTEXTS[context_byte % std::size(CONTEXTS)]
                                         : std::min((context_byte - 128) * 33, dapt::MAX_CONTEXT);
  const std::uint8_t capacity_byte = input.byte();
  const std::size_t capacity = CAPACITIES[capacity_byte % std::size(CAPACITIES)];
  read_piece = PIECES[capacity_byte / std::size(CAPACITIES) % std::size(PIECES)];
  const std::string_view text = input.text(input.byte());
  const std::size_t wanted = std::size_t{input.byte()} << 8 | input.byte();
  const std::span<const std::uint8_t> seed = input.rest();

  dapt::CompiledPattern pattern;
  dapt::compile_pattern(text, pattern);
  std::vector<std::uint8_t> file(seed.empty() ? 0 : std::min(wanted, MAX_SIZE));
  for (std::size_t b = 0; b < file.size(); ++b) file[b] = seed[b % seed.size()];

  const std::vector<dapt::testing::FoundMatch> matches =
      dapt::testing::plain_scan(pattern, MAX_GROUP, file, capacity);
  const std::size_t rows_each = 2 * static_cast<std::size_t>(context) / 16 + 3;
  if (matches.size() * rows_each > MAX_ROWS) return 0;
  const std::string whole_text(file.begin(), file.end());

  auto storage = std::make_unique<dapt::DumpStorage>();
  std::string rows_out;
  LinesToText lines(rows_out);
  RowsToText rows(rows_out);
  dapt::DumpSink rows_sink(lines, rows, *storage, context, false);
  if (scan_into(pattern, file, capacity, rows_sink).status != dapt::ScanStatus::done ||
      rows_out !=
          dapt::testing::expected_dump(whole_text, matches, static_cast<std::size_t>(context))) {
    mismatch("rows", text, context, capacity, file.size());
  }

  std::string whole_out;
  std::string none;
  LinesToText no_lines(none);
  WholeToText whole(whole_out);
  dapt::DumpSink whole_sink(no_lines, whole, *storage, context);
  std::string expected;
  const auto n = static_cast<std::uint64_t>(context);
  for (const dapt::testing::FoundMatch& m : matches) {
    const std::uint64_t from = m.offset - std::min(m.offset, n);
    expected += std::to_string(m.offset) + ":" + whole_text.substr(from, m.offset - from) + "|" +
                whole_text.substr(m.offset, m.length) + "|" +
                whole_text.substr(m.offset + m.length, n) + "\n";
  }
  if (scan_into(pattern, file, capacity, whole_sink).status != dapt::ScanStatus::done ||
      whole_out != expected || !none.empty()) {
    mismatch("whole", text, context, capacity, file.size());
  }
  return 0;
}
