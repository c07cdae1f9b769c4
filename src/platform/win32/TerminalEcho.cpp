#include "platform/TerminalEcho.h"

#include <windows.h>

#include <atomic>
#include <new>

namespace brevanto {
namespace {

// Ctrl+C or a closed console at the prompt must not leave the console without echo: the handler
// puts the mode back and lets the default handling end the program.
std::atomic<DWORD> GSavedMode{0};

BOOL WINAPI RestoreOnControl(DWORD) {
  (void)SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), GSavedMode.load());
  return FALSE;
}

}  // namespace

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
  GSavedMode.store(mode);
  (void)SetConsoleCtrlHandler(RestoreOnControl, TRUE);
  if (!SetConsoleMode(input, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT))) {
    (void)SetConsoleCtrlHandler(RestoreOnControl, FALSE);
    FSaved.reset();
  }
}

TTerminalEchoOff::~TTerminalEchoOff() {
  if (!FSaved) return;
  (void)SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), FSaved->Mode);
  (void)SetConsoleCtrlHandler(RestoreOnControl, FALSE);
}

}  // namespace brevanto
