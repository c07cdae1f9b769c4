#include "platform/TerminalEcho.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <new>

namespace brevanto {
namespace {

// A signal that ends the program at the prompt (Ctrl+C, a closed terminal, a kill) must not
// leave the person's terminal without echo: the handler puts the mode back and lets the signal
// do what it did before.
constexpr std::array<int, 4> kEndingSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct termios GSavedMode;
std::array<struct sigaction, kEndingSignals.size()> GPreviousActions;

void RestoreAndResend(int signal) {
  (void)::tcsetattr(STDIN_FILENO, TCSANOW, &GSavedMode);
  for (size_t i = 0; i < kEndingSignals.size(); ++i) {
    if (kEndingSignals[i] == signal) (void)::sigaction(signal, &GPreviousActions[i], nullptr);
  }
  (void)::raise(signal);
}

}  // namespace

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
  GSavedMode = mode;
  struct sigaction action {};
  action.sa_handler = RestoreAndResend;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < kEndingSignals.size(); ++i) {
    (void)::sigaction(kEndingSignals[i], &action, &GPreviousActions[i]);
  }
  if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) {
    for (size_t i = 0; i < kEndingSignals.size(); ++i) {
      (void)::sigaction(kEndingSignals[i], &GPreviousActions[i], nullptr);
    }
    FSaved.reset();
  }
}

TTerminalEchoOff::~TTerminalEchoOff() {
  if (!FSaved) return;
  (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &FSaved->Mode);
  for (size_t i = 0; i < kEndingSignals.size(); ++i) {
    (void)::sigaction(kEndingSignals[i], &GPreviousActions[i], nullptr);
  }
}

}  // namespace brevanto
