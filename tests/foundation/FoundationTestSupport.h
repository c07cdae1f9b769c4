#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "support/TestSupport.h"

namespace brevanto::testing {

// A sandbox folder with its own machine secret, so protected files of one test are unreadable
// in another, as on another machine.
class TFoundationTest : public ::testing::Test {
 protected:
  TFoundationTest()
      : FKeyFile(std::make_unique<TScopedEnv>("BREVANTO_MACHINE_KEY_FILE",
                                              (FDir.Path() / "machine.key").string())) {}

  // Plays another machine from now on; false where that cannot be played (see below).
  [[nodiscard]] bool SwitchMachine() {
#ifdef _WIN32
    // Windows protects values with the machine's own key, which no test can swap.
    return false;
#else
    FKeyFile.reset();
    FKeyFile = std::make_unique<TScopedEnv>("BREVANTO_MACHINE_KEY_FILE",
                                            (FDir.Path() / "other-machine.key").string());
    return true;
#endif
  }

  TTempDir FDir;

 private:
  std::unique_ptr<TScopedEnv> FKeyFile;
};

}  // namespace brevanto::testing

// Plays another machine for the rest of the test, or skips the test where that cannot be played.
#define BREVANTO_SWITCH_MACHINE()                                                            \
  do {                                                                                       \
    if (!SwitchMachine())                                                                    \
      GTEST_SKIP() << "one Windows machine cannot play another: its protection key is the "  \
                      "machine's own; check once with a value copied from a second machine"; \
  } while (false)
