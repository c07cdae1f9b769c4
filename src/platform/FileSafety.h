#pragma once

// Files that hold secrets (the mail script's SMTP settings) or replace program files (the
// self-update swap): created for their owner only, forced to disk before a rename makes them
// visible, and given the mode and owner of the file they replace.
//
// Failures raise EFileStreamError with the path and the system's reason.

#include <filesystem>
#include <string_view>

namespace brevanto {

// Creates the folder (and its parents) when missing and leaves it usable by the current user
// only: POSIX 0700, and an existing one must be a real folder (not a link) owned by us. Windows:
// the folder is created; the per-user temporary folder it lives in is private already.
void EnsurePrivateFolder(const std::filesystem::path& folder);

// Creates a new file with these bytes, readable and writable by its owner only (POSIX 0600 from
// the moment it exists). The name must be free: an existing file or a planted link is refused,
// never followed or overwritten.
void WritePrivateFile(const std::filesystem::path& file, std::string_view bytes);

// Forces the file's content to the disk. POSIX: fsync; Windows: FlushFileBuffers.
void SyncFileToDisk(const std::filesystem::path& file);

// Forces a folder's entries (a rename done in it) to the disk. POSIX: fsync on the folder;
// Windows: nothing (MoveFileEx with write-through covers it).
void SyncFolderToDisk(const std::filesystem::path& folder);

// Gives `target` the permission bits, owner and group of `model` (POSIX). Windows: nothing; the
// new file takes the folder's inherited access rules like the old one did.
void CopyModeAndOwner(const std::filesystem::path& model, const std::filesystem::path& target);

}  // namespace brevanto
