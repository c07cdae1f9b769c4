/*
 * Local file names on this platform are compared with case significant.
 */
#include "platform/FileNames.h"

namespace brevanto {

bool LocalFileNamesIgnoreCase() noexcept {
  return false;
}

}  // namespace brevanto
