/*
 * Formats the service's uptime and patches status and plan-run fields into the customer's
 * directory node, stamping each write with UpdatedAt.
 */
#include "directory/uFirebaseServiceStatus.h"

#include "common/Format.h"
#include "common/Json.h"
#include "common/Strings.h"
#include "directory/uFirebaseAccountStore.h"

namespace brevanto {

// Whole minutes between start and now are split into days, hours and minutes. For example, 1565
// minutes are 26 hours and 5 minutes, giving "1 gun 2 saat 5 dk", and 125 minutes give "2 saat 5
// dk".
std::string FormatServiceActiveHours(TDateTime now, TDateTime start) {
  if (start <= 0 || start > now) return {};
  const long long total = MinutesBetween(now, start);
  const long long hours = total / 60;
  const long long days = hours / 24;
  const long long minutes = total % 60;
  if (days > 0) return Format("%d gun %d saat %d dk", days, hours % 24, minutes);
  return Format("%d saat %d dk", hours, minutes);
}

bool WriteServiceStatus(std::string_view login, std::string_view status, std::string& error,
                        TDateTime now, TDateTime start, TDirectoryContext& context) {
  // One stamp feeds both ServisSonBildirim and UpdatedAt, so they always match. An unusable start
  // writes an empty uptime rather than leaving the old value.
  const std::string stamp = FormatPlanDateTime(now);
  TJson fields = TJson::object();
  fields["ServisDurumu"] = Trim(status);
  fields["ServisAktifCalismaSaati"] = FormatServiceActiveHours(now, start);
  fields["ServisSonBildirim"] = stamp;
  fields["UpdatedAt"] = stamp;
  return PatchManagedAccountFields(login, fields, error, context);
}

bool WriteLastPlanExecution(std::string_view login, std::string& error, TDateTime runTime,
                            TDirectoryContext& context) {
  const std::string stamp = FormatPlanDateTime(runTime);
  TJson fields = TJson::object();
  fields["SonPlanGerceklestirmeSaati"] = stamp;
  fields["UpdatedAt"] = stamp;
  return PatchManagedAccountFields(login, fields, error, context);
}

}  // namespace brevanto
