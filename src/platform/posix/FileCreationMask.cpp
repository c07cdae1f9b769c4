#include "platform/FileCreationMask.h"

#include <sys/stat.h>

namespace brevanto {

void UseSharedFileCreationMask() noexcept {
  // Group read and write (the other program), nothing for others: 0660 files, 0770 folders.
  umask(007);
}

}  // namespace brevanto
