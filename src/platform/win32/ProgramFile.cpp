/*
 * Supplies the Windows answers for program files: the signature an executable starts with, the
 * system name, and a file's version read from its version resource as four dot-separated numbers.
 */
#include "platform/ProgramFile.h"

#include <windows.h>

#include <cstdio>
#include <vector>

namespace brevanto {

std::string_view NativeProgramSignature() {
  return "MZ";
}

std::string_view NativeSystemName() {
  return "Windows";
}

std::string ReadFileVersionResource(const std::filesystem::path& file) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
  if (size == 0) return {};
  std::vector<unsigned char> data(size);
  if (!GetFileVersionInfoW(file.c_str(), 0, size, data.data())) return {};
  VS_FIXEDFILEINFO* info = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &length) ||
      info == nullptr || length < sizeof(VS_FIXEDFILEINFO)) {
    return {};
  }
  char text[64] = {};
  std::snprintf(text, sizeof(text), "%u.%u.%u.%u", HIWORD(info->dwFileVersionMS),
                LOWORD(info->dwFileVersionMS), HIWORD(info->dwFileVersionLS),
                LOWORD(info->dwFileVersionLS));
  return text;
}

}  // namespace brevanto
