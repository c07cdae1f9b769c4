/*
 * Reports that local file names compare without regard to case here.
 */
#include "platform/FileNames.h"

namespace brevanto {

bool LocalFileNamesIgnoreCase() noexcept {
  return true;
}

}  // namespace brevanto
