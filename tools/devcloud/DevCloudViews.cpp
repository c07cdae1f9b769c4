// What the emulator answers the same way whether it runs in this process or in a program the
// test drives from afar (the Windows build): its addresses, all below the base address, and
// views made from its other answers.

#include <string>
#include <utility>
#include <vector>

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

std::vector<std::string> TDevCloud::DriveFileNamesBelow(const std::string& folderId) const {
  std::vector<std::string> names;
  for (const TDriveFileView& entry : DriveChildren(folderId)) {
    if (entry.FTrashed) continue;
    if (entry.FMimeType == "application/vnd.google-apps.folder") {
      for (std::string& name : DriveFileNamesBelow(entry.FId)) names.push_back(std::move(name));
    } else {
      names.push_back(entry.FName);
    }
  }
  return names;
}

}  // namespace brevanto::devcloud
