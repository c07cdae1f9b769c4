#include "platform/TerminalEcho.h"

#include <windows.h>

#include <new>

namespace brevanto {

struct TTerminalEchoOff::TSavedMode {
  DWORD Mode;
};

bool IsStandardInputTerminal() noexcept {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  return input != nullptr && input != INVALID_HANDLE_VALUE &&
         GetFileType(input) == FILE_TYPE_CHAR && GetConsoleMode(input, &mode) != 0;
}

TTerminalEchoOff::TTerminalEchoOff() noexcept {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (input == nullptr || input == INVALID_HANDLE_VALUE || !GetConsoleMode(input, &mode)) return;
  if ((mode & ENABLE_ECHO_INPUT) == 0) return;  // already off: nothing to restore
  FSaved.reset(new (std::nothrow) TSavedMode{mode});
  if (!FSaved) return;
  if (!SetConsoleMode(input, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT))) FSaved.reset();
}

TTerminalEchoOff::~TTerminalEchoOff() {
  if (FSaved) (void)SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), FSaved->Mode);
}

}  // namespace brevanto
