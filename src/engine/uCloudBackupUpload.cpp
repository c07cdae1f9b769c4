// The upload pipeline: packing when the plan asks for it or the file is larger than a volume,
// one upload with retries per piece (a new Drive revision when the name is already there), and
// the failed-file name of a piece that could not be sent.

#include <algorithm>
#include <system_error>

#include "common/Errors.h"
#include "common/Files.h"
#include "common/Format.h"
#include "common/Strings.h"
#include "directory/uDriveQuotaManager.h"
#include "engine/uCloudBackup.h"
#include "engine/uReadableCopy.h"
#include "foundation/uLogger.h"

namespace brevanto {
namespace {

// Sends a finished backup to Drive. PackAndUpload packs it into a RAR archive when the plan asks
// for encryption or the file exceeds one split volume, then sends each piece through
// UploadWithRetry and stops at the first failure. UploadWithRetry repeats UploadBackupFile with
// growing pauses, and gives up early on cancel, on a disk-space error, or once FUploadCapReached
// is set. That flag lives on the service and stops every later upload too. UploadBackupFile picks
// a new file or a new revision, checks space, falls back to a readable copy on a lock error, and
// has VerifyUploadedCopy compare MD5s and remove a copy that does not match.
bool IsExistingFile(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(Utf8ToPath(path), ec);
}

// Moves a piece that could not be sent out of the way of the next run's upload.
void MoveToFailedName(const std::string& path, const std::string& failedPath) {
  try {
    // Any earlier file already at the failed name is removed first, its error ignored. An
    // exception from the rename is logged and swallowed, so the upload failure remains the
    // reported one.
    if (!IsExistingFile(path)) return;
    std::error_code ec;
    std::filesystem::remove(Utf8ToPath(failedPath), ec);
    std::filesystem::rename(Utf8ToPath(path), Utf8ToPath(failedPath));
  } catch (const std::exception& e) {
    LogException("Basarisiz backup dosyasi yeniden adlandirma hatasi", &e);
  }
}

}  // namespace

// A lock is recognised by the exception type or by lower-cased message text in English or Turkish.
// For example, "The process cannot access the file" matches "process cannot access". "access is
// denied" also counts, which routes it to the readable-copy retry.
bool TCloudBackupService::IsFileLockError(const std::exception& error) {
  if (dynamic_cast<const EFileStreamError*>(&error) != nullptr) return true;
  const std::string lower = LowerAscii(error.what());
  for (const char* words : {"being used by another process", "process cannot access",
                            "sharing violation", "locked a portion of the file",
                            "stream read error", "baska bir islem tarafindan kullaniliyor",
                            "dosyanin bir bolumunu kilitlediginden", "access is denied"})
    if (lower.find(words) != std::string::npos) return true;
  return false;
}

// A true result makes UploadBackupFile set FUploadCapReached, which ends every further upload by
// this service.
bool TCloudBackupService::IsUploadCapReason(std::string_view reason) {
  // The cap arrives as uploadLimitExceeded, or as the rate-limit reason that only persistence
  // tells apart: the Drive client has already waited through its backoff on it.
  return reason == "uploadLimitExceeded" || reason == "userRateLimitExceeded" ||
         reason == "rateLimitExceeded";
}

// extraBytes is the room the coming upload needs on top of what is already stored.
bool TCloudBackupService::CheckDriveSpace(std::string& message, std::int64_t extraBytes) {
  message.clear();
  return CheckUploadCapacity(*FGoogleDrive, Trim(FAppConfig.GetRootFolderID()), message, extraBytes,
                             FDirectory);
}

bool TCloudBackupService::PackAndUpload(const TBackupPlan& plan, std::string& backupFilePath,
                                        std::string& message) {
  message.clear();
  const std::string source = backupFilePath;

  bool pack = plan.UseRarEncryption;
  // Without an encryption request, packing happens only when the size exceeds the volume. For
  // example, RarSplitVolumeMB 100 gives a limit of 104,857,600 bytes. The cast to int64 before
  // multiplying keeps large volume sizes from overflowing int, and a size read error means no
  // packing.
  if (!pack && plan.RarSplitVolumeMB > 0 && IsExistingFile(source)) {
    std::error_code ec;
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size(Utf8ToPath(source), ec));
    pack = !ec && size > static_cast<std::int64_t>(plan.RarSplitVolumeMB) * 1024 * 1024;
  }
  std::vector<std::string> uploads{source};
  bool packed = false;
  bool encrypted = false;
  if (pack) {
    UpdateStage(plan, "RAR Arsivleme", "Backup dosyasi RAR arsivine cevriliyor.", false, source);
    std::string packError;
    std::vector<std::string> pieces;
    if (CreateRarArchive(plan, source, packError, pieces, encrypted)) {
      LogInfoFmt("RAR arsivi olusturuldu (%d parca): %s", static_cast<int>(pieces.size()), source);
      // The archive pieces replace the raw file as the upload list; `encrypted` reports whether
      // the archive is encrypted.
      uploads = std::move(pieces);
      packed = true;
    } else if (plan.UseRarEncryption) {
      // Never an unencrypted copy in place of the archive the plan asked for.
      message = packError;
      UpdateStage(plan, "Hata", message, false, source);
      return false;
    } else {
      // When packing was only for splitting, the raw file is sent whole instead.
      LogWarnFmt("Otomatik RAR bolme basarisiz, ham dosya bolunmemis yuklenecek: %s", packError);
    }
  }

  // The caller's path now names the first piece, or the raw file.
  backupFilePath = uploads.front();
  UpdateStage(plan, "Upload Hazir",
              Format("Drive yukleme hazirlaniyor (%d dosya).", static_cast<int>(uploads.size())),
              false, backupFilePath);
  // Pieces go in order, with their messages joined by " | ". The first failure renames that piece
  // and stops, so later pieces are never attempted. The caller's path changes only when the failed
  // piece is the first one, since that is the one it names.
  for (size_t i = 0; i < uploads.size(); ++i) {
    if (i > 0) message += " | ";
    std::string one;
    const bool ok = UploadWithRetry(plan, uploads[i], one);
    message += one;
    if (ok) continue;
    const std::string failed = GetFailedFileName(uploads[i]);
    MoveToFailedName(uploads[i], failed);
    if (i == 0) backupFilePath = failed;
    CleanupOldFailedFiles(plan, backupFilePath);
    UpdateStage(plan, "Hata", message, false, backupFilePath);
    return false;
  }
  // A single file already got its completed stage inside UploadWithRetry.
  if (uploads.size() > 1)
    UpdateStage(plan, "Upload Tamamlandi",
                Format("%d parcanin tumu yuklendi.", static_cast<int>(uploads.size())), true,
                backupFilePath);

  // Restore metadata names the archive path when packed, and flags encryption only for a packed,
  // encrypted archive.
  WriteRestoreMetadata(plan, packed ? GetRarArchivePath(source) : source, packed && encrypted);

  // Deletion depends on the first piece still being there. Removal errors are ignored, and the raw
  // source goes too when the pieces replaced it.
  if (plan.DeleteLocalAfterUpload && IsExistingFile(uploads.front())) {
    UpdateStage(plan, "Son Temizlik", "Yukleme tamamlandi, yerel dosya(lar) siliniyor.", true,
                uploads.front());
    std::error_code ec;
    for (const std::string& piece : uploads) std::filesystem::remove(Utf8ToPath(piece), ec);
    if (packed) std::filesystem::remove(Utf8ToPath(source), ec);
  }
  return true;
}

bool TCloudBackupService::UploadWithRetry(const TBackupPlan& plan, const std::string& filePath,
                                          std::string& message) {
  message.clear();
  // Once the daily cap has been hit, every later file fails at once without contacting Drive.
  if (FUploadCapReached) {
    message = std::string(kDailyUploadCapText);
    LogWarnFmt("Drive upload denenmedi; gunluk yukleme siniri asildi: %s", filePath);
    return false;
  }
  // Retries plus the first try. For example, UploadRetryCount 2 gives three attempts with pauses
  // of 5 s and then 10 s between them, and none after the last.
  const int attempts = plan.UploadRetryCount + 1;
  for (int i = 1; i <= attempts; ++i) {
    LogInfoFmt("Drive upload denemesi %d/%d: %s", i, attempts, filePath);
    if (CancelRequested()) {
      message = std::string(kTransferCancelledText);
      LogWarnFmt("Drive upload iptal edildi: %s", filePath);
      return false;
    }
    UpdateStage(plan, "Upload", Format("Drive upload denemesi %d/%d basladi.", i, attempts), false,
                filePath);
    bool uploaded = false;
    // Only a cancellation is caught here. Other exceptions, such as the missing-file error from
    // UploadBackupFile, leave this loop and PackAndUpload without a retry.
    try {
      uploaded = UploadBackupFile(plan, filePath, message);
    } catch (const ETransferCancelled&) {
      // The unfinished resumable session is left to expire: Drive keeps nothing of it.
      message = std::string(kTransferCancelledText);
      LogWarnFmt("Drive upload iptal edildi: %s", filePath);
      return false;
    }
    if (uploaded) {
      UpdateStage(plan, "Upload Tamamlandi", message, true, filePath);
      return true;
    }
    if (CancelRequested()) {
      // A cancel the Drive client swallowed (a single-request upload) is still a cancel.
      message = std::string(kTransferCancelledText);
      LogWarnFmt("Drive upload iptal edildi: %s", filePath);
      return false;
    }
    LogWarnFmt("Drive upload denemesi basarisiz (%d/%d): %s", i, attempts, message);
    // Retrying cannot help a full disk.
    if (IsDiskSpaceError(message)) {
      LogWarn("Drive upload tekrar denenmeyecek; disk alani yetersiz.");
      return false;
    }
    // UploadBackupFile sets the flag in this same attempt when Drive reports the cap.
    if (FUploadCapReached) {
      LogWarn("Drive upload tekrar denenmeyecek; gunluk yukleme siniri asildi.");
      return false;
    }
    if (i < attempts) FSleeper.Sleep(std::chrono::milliseconds(i * 5000));
  }
  return false;
}

bool TCloudBackupService::UploadBackupFile(const TBackupPlan& plan, const std::string& filePath,
                                           std::string& message) {
  message.clear();
  // The token is ensured before any Drive call below.
  EnsureGoogleToken();
  const std::filesystem::path path = Utf8ToPath(filePath);
  std::error_code ec;
  const auto localSize = static_cast<std::int64_t>(std::filesystem::file_size(path, ec));
  // A missing file throws rather than returning false, so UploadWithRetry does not retry it.
  if (ec) throw EFileStreamError("Dosya bulunamadi: " + filePath);
  const std::string folder = GetPlanDriveFolderID(plan);
  if (Trim(folder).empty()) {
    // A failed lookup or creation: nothing goes to the Drive root instead.
    message = "Drive hedef klasoru bulunamadi.";
    LogWarnFmt("Drive yuklemesi durduruldu; hedef klasor bulunamadi. Plan: %s", plan.Name);
    return false;
  }
  const std::string name = PathToUtf8(path.filename());
  // An existing file of the same name in the folder turns this upload into a new revision of it.
  const TDriveFileInfo existing = FGoogleDrive->FindFileInFolder(folder, name);
  // A new revision does not free the current one: it stays, pinned while retention wants it
  // (the newest always is), so the whole new copy needs room.
  const std::int64_t extra = localSize;
  if (!CheckDriveSpace(message, extra)) return false;

  // A file another program holds open is sent once more from a readable copy; the copy goes
  // whatever the outcome.
  const bool revision = !existing.FileID.empty();
  std::string copyPath;
  // The guard deletes the readable copy on every way out, exceptions included; copyPath stays
  // empty unless a copy was made.
  struct TCopyGuard {
    std::string& Path;
    ~TCopyGuard() { DeleteReadableCopy(Path); }
  } copyGuard{copyPath};
  // Both tries send the same way: a new revision when the name exists, otherwise a new file in the
  // plan folder.
  const auto send = [&](const std::filesystem::path& readPath) {
    const TUploadProgress progress = CancellableProgress(FOnUploadProgress);
    return revision ? FGoogleDrive->UpdateFileContent(existing.FileID, readPath, progress)
                    : FGoogleDrive->UploadFile(readPath, folder, progress);
  };
  TDriveFileInfo sent;
  try {
    sent = send(path);
  } catch (const std::exception& e) {
    // Errors that are not locks propagate unchanged.
    if (!IsFileLockError(e)) throw;
    std::string copy;
    std::string copyError;
    if (!CreateReadableCopy(filePath, copy, copyError)) {
      LogWarnFmt("Snapshot kopyasi olusturulamadi: %s | %s", filePath, copyError);
      // Without a copy, the original lock error is rethrown.
      throw;
    }
    copyPath = copy;
    LogWarnFmt(revision ? "Drive guncelleme icin snapshot kopyasi kullaniliyor: %s"
                        : "Drive upload icin snapshot kopyasi kullaniliyor: %s",
               filePath);
    // An exception from this second try propagates; the guard still removes the copy.
    sent = send(Utf8ToPath(copyPath));
  }

  // An empty file ID is Drive's refusal. Its reason decides whether this is the daily cap, which
  // replaces the message.
  if (sent.FileID.empty()) {
    message = revision ? "Drive surum guncelleme basarisiz." : "Drive yukleme basarisiz.";
    const std::string reason = FGoogleDrive->LastUploadErrorReason();
    if (IsUploadCapReason(reason)) {
      FUploadCapReached = true;
      message = std::string(kDailyUploadCapText);
      LogErrorFmt("Drive yuklemeyi reddetti (%s): %s", reason, name);
    }
    return false;
  }
  if (!VerifyUploadedCopy(sent, revision, name, message)) return false;
  // Stored bytes grow by the local size only after the copy has been verified.
  FRunStoredBytes += localSize;
  PinBackupRevisions(plan, sent.FileID, name);
  // A revision may come back without a name, so the local name stands in; a new upload uses
  // Drive's name.
  message = revision ? Format("Yedek alindi ve Drive uzerinde yeni surum olarak kaydedildi: %s",
                              sent.Name.empty() ? name : sent.Name)
                     : Format("Yedek alindi ve Drive'a yuklendi: %s", sent.Name);
  message += kUploadVerifiedNote;
  return true;
}

bool TCloudBackupService::VerifyUploadedCopy(const TDriveFileInfo& sent, bool revision,
                                             const std::string& name, std::string& message) {
  // Success needs both digests present and equal ignoring case; every other path returns false.
  if (!sent.MD5.empty() && !sent.LocalMD5.empty() && SameText(sent.MD5, sent.LocalMD5)) return true;
  message = sent.MD5.empty()
                ? Format("Drive kopyasi dogrulanamadi (Drive MD5 bildirmedi): %s", name)
                : Format("Drive kopyasi dogrulanamadi (MD5 uyusmuyor; yerel %s, Drive %s): %s",
                         sent.LocalMD5, sent.MD5, name);
  LogErrorFmt("%s", message);
  // A new file that cannot be verified is deleted whole. A failed delete is only logged.
  if (!revision) {
    if (!FGoogleDrive->DeleteFile(sent.FileID))
      LogWarnFmt("Dogrulanamayan Drive dosyasi silinemedi: %s (%s)", name, sent.FileID);
    return false;
  }
  // The damaged revision is the head one, the one with Drive's MD5; the older ones stay.
  std::vector<TDriveRevisionInfo> revisions;
  // The last listed revision is removed only when at least two exist and its MD5 is Drive's
  // reported one. A lone revision is never deleted, because that would delete the file itself.
  if (FGoogleDrive->TryListFileRevisions(sent.FileID, revisions) && revisions.size() > 1 &&
      SameText(revisions.back().MD5, sent.MD5)) {
    // A successful delete returns without the warning below.
    if (FGoogleDrive->DeleteFileRevision(sent.FileID, revisions.back().RevisionID)) return false;
  }
  LogWarnFmt("Dogrulanamayan Drive surumu silinemedi: %s (%s)", name, sent.FileID);
  return false;
}

}  // namespace brevanto
