#pragma once
// SMTP settings of the backup reports: the dealer's or the administrators' node of the directory,
// else the built-in settings of the Endpoints section.

#include <string>
#include <string_view>

#include "directory/uDirectoryContext.h"

namespace brevanto {

inline constexpr std::string_view kMailSettingsDealerNode = "MailSettings/Bayiler/";
inline constexpr std::string_view kMailSettingsAdminNode = "MailSettings/Admin";
inline constexpr std::string_view kDefaultMailFromName = "Kora Cloud Backup";
inline constexpr std::chrono::seconds kMailSettingsCacheWindow{120};

struct TRemoteMailSettings {
  bool Enabled = false;
  std::string Host;
  int Port = 0;
  bool UseSsl = false;
  std::string UserName;
  std::string Password;
  std::string FromAddress;
  std::string FromName;
  std::string DefaultToAddresses;
  bool PopBeforeSmtp = false;
  std::string Pop3Host;
  int Pop3Port = 0;
};

// Trimmed; "#", "$", ".", "/", "[", "\", "]" and white space become "_"; "hesap" when empty.
[[nodiscard]] std::string SanitizeMailKey(std::string_view text);
// Enabled, a host, a port above 0 and a sender address.
[[nodiscard]] bool IsValidMailSettings(const TRemoteMailSettings& settings);
// The built-in settings: the Endpoints section's mail host and mailbox.
[[nodiscard]] TRemoteMailSettings BuiltInMailSettings(const TEndpoints& endpoints);

// True when the node exists and is a JSON object (usable or not). Raises EBrevantoError for a
// member of the wrong JSON kind and for network or server errors; a refused directory sign-in is
// logged and gives false.
[[nodiscard]] bool ReadMailSettings(std::string_view path, TRemoteMailSettings& settings,
                                    TDirectoryContext& context = TDirectoryContext::Default());
// Usable settings of the dealer ("bayi:" + dealer login) or of the administrators ("admin");
// the lookup, found or not, is kept for 120 seconds. Never raises.
[[nodiscard]] bool LoadRemoteMailSettings(
    TRemoteMailSettings& settings, std::string& source,
    TDirectoryContext& context = TDirectoryContext::Default());
// The settings to send with: the directory's when found, else the built-in ones.
[[nodiscard]] TRemoteMailSettings GetEffectiveMailSettings(
    TDirectoryContext& context = TDirectoryContext::Default());

}  // namespace brevanto
