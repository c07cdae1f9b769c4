#pragma once

// Readable copies: a temporary copy of a file another program holds open, made by the
// CopyLockedFile script (TCloudBackupService::CreateReadableCopy, which needs the script bridge)
// and sent in place of the file. Every copy lives in a folder of its own below
// "BrevantoReadableCopies" of the private temporary folder, so two copies of files with the same
// name never meet and removing a copy never touches anything else.

#include <filesystem>
#include <string>
#include <string_view>

namespace brevanto {

// Name of the common folder of the copies (it stays when a copy is removed).
inline constexpr std::string_view kReadableCopiesFolder = "BrevantoReadableCopies";

// tempDir (empty: GetPrivateTempDir()) / "BrevantoReadableCopies" / an 11-character random
// token / the file's own name. Nothing is created.
[[nodiscard]] std::string GetReadableCopyPath(std::string_view filePath,
                                              const std::filesystem::path& tempDir = {});

// Removes the copy and then its folder when that is empty. Only a path whose folder lies directly
// in a "BrevantoReadableCopies" folder is touched: anything else (the original file a wrong
// answer could name) is left alone with a warning. Errors are logged; never raises.
void DeleteReadableCopy(std::string_view copyPath) noexcept;

}  // namespace brevanto
