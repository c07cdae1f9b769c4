/*
 * Returns fixed answers for this platform: a signature string, the system name, and empty version
 * text for any path.
 */
#include "platform/ProgramFile.h"

namespace brevanto {

std::string_view NativeProgramSignature() {
  return "\x7F"
         "ELF";
}

std::string_view NativeSystemName() {
  return "Linux";
}

std::string ReadFileVersionResource(const std::filesystem::path&) {
  return {};
}

}  // namespace brevanto
