#pragma once
// What the service and the plan runs report into the account's node of the directory.

#include <string>
#include <string_view>

#include "common/DateTime.h"
#include "directory/uDirectoryContext.h"

namespace brevanto {

// "%d gun %d saat %d dk" with days, else "%d saat %d dk"; empty when the start is 0 or later
// than now.
[[nodiscard]] std::string FormatServiceActiveHours(TDateTime now, TDateTime start);

// Merges "ServisDurumu", "ServisAktifCalismaSaati", "ServisSonBildirim" and "UpdatedAt" into the
// account's node.
[[nodiscard]] bool WriteServiceStatus(std::string_view login, std::string_view status,
                                      std::string& error, TDateTime now, TDateTime start,
                                      TDirectoryContext& context = TDirectoryContext::Default());
// Merges "SonPlanGerceklestirmeSaati" and "UpdatedAt" into the account's node.
[[nodiscard]] bool WriteLastPlanExecution(
    std::string_view login, std::string& error, TDateTime runTime,
    TDirectoryContext& context = TDirectoryContext::Default());

}  // namespace brevanto
