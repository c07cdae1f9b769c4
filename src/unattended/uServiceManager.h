#pragma once

// Installs, removes, starts, stops and queries the backup service, for the desktop program's
// settings window, its status displays, brevanto-cli and the "--service-op" command line.
//
// The OS side is TServiceControl (src/platform/ServiceControl.h): systemd on POSIX, the service
// control manager on Windows. Every operation returns false with the failing step's text;
// nothing raises.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ServiceControl.h"

namespace brevanto {

enum class TBackupServiceState {
  bssNotInstalled = 0,
  bssStopped = 1,
  bssStartPending = 2,
  bssStopPending = 3,
  bssRunning = 4,
  bssUnknown = 5,
};

// "Kurulu değil", "Durduruldu", "Başlatılıyor", "Durduruluyor", "Çalışıyor", "Bilinmiyor".
[[nodiscard]] std::string_view BackupServiceStateText(TBackupServiceState state);
[[nodiscard]] TBackupServiceState ToBackupServiceState(TServiceRunState state);

[[nodiscard]] std::string_view GetServiceName();         // "BrevantoBackupService"
[[nodiscard]] std::string_view GetServiceDisplayName();  // "Kora Cloud Backup Service"

class TServiceManager final {
 public:
  // programDir: where the service program lies (the running program's folder by default).
  explicit TServiceManager(std::filesystem::path programDir = {},
                           TServiceControlSettings settings = {});

  // The program folder + "BrevantoService" (".exe" on Windows).
  [[nodiscard]] std::filesystem::path GetServiceExePath() const;

  [[nodiscard]] bool InstallBackupService(std::string& error);
  [[nodiscard]] bool UninstallBackupService(std::string& error);
  [[nodiscard]] bool StartBackupService(std::string& error);
  [[nodiscard]] bool StopBackupService(std::string& error);
  // Out the state and its text; a failure leaves bssUnknown with the failure text.
  [[nodiscard]] bool QueryBackupServiceState(TBackupServiceState& state, std::string& text);
  // "install", "uninstall", "start", "stop" in any letter case.
  [[nodiscard]] bool ExecuteServiceOperation(std::string_view verb, std::string& text);
  // The restart after a self-update of the service program.
  [[nodiscard]] bool StartServiceRestart(std::string& error);

 private:
  std::filesystem::path FProgramDir;
  TServiceControl FControl;
};

inline constexpr std::string_view kServiceMessageCaption = "Kora Cloud Backup Service";

struct TServiceCommandResult final {
  bool Handled = false;  // false: no "--service-op" with a verb; the program starts normally
  bool Success = false;
  int ExitCode = 0;     // 0 on success, 1 on failure
  std::string Message;  // for a message box (caption kServiceMessageCaption) or standard error
};

// Runs one verb as TServiceManager::ExecuteServiceOperation does: false with the failure's text.
using TServiceOperation = std::function<bool(std::string_view verb, std::string& text)>;

// parameters: the command line without the program itself. The first "--service-op" (any case)
// that has a parameter after it counts; that parameter, trimmed, is the verb.
[[nodiscard]] TServiceCommandResult HandleServiceCommandLine(
    const std::vector<std::string>& parameters, TServiceManager& manager);
// The same with the verb run by `execute` (the desktop program's backend).
[[nodiscard]] TServiceCommandResult HandleServiceCommandLine(
    const std::vector<std::string>& parameters, const TServiceOperation& execute);

}  // namespace brevanto
