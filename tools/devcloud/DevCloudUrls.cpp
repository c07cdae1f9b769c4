// The emulator's addresses: every service hangs below the base address, whether the emulator
// runs in this process or in a program the test drives from afar (the Windows build).

#include <string>

#include "DevCloud.h"

namespace brevanto::devcloud {

std::string TDevCloud::OAuthUrl() const {
  return BaseUrl() + "/oauth";
}
std::string TDevCloud::GoogleApiUrl() const {
  return BaseUrl() + "/google";
}
std::string TDevCloud::IdentityToolkitUrl() const {
  return BaseUrl() + "/identity";
}
std::string TDevCloud::DirectoryUrl() const {
  return BaseUrl() + "/rtdb/";
}
std::string TDevCloud::ControlUrl() const {
  return BaseUrl() + std::string(kControlPath);
}
std::string TDevCloud::ReleaseUrl(const std::string& name) const {
  return BaseUrl() + "/releases/" + name;
}

}  // namespace brevanto::devcloud
