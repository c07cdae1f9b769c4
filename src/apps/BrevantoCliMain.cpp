// brevanto-cli: the command-line program for servers without a display.

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "common/Http.h"
#include "platform/FileCreationMask.h"
#include "platform/TerminalEcho.h"
#include "unattended/uCommandLineTool.h"

int main(int argc, char** argv) {
  try {
    // Plans and the saved sign-in are shared with the service through the group.
    brevanto::UseSharedFileCreationMask();
    brevanto::HttpGlobalInit();
    const std::vector<std::string> args(argv + 1, argv + argc);
    brevanto::TCommandLineToolOptions options;
    options.FInteractiveInput = brevanto::IsStandardInputTerminal();
    return brevanto::RunCommandLineTool(args, std::cin, std::cout, std::cerr, std::move(options));
  } catch (const std::exception& e) {
    // Before the configuration folder could be resolved.
    std::fprintf(stderr, "brevanto-cli: %s\n", e.what());
    return 1;
  }
}
