/*
 * Maps the platform's service run states onto the program's own state enum and its display texts,
 * and wraps a TServiceControl so callers can install, remove, start, stop, restart and query one
 * fixed service by name. The service program is looked up in a folder that is fixed at
 * construction; when no folder is given, it is the running program's folder. Operations report
 * failure by returning false and filling a text out-parameter. HandleServiceCommandLine takes the
 * verb given after "--service-op" and turns the outcome into a result with a message and an exit
 * code. Its TServiceManager overload routes the verb to ExecuteServiceOperation.
 */
#include "unattended/uServiceManager.h"

#include <system_error>

#include "common/Strings.h"
#include "platform/Environment.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;

// Used only when the constructor gets an empty folder. The parent_path of the running program's
// file is the folder that holds it.
fs::path DefaultProgramDir() {
  return GetProgramFilePath().parent_path();
}

}  // namespace

// Each known state returns its own text. bssUnknown breaks out of the switch, so it shares the
// final return with any value outside the enum, such as an integer cast to the enum type.
std::string_view BackupServiceStateText(TBackupServiceState state) {
  switch (state) {
    case TBackupServiceState::bssNotInstalled:
      return "Kurulu değil";
    case TBackupServiceState::bssStopped:
      return "Durduruldu";
    case TBackupServiceState::bssStartPending:
      return "Başlatılıyor";
    case TBackupServiceState::bssStopPending:
      return "Durduruluyor";
    case TBackupServiceState::bssRunning:
      return "Çalışıyor";
    case TBackupServiceState::bssUnknown:
      break;
  }
  return "Bilinmiyor";
}

// Other and any value not listed fall through to the final return, so the caller gets bssUnknown
// instead of an unmapped value.
TBackupServiceState ToBackupServiceState(TServiceRunState state) {
  switch (state) {
    case TServiceRunState::NotInstalled:
      return TBackupServiceState::bssNotInstalled;
    case TServiceRunState::Stopped:
      return TBackupServiceState::bssStopped;
    case TServiceRunState::StartPending:
      return TBackupServiceState::bssStartPending;
    case TServiceRunState::StopPending:
      return TBackupServiceState::bssStopPending;
    case TServiceRunState::Running:
      return TBackupServiceState::bssRunning;
    case TServiceRunState::Other:
      break;
  }
  return TBackupServiceState::bssUnknown;
}

// This one name is passed on every install, uninstall, start, stop, restart and query call that
// FControl makes in this file.
std::string_view GetServiceName() {
  return "BrevantoBackupService";
}

std::string_view GetServiceDisplayName() {
  return "Kora Cloud Backup Service";
}

// The folder is settled here once, and GetServiceExePath builds on it for the manager's lifetime.
TServiceManager::TServiceManager(fs::path programDir, TServiceControlSettings settings)
    : FProgramDir(programDir.empty() ? DefaultProgramDir() : std::move(programDir)),
      FControl(std::move(settings)) {}

// Whether the file exists is not checked here; InstallBackupService checks it before registering.
fs::path TServiceManager::GetServiceExePath() const {
  return FProgramDir / ProgramFileName("BrevantoService");
}

bool TServiceManager::InstallBackupService(std::string& error) {
  error.clear();
  const fs::path program = GetServiceExePath();
  std::error_code code;
  // The error_code overload turns a filesystem error into "not a regular file" instead of
  // throwing. A missing file, or a folder at that path, therefore fails with the path in the
  // message before FControl is called, and nothing is registered.
  if (!fs::is_regular_file(program, code)) {
    error = "Servis exe bulunamadı: " + program.string();
    return false;
  }
  // Only the name, display name and program path are filled in; every other field of the
  // definition keeps its default.
  TServiceDefinition service;
  service.Name = GetServiceName();
  service.DisplayName = GetServiceDisplayName();
  service.ProgramPath = program;
  return FControl.Install(service, error);
}

bool TServiceManager::UninstallBackupService(std::string& error) {
  return FControl.Uninstall(GetServiceName(), error);
}

bool TServiceManager::StartBackupService(std::string& error) {
  return FControl.Start(GetServiceName(), error);
}

bool TServiceManager::StopBackupService(std::string& error) {
  return FControl.Stop(GetServiceName(), error);
}

// Goes through RestartWhenStopped instead of Stop followed by Start; the updater calls this after
// it replaces the service program.
bool TServiceManager::StartServiceRestart(std::string& error) {
  return FControl.RestartWhenStopped(GetServiceName(), error);
}

bool TServiceManager::QueryBackupServiceState(TBackupServiceState& state, std::string& text) {
  state = TBackupServiceState::bssUnknown;
  text = BackupServiceStateText(state);
  TServiceRunState runState = TServiceRunState::Other;
  std::string error;
  if (!FControl.Query(GetServiceName(), runState, error)) {
    // If Query fails with an empty error, text ends up empty rather than holding the unknown-state
    // text set above.
    text = error;
    return false;
  }
  // Reached only after a successful query, so runState has been set by Query and is no longer the
  // Other set up front.
  state = ToBackupServiceState(runState);
  text = BackupServiceStateText(state);
  return true;
}

bool TServiceManager::ExecuteServiceOperation(std::string_view verb, std::string& text) {
  // Cleared so that an operation failing without writing text leaves it empty, which
  // HandleServiceCommandLine then replaces with its generic failure message.
  text.clear();
  if (SameText(verb, "install")) return InstallBackupService(text);
  if (SameText(verb, "uninstall")) return UninstallBackupService(text);
  if (SameText(verb, "start")) return StartBackupService(text);
  if (SameText(verb, "stop")) return StopBackupService(text);
  // Any other verb, including an empty one, fails here, and the verb is quoted in the text.
  text = "Bilinmeyen servis islemi: " + std::string(verb);
  return false;
}

TServiceCommandResult HandleServiceCommandLine(const std::vector<std::string>& parameters,
                                               TServiceManager& manager) {
  // The lambda captures manager by reference. It runs only inside this call, so it never outlives
  // the caller's manager.
  return HandleServiceCommandLine(parameters, [&manager](std::string_view verb, std::string& text) {
    return manager.ExecuteServiceOperation(verb, text);
  });
}

TServiceCommandResult HandleServiceCommandLine(const std::vector<std::string>& parameters,
                                               const TServiceOperation& execute) {
  TServiceCommandResult result;
  std::string verb;
  // The bound i + 1 < size stops one short of the end, so a final "--service-op" with nothing
  // after it is skipped. For example, {"--backup", "--service-op", " Start "} gives the verb
  // "Start", while {"--service-op"} gives no verb.
  for (size_t i = 0; i + 1 < parameters.size(); ++i) {
    if (SameText(parameters[i], "--service-op")) {
      verb = Trim(parameters[i + 1]);
      break;
    }
  }
  // An empty verb returns the default result: Handled false and ExitCode 0. This covers no flag, a
  // flag in last place, and a value of only blanks, which Trim makes empty.
  if (verb.empty()) return result;

  result.Handled = true;
  std::string text;
  result.Success = execute(verb, text);
  if (result.Success) {
    result.Message = "Servis islemi tamamlandi.";
  } else {
    // A failure without text gets a generic message, so Message is never empty when Success is
    // false.
    result.Message = text.empty() ? "Servis islemi tamamlanamadi." : text;
  }
  result.ExitCode = result.Success ? 0 : 1;
  return result;
}

}  // namespace brevanto
