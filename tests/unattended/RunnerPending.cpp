// Until the platform's process runner is in this branch: the default exists for linking only;
// every test passes its own runner.
#include <stdexcept>

#include "platform/ProcessRunner.h"

namespace brevanto {
IProcessRunner& DefaultProcessRunner() { throw std::logic_error("no process runner yet"); }
}  // namespace brevanto
