#pragma once

// Registers, removes, starts, stops and queries the service of this OS.
//
// POSIX: systemd. Install writes the unit file "<name>.service" into the unit folder and enables
// it (started at boot, not started now); uninstall disables it and removes the file (a running
// service keeps running, as on Windows); stop does not wait for the service to end. Programs
// (systemctl, groupadd) run through the process runner with an argument vector; their standard
// error is the failure text.
// Windows: the service control manager; the failure text is the system's message.
//
// Nothing raises: every operation returns false with a text for people.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/ProcessRunner.h"

namespace brevanto {

// The failure text of every operation on a machine without a running service manager (POSIX:
// systemctl missing, or systemd not the running init, as in many containers).
inline constexpr std::string_view kServiceManagerMissingText =
    "Servis yoneticisi bulunamadi: bu makinede systemd calismiyor.";

enum class TServiceRunState { NotInstalled, Stopped, StartPending, StopPending, Running, Other };

struct TServiceDefinition final {
  std::string Name;
  std::string DisplayName;
  std::filesystem::path ProgramPath;
  // POSIX: the account and the group the service runs as, and its umask (files it creates are
  // shared with the group's members, who run the desktop program).
  std::string User = "root";
  std::string Group = "brevanto";
  std::string UMask = "0007";
  // POSIX: how long systemd lets a stop take before it kills the service. A stop waits for the
  // plan that is running, and a plan may upload for hours.
  std::chrono::seconds StopTimeout{std::chrono::hours(3)};
};

// Seams of the POSIX implementation; the Windows one has none.
struct TServiceControlSettings final {
  std::filesystem::path SystemctlPath = "systemctl";
  std::filesystem::path GroupAddPath = "groupadd";
  std::filesystem::path UnitDir = "/etc/systemd/system";
  IProcessRunner* Runner = nullptr;  // nullptr: DefaultProcessRunner()
  // A systemctl call that takes longer is stopped and reported.
  std::chrono::milliseconds CommandTimeout{120000};
};

// The file name of a program of ours: "<base>.exe" on Windows, "<base>" elsewhere.
[[nodiscard]] std::string ProgramFileName(std::string_view baseName);

class TServiceControl final {
 public:
  explicit TServiceControl(TServiceControlSettings settings = {});

  [[nodiscard]] bool Install(const TServiceDefinition& service, std::string& error);
  [[nodiscard]] bool Uninstall(std::string_view name, std::string& error);
  [[nodiscard]] bool Start(std::string_view name, std::string& error);
  // Asks for the stop and returns; does not wait for the stopped state.
  [[nodiscard]] bool Stop(std::string_view name, std::string& error);
  // A service that does not exist is NotInstalled and true.
  [[nodiscard]] bool Query(std::string_view name, TServiceRunState& state, std::string& error);
  // Called by the service itself after replacing its program file: the restart must follow the
  // completed stop of this very process, so it is handed on and this call returns at once.
  // POSIX: "systemctl --no-block restart" (systemd runs the stop to its end before the start).
  // Windows: the program file is started as the restart helper of ServiceRestart.h.
  [[nodiscard]] bool RestartWhenStopped(std::string_view name, std::string& error);

  // POSIX: the text of the unit file Install writes.
  [[nodiscard]] static std::string UnitFileText(const TServiceDefinition& service);

 private:
  TServiceControlSettings FSettings;
};

}  // namespace brevanto
