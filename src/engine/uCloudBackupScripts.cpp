// The bridge to the outside scripts: where they are, how they are started, and the exchange of
// the configuration, payload and result files.
//
// The three files live in a folder only this user can enter (0700), are themselves 0600 (the
// configuration holds the SQL Server password in plain text) and are deleted when the call ends,
// whatever way it ends. A file that cannot be deleted is logged and left: cleanup never raises,
// since it runs while an exception may already be passing.

#include <fstream>
#include <system_error>
#include <utility>

#include "common/Crypto.h"
#include "common/Errors.h"
#include "common/Files.h"
#include "common/Format.h"
#include "common/Strings.h"
#include "engine/uCloudBackup.h"
#include "engine/uEngineErrors.h"
#include "foundation/uLogger.h"
#include "platform/Environment.h"
#include "platform/ProcessRunner.h"

namespace brevanto {
namespace {

// Deletes the exchange files of one call when it ends.
class TExchangeFiles final {
 public:
  TExchangeFiles() = default;
  // Copying is deleted so that only one object owns the list; a copy would delete the files while
  // the original call still uses them.
  TExchangeFiles(const TExchangeFiles&) = delete;
  TExchangeFiles& operator=(const TExchangeFiles&) = delete;
  // Removes each registered path with the error_code overload, so the destructor never throws. A
  // path that was never created, such as a result file the script did not write, is simply not
  // found and is not logged.
  ~TExchangeFiles() {
    for (const auto& file : FFiles) {
      std::error_code ec;
      std::filesystem::remove(file, ec);
      if (ec) {
        LogWarnFmt("Script gecici dosyasi silinemedi: %s (%s)", PathToUtf8(file), ec.message());
      }
    }
  }
  // The path is recorded before anything is created at it, so cleanup covers it even if a later
  // write throws.
  std::filesystem::path Add(std::filesystem::path file) {
    FFiles.push_back(file);
    return file;
  }

 private:
  std::vector<std::filesystem::path> FFiles;
};

// The folder itself: made when missing, never removed; only this user may enter it.
std::filesystem::path PrepareExchangeFolder(const std::filesystem::path& tempDir,
                                            std::string_view name) {
  // create_directories does nothing when the folder exists and throws on failure.
  const std::filesystem::path folder = tempDir / std::string(name);
  std::filesystem::create_directories(folder);
  // Runs on every call with replace, so a folder left with wider rights is narrowed back to
  // owner-only before any file is written into it.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  return folder;
}

// Created empty, narrowed to the owner, then filled: the text never sits in a wider file.
void WritePrivateFile(const std::filesystem::path& file, std::string_view bytes) {
  {
    // The inner scope closes this stream before the permission change, so the file exists and is
    // empty when it is narrowed.
    std::ofstream create(file, std::ios::binary | std::ios::trunc);
    if (!create) throw EFileStreamError("Script dosyasi olusturulamadi: " + PathToUtf8(file));
  }
  // Replace sets exactly owner read and write and drops any group or other bits the umask allowed.
  std::filesystem::permissions(
      file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
      std::filesystem::perm_options::replace);
  // Reopens and truncates again, then writes the whole buffer in one call.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // The stream is checked after close, so both write and flush failures are reported.
  if (!out) throw EFileStreamError("Script dosyasi yazilamadi: " + PathToUtf8(file));
}

// A UTF-8 BOM followed by the stored JSON text; the default "{}" payload below is written without
// it.
std::string StoredForm(const TJson& value) {
  return std::string(kUtf8Bom) + WriteStoredJson(value);
}

// `success` as the scripts write it: JSON true or the text "true" in any case.
bool IsSuccess(const TJson& result) {
  const auto it = result.find("success");
  // A missing key counts as failure.
  return it != result.end() && SameText(JsonText(*it), "true");
}

std::string TextOf(const TJson& result, std::string_view name) {
  const auto it = result.find(std::string(name));
  // An absent key and an empty value both give an empty string.
  return it == result.end() ? std::string() : JsonText(*it);
}

// "12 saat", "2 dakika", "90 saniye".
std::string BoundText(std::chrono::milliseconds bound) {
  // Truncates to whole seconds, then uses the largest unit that divides evenly. For 7200000 ms,
  // 7200 s gives "2 saat"; 5400 s is not a multiple of 3600 but is of 60, giving "90 dakika"; 1500
  // ms gives "1 saniye". Zero fails the seconds > 0 guards and gives "0 saniye".
  const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(bound).count();
  if (seconds > 0 && seconds % 3600 == 0) return std::to_string(seconds / 3600) + " saat";
  if (seconds > 0 && seconds % 60 == 0) return std::to_string(seconds / 60) + " dakika";
  return std::to_string(seconds) + " saniye";
}

}  // namespace

std::filesystem::path TCloudBackupService::GetScriptDir() const {
  // A configured folder wins; otherwise the "sql" folder beside the program file is used.
  if (!FOptions.FScriptDir.empty()) return FOptions.FScriptDir;
  return GetProgramFilePath().parent_path() / "sql";
}

std::filesystem::path TCloudBackupService::GetSqlScriptPath() const {
#ifdef _WIN32
  const std::filesystem::path path = GetScriptDir() / "BackupDatabase.ps1";
#else
  const std::filesystem::path path = GetScriptDir() / "BackupDatabase.sh";
#endif
  std::error_code ec;
  // A filesystem error while checking counts as not found, and the call throws.
  if (!std::filesystem::is_regular_file(path, ec))
    throw EBrevantoError("SQL backup script dosyasi bulunamadi: " + PathToUtf8(path));
  return path;
}

std::filesystem::path TCloudBackupService::GetFirebirdScriptPath() const {
#ifdef _WIN32
  const std::filesystem::path path = GetScriptDir() / "BackupFirebird.ps1";
#else
  const std::filesystem::path path = GetScriptDir() / "BackupFirebird.sh";
#endif
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec))
    throw EBrevantoError("Firebird backup script dosyasi bulunamadi: " + PathToUtf8(path));
  return path;
}

std::filesystem::path TCloudBackupService::GetPowerShellPath() {
  // When WINDIR is empty or the file is not there, the bare name is returned and left to the
  // process search path.
  const std::string windir = GetEnvironmentValue("WINDIR");
  if (!windir.empty()) {
    const std::filesystem::path path =
        Utf8ToPath(windir) / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe";
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) return path;
  }
  return "powershell.exe";
}

TJson TCloudBackupService::BuildSqlConfigJson() const {
  TJson config = TJson::object();
  config["server"] = FConfig.Server;
  config["userName"] = FConfig.UserName;
  config["password"] = FConfig.Password;
  // Only the output folder is trimmed; server, user name and password go to the script exactly as
  // stored.
  config["backupOutputDir"] = Trim(FConfig.BackupOutputDir);
  return config;
}

TJson TCloudBackupService::BuildFirebirdConfigJson() const {
  TJson config = TJson::object();
  config["server"] = FFirebirdConfig.Server;
  config["port"] = FFirebirdConfig.Port;
  config["userName"] = FFirebirdConfig.UserName;
  config["password"] = FFirebirdConfig.Password;
  config["gbackPath"] = FFirebirdConfig.GBackPath;
  config["backupOutputDir"] = Trim(FFirebirdConfig.BackupOutputDir);
  return config;
}

TJson TCloudBackupService::ExecuteScript(const std::filesystem::path& scriptPath,
                                         const TJson& config, const TJson* payload,
                                         std::string_view mode, const TScriptTexts& texts) {
  // An empty configured temp folder means the private temp folder is used.
  const std::filesystem::path tempDir =
      FOptions.FTempDir.empty() ? GetPrivateTempDir() : FOptions.FTempDir;
  const std::filesystem::path folder = PrepareExchangeFolder(tempDir, texts.ExchangeFolder);
  // The random token keeps the three file names unique per call, so calls sharing one exchange
  // folder do not overwrite each other's files.
  const std::string token = RandomToken(kScriptTokenLength, kScriptTokenAlphabet);

  // Every file is known to the cleanup before the first byte is written.
  TExchangeFiles files;
  const auto configPath = files.Add(folder / ("config_" + token + ".json"));
  const auto payloadPath = files.Add(folder / ("payload_" + token + ".json"));
  const auto resultPath = files.Add(folder / ("result_" + token + ".json"));

  WritePrivateFile(configPath, StoredForm(config));
  // With no payload the script still receives a payload file, holding an empty object.
  WritePrivateFile(payloadPath, payload != nullptr ? StoredForm(*payload) : std::string("{}"));

  TProcessRequest request;
  std::vector<std::string> arguments;
#ifdef _WIN32
  request.Program = GetPowerShellPath();
  arguments = {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", PathToUtf8(scriptPath)};
  const std::string_view starter = "PowerShell baslatilamadi: ";
#else
  request.Program = "/bin/sh";
  arguments = {PathToUtf8(scriptPath)};
  const std::string_view starter = "Script yorumlayicisi (/bin/sh) baslatilamadi: ";
#endif
  // The named arguments are appended after the script path, so on both platforms the script sees
  // the same -Mode, -ConfigPath, -PayloadPath and -ResultPath pairs.
  for (std::string argument :
       {std::string("-Mode"), std::string(mode), std::string("-ConfigPath"), PathToUtf8(configPath),
        std::string("-PayloadPath"), PathToUtf8(payloadPath), std::string("-ResultPath"),
        PathToUtf8(resultPath)})
    arguments.push_back(std::move(argument));
  request.Arguments = std::move(arguments);
  request.Environment = FOptions.FScriptEnvironment;
  // The time limit is chosen per mode; the same value is used again in the timeout message.
  const std::chrono::milliseconds bound = FOptions.FScriptTimeouts.For(mode);
  request.Timeout = bound;
  request.KillGrace = FOptions.FScriptKillGrace;
  request.StopRequested = FOptions.FStopRequested;

  // The exchange files stay on disk until this method returns or throws, when the cleanup object
  // goes out of scope.
  const TProcessResult run = FRunner.Run(request);
  if (!run.Started) throw EBrevantoError(std::string(starter) + run.Error);
  if (run.TimedOut) {
    // A result a stopped script wrote on its way out is not trusted.
    throw EBrevantoError(
        Format("Script %s icinde bitmedi ve durduruldu (mod: %s); baslattigi islemler de "
               "sonlandirildi.",
               BoundText(bound), std::string(mode)));
  }
  // A stop request is reported before the result file is checked, so a partial result from a
  // stopped run is ignored.
  if (run.Stopped) throw EBrevantoError("Script islemi durdurma istegiyle sonlandirildi.");

  std::error_code ec;
  // A missing result file reports the script's exit code. Its text comes from the caller.
  if (!std::filesystem::exists(resultPath, ec))
    throw EBrevantoError(std::string(texts.NoResult) + std::to_string(run.ExitCode));
  std::optional<TJson> result = TryParseJson(ReadFileBytes(resultPath));
  // Text that does not parse, or parses to anything other than an object, is rejected.
  if (!result || !result->is_object()) throw EBrevantoError(std::string(texts.Unreadable));
  return std::move(*result);
}

bool TCloudBackupService::RunScript(const std::filesystem::path& scriptPath, const TJson& config,
                                    std::string& backupFilePath, std::string& message,
                                    const TJson* payload, std::string_view mode) {
  backupFilePath.clear();
  message.clear();
  static constexpr TScriptTexts kTexts{
      "BrevantoBackup",
      "Backup script sonucu uretmedi. Cikis kodu: ", "Backup script sonucu okunamadi."};
  // Each call replaces FLastScriptData, which GetScriptValue and GetScriptFlag read later. If
  // ExecuteScript throws, the previous data is kept and the outputs stay cleared.
  FLastScriptData = ExecuteScript(scriptPath, config, payload, mode, kTexts);
  message = TextOf(FLastScriptData, "message");
  backupFilePath = TextOf(FLastScriptData, "backupFilePath");
  const bool success = IsSuccess(FLastScriptData);
  // A failed script that gave no message still yields a non-empty message.
  if (!success && message.empty()) message = "Backup script basarisiz oldu.";
  return success;
}

bool TCloudBackupService::RunSqlScript(std::string_view mode, const TJson* payload,
                                       std::string& backupFilePath, std::string& message) {
  backupFilePath.clear();
  message.clear();
  // The outputs are cleared first, so if the script cannot be found and this throws, the caller
  // sees them empty.
  const std::filesystem::path script = GetSqlScriptPath();
  return RunScript(script, BuildSqlConfigJson(), backupFilePath, message, payload, mode);
}

bool TCloudBackupService::RunFirebirdScript(std::string_view mode, const TJson* payload,
                                            std::string& backupFilePath, std::string& message) {
  backupFilePath.clear();
  message.clear();
  const std::filesystem::path script = GetFirebirdScriptPath();
  return RunScript(script, BuildFirebirdConfigJson(), backupFilePath, message, payload, mode);
}

// Turns the test's result or any exception into a bool plus errorMessage and logs the outcome.
// Nothing escapes to the caller.
bool TCloudBackupService::RunConnectionTest(const std::string& what,
                                            const std::function<bool(std::string& message)>& test,
                                            std::string& errorMessage) {
  errorMessage.clear();
  try {
    const bool ok = test(errorMessage);
    if (ok)
      LogInfo(what + " baglanti testi basarili");
    else
      LogWarnFmt("%s baglanti testi basarisiz: %s", what, errorMessage);
    return ok;
  } catch (const std::exception& e) {
    errorMessage = ExceptionText(e);
    LogException(what + " baglanti testi hatasi", &e);
    return false;
  } catch (...) {
    errorMessage = "Beklenmeyen hata; baglanti testi tamamlanamadi.";
    LogException(what + " baglanti testi hatasi");
    return false;
  }
}

std::string TCloudBackupService::GetScriptValue(std::string_view name) const {
  // Before any script has stored an object, every name reads as empty.
  if (!FLastScriptData.is_object()) return {};
  return TextOf(FLastScriptData, name);
}

bool TCloudBackupService::GetScriptFlag(std::string_view name) const {
  // Uses the same case-insensitive "true" rule as the script's success flag.
  return SameText(GetScriptValue(name), "true");
}

std::string TCloudBackupService::QuoteCommandArg(std::string_view text) {
  // Wraps the text in double quotes and puts a backslash before each inner quote: a"b becomes
  // "a\"b".
  return "\"" + ReplaceAll(text, "\"", "\\\"") + "\"";
}

}  // namespace brevanto
