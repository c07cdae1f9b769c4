/*
 * Implements the command-line tool: RunCommandLineTool builds one TCommandLineTool over the given
 * streams, and its Run strips the global --json and --help switches, dispatches on the first
 * remaining word and returns exit code 0, 1 or 2. Each command parses its own words with
 * ParseArguments, and any validation problem is thrown as TUsageError, which Run turns into code
 * 2, while any other std::exception becomes code 1. Every result leaves through Help, Usage, Fail
 * or Done, which write plain text to the output or error stream, or in JSON mode a single object
 * through Emit. Plan commands load and save the whole plan list through a TBackupPlanStore built
 * fresh from the context's config folder. The run command feeds upload progress through
 * TProgressMeter and FormatProgressLine to the error stream.
 */
#include "unattended/uCommandLineTool.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <istream>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string_view>

#include "common/DateTime.h"
#include "common/Json.h"
#include "common/Strings.h"
#include "directory/uDriveQuotaManager.h"
#include "directory/uFirebaseAccountStore.h"
#include "drive/uGoogleAuth.h"
#include "drive/uGoogleDrive.h"
#include "foundation/uBackupPlans.h"
#include "platform/TerminalEcho.h"
#include "unattended/uServiceManager.h"

namespace brevanto {
namespace {

// Printed for --help without a command, for "help", and after a missing or unknown command word.
constexpr std::string_view kMainHelp =
    "Kullanim: brevanto-cli [--json] KOMUT [SECENEKLER]\n"
    "\n"
    "Komutlar:\n"
    "  sign-in KULLANICI          Oturum acar (sifre standart girdiden okunur)\n"
    "  sign-out                   Kayitli oturumu kapatir\n"
    "  plans list                 Planlari listeler\n"
    "  plans add SECENEKLER       Yeni plan ekler\n"
    "  plans remove PLAN          Plani siler (ID veya ad)\n"
    "  run PLAN                   Plani simdi calistirir (ID veya ad)\n"
    "  status                     Servis durumu ve planlarin son sonuclari\n"
    "  service install|uninstall|start|stop\n"
    "                             Yedekleme servisini yonetir\n"
    "\n"
    "Her komut icin: brevanto-cli KOMUT --help\n"
    "Cikis kodlari: 0 basarili, 1 islem basarisiz, 2 hatali kullanim.\n";

constexpr std::string_view kSignInHelp =
    "Kullanim: brevanto-cli sign-in KULLANICI\n"
    "Sifre standart girdinin ilk satirindan okunur; komut satirinda verilmez. Terminalde\n"
    "\"Sifre: \" istemiyle sorulur ve yazilan gosterilmez.\n"
    "Ornek: printf '%s\\n' \"$SIFRE\" | brevanto-cli sign-in musteri@firma.com\n";
constexpr std::string_view kSignOutHelp =
    "Kullanim: brevanto-cli sign-out\nKayitli oturumu (signin.dat) siler; servis bundan sonra "
    "oturum acilana kadar plan calistiramaz.\n";
constexpr std::string_view kPlansHelp =
    "Kullanim: brevanto-cli plans list|add|remove ...\n"
    "  plans list\n"
    "  plans add --name AD --type sql|firebird|folder --source KAYNAK [SECENEKLER]\n"
    "  plans remove PLAN\n"
    "Ayrintilar: brevanto-cli plans add --help\n";
constexpr std::string_view kPlansListHelp = "Kullanim: brevanto-cli plans list [--json]\n";
constexpr std::string_view kPlansAddHelp =
    "Kullanim: brevanto-cli plans add --name AD --type sql|firebird|folder [SECENEKLER]\n"
    "  --source KAYNAK         sql: veritabanlari (';' ile ayrilir); firebird: veritabani\n"
    "                          dosyasi veya klasoru; folder: yedeklenecek klasor\n"
    "  --all-databases         sql: tum veritabanlari (--source yerine)\n"
    "  --work-dir KLASOR       sql/firebird: yedek dosyalarinin olusacagi klasor\n"
    "  --drive-folder AD       Drive'da hesap klasorunun altindaki klasor\n"
    "  --description METIN     Aciklama\n"
    "  --report-emails ADRES   Rapor alicilari (';' ile ayrilir)\n"
    "  --schedule periodic|daily|weekly   (varsayilan: periodic)\n"
    "  --interval DAKIKA       periodic: dakika (varsayilan 60)\n"
    "  --time SS:DD            daily/weekly: calisma saati (varsayilan 02:00)\n"
    "  --days 1,3,5            weekly: gunler, 1=Pazar ... 7=Cumartesi\n"
    "  --no-autorun            Servis plani otomatik calistirmaz\n"
    "  --run-on-start          Servis acilisinda calistir\n"
    "  --disabled              Plan etkin degil\n"
    "  --differential          sql: fark yedek\n"
    "  --full-interval DAKIKA  sql: tam yedek periyodu (varsayilan 43200)\n"
    "  --local-retention GUN   Yerel saklama (gun, varsayilan 0)\n"
    "  --upload-retry SAYI     Ek upload deneme sayisi (varsayilan 2)\n";
constexpr std::string_view kPlansRemoveHelp = "Kullanim: brevanto-cli plans remove PLAN\n";
constexpr std::string_view kRunHelp =
    "Kullanim: brevanto-cli run PLAN\n"
    "Plani simdi calistirir; yukleme ilerlemesi standart hataya yazilir (yuzde, MB/s, kalan "
    "sure).\nCikis kodu: 0 basarili, 1 yedekleme basarisiz, 2 plan bulunamadi.\n";
constexpr std::string_view kStatusHelp =
    "Kullanim: brevanto-cli status [--json]\nServis durumu, kayitli oturum ve her planin son "
    "calisma zamani ve sonucu.\n";
constexpr std::string_view kServiceHelp =
    "Kullanim: brevanto-cli service install|uninstall|start|stop\n"
    "Yedekleme servisini (systemd birimi BrevantoBackupService.service) yonetir; root "
    "yetkisi gerekir.\n";

constexpr std::string_view kNotSignedInText =
    "Oturum acik degil. Once 'brevanto-cli sign-in KULLANICI' ile oturum acin.";

// One command's arguments: positional words, options with a value, flags.
struct TParsed final {
  // Arguments that do not start with "--" or are only two characters long, in their order; "--"
  // alone and single-dash words land here.
  std::vector<std::string> Words;
  // Option name with its "--" prefix mapped to its raw value; a repeated option keeps the last
  // value given.
  std::map<std::string, std::string> Values;
  std::set<std::string> Flags;
};

// Thrown by parsing, validation and plan lookup; Run catches it and answers with exit code 2 and
// the message only, without a help text.
class TUsageError final : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Walks args from index `from`, accepting "--name=value" or "--name value" for value options and
// bare names for flags. Example: {"plans","add","--name=X","--disabled"} from 2 gives
// Values["--name"]="X" and Flags {"--disabled"}. A value option swallows the next argument even
// when it starts with "--". A flag written with "=" and any name not in either set throw
// TUsageError.
TParsed ParseArguments(const std::vector<std::string>& args, size_t from,
                       const std::set<std::string>& valueOptions,
                       const std::set<std::string>& flagOptions) {
  TParsed parsed;
  for (size_t i = from; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
      std::string name = arg;
      std::optional<std::string> inlineValue;
      // Splits at the first '=', so "--name=a=b" yields the value "a=b".
      if (const auto eq = arg.find('='); eq != std::string::npos) {
        name = arg.substr(0, eq);
        inlineValue = arg.substr(eq + 1);
      }
      if (valueOptions.count(name) != 0) {
        if (inlineValue) {
          parsed.Values[name] = *inlineValue;
        } else {
          // A value option as the last argument has nothing to take, which is a usage error rather
          // than an empty value.
          if (i + 1 >= args.size()) throw TUsageError(name + " bir deger bekliyor.");
          parsed.Values[name] = args[++i];
        }
      } else if (flagOptions.count(name) != 0 && !inlineValue) {
        parsed.Flags.insert(name);
      } else {
        throw TUsageError("Bilinmeyen secenek: " + arg);
      }
    } else {
      parsed.Words.push_back(arg);
    }
  }
  return parsed;
}

// One instance serves one command line; FJson is set by Run before any command runs, and every
// output helper reads it.
class TCommandLineTool final {
 public:
  // Members initialize in declaration order, so FContext and FClock read `options` before it is
  // moved into FOptions; the context object they point to is unaffected by the move.
  TCommandLineTool(std::istream& in, std::ostream& out, std::ostream& err,
                   TCommandLineToolOptions options)
      : FIn(in),
        FOut(out),
        FErr(err),
        FContext(options.FContext != nullptr ? *options.FContext : TDirectoryContext::Default()),
        FClock(options.FClock != nullptr ? *options.FClock : SystemClock()),
        FOptions(std::move(options)) {
    // Gives the plan runner the same directory context as the other commands when the caller left
    // its context empty.
    if (FOptions.FRunner.FContext == nullptr) FOptions.FRunner.FContext = &FContext;
  }

  // --json, --help and -h are removed wherever they appear, not only before the command, so "plans
  // add --help" shows the add help. An option value spelled exactly "--json" is removed as well.
  int Run(std::vector<std::string> args) {
    // Global options before the command word.
    bool help = false;
    std::vector<std::string> rest;
    for (const std::string& arg : args) {
      if (arg == "--json") {
        FJson = true;
      } else if (arg == "--help" || arg == "-h") {
        help = true;
      } else {
        rest.push_back(arg);
      }
    }
    // With no command word, --help is a successful help request (0), anything else a usage error
    // (2).
    if (rest.empty()) return help ? Help(kMainHelp) : Usage("Komut verilmedi.", kMainHelp);
    const std::string command = rest[0];
    try {
      if (command == "sign-in") return help ? Help(kSignInHelp) : SignIn(rest);
      if (command == "sign-out") return help ? Help(kSignOutHelp) : SignOut(rest);
      // Passed the help switch instead of resolving it here, because which help text applies
      // depends on the subcommand.
      if (command == "plans") return Plans(rest, help);
      if (command == "run") return help ? Help(kRunHelp) : RunPlan(rest);
      if (command == "status") return help ? Help(kStatusHelp) : Status(rest);
      if (command == "service") return help ? Help(kServiceHelp) : Service(rest);
      if (command == "help") return Help(kMainHelp);
      return Usage("Bilinmeyen komut: " + command, kMainHelp);
    } catch (const TUsageError& e) {
      return Usage(e.what(), {});
    } catch (const std::exception& e) {
      // Store, runner or library failures that escape a command end as exit code 1 with the
      // exception's text.
      return Fail(e.what());
    }
  }

 private:
  // --- results ---

  int Help(std::string_view text) {
    // In JSON mode the help text travels as the "help" field of a successful result instead of
    // plain output.
    if (FJson) {
      Emit(kCliExitOk, "", {{"help", std::string(text)}});
    } else {
      FOut << text;
    }
    return kCliExitOk;
  }
  // The help text is appended to the error only in text mode; JSON output carries just the
  // message.
  int Usage(const std::string& message, std::string_view help) {
    if (FJson) {
      Emit(kCliExitUsage, message, TJson::object());
    } else {
      FErr << "Hata: " << message << "\n";
      if (!help.empty()) FErr << help;
    }
    return kCliExitUsage;
  }
  // `data` is merged into the JSON result, which lets a failed run still report the plan and
  // backup file.
  int Fail(const std::string& message, TJson data = TJson::object()) {
    if (FJson) {
      Emit(kCliExitFailed, message, std::move(data));
    } else {
      FErr << "Hata: " << message << "\n";
    }
    return kCliExitFailed;
  }
  // An empty message prints nothing in text mode, which is how list and status write their own
  // lines and still return 0.
  int Done(const std::string& message, TJson data = TJson::object()) {
    if (FJson) {
      Emit(kCliExitOk, message, std::move(data));
    } else if (!message.empty()) {
      FOut << message << "\n";
    }
    return kCliExitOk;
  }
  // Builds {"ok","exitCode","message"} and then copies every key of `data` over it, so a data key
  // with one of those names replaces it.
  void Emit(int code, const std::string& message, TJson data) {
    TJson result = {{"ok", code == kCliExitOk}, {"exitCode", code}, {"message", message}};
    for (auto& [key, value] : data.items()) result[key] = value;
    FOut << result.dump() << "\n";
  }

  // --- commands ---

  int SignIn(const std::vector<std::string>& args) {
    // No options are accepted, so any "--x" left after Run's stripping is an unknown-option usage
    // error.
    const TParsed parsed = ParseArguments(args, 1, {}, {});
    if (parsed.Words.size() != 1) return Usage("Kullanici adi verin.", kSignInHelp);
    std::string password;
    if (FOptions.FInteractiveInput) {
      // The echo guard lives only for this block, covering the prompt and the read and ending
      // before the sign-in call.
      const TTerminalEchoOff echoOff;
      // The prompt goes to the error stream so that standard output keeps only the result, which
      // matters with --json.
      FErr << "Sifre: " << std::flush;
      std::getline(FIn, password);
      // The Enter that ended the line was not shown either.
      FErr << "\n" << std::flush;
    } else {
      std::getline(FIn, password);
    }
    // Drops a trailing carriage return from input with CRLF line ends, so "secret\r" is sent as
    // "secret".
    if (!password.empty() && password.back() == '\r') password.pop_back();
    // End of input and a blank first line both land here as a usage error (2), not a failed
    // sign-in (1).
    if (password.empty()) return Usage("Sifre standart girdiden okunamadi.", kSignInHelp);
    const TAccountAuthResult result = SignInAndRemember(parsed.Words[0], password, FContext);
    if (!result.Success) return Fail(result.MessageText);
    return Done("Oturum acildi: " + result.LoginName +
                    (result.DisplayName.empty() ? "" : " (" + result.DisplayName + ")"),
                {{"login", result.LoginName}, {"displayName", result.DisplayName}});
  }

  // Clears the saved sign-in without checking whether one existed, so it reports success either
  // way.
  int SignOut(const std::vector<std::string>& args) {
    const TParsed parsed = ParseArguments(args, 1, {}, {});
    if (!parsed.Words.empty()) return Usage("sign-out arguman almaz.", kSignOutHelp);
    ClearSavedSignIn(FContext);
    return Done("Oturum kapatildi.");
  }

  // args[0] is "plans" and args[1] the subcommand; "plans --help" arrives with size 1 and shows
  // the plans overview.
  int Plans(const std::vector<std::string>& args, bool help) {
    if (args.size() < 2) return help ? Help(kPlansHelp) : Usage("Alt komut verin.", kPlansHelp);
    const std::string& sub = args[1];
    if (sub == "list") return help ? Help(kPlansListHelp) : PlansList(args);
    if (sub == "add") return help ? Help(kPlansAddHelp) : PlansAdd(args);
    if (sub == "remove") return help ? Help(kPlansRemoveHelp) : PlansRemove(args);
    return Usage("Bilinmeyen plans alt komutu: " + sub, kPlansHelp);
  }

  // A new store per call means nothing is cached between commands; every read sees the file as it
  // is now.
  [[nodiscard]] TBackupPlanStore Store() const {
    return TBackupPlanStore(FContext.Config().GetConfigDir());
  }

  // The one JSON shape of a plan, shared by list, add, run and status.
  [[nodiscard]] static TJson PlanJson(const TBackupPlan& plan) {
    return {{"id", plan.ID},
            {"name", plan.Name},
            {"type", NormalizeBackupType(plan.BackupType)},
            {"source", GetPlanSourceText(plan)},
            {"enabled", plan.Enabled},
            {"autoRun", plan.AutoRun},
            {"schedule", ScheduleText(plan)},
            {"lastRunAt", FormatStoredDateTime(plan.LastRunAt)},
            {"lastStatus", plan.LastStatus},
            {"lastMessage", plan.LastMessage}};
  }

  // Any schedule type other than daily or weekly, including empty or unknown text, is shown as
  // periodic. Example: weekly with days "1,3" and time "02:00" gives "Haftalik 1,3 02:00".
  [[nodiscard]] static std::string ScheduleText(const TBackupPlan& plan) {
    const std::string type = LowerAscii(Trim(plan.ScheduleType));
    if (type == "daily") return "Gunluk " + plan.ScheduleTime;
    if (type == "weekly") return "Haftalik " + plan.WeeklyDays + " " + plan.ScheduleTime;
    return "Periyodik " + std::to_string(plan.IntervalMinutes) + " dk";
  }

  // Words are read from index 2, past "plans list". The JSON list is built in both modes but only
  // written with --json, where an empty store gives "plans": [].
  int PlansList(const std::vector<std::string>& args) {
    const TParsed parsed = ParseArguments(args, 2, {}, {});
    if (!parsed.Words.empty()) return Usage("plans list arguman almaz.", kPlansListHelp);
    const std::vector<TBackupPlan> plans = Store().LoadPlans();
    TJson list = TJson::array();
    for (const TBackupPlan& plan : plans) list.push_back(PlanJson(plan));
    if (FJson) return Done("", {{"plans", list}});
    if (plans.empty()) return Done("Kayitli plan yok.");
    for (const TBackupPlan& plan : plans) {
      FOut << plan.ID << "  " << plan.Name << "  [" << GetPlanTypeText(plan) << "]  "
           << GetPlanSourceText(plan) << "  " << ScheduleText(plan)
           << (plan.Enabled ? "" : "  (etkin degil)") << "\n";
    }
    return kCliExitOk;
  }

  // The stored plan by ID or name, case-insensitive; a usage error when none or several match.
  [[nodiscard]] TBackupPlan FindPlan(const std::vector<TBackupPlan>& plans,
                                     const std::string& key) const {
    // An ID match wins before any name is compared; IDs are compared untrimmed, names trimmed on
    // both sides.
    for (const TBackupPlan& plan : plans)
      if (SameText(plan.ID, key)) return plan;
    const TBackupPlan* found = nullptr;
    for (const TBackupPlan& plan : plans) {
      if (!SameText(Trim(plan.Name), Trim(key))) continue;
      // Two plans with the same name are refused rather than guessing, pushing the user to pass
      // the ID.
      if (found != nullptr)
        throw TUsageError("Birden fazla plan bu ada sahip: " + key + ". Plan ID'si verin.");
      found = &plan;
    }
    // An unknown plan is a usage error, so run and remove exit with 2 for it.
    if (found == nullptr) throw TUsageError(std::string(kPlanNotFoundText) + " (" + key + ")");
    return *found;
  }

  // An absent option returns the fallback unchecked; a present one must parse as an integer no
  // smaller than `minimum`. Example: "--interval 0" with minimum 1 throws invalidText.
  [[nodiscard]] static int NumberOption(const TParsed& parsed, const std::string& name,
                                        int fallback, const std::string& invalidText, int minimum) {
    const auto it = parsed.Values.find(name);
    if (it == parsed.Values.end()) return fallback;
    int value = 0;
    if (!TryParseInt(Trim(it->second), value) || value < minimum) throw TUsageError(invalidText);
    return value;
  }

  // "hh:mm" with hours 0-23 and minutes 0-59, written back with two digits each.
  [[nodiscard]] static std::string CheckScheduleTime(const std::string& text) {
    // Minutes must be exactly two characters while hours may be one or two: "2:30" becomes
    // "02:30", "02:5" is refused.
    const std::vector<std::string> parts = Split(Trim(text), ':');
    int hour = -1;
    int minute = -1;
    if (parts.size() != 2 || parts[1].size() != 2 || !TryParseInt(parts[0], hour) ||
        !TryParseInt(parts[1], minute) || hour < 0 || hour > 23 || minute < 0 || minute > 59)
      throw TUsageError("Gecersiz calisma saati: " + text + " (SS:DD bekleniyor, ornek 02:30)");
    // The range checks above cap the output at "hh:mm", which fits in eight bytes with its
    // terminator.
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "%02d:%02d", hour, minute);
    return buffer;
  }

  // "1,3,5": each part a day 1 (Sunday) to 7, repeats dropped, ascending.
  [[nodiscard]] static std::string CheckWeeklyDays(const std::string& text) {
    // The set sorts and removes repeats, and blank parts are skipped: "5,1,,5" gives "1,5" and
    // empty input gives "".
    std::set<int> days;
    for (const std::string& part : Split(text, ',')) {
      int day = 0;
      if (Trim(part).empty()) continue;
      if (!TryParseInt(Trim(part), day) || day < 1 || day > 7)
        throw TUsageError("Gecersiz gun: " + Trim(part) + " (1=Pazar ... 7=Cumartesi)");
      days.insert(day);
    }
    std::string joined;
    for (int day : days) joined += (joined.empty() ? "" : ",") + std::to_string(day);
    return joined;
  }

  // Words are read from index 2; the whole command is parsed first, so an unknown option fails
  // before any value is checked.
  int PlansAdd(const std::vector<std::string>& args) {
    const TParsed parsed = ParseArguments(
        args, 2,
        {"--name", "--type", "--source", "--work-dir", "--drive-folder", "--description",
         "--report-emails", "--schedule", "--interval", "--time", "--days", "--full-interval",
         "--local-retention", "--upload-retry"},
        {"--all-databases", "--no-autorun", "--run-on-start", "--disabled", "--differential"});
    if (!parsed.Words.empty())
      return Usage("Beklenmeyen arguman: " + parsed.Words[0], kPlansAddHelp);
    // A missing option and one given as blank or whitespace both read as empty.
    const auto value = [&parsed](const std::string& name) {
      const auto it = parsed.Values.find(name);
      return it == parsed.Values.end() ? std::string() : Trim(it->second);
    };

    TBackupPlan plan = NewBackupPlan();
    plan.ID = TBackupPlanStore::GeneratePlanID();
    plan.Name = value("--name");
    plan.Description = value("--description");
    // The type defaults to sql and is compared case-insensitively; it is stored lowercase.
    const std::string type = LowerAscii(value("--type").empty() ? "sql" : value("--type"));
    if (type != "sql" && type != "firebird" && type != "folder")
      throw TUsageError("Gecersiz plan turu: " + value("--type") + " (sql, firebird veya folder)");
    plan.BackupType = type;
    const std::string source = value("--source");
    const bool all = parsed.Flags.count("--all-databases") != 0;

    // The plan editor's checks, in its order and with its texts.
    if (plan.Name.empty()) throw TUsageError("Gorev adi zorunlu.");
    if (type == "sql" && !all && source.empty()) throw TUsageError("En az bir veritabani secin.");
    if (type == "folder" && source.empty()) throw TUsageError("Kaynak klasor zorunlu.");
    if (type == "firebird" && source.empty())
      throw TUsageError("Firebird veritabani yolu zorunlu.");
    if (type == "firebird" && value("--work-dir").empty())
      throw TUsageError("Backup klasoru zorunlu.");
    // Refused for folder and firebird plans even though their values would have no use there.
    if (type != "sql" && (all || parsed.Flags.count("--differential") != 0))
      throw TUsageError("--all-databases ve --differential yalnizca sql planlari icindir.");

    const std::string schedule =
        LowerAscii(value("--schedule").empty() ? "periodic" : value("--schedule"));
    if (schedule != "periodic" && schedule != "daily" && schedule != "weekly")
      throw TUsageError("Gecersiz zamanlama tipi: " + value("--schedule") +
                        " (periodic, daily veya weekly)");
    plan.ScheduleType = schedule;
    // All four numbers are validated whatever the schedule type, so a daily plan with "--interval
    // 0" is still refused.
    plan.IntervalMinutes = NumberOption(
        parsed, "--interval", 60, "Periyodik zamanlama icin dakika degeri 0'dan buyuk olmali.", 1);
    plan.LocalBackupRetentionDays = NumberOption(
        parsed, "--local-retention", 0, "Yerel saklama suresi 0 veya daha buyuk olmali.", 0);
    plan.UploadRetryCount = NumberOption(parsed, "--upload-retry", 2,
                                         "Ek upload deneme sayisi 0 veya daha buyuk olmali.", 0);
    plan.FullBackupIntervalMinutes =
        NumberOption(parsed, "--full-interval", 43200, "Tam yedek periyodu 0'dan buyuk olmali.", 1);
    // A given --time is validated even for a periodic plan; without one the stored time is
    // "02:00".
    plan.ScheduleTime = value("--time").empty() ? "02:00" : CheckScheduleTime(value("--time"));
    // Days are stored for every schedule type, but only weekly requires at least one.
    plan.WeeklyDays = CheckWeeklyDays(value("--days"));
    if (schedule == "weekly" && plan.WeeklyDays.empty())
      throw TUsageError("Haftalik zamanlama icin en az bir gun secin.");

    // Folder and firebird plans always have compression off; sql keeps whatever NewBackupPlan set.
    if (type == "folder") {
      plan.SourceFolder = source;
      plan.UseCompression = false;
    } else {
      // With --all-databases a sql plan stores no database name, so a --source given alongside it
      // is dropped.
      plan.DatabaseName = type == "sql" && all ? std::string() : source;
      plan.AllDatabases = type == "sql" && all;
      plan.TempDirectory = value("--work-dir");
      if (type == "firebird") plan.UseCompression = false;
    }
    plan.DriveSubFolder = value("--drive-folder");
    plan.ReportEmailAddresses = value("--report-emails");
    // --disabled and --no-autorun invert the defaults: without them a plan is enabled and runs
    // automatically.
    plan.Enabled = parsed.Flags.count("--disabled") == 0;
    plan.AutoRun = parsed.Flags.count("--no-autorun") == 0;
    plan.RunOnServiceStart = parsed.Flags.count("--run-on-start") != 0;
    plan.EnableDifferential = parsed.Flags.count("--differential") != 0;

    // Read, add, save at once: the list of the moment, never one read earlier.
    const TBackupPlanStore store = Store();
    std::vector<TBackupPlan> plans = store.LoadPlans();
    plans.push_back(plan);
    store.SavePlans(plans);
    return Done("Plan eklendi: " + plan.Name + " (" + plan.ID + ")", {{"plan", PlanJson(plan)}});
  }

  int PlansRemove(const std::vector<std::string>& args) {
    const TParsed parsed = ParseArguments(args, 2, {}, {});
    if (parsed.Words.size() != 1) return Usage("Silinecek plani verin.", kPlansRemoveHelp);
    const TBackupPlanStore store = Store();
    std::vector<TBackupPlan> plans = store.LoadPlans();
    const TBackupPlan target = FindPlan(plans, parsed.Words[0]);
    // Removes every entry carrying the target's ID; `target` is a copy, so it stays valid after
    // the erase.
    std::erase_if(plans, [&](const TBackupPlan& plan) { return plan.ID == target.ID; });
    store.SavePlans(plans);
    return Done("Plan silindi: " + target.Name + " (" + target.ID + ")",
                {{"id", target.ID}, {"name", target.Name}});
  }

  int RunPlan(const std::vector<std::string>& args) {
    const TParsed parsed = ParseArguments(args, 1, {}, {});
    if (parsed.Words.size() != 1) return Usage("Calistirilacak plani verin.", kRunHelp);
    // The plan is looked up before the sign-in check, so an unknown plan gives 2 even when signed
    // out.
    TBackupPlan plan = FindPlan(Store().LoadPlans(), parsed.Words[0]);
    // Without a saved sign-in the runner is never started and the exit code is 1.
    if (!HasSavedSignIn(FContext)) return Fail(std::string(kNotSignedInText));

    TProgressMeter meter;
    bool progressShown = false;
    // Each report rewrites one carriage-return line on the error stream, timed by FClock so tests
    // can set the time.
    const TUploadProgress progress = [&](std::int64_t sent, std::int64_t total) {
      FErr << meter.Line(sent, total, FClock.UtcNow()) << std::flush;
      progressShown = true;
    };
    TBackupPlanRunner runner(FOptions.FRunner);
    const bool ok = runner.RunBackupPlan(plan, progress);
    // Closes the progress line only if one was written, keeping later messages off it.
    if (progressShown) FErr << "\n";
    // The message and backup file are read from `plan` after the run, so both results carry what
    // the run left there.
    TJson data = {{"plan", PlanJson(plan)}, {"backupFile", plan.LastBackupFile}};
    if (!ok) return Fail(plan.LastMessage, std::move(data));
    return Done(plan.LastMessage, std::move(data));
  }

  int Status(const std::vector<std::string>& args) {
    const TParsed parsed = ParseArguments(args, 1, {}, {});
    if (!parsed.Words.empty()) return Usage("status arguman almaz.", kStatusHelp);
    TServiceManager manager(FOptions.FServiceProgramDir, FOptions.FServiceControl);
    TBackupServiceState state = TBackupServiceState::bssUnknown;
    std::string queryText;
    // The query's text is kept only as an error reason; on success it is discarded.
    const bool queried = manager.QueryBackupServiceState(state, queryText);
    // A failed query is the state "Bilinmiyor" with our reason, never the tool's own output.
    const std::string stateText(BackupServiceStateText(state));
    const std::string serviceError = queried ? std::string() : queryText;
    TSavedSignIn signIn;
    std::string signInError;
    const bool signedIn = TryLoadSavedSignIn(signIn, signInError, FContext);
    const std::vector<TBackupPlan> plans = Store().LoadPlans();
    TJson list = TJson::array();
    for (const TBackupPlan& plan : plans) list.push_back(PlanJson(plan));
    TAccountStorageInfo storage;
    // Preset to the not-signed-in text because the call below is skipped when signed out, leaving
    // this as the reason.
    std::string storageError = std::string(kNotSignedInText);
    // Drive usage is read only when signed in, and a failure here still lets status finish with 0.
    const bool storageRead = signedIn && ReadDriveUsage(storage, storageError);
    if (FJson) {
      TJson drive = storageRead ? TJson{{"usedBytes", storage.UsedBytes},
                                        {"limitBytes", storage.LimitBytes},
                                        {"accountQuota", storage.UsesAccountQuota}}
                                : TJson{{"error", storageError}};
      return Done("", {{"service", stateText},
                       {"serviceError", serviceError},
                       {"signedIn", signedIn},
                       {"login", signedIn ? signIn.LoginName : std::string()},
                       {"drive", drive},
                       {"plans", list}});
    }
    FOut << "Servis: " << stateText << (queried ? "" : " (" + serviceError + ")") << "\n";
    FOut << "Oturum: " << (signedIn ? signIn.LoginName : std::string("acik degil")) << "\n";
    if (storageRead) {
      FOut << "Drive kullanimi: " << FormatQuotaSize(storage.UsedBytes) << " / "
           << (storage.LimitBytes > 0 ? FormatQuotaSize(storage.LimitBytes)
                                      : std::string("sinirsiz"))
           << "\n";
    } else {
      FOut << "Drive kullanimi: okunamadi (" << storageError << ")\n";
    }
    for (const TBackupPlan& plan : plans) {
      FOut << plan.Name << " (" << plan.ID << "): "
           << (plan.LastRunAt > 0 ? FormatPlanDateTime(plan.LastRunAt) + " " + plan.LastStatus
                                  : std::string("hic calismadi"))
           << (plan.LastMessage.empty() ? "" : " - " + plan.LastMessage) << "\n";
    }
    return kCliExitOk;
  }

  // The account's Drive usage the way the quota guard of uploads measures it, with the
  // engine's Google client and token cache. With an account quota the account folder (the one
  // every backup uses) is created when missing.
  bool ReadDriveUsage(TAccountStorageInfo& info, std::string& error) {
    try {
      const TAppConfig& config = FContext.Config();
      // The config's OAuth client is the default; the signed-in account's trimmed client ID and
      // secret replace each part that is not blank.
      std::string clientId = config.GetClientID();
      std::string clientSecret = config.GetClientSecret();
      TFirebaseManagedAccount account;
      if (!GetSignedInAccount(account, error, FContext)) return false;
      if (!Trim(account.OAuthClientID).empty()) clientId = Trim(account.OAuthClientID);
      if (!Trim(account.OAuthClientSecret).empty()) clientSecret = Trim(account.OAuthClientSecret);
      const TCloudBackupOptions& engine = FOptions.FRunner.FEngineOptions;
      TGoogleAuth auth(clientId, clientSecret, config.GetAuthPort(), false, engine.FAuthOptions);
      auth.LoadTokens(config.GetGoogleTokenCachePath());
      // Either an access token or a refresh token is enough to go on; only both empty stops here.
      if (auth.TokenData().AccessToken.empty() && auth.TokenData().RefreshToken.empty()) {
        error = "Google yetkilendirme tokeni bulunamadi.";
        return false;
      }
      TGoogleDrive drive(auth, engine.FDriveOptions);
      return ReadAccountStorage(drive, Trim(config.GetRootFolderID()), info, error, FContext);
    } catch (const std::exception& e) {
      error = e.what();
      return false;
    }
  }

  int Service(const std::vector<std::string>& args) {
    const TParsed parsed = ParseArguments(args, 1, {}, {});
    if (parsed.Words.size() != 1) return Usage("Servis islemi verin.", kServiceHelp);
    // The verb is matched case-insensitively and handed to the manager in lowercase, so "START"
    // works.
    const std::string verb = LowerAscii(parsed.Words[0]);
    if (verb != "install" && verb != "uninstall" && verb != "start" && verb != "stop")
      return Usage("Bilinmeyen servis islemi: " + parsed.Words[0], kServiceHelp);
    TServiceManager manager(FOptions.FServiceProgramDir, FOptions.FServiceControl);
    std::string text;
    // The manager's text is the message for both outcomes, printed to the error stream on failure
    // and to output on success.
    if (!manager.ExecuteServiceOperation(verb, text)) return Fail(text);
    return Done(text);
  }

  std::istream& FIn;
  std::ostream& FOut;
  std::ostream& FErr;
  // Refers either to the caller's context or to TDirectoryContext::Default(), chosen in the
  // constructor.
  TDirectoryContext& FContext;
  IClock& FClock;
  TCommandLineToolOptions FOptions;
  bool FJson = false;
};

}  // namespace

std::string FormatProgressLine(long long sent, long long total, long long measuredBytes,
                               double measuredSeconds) {
  // Whole percent, capped at 100 and 0 when total is zero or negative. Example: 50 MiB of 200 MiB
  // gives 25.
  const int percent =
      total > 0 ? static_cast<int>(std::min<long long>(100, sent * 100 / total)) : 0;
  char rate[32] = "-";
  char left[32] = "-";
  // Rate and time left need at least one measured second with bytes in it; otherwise both stay
  // "-".
  if (measuredSeconds >= 1.0 && measuredBytes > 0) {
    const double bytesPerSecond = static_cast<double>(measuredBytes) / measuredSeconds;
    std::snprintf(rate, sizeof rate, "%.1f", bytesPerSecond / (1024.0 * 1024.0));
    // Remaining bytes divided by the measured rate, floored at zero bytes. Example: 20 MiB in 10 s
    // is 2.0 MB/s, and 150 MiB left gives 75 s, shown as "00:01:15".
    const long long seconds =
        static_cast<long long>(static_cast<double>(std::max(0LL, total - sent)) / bytesPerSecond);
    // Hours are not wrapped, so a very long estimate just widens the hours field.
    std::snprintf(left, sizeof left, "%02lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60,
                  seconds % 60);
  }
  char line[96];
  std::snprintf(line, sizeof line, "\r%3d%%  %s MB/s  kalan %s", percent, rate, left);
  return line;
}

std::string TProgressMeter::Line(long long sent, long long total,
                                 std::chrono::system_clock::time_point now) {
  // Restarts the measure on the first report, a changed total, fewer bytes than last time, or a
  // clock that went back before the base time.
  if (!FStarted || total != FTotal || sent < FLastSent || now < FBaseAt) {
    FStarted = true;
    FTotal = total;
    FBaseSent = sent;
    FBaseAt = now;
  }
  FLastSent = sent;
  return FormatProgressLine(sent, total, sent - FBaseSent,
                            std::chrono::duration<double>(now - FBaseAt).count());
}

// Builds a fresh tool per call, so --json state never carries over from one command line to the
// next.
int RunCommandLineTool(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                       std::ostream& err, TCommandLineToolOptions options) {
  return TCommandLineTool(in, out, err, std::move(options)).Run(args);
}

}  // namespace brevanto
