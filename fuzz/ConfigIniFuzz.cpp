// Feeds arbitrary bytes to config.ini as both programs read it: the line scanner, the start-up
// pass that protects plain settings in place, and every typed getter. The file may hold
// anything, the reading never crashes, and protecting a plain setting never changes what it
// reads as, nor what any other setting reads as.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "common/Errors.h"
#include "common/Ini.h"
#include "common/Strings.h"
#include "foundation/uAppConfig.h"
#include "foundation/uSecureString.h"

namespace {

using namespace brevanto;

struct TKey {
  std::string_view Section;
  std::string_view Key;
};

// Every key the programs read; the protection pass covers all but the Endpoints addresses and
// the mail host.
constexpr std::array<TKey, 25> kKeys{{
    {"Google", "ClientID"},
    {"Google", "ClientSecret"},
    {"Google", "RootFolderID"},
    {"Google", "AuthPort"},
    {"MSSQLBackup", "Enabled"},
    {"MSSQLBackup", "Server"},
    {"MSSQLBackup", "UserName"},
    {"MSSQLBackup", "Password"},
    {"MSSQLBackup", "BackupOutputDir"},
    {"FirebirdBackup", "Enabled"},
    {"FirebirdBackup", "Server"},
    {"FirebirdBackup", "Port"},
    {"FirebirdBackup", "UserName"},
    {"FirebirdBackup", "Password"},
    {"FirebirdBackup", "GBackPath"},
    {"FirebirdBackup", "BackupOutputDir"},
    {"Endpoints", "GoogleOAuthURL"},
    {"Endpoints", "GoogleApiURL"},
    {"Endpoints", "IdentityToolkitURL"},
    {"Endpoints", "DirectoryURL"},
    {"Endpoints", "DirectoryApiKey"},
    {"Endpoints", "DirectoryEmail"},
    {"Endpoints", "DirectoryPassword"},
    {"Endpoints", "MailHost"},
    {"Endpoints", "MailUser"},
}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path dir = fuzz::ScratchFolder() / "config";
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::filesystem::create_directories(dir);
  fuzz::WriteBytes(dir / "config.ini", text);

  // What each setting means before the start-up pass touches the file.
  std::array<std::string, kKeys.size()> before;
  for (size_t i = 0; i < kKeys.size(); ++i) {
    const std::string raw = FindIniValue(text, kKeys[i].Section, kKeys[i].Key);
    std::string plain;
    before[i] = TryUnprotectString(raw, plain) ? plain : std::string("\x01unreadable");
  }

  try {
    const TAppConfig config(dir, {});
    for (size_t i = 0; i < kKeys.size(); ++i) {
      if (before[i] == "\x01unreadable") continue;
      const std::string after = config.ReadSetting(kKeys[i].Section, kKeys[i].Key, "");
      if (after != before[i]) std::abort();
    }
    (void)config.GetClientID();
    (void)config.GetClientSecret();
    (void)config.GetRootFolderID();
    (void)config.GetAuthPort();
    (void)config.GetMSSQLBackupConfig();
    (void)config.GetFirebirdBackupConfig();
    (void)config.GetEndpoints();
  } catch (const EBrevantoError&) {
    // A file that cannot be rewritten is a documented refusal.
  }
  return 0;
}
