#pragma once

// Appending to a file that several processes write at the same time (the log of the desktop
// program and the service).
//
// Every call opens the file for appending with sharing allowed, writes the bytes with ONE write
// call and closes the file again, so lines of different processes never interleave inside a
// line and no writer shuts another out. A short write (full disk, signal) writes the rest with
// further calls; only then can another writer's bytes come between.
//
// A missing file is created with `prefixIfCreated` (the UTF-8 byte-order mark) already in it: the
// prefix goes into a private temporary file in the same folder, which is then put in place under
// the final name without replacing anything (POSIX link(), Windows MoveFileExW without
// replace). When another process created the file first, this one simply appends. So a new file
// starts with its prefix even when two processes create it at the same moment.
//
// POSIX: a created file gets mode 0660 whatever the umask, so the service account and the
// desktop user, who share the group of the configuration folder, can both append; other
// accounts may neither write (no forged lines) nor read (the log names customers' databases and
// folders). A symbolic link under the file name is not followed.
//
// Windows: FILE_APPEND_DATA with FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, so
// other writers, readers and a rename of the file (rotation) all go on while it is open.
//
// Never throws.

#include <filesystem>
#include <string_view>

namespace brevanto {

// True when all bytes were written. False when the file (or, for a new file, the folder) could
// not be opened or written; nothing or only part of the bytes may then be in the file.
[[nodiscard]] bool AppendToSharedFile(const std::filesystem::path& file, std::string_view bytes,
                                      std::string_view prefixIfCreated) noexcept;

}  // namespace brevanto
