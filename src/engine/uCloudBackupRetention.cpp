// Retention: old local backups, old Drive backups and old failed copies of a plan.
//
// Only the plan's own names are touched: after the prefix of one of its databases come only an
// optional "_FULL"/"_DIFF", an optional time stamp, an optional ".partN" and the extension, so
// the plan for Sales never deletes Sales_Archive_.bak of another plan. Whatever its age, the
// newest backup of each database stays, and so does its newest full backup, which the
// differentials after it need.

#include <algorithm>
#include <map>
#include <regex>
#include <system_error>

#include "common/Errors.h"
#include "common/Files.h"
#include "common/Format.h"
#include "common/Strings.h"
#include "engine/uCloudBackup.h"
#include "foundation/uLogger.h"

namespace brevanto {
namespace {

using TInstant = std::chrono::system_clock::time_point;

// After the prefix: kind, stamp (yyyymmdd, optionally a time), volume number, extension.
const std::regex& OwnNameTail() {
  static const std::regex tail(
      R"(^(_full|_diff)?([_-]?[0-9]{8}([_t-]?[0-9]{4,6})?)?(\.part[0-9]+)?(\.failed)?\.(bak|rar|fbk)$)",
      std::regex::ECMAScript | std::regex::icase);
  return tail;
}

// One file that belongs to the plan, as retention weighs it.
struct TCandidate {
  std::string Path;  // local path or Drive file ID
  std::string Name;
  std::string Prefix;  // the database it belongs to
  TPlanBackupName Parsed;
  TInstant Time;
};

// Files that must stay whatever their age: per database the newest backup and the newest full
// one (every file of those backups: the raw file, its archive, all its volumes).
std::vector<bool> ProtectedByRecency(const std::vector<TCandidate>& files) {
  std::map<std::string, std::pair<TInstant, std::string>> newest;      // prefix -> time, backup
  std::map<std::string, std::pair<TInstant, std::string>> newestFull;  // prefix -> time, backup
  for (const TCandidate& file : files) {
    const std::string key = LowerAscii(file.Prefix);
    auto it = newest.find(key);
    if (it == newest.end() || file.Time > it->second.first)
      newest[key] = {file.Time, file.Parsed.Backup};
    if (!file.Parsed.Differential) {
      auto full = newestFull.find(key);
      if (full == newestFull.end() || file.Time > full->second.first)
        newestFull[key] = {file.Time, file.Parsed.Backup};
    }
  }
  std::vector<bool> keep(files.size(), false);
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string key = LowerAscii(files[i].Prefix);
    keep[i] = newest[key].second == files[i].Parsed.Backup ||
              (newestFull.count(key) > 0 && newestFull[key].second == files[i].Parsed.Backup);
  }
  return keep;
}

TInstant FileTime(const std::filesystem::path& path) {
  const auto written = std::filesystem::last_write_time(path);
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      std::chrono::file_clock::to_sys(written));
}

}  // namespace

bool MatchPlanBackupName(std::string_view fileName, std::string_view prefix,
                         TPlanBackupName* parsed) {
  if (prefix.empty() || fileName.size() <= prefix.size() || !StartsText(prefix, fileName))
    return false;
  const std::string tail(fileName.substr(prefix.size()));
  std::smatch match;
  if (!std::regex_match(tail, match, OwnNameTail())) return false;
  if (parsed != nullptr) {
    parsed->Differential = SameText(match[1].str(), "_diff");
    parsed->Failed = match[5].matched;
    parsed->Part = match[4].matched ? GetRarPartNumber(match[4].str()) : 0;
    // One backup: the name without volume number and extension.
    parsed->Backup = LowerAscii(std::string(prefix) + match[1].str() + match[2].str());
  }
  return true;
}

std::vector<std::string> TCloudBackupService::GetPlanDatabaseNames(const TBackupPlan& plan) {
  if (!plan.AllDatabases) return GetPlanDatabaseList(plan);
  std::vector<std::string> names;
  std::string error;
  if (!ListDatabases(names, error, true)) names.clear();
  return names;
}

std::vector<std::string> TCloudBackupService::GetPlanBackupPrefixes(
    const TBackupPlan& plan, const std::vector<std::string>& names) {
  std::vector<std::string> prefixes;
  if (IsFolderPlan(plan)) return prefixes;
  std::vector<std::string> sources;
  if (IsFirebirdFolderSource(plan))
    sources = GetFirebirdDatabaseFiles(plan);
  else if (names.size() <= 1 && !plan.AllDatabases)
    sources = {plan.DatabaseName};
  else
    sources = names;
  for (const std::string& source : sources) {
    TBackupPlan one = plan;
    one.DatabaseName = source;
    one.AllDatabases = false;
    prefixes.push_back(GetBackupFilePrefix(one));
  }
  return prefixes;
}

void TCloudBackupService::CleanupLocalBackups(const TBackupPlan& plan) {
  if (IsFolderPlan(plan) || plan.LocalBackupRetentionDays <= 0) return;
  const std::string dir = GetPlanWorkDirectory(plan);
  std::error_code ec;
  if (dir.empty() || !std::filesystem::is_directory(Utf8ToPath(dir), ec)) return;
  const TInstant cutoff = FClock.UtcNow() - std::chrono::hours(24) * plan.LocalBackupRetentionDays;
  const std::string prefix = GetBackupFilePrefix(plan);
  const std::vector<std::string> extensions = IsFirebirdPlan(plan)
                                                  ? std::vector<std::string>{".fbk"}
                                                  : std::vector<std::string>{".bak", ".rar"};

  std::vector<TCandidate> files;
  for (const auto& entry : std::filesystem::directory_iterator(Utf8ToPath(dir), ec)) {
    std::error_code typeError;
    if (!entry.is_regular_file(typeError)) continue;
    TCandidate file;
    file.Path = PathToUtf8(entry.path());
    file.Name = PathToUtf8(entry.path().filename());
    file.Prefix = prefix;
    if (!MatchPlanBackupName(file.Name, prefix, &file.Parsed) || file.Parsed.Failed) continue;
    if (std::none_of(extensions.begin(), extensions.end(),
                     [&](const std::string& ext) { return EndsText(ext, file.Name); }))
      continue;
    try {
      file.Time = FileTime(entry.path());
    } catch (const std::exception& e) {
      LogException("Local backup temizleme hatasi: " + file.Path, &e);
      continue;
    }
    files.push_back(std::move(file));
  }
  const std::vector<bool> keep = ProtectedByRecency(files);
  for (size_t i = 0; i < files.size(); ++i) {
    if (keep[i] || files[i].Time > cutoff) continue;
    try {
      std::filesystem::remove(Utf8ToPath(files[i].Path));
      LogInfoFmt("Eski local backup dosyasi temizlendi: %s", files[i].Path);
    } catch (const std::exception& e) {
      LogException("Local backup temizleme hatasi: " + files[i].Path, &e);
    }
  }
}

void TCloudBackupService::CleanupDriveBackups(const TBackupPlan& plan) {
  if (IsFolderPlan(plan) || plan.LocalBackupRetentionDays <= 0) return;
  const TInstant cutoff = FClock.UtcNow() - std::chrono::hours(24) * plan.LocalBackupRetentionDays;
  EnsureGoogleToken();
  (void)GetAccountRootFolderID();
  const std::string folder = GetPlanDriveFolderID(plan);
  if (Trim(folder).empty()) {
    LogWarnFmt("Drive retention atlandi; hedef klasor bulunamadi. Plan: %s", plan.Name);
    return;
  }
  const std::vector<std::string> prefixes = GetPlanBackupPrefixes(plan, GetPlanDatabaseNames(plan));
  std::vector<TDriveFileInfo> entries;
  if (!FGoogleDrive->TryListFiles(folder, entries)) {
    // Nothing is judged on a listing that may be missing the newest copies.
    LogWarnFmt("Drive retention atlandi; klasor listelenemedi. Plan: %s", plan.Name);
    return;
  }
  std::vector<TCandidate> files;
  std::vector<TDriveFileInfo> infos;
  for (const TDriveFileInfo& entry : entries) {
    if (entry.FileID.empty() || entry.Name.empty() || entry.MimeType == kDriveFolderMimeType)
      continue;
    // The longest prefix wins: Sales_2_.bak belongs to Sales_2, not to Sales.
    std::string owner;
    TPlanBackupName parsed;
    for (const std::string& prefix : prefixes) {
      TPlanBackupName candidate;
      if (prefix.size() > owner.size() && MatchPlanBackupName(entry.Name, prefix, &candidate) &&
          !candidate.Failed) {
        owner = prefix;
        parsed = candidate;
      }
    }
    // An unknown time is never old; such a file takes no part in the weighing either.
    if (owner.empty() || entry.ModifiedTime <= 0) continue;
    TCandidate file;
    file.Path = entry.FileID;
    file.Name = entry.Name;
    file.Prefix = owner;
    file.Parsed = parsed;
    file.Time = FromLocalDateTime(entry.ModifiedTime);
    files.push_back(std::move(file));
  }
  const std::vector<bool> keep = ProtectedByRecency(files);
  for (size_t i = 0; i < files.size(); ++i) {
    if (keep[i] || files[i].Time > cutoff) continue;
    try {
      if (FGoogleDrive->DeleteFile(files[i].Path))
        LogInfoFmt("Eski Drive backup dosyasi silindi: %s (%s)", files[i].Name, files[i].Path);
      else
        LogWarnFmt("Drive backup dosyasi silinemedi: %s (%s)", files[i].Name, files[i].Path);
    } catch (const std::exception& e) {
      LogException("Drive backup temizleme hatasi: " + files[i].Name, &e);
    }
  }
}

void TCloudBackupService::CleanupOldFailedFiles(const TBackupPlan& plan,
                                                const std::string& currentFile) {
  if (IsFolderPlan(plan) || !plan.CleanupFailedFiles) return;
  const std::string dir = GetPlanWorkDirectory(plan);
  std::error_code ec;
  if (dir.empty() || !std::filesystem::is_directory(Utf8ToPath(dir), ec)) return;
  const auto hours = std::chrono::duration<double, std::ratio<3600>>(plan.FailedFileRetentionHours);
  const TInstant cutoff =
      FClock.UtcNow() - std::chrono::duration_cast<std::chrono::system_clock::duration>(hours);
  const std::string prefix = GetBackupFilePrefix(plan);
  for (const auto& entry : std::filesystem::directory_iterator(Utf8ToPath(dir), ec)) {
    std::error_code typeError;
    if (!entry.is_regular_file(typeError)) continue;
    const std::string path = PathToUtf8(entry.path());
    TPlanBackupName parsed;
    // Another plan's failed copies in a shared folder are that plan's to clear.
    if (!MatchPlanBackupName(PathToUtf8(entry.path().filename()), prefix, &parsed) ||
        !parsed.Failed || SameText(path, currentFile))
      continue;
    try {
      if (FileTime(entry.path()) > cutoff) continue;
      std::filesystem::remove(entry.path());
      LogInfoFmt("Eski basarisiz backup dosyasi temizlendi: %s", path);
    } catch (const std::exception& e) {
      LogException("Basarisiz backup temizleme hatasi: " + path, &e);
    }
  }
}

void TCloudBackupService::RunRetention(const TBackupPlan& plan) {
  UpdateStage(plan, "Temizlik", "Eski yerel ve Drive yedekleri kontrol ediliyor.", false, "");
  CleanupLocalBackups(plan);
  CleanupDriveBackups(plan);
  CleanupOldFailedFiles(plan, "");
}

void TCloudBackupService::PinBackupRevisions(const TBackupPlan& plan, const std::string& fileID,
                                             const std::string& name) noexcept {
  try {
    std::vector<TDriveRevisionInfo> revisions;
    if (!FGoogleDrive->TryListFileRevisions(fileID, revisions)) {
      LogWarnFmt("Drive surumleri okunamadi; kalici isaretleme yapilamadi: %s", name);
      return;
    }
    const bool retention = plan.LocalBackupRetentionDays > 0;
    const TInstant cutoff =
        FClock.UtcNow() - std::chrono::hours(24) * std::max(plan.LocalBackupRetentionDays, 0);
    // Newest first: when the limit is full, the newest copies are the ones held.
    std::vector<bool> wanted(revisions.size(), false);
    int slots = std::max(FOptions.FPinnedRevisionLimit, 0);
    int overLimit = 0;
    for (size_t k = revisions.size(); k-- > 0;) {
      const TDriveRevisionInfo& revision = revisions[k];
      const bool newest = k + 1 == revisions.size();
      // An unknown time is never old.
      const bool inside = !retention || newest || revision.ModifiedTime <= 0 ||
                          FromLocalDateTime(revision.ModifiedTime) > cutoff;
      if (!inside) continue;
      if (slots == 0) {
        ++overLimit;
        continue;
      }
      wanted[k] = true;
      --slots;
    }
    if (overLimit > 0)
      LogWarnFmt(
          "Drive dosyasinin %d surumu kalici isaretlenemedi; dosya basina %d kalici surum siniri "
          "dolu: %s",
          overLimit, FOptions.FPinnedRevisionLimit, name);
    // Letting go first makes room for the new pins.
    for (size_t k = 0; k < revisions.size(); ++k) {
      if (!revisions[k].KeepForever || wanted[k]) continue;
      if (FGoogleDrive->SetRevisionKeepForever(fileID, revisions[k].RevisionID, false))
        LogInfoFmt("Drive surumunun kalici isareti kaldirildi: %s (%s)", name,
                   revisions[k].RevisionID);
      else
        LogWarnFmt("Drive surumunun kalici isareti kaldirilamadi: %s (%s)", name,
                   revisions[k].RevisionID);
    }
    for (size_t k = 0; k < revisions.size(); ++k) {
      if (revisions[k].KeepForever || !wanted[k]) continue;
      if (!FGoogleDrive->SetRevisionKeepForever(fileID, revisions[k].RevisionID, true))
        LogWarnFmt("Drive surumu kalici isaretlenemedi: %s (%s)", name, revisions[k].RevisionID);
    }
  } catch (const std::exception& e) {
    LogException("Drive surum isaretleme hatasi: " + name, &e);
  } catch (...) {
    LogException("Drive surum isaretleme hatasi: " + name);
  }
}

}  // namespace brevanto
