#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace brevanto {

struct TMSSQLBackupConfig {
  bool Enabled = false;
  std::string Server;
  std::string UserName;
  std::string Password;
  std::string BackupOutputDir;
};

struct TFirebirdBackupConfig {
  bool Enabled = false;
  std::string Server = "localhost";
  int Port = 3050;
  std::string UserName = "SYSDBA";
  std::string Password;
  std::string GBackPath;
  std::string BackupOutputDir;
};

// Cloud addresses and the built-in directory identity of this deployment ("Endpoints" section).
struct TEndpoints {
  std::string GoogleOAuthURL;
  std::string GoogleApiURL;
  std::string IdentityToolkitURL;
  std::string DirectoryURL;
  std::string DirectoryApiKey;
  std::string DirectoryEmail;
  std::string DirectoryPassword;
  std::string MailHost;
  std::string MailUser;
  std::string MailPassword;
};

// Where both programs keep their files, and the typed settings of "config.ini". Every getter
// reads the file anew, so a value the other program wrote is seen at the next call.
class TAppConfig final {
 public:
  // The process-wide configuration, created on first use. A failed construction (a legacy file
  // that cannot be copied) raises and is tried again at the next call.
  static TAppConfig& Instance();

  // A configuration bound to the given directory; Instance() uses the resolved one.
  explicit TAppConfig(std::filesystem::path configDir,
                      std::filesystem::path legacyDir = DefaultLegacyDir());

  [[nodiscard]] const std::filesystem::path& GetConfigDir() const { return FConfigDir; }
  [[nodiscard]] const std::filesystem::path& GetConfigPath() const { return FConfigPath; }
  [[nodiscard]] std::filesystem::path GetGoogleTokenCachePath() const;
  [[nodiscard]] std::filesystem::path GetDatabasePath() const;

  [[nodiscard]] std::string GetClientID() const;
  [[nodiscard]] std::string GetClientSecret() const;
  [[nodiscard]] std::string GetRootFolderID() const;
  [[nodiscard]] int GetAuthPort() const;
  [[nodiscard]] TMSSQLBackupConfig GetMSSQLBackupConfig() const;
  [[nodiscard]] TFirebirdBackupConfig GetFirebirdBackupConfig() const;
  [[nodiscard]] TEndpoints GetEndpoints() const;

  void SetClientID(std::string_view value);
  void SetClientSecret(std::string_view value);
  void SetRootFolderID(std::string_view value);
  void SetAuthPort(int value);
  void SetMSSQLBackupConfig(const TMSSQLBackupConfig& config);
  void SetFirebirdBackupConfig(const TFirebirdBackupConfig& config);
  // Every write reaches the file at once; kept for callers that flush explicitly.
  void Save() {}

  // Stored text of a key as it stands in the file (protected or plain).
  [[nodiscard]] std::string ReadRawSetting(std::string_view section, std::string_view key) const;
  // Plain value; the default when empty or when it cannot be unprotected.
  [[nodiscard]] std::string ReadSetting(std::string_view section, std::string_view key,
                                        std::string_view defaultValue) const;
  // Protects a non-empty value and writes it; an empty value is written empty.
  void WriteSetting(std::string_view section, std::string_view key, std::string_view value);

  [[nodiscard]] static std::filesystem::path DefaultLegacyDir();

 private:
  [[nodiscard]] int ReadInteger(std::string_view section, std::string_view key,
                                int defaultValue) const;
  [[nodiscard]] bool ReadBoolean(std::string_view section, std::string_view key,
                                 bool defaultValue) const;
  void WriteBoolean(std::string_view section, std::string_view key, bool value);
  void MigrateLegacyFiles() const;
  void ProtectStoredSettings();

  std::filesystem::path FConfigDir;
  std::filesystem::path FConfigPath;
  std::filesystem::path FLegacyDir;
};

// The configuration directory:
// 1. BREVANTO_CONFIG_DIR when set;
// 2. the machine configuration folder when the program runs from the installed program folder
//    (Linux: /usr/lib/brevanto -> /var/lib/brevanto/config), whoever runs it, whether or not the
//    folder exists: the service (root) and the desktop program of a member of the group
//    "brevanto" must meet in one folder, so there is no fallback, least of all to a per-user one;
// 3. "config" beside the program when it exists or can be created;
// 4. "Brevanto" in the machine-wide data folder;
// 5. "Brevanto" in the user's application data folder, used even when it cannot be created.
// An empty installedProgramDir or machineConfigDir (Windows, tests) skips step 2.
[[nodiscard]] std::filesystem::path ResolveConfigDir(
    const std::filesystem::path& programDir, const std::filesystem::path& programDataDir,
    const std::filesystem::path& appDataDir, const std::filesystem::path& installedProgramDir = {},
    const std::filesystem::path& machineConfigDir = {});

// Built-in OAuth client of an installed application (overridable at build time).
[[nodiscard]] std::string_view BuiltInClientID();
[[nodiscard]] std::string_view BuiltInClientSecret();

}  // namespace brevanto
