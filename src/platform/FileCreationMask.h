#pragma once

// The file-creation rights of both programs.
//
// On Linux the service runs as root and the desktop program (and brevanto-cli) as a person's
// account; both are members of the group "brevanto", which owns the configuration folder
// (setgid, so everything created in it belongs to that group). Each program must create its
// files and folders so that the other can read and replace them: the main() of every program
// calls UseSharedFileCreationMask() first thing, before any thread starts or file is created.
//
// POSIX: umask 007 (files 0660, folders 0770; nothing for other accounts).
// Windows: nothing to do: files inherit the ACL of the configuration folder, which the installer
// sets; there is no creation mask.

namespace brevanto {

// Group name of the installed machine; named in messages that ask the administrator for access.
inline constexpr const char* kSharedGroupName = "brevanto";

void UseSharedFileCreationMask() noexcept;

}  // namespace brevanto
