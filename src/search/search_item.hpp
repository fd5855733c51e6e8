// The one search sequence of every run: open an item, check that it is not
// the output, scan it, and tell what came of it. The single file of a plain
// run is a run over one item; the many-files mode runs it in its workers.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>

#include "pattern/hex_string.hpp"
#include "platform/file.hpp"
#include "print/hex_dump.hpp"
#include "print/output_form.hpp"
#include "print/print_match.hpp"
#include "scan/scan_file.hpp"
#include "scan/set_scan.hpp"
#include "walk/file_source.hpp"

namespace dapt {

class ChunkOutput;
struct SplitPool;

// How a run ended.
struct RunEnd {
  bool failed = false;  // a message was given that makes the status 1
  int write_error = 0;  // errno of a failed write to standard output, if known
  bool found = false;   // a match was reported (a line, a count or a name)
};

// What every search of the run shares: the read-only plan and settings,
// and the totals.
struct SearchRun {
  const ScanPlan* plan = nullptr;
  // /X with a sequence the plan cannot take: scanned with the block pass.
  const HexString* hex = nullptr;
  // /P: the set of sequences searched in place of the plan, and their names.
  const SequenceSet* set = nullptr;
  SetNames set_names;
  // A set of one plain sequence may be scanned with this plan, its
  // matches handed on as the sequence's (number 0): the set's outputs,
  // with less work a match than the set's scan. Null: the set's scan.
  const ScanPlan* set_plan = nullptr;
  // The plain form: "-" reads standard input itself, and a file that is
  // also the output ends the run.
  bool single = false;
  bool names_only = false;  // /L, /L0
  // Workers a big regular file is split between (1: it is scanned in one pass).
  int split_workers = 1;
  // The lanes that every split of the run shares, with the workers of its
  // pool; nullptr: each split has a pool of its own.
  SplitPool* split_pool = nullptr;
  bool nul_names = false;  // /L0
  ShowSettings show;       // /Cn and colour
  OutputForm form;
  // Each file's search stops after this many matches (/Mn; /L: 1); 0: none.
  std::uint64_t limit = 0;
  platform::FileId output;  // standard output
  std::atomic<std::uint64_t> files_searched{0};
  std::atomic<std::uint64_t> files_matched{0};
  std::atomic<std::uint64_t> occurrences{0};
  std::atomic<bool> failed{false};       // a message that makes the status 1
  std::atomic<std::uint64_t> errors{0};  // messages that make the status 1
};

// Whether a big file's lines may be written by the workers that split it.
enum class SplitStart {
  ready,    // they may, now
  not_yet,  // not yet: other output comes before them
  stopped,  // the run stopped first
};

// Where one item's report lines go.
class ItemOutput {
 public:
  ItemOutput() = default;
  ItemOutput(const ItemOutput&) = delete;
  ItemOutput& operator=(const ItemOutput&) = delete;

  // A big regular file is to be split: sets `prefix` (empty on the first
  // call) to what leads each of its lines, and tells whether they may go
  // straight to standard output now, in their place in the order. It never
  // waits; the search asks again as its one pass goes on.
  virtual SplitStart start_split(const walk::SourceItem& /*item*/, std::string& /*prefix*/) {
    return SplitStart::ready;
  }
  // What the split file's kept matches become, when not what the run's
  // form makes of them.
  virtual const ChunkOutput* split_output() const { return nullptr; }

  // The sink for the lines of the opened item (of a set's matches when the
  // run has one); `regular` when it is a regular file (otherwise its bytes
  // may come slowly).
  virtual MatchSink& sink(const walk::SourceItem& item, bool regular) = 0;

  // Whether the output may be dropped and the item searched again later
  // (the item is then kept, not released, until its search ends).
  virtual bool restarts() const { return false; }
  // The opened item is a regular file, which a search again reads the same.
  virtual void may_search_again() {}
  // True once the output was dropped: the search ends and adds nothing to
  // the run's totals; the item is searched again later.
  virtual bool dropped() const { return false; }
  // True in the search again of an item whose output was dropped: its
  // lines overflowed the room kept for them, so it is split if it is big
  // enough to be worth it.
  virtual bool searched_again() const { return false; }

 protected:
  ~ItemOutput() = default;
};

enum class ItemStatus {
  skipped,      // a walked entry that is no longer a regular file: nothing to say
  vanished,     // a walked entry that is gone: a warning
  cannot_open,  // `error` holds errno
  is_output,    // the file is standard output itself
  searched,     // every byte was scanned, or the limit of matches was reached
  cannot_read,  // a read failed part-way; `error` holds errno
  stopped,      // the sink stopped the scan: standard output failed
  deferred,     // the output was dropped: the item is searched again later
};

struct ItemResult {
  ItemStatus status = ItemStatus::searched;
  int error = 0;
  std::uint64_t occurrences = 0;  // the matches found and taken by the sink
};

// Opens and searches `item` (and releases it, unless deferred) with the
// calling thread's scratch and buffer; adds to the run's totals.
ItemResult search_item(SearchRun& run, walk::SourceItem& item, ScanScratch& scratch,
                       std::span<std::uint8_t> buffer, ItemOutput& output);

}  // namespace dapt
