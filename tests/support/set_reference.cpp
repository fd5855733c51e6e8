/*
 * Produces the two sides of a set-scan comparison as lists of hits. One side scans the data
 * separately for every member and merges the results; the other builds a set from the same
 * members, puts the data in an in-memory file and runs the real set scan. A hit's sequence is the
 * member's index on the first side, so both sides must be given the members in the same order.
 */
#include "support/set_reference.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "support/hex_reference.hpp"

namespace dapt::testing {
namespace {

// Appends to a vector it does not own, which must outlive the sink.
class CollectingSink final : public MatchSink {
 public:
  explicit CollectingSink(std::vector<SetHit>& hits) : hits_(hits) {}
  bool match(std::uint64_t offset, std::uint32_t sequence, const std::uint8_t* /*bytes*/,
             std::size_t count) override {
    hits_.push_back({offset, sequence, count});
    return true;
  }

 private:
  std::vector<SetHit>& hits_;
};

}  // namespace

std::vector<SetHit> separate_runs_merged(std::span<const SetMember> members,
                                         std::span<const std::uint8_t> data, Matcher matcher) {
  std::vector<SetHit> hits;
  for (std::size_t s = 0; s < members.size(); ++s) {
    const SetMember& member = members[s];
    const auto id = static_cast<std::uint32_t>(s);
    // A hex member has its own reference scan, so `matcher` has no effect on it.
    if (member.hex != nullptr) {
      for (const HexHit& hit : reference_hex_scan(*member.hex, data)) {
        hits.push_back({hit.offset, id, hit.length});
      }
      continue;
    }
    for (const FoundMatch& found :
         plain_scan(member.pattern, member.max_group, data, SCAN_BUFFER_SIZE, matcher)) {
      hits.push_back({found.offset, id, found.length});
    }
  }
  // Hits arrive grouped by member. If member 0 hits at 4 and 9 and member 1 at 4, the order
  // becomes (4, 0), (4, 1), (9, 0).
  std::stable_sort(hits.begin(), hits.end(), [](const SetHit& a, const SetHit& b) {
    return a.offset != b.offset ? a.offset < b.offset : a.sequence < b.sequence;
  });
  return hits;
}

void build_set(std::span<const SetMember> members, SequenceSet& set) {
  for (const SetMember& member : members) {
    if (member.hex != nullptr) {
      add_set_hex(set, *member.hex);
    } else {
      add_set_pattern(set, member.pattern, member.max_group);
    }
  }
  // Finishing comes after the last member is added and before the set is scanned.
  if (!finish_sequence_set(set)) throw std::runtime_error("finish_sequence_set failed");
}

RealSetScan real_set_scan(const SequenceSet& set, std::span<const std::uint8_t> data) {
  const int fd = memfd_create("dapt-set", MFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error("memfd_create failed");
  // A write may take only part of the data, so it goes on from `done`; empty data skips the loop
  // and leaves an empty file.
  for (std::size_t done = 0; done < data.size();) {
    const ssize_t put = write(fd, data.data() + done, data.size() - done);
    if (put <= 0) throw std::runtime_error("write failed");
    done += static_cast<std::size_t>(put);
  }
  // The writes left the offset at the end of the data.
  lseek(fd, 0, SEEK_SET);
  RealSetScan scan;
  const auto buffer = std::make_unique<ScanBuffer>();
  const auto scratch = std::make_unique<SetScratch>();
  if (!start_set_scan(set, *scratch)) throw std::runtime_error("start_set_scan failed");
  CollectingSink sink(scan.hits);
  scan.result = scan_set_file(fd, set, *scratch, buffer->bytes, sink);
  close(fd);
  return scan;
}

}  // namespace dapt::testing
