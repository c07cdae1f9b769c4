// Browsing and downloading: a plan's backups on Drive, one file, all of a plan's backups, the
// revisions of a file. Every operation answers true or false with a text for people.
//
// Names that come from Drive are never joined to a local folder as they are: a name with a
// folder separator, "..", a drive or a control character is refused, so a download can only
// land directly inside the folder that was chosen.

#include <algorithm>
#include <system_error>

#include "common/Errors.h"
#include "common/Files.h"
#include "common/Format.h"
#include "common/Strings.h"
#include "engine/uCloudBackup.h"
#include "foundation/uLogger.h"

namespace brevanto {
namespace {

// Only entries with an ID and a name that are not folders and end in .bak, .rar or .fbk pass. The
// .failed variants are refused first because they also end in those suffixes: "X.failed.bak" ends
// in ".bak" but is dropped.
bool IsBackupFileName(const TDriveFileInfo& entry) {
  if (entry.FileID.empty() || entry.Name.empty() || entry.MimeType == kDriveFolderMimeType)
    return false;
  for (const char* failed : {".failed.bak", ".failed.rar", ".failed.fbk"})
    if (EndsText(failed, entry.Name)) return false;
  return EndsText(".bak", entry.Name) || EndsText(".rar", entry.Name) ||
         EndsText(".fbk", entry.Name);
}

std::string ErrorText(const std::exception& e) {
  return e.what();
}

}  // namespace

// An empty answer means refused, and callers treat it as such. For example, "a/b.bak" and
// "C:x.bak" are refused, while ".x.bak" is kept as it stands.
std::string SafeLocalFileName(std::string_view driveName) {
  const std::string name(driveName);
  if (name.empty() || name == "." || name == "..") return {};
  // The byte is read as unsigned so that the high bytes of UTF-8 names are not taken for control
  // characters, while tab, newline and other bytes below 32 are refused.
  for (const char c : name)
    if (c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 32) return {};
  // Windows drops trailing dots and blanks: "..." or ".. " would name the parent there.
  if (Trim(ReplaceAll(name, ".", "")).empty()) return {};
  return name;
}

// Answers the first path that does not exist yet, so an existing local file is never overwritten.
// If "db.bak" is taken, it tries "db_1.bak", then "db_2.bak", and so on.
std::filesystem::path GetUniqueLocalPath(const std::filesystem::path& folder,
                                         const std::string& fileName) {
  std::error_code ec;
  const std::filesystem::path first = folder / Utf8ToPath(fileName);
  if (!std::filesystem::exists(first, ec)) return first;
  const std::filesystem::path name = Utf8ToPath(fileName);
  // Only the last extension is split off: "a.tar.rar" gives stem "a.tar", so the next candidate is
  // "a.tar_1.rar".
  const std::string stem = PathToUtf8(name.stem());
  const std::string extension = PathToUtf8(name.extension());
  for (int n = 1;; ++n) {
    const std::filesystem::path candidate =
        folder / Utf8ToPath(Format("%s_%d%s", stem, n, extension));
    if (!std::filesystem::exists(candidate, ec)) return candidate;
  }
}

// The walk is depth first. Folders are not added themselves; only their files are added, each with
// a RelativePath built from backslash-joined names such as "Sub\x.txt". A listing failure anywhere
// throws, and `files` may already hold the entries found before it.
void TCloudBackupService::ListDriveFilesRecursive(const std::string& folderID,
                                                  const std::string& relativePrefix,
                                                  std::vector<TDriveFileInfo>& files) {
  std::vector<TDriveFileInfo> entries;
  if (!FGoogleDrive->TryListFiles(folderID, entries))
    throw EBrevantoError("Drive klasoru listelenemedi.");
  for (TDriveFileInfo& entry : entries) {
    if (entry.FileID.empty()) continue;
    const std::string relative =
        relativePrefix.empty() ? entry.Name : relativePrefix + "\\" + entry.Name;
    if (entry.MimeType == kDriveFolderMimeType) {
      ListDriveFilesRecursive(entry.FileID, relative, files);
      continue;
    }
    entry.RelativePath = relative;
    files.push_back(std::move(entry));
  }
}

bool TCloudBackupService::ListPlanDriveBackups(const TBackupPlan& plan,
                                               std::vector<TDriveFileInfo>& files,
                                               std::string& resultMessage) {
  files.clear();
  resultMessage.clear();
  try {
    EnsureGoogleToken();
    const std::string root = GetAccountRootFolderID();
    const std::string target = GetPlanDriveFolderID(plan);
    if (Trim(target).empty()) throw EBrevantoError("Drive hedef klasoru bulunamadi.");
    const bool folderPlan = IsFolderPlan(plan);
    // Folder plans take every file of the tree; other plans filter backup files by the plan's name
    // prefixes.
    const std::vector<std::string> prefixes =
        folderPlan ? std::vector<std::string>{}
                   : GetPlanBackupPrefixes(plan, GetPlanDatabaseNames(plan));

    // For a non-folder plan, the files starting with one of the plan's prefixes are kept. If none
    // match, every backup file in the folder is answered. With prefixes {"Stok_"}, the folder
    // {"Stok_1.bak", "Cari_1.bak"} gives only Stok_1.bak, while {"Cari_1.bak"} gives Cari_1.bak.
    const auto listOne = [&](const std::string& folder) {
      std::vector<TDriveFileInfo> result;
      if (folderPlan) {
        ListDriveFilesRecursive(folder, "", result);
        return result;
      }
      std::vector<TDriveFileInfo> entries;
      if (!FGoogleDrive->TryListFiles(folder, entries))
        throw EBrevantoError("Drive klasoru listelenemedi.");
      std::vector<TDriveFileInfo> any;
      for (TDriveFileInfo& entry : entries) {
        if (!IsBackupFileName(entry)) continue;
        entry.RelativePath = entry.Name;
        const bool own = std::any_of(prefixes.begin(), prefixes.end(), [&](const auto& prefix) {
          return StartsText(prefix, entry.Name);
        });
        if (own) result.push_back(entry);
        any.push_back(std::move(entry));
      }
      return result.empty() ? any : result;
    };

    files = listOne(target);
    bool fallback = false;
    // The root folder is tried only when the plan's own folder gave nothing, the plan names a
    // sub-folder, and the root is known and not the same folder by SameText.
    if (files.empty() && !Trim(plan.DriveSubFolder).empty() && !root.empty() &&
        !SameText(root, target)) {
      files = listOne(root);
      fallback = true;
    }
    // Newest first. Entries with the same ModifiedTime are ordered by lower-cased name, so the
    // order does not depend on the listing.
    std::sort(files.begin(), files.end(), [](const TDriveFileInfo& a, const TDriveFileInfo& b) {
      if (a.ModifiedTime != b.ModifiedTime) return a.ModifiedTime > b.ModifiedTime;
      return LowerAscii(a.Name) < LowerAscii(b.Name);
    });
    // An empty result still answers true; only the message tells the user nothing was found.
    if (files.empty())
      resultMessage = "Bu plan icin Drive tarafinda yedek dosyasi bulunamadi (.bak/.rar/.fbk).";
    else if (fallback)
      resultMessage = "Alt klasorde dosya bulunamadi; root klasordeki yedekler listelendi.";
    return true;
  } catch (const std::exception& e) {
    // `files` is cleared on failure, so a caller never sees a partial list.
    files.clear();
    resultMessage = ErrorText(e);
    LogException("Drive plan dosya listeleme hatasi", &e);
    return false;
  }
}

bool TCloudBackupService::DownloadDriveBackupFile(const TDriveFileInfo& fileInfo,
                                                  const std::string& destPath,
                                                  std::string& resultMessage) {
  resultMessage.clear();
  try {
    if (Trim(fileInfo.FileID).empty()) throw EBrevantoError("Indirilecek Drive dosya ID bos.");
    if (Trim(destPath).empty()) throw EBrevantoError("Indirme hedef yolu bos.");
    // A cancel requested before the start throws here and never reaches Drive. The catch turns it
    // into the message and false.
    if (CancelRequested()) throw ETransferCancelled();
    // A cancel raised from the progress report is caught by the Drive client, which removes the
    // unfinished file; the flag tells it apart from a failed download.
    if (FGoogleDrive->DownloadFile(fileInfo.FileID, Utf8ToPath(destPath),
                                   CancellableProgress(FOnDownloadProgress))) {
      resultMessage = "Dosya indirildi: " + destPath;
      return true;
    }
    // After a failed download, the flag decides whether this was a cancel, which is reported as
    // such, or an ordinary failure.
    if (CancelRequested()) throw ETransferCancelled();
    resultMessage = "Drive dosyasi indirilemedi: " + fileInfo.Name;
    return false;
  } catch (const std::exception& e) {
    resultMessage = ErrorText(e);
    LogException("Drive secili dosya indirme hatasi", &e);
    return false;
  }
}

bool TCloudBackupService::DownloadPlanBackups(const TBackupPlan& plan, const std::string& destDir,
                                              std::string& resultMessage) {
  resultMessage.clear();
  if (Trim(destDir).empty()) {
    resultMessage = "Indirme klasoru secilmedi.";
    return false;
  }
  try {
    // The folder is made before listing. A failure to make it throws and lands in the catch with
    // the Download Hata stage.
    std::filesystem::create_directories(Utf8ToPath(destDir));
    std::vector<TDriveFileInfo> files;
    // On a listing failure, the listing's own message is passed through unchanged.
    if (!ListPlanDriveBackups(plan, files, resultMessage)) return false;
    std::int64_t total = 0;
    // The total is the sum of the listed sizes. After each finished file, the callback gets the
    // bytes of the files done so far against that total.
    for (const TDriveFileInfo& f : files) total += f.Size;
    if (FOnDownloadProgress) FOnDownloadProgress(0, total);
    int done = 0;
    int errors = 0;
    std::int64_t doneBytes = 0;
    for (const TDriveFileInfo& f : files) {
      const std::string safe = SafeLocalFileName(f.Name);
      if (safe.empty()) {
        // Refused, never followed out of the chosen folder.
        ++errors;
        LogWarnFmt("Drive yedegi indirilemedi: %s", f.Name);
        continue;
      }
      // A unique name is chosen each time, so two Drive files with the same name, or a file
      // already in the folder, keep their separate copies.
      const std::string local = PathToUtf8(GetUniqueLocalPath(Utf8ToPath(destDir), safe));
      UpdateStage(plan, "Download", "Drive yedegi indiriliyor: " + f.Name, false, local);
      std::string message;
      if (CancelRequested()) throw ETransferCancelled();
      // A failed file is logged and the run goes on with the next one. A cancel, in contrast,
      // throws and ends the whole run.
      if (!DownloadDriveBackupFile(f, local, message)) {
        if (CancelRequested()) throw ETransferCancelled();
        ++errors;
        LogWarnFmt("Drive yedegi indirilemedi: %s", f.Name);
        continue;
      }
      ++done;
      doneBytes += f.Size;
      if (FOnDownloadProgress) FOnDownloadProgress(doneBytes, total);
      LogInfoFmt("Drive yedegi indirildi: %s -> %s", f.Name, local);
    }
    // Both counts are zero only when the listing was empty, which ListPlanDriveBackups reports as
    // success. Here it becomes a failure.
    if (done == 0 && errors == 0) {
      resultMessage = "Bu plan icin Drive tarafinda indirilecek .bak/.rar yedek bulunamadi.";
      return false;
    }
    resultMessage = Format("%d yedek indirildi, %d hata. Klasor: %s", done, errors, destDir);
    if (errors == 0)
      UpdateStage(plan, "Download Tamamlandi", resultMessage, true, destDir);
    else
      UpdateStage(plan, "Download Hata", resultMessage, false, destDir);
    // A single error makes the whole answer false, though the files that did arrive stay on disk.
    return errors == 0;
  } catch (const std::exception& e) {
    resultMessage = ErrorText(e);
    TryUpdateStage(plan, "Download Hata", resultMessage, false, destDir);
    LogException("Drive yedek download hatasi", &e);
    return false;
  }
}

bool TCloudBackupService::ListDriveFileRevisions(const std::string& fileID,
                                                 std::vector<TDriveRevisionInfo>& revisions,
                                                 std::string& resultMessage) {
  revisions.clear();
  resultMessage.clear();
  // An empty ID is refused before the token is refreshed, so no Drive request is made.
  if (Trim(fileID).empty()) {
    resultMessage = "Drive dosya kimligi bos.";
    return false;
  }
  try {
    EnsureGoogleToken();
    // A failed listing is a failure, never an empty history.
    if (!FGoogleDrive->TryListFileRevisions(fileID, revisions))
      throw EBrevantoError("Drive surum listesi okunamadi.");
    // An empty history answers true with a note; only a failed listing answers false.
    if (revisions.empty()) resultMessage = "Bu dosya icin Drive tarafinda surum kaydi bulunamadi.";
    return true;
  } catch (const std::exception& e) {
    resultMessage = ErrorText(e);
    LogException("Drive surum listeleme hatasi", &e);
    return false;
  }
}

bool TCloudBackupService::DownloadDriveFileRevision(const std::string& fileID,
                                                    const std::string& revisionID,
                                                    const std::string& destPath,
                                                    std::string& resultMessage) {
  resultMessage.clear();
  try {
    if (Trim(fileID).empty()) throw EBrevantoError("Indirilecek Drive dosya kimligi bos.");
    if (Trim(revisionID).empty()) throw EBrevantoError("Indirilecek surum kimligi bos.");
    if (Trim(destPath).empty()) throw EBrevantoError("Indirme hedef yolu bos.");
    EnsureGoogleToken();
    // The checks follow the same order as in the single-file download: inputs, then token, then
    // cancel before starting.
    if (CancelRequested()) throw ETransferCancelled();
    if (FGoogleDrive->DownloadFileRevision(fileID, revisionID, Utf8ToPath(destPath),
                                           CancellableProgress(FOnDownloadProgress))) {
      resultMessage = "Surum indirildi: " + destPath;
      return true;
    }
    // As in the single-file download, the flag tells a cancel from an ordinary failure after Drive
    // answered false.
    if (CancelRequested()) throw ETransferCancelled();
    resultMessage = "Drive surumu indirilemedi.";
    return false;
  } catch (const std::exception& e) {
    resultMessage = ErrorText(e);
    LogException("Drive surum indirme hatasi", &e);
    return false;
  }
}

}  // namespace brevanto
