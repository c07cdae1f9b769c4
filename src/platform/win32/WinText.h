/*
 * Converts text between UTF-8 and UTF-16 for Win32 calls and turns system error codes into
 * readable text. Both converters call the system twice: first with no buffer to learn the length,
 * then into a string of exactly that length. Empty input returns an empty string without calling
 * the system at all. Widen raises on failure, while Narrow quietly returns empty, which lets
 * SystemErrorText fall back to a numeric wording.
 */
#pragma once

// UTF-8 <-> UTF-16 and system error texts for the Win32 sources of the platform layer.

#include <windows.h>

#include <string>
#include <string_view>

#include "common/Errors.h"

namespace brevanto::win32 {

[[nodiscard]] inline std::wstring Widen(std::string_view text) {
  if (text.empty()) return {};
  // Measuring call: with a null buffer and size 0, the return value is the number of UTF-16 units
  // needed.
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  // Raises instead of returning empty, so a caller such as ShellOpen sees a failed conversion as
  // an exception rather than as an empty path.
  if (size <= 0) throw EBrevantoError("Invalid UTF-8 text");
  std::wstring result(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size);
  return result;
}

[[nodiscard]] inline std::string Narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  // Unlike Widen, a failed measure yields an empty string and never raises.
  if (size <= 0) return {};
  std::string result(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size,
                      nullptr, nullptr);
  return result;
}

// The system's wording for an error code, without the trailing line break.
[[nodiscard]] inline std::string SystemErrorText(DWORD code) {
  LPWSTR buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  // The system allocates the buffer, and LocalFree releases it right after the copy, whether or
  // not the length was usable.
  std::wstring text = length > 0 && buffer ? std::wstring(buffer, length) : std::wstring();
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
    text.pop_back();
  // When nothing is left after trimming, the decimal code itself becomes the text.
  if (text.empty()) return "Windows error " + std::to_string(code);
  return Narrow(text);
}

}  // namespace brevanto::win32
