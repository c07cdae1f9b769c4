#pragma once

// Standard input as a terminal: whether it is one, and a scope that keeps what is typed from
// being shown (a password prompt).
//
// POSIX: termios on descriptor 0 (ECHO cleared; a line is still read as a line). Windows: the
// console input mode (ENABLE_ECHO_INPUT cleared). Input that is not a terminal (a pipe, a file)
// is left alone: then there is nothing on a screen to hide.

#include <memory>

namespace brevanto {

// True when standard input is a terminal (POSIX) or a console (Windows).
[[nodiscard]] bool IsStandardInputTerminal() noexcept;

// Turns the echo of standard input off for its lifetime and restores the earlier mode after,
// also when a signal ends the program meanwhile (POSIX: SIGINT, SIGTERM, SIGHUP, SIGQUIT; the
// signal then acts as it did before). One at a time in a process. Does nothing when standard
// input is not a terminal or its mode cannot be changed.
class TTerminalEchoOff final {
 public:
  TTerminalEchoOff() noexcept;
  ~TTerminalEchoOff();
  TTerminalEchoOff(const TTerminalEchoOff&) = delete;
  TTerminalEchoOff& operator=(const TTerminalEchoOff&) = delete;

  // True when the echo was on and is now off.
  [[nodiscard]] bool Active() const noexcept { return FSaved != nullptr; }

 private:
  struct TSavedMode;
  std::unique_ptr<TSavedMode> FSaved;
};

}  // namespace brevanto
