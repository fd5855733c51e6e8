// A strict reader for the flat JSON objects of JSON Lines output, written
// apart from the tool's writer: it refuses what RFC 8259 refuses (raw
// controls in strings, bad escapes, text that is not UTF-8, trailing
// characters, duplicate keys), so a line it takes is valid JSON.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace dapt::testing {

// A member's value: a string (decoded) or a non-negative integer.
using JsonValue = std::variant<std::string, std::uint64_t>;
using JsonObject = std::map<std::string, JsonValue>;

// The object `line` (one JSON object, no newline) holds, or nothing when it
// is not valid JSON, or holds anything but strings and non-negative
// integers as values.
std::optional<JsonObject> parse_json_object(std::string_view line);

// The bytes of base64 `text` (RFC 4648, padded), or nothing when it is not.
std::optional<std::string> decode_base64(std::string_view text);

// The string member `key`, or "<missing>".
std::string json_string(const JsonObject& object, const std::string& key);

// The number member `key`, or UINT64_MAX.
std::uint64_t json_number(const JsonObject& object, const std::string& key);

}  // namespace dapt::testing
