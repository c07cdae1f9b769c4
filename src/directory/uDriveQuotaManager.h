#pragma once
// The quota guard of uploads: the account's own quota from the directory, measured as the size
// of the account folder, or else the capacity of the Drive itself.

#include <cstdint>
#include <string>
#include <string_view>

#include "directory/uDirectoryContext.h"

namespace brevanto {

class TGoogleDrive;

struct TAccountStorageInfo {
  bool UsesAccountQuota = false;  // the account has a quota (StorageQuotaMB > 0)
  std::int64_t LimitBytes = 0;    // 0 = no limit
  std::int64_t UsedBytes = 0;
};

// With an account quota the whole account folder tree is listed on every call (one request per
// folder and page); nothing is cached between calls.
[[nodiscard]] bool ReadAccountStorage(TGoogleDrive& drive, std::string_view rootFolderId,
                                      TAccountStorageInfo& info, std::string& error,
                                      TDirectoryContext& context = TDirectoryContext::Default());

// True when `requiredBytes` more fit; a required size of 0 or less passes without a request, and
// figures that cannot be read refuse the upload.
[[nodiscard]] bool CheckUploadCapacity(TGoogleDrive& drive, std::string_view rootFolderId,
                                       std::string& error, std::int64_t requiredBytes,
                                       TDirectoryContext& context = TDirectoryContext::Default());

// The decision of CheckUploadCapacity on figures read before: true when `requiredBytes` more fit
// (a required size of 0 or less always does), else false with the capacity text. Lets a caller
// that sends many files read the figures once and count its own uploads on top.
[[nodiscard]] bool EvaluateUploadCapacity(const TAccountStorageInfo& info,
                                          std::int64_t requiredBytes, std::string& error);

// "1023 B", "1.00 KB", "99.00 MB", "1.50 GB", "2.00 TB" with the locale's decimal separator
// (the C library's LC_NUMERIC).
[[nodiscard]] std::string FormatQuotaSize(std::int64_t bytes);
[[nodiscard]] std::string FormatQuotaSize(std::int64_t bytes, char decimalSeparator);

}  // namespace brevanto
