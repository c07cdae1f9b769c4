/*
 * Runs a service body either under the Windows service control manager or, when started from a
 * console, in the foreground. RunServiceProcess stores the body in process globals, because the
 * dispatcher's callbacks carry no context, then hands control to the dispatcher, which calls
 * ServiceMain on its own thread. ServiceMain registers ControlHandler and reports start pending,
 * then RunBody drives the body through start, execute and stop, with a status report after each
 * step. Stop and shutdown requests, from the manager or the console, reach the body only as
 * RequestStop.
 */
#include "platform/ServiceProcess.h"

#include <windows.h>

#include <atomic>
#include <exception>
#include <string>

#include "platform/win32/WinText.h"

namespace brevanto {
namespace {

// The dispatcher's entry points take no context; one body per process.
IServiceBody* gBody = nullptr;
SERVICE_STATUS_HANDLE gStatusHandle = nullptr;
std::atomic<DWORD> gCheckPoint{0};
// Written by ServiceMain and read after the dispatcher returns.
int gExitCode = 0;

// A running plan may take long; the control manager only needs to see the stop progressing.
constexpr DWORD kStopWaitHintMs = 30000;
// The start writes the first heartbeat, which may wait for the directory's time-outs.
constexpr DWORD kStartWaitHintMs = 60000;

void ReportStatus(DWORD state, DWORD exitCode = NO_ERROR, DWORD waitHint = 0) {
  if (gStatusHandle == nullptr) return;
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  status.dwWin32ExitCode = exitCode;
  status.dwWaitHint = waitHint;
  // Pending states carry a rising checkpoint to show progress; running and stopped report 0.
  status.dwCheckPoint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : ++gCheckPoint;
  SetServiceStatus(gStatusHandle, &status);
}

DWORD WINAPI ControlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      ReportStatus(SERVICE_STOP_PENDING, NO_ERROR, kStopWaitHintMs);
      if (gBody != nullptr) gBody->RequestStop();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// ServiceStop runs only after ServiceExecute returns; an exception from any step skips the rest
// and yields false.
bool RunBody() noexcept {
  try {
    gBody->ServiceStart();
    ReportStatus(SERVICE_RUNNING);
    gBody->ServiceExecute();
    ReportStatus(SERVICE_STOP_PENDING, NO_ERROR, kStopWaitHintMs);
    gBody->ServiceStop();
    return true;
  } catch (...) {
    return false;
  }
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  const std::wstring name = win32::Widen(gBody->Name());
  gStatusHandle = RegisterServiceCtrlHandlerExW(name.c_str(), ControlHandler, nullptr);
  if (gStatusHandle == nullptr) {
    gExitCode = 1;
    return;
  }
  ReportStatus(SERVICE_START_PENDING, NO_ERROR, kStartWaitHintMs);
  const bool ok = RunBody();
  gExitCode = ok ? 0 : 1;
  ReportStatus(SERVICE_STOPPED, ok ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR);
}

BOOL WINAPI ConsoleHandler(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (gBody != nullptr) gBody->RequestStop();
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

int RunServiceProcess(IServiceBody& body) noexcept {
  gBody = &body;
  try {
    std::wstring name = win32::Widen(body.Name());
    SERVICE_TABLE_ENTRYW table[] = {{name.data(), ServiceMain}, {nullptr, nullptr}};
    if (StartServiceCtrlDispatcherW(table)) return gExitCode;
    // That error means no control manager started the process; any other dispatcher failure ends
    // with 1.
    if (GetLastError() != ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return 1;
  } catch (...) {
    return 1;
  }
  // Started from a console, not by the control manager: run in the foreground.
  SetConsoleCtrlHandler(ConsoleHandler, TRUE);
  const bool ok = RunBody();
  SetConsoleCtrlHandler(ConsoleHandler, FALSE);
  return ok ? 0 : 1;
}

}  // namespace brevanto
