// Packing a backup file into a RAR archive, optionally encrypted and split into volumes.
//
// The archiver gets an argument vector through the process runner and a bounded wait. The
// password never goes into that vector (every local user can read a process's arguments): it
// travels in the child's environment variable "RAR", which the archiver reads as default switches
// and which only the child's own user can read.

#include <algorithm>
#include <system_error>

#include "common/Errors.h"
#include "common/Files.h"
#include "common/Format.h"
#include "common/Strings.h"
#include "engine/uCloudBackup.h"
#include "foundation/uLogger.h"
#include "platform/Environment.h"
#include "platform/ProcessRunner.h"

namespace brevanto {
namespace {

#ifdef _WIN32
constexpr char kPathListSeparator = ';';
constexpr std::string_view kRarName = "rar.exe";
#else
constexpr char kPathListSeparator = ':';
constexpr std::string_view kRarName = "rar";
#endif

bool IsExistingFile(const std::filesystem::path& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

// "<stem>.part*.rar" in the archive's folder, ASCII case ignored.
bool IsVolumeOf(const std::string& fileName, const std::string& stem) {
  const std::string start = stem + ".part";
  return fileName.size() >= start.size() + 4 && StartsText(start, fileName) &&
         EndsText(".rar", fileName);
}

std::vector<std::filesystem::path> FindVolumes(const std::filesystem::path& archive) {
  std::vector<std::filesystem::path> volumes;
  const std::string stem = PathToUtf8(archive.stem());
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(archive.parent_path(), ec)) {
    std::error_code typeError;
    if (entry.is_regular_file(typeError) && IsVolumeOf(PathToUtf8(entry.path().filename()), stem))
      volumes.push_back(entry.path());
  }
  return volumes;
}

std::string BoundText(std::chrono::milliseconds bound) {
  const long long minutes = std::chrono::duration_cast<std::chrono::minutes>(bound).count();
  if (minutes > 0 && minutes % 60 == 0) return std::to_string(minutes / 60) + " saat";
  if (minutes > 0) return std::to_string(minutes) + " dakika";
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bound).count()) +
         " saniye";
}

}  // namespace

std::string GetRarArchivePath(std::string_view path) {
  std::filesystem::path result = Utf8ToPath(path);
  result.replace_extension(".rar");
  return PathToUtf8(result);
}

int GetRarPartNumber(std::string_view fileName) {
  std::string name = LowerAscii(PathToUtf8(Utf8ToPath(fileName).filename()));
  // The last ".part": a stem may hold the word itself ("db.party").
  const size_t at = name.rfind(".part");
  if (at == std::string::npos) return 0;
  long long number = 0;
  for (size_t i = at + 5; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
    number = number * 10 + (name[i] - '0');
    if (number > 1000000000) return 0;  // no archiver makes that many volumes
  }
  return static_cast<int>(number);
}

std::string GetFailedFileName(std::string_view path) {
  std::filesystem::path result = Utf8ToPath(path);
  const std::string extension = LowerAscii(PathToUtf8(result.extension()));
  if (extension == ".rar")
    result.replace_extension(".failed.rar");
  else if (extension == ".fbk")
    result.replace_extension(".failed.fbk");
  else
    result.replace_extension(".failed.bak");
  return PathToUtf8(result);
}

std::filesystem::path FindRarExecutable(const std::filesystem::path& programDir) {
  if (!programDir.empty() && IsExistingFile(programDir / std::string(kRarName)))
    return programDir / std::string(kRarName);
#ifdef _WIN32
  for (const char* variable : {"ProgramW6432", "ProgramFiles", "ProgramFiles(x86)"}) {
    const std::string base = GetEnvironmentValue(variable);
    // An unset variable names nothing (not a folder relative to ours).
    if (!base.empty() && IsExistingFile(Utf8ToPath(base) / "WinRAR" / "Rar.exe"))
      return Utf8ToPath(base) / "WinRAR" / "Rar.exe";
  }
  for (const char* fixed :
       {"C:\\Program Files\\WinRAR\\Rar.exe", "C:\\Program Files (x86)\\WinRAR\\Rar.exe"})
    if (IsExistingFile(Utf8ToPath(fixed))) return Utf8ToPath(fixed);
#else
  for (const std::string& folder : Split(GetEnvironmentValue("PATH"), kPathListSeparator)) {
    // An empty entry would mean our working folder; it is not searched.
    if (folder.empty()) continue;
    const std::filesystem::path candidate = Utf8ToPath(folder) / std::string(kRarName);
    if (Utf8ToPath(folder).is_absolute() && IsExistingFile(candidate)) return candidate;
  }
#endif
  (void)kPathListSeparator;
  return std::string(kRarName);
}

std::filesystem::path TCloudBackupService::GetRarExecutable() const {
  if (!FOptions.FRarExecutable.empty()) return FOptions.FRarExecutable;
  return FindRarExecutable(GetProgramFilePath().parent_path());
}

bool TCloudBackupService::CreateRarArchive(const TBackupPlan& plan, const std::string& sourceFile,
                                           std::string& errorText, std::vector<std::string>& pieces,
                                           bool& encrypted) {
  errorText.clear();
  pieces.clear();
  encrypted = false;
  const std::filesystem::path source = Utf8ToPath(sourceFile);
  if (!IsExistingFile(source)) {
    errorText = "RAR arsivi icin backup dosyasi bulunamadi: " + sourceFile;
    return false;
  }
  const std::int64_t volumeBytes = static_cast<std::int64_t>(plan.RarSplitVolumeMB) * 1024 * 1024;
  std::error_code ec;
  const auto sourceSize = static_cast<std::int64_t>(std::filesystem::file_size(source, ec));
  const bool split = plan.RarSplitVolumeMB > 0 && !ec && sourceSize > volumeBytes;

  const std::string archivePath = GetRarArchivePath(sourceFile);
  const std::filesystem::path archive = Utf8ToPath(archivePath);
  // Left-overs of an earlier run would be taken for this run's pieces.
  std::filesystem::remove(archive, ec);
  for (const auto& old : FindVolumes(archive)) std::filesystem::remove(old, ec);

  TProcessRequest request;
  request.Program = GetRarExecutable();
  request.Arguments = {"a", "-ep", "-m5", "-idq"};
  if (!Trim(plan.RarPassword).empty()) {
    request.Environment["RAR"] = "-hp" + QuoteCommandArg(plan.RarPassword);
    encrypted = true;
  } else {
    // An inherited default must not add or drop a password behind the plan's back.
    request.Environment["RAR"] = "";
  }
  if (split) request.Arguments.push_back("-v" + std::to_string(plan.RarSplitVolumeMB) + "m");
  request.Arguments.push_back(archivePath);
  request.Arguments.push_back(sourceFile);
  request.Timeout = FOptions.FArchiveTimeout;
  request.KillGrace = FOptions.FScriptKillGrace;
  request.StopRequested = FOptions.FStopRequested;

  const TProcessResult run = FRunner.Run(request);
  if (!run.Started) {
    encrypted = false;
    errorText =
        "RAR baslatilamadi. WinRAR/RAR kurulu olmali veya rar.exe uygulama klasorunde "
        "bulunmali. " +
        run.Error;
    return false;
  }
  if (run.TimedOut || run.Stopped) {
    encrypted = false;
    errorText = run.TimedOut ? Format("RAR arsivleme %s icinde bitmedi ve durduruldu.",
                                      BoundText(FOptions.FArchiveTimeout))
                             : std::string("RAR arsivleme durdurma istegiyle sonlandirildi.");
    return false;
  }
  if (run.ExitCode != 0) {
    encrypted = false;
    errorText = Format("RAR arsivi olusturulamadi. Cikis kodu: %d", run.ExitCode);
    return false;
  }
  if (split) {
    std::vector<std::filesystem::path> volumes = FindVolumes(archive);
    if (volumes.empty()) {
      encrypted = false;
      errorText = "RAR bolme etkin ancak parca dosyalari olusmadi: " + archivePath;
      return false;
    }
    // part2 before part10, whatever the padding.
    std::stable_sort(volumes.begin(), volumes.end(), [](const auto& a, const auto& b) {
      return GetRarPartNumber(PathToUtf8(a.filename())) <
             GetRarPartNumber(PathToUtf8(b.filename()));
    });
    for (const auto& volume : volumes) pieces.push_back(PathToUtf8(volume));
    return true;
  }
  if (IsExistingFile(archive)) {
    pieces.push_back(archivePath);
    return true;
  }
  encrypted = false;
  errorText = Format("RAR arsivi olusturulamadi (dosya bulunamadi): %s", archivePath);
  return false;
}

}  // namespace brevanto
