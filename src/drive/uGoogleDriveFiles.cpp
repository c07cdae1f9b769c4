// TGoogleDrive: file metadata, storage quota, folder sizes, delete.

#include <exception>
#include <optional>

#include "common/Json.h"
#include "common/Strings.h"
#include "drive/uGoogleDrive.h"
#include "drive/uGoogleDriveInternal.h"
#include "foundation/uLogger.h"

namespace brevanto {

using drive_internal::FileInfoFromJson;
using drive_internal::Int64Of;
using drive_internal::PathSegment;

// Reads the name, size, checksum, type and modification time of one file. Every failure returns
// the empty record: a non-200 is logged, a body that is not a JSON object is ignored, and an
// exception is shown to the user.
TDriveFileInfo TGoogleDrive::GetFileMetadata(const std::string& fileID) {
  TDriveFileInfo info;
  // A blank ID would turn the request into a listing of the whole Drive.
  if (Trim(fileID).empty()) return info;
  try {
    const THttpResponse response = Get(FApiUrl + "/drive/v3/files/" + PathSegment(fileID) +
                                           "?fields=id,name,size,md5Checksum,mimeType,modifiedTime",
                                       "dosya bilgisi");
    if (response.Status != 200) {
      LogWarnFmt("Drive dosya bilgisi alinamadi HTTP %d: %s", response.Status, response.Body);
      return info;
    }
    if (const std::optional<TJson> json = TryParseJson(response.Body); json && json->is_object())
      info = FileInfoFromJson(*json);
  } catch (const std::exception& e) {
    NotifyUser(std::string("Metadata hatası: ") + e.what());
  }
  return info;
}

bool TGoogleDrive::GetStorageQuota(TDriveStorageQuota& quota) {
  // Reset first, so a false return never carries values from an earlier call, and fields whose
  // keys are missing stay 0.
  quota = TDriveStorageQuota{};
  try {
    const THttpResponse response = Get(
        FApiUrl + "/drive/v3/about?fields=storageQuota(limit,usage,usageInDrive,usageInDriveTrash)",
        "kota");
    if (response.Status != 200) {
      LogWarnFmt("Drive kota bilgisi alinamadi HTTP %d: %s", response.Status, response.Body);
      return false;
    }
    const std::optional<TJson> json = TryParseJson(response.Body);
    if (!json || !json->is_object()) return false;
    const auto storage = json->find("storageQuota");
    if (storage == json->end() || !storage->is_object()) return false;
    // A Drive without a storage limit sends no "limit": LimitBytes stays 0.
    if (storage->contains("limit")) quota.LimitBytes = Int64Of((*storage)["limit"]);
    if (storage->contains("usage")) quota.UsedBytes = Int64Of((*storage)["usage"]);
    if (storage->contains("usageInDrive"))
      quota.UsedInDriveBytes = Int64Of((*storage)["usageInDrive"]);
    if (storage->contains("usageInDriveTrash"))
      quota.TrashBytes = Int64Of((*storage)["usageInDriveTrash"]);
    return true;
  } catch (const std::exception& e) {
    LogException("Drive kota sorgu hatasi", &e);
    NotifyUser(std::string("Drive kota bilgisi alınamadı: ") + e.what());
    return false;
  }
}

// Adds the sizes of all non-folder entries below folderID to total, recursing into each subfolder.
// It adds rather than assigns, so the caller starts total at 0. A folder holding a 10-byte file
// and a subfolder with a 5-byte file adds 15. Any failed listing stops the walk at once with
// false.
bool TGoogleDrive::TrySumFolder(const std::string& folderID, std::int64_t& total) {
  std::vector<TDriveFileInfo> entries;
  if (!TryListFiles(folderID, entries)) return false;
  for (const TDriveFileInfo& entry : entries) {
    if (SameText(entry.MimeType, kDriveFolderMimeType)) {
      if (!TrySumFolder(entry.FileID, total)) return false;
    } else {
      total += entry.Size;
    }
  }
  return true;
}

bool TGoogleDrive::TryGetFolderSize(const std::string& folderID, std::int64_t& total) {
  total = 0;
  // A blank ID counts as an empty folder of size 0.
  if (Trim(folderID).empty()) return true;
  if (TrySumFolder(folderID, total)) return true;
  // A partial sum would let a quota check pass that should fail.
  total = 0;
  return false;
}

// Throwing form of TryGetFolderSize: raises EDriveListError when any listing in the walk failed.
std::int64_t TGoogleDrive::GetFolderSize(const std::string& folderID) {
  std::int64_t total = 0;
  if (!TryGetFolderSize(folderID, total))
    throw EDriveListError("Drive klasor boyutu hesaplanamadi: " + folderID);
  return total;
}

// Returns true on 204, and on a 404 after a lost attempt. A blank ID, any other status or an
// exception returns false.
bool TGoogleDrive::DeleteFile(const std::string& fileID) {
  if (Trim(fileID).empty()) return false;
  try {
    TDriveCall call;
    call.Request.Method = "DELETE";
    call.Request.Url = FApiUrl + "/drive/v3/files/" + PathSegment(fileID);
    call.What = "silme";
    // A delete whose answer was lost may have happened: the repeat would then read 404.
    bool lostOnce = false;
    // Only records the loss; returning false leaves the response untouched.
    call.Recover = [&](THttpResponse&) {
      lostOnce = true;
      return false;
    };
    const THttpResponse response = Execute(call);
    if (response.Status == 204) return true;
    if (lostOnce && response.Status == 404) {
      LogWarnFmt("Drive dosyasi onceki silme denemesinde silinmis: %s", fileID);
      return true;
    }
    LogWarnFmt("Drive silme HTTP %d: %s", response.Status, response.Body);
    return false;
  } catch (const std::exception& e) {
    LogException("Drive silme istisnasi: " + fileID, &e);
    return false;
  }
}

}  // namespace brevanto
