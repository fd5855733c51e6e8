#include "scan/literal_set.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace dapt {

// Every literal's bytes end to end, and for each first byte the ids of the
// literals that begin with it, in increasing id order.
struct LiteralSet {
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint32_t> begin;   // literal i is bytes[begin[i], begin[i + 1])
  std::vector<std::uint32_t> bucket;  // ids grouped by first byte
  std::uint32_t bucket_begin[257] = {};
};

struct LiteralScratch {};

void LiteralSetDeleter::operator()(LiteralSet* set) const {
  delete set;
}
void LiteralScratchDeleter::operator()(LiteralScratch* scratch) const {
  delete scratch;
}

LiteralSetPtr build_literal_set(std::span<const std::span<const std::uint8_t>> literals) {
  if (literals.size() > max_literal_count) return nullptr;
  std::size_t total = 0;
  for (const auto& literal : literals) {
    if (literal.empty() || literal.size() > max_literal_length) return nullptr;
    total += literal.size();
  }
  if (total > max_literal_set_bytes) return nullptr;

  LiteralSetPtr set(new (std::nothrow) LiteralSet);
  if (!set) return nullptr;
  set->bytes.reserve(total);
  set->begin.reserve(literals.size() + 1);
  std::uint32_t count[256] = {};
  for (const auto& literal : literals) {
    set->begin.push_back(static_cast<std::uint32_t>(set->bytes.size()));
    set->bytes.insert(set->bytes.end(), literal.begin(), literal.end());
    ++count[literal[0]];
  }
  set->begin.push_back(static_cast<std::uint32_t>(set->bytes.size()));
  for (int b = 0; b < 256; ++b) set->bucket_begin[b + 1] = set->bucket_begin[b] + count[b];
  set->bucket.resize(literals.size());
  std::uint32_t next[256];
  std::copy(set->bucket_begin, set->bucket_begin + 256, next);
  for (std::uint32_t id = 0; id < literals.size(); ++id) {
    set->bucket[next[literals[id][0]]++] = id;
  }
  return set;
}

LiteralScratchPtr make_literal_scratch(const LiteralSet&) {
  return LiteralScratchPtr(new (std::nothrow) LiteralScratch);
}

bool find_literals(const LiteralSet& set, LiteralScratch&, std::span<const std::uint8_t> bytes,
                   std::size_t starts, LiteralHits& hits) {
  const std::size_t n = bytes.size();
  const std::size_t stop = std::min(starts, n);
  for (std::size_t p = 0; p < stop; ++p) {
    const std::uint8_t first = bytes[p];
    for (std::uint32_t k = set.bucket_begin[first]; k < set.bucket_begin[first + 1]; ++k) {
      const std::uint32_t id = set.bucket[k];
      const std::size_t length = set.begin[id + 1] - set.begin[id];
      if (length > n - p) continue;
      if (std::memcmp(bytes.data() + p, set.bytes.data() + set.begin[id], length) != 0) continue;
      if (!hits.hit(p, id)) return false;
    }
  }
  return true;
}

std::size_t literal_count(const LiteralSet& set) {
  return set.begin.size() - 1;
}

std::size_t literal_set_bytes(const LiteralSet& set) {
  return sizeof(LiteralSet) + set.bytes.capacity() + set.begin.capacity() * 4 +
         set.bucket.capacity() * 4;
}

std::size_t literal_scratch_bytes(const LiteralSet&) {
  return sizeof(LiteralScratch);
}

}  // namespace dapt
