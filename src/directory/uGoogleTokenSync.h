#pragma once

#include <string>

#include "directory/uDirectoryContext.h"

namespace brevanto {

// Copies the default Drive account tokens of the signed-in customer into the local token cache
// ("syc.dat"), with the account's OAuth client when it has one. A customer without a usable link
// gets the local cache deleted (true, with a WARN line), so that Drive work reports missing
// tokens instead of working on a stale account. A saved sign-in whose password is not the
// account's, or a directory that cannot be read, fails and leaves the local cache alone.
[[nodiscard]] bool SyncCentralGoogleToken(
    std::string& error, TDirectoryContext& context = TDirectoryContext::Default());

}  // namespace brevanto
