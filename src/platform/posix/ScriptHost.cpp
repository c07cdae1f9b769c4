/*
 * Runs scripts ending in .sh through /bin/sh, passing the script path in UTF-8 as the only
 * argument.
 */
#include "platform/ScriptHost.h"

#include "common/Files.h"

namespace brevanto {

std::string_view ScriptFileExtension() {
  return ".sh";
}

std::string_view ScriptHostName() {
  return "sh";
}

TScriptHost GetScriptHost(const std::filesystem::path& script) {
  return {"/bin/sh", {PathToUtf8(script)}};
}

}  // namespace brevanto
