#include "platform/TerminalEcho.h"

#include <termios.h>
#include <unistd.h>

#include <new>

namespace brevanto {

struct TTerminalEchoOff::TSavedMode {
  struct termios Mode;
};

bool IsStandardInputTerminal() noexcept {
  return ::isatty(STDIN_FILENO) == 1;
}

TTerminalEchoOff::TTerminalEchoOff() noexcept {
  struct termios mode {};
  if (::tcgetattr(STDIN_FILENO, &mode) != 0) return;  // not a terminal
  if ((mode.c_lflag & ECHO) == 0) return;             // already off: nothing to restore
  struct termios quiet = mode;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  FSaved.reset(new (std::nothrow) TSavedMode{mode});
  if (!FSaved) return;
  if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) FSaved.reset();
}

TTerminalEchoOff::~TTerminalEchoOff() {
  if (FSaved) (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &FSaved->Mode);
}

}  // namespace brevanto
