#pragma once

// Opens a URL, a document or a program the way the desktop does: the user's default browser for
// a web address, the associated program for a file.

#include <string>

namespace brevanto {

// Hands `target` (UTF-8) to the desktop's "open" action and returns whether that was accepted.
// Windows: ShellExecuteW with the "open" verb, window shown normally. POSIX: xdg-open, started
// with an argument vector (never a shell, so '&' or ';' in a URL stay part of it) and waited
// for; true when it exits with 0. Never throws.
[[nodiscard]] bool ShellOpen(const std::string& target) noexcept;

}  // namespace brevanto
