#pragma once

// The interpreter that runs the outside scripts of sql/: Windows PowerShell for "X.ps1",
// /bin/sh for "X.sh". Both take the same script arguments after the script's path.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brevanto {

struct TScriptHost final {
  std::filesystem::path Program;
  // Arguments before the script's own: the interpreter's options and the script's path.
  std::vector<std::string> Arguments;
};

// ".ps1" on Windows, ".sh" on POSIX.
[[nodiscard]] std::string_view ScriptFileExtension();

// Name of the interpreter in messages ("PowerShell", "sh").
[[nodiscard]] std::string_view ScriptHostName();

// Windows: WINDIR\System32\WindowsPowerShell\v1.0\powershell.exe (the bare "powershell.exe"
// when that file is missing) with -NoProfile -ExecutionPolicy Bypass -File script.
// POSIX: /bin/sh script.
[[nodiscard]] TScriptHost GetScriptHost(const std::filesystem::path& script);

}  // namespace brevanto
