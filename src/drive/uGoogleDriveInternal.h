#pragma once

// Helpers shared by the source files of uGoogleDrive; not part of its interface.

#include <filesystem>
#include <string>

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
// The text of a small file (an error answer written into a ".part" file); empty when it is
// larger than 64 KiB or unreadable.
[[nodiscard]] std::string SmallFileText(const std::filesystem::path& file);

}  // namespace brevanto::drive_internal
