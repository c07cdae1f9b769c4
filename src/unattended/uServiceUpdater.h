#pragma once

// The service's daily self-update over the update functions of uAppUpdater: the desktop
// program beside the service and the service's own file, then the restart through the service
// manager.

#include <filesystem>
#include <string>

#include "directory/uDirectoryContext.h"
#include "unattended/uBackupServiceMain.h"
#include "unattended/uServiceManager.h"

namespace brevanto {

class TServiceAppUpdater final : public IServiceUpdater {
 public:
  // programFile: the running service program (its folder also holds the desktop program).
  explicit TServiceAppUpdater(std::filesystem::path programFile,
                              TDirectoryContext& context = TDirectoryContext::Default(),
                              TServiceManager* manager = nullptr);

  [[nodiscard]] std::string GetAppVersion() override;
  void CleanupOldFiles() override;
  [[nodiscard]] bool ShouldCheckForUpdate() override;
  void MarkUpdateChecked() override;
  [[nodiscard]] bool UpdatePrograms() override;
  [[nodiscard]] bool StartServiceRestart(std::string& error) override;

 private:
  std::filesystem::path FProgramFile;
  TDirectoryContext& FContext;
  TServiceManager* FManager;
};

}  // namespace brevanto
