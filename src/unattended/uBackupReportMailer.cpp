/*
 * Sends the report mail of one backup run through an external script. The code builds the subject
 * and an HTML body, writes the SMTP settings and the payload as JSON files with a shared random
 * name into a private working folder, and then starts the script host with the three file paths.
 * It reads back the result file the script may write, logs the outcome, and removes the files.
 * Helpers decide whether mail is configured, merge recipient lists, format dates and durations,
 * and locate the script: the installed copy if present, otherwise a runtime copy written from the
 * built-in text.
 */
#include "unattended/uBackupReportMailer.h"

#include <array>
#include <fstream>
#include <system_error>
#include <vector>

#include "common/Crypto.h"
#include "common/Errors.h"
#include "common/Files.h"
#include "common/Format.h"
#include "common/Json.h"
#include "common/Strings.h"
#include "directory/uFirebaseAccountStore.h"
#include "foundation/uLogger.h"
#include "platform/Environment.h"
#include "platform/FileSafety.h"
#include "platform/ScriptHost.h"
#include "unattended/ReportScriptText.h"

namespace brevanto {
namespace {

// File stem shared by the installed script and its runtime copy; the host's extension is appended.
constexpr std::string_view kReportScriptBaseName = "SendBackupReport";
// 36 characters for random names: 11 of them name one exchange, and 8 make the temporary script
// name unique.
constexpr std::string_view kIdentifierAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
// The result file is logged whole; a runaway script must not fill the log.
constexpr std::uintmax_t kMaxResultBytes = 16 * 1024;

// How one outcome is shown: the word in the badge and summary, the colour of both, and the HTML
// entity drawn inside the round badge.
struct TStatusLook {
  const char* FWord;
  const char* FColour;
  const char* FMark;
};

constexpr TStatusLook kSuccessLook{"Basarili", "#16a34a", "&#10003;"};
constexpr TStatusLook kFailureLook{"Basarisiz", "#dc2626", "&#10007;"};

// A blank or whitespace-only text becomes "-"; any other text is escaped as given, without
// trimming.
std::string OrDash(const std::string& text) {
  return Trim(text).empty() ? std::string("-") : HtmlEscape(text);
}

// The three files of one report. Removed on every path: explicitly (raising) after the script
// ran, quietly when an error leaves early.
class TExchangeFiles final {
 public:
  // One token names all three files, so a smtp, payload and result file with the same suffix
  // belong to one report.
  explicit TExchangeFiles(const std::filesystem::path& folder) {
    const std::string id = RandomToken(11, kIdentifierAlphabet);
    FSmtp = folder / ("smtp_" + id + ".json");
    FPayload = folder / ("payload_" + id + ".json");
    FResult = folder / ("result_" + id + ".json");
  }
  // The quiet path: errors are ignored, and nothing happens after Remove has already run.
  ~TExchangeFiles() {
    if (FRemoved) return;
    for (const auto* path : {&FSmtp, &FPayload, &FResult}) {
      std::error_code ignored;
      std::filesystem::remove(*path, ignored);
    }
  }
  TExchangeFiles(const TExchangeFiles&) = delete;
  TExchangeFiles& operator=(const TExchangeFiles&) = delete;

  // FRemoved is set before any deletion, so the destructor never retries even when this raises.
  void Remove() {
    FRemoved = true;
    std::string failures;
    for (const auto* path : {&FSmtp, &FPayload, &FResult}) {
      std::error_code error;
      std::filesystem::remove(*path, error);
      // Every failing file is collected before raising; two failures are joined as "path1: reason;
      // path2: reason".
      if (error)
        failures += (failures.empty() ? "" : "; ") + PathToUtf8(*path) + ": " + error.message();
    }
    if (!failures.empty()) {
      throw EFileStreamError("Mail raporu gecici dosyalari silinemedi: " + failures);
    }
  }

  // Public so that SendBackupReport can write the files and pass their paths to the script.
  std::filesystem::path FSmtp;
  std::filesystem::path FPayload;
  std::filesystem::path FResult;

 private:
  bool FRemoved = false;
};

// The result file's text, when the script wrote one; empty otherwise.
std::string ReadResultText(const std::filesystem::path& file) {
  std::error_code error;
  // A missing result file, or one that is not a regular file, means the script wrote nothing, and
  // the result is empty.
  if (!std::filesystem::is_regular_file(file, error)) return {};
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  // Reads at most kMaxResultBytes and cuts the buffer to what was read; a 40 KiB file yields its
  // first 16384 bytes.
  std::string text(kMaxResultBytes, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  // The BOM is stripped before trimming, so a file holding only a BOM and a line break yields an
  // empty text.
  return Trim(StripUtf8Bom(text));
}

std::string JsonFileText(const TJson& value) {
  // Every JSON file for the script starts with a UTF-8 BOM, the same mark that ReadResultText
  // strips from the script's answer.
  return std::string(kUtf8Bom) + WriteStoredJson(value);
}

}  // namespace

// A field-by-field copy; DefaultToAddresses lands in ToAddresses, which SendBackupReport later
// overwrites with the chosen recipients.
TSMTPReportConfig ToReportConfig(const TRemoteMailSettings& s) {
  TSMTPReportConfig c;
  c.Enabled = s.Enabled;
  c.Host = s.Host;
  c.Port = s.Port;
  c.UseSSL = s.UseSsl;
  c.UserName = s.UserName;
  c.Password = s.Password;
  c.FromAddress = s.FromAddress;
  c.FromName = s.FromName;
  c.ToAddresses = s.DefaultToAddresses;
  c.PopBeforeSmtp = s.PopBeforeSmtp;
  c.Pop3Host = s.Pop3Host;
  c.Pop3Port = s.Pop3Port;
  return c;
}

std::string_view BuiltInReportScript() {
  // Views the embedded script bytes as text of the declared size, with no copy.
  return {reinterpret_cast<const char*>(kBuiltInReportScript), kBuiltInReportScriptSize};
}

// Requires mail to be enabled, a host, a positive port, a sender and default recipients; a POP3
// host and port are required only when PopBeforeSmtp is set.
bool IsReportMailConfigured(const TRemoteMailSettings& s) {
  return s.Enabled && !Trim(s.Host).empty() && s.Port > 0 &&
         (!s.PopBeforeSmtp || (!Trim(s.Pop3Host).empty() && s.Pop3Port > 0)) &&
         !Trim(s.FromAddress).empty() && !Trim(s.DefaultToAddresses).empty();
}

// Splits both lists on ';' or ',', trims each part, drops empty parts and case-insensitive
// duplicates, and keeps the first spelling in order. "a@x; B@y" with "b@y,c@z" gives
// "a@x;B@y;c@z".
std::string MergeRecipients(std::string_view first, std::string_view second, bool includeAccount,
                            TDirectoryContext& context) {
  std::vector<std::string> list;
  auto add = [&](const std::string& part) {
    if (part.empty()) return;
    for (const auto& known : list) {
      if (SameText(known, part)) return;
    }
    list.push_back(part);
  };
  for (const auto text : {first, second}) {
    for (const auto& part : SplitAny(Trim(text), ";,")) add(Trim(part));
  }
  if (includeAccount) {
    TFirebaseManagedAccount account;
    std::string error;
    // The account's address is added last, and only when the sign-in lookup succeeds; its error
    // text is discarded.
    if (GetSignedInAccount(account, error, context)) add(Trim(account.Email));
  }
  return Join(list, ";");
}

std::string BuildReportSubject(const TBackupPlan& plan, bool success) {
  return std::string(success ? kReportSubjectPrefixSuccess : kReportSubjectPrefixFailure) +
         plan.Name;
}

// The '&' is replaced first so the entities added afterwards are not escaped again. Only CRLF
// pairs become <br>, so a lone '\n' stays as it is.
std::string HtmlEscape(std::string_view text) {
  std::string result = ReplaceAll(text, "&", "&amp;");
  result = ReplaceAll(result, "<", "&lt;");
  result = ReplaceAll(result, ">", "&gt;");
  result = ReplaceAll(result, "\"", "&quot;");
  result = ReplaceAll(result, "'", "&#39;");
  return ReplaceAll(result, "\r\n", "<br>");
}

std::string FormatReportDateTime(TDateTime value) {
  // A zero or negative time means "not set" and prints "-"; otherwise the pattern is
  // day.month.year hour:minute:second.
  if (value <= 0) return "-";
  const auto p = DecodeDateTime(value);
  return Format("%.2d.%.2d.%.4d %.2d:%.2d:%.2d", p.Day, p.Month, p.Year, p.Hour, p.Minute,
                p.Second);
}

std::string FormatReportDuration(TDateTime endTime, TDateTime startTime) {
  // A missing time or a start after the end prints "-" instead of a negative duration.
  if (endTime <= 0 || startTime <= 0 || startTime > endTime) return "-";
  const long long seconds = SecondsBetween(endTime, startTime);
  // Hours are not wrapped at 24: 3725 seconds gives "01:02:05".
  return Format("%.2d:%.2d:%.2d", seconds / 3600, (seconds / 60) % 60, seconds % 60);
}

std::string BuildReportHtml(const TBackupPlan& plan, bool success, const std::string& resultMessage,
                            TDateTime endTime, TDateTime startTime, const std::string& backupFile) {
  // One look picks the colour, badge mark and status word for the whole body, so they always
  // agree.
  const TStatusLook& look = success ? kSuccessLook : kFailureLook;
  const std::string colour = look.FColour;
  const std::string name = HtmlEscape(plan.Name);
  const std::string headCell = "padding:11px;border:1px solid #d7e8f1;text-align:left;";
  const std::string dataCell = "padding:12px;border:1px solid #e5edf3;";
  const std::string labelCell =
      "width:180px;padding:10px;background:#f8fafc;font-weight:bold;border:1px solid #e5edf3;";
  const std::string valueCell = "padding:10px;border:1px solid #e5edf3;";

  std::string h;
  // Reserved up front because the fixed markup alone is several kilobytes.
  h.reserve(8192);
  // 1. Document, page background, the card.
  h += "<!DOCTYPE html><html><head><meta charset=\"utf-8\">"
       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
       "<title>Kora Cloud Backup Gorev Raporu</title></head>"
       "<body style=\"margin:0;background:#f3f7fb;font-family:Segoe UI,Arial,sans-serif;"
       "color:#1f2937;\">"
       "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" "
       "style=\"width:100%;background:#f3f7fb;padding:28px 0;\"><tr><td align=\"center\">"
       "<table role=\"presentation\" width=\"920\" cellpadding=\"0\" cellspacing=\"0\" "
       "style=\"width:920px;max-width:920px;background:#ffffff;border:1px solid #d8e4ef;\">";
  // 2. Logo row: the brand word, first three letters blue, last two grey.
  h += "<tr><td align=\"center\" style=\"padding:26px 34px 18px 34px;text-align:center;"
       "font-size:34px;font-weight:bold;\">"
       "<span style=\"color:#1f76b7;\">zel</span><span style=\"color:#64748b;\">vo</span>"
       "</td></tr>";
  // 3. Header band.
  h += "<tr><td style=\"background:#e4f5fb;padding:30px 34px;\">"
       "<div style=\"font-size:14px;color:#475569;\">Zelvo Yedekleme Bildirimi</div>"
       "<div style=\"font-size:28px;font-weight:bold;color:#25364a;margin-top:6px;\">"
       "Kora Cloud Backup Gorev Raporu</div></td></tr>";
  // Opens the content cell that the footer closes; the sections between must stay inside it.
  h += "<tr><td style=\"padding:30px 34px;\">";
  // 4. Title line: plan name left, status badge and word right.
  h += "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" "
       "style=\"width:100%;\"><tr>"
       "<td style=\"font-size:20px;font-weight:bold;color:#111827;\">" +
       name +
       "</td>"
       "<td align=\"right\" style=\"text-align:right;white-space:nowrap;\">"
       "<span style=\"display:inline-block;width:30px;height:30px;line-height:30px;"
       "border:2px solid " +
       colour + ";color:" + colour +
       ";border-radius:50%;font-weight:bold;font-size:18px;text-align:center;"
       "vertical-align:middle;\">" +
       look.FMark +
       "</span> "
       "<span style=\"font-weight:bold;color:" +
       colour + ";vertical-align:middle;\">" + look.FWord + "</span></td></tr></table>";
  // 5. Summary table.
  h += "<table width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" style=\"width:100%;"
       "margin-top:22px;font-size:14px;border-collapse:collapse;\">"
       "<tr style=\"background:#e4f5fb;color:#334155;font-weight:bold;\">";
  // Six headings, matched by the five values below plus the separately styled status cell.
  for (const char* title :
       {"Gorev Adi", "Tur", "Baslama Tarihi", "Bitis Tarihi", "Sure", "Durum"}) {
    h += "<th style=\"" + headCell + "\">" + title + "</th>";
  }
  h += "</tr><tr>";
  for (const std::string& value :
       {name, HtmlEscape(GetPlanTypeText(plan)), FormatReportDateTime(startTime),
        FormatReportDateTime(endTime), FormatReportDuration(endTime, startTime)}) {
    h += "<td style=\"" + dataCell + "\">" + value + "</td>";
  }
  h += "<td style=\"" + dataCell + "font-weight:bold;color:" + colour + ";\">" + look.FWord +
       "</td></tr></table>";
  // 6. Detail table.
  h += "<table width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" style=\"width:100%;"
       "margin-top:22px;font-size:14px;border-collapse:collapse;\">";
  // The plan's name and type appear in the summary table; this table adds source, backup reference
  // and message, with "-" for blank values.
  const std::array<std::pair<const char*, std::string>, 3> details{{
      {"Kaynak", HtmlEscape(GetPlanSourceText(plan))},
      {"Yedek Referansi", OrDash(backupFile)},
      {"Mesaj", OrDash(resultMessage)},
  }};
  for (const auto& [label, value] : details) {
    h += "<tr><td style=\"" + labelCell + "\">" + label + "</td><td style=\"" + valueCell + "\">" +
         value + "</td></tr>";
  }
  h += "</table>";
  // 7. Failure box.
  if (!success) {
    h += "<div style=\"margin-top:24px;padding:16px 18px;background:#fff1f2;"
         "border-left:4px solid #dc2626;color:#7f1d1d;\">"
         "<div style=\"font-weight:bold;margin-bottom:6px;\">Hata Mesaji</div><div>" +
         HtmlEscape(resultMessage) + "</div></div>";
  }
  // 8. Footer.
  h += "<div style=\"margin-top:34px;text-align:center;\">"
       "<span style=\"display:inline-block;background:#178dbb;color:#ffffff;font-weight:bold;"
       "padding:12px 26px;\">Kora Cloud Backup</span></div>"
       "</td></tr>"
       "<tr><td align=\"center\" style=\"padding:0 34px 26px 34px;text-align:center;"
       "font-size:12px;color:#94a3b8;\">Bu e-posta otomatik olarak olusturuldu.</td></tr>"
       "</table></td></tr></table></body></html>";
  return h;
}

// --- TBackupReportMailer ---------------------------------------------------------------------

TBackupReportMailer::TBackupReportMailer(TReportMailerOptions options)
    : FContext(options.FContext != nullptr ? *options.FContext : TDirectoryContext::Default()),
      FRunner(options.FRunner != nullptr ? *options.FRunner : DefaultProcessRunner()),
      FOptions(std::move(options)) {}

// Uses FWorkDir when it is set, otherwise a fixed subfolder of the private temporary folder, and
// makes sure the folder exists as private on each call.
std::filesystem::path TBackupReportMailer::GetWorkingFolder() const {
  const std::filesystem::path folder =
      FOptions.FWorkDir.empty() ? GetPrivateTempDir() / kReportMailFolderName : FOptions.FWorkDir;
  EnsurePrivateFolder(folder);
  return folder;
}

// Reads the effective settings fresh from the context on every call.
bool TBackupReportMailer::IsReportMailConfigured() {
  return brevanto::IsReportMailConfigured(GetEffectiveMailSettings(FContext));
}

// Looks first for the installed script under "sql" beside the program; if it is absent, the
// built-in text is used as a runtime copy in the working folder, rewritten only when its bytes
// differ.
std::filesystem::path TBackupReportMailer::GetReportScriptPath() {
  const std::string fileName =
      std::string(kReportScriptBaseName) + std::string(ScriptFileExtension());
  const std::filesystem::path programDir =
      FOptions.FProgramDir.empty() ? GetProgramFilePath().parent_path() : FOptions.FProgramDir;
  std::error_code error;
  if (!programDir.empty()) {
    const auto installed = programDir / "sql" / fileName;
    if (std::filesystem::is_regular_file(installed, error)) return installed;
  }
  const auto folder = GetWorkingFolder();
  const auto runtime = folder / (std::string(kReportScriptBaseName) + ".runtime" +
                                 std::string(ScriptFileExtension()));
  const std::string_view text = BuiltInReportScript();
  bool current = false;
  try {
    // A copy that cannot be read counts as stale and is rewritten, not reported.
    current = std::filesystem::is_regular_file(runtime, error) && ReadFileBytes(runtime) == text;
  } catch (const EFileStreamError&) {
    current = false;
  }
  if (!current) {
    // A new private file renamed over the old one: a reader never sees half a script.
    const auto temporary =
        folder / ("." + PathToUtf8(runtime.filename()) + "." + RandomToken(8, kIdentifierAlphabet));
    try {
      WritePrivateFile(temporary, text);
      std::filesystem::rename(temporary, runtime);
    } catch (...) {
      // Removes the temporary file before rethrowing, leaving at most the previous runtime copy
      // behind.
      std::filesystem::remove(temporary, error);
      throw;
    }
  }
  // Logged each time the runtime copy is used, not only when it is rewritten.
  LogWarnFmt("Mail scripti uygulama klasorunde bulunamadi. Gecici script kullaniliyor: %s",
             PathToUtf8(runtime));
  return runtime;
}

// Successful runs mail only the plan's own addresses. Failed runs mail the default recipients
// merged with the plan's. Nothing is sent when mail is not configured or no recipient remains.
void TBackupReportMailer::SendBackupReport(const TBackupPlan& plan, bool success,
                                           const std::string& resultMessage, TDateTime endTime,
                                           TDateTime startTime, const std::string& backupFile) {
  // A successful run reports to the plan's own addresses only: without them the mail settings
  // are not even read.
  if (success && Trim(plan.ReportEmailAddresses).empty()) {
    LogInfoFmt("Mail raporu atlandi; basarili yedek icin plan mail adresi tanimli degil: %s",
               plan.Name);
    return;
  }
  const TRemoteMailSettings settings = GetEffectiveMailSettings(FContext);
  // Incomplete settings skip the report without any log entry.
  if (!brevanto::IsReportMailConfigured(settings)) return;

  std::string recipients;
  if (success) {
    // Taken as written, without splitting or removing duplicates; only failures go through
    // MergeRecipients, and neither path adds the account's address.
    recipients = Trim(plan.ReportEmailAddresses);
  } else {
    recipients =
        MergeRecipients(settings.DefaultToAddresses, plan.ReportEmailAddresses, false, FContext);
  }
  if (Trim(recipients).empty()) {
    LogWarnFmt("Mail raporu atlandi; alici mail adresi bulunamadi: %s", plan.Name);
    return;
  }

  TSMTPReportConfig config = ToReportConfig(settings);
  config.ToAddresses = recipients;
  const auto folder = GetWorkingFolder();
  // Created before the first write, so a failure while writing either file still removes whatever
  // was created.
  TExchangeFiles files(folder);

  TJson smtp = TJson::object();
  smtp["host"] = config.Host;
  smtp["port"] = config.Port;
  smtp["useSSL"] = config.UseSSL;
  smtp["userName"] = config.UserName;
  smtp["password"] = config.Password;
  smtp["fromAddress"] = config.FromAddress;
  smtp["fromName"] = config.FromName;
  smtp["toAddresses"] = config.ToAddresses;
  smtp["popBeforeSmtp"] = config.PopBeforeSmtp;
  smtp["pop3Host"] = config.Pop3Host;
  smtp["pop3Port"] = config.Pop3Port;
  // The password is written into this file, so it goes into the private folder and is deleted
  // after the run.
  WritePrivateFile(files.FSmtp, JsonFileText(smtp));

  TJson payload = TJson::object();
  payload["subject"] = BuildReportSubject(plan, success);
  payload["body"] = BuildReportHtml(plan, success, resultMessage, endTime, startTime, backupFile);
  payload["isHtml"] = true;
  WritePrivateFile(files.FPayload, JsonFileText(payload));

  const std::string hostName(ScriptHostName());
  try {
    // Locating the script happens inside the try, so failures here are logged rather than raised.
    const auto script = GetReportScriptPath();
    const TScriptHost host = GetScriptHost(script);
    TProcessRequest request;
    request.Program = host.Program;
    request.Arguments = host.Arguments;
    for (const auto& [option, path] :
         {std::pair{"-ConfigPath", &files.FSmtp}, std::pair{"-PayloadPath", &files.FPayload},
          std::pair{"-ResultPath", &files.FResult}}) {
      request.Arguments.emplace_back(option);
      request.Arguments.push_back(PathToUtf8(*path));
    }
    // The script's own temporary files then live in the private folder as well.
    request.Environment["TMPDIR"] = PathToUtf8(folder);
    request.Timeout = FOptions.FScriptTimeout;
    const TProcessResult result = FRunner.Run(request);
    if (!result.Started) {
      // Raised only to reach the catch below, which logs it; the files are still removed
      // afterwards.
      throw EBrevantoError("Mail raporu icin " + hostName + " baslatilamadi: " + result.Error);
    }
    // Read before the outcome is checked, because all three branches use the script's own text
    // when it wrote one.
    const std::string resultText = ReadResultText(files.FResult);
    if (result.TimedOut) {
      std::string detail =
          Format("Mail scripti %d saniye icinde bitmedi ve durduruldu.",
                 std::chrono::duration_cast<std::chrono::seconds>(FOptions.FScriptTimeout).count());
      if (!resultText.empty()) detail += " " + resultText;
      LogWarnFmt("Mail raporu gonderilemedi: %s", detail);
    } else if (result.ExitCode != 0) {
      // The script's text is preferred; when it is empty, the exit code is shown instead.
      const std::string detail = !resultText.empty()
                                     ? resultText
                                     : hostName + " cikis kodu: " + std::to_string(result.ExitCode);
      LogWarnFmt("Mail raporu gonderilemedi: %s", detail);
    } else {
      LogInfoFmt("Mail raporu gonderildi: %s",
                 resultText.empty() ? std::string("Mail raporu gonderildi.") : resultText);
    }
  } catch (const std::exception& e) {
    // Mail problems after the files are written are logged and never raised.
    LogException("Mail raporu gonderme hatasi", &e);
  }
  // Explicit removal raises when a file cannot be deleted. Apart from this, only failures before
  // the try (folder or file writing) leave the method.
  files.Remove();
}

// --- process-wide defaults -------------------------------------------------------------------

void SendBackupReport(const TBackupPlan& plan, bool success, const std::string& resultMessage,
                      TDateTime endTime, TDateTime startTime, const std::string& backupFile) {
  // Each free function uses a mailer with default options: the default context, process runner and
  // folders.
  TBackupReportMailer().SendBackupReport(plan, success, resultMessage, endTime, startTime,
                                         backupFile);
}

bool IsReportMailConfigured() {
  return TBackupReportMailer().IsReportMailConfigured();
}

std::filesystem::path GetReportScriptPath() {
  return TBackupReportMailer().GetReportScriptPath();
}

}  // namespace brevanto
