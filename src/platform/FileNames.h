#pragma once

// How the local file system tells names apart. A folder backup mirrors names to Drive, where
// names are just text: two local files must stay two Drive files exactly when the local file
// system keeps them apart.

namespace brevanto {

// True when names that differ only in letter case name the same file (Windows, as NTFS is
// normally set up); false on POSIX, where "a.txt" and "A.txt" are two files.
[[nodiscard]] bool LocalFileNamesIgnoreCase() noexcept;

}  // namespace brevanto
