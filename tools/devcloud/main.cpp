// brevanto-devcloud: runs the cloud emulator on 127.0.0.1 until SIGINT or SIGTERM and prints the
// config.ini sections that point the product at it.

#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "DevCloud.h"

namespace {

void Usage(std::ostream& out) {
  out << "usage: brevanto-devcloud [--port P] [--data DIR] [--seed FILE] [--endpoints-file FILE]\n"
         "                         [--compact] [--chunk-rule reject|keep-aligned]\n"
         "                         [--directory-rules open|auth|deny] [--page-size N]\n"
         "  --port P            port on 127.0.0.1 (default 0: any free port)\n"
         "  --data DIR          state folder, kept across restarts (default: memory only)\n"
         "  --seed FILE         JSON seed applied when the state folder holds no state yet\n"
         "  --endpoints-file F  also write the config.ini sections to F\n";
}

}  // namespace

int main(int argc, char** argv) {
  using brevanto::devcloud::TChunkRule;
  using brevanto::devcloud::TDevCloud;
  using brevanto::devcloud::TDevCloudOptions;
  using brevanto::devcloud::TDirectoryRules;

  TDevCloudOptions options;
  int port = 0;
  std::filesystem::path endpointsFile;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Each call consumes the following argument by advancing i, so the loop skips it; a flag given
    // last with no value exits with status 2 instead of reading past argv.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "brevanto-devcloud: " << arg << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--port") {
      port = std::stoi(value());
    } else if (arg == "--data") {
      options.FDataDir = value();
    } else if (arg == "--seed") {
      options.FSeedFile = value();
    } else if (arg == "--endpoints-file") {
      endpointsFile = value();
    } else if (arg == "--compact") {
      options.FPrettyPrint = false;
    } else if (arg == "--chunk-rule") {
      // Only the exact text "keep-aligned" selects KeepAligned; any other value, including a
      // misspelling, selects Reject.
      options.FChunkRule = value() == "keep-aligned" ? TChunkRule::KeepAligned : TChunkRule::Reject;
    } else if (arg == "--directory-rules") {
      const std::string rules = value();
      // "open" and "deny" must match exactly; anything else, such as "Open", falls back to
      // AuthRequired.
      options.FDirectoryRules = rules == "open"   ? TDirectoryRules::Open
                                : rules == "deny" ? TDirectoryRules::DenyAll
                                                  : TDirectoryRules::AuthRequired;
    } else if (arg == "--page-size") {
      options.FMaxPageSize = std::stoi(value());
    } else if (arg == "--help" || arg == "-h") {
      Usage(std::cout);
      return 0;
    } else {
      std::cerr << "brevanto-devcloud: unknown argument " << arg << "\n";
      Usage(std::cerr);
      return 2;
    }
  }

  // Block the stop signals before any server thread exists, then wait for them here.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Threads created later inherit this mask, so the signals stay pending until sigwait below
  // collects them on this thread.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  try {
    TDevCloud cloud(options);
    cloud.Start(port);
    // Read after Start, because with the default --port 0 the port is only chosen when the server
    // starts.
    const std::string ini = cloud.ConfigIniText();
    std::cerr << "brevanto-devcloud: listening on " << cloud.BaseUrl() << " (control "
              << cloud.ControlUrl() << ")\n";
    // Flushed so that a process reading the pipe gets the sections while the emulator keeps
    // running; status messages go to stderr so stdout carries only this text.
    std::cout << ini << std::flush;
    if (!endpointsFile.empty()) {
      std::ofstream out(endpointsFile, std::ios::trunc);
      out << ini;
      // A failed write is reported but does not stop the emulator.
      if (!out) std::cerr << "brevanto-devcloud: cannot write " << endpointsFile << "\n";
    }
    int signal = 0;
    // Blocks until SIGINT or SIGTERM arrives and stores its number in signal.
    sigwait(&stopSignals, &signal);
    std::cerr << "brevanto-devcloud: stopping (signal " << signal << ")\n";
    cloud.Stop();
  } catch (const std::exception& e) {
    std::cerr << "brevanto-devcloud: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
