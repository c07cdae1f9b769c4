#pragma once

// Reading and writing one value of an INI file that both programs share ("config.ini").
//
// A write reads the whole file, changes one line and replaces the file atomically, all under a
// lock shared with the other program (the named lock "BrevantoIni-<file name>"; on POSIX its
// lock file lies beside the INI file), so two programs writing different keys at the same time
// keep both. A lock that is not free within 5000 ms (the other program hangs) or cannot be
// reached at all does not stop the write: it goes ahead unguarded, as the file did before the
// lock existed.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/Ini.h"

namespace brevanto {

// The value as FindIniValue reads it; a missing or unreadable file gives an empty text.
[[nodiscard]] std::string ReadIniValue(
    const std::filesystem::path& file, std::string_view section, std::string_view key,
    TIniContinuation continuation = TIniContinuation::WithBase64Padding);

// The whole text of the file as it is; empty when missing or unreadable. The byte-order mark is
// left for FindIniValue to drop, as the writer does: dropping it here too would read a file that
// starts with two marks differently from the writer, whose changes would then never be read.
[[nodiscard]] std::string ReadIniText(const std::filesystem::path& file);

// Changes or adds one "key=value" line (ReplaceIniValue) under the shared lock. Raises
// EFileStreamError when the file cannot be read or written.
void WriteIniValue(const std::filesystem::path& file, std::string_view section,
                   std::string_view key, std::string_view value);

}  // namespace brevanto
