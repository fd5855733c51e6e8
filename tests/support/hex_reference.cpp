/*
 * Finds hex string matches by plain trial, and runs the real scanner over the same kind of input,
 * both giving hits as offset and length so the two lists can be compared. The reference side fixes
 * a start and a length, then asks a memoized recursive walk over the items whether they cover
 * exactly those bytes. The real side copies the data to a memory file and gathers hits through a
 * sink.
 */
#include "support/hex_reference.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "scan/hex_scan.hpp"
#include "scan/scan_plan.hpp"

namespace dapt::testing {
namespace {

// Does the row from item `item` on match bytes[at, end) exactly? `memo`
// holds, per item and position, 0 unknown, 1 yes, 2 no.
struct Whole {
  const HexString& hex;
  std::span<const std::uint8_t> bytes;
  std::size_t end;
  std::vector<std::uint8_t> memo;

  bool fits(int item, std::size_t at) {
    if (item == HEX_END) return at == end;
    // Each item has end + 1 slots, because a position may equal end: with end 4, item 2 at
    // position 4 uses slot 2 * 5 + 4 = 14. The reference stays valid through the recursion since
    // memo is never resized there.
    std::uint8_t& known = memo[static_cast<std::size_t>(item) * (end + 1) + at];
    if (known == 0) known = try_item(item, at) ? 1 : 2;
    return known == 1;
  }

  bool try_item(int index, std::size_t at) {
    const HexItem& item = hex.items[static_cast<std::size_t>(index)];
    switch (item.kind) {
      case HexItemKind::byte:
        return at < end && byte_set_has(hex.sets[static_cast<std::size_t>(item.set)], bytes[at]) &&
               fits(item.next, at + 1);
      case HexItemKind::jump:
        // With lo 2, hi 9, at 3 and end 6, only k = 2 and 3 are tried.
        for (std::int64_t k = item.lo; k <= item.hi && at + static_cast<std::size_t>(k) <= end;
             ++k) {
          if (fits(item.next, at + static_cast<std::size_t>(k))) return true;
        }
        return false;
      case HexItemKind::group:
        for (int b = 0; b < item.branches; ++b) {
          // Nothing here follows the group's own next, so a branch's items must link onward to
          // what comes after the group.
          if (fits(branch_first(hex, item, b), at)) {
            return true;
          }
        }
        return false;
    }
    return false;
  }
};

}  // namespace

std::size_t reference_hex_match(const HexString& hex, std::span<const std::uint8_t> bytes) {
  const std::size_t longest =
      std::min(bytes.size(), static_cast<std::size_t>(std::min(hex.most, HEX_MATCH_LIMIT)));
  // Starting at 1 keeps 0 free to mean no match.
  for (auto length = static_cast<std::size_t>(std::max<std::int64_t>(hex.least, 1));
       length <= longest; ++length) {
    // Answers depend on end, so each length needs a fresh memo.
    Whole whole{hex, bytes, length, {}};
    whole.memo.assign(static_cast<std::size_t>(hex.item_count) * (length + 1), 0);
    if (whole.fits(0, 0)) return length;
  }
  return 0;
}

std::vector<HexHit> reference_hex_scan(const HexString& hex, std::span<const std::uint8_t> bytes) {
  std::vector<HexHit> hits;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t length = reference_hex_match(hex, bytes.subspan(at));
    if (length == 0) {
      ++at;
      continue;
    }
    hits.push_back({at, length});
    at += length;
  }
  return hits;
}

namespace {

class Collect final : public MatchSink {
 public:
  explicit Collect(std::vector<HexHit>& hits) : hits_(hits) {}
  bool match(std::uint64_t offset, std::uint32_t, const std::uint8_t*, std::size_t count) override {
    hits_.push_back({static_cast<std::size_t>(offset), count});
    return true;
  }

 private:
  std::vector<HexHit>& hits_;
};

}  // namespace

RealHexScan real_hex_scan(const HexString& hex, std::span<const std::uint8_t> data,
                          HexScratch* scratch) {
  const int fd = memfd_create("dapt-hex-scan", MFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error("memfd_create failed");
  // A write may take only part of the data.
  for (std::size_t done = 0; done < data.size();) {
    const ssize_t put = write(fd, data.data() + done, data.size() - done);
    if (put <= 0) throw std::runtime_error("write failed");
    done += static_cast<std::size_t>(put);
  }
  // Writing left the file position at the end.
  lseek(fd, 0, SEEK_SET);
  RealHexScan scan;
  std::vector<std::uint8_t> buffer(2 * SCAN_BUFFER_SIZE);
  Collect sink(scan.hits);
  if (hex.plain) {
    // What the tool does: the plan of the plain pattern and scan_file.
    auto plan = std::make_unique<ScanPlan>();
    // Hides the parameter, which this branch ignores.
    auto scratch = std::make_unique<ScanScratch>();
    prepare_hex_plan(hex, *plan);
    scan.result = scan_file(fd, *plan, *scratch, buffer, sink);
  } else {
    std::unique_ptr<HexScratch> own;
    if (scratch == nullptr) {
      own = std::make_unique<HexScratch>();
      scratch = own.get();
    }
    scan.result = scan_hex_file(fd, hex, *scratch, buffer, sink);
  }
  close(fd);
  return scan;
}

}  // namespace dapt::testing
