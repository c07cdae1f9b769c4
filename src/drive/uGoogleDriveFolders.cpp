// TGoogleDrive: folder search and creation, the folder-path cache, listings.
//
// Listings ask for compact JSON: Drive indents by default, which makes a page of a thousand
// entries a good deal longer to send and to read.

#include <exception>
#include <optional>

#include "common/Crypto.h"
#include "common/Json.h"
#include "common/Strings.h"
#include "drive/uGoogleDrive.h"
#include "drive/uGoogleDriveInternal.h"
#include "foundation/uLogger.h"

namespace brevanto {

using drive_internal::FileInfoFromJson;
using drive_internal::ReadFileListPages;
using drive_internal::ReadListPages;
using drive_internal::TFileListEntry;

// Lists every entry of a folder, or of the whole Drive when parentFolderID is empty, reading up to
// 1000 per page. Trashed entries are excluded only in the folder case, because that condition sits
// in the same q parameter. On failure, files is emptied, the error is logged and the reason is
// returned through error.
bool TGoogleDrive::ListAllPages(const std::string& parentFolderID,
                                std::vector<TDriveFileInfo>& files, std::string& error) {
  files.clear();
  std::string url = FApiUrl +
                    "/drive/v3/files?pageSize=1000&prettyPrint=false&fields=nextPageToken,"
                    "files(id,name,size,md5Checksum,mimeType,modifiedTime)";
  if (!parentFolderID.empty())
    url += "&q=" + UrlEncode("'" + EscapeDriveQueryLiteral(parentFolderID) +
                             "' in parents and trashed=false");
  const bool ok = ReadFileListPages(
      [this](const std::string& pageUrl) { return Get(pageUrl, "liste"); }, url,
      [&](std::vector<TFileListEntry>& entries) {
        for (TFileListEntry& entry : entries) files.push_back(std::move(entry.Info));
      },
      [&] { files.clear(); }, error);
  if (!ok) {
    files.clear();
    LogErrorFmt("Drive listesi alinamadi (klasor=%s): %s", parentFolderID, error);
  }
  return ok;
}

// Same as ListAllPages, but the failure is also shown to the user.
bool TGoogleDrive::TryListFiles(const std::string& parentFolderID,
                                std::vector<TDriveFileInfo>& files) {
  std::string error;
  if (ListAllPages(parentFolderID, files, error)) return true;
  NotifyUser("Liste hatası: " + error);
  return false;
}

// Lists the children of several folders with one query joined by "or", then files each entry under
// every requested folder among its parents. IDs A and B give ('A' in parents or 'B' in parents)
// and trashed=false. A blank ID returns false before any request.
bool TGoogleDrive::TryListFolders(const std::vector<std::string>& folderIDs,
                                  std::map<std::string, std::vector<TDriveFileInfo>>& byFolder) {
  byFolder.clear();
  if (folderIDs.empty()) return true;
  std::string query;
  for (const std::string& id : folderIDs) {
    if (Trim(id).empty()) return false;  // an empty ID would widen the query to everything
    query += (query.empty() ? "('" : " or '") + EscapeDriveQueryLiteral(id) + "' in parents";
    // Creates an empty vector for each requested ID, so childless folders still appear and the
    // parent lookup below recognises them.
    byFolder[id];
  }
  query += ") and trashed=false";
  const std::string url = FApiUrl +
                          "/drive/v3/files?pageSize=1000&prettyPrint=false&fields=nextPageToken,"
                          "files(id,name,size,md5Checksum,mimeType,parents)&q=" +
                          UrlEncode(query);
  // A restart empties only the vectors; the keys stay, so entries of the next pass still find
  // their folders.
  const auto clear = [&] {
    for (auto& [id, files] : byFolder) files.clear();
  };
  std::string error;
  const bool ok = ReadFileListPages(
      [this](const std::string& pageUrl) { return Get(pageUrl, "liste"); }, url,
      [&](std::vector<TFileListEntry>& entries) {
        for (TFileListEntry& entry : entries) {
          // Entries without a "parents" array cannot be placed and are skipped. An entry with
          // several requested parents is copied into each of them.
          if (!entry.HasParents) continue;
          for (const std::string& parent : entry.Parents) {
            const auto folder = byFolder.find(parent);
            if (folder != byFolder.end()) folder->second.push_back(entry.Info);
          }
        }
      },
      clear, error);
  // On failure the keys go too, leaving an empty map rather than a set of empty folders.
  if (!ok) {
    byFolder.clear();
    LogWarnFmt("Drive klasorleri birlikte listelenemedi (%d klasor): %s",
               static_cast<int>(folderIDs.size()), error);
  }
  return ok;
}

// Takes the first non-folder entry whose name matches fileName under SameText. Blank arguments or
// no match return true with an empty file; false means only that the listing failed.
bool TGoogleDrive::TryFindFileInFolder(const std::string& parentFolderID,
                                       const std::string& fileName, TDriveFileInfo& file) {
  file = TDriveFileInfo{};
  if (Trim(parentFolderID).empty() || Trim(fileName).empty()) return true;
  std::vector<TDriveFileInfo> files;
  if (!TryListFiles(parentFolderID, files)) return false;
  for (const TDriveFileInfo& entry : files) {
    if (SameText(entry.Name, fileName) && !SameText(entry.MimeType, kDriveFolderMimeType)) {
      file = entry;
      break;
    }
  }
  return true;
}

TDriveFileInfo TGoogleDrive::FindFileInFolder(const std::string& parentFolderID,
                                              const std::string& fileName) {
  TDriveFileInfo file;
  if (!TryFindFileInFolder(parentFolderID, fileName, file))
    throw EDriveListError("Drive klasoru listelenemedi, dosya aranamadi: " + fileName);
  return file;
}

// The callback takes the first item and returns false, which ends reading without error. No match
// leaves folderID empty and returns true.
bool TGoogleDrive::TryFindSubFolder(const std::string& parentFolderID,
                                    const std::string& folderName, std::string& folderID) {
  folderID.clear();
  const std::string url = FApiUrl + "/drive/v3/files?fields=nextPageToken,files(id,name)&q=" +
                          UrlEncode(BuildSubFolderQuery(parentFolderID, folderName));
  std::string error;
  const bool ok = ReadListPages(
      [this](const std::string& pageUrl) { return Get(pageUrl, "liste"); }, url, "files",
      [&](const TJson& items) {
        if (items.empty()) return true;
        folderID = FileInfoFromJson(items.front()).FileID;
        return false;
      },
      [] {}, error);
  if (!ok) {
    folderID.clear();
    LogError("FindSubFolder: " + folderName + " | " + error);
  }
  return ok;
}

std::string TGoogleDrive::FindSubFolder(const std::string& parentFolderID,
                                        const std::string& folderName) {
  std::string folderID;
  if (!TryFindSubFolder(parentFolderID, folderName, folderID))
    throw EDriveListError("Drive alt klasoru aranamadi: " + folderName);
  return folderID;
}

// Creates a folder under parentFolderID, or with no parent when that is empty, and returns its ID.
// A non-200 status, an "error" body or a body without "id" returns an empty string. Transport
// errors, and a failed lookup inside Recover, propagate as exceptions.
std::string TGoogleDrive::CreateFolder(const std::string& folderName,
                                       const std::string& parentFolderID) {
  TJson metadata = TJson::object();
  metadata["name"] = folderName;
  metadata["mimeType"] = kDriveFolderMimeType;
  if (!parentFolderID.empty()) metadata["parents"] = TJson::array({parentFolderID});

  TDriveCall call;
  call.Request.Method = "POST";
  call.Request.Url = FApiUrl + "/drive/v3/files?fields=id,name";
  call.Request.Headers = {{"Content-Type", "application/json"}};
  call.Request.Body = WriteStoredJson(metadata);
  call.What = "klasor olusturma: " + folderName;
  // Names are not unique on Drive: an attempt whose answer was lost (or that failed on the
  // server's side) may still have made the folder, and a blind repeat would make a second one.
  call.Recover = [&](THttpResponse& found) {
    std::string existing;
    if (!TryFindSubFolder(parentFolderID, folderName, existing))
      throw EDriveListError("Drive alt klasoru aranamadi: " + folderName);
    if (existing.empty()) return false;
    LogWarnFmt("Klasor onceki denemede olusmus, yeniden olusturulmadi: %s -> %s", folderName,
               existing);
    TJson record = TJson::object();
    record["id"] = existing;
    record["name"] = folderName;
    found.Status = 200;
    found.Body = WriteStoredJson(record);
    return true;
  };
  // Transport errors that outlast the retries reach the caller: EnsureFolderPath's callers
  // report them.
  const THttpResponse response = Execute(call);

  if (response.Status != 200) {
    LogErrorFmt("Klasor olusturma HTTP %d: %s", response.Status, response.Body);
    NotifyUser("Klasör oluşturma hatası (HTTP " + std::to_string(response.Status) +
               "): " + response.Body);
    return {};
  }
  const std::optional<TJson> json = TryParseJson(response.Body);
  if (json && json->is_object() && json->contains("error")) {
    LogErrorFmt("Klasor olusturma API hatasi: %s", response.Body);
    NotifyUser("Klasör oluşturma hatası: " + response.Body);
    return {};
  }
  if (!json || !json->is_object() || !json->contains("id")) return {};
  return JsonText((*json)["id"]);
}

// Drops every path entry, so later EnsureFolderPath calls search Drive again for each segment.
void TGoogleDrive::ResetFolderCache() {
  FFolderCache.clear();
}

// Walks the normalized path one segment at a time: a cached ID is reused, otherwise the current
// parent is searched, otherwise the folder is created. It returns the last folder's ID. An empty
// path returns rootFolderID, and an empty string means some segment could not be found or created.
std::string TGoogleDrive::EnsureFolderPath(const std::string& rootFolderID,
                                           const std::string& relativePath) {
  const std::string normalized = NormalizeDrivePath(relativePath);
  if (normalized.empty()) return rootFolderID;

  std::string parent = rootFolderID;
  std::string accumulated;
  for (const std::string& segment : Split(normalized, '/')) {
    if (segment.empty()) continue;
    accumulated = accumulated.empty() ? segment : accumulated + "/" + segment;
    // With root R, the path "a/b" uses the keys "R|a" and "R|a/b", so the same relative path under
    // different roots gets separate entries.
    const std::string key = rootFolderID + "|" + accumulated;
    if (const auto cached = FFolderCache.find(key); cached != FFolderCache.end()) {
      parent = cached->second;
      continue;
    }
    std::string folderID;
    if (!TryFindSubFolder(parent, segment, folderID)) {
      // Not knowing whether the folder exists is not the same as its absence: creating it now
      // could leave two folders of one name.
      LogErrorFmt("Alt klasor aranamadi, olusturulmadi: %s (parent=%s)", segment, parent);
      return {};
    }
    if (folderID.empty()) {
      LogDebugFmt("Alt klasor olusturuluyor: %s (parent=%s)", segment, parent);
      folderID = CreateFolder(segment, parent);
      if (folderID.empty()) {
        LogErrorFmt("Alt klasor olusturulamadi: %s (parent=%s)", segment, parent);
        return {};
      }
      LogDebugFmt("Alt klasor olusturuldu: %s -> %s", segment, folderID);
    }
    // Only found or created IDs reach the cache; failures return earlier, so a later call tries
    // again.
    FFolderCache[key] = folderID;
    parent = folderID;
  }
  return parent;
}

}  // namespace brevanto
