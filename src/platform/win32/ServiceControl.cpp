/*
 * Installs, removes, starts, stops and queries Windows services through the service control
 * manager, and arranges a restart of a service by a separate helper process. Each operation opens
 * the manager and then the service with only the access it needs, holds both in handles that close
 * themselves on every return or exception, and reports failure as false plus the system's message
 * in error. Uninstall, Start and Stop share one path that differs only in the final call; Query
 * maps the service's current state to TServiceRunState and reports a missing service as
 * NotInstalled rather than as an error.
 */
#include "platform/ServiceControl.h"

#include <windows.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/Environment.h"
#include "platform/ServiceRestart.h"
#include "platform/win32/WinText.h"

namespace brevanto {
namespace {

// Deleter for the handle type, so a manager or service handle closes when its owner leaves scope;
// null handles from failed opens are skipped.
struct TScHandleCloser final {
  void operator()(SC_HANDLE handle) const noexcept {
    if (handle != nullptr) CloseServiceHandle(handle);
  }
};
using TScHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, TScHandleCloser>;

// Must run right after the failing call, before anything else can change the thread's last error.
std::string LastErrorText() {
  return win32::SystemErrorText(GetLastError());
}

// Opens the manager and the service; false with the system's message of the failing step.
bool OpenService(std::string_view name, DWORD managerAccess, DWORD serviceAccess,
                 TScHandle& manager, TScHandle& service, std::string& error, DWORD* lastError) {
  // The manager handle stays set even when the service open fails; Query relies on this to tell a
  // missing service from an unreachable manager.
  manager.reset(OpenSCManagerW(nullptr, nullptr, managerAccess));
  if (!manager) {
    if (lastError != nullptr) *lastError = GetLastError();
    error = LastErrorText();
    return false;
  }
  const std::wstring wideName = win32::Widen(name);
  service.reset(OpenServiceW(manager.get(), wideName.c_str(), serviceAccess));
  if (!service) {
    // The raw code is copied out before LastErrorText builds the message, for callers that branch
    // on it.
    if (lastError != nullptr) *lastError = GetLastError();
    error = LastErrorText();
    return false;
  }
  return true;
}

// Opens the service with `serviceAccess` and applies one control call to it; false with the
// system's message of the failing step. Uninstall, start and stop differ only in that call.
template <typename TAction>
bool ControlOpenService(std::string_view name, DWORD serviceAccess, std::string& error,
                        TAction action) {
  // Cleared first so success leaves error empty; any std::exception thrown on the way becomes
  // false with its text.
  error.clear();
  try {
    TScHandle manager, service;
    if (!OpenService(name, SC_MANAGER_CONNECT, serviceAccess, manager, service, error, nullptr))
      return false;
    if (!action(service.get())) {
      error = LastErrorText();
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

}  // namespace

// Windows programs carry the .exe suffix; e.g. "agent" gives "agent.exe".
std::string ProgramFileName(std::string_view baseName) {
  return std::string(baseName) + ".exe";
}

TServiceControl::TServiceControl(TServiceControlSettings settings)
    : FSettings(std::move(settings)) {}

// Windows services have no unit file, so the text is always empty.
std::string TServiceControl::UnitFileText(const TServiceDefinition&) {
  return {};
}

// Creates an auto-start service in its own process; if a service of that name already exists,
// CreateServiceW fails and its message is returned.
bool TServiceControl::Install(const TServiceDefinition& service, std::string& error) {
  error.clear();
  try {
    TScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
    if (!manager) {
      error = LastErrorText();
      return false;
    }
    const std::wstring name = win32::Widen(service.Name);
    const std::wstring display = win32::Widen(service.DisplayName);
    // Quoted so a path with spaces is not split into program and arguments by the control manager.
    const std::wstring command = L"\"" + service.ProgramPath.wstring() + L"\"";
    // The handle is only closed afterwards; the service stays registered once it is closed.
    TScHandle created(CreateServiceW(manager.get(), name.c_str(), display.c_str(),
                                     SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                     SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(),
                                     nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!created) {
      error = LastErrorText();
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

// DeleteService marks the service for deletion; the control manager removes it once it has stopped
// and no handles to it remain open.
bool TServiceControl::Uninstall(std::string_view name, std::string& error) {
  return ControlOpenService(name, DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS, error,
                            [](SC_HANDLE service) { return DeleteService(service) != FALSE; });
}

// No arguments reach the service's entry point; success means the start was accepted, not that the
// service is running yet.
bool TServiceControl::Start(std::string_view name, std::string& error) {
  return ControlOpenService(
      name, SERVICE_START | SERVICE_QUERY_STATUS, error,
      [](SC_HANDLE service) { return StartServiceW(service, 0, nullptr) != FALSE; });
}

// Sends the stop request and returns without waiting; Query shows StopPending until the service
// reports stopped.
bool TServiceControl::Stop(std::string_view name, std::string& error) {
  return ControlOpenService(
      name, SERVICE_STOP | SERVICE_QUERY_STATUS, error, [](SC_HANDLE service) {
        SERVICE_STATUS status{};
        return ControlService(service, SERVICE_CONTROL_STOP, &status) != FALSE;
      });
}

// state starts as Other, so every false return leaves it there; NotInstalled is the one true
// answer that needs no service handle.
bool TServiceControl::Query(std::string_view name, TServiceRunState& state, std::string& error) {
  state = TServiceRunState::Other;
  error.clear();
  try {
    TScHandle manager, service;
    DWORD failure = 0;
    if (!OpenService(name, SC_MANAGER_CONNECT, SERVICE_QUERY_STATUS, manager, service, error,
                     &failure)) {
      // Only a reachable manager that does not know the name counts as not installed; a manager
      // that cannot be opened or an access refusal stays an error.
      if (manager && failure == ERROR_SERVICE_DOES_NOT_EXIST) {
        state = TServiceRunState::NotInstalled;
        error.clear();
        return true;
      }
      return false;
    }
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    // The fixed-size SERVICE_STATUS_PROCESS is passed with its own size, so needed plays no part
    // on success.
    if (!QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO,
                              reinterpret_cast<LPBYTE>(&status), sizeof status, &needed)) {
      error = LastErrorText();
      return false;
    }
    switch (status.dwCurrentState) {
      case SERVICE_STOPPED:
        state = TServiceRunState::Stopped;
        break;
      case SERVICE_START_PENDING:
        state = TServiceRunState::StartPending;
        break;
      case SERVICE_STOP_PENDING:
        state = TServiceRunState::StopPending;
        break;
      case SERVICE_RUNNING:
        state = TServiceRunState::Running;
        break;
      default:
        state = TServiceRunState::Other;  // paused, pause or continue pending
        break;
    }
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

bool TServiceControl::RestartWhenStopped(std::string_view name, std::string& error) {
  // The service cannot wait for its own stop: the program file (already the new one) is started
  // as a detached helper that asks for the stop, waits for the stopped state and starts the
  // service again (ServiceRestart.h).
  error.clear();
  try {
    // The helper is this same program file, started with the restart argument and the service
    // name.
    const std::filesystem::path program = GetProgramFilePath();
    if (program.empty()) {
      error = "Program dosyasinin yolu alinamadi.";
      return false;
    }
    // Windows paths hold no double quote; the name is ours.
    std::wstring command = L"\"" + program.wstring() + L"\" " +
                           win32::Widen(kRestartServiceArgument) + L" \"" + win32::Widen(name) +
                           L"\"";
    // Only the size is set; the child inherits no handles, gets no window and forms its own
    // process group, apart from console events sent to this one.
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // The program is named explicitly, so the search path plays no part; the command line must be
    // writable because CreateProcessW may modify it, hence data() of a local string.
    if (!CreateProcessW(program.wstring().c_str(), command.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup,
                        &process)) {
      error = LastErrorText();
      return false;
    }
    // Both handles close at once: nothing waits for the helper, which keeps running on its own.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

}  // namespace brevanto
