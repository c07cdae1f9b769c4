#pragma once
// Self-update of both programs from the release the directory node "AppUpdate" describes: the
// descriptor, program file versions, the download with its checks, the swap that keeps the old
// file as ".old", the cleanup at start and the once-a-day bookkeeping in "update_state.ini".
//
// Every operation reports failure as false plus a Turkish text; nothing raises to the caller.
//
// What a downloaded file must pass before it may replace a program: an https address (plain http
// only to this machine, for the emulator), a status 200, at least 64 KiB, the program signature of
// this system, the descriptor's SHA-256 when it names one, and an embedded version equal to the
// announced one. The swap never leaves the program's name empty or half-written: the new file is
// copied into the target's folder, forced to disk, given the old file's mode and owner and
// renamed over the target.
//
// Version of a program file: Windows reads the version resource; POSIX programs carry the marker
// kVersionMarkerPrefix + "a.b.c.d" + NUL, compiled in from the project version, found by scanning
// the file's bytes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/Json.h"
#include "directory/uDirectoryContext.h"
#include "platform/ProcessRunner.h"

namespace brevanto {

#define BREVANTO_VERSION_MARKER_PREFIX "@(#)BrevantoSurum="
// Puts a version marker into the program that expands this (test helpers name their own
// version; the libraries' marker carries the project version).
#define BREVANTO_DEFINE_VERSION_MARKER(name, version) \
  [[gnu::used]] const char name[] = BREVANTO_VERSION_MARKER_PREFIX version

inline constexpr std::string_view kVersionMarkerPrefix = BREVANTO_VERSION_MARKER_PREFIX;
inline constexpr std::string_view kAppUpdateNode = "AppUpdate";
inline constexpr std::string_view kUpdateStateFileName = "update_state.ini";
inline constexpr std::string_view kUpdateStateSection = "UpdateCheck";
inline constexpr std::string_view kUpdateComponentControl = "Control";
inline constexpr std::string_view kUpdateComponentService = "Service";
inline constexpr std::string_view kUpdatesFolderName = "updates";
inline constexpr std::string_view kServiceUnitName = "BrevantoBackupService";
// A program file is a few MiB; anything below is a truncated download or an error page.
inline constexpr std::int64_t kMinUpdateFileSize = 65536;
// Nor does a release come near this; a server that keeps sending is not sending a program.
inline constexpr std::int64_t kMaxUpdateFileSize = std::int64_t{1} << 30;

struct TUpdateInfo {
  std::string Version;
  std::string ControlUrl;
  std::string ServiceUrl;
  bool Enabled = false;
  std::string Notes;
  // Lower-case hex SHA-256 of each file, when the descriptor names it.
  std::string ControlSha256;
  std::string ServiceSha256;
};

// What the downloaded file must be besides a program of this system.
struct TUpdateFileCheck {
  std::string Version;  // required: the version the descriptor announces
  std::string Sha256;   // optional: hex, any letter case
};

// This build's four-part version ("a.b.c.d"), from the project version.
[[nodiscard]] std::string_view GetBuildVersion();

// The version after the first well-formed marker in the bytes (1 to 4 dotted numbers, then NUL);
// empty when there is none.
[[nodiscard]] std::string FindVersionMarker(std::string_view bytes);

// The descriptor as the directory holds it; false with "Guncelleme..." texts when it cannot be
// read or has no version.
[[nodiscard]] bool GetUpdateInfo(TUpdateInfo& info, std::string& error,
                                 TDirectoryContext& context = TDirectoryContext::Default());
// Fills the record from a descriptor object (aliases, trimming, the Enabled words).
[[nodiscard]] TUpdateInfo ReadUpdateInfo(const TJson& node);

// The version resource (Windows) or the embedded marker (POSIX); empty when the file or the
// version is missing.
[[nodiscard]] std::string GetFileVersionText(const std::filesystem::path& file);
// The running program's version, "0.0.0.0" when it has none.
[[nodiscard]] std::string GetAppVersion();
// Negative, 0 or positive as a is older, equal or newer; missing and non-numeric parts count 0.
[[nodiscard]] int CompareVersions(std::string_view a, std::string_view b);
[[nodiscard]] bool IsUpdateAvailable(const std::filesystem::path& file, const TUpdateInfo& info);

// True when the address may deliver a program: https, or http to 127.0.0.1, ::1 or localhost.
[[nodiscard]] bool IsAllowedUpdateUrl(std::string_view url);

// Downloads and checks; the destination exists afterwards only on success.
[[nodiscard]] bool DownloadUpdateFile(const std::string& url,
                                      const std::filesystem::path& destination,
                                      const TUpdateFileCheck& check, std::string& error,
                                      TDirectoryContext& context = TDirectoryContext::Default());
// The swap: the target keeps its name throughout, the previous file stays as ".old" (or a
// time-stamped ".old" when an older one cannot be deleted). On failure the target is as before.
[[nodiscard]] bool ReplaceFileWithBackup(const std::filesystem::path& target,
                                         const std::filesystem::path& newFile, std::string& error,
                                         TDirectoryContext& context = TDirectoryContext::Default());
// Download into the "updates" folder, check, swap; the download file is removed in every case.
[[nodiscard]] bool DownloadAndReplace(const std::filesystem::path& target, const std::string& url,
                                      const TUpdateFileCheck& check, std::string& error,
                                      TDirectoryContext& context = TDirectoryContext::Default());
enum class TUpdateOutcome { Current, Disabled, Replaced, Failed };

// One component's update from a descriptor: nothing when the descriptor is switched off or not
// newer than the target; otherwise its address (ControlUrl or ServiceUrl by component) and
// checksum go to DownloadAndReplace with the announced version. Failed carries the error.
[[nodiscard]] TUpdateOutcome UpdateProgramFile(
    const std::filesystem::path& target, const TUpdateInfo& info, std::string_view component,
    std::string& error, TDirectoryContext& context = TDirectoryContext::Default());

// Removes "*.old" files and the leftovers of an interrupted swap directly in the folder.
void CleanupOldFiles(const std::filesystem::path& folder);
// "updates" in the configuration folder, created when missing; empty when it cannot be made.
[[nodiscard]] std::filesystem::path GetUpdatesDir(
    TDirectoryContext& context = TDirectoryContext::Default());
// No automatic check of this component recorded for today (the context's clock).
[[nodiscard]] bool ShouldCheckForUpdate(std::string_view component,
                                        TDirectoryContext& context = TDirectoryContext::Default());
void MarkUpdateChecked(std::string_view component,
                       TDirectoryContext& context = TDirectoryContext::Default());

// After the service replaced its own file: asks systemd to restart it without waiting
// ("systemctl --no-block restart BrevantoBackupService"; systemd stops the running one first).
// The program path is a seam for tests.
[[nodiscard]] bool RequestServiceRestart(std::string& error,
                                         IProcessRunner& runner = DefaultProcessRunner(),
                                         const std::filesystem::path& systemctl = "systemctl");

}  // namespace brevanto
