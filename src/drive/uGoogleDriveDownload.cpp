// TGoogleDrive: downloads of files and revisions, the revision list, the keep-forever flag.

#include <exception>
#include <optional>
#include <system_error>

#include "common/Crypto.h"
#include "common/Files.h"
#include "common/Json.h"
#include "common/Strings.h"
#include "drive/uGoogleDrive.h"
#include "drive/uGoogleDriveInternal.h"
#include "foundation/uLogger.h"

namespace brevanto {

using drive_internal::Int64Of;
using drive_internal::PathSegment;

namespace {

// Builds one revision record from a list item. Each field keeps its default when its key is
// missing or the item is not an object. keepForever is set only when its text matches "true" under
// SameText, so a missing flag reads as false.
TDriveRevisionInfo RevisionInfoFromJson(const TJson& item) {
  TDriveRevisionInfo info;
  if (!item.is_object()) return info;
  if (item.contains("id")) info.RevisionID = JsonText(item["id"]);
  if (item.contains("modifiedTime"))
    info.ModifiedTime = ParseDriveTime(JsonText(item["modifiedTime"]));
  if (item.contains("size")) info.Size = Int64Of(item["size"]);
  if (item.contains("md5Checksum")) info.MD5 = JsonText(item["md5Checksum"]);
  if (item.contains("keepForever"))
    info.KeepForever = SameText(JsonText(item["keepForever"]), "true");
  if (item.contains("originalFilename")) info.OriginalFilename = JsonText(item["originalFilename"]);
  return info;
}

}  // namespace

// Shared body of both downloads. It writes into destPath plus ".part", and on a 200 reports the
// size once and renames the part file into place; "a/b.zip" downloads into "a/b.zip.part". A
// non-200 status or any exception returns false. Every failure path deletes the part file.
// Exceptions are logged with errorLogPrefix and shown to the user with notifyPrefix.
bool TGoogleDrive::DownloadToFile(const std::string& url, const std::filesystem::path& destPath,
                                  const TUploadProgress& onProgress,
                                  const std::string& errorLogPrefix,
                                  const std::string& notifyPrefix) {
  std::filesystem::path partPath = destPath;
  partPath += ".part";
  try {
    if (destPath.has_parent_path()) std::filesystem::create_directories(destPath.parent_path());
    // A part file left by an earlier run is dropped before the request. This remove overload
    // simply returns when there is none.
    std::filesystem::remove(partPath);

    TDriveCall call;
    call.Request.Method = "GET";
    call.Request.Url = url;
    // Streamed to disk: a download of any size holds only curl's buffer in memory. Every
    // attempt starts the ".part" file afresh.
    call.Request.ResponseFile = partPath;
    call.What = "indirme: " + PathToUtf8(destPath.filename());
    const THttpResponse response = Execute(call);

    // On an error status the server's answer was written into the part file, so the log reads it
    // from there before the file is deleted.
    if (response.Status != 200) {
      LogWarnFmt("Indirme HTTP %d: %s %s", response.Status, PathToUtf8(destPath),
                 drive_internal::SmallFileText(partPath));
      std::filesystem::remove(partPath);
      return false;
    }
    // The part file's size goes in as both done and total, so progress is reported once, at
    // completion; a 5242880-byte file gives onProgress(5242880, 5242880).
    const auto written = static_cast<std::int64_t>(std::filesystem::file_size(partPath));
    if (onProgress) onProgress(written, written);
    // The rename replaces an older file in one step, so a failed move still leaves it intact.
    std::filesystem::rename(partPath, destPath);
    return true;
  } catch (const std::exception& e) {
    // The error_code overload keeps cleanup from throwing inside the handler, so the log and the
    // user notice still run.
    std::error_code ignored;
    std::filesystem::remove(partPath, ignored);
    LogException(errorLogPrefix + PathToUtf8(destPath), &e);
    NotifyUser(notifyPrefix + e.what());
    return false;
  }
}

// Fetches a file's current content with alt=media. A blank ID returns false without a request,
// whereas DownloadFileRevision throws in that case.
bool TGoogleDrive::DownloadFile(const std::string& fileID, const std::filesystem::path& destPath,
                                const TUploadProgress& onProgress) {
  // A blank ID would address the file list instead of a file.
  if (Trim(fileID).empty()) {
    LogWarn("Indirme: Drive dosya kimligi bos");
    return false;
  }
  return DownloadToFile(FApiUrl + "/drive/v3/files/" + PathSegment(fileID) + "?alt=media", destPath,
                        onProgress, "Indirme istisna: ", "İndirme hatası: ");
}

// Blank file or revision IDs throw EBrevantoError rather than return false. Otherwise this follows
// the same path as DownloadFile, with the revision segment added to the URL.
bool TGoogleDrive::DownloadFileRevision(const std::string& fileID, const std::string& revisionID,
                                        const std::filesystem::path& destPath,
                                        const TUploadProgress& onProgress) {
  if (Trim(fileID).empty() || Trim(revisionID).empty())
    throw EBrevantoError("Drive surum indirme icin dosya ya da surum kimligi bos.");
  return DownloadToFile(FApiUrl + "/drive/v3/files/" + PathSegment(fileID) + "/revisions/" +
                            PathSegment(revisionID) + "?alt=media",
                        destPath, onProgress,
                        "Drive surum indirme istisnasi: ", "Surum indirme hatasi: ");
}

// Fills revisions with every revision of the file, reading up to 200 per page over all pages. A
// blank ID gives true with an empty list; any failure gives false with an empty list.
bool TGoogleDrive::TryListFileRevisions(const std::string& fileID,
                                        std::vector<TDriveRevisionInfo>& revisions) {
  revisions.clear();
  if (Trim(fileID).empty()) return true;
  const std::string url = FApiUrl + "/drive/v3/files/" + PathSegment(fileID) +
                          "/revisions?pageSize=200&fields=nextPageToken,revisions(id,modifiedTime,"
                          "size,md5Checksum,keepForever,originalFilename)";
  std::string error;
  const bool ok = drive_internal::ReadListPages(
      [this](const std::string& pageUrl) { return Get(pageUrl, "surum listesi"); }, url,
      "revisions",
      [&](const TJson& items) {
        // Returning true asks for the next page, so only a page without nextPageToken ends the
        // reading.
        for (const TJson& item : items) revisions.push_back(RevisionInfoFromJson(item));
        return true;
      },
      [&] { revisions.clear(); }, error);
  if (!ok) {
    // A later page failing discards the earlier ones too: half a list would mislead.
    LogWarnFmt("Drive revision listesi %s (dosya=%s)", error, fileID);
    revisions.clear();
  }
  return ok;
}

// Sets or clears one revision's keep-forever flag with a PATCH whose body holds only that field.
// It returns true only on HTTP 200. Blank IDs and exceptions return false, and nothing is shown to
// the user.
bool TGoogleDrive::SetRevisionKeepForever(const std::string& fileID, const std::string& revisionID,
                                          bool keepForever) {
  if (Trim(fileID).empty() || Trim(revisionID).empty()) return false;
  try {
    TDriveCall call;
    call.Request.Method = "PATCH";
    call.Request.Url = FApiUrl + "/drive/v3/files/" + PathSegment(fileID) + "/revisions/" +
                       PathSegment(revisionID) + "?fields=id,keepForever";
    call.Request.Headers = {{"Content-Type", "application/json"}};
    call.Request.Body = keepForever ? R"({"keepForever":true})" : R"({"keepForever":false})";
    call.What = "keepForever";
    const THttpResponse response = Execute(call);
    if (response.Status == 200) return true;
    LogWarnFmt("Drive revision keepForever HTTP %d: %s", response.Status, response.Body);
    return false;
  } catch (const std::exception& e) {
    LogException("Drive revision keepForever istisnasi", &e);
    return false;
  }
}

// Deletes one revision, where 204 means done. Recover only records that an attempt lost its answer
// and returns false, so Execute keeps its usual handling. A later 404 is then read as the lost
// attempt having already deleted the revision.
bool TGoogleDrive::DeleteFileRevision(const std::string& fileID, const std::string& revisionID) {
  if (Trim(fileID).empty() || Trim(revisionID).empty()) return false;
  try {
    TDriveCall call;
    call.Request.Method = "DELETE";
    call.Request.Url = FApiUrl + "/drive/v3/files/" + PathSegment(fileID) + "/revisions/" +
                       PathSegment(revisionID);
    call.What = "revision silme";
    bool lostOnce = false;
    call.Recover = [&](THttpResponse&) {
      lostOnce = true;
      return false;
    };
    const THttpResponse response = Execute(call);
    // A 404 counts as success only after a lost attempt; on an otherwise clean call it is still a
    // failure.
    if (response.Status == 204 || (lostOnce && response.Status == 404)) return true;
    LogWarnFmt("Drive revision silme HTTP %d: %s", response.Status, response.Body);
    return false;
  } catch (const std::exception& e) {
    LogException("Drive revision silme istisnasi: " + fileID, &e);
    return false;
  }
}

}  // namespace brevanto
