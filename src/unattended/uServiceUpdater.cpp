/*
 * Implements the service's IServiceUpdater on top of free functions from the app updater. All of
 * them are tied to one service program file and to a directory context held by reference.
 * UpdatePrograms fetches the update info, updates the desktop program in the same folder when it
 * is there, and then updates the service's own file. It returns true only when the service file
 * was replaced. The restart goes through the manager given at construction, or through one built
 * on the program's folder.
 */
#include "unattended/uServiceUpdater.h"

#include <system_error>

#include "directory/uAppUpdater.h"
#include "foundation/uLogger.h"

namespace brevanto {

namespace fs = std::filesystem;

TServiceAppUpdater::TServiceAppUpdater(fs::path programFile, TDirectoryContext& context,
                                       TServiceManager* manager)
    : FProgramFile(std::move(programFile)), FContext(context), FManager(manager) {}

std::string TServiceAppUpdater::GetAppVersion() {
  const std::string version = GetFileVersionText(FProgramFile);
  // A file with no readable version reports this placeholder instead of an empty string.
  return version.empty() ? "0.0.0.0" : version;
}

void TServiceAppUpdater::CleanupOldFiles() {
  brevanto::CleanupOldFiles(FProgramFile.parent_path());
}

bool TServiceAppUpdater::ShouldCheckForUpdate() {
  return brevanto::ShouldCheckForUpdate(kUpdateComponentService, FContext);
}

void TServiceAppUpdater::MarkUpdateChecked() {
  brevanto::MarkUpdateChecked(kUpdateComponentService, FContext);
}

bool TServiceAppUpdater::UpdatePrograms() {
  TUpdateInfo info;
  std::string error;
  if (!GetUpdateInfo(info, error, FContext)) {
    LogWarnFmt("Guncelleme kontrolu yapilamadi: %s", error);
    return false;
  }
  if (!info.Enabled) {
    LogInfo("Uzaktan guncelleme devre disi (Enabled=false).");
    return false;
  }

  // The desktop program beside the service, only when it is installed there.
  const fs::path control = FProgramFile.parent_path() / ProgramFileName("Brevanto");
  std::error_code code;
  // The desktop program is replaced only when a URL is given, the file exists beside the service,
  // and a newer version is available. The error_code overload of exists counts a filesystem error
  // as "absent". A failure is only logged, so the service's own update still runs.
  if (!info.ControlUrl.empty() && fs::exists(control, code) && IsUpdateAvailable(control, info)) {
    if (DownloadAndReplace(control, info.ControlUrl, {info.Version, info.ControlSha256}, error,
                           FContext)) {
      LogInfoFmt("Kontrol uygulamasi %s surumune guncellendi.", info.Version);
    } else {
      LogWarnFmt("Kontrol uygulamasi guncellenemedi: %s", error);
    }
  }

  // A false return here means there is nothing to restart, even if the desktop program was just
  // replaced above.
  if (info.ServiceUrl.empty() || !IsUpdateAvailable(FProgramFile, info)) return false;
  if (!DownloadAndReplace(FProgramFile, info.ServiceUrl, {info.Version, info.ServiceSha256}, error,
                          FContext)) {
    LogWarnFmt("Servis guncellenemedi: %s", error);
    return false;
  }
  LogInfoFmt("Servis %s surumune guncellendi, yeniden baslatiliyor.", info.Version);
  return true;
}

bool TServiceAppUpdater::StartServiceRestart(std::string& error) {
  // Without a manager, a temporary one is built on the program's folder with default control
  // settings, so the service program is looked up beside the running file.
  if (FManager != nullptr) return FManager->StartServiceRestart(error);
  TServiceManager manager(FProgramFile.parent_path());
  return manager.StartServiceRestart(error);
}

}  // namespace brevanto
