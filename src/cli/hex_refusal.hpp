// The words for a hex string the parser refused.
#pragma once

#include <cstddef>
#include <span>

#include "pattern/hex_string.hpp"

namespace dapt {

// The message for a refused sequence, without "DAPT: " and the final ".",
// written with a NUL into `out`; returns its length.
std::size_t describe_hex_error(const HexParseResult& result, std::span<char> out);

}  // namespace dapt
