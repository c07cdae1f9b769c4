#pragma once
// The report mail after every plan run: whether it goes out and to whom, the subject and the HTML
// body, and the hand-over to the mail script of sql/ through three JSON files (SMTP settings,
// message, the script's result) in a private working folder.
//
// Nothing here fails the run: a mail that cannot be sent is logged. Only errors writing the two
// input files or removing the exchange files afterwards raise (EFileStreamError), and the files
// are removed on every path, the SMTP password with them.
//
// Where the mail script comes from: "sql/" beside the program, else the copy built into the
// program, written to the working folder. Never the current folder: whoever controls it would
// choose the program that receives the SMTP password.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/DateTime.h"
#include "directory/uDirectoryContext.h"
#include "directory/uMailSettingsStore.h"
#include "foundation/uBackupPlans.h"
#include "platform/ProcessRunner.h"

namespace brevanto {

inline constexpr std::string_view kReportMailFolderName = "KoraCloudBackupMail";
inline constexpr std::string_view kReportSubjectPrefixSuccess = "[BAŞARILI] Kora Cloud Backup - ";
inline constexpr std::string_view kReportSubjectPrefixFailure = "[HATALI] Kora Cloud Backup - ";
// A report is a few KiB; the script's curl gives up on a dead server after 30 s to connect and
// 600 s in all, so a script still running after this is stuck and is stopped.
inline constexpr std::chrono::milliseconds kReportScriptTimeout{std::chrono::minutes(12)};

// The settings of one report: the layout of TRemoteMailSettings, two fields renamed.
struct TSMTPReportConfig {
  bool Enabled = false;
  std::string Host;
  int Port = 0;
  bool UseSSL = false;
  std::string UserName;
  std::string Password;
  std::string FromAddress;
  std::string FromName;
  std::string ToAddresses;  // the default recipients, then the report's own
  bool PopBeforeSmtp = false;
  std::string Pop3Host;
  int Pop3Port = 0;
};

[[nodiscard]] TSMTPReportConfig ToReportConfig(const TRemoteMailSettings& settings);

struct TReportMailerOptions final {
  // nullptr: TDirectoryContext::Default() / DefaultProcessRunner().
  TDirectoryContext* FContext = nullptr;
  IProcessRunner* FRunner = nullptr;
  // Folder whose "sql" subfolder holds the installed script; empty: the running program's.
  std::filesystem::path FProgramDir;
  // The private working folder; empty: "KoraCloudBackupMail" in the user's private temp folder.
  std::filesystem::path FWorkDir;
  std::chrono::milliseconds FScriptTimeout = kReportScriptTimeout;
};

class TBackupReportMailer final {
 public:
  explicit TBackupReportMailer(TReportMailerOptions options = {});

  // Sends the report of one run (or logs why not). Raises EFileStreamError only when the
  // exchange files cannot be written or removed.
  void SendBackupReport(const TBackupPlan& plan, bool success, const std::string& resultMessage,
                        TDateTime endTime, TDateTime startTime, const std::string& backupFile);
  [[nodiscard]] bool IsReportMailConfigured();
  // The installed script, else the built-in copy written to the working folder.
  [[nodiscard]] std::filesystem::path GetReportScriptPath();
  // Created (private) when missing.
  [[nodiscard]] std::filesystem::path GetWorkingFolder() const;

 private:
  TDirectoryContext& FContext;
  IProcessRunner& FRunner;
  TReportMailerOptions FOptions;
};

// The same with the process-wide defaults.
void SendBackupReport(const TBackupPlan& plan, bool success, const std::string& resultMessage,
                      TDateTime endTime, TDateTime startTime, const std::string& backupFile);
[[nodiscard]] bool IsReportMailConfigured();
[[nodiscard]] std::filesystem::path GetReportScriptPath();

// Mail is on, has a server and port, a complete POP3 server when POP before SMTP is asked for,
// a sender and default recipients.
[[nodiscard]] bool IsReportMailConfigured(const TRemoteMailSettings& settings);
// Parts of both lists (split at ";" and ","), trimmed, without empty parts and without repeats
// in any letter case, then the signed-in account's e-mail when asked; joined by ";".
[[nodiscard]] std::string MergeRecipients(
    std::string_view first, std::string_view second, bool includeAccount,
    TDirectoryContext& context = TDirectoryContext::Default());
[[nodiscard]] std::string BuildReportSubject(const TBackupPlan& plan, bool success);
[[nodiscard]] std::string BuildReportHtml(const TBackupPlan& plan, bool success,
                                          const std::string& resultMessage, TDateTime endTime,
                                          TDateTime startTime, const std::string& backupFile);
// &, <, >, the double quote and ' as entities, then CR LF as "<br>".
[[nodiscard]] std::string HtmlEscape(std::string_view text);
// "-" for 0 or less, else "dd.MM.yyyy hh:nn:ss".
[[nodiscard]] std::string FormatReportDateTime(TDateTime value);
// "-" when either is 0 or less or the start is after the end, else whole seconds as
// "%.2d:%.2d:%.2d".
[[nodiscard]] std::string FormatReportDuration(TDateTime endTime, TDateTime startTime);
// The script text built into the program.
[[nodiscard]] std::string_view BuiltInReportScript();

}  // namespace brevanto
