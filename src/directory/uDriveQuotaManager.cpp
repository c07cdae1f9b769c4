/*
 * Decides whether an upload fits in the storage left to the signed-in customer. ReadAccountStorage
 * fills TAccountStorageInfo from one of two sources. When the signed-in account's directory record
 * has a positive StorageQuotaMB, the limit is that quota in bytes and the used size is the
 * measured size of the account folder. Otherwise both figures come from the Drive's own storage
 * quota. EvaluateUploadCapacity compares used plus required against the limit and builds the
 * refusal text with FormatQuotaSize, and CheckUploadCapacity chains the two for one upload.
 */
#include "directory/uDriveQuotaManager.h"

#include <clocale>
#include <limits>

#include "common/Format.h"
#include "directory/uAccountDriveContext.h"
#include "directory/uFirebaseAccountStore.h"
#include "drive/uGoogleDrive.h"

namespace brevanto {
namespace {

constexpr std::int64_t kMiB = 1048576;
// The one error text for both sources of figures when they cannot be read.
constexpr std::string_view kQuotaUnreadable = "Drive kota bilgisi okunamadi.";

}  // namespace

// Picks the largest 1024-based unit not above the size and prints two decimals. For example,
// 1572864 bytes divided by 1048576 gives "1.50 MB", and then the dot becomes the requested
// separator.
std::string FormatQuotaSize(std::int64_t bytes, char decimalSeparator) {
  struct TUnit {
    std::int64_t Size;
    const char* Name;
  };
  constexpr TUnit kUnits[] = {
      {1099511627776LL, "TB"}, {1073741824LL, "GB"}, {1048576LL, "MB"}, {1024LL, "KB"}};
  for (const auto& unit : kUnits) {
    if (bytes >= unit.Size) {
      std::string text = Format("%.2f %s", static_cast<double>(bytes) / unit.Size, unit.Name);
      // No unit name holds a dot, so only a decimal point can be swapped here.
      for (char& c : text) {
        if (c == '.') c = decimalSeparator;
      }
      return text;
    }
  }
  // Sizes below 1024 bytes, including zero and negative ones, are printed as whole bytes.
  return Format("%d B", bytes);
}

std::string FormatQuotaSize(std::int64_t bytes) {
  // Reads the C library's current decimal point; when the locale gives none, '.' is used.
  const std::lconv* numeric = std::localeconv();
  const char separator =
      numeric != nullptr && numeric->decimal_point != nullptr && numeric->decimal_point[0] != '\0'
          ? numeric->decimal_point[0]
          : '.';
  return FormatQuotaSize(bytes, separator);
}

bool ReadAccountStorage(TGoogleDrive& drive, std::string_view rootFolderId,
                        TAccountStorageInfo& info, std::string& error, TDirectoryContext& context) {
  // Outputs are reset first, so a false return leaves no figures from an earlier call.
  info = {};
  error.clear();
  TFirebaseManagedAccount account;
  if (!GetSignedInAccount(account, error, context)) return false;
  if (account.StorageQuotaMB > 0) {
    info.UsesAccountQuota = true;
    // A quota beyond 8 EiB is no limit anyone reaches; keep it from overflowing.
    info.LimitBytes = account.StorageQuotaMB > std::numeric_limits<std::int64_t>::max() / kMiB
                          ? std::numeric_limits<std::int64_t>::max()
                          : account.StorageQuotaMB * kMiB;
    // The folder to measure comes from EnsureAccountRootFolder; when that fails, the error is the
    // one it set.
    std::string folderId;
    if (!EnsureAccountRootFolder(drive, rootFolderId, folderId, error, context)) return false;
    // A failed listing must not read as a smaller folder and let the upload through.
    std::int64_t used = 0;
    if (!drive.TryGetFolderSize(folderId, used)) {
      // info is cleared again so the limit set above is not left standing with a zero used size.
      info = {};
      error = std::string(kQuotaUnreadable);
      return false;
    }
    info.UsedBytes = used;
    return true;
  }
  TDriveStorageQuota quota;
  // Without an account quota, UsesAccountQuota stays false, and this selects the Drive wording in
  // EvaluateUploadCapacity.
  if (!drive.GetStorageQuota(quota)) {
    error = std::string(kQuotaUnreadable);
    return false;
  }
  info.LimitBytes = quota.LimitBytes;
  info.UsedBytes = quota.UsedBytes;
  return true;
}

bool EvaluateUploadCapacity(const TAccountStorageInfo& info, std::int64_t requiredBytes,
                            std::string& error) {
  error.clear();
  // Nothing to add, or a limit of zero or below (treated as no limit), passes at once.
  if (requiredBytes <= 0 || info.LimitBytes <= 0) return true;
  // used + required > limit, without overflowing.
  const bool exceeds =
      info.UsedBytes > info.LimitBytes || requiredBytes > info.LimitBytes - info.UsedBytes;
  // For example, a limit of 100, used 90 and required 20 exceed it, since 20 > 100 - 90. The
  // subtraction runs only when used does not pass the limit, so it cannot go below zero.
  if (!exceeds) return true;
  const char* pattern =
      info.UsesAccountQuota
          ? "Disk alani yetersiz. Hesap kotasi asiliyor. Kullanilan: %s, Limit: %s, Gerekli ek "
            "alan: %s."
          : "Disk alani yetersiz. Google Drive kapasitesi yetersiz. Kullanilan: %s, Limit: %s, "
            "Gerekli ek alan: %s.";
  error = Format(pattern, FormatQuotaSize(info.UsedBytes), FormatQuotaSize(info.LimitBytes),
                 FormatQuotaSize(requiredBytes));
  return false;
}

bool CheckUploadCapacity(TGoogleDrive& drive, std::string_view rootFolderId, std::string& error,
                         std::int64_t requiredBytes, TDirectoryContext& context) {
  error.clear();
  // Tested before any read, so a zero-size upload needs no sign-in lookup or Drive request.
  if (requiredBytes <= 0) return true;
  TAccountStorageInfo info;
  if (!ReadAccountStorage(drive, rootFolderId, info, error, context)) return false;
  return EvaluateUploadCapacity(info, requiredBytes, error);
}

}  // namespace brevanto
