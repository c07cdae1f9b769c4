#pragma once

// What tells a program file of this system apart: its signature bytes and its version resource.
// POSIX programs carry no version resource; their version is the marker string compiled into
// them (directory/uAppUpdater.h), which the caller reads from the file's bytes.

#include <filesystem>
#include <string>
#include <string_view>

namespace brevanto {

// The first bytes of every program file of this system: "MZ" on Windows, "\x7F" "ELF" on POSIX.
[[nodiscard]] std::string_view NativeProgramSignature();

// Name of this system in messages ("Windows", "Linux").
[[nodiscard]] std::string_view NativeSystemName();

// Windows: the file version of the version resource as "%d.%d.%d.%d"; empty when the file or
// the resource is missing. POSIX: always empty.
[[nodiscard]] std::string ReadFileVersionResource(const std::filesystem::path& file);

}  // namespace brevanto
