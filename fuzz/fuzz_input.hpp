// Reads a fuzzer's input front to back as the fields a target needs. Past
// the end every byte reads as 0 and every stretch as empty, so any input,
// however short, yields a complete case.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace dapt::fuzz {

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t byte() { return used_ < size_ ? data_[used_++] : 0; }

  // Up to `count` bytes as text.
  std::string_view text(std::size_t count) {
    const std::size_t take = std::min(count, size_ - used_);
    const std::string_view part(reinterpret_cast<const char*>(data_ + used_), take);
    used_ += take;
    return part;
  }

  // Everything not read yet.
  std::span<const std::uint8_t> rest() {
    const std::span<const std::uint8_t> part(data_ + used_, size_ - used_);
    used_ = size_;
    return part;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t used_ = 0;
};

}  // namespace dapt::fuzz
