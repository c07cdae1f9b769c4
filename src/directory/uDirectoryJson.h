#pragma once

#include <optional>
#include <string_view>

#include "common/Json.h"

namespace brevanto {

// Parses a directory answer. Unlike TryParseJson it appends object members without looking for
// an earlier member of the same name, so a node with a million children parses in linear time
// instead of quadratic (the database never sends a name twice; should it, both are kept and
// lookups see the first). Malformed text, invalid UTF-8 and nesting past kMaxJsonDepth give
// nullopt.
[[nodiscard]] std::optional<TJson> ParseDirectoryJson(std::string_view text);

// True when the trimmed text is empty or "null" in any letter case: the answer for a path
// without data.
[[nodiscard]] bool IsNullAnswer(std::string_view body);

// Replaces each "#", "$", ".", "/", "[", "\", "]" and every white-space character (ASCII blanks,
// TAB, line breaks, no-break space and the other Unicode separators) by "_"; nothing is trimmed.
// The base of the directory's key sanitizers.
[[nodiscard]] std::string ReplaceKeyCharacters(std::string_view text);

}  // namespace brevanto
