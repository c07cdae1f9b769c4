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

  // Plays another machine from now on.
  void SwitchMachine() {
    FKeyFile.reset();
    FKeyFile = std::make_unique<TScopedEnv>("BREVANTO_MACHINE_KEY_FILE",
                                            (FDir.Path() / "other-machine.key").string());
  }

  TTempDir FDir;

 private:
  std::unique_ptr<TScopedEnv> FKeyFile;
};

}  // namespace brevanto::testing
