#include "platform/FileCreationMask.h"

namespace brevanto {

// Windows has no creation mask: a new file takes the access list of its folder, and the
// installer gives the configuration folder one that both programs' accounts may use.
void UseSharedFileCreationMask() noexcept {}

}  // namespace brevanto
