// What the matches a chunk of a split file keeps become in its worker's
// ring: report lines (led by a name among many files), JSON lines, rows of
// context, or nothing at all when only the count is wanted.
//
// The chunk sink settles which matches are true (see big_file.hpp) and
// hands each one it keeps to the output, or a run of back-to-back matches
// of one length at once; the output formats them into the ring through a
// ChunkRing. One output serves every worker at once: it keeps nothing of
// its own between calls, and a worker's own storage is thread_local.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "print/output_form.hpp"
#include "work/pool.hpp"

namespace dapt {

// A match kept: its offset, its bytes (in the scan's buffer until the
// scan's bytes move on) and the sequence of a set that matched (0 without
// a set).
struct ChunkMatch {
  std::uint64_t offset = 0;
  const std::uint8_t* bytes = nullptr;
  std::size_t count = 0;
  std::uint32_t sequence = 0;
};

// Room in a worker's ring, as work::reserve and work::commit give it, and
// the bytes committed through it. While the chunk's output is a guess, a
// reserve that would hand the output on waits for the seam instead: it
// returns nullptr when the guess is dropped (or the run stopped), and the
// output ends the match there, returning false.
class ChunkRing {
 public:
  ChunkRing(const ChunkRing&) = delete;
  ChunkRing& operator=(const ChunkRing&) = delete;

  // Room for `size` (at most area_size()) bytes; nullptr: stop.
  char* reserve(std::size_t size) {
    if (!guessing_) return work::reserve(*worker_, size);
    return reserve_guessed(size);
  }
  void commit(std::size_t size) {
    work::commit(*worker_, size);
    committed_ += size;
  }
  // Room for a line of `size` bytes however long: in the ring when it
  // fits one reserve, otherwise aside, to be put in pieces by commit_line.
  // nullptr: stop.
  char* reserve_line(std::size_t size) {
    if (size <= area_size_) return reserve(size);
    return reserve_aside(size);
  }
  // Commits the `size` bytes of the line filled in after reserve_line;
  // false: stop.
  bool commit_line(std::size_t size) {
    if (!aside_) {
      commit(size);
      return true;
    }
    return commit_aside(size);
  }
  // Bytes free in the open record (valid after reserve).
  std::size_t room() const { return work::room(*worker_); }
  // The most one reserve may ask for.
  std::size_t area_size() const { return area_size_; }
  // Bytes committed since the count was last taken.
  std::uint64_t committed() const { return committed_; }
  void reset_committed() { committed_ = 0; }
  work::Worker& worker() const { return *worker_; }

 protected:
  ChunkRing(work::Worker& worker, std::size_t area_size, bool guessing)
      : worker_(&worker), area_size_(area_size), guessing_(guessing) {}
  ~ChunkRing() = default;
  void set_guessing(bool guessing) { guessing_ = guessing; }

 private:
  // A reserve while the output is a guess.
  virtual char* reserve_guessed(std::size_t size) = 0;
  char* reserve_aside(std::size_t size);
  bool commit_aside(std::size_t size);

  work::Worker* worker_;
  std::size_t area_size_;
  bool guessing_;
  bool aside_ = false;  // the open line is formatted aside
  std::uint64_t committed_ = 0;
};

// Writes `text` into the ring in pieces of at most its area size; false
// when stopped.
bool put_chunk_text(ChunkRing& ring, std::string_view text);

class ChunkOutput {
 public:
  ChunkOutput() = default;
  ChunkOutput(const ChunkOutput&) = delete;
  ChunkOutput& operator=(const ChunkOutput&) = delete;

  // One match kept; false to stop the scan (the ring said so).
  virtual bool match(ChunkRing& ring, const ChunkMatch& match) const = 0;
  // `count` back-to-back matches of `length` bytes, the first at `offset`
  // and `bytes`, without a sequence: the same as `count` calls of `match`,
  // which is what it does unless an output writes them faster.
  virtual bool match_run(ChunkRing& ring, std::uint64_t offset, const std::uint8_t* bytes,
                         std::size_t length, std::size_t count) const;
  // `count` back-to-back matches of one sequence of a set, each of
  // first.count bytes, the first `first`: the same as `count` calls of
  // `match`, which is what it does unless an output writes them faster.
  virtual bool set_run(ChunkRing& ring, const ChunkMatch& first, std::size_t count) const;
  // The end of a chunk's scan whose output is kept, after its last match.
  virtual bool end_chunk(ChunkRing& /*ring*/) const { return true; }
  // The errno of a read of the bytes around this thread's last match that
  // failed before their end; 0 when they were read (or none are wanted).
  virtual int context_error() const { return 0; }

 protected:
  ~ChunkOutput() = default;
};

// Report lines, each led by `prefix` (empty for the one file; "NAME:"
// among many files).
class LineChunkOutput final : public ChunkOutput {
 public:
  explicit LineChunkOutput(std::string_view prefix = {}) : prefix_(prefix) {}
  bool match(ChunkRing& ring, const ChunkMatch& match) const override;
  bool match_run(ChunkRing& ring, std::uint64_t offset, const std::uint8_t* bytes,
                 std::size_t length, std::size_t count) const override;

 private:
  std::string_view prefix_;
};

// Nothing: only the count is wanted (/N).
class CountChunkOutput final : public ChunkOutput {
 public:
  bool match(ChunkRing& /*ring*/, const ChunkMatch& /*match*/) const override { return true; }
  bool match_run(ChunkRing& /*ring*/, std::uint64_t /*offset*/, const std::uint8_t* /*bytes*/,
                 std::size_t /*length*/, std::size_t /*count*/) const override {
    return true;
  }
};

// The bytes around the matches of a split file (/Cn), read by offset, at
// most SCAN_BUFFER_SIZE bytes a read, into a small cache of each worker's
// that slides forward with the matches.
class ChunkContext {
 public:
  // `context` bytes each side of a match (0 to MAX_CONTEXT) of the
  // regular file `fd`.
  // `context` bytes each side of a match (0 to MAX_CONTEXT) of the
  // regular file `fd`, of its bytes [first, end) only (the part searched).
  ChunkContext(int fd, int context, std::uint64_t first = 0, std::uint64_t end = UINT64_MAX);

  std::uint64_t context() const { return context_; }
  std::uint64_t first() const { return first_; }
  std::uint64_t end() const { return end_; }
  // The bytes [from, to) of the file (at most CONTEXT_SPAN of them), cut
  // where the file ends or a read fails. Valid until the next call on the
  // same thread.
  std::span<const std::uint8_t> bytes(std::uint64_t from, std::uint64_t to) const;
  // The errno of the read that cut this thread's last call short; 0 when
  // none failed.
  int last_error() const;

 private:
  int fd_;
  std::uint64_t context_;
  std::uint64_t id_;  // tells the cache whose bytes it holds
  std::uint64_t first_;
  std::uint64_t end_;
};

// The most bytes a match's block of rows, or a match and its context, take.
inline constexpr std::size_t CONTEXT_SPAN = 10240 + 2 * 4096 + 32;

// Report lines led by `prefix` as LineChunkOutput writes them, each
// followed by the rows of its block (/Cn).
class DumpChunkOutput final : public ChunkOutput {
 public:
  DumpChunkOutput(const ChunkContext& context, std::string_view prefix = {})
      : context_(context), lines_(prefix) {}
  bool match(ChunkRing& ring, const ChunkMatch& match) const override;
  int context_error() const override { return context_.last_error(); }

 private:
  const ChunkContext& context_;
  LineChunkOutput lines_;
};

// JSON lines (/O), each `head` (the head of a match line about the file,
// see append_json_head) and its tail; with `context` (/Cn), the bytes
// before and after each match in it.
class JsonChunkOutput final : public ChunkOutput {
 public:
  explicit JsonChunkOutput(std::string_view head, const ChunkContext* context = nullptr)
      : head_(head), context_(context) {}
  bool match(ChunkRing& ring, const ChunkMatch& match) const override;
  bool match_run(ChunkRing& ring, std::uint64_t offset, const std::uint8_t* bytes,
                 std::size_t length, std::size_t count) const override;
  int context_error() const override { return context_ != nullptr ? context_->last_error() : 0; }

 private:
  std::string_view head_;
  const ChunkContext* context_;
};

// The output a file's kept matches get in the form the run asks for:
// nothing with /N, JSON lines about `file` with /O, report lines led by
// `prefix` otherwise; with `context` (/Cn, or NO_CONTEXT) the bytes around
// each match, read from `fd`.
class FormChunkOutput {
 public:
  FormChunkOutput(int fd, std::string_view file, std::string_view prefix, const OutputForm& form,
                  int context);
  FormChunkOutput(const FormChunkOutput&) = delete;
  FormChunkOutput& operator=(const FormChunkOutput&) = delete;

  const ChunkOutput& output() const { return *chosen_; }

 private:
  ChunkContext context_;
  std::string head_;
  CountChunkOutput counts_;
  std::optional<LineChunkOutput> lines_;
  std::optional<DumpChunkOutput> dump_;
  std::optional<JsonChunkOutput> json_;
  const ChunkOutput* chosen_ = nullptr;
};

}  // namespace dapt
