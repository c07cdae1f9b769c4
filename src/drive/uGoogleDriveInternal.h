#pragma once

// Helpers shared by the source files of uGoogleDrive; not part of its interface.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Json.h"
#include "drive/uGoogleDrive.h"

namespace brevanto::drive_internal {

// Fields of a Drive file resource; missing keys leave fields empty.
[[nodiscard]] TDriveFileInfo FileInfoFromJson(const TJson& item);
// The record of an upload answer: "id", "name", "size", "md5Checksum"; empty unless the body is
// a JSON object.
[[nodiscard]] TDriveFileInfo UploadResultFromBody(const std::string& body);
// True when the body is a JSON object carrying "error".
[[nodiscard]] bool IsErrorBody(const std::string& body);
// Decimal text (or number) as a signed 64-bit value; 0 when it is neither.
[[nodiscard]] std::int64_t Int64Of(const TJson& value);
// A path component: Drive IDs are URL-safe already, anything else is percent-encoded.
[[nodiscard]] std::string PathSegment(const std::string& id);
// Reads a listing from its first page: `url` carries no pageToken, `get` sends one request. The
// array `itemsKey` of every page ("files", "revisions"; empty when the page has none) goes to
// `onItems`, which answers false once it has found what it sought; reading also ends at a page
// without nextPageToken. A 400 to a request carrying a token means Drive refused the token: the
// listing starts again from page one, at most kDriveListRestarts times, after `onRestart`
// dropped what the abandoned pass collected. False on failure (no answer, an error status or
// body, a page without the array, a token refused once too often), `error` saying why.
[[nodiscard]] bool ReadListPages(const std::function<THttpResponse(const std::string&)>& get,
                                 const std::string& url, const std::string& itemsKey,
                                 const std::function<bool(const TJson& items)>& onItems,
                                 const std::function<void()>& onRestart, std::string& error);
// One entry of a file listing page, and the folders it lies in.
struct TFileListEntry {
  TDriveFileInfo Info;                // as FileInfoFromJson reads it; empty for a non-object
  std::vector<std::string> Parents;   // "parents", each element as JsonText gives it
  bool HasParents = false;            // "parents" was an array
};
struct TFileListPage {
  std::vector<TFileListEntry> Files;
  std::string NextPageToken;  // empty on the last page
};
// A page of a file listing ("files", "nextPageToken") read without a document tree. False, and
// an empty page, for what ReadListPages refuses: no JSON object, an "error" member, "files" that
// is no array, nesting past kMaxJsonDepth.
[[nodiscard]] bool ParseFileListPage(std::string_view body, TFileListPage& page);
// ReadListPages for file listings, each page read by ParseFileListPage; `onEntries` may move the
// entries out.
[[nodiscard]] bool ReadFileListPages(const std::function<THttpResponse(const std::string&)>& get,
                                     const std::string& url,
                                     const std::function<void(std::vector<TFileListEntry>&)>& onEntries,
                                     const std::function<void()>& onRestart, std::string& error);
// The text of a small file (an error answer written into a ".part" file); empty when it is
// larger than 64 KiB or unreadable.
[[nodiscard]] std::string SmallFileText(const std::filesystem::path& file);

}  // namespace brevanto::drive_internal
