#include "platform/ShellOpen.h"

#include <windows.h>

// After windows.h, which it builds on.
#include <shellapi.h>

#include <cstdint>

#include "platform/win32/WinText.h"

namespace brevanto {

bool ShellOpen(const std::string& target) noexcept {
  if (target.empty()) return false;
  try {
    const std::wstring wide = win32::Widen(target);
    const HINSTANCE result =
        ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    // Values above 32 mean success (the documented, if odd, convention of ShellExecute).
    return reinterpret_cast<std::intptr_t>(result) > 32;
  } catch (...) {
    return false;
  }
}

}  // namespace brevanto
