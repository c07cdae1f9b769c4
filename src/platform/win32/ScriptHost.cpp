/*
 * Tells how scripts are run on Windows: PowerShell files, started by the full path of
 * powershell.exe under WINDIR when it exists, otherwise by the bare name.
 */
#include "platform/ScriptHost.h"

#include <system_error>

#include "common/Files.h"
#include "platform/Environment.h"

namespace brevanto {

std::string_view ScriptFileExtension() {
  return ".ps1";
}

std::string_view ScriptHostName() {
  return "PowerShell";
}

TScriptHost GetScriptHost(const std::filesystem::path& script) {
  std::filesystem::path program = "powershell.exe";
  const std::string windows = GetEnvironmentValue("WINDIR");
  if (!windows.empty()) {
    const auto full =
        Utf8ToPath(windows) / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe";
    std::error_code ignored;
    if (std::filesystem::exists(full, ignored)) program = full;
  }
  // The script runs without the user's profile and without the execution policy blocking it.
  return {program, {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", PathToUtf8(script)}};
}

}  // namespace brevanto
