/*
 * Derives a Drive folder name from the signed-in account and makes sure a folder of that name
 * exists below the configured root folder. GetAccountFolderName gets the account from the
 * directory context, prefers its display name over its login name and sanitizes it.
 * EnsureAccountRootFolder passes that name to the drive with the root folder, or "root", as
 * parent, and turns both exceptions and an empty folder ID into an error message.
 */
#include "directory/uAccountDriveContext.h"

#include "common/Strings.h"
#include "directory/uFirebaseAccountStore.h"
#include "drive/uGoogleDrive.h"

namespace brevanto {

std::string SanitizeAccountFolderName(std::string_view text) {
  constexpr std::string_view kForbidden = "/\\:*?\"<>|";
  std::string name = Trim(text);
  for (char& c : name) {
    // Characters are replaced in place, so the length never changes; "A/B:C" becomes "A-B-C".
    if (kForbidden.find(c) != std::string_view::npos) c = '-';
  }
  return name.empty() ? "Hesap" : name;
}

bool GetAccountFolderName(std::string& name, std::string& error, TDirectoryContext& context) {
  name.clear();
  error.clear();
  TFirebaseManagedAccount account;
  if (!GetSignedInAccount(account, error, context)) return false;
  if (!Trim(account.DisplayName).empty()) {
    name = SanitizeAccountFolderName(account.DisplayName);
  } else if (!Trim(account.LoginName).empty()) {
    name = SanitizeAccountFolderName(account.LoginName);
  } else {
    name = "Hesap";
  }
  return true;
}

bool EnsureAccountRootFolder(TGoogleDrive& drive, std::string_view rootFolderId,
                             std::string& folderId, std::string& error,
                             TDirectoryContext& context) {
  folderId.clear();
  std::string name;
  if (!GetAccountFolderName(name, error, context)) return false;
  std::string parent = Trim(rootFolderId);
  if (parent.empty()) parent = "root";
  try {
    folderId = drive.EnsureFolderPath(parent, name);
  } catch (const std::exception& e) {
    folderId.clear();
    error = std::string("Hesap ana klasoru hazirlanamadi: ") + e.what();
    return false;
  }
  // An empty ID without an exception also counts as failure, so true always comes with a non-empty
  // folderId.
  if (folderId.empty()) {
    error = "Hesap ana klasoru olusturulamadi: " + name;
    return false;
  }
  return true;
}

}  // namespace brevanto
