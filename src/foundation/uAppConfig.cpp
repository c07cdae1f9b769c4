#include "foundation/uAppConfig.h"

#include <array>
#include <memory>
#include <mutex>

#include "common/Errors.h"
#include "common/Files.h"
#include "common/Strings.h"
#include "foundation/IniFile.h"
#include "foundation/uSecureString.h"
#include "platform/Environment.h"

// A deployment registers its own OAuth client and passes it at build time; the values below are
// well-formed stand-ins (72 and 35 characters) that the local emulator accepts.
#ifndef BREVANTO_GOOGLE_CLIENT_ID
#define BREVANTO_GOOGLE_CLIENT_ID \
  "000000000000-brevantodesktopclient00000000000.apps.googleusercontent.com"
#endif
#ifndef BREVANTO_GOOGLE_CLIENT_SECRET
#define BREVANTO_GOOGLE_CLIENT_SECRET "GOCSPX-brevantoDesktopClient0000000"
#endif

namespace brevanto {
namespace {

constexpr std::string_view kGoogle = "Google";
constexpr std::string_view kMSSQL = "MSSQLBackup";
constexpr std::string_view kFirebird = "FirebirdBackup";
constexpr std::string_view kEndpoints = "Endpoints";

struct TSettingKey {
  std::string_view Section;
  std::string_view Key;
};

// Protected at every start when found in plain text. The Endpoints secrets join the documented
// keys so that a hand-edited deployment file does not keep them readable.
constexpr std::array<TSettingKey, 21> kProtectedKeys{{
    {kGoogle, "ClientID"},
    {kGoogle, "ClientSecret"},
    {kGoogle, "RootFolderID"},
    {kGoogle, "AuthPort"},
    {kMSSQL, "Enabled"},
    {kMSSQL, "Server"},
    {kMSSQL, "UserName"},
    {kMSSQL, "Password"},
    {kMSSQL, "BackupOutputDir"},
    {kFirebird, "Enabled"},
    {kFirebird, "Server"},
    {kFirebird, "Port"},
    {kFirebird, "UserName"},
    {kFirebird, "Password"},
    {kFirebird, "GBackPath"},
    {kFirebird, "BackupOutputDir"},
    {kEndpoints, "DirectoryApiKey"},
    {kEndpoints, "DirectoryEmail"},
    {kEndpoints, "DirectoryPassword"},
    {kEndpoints, "MailUser"},
    {kEndpoints, "MailPassword"},
}};

constexpr std::array<std::string_view, 8> kLegacyFiles{
    "config.ini",       "projects.json",     "versions.json", "brevanto.db",
    "backupplans.json", "planactivity.json", "log.txt",       "log.old.txt"};

bool DirectoryExists(const std::filesystem::path& dir) {
  std::error_code ec;
  return std::filesystem::is_directory(dir, ec);
}

void TryCreateDirectory(const std::filesystem::path& dir) {
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
}

std::mutex gInstanceMutex;
std::unique_ptr<TAppConfig> gInstance;

// The plain value of a key in the given text of the file; the default when empty or when it
// cannot be unprotected.
std::string SettingFromText(const std::string& text, std::string_view section, std::string_view key,
                            std::string_view defaultValue) {
  const std::string raw = FindIniValue(text, section, key);
  if (raw.empty()) return std::string(defaultValue);
  std::string plain;
  if (TryUnprotectString(raw, plain)) return plain;
  // A wrapped value followed by an empty key line ("BackupOutputDir=") reads that line as its
  // Base64 padding; without it the value may be whole.
  const std::string unpadded =
      FindIniValue(text, section, key, TIniContinuation::WithoutBase64Padding);
  if (unpadded != raw && TryUnprotectString(unpadded, plain)) return plain;
  return std::string(defaultValue);
}

int IntegerFromText(const std::string& text, std::string_view section, std::string_view key,
                    int defaultValue) {
  // Blanks around the number are how people type "Port= 3051"; the number still counts.
  int value = 0;
  return TryParseInt(Trim(SettingFromText(text, section, key, "")), value) ? value : defaultValue;
}

bool BooleanFromText(const std::string& text, std::string_view section, std::string_view key,
                     bool defaultValue) {
  const std::string value = SettingFromText(text, section, key, "");
  if (value.empty()) return defaultValue;
  return SameText(value, "true") || value == "1";
}

}  // namespace

std::string_view BuiltInClientID() {
  return BREVANTO_GOOGLE_CLIENT_ID;
}
std::string_view BuiltInClientSecret() {
  return BREVANTO_GOOGLE_CLIENT_SECRET;
}

static bool IsSameFolder(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (a.empty() || b.empty()) return false;
  std::error_code ec;
  if (std::filesystem::equivalent(a, b, ec)) return true;
  // Where the system cannot tell (MinGW's library under Wine), the written forms decide; a
  // trailing separator does not make another folder.
  return (a / "").lexically_normal() == (b / "").lexically_normal();
}

std::filesystem::path ResolveConfigDir(const std::filesystem::path& programDir,
                                       const std::filesystem::path& programDataDir,
                                       const std::filesystem::path& appDataDir,
                                       const std::filesystem::path& installedProgramDir,
                                       const std::filesystem::path& machineConfigDir) {
  const std::string overrideDir = GetEnvironmentValue("BREVANTO_CONFIG_DIR");
  if (!overrideDir.empty()) {
    const std::filesystem::path dir = Utf8ToPath(overrideDir);
    TryCreateDirectory(dir);
    return dir;
  }
  // Whether or not it exists: a missing folder made later inside the setgid machine folder
  // (under umask 007) gets the group and mode the other program needs.
  if (!machineConfigDir.empty() && IsSameFolder(programDir, installedProgramDir))
    return machineConfigDir;
  std::filesystem::path dir = programDir / "config";
  if (!DirectoryExists(dir)) TryCreateDirectory(dir);
  if (DirectoryExists(dir)) return dir;
  dir = programDataDir.empty() ? appDataDir / "Brevanto" : programDataDir / "Brevanto";
  TryCreateDirectory(dir);
  return dir;
}

std::filesystem::path TAppConfig::DefaultLegacyDir() {
  return GetAppDataDir() / "Brevanto";
}

TAppConfig& TAppConfig::Instance() {
  std::lock_guard lock(gInstanceMutex);
  if (!gInstance) {
    const std::filesystem::path dir =
        ResolveConfigDir(GetProgramFilePath().parent_path(), GetProgramDataDir(), GetAppDataDir(),
                         GetInstalledProgramDir(), GetMachineConfigDir());
    gInstance = std::make_unique<TAppConfig>(dir);
  }
  return *gInstance;
}

TAppConfig::TAppConfig(std::filesystem::path configDir, std::filesystem::path legacyDir)
    : FConfigDir(std::move(configDir)),
      FConfigPath(FConfigDir / "config.ini"),
      FLegacyDir(std::move(legacyDir)) {
  TryCreateDirectory(FConfigDir);
  MigrateLegacyFiles();
  ProtectStoredSettings();
}

void TAppConfig::MigrateLegacyFiles() const {
  if (FLegacyDir.empty() || !DirectoryExists(FLegacyDir)) return;
  std::error_code ec;
  if (std::filesystem::equivalent(FLegacyDir, FConfigDir, ec) ||
      SameText(PathToUtf8(FLegacyDir.lexically_normal()),
               PathToUtf8(FConfigDir.lexically_normal()))) {
    return;
  }
  for (const std::string_view name : kLegacyFiles) {
    const std::filesystem::path from = FLegacyDir / name;
    const std::filesystem::path to = FConfigDir / name;
    if (!std::filesystem::exists(from, ec) || std::filesystem::exists(to, ec)) continue;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::skip_existing, ec);
    if (ec) {
      throw EFileStreamError("Dosya kopyalanamadi: " + PathToUtf8(from) + ": " + ec.message());
    }
  }
}

void TAppConfig::ProtectStoredSettings() {
  // One read finds the plain values; only those are written (each write reads the file again
  // under the shared lock, so a key the other program wrote meanwhile is kept).
  const std::string text = ReadIniText(FConfigPath);
  for (const TSettingKey& setting : kProtectedKeys) {
    const std::string raw = FindIniValue(text, setting.Section, setting.Key);
    if (raw.empty()) continue;
    // A value already protected stays as it is: rewriting it would only race with the other
    // program's writes. One that cannot be unprotected is left untouched too.
    if (IsProtectedString(raw)) continue;
    if (!Trim(raw).empty()) WriteSetting(setting.Section, setting.Key, raw);
  }
}

std::string TAppConfig::ReadRawSetting(std::string_view section, std::string_view key) const {
  return ReadIniValue(FConfigPath, section, key);
}

std::string TAppConfig::ReadSetting(std::string_view section, std::string_view key,
                                    std::string_view defaultValue) const {
  return SettingFromText(ReadIniText(FConfigPath), section, key, defaultValue);
}

void TAppConfig::WriteSetting(std::string_view section, std::string_view key,
                              std::string_view value) {
  WriteIniValue(FConfigPath, section, key, value.empty() ? std::string() : ProtectString(value));
}

int TAppConfig::ReadInteger(std::string_view section, std::string_view key,
                            int defaultValue) const {
  return IntegerFromText(ReadIniText(FConfigPath), section, key, defaultValue);
}

bool TAppConfig::ReadBoolean(std::string_view section, std::string_view key,
                             bool defaultValue) const {
  return BooleanFromText(ReadIniText(FConfigPath), section, key, defaultValue);
}

void TAppConfig::WriteBoolean(std::string_view section, std::string_view key, bool value) {
  WriteSetting(section, key, value ? "true" : "false");
}

std::filesystem::path TAppConfig::GetGoogleTokenCachePath() const {
  const std::filesystem::path path = FConfigDir / "syc.dat";
  const std::filesystem::path old = FConfigDir / "google_tokens.dat";
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) && std::filesystem::exists(old, ec)) {
    std::filesystem::rename(old, path, ec);  // a failure leaves the old file; the path stays
  }
  return path;
}

std::filesystem::path TAppConfig::GetDatabasePath() const {
  return FConfigDir / "brevanto.db";
}

std::string TAppConfig::GetClientID() const {
  return ReadSetting(kGoogle, "ClientID", BuiltInClientID());
}
std::string TAppConfig::GetClientSecret() const {
  return ReadSetting(kGoogle, "ClientSecret", BuiltInClientSecret());
}
std::string TAppConfig::GetRootFolderID() const {
  return ReadSetting(kGoogle, "RootFolderID", "");
}
int TAppConfig::GetAuthPort() const {
  return ReadInteger(kGoogle, "AuthPort", 8080);
}

// The groups below read the file once: one consistent snapshot instead of one read per key.
TMSSQLBackupConfig TAppConfig::GetMSSQLBackupConfig() const {
  const std::string text = ReadIniText(FConfigPath);
  TMSSQLBackupConfig config;
  config.Enabled = BooleanFromText(text, kMSSQL, "Enabled", false);
  config.Server = SettingFromText(text, kMSSQL, "Server", "");
  config.UserName = SettingFromText(text, kMSSQL, "UserName", "");
  config.Password = SettingFromText(text, kMSSQL, "Password", "");
  config.BackupOutputDir = Trim(SettingFromText(text, kMSSQL, "BackupOutputDir", ""));
  return config;
}

TFirebirdBackupConfig TAppConfig::GetFirebirdBackupConfig() const {
  const std::string text = ReadIniText(FConfigPath);
  TFirebirdBackupConfig config;
  config.Enabled = BooleanFromText(text, kFirebird, "Enabled", false);
  config.Server = SettingFromText(text, kFirebird, "Server", "localhost");
  config.Port = IntegerFromText(text, kFirebird, "Port", 3050);
  config.UserName = SettingFromText(text, kFirebird, "UserName", "SYSDBA");
  config.Password = SettingFromText(text, kFirebird, "Password", "");
  config.GBackPath = Trim(SettingFromText(text, kFirebird, "GBackPath", ""));
  config.BackupOutputDir = Trim(SettingFromText(text, kFirebird, "BackupOutputDir", ""));
  return config;
}

TEndpoints TAppConfig::GetEndpoints() const {
  const std::string text = ReadIniText(FConfigPath);
  const auto read = [&text](std::string_view key, std::string_view defaultValue) {
    return SettingFromText(text, kEndpoints, key, defaultValue);
  };
  TEndpoints e;
  e.GoogleOAuthURL = read("GoogleOAuthURL", "https://oauth2.googleapis.com");
  e.GoogleApiURL = read("GoogleApiURL", "https://www.googleapis.com");
  e.IdentityToolkitURL = read("IdentityToolkitURL", "https://identitytoolkit.googleapis.com");
  e.DirectoryURL = read("DirectoryURL", "");
  e.DirectoryApiKey = read("DirectoryApiKey", "");
  e.DirectoryEmail = read("DirectoryEmail", "");
  e.DirectoryPassword = read("DirectoryPassword", "");
  e.MailHost = read("MailHost", "");
  e.MailUser = read("MailUser", "");
  e.MailPassword = read("MailPassword", "");
  return e;
}

void TAppConfig::SetClientID(std::string_view value) {
  WriteSetting(kGoogle, "ClientID", value);
}
void TAppConfig::SetClientSecret(std::string_view value) {
  WriteSetting(kGoogle, "ClientSecret", value);
}
void TAppConfig::SetRootFolderID(std::string_view value) {
  WriteSetting(kGoogle, "RootFolderID", value);
}
void TAppConfig::SetAuthPort(int value) {
  WriteSetting(kGoogle, "AuthPort", std::to_string(value));
}

void TAppConfig::SetMSSQLBackupConfig(const TMSSQLBackupConfig& config) {
  WriteBoolean(kMSSQL, "Enabled", config.Enabled);
  WriteSetting(kMSSQL, "Server", config.Server);
  WriteSetting(kMSSQL, "UserName", config.UserName);
  WriteSetting(kMSSQL, "Password", config.Password);
  WriteSetting(kMSSQL, "BackupOutputDir", config.BackupOutputDir);
}

void TAppConfig::SetFirebirdBackupConfig(const TFirebirdBackupConfig& config) {
  WriteBoolean(kFirebird, "Enabled", config.Enabled);
  WriteSetting(kFirebird, "Server", config.Server);
  WriteSetting(kFirebird, "Port", std::to_string(config.Port));
  WriteSetting(kFirebird, "UserName", config.UserName);
  WriteSetting(kFirebird, "Password", config.Password);
  WriteSetting(kFirebird, "GBackPath", config.GBackPath);
  WriteSetting(kFirebird, "BackupOutputDir", config.BackupOutputDir);
}

}  // namespace brevanto
