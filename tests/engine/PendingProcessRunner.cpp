// Stands in for the platform's process runner until it lands: every start fails, so a test that
// needs a real script fails loudly instead of passing. Built only while the platform has none.
#include "platform/ProcessRunner.h"

namespace brevanto {

TProcessResult TProcessRunner::Run(const TProcessRequest& /*request*/) {
  TProcessResult result;
  result.Error = "no process runner in this build";
  return result;
}

IProcessRunner& DefaultProcessRunner() {
  static TProcessRunner runner;
  return runner;
}

}  // namespace brevanto
