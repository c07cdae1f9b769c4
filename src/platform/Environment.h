#pragma once

// Well-known folders and values of the machine and the running program.
// Text is UTF-8; an empty result means "not known" (an unset variable, an empty folder value).

#include <filesystem>
#include <string>

namespace brevanto {

// Value of an environment variable; empty when it is unset.
[[nodiscard]] std::string GetEnvironmentValue(const std::string& name);

// Sets or removes a variable of this process (children started later inherit it). The C runtime's
// environment is not guarded against concurrent readers: call these at start-up or in tests only.
void SetEnvironmentValue(const std::string& name, const std::string& value);
void UnsetEnvironmentValue(const std::string& name);

// Full path of the running executable; empty when the system cannot tell.
[[nodiscard]] std::filesystem::path GetProgramFilePath();

// Folder for data shared by all users of the machine ("PROGRAMDATA" on Windows, may be empty;
// /var/lib on POSIX).
[[nodiscard]] std::filesystem::path GetProgramDataDir();

// Per-user roaming settings folder ("APPDATA" on Windows, may be empty; $XDG_CONFIG_HOME or
// ~/.config on POSIX).
[[nodiscard]] std::filesystem::path GetAppDataDir();

// Per-user state folder ("LOCALAPPDATA" on Windows, may be empty; $XDG_STATE_HOME or
// ~/.local/state on POSIX).
[[nodiscard]] std::filesystem::path GetUserStateDir();

// This product's machine-wide state folder (GetProgramDataDir() + "Brevanto" on Windows, empty
// when "PROGRAMDATA" is; /var/lib/brevanto on POSIX). Not created here.
[[nodiscard]] std::filesystem::path GetMachineStateDir();

// The folder the install step puts the programs in (POSIX: fixed at build time from the install
// prefix, for example /usr/lib/brevanto). Empty on Windows, where the user picks the folder and
// the "config" folder beside the programs is what both of them find.
[[nodiscard]] std::filesystem::path GetInstalledProgramDir();

// The configuration folder of installed programs (POSIX: /var/lib/brevanto/config, which the
// install step creates setgid 2770 root:brevanto). Empty on Windows.
[[nodiscard]] std::filesystem::path GetMachineConfigDir();

// A temporary folder only the current user can use. Windows: the user's temp folder. POSIX:
// "$TMPDIR/brevanto-<uid>" (or /tmp), created with mode 0700; an existing one must be a real
// folder owned by us (a symlink or a stranger's folder raises EBrevantoError) and is reset to 0700.
[[nodiscard]] std::filesystem::path GetPrivateTempDir();

// Network name of this computer ("COMPUTERNAME" on Windows; the host name on POSIX).
[[nodiscard]] std::string GetComputerName();

}  // namespace brevanto
