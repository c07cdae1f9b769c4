#include "platform/ShellOpen.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace brevanto {

bool ShellOpen(const std::string& target) noexcept {
  if (target.empty()) return false;
  // posix_spawnp takes non-const strings; copies keep the caller's text untouched.
  std::string program = "xdg-open";
  std::string argument = target;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t child = 0;
  if (posix_spawnp(&child, program.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
  // xdg-open hands the target to the browser and ends; waiting reaps it (no zombie) and tells
  // whether it found a handler.
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace brevanto
