/*
 * Manages a systemd service by writing its unit file and running systemctl, and groupadd when a
 * group is set, through a process runner. Install writes the unit and then runs daemon-reload and
 * enable. Uninstall runs disable, deletes the file and reloads. Start, Stop, RestartWhenStopped
 * and Query are each a single systemctl call. RunCommand sends each command's output to temporary
 * files, reads them back and turns the result into Ok or an error text, with one fixed message
 * whenever systemd itself is unavailable.
 */
#include "platform/ServiceControl.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <system_error>
#include <vector>

#include "common/Files.h"
#include "common/Format.h"
#include "common/Strings.h"
#include "platform/Environment.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;

// For example, "agent" becomes "agent.service".
std::string UnitName(std::string_view name) {
  return std::string(name) + ".service";
}

// systemd reads the command line itself: quote the path, escape what its parser would take as
// an escape, a specifier or a variable.
std::string QuoteForSystemd(const std::string& text) {
  // The whole value goes in double quotes. A quote or backslash gets a backslash in front, and %
  // and $ are doubled, so run%1 becomes "run%%1".
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    if (c == '$') quoted += '$';
    quoted += c;
  }
  return quoted + "\"";
}

// A line of the unit file must not be broken by a value.
std::string OneLine(std::string_view text) {
  // CR and LF become spaces, so "a\nb" is written as "a b".
  std::string line(text);
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  return line;
}

std::string ReadWholeFile(const fs::path& path) {
  // A file that cannot be opened gives an empty string, because the stream is failed and the
  // iterator range is empty.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Ok is true only when the command started, did not time out and exited with 0; Out holds its
// standard output.
struct TCommandOutput final {
  bool Ok = false;
  std::string Out;
  std::string Error;
};

}  // namespace

// The base name is used as it is, with no extension added.
std::string ProgramFileName(std::string_view baseName) {
  return std::string(baseName);
}

TServiceControl::TServiceControl(TServiceControlSettings settings)
    : FSettings(std::move(settings)) {}

std::string TServiceControl::UnitFileText(const TServiceDefinition& service) {
  std::ostringstream unit;
  // Every value from the definition goes through OneLine or QuoteForSystemd, so none can start a
  // new key or section. StopTimeout.count() is written as a bare number, which systemd reads as
  // seconds.
  unit << "[Unit]\n"
       << "Description=" << OneLine(service.DisplayName) << "\n"
       << "After=network-online.target\n"
       << "Wants=network-online.target\n"
       << "\n"
       << "[Service]\n"
       << "Type=simple\n"
       << "ExecStart=" << QuoteForSystemd(service.ProgramPath.string()) << "\n"
       << "User=" << OneLine(service.User) << "\n"
       << "Group=" << OneLine(service.Group) << "\n"
       << "UMask=" << OneLine(service.UMask)
       << "\n"
       // SIGTERM to the service alone: it finishes the plan in hand, whose scripts must not be
       // stopped under it; whatever is left after it ends is killed.
       << "KillMode=mixed\n"
       << "TimeoutStopSec=" << service.StopTimeout.count() << "\n"
       << "Restart=on-failure\n"
       << "RestartSec=30\n"
       << "\n"
       << "[Install]\n"
       << "WantedBy=multi-user.target\n";
  return unit.str();
}

namespace {

// What systemctl says when systemd is not the running init or its bus cannot be reached.
bool SaysNoServiceManager(std::string_view errorText) {
  // systemctl's standard error is matched by text fragments, so only these two phrasings are
  // recognised.
  return errorText.find("has not been booted with systemd") != std::string_view::npos ||
         errorText.find("Failed to connect to bus") != std::string_view::npos;
}

TCommandOutput RunCommand(const TServiceControlSettings& settings, const fs::path& program,
                          std::vector<std::string> arguments) {
  TCommandOutput output;
  // Only calls to the configured systemctl path can produce the fixed service-manager message.
  const bool isSystemctl = program == settings.SystemctlPath;
  // With no runner set in the settings, the default process runner is used.
  IProcessRunner& runner = settings.Runner != nullptr ? *settings.Runner : DefaultProcessRunner();
  fs::path folder;
  try {
    // If the private temp folder cannot be found, nothing is run and its error becomes the result.
    folder = GetPrivateTempDir();
  } catch (const std::exception& e) {
    output.Error = e.what();
    return output;
  }
  std::random_device random;
  // Two random numbers make the file stem, so calls running at the same time do not share output
  // files.
  const std::string stem = "svc-" + std::to_string(random()) + std::to_string(random());
  TProcessRequest request;
  request.Program = program;
  request.Arguments = std::move(arguments);
  request.StdOutFile = folder / (stem + ".out");
  request.StdErrFile = folder / (stem + ".err");
  request.Timeout = settings.CommandTimeout;
  const TProcessResult result = runner.Run(request);
  output.Out = ReadWholeFile(request.StdOutFile);
  const std::string errorText = Trim(ReadWholeFile(request.StdErrFile));
  // Both captures are read before the files are deleted; a failed delete is ignored.
  std::error_code ignored;
  fs::remove(request.StdOutFile, ignored);
  fs::remove(request.StdErrFile, ignored);

  // The program's file name plus its first argument, e.g. "systemctl start", names the command in
  // timeout and exit-code messages.
  const std::string command = Trim(program.filename().string() + " " +
                                   (request.Arguments.empty() ? "" : request.Arguments.front()));
  // Branch order matters. A systemctl that cannot start, or that exits with a no-systemd
  // complaint, gets the fixed message before the timeout and exit-code checks are reached.
  if (!result.Started && isSystemctl) {
    output.Error = std::string(kServiceManagerMissingText);
  } else if (!result.Started) {
    output.Error = Format("%s calistirilamadi: %s", program.string(), result.Error);
  } else if (isSystemctl && result.ExitCode != 0 && SaysNoServiceManager(errorText)) {
    // A machine (or container) not booted with systemd: its complaint means nothing to the
    // people who read ours.
    output.Error = std::string(kServiceManagerMissingText);
  } else if (result.TimedOut) {
    output.Error = Format("%s zaman asimina ugradi.", command);
  } else if (result.ExitCode != 0) {
    // systemctl's own standard error is preferred; only when it is empty is a message with the
    // command and the exit code built.
    output.Error = !errorText.empty() ? errorText
                                      : Format("%s %d koduyla sonlandi.", command, result.ExitCode);
  } else {
    output.Ok = true;
  }
  return output;
}

}  // namespace

bool TServiceControl::Install(const TServiceDefinition& service, std::string& error) {
  error.clear();
  const fs::path unitFile = FSettings.UnitDir / UnitName(service.Name);
  std::error_code code;
  // An existing unit file refuses the install; a failed existence check counts as absent.
  if (fs::exists(unitFile, code)) {
    error = "Servis zaten kurulu: " + unitFile.string();
    return false;
  }
  // The group shares the configuration folder with the people who run the desktop program;
  // -f: an existing group is fine.
  if (!service.Group.empty()) {
    // -f and --system are passed to the configured groupadd path; its failure stops the install
    // before any unit file is written.
    TCommandOutput group =
        RunCommand(FSettings, FSettings.GroupAddPath, {"-f", "--system", service.Group});
    if (!group.Ok) {
      error = group.Error;
      return false;
    }
  }
  try {
    // The file is written in one step and then set to 0644, readable by all whatever the process
    // umask; the result of chmod is not checked.
    WriteFileAtomic(unitFile, UnitFileText(service));
    ::chmod(unitFile.c_str(), 0644);
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  // daemon-reload runs first so that systemd knows the new unit before enable; the first failing
  // step ends the install with its error.
  for (const auto& arguments : {std::vector<std::string>{"daemon-reload"},
                                std::vector<std::string>{"enable", UnitName(service.Name)}}) {
    TCommandOutput step = RunCommand(FSettings, FSettings.SystemctlPath, arguments);
    if (!step.Ok) {
      error = step.Error;
      return false;
    }
  }
  return true;
}

bool TServiceControl::Uninstall(std::string_view name, std::string& error) {
  error.clear();
  const fs::path unitFile = FSettings.UnitDir / UnitName(name);
  std::error_code code;
  // Uninstall needs the unit file; without it the call fails before any systemctl call.
  if (!fs::exists(unitFile, code)) {
    error = "Servis kurulu degil: " + UnitName(name);
    return false;
  }
  // disable runs while the unit file is still present; if it fails, the file is kept.
  TCommandOutput disable =
      RunCommand(FSettings, FSettings.SystemctlPath, {"disable", UnitName(name)});
  if (!disable.Ok) {
    error = disable.Error;
    return false;
  }
  // remove returning false with no error code means the file was already gone, which counts as
  // success.
  if (!fs::remove(unitFile, code) && code) {
    error = code.message();
    return false;
  }
  TCommandOutput reload = RunCommand(FSettings, FSettings.SystemctlPath, {"daemon-reload"});
  if (!reload.Ok) {
    error = reload.Error;
    return false;
  }
  return true;
}

bool TServiceControl::Start(std::string_view name, std::string& error) {
  // Without --no-block, systemctl waits for the start job, so a unit that fails to start comes
  // back as an error.
  TCommandOutput output = RunCommand(FSettings, FSettings.SystemctlPath, {"start", UnitName(name)});
  error = output.Ok ? std::string() : output.Error;
  return output.Ok;
}

bool TServiceControl::Stop(std::string_view name, std::string& error) {
  // --no-block returns once the stop job is queued, without waiting up to StopTimeout for the
  // service to finish.
  TCommandOutput output =
      RunCommand(FSettings, FSettings.SystemctlPath, {"stop", "--no-block", UnitName(name)});
  error = output.Ok ? std::string() : output.Error;
  return output.Ok;
}

// The call returns once systemd accepts the restart job, so the caller is not kept waiting for a
// stop that also ends the caller.
bool TServiceControl::RestartWhenStopped(std::string_view name, std::string& error) {
  // systemd runs the stop to its end (this process included) before the start.
  TCommandOutput output =
      RunCommand(FSettings, FSettings.SystemctlPath, {"restart", "--no-block", UnitName(name)});
  error = output.Ok ? std::string() : output.Error;
  return output.Ok;
}

bool TServiceControl::Query(std::string_view name, TServiceRunState& state, std::string& error) {
  // state starts as Other, so every failure path leaves a defined value.
  state = TServiceRunState::Other;
  TCommandOutput output =
      RunCommand(FSettings, FSettings.SystemctlPath,
                 {"show", UnitName(name), "--property=LoadState,ActiveState,SubState"});
  if (!output.Ok) {
    error = output.Error;
    return false;
  }
  std::string loadState, activeState;
  // Lines have the form "ActiveState=active". Lines without '=' are skipped, and keys and values
  // are trimmed.
  for (const std::string& line : SplitAny(output.Out, "\r\n")) {
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = Trim(line.substr(0, equals));
    const std::string value = Trim(line.substr(equals + 1));
    if (key == "LoadState") loadState = value;
    if (key == "ActiveState") activeState = value;
  }
  error.clear();
  // not-found is checked first: an unknown unit gives NotInstalled and true, whatever ActiveState
  // says.
  if (loadState == "not-found") {
    state = TServiceRunState::NotInstalled;
    return true;
  }
  if (loadState.empty() || activeState.empty()) {
    error = "Servis durumu okunamadi.";
    return false;
  }
  if (activeState == "active") {
    state = TServiceRunState::Running;
  } else if (activeState == "inactive" || activeState == "failed") {
    state = TServiceRunState::Stopped;
  } else if (activeState == "activating") {
    state = TServiceRunState::StartPending;
  } else if (activeState == "deactivating") {
    state = TServiceRunState::StopPending;
  } else {
    state = TServiceRunState::Other;  // reloading, maintenance, refreshing
  }
  return true;
}

}  // namespace brevanto
