#pragma once
// The signed-in customer's folder on Drive: all backups of one account live in one folder named
// after it, below the root folder configured on the machine.

#include <string>
#include <string_view>

#include "directory/uDirectoryContext.h"

namespace brevanto {

class TGoogleDrive;

// Trimmed; "/", "\", ":", "*", "?", double quote, "<", ">" and "|" become "-"; "Hesap" when
// empty. Always a single folder level.
[[nodiscard]] std::string SanitizeAccountFolderName(std::string_view text);

// The folder name of the signed-in account: its display name, else its login name, else "Hesap".
[[nodiscard]] bool GetAccountFolderName(std::string& name, std::string& error,
                                        TDirectoryContext& context = TDirectoryContext::Default());

// Finds or creates the account folder below the root folder ("root" when blank).
[[nodiscard]] bool EnsureAccountRootFolder(
    TGoogleDrive& drive, std::string_view rootFolderId, std::string& folderId, std::string& error,
    TDirectoryContext& context = TDirectoryContext::Default());

}  // namespace brevanto
