#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace brevanto {

// Keeps key order, so stored objects come out in the documented order.
using TJson = nlohmann::ordered_json;

// Nesting deeper than this is refused on reading; no stored or received document comes close.
inline constexpr int kMaxJsonDepth = 256;

// Compact text in the stored form: every character below 32 and above 127 as "\uXXXX"
// (UTF-16, surrogate pairs above U+FFFF), '"' and '\' escaped, nothing else. Malformed UTF-8
// in a string becomes U+FFFD rather than failing.
[[nodiscard]] std::string WriteStoredJson(const TJson& value);

// Parses JSON text, skipping a UTF-8 byte-order mark. Malformed text, invalid UTF-8 and nesting
// past kMaxJsonDepth give nullopt.
[[nodiscard]] std::optional<TJson> TryParseJson(std::string_view text);

// Text form of a value: a string's content, a number's text, "true"/"false"; empty for null,
// objects and arrays.
[[nodiscard]] std::string JsonText(const TJson& value);

}  // namespace brevanto
