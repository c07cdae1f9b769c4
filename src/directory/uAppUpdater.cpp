/*
 * Checks, downloads and installs program updates announced in the directory's AppUpdate node.
 * GetUpdateInfo reads that node through an authenticated manager into TUpdateInfo, accepting
 * several alias keys per field. UpdateProgramFile compares the announced version with the file's
 * own version (its version resource, else a marker scanned from its bytes), picks the control or
 * service address and hash, and DownloadAndReplace downloads into the updates folder, checks the
 * file and swaps it in, keeping a ".old" backup. ShouldCheckForUpdate and MarkUpdateChecked keep
 * one check date per component in a state file, and RequestServiceRestart queues a systemd
 * restart.
 */
#include "directory/uAppUpdater.h"

#include <array>
#include <fstream>
#include <system_error>
#include <vector>

#include "common/Crypto.h"
#include "common/Errors.h"
#include "common/Files.h"
#include "common/Format.h"
#include "common/Ini.h"
#include "common/Json.h"
#include "common/Strings.h"
#include "directory/uDirectoryJson.h"
#include "directory/uFirebaseClient.h"
#include "directory/uFirebaseServiceAuth.h"
#include "foundation/IniFile.h"
#include "foundation/uLogger.h"
#include "platform/Environment.h"
#include "platform/FileSafety.h"
#include "platform/ProgramFile.h"

#ifndef BREVANTO_VERSION
#error "BREVANTO_VERSION (a.b.c.d) comes from the project version in CMake"
#endif

namespace brevanto {
namespace {

// Every program that links the updater carries its version where GetFileVersionText finds it.
BREVANTO_DEFINE_VERSION_MARKER(kBrevantoVersionMarker, BREVANTO_VERSION);

namespace fs = std::filesystem;

// Within each list the earlier alias wins when a node holds several, e.g. "Version" is used before
// "Surum".
constexpr std::array<std::string_view, 3> kVersionKeys{"Version", "Surum", "Versiyon"};
constexpr std::array<std::string_view, 4> kControlUrlKeys{"ControlUrl", "KontrolUrl", "PanelUrl",
                                                          "AppUrl"};
constexpr std::array<std::string_view, 2> kServiceUrlKeys{"ServiceUrl", "ServisUrl"};
constexpr std::array<std::string_view, 3> kNotesKeys{"Notes", "Notlar", "Aciklama"};
constexpr std::array<std::string_view, 2> kEnabledKeys{"Enabled", "Aktif"};
constexpr std::array<std::string_view, 4> kControlShaKeys{"ControlSha256", "KontrolSha256",
                                                          "PanelSha256", "AppSha256"};
constexpr std::array<std::string_view, 2> kServiceShaKeys{"ServiceSha256", "ServisSha256"};

// A marker's version is at most four numbers of five digits with three dots.
constexpr size_t kMaxMarkerVersionLength = 23;
constexpr int kMaxRedirects = 5;
constexpr std::string_view kStagingSuffix = ".update";
constexpr std::string_view kRandomAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";

// The text of the first key, in alias order, that the object holds; keys compare without case
// after trimming and removing double quotes.
bool FindAlias(const TJson& node, const auto& aliases, std::string& value) {
  // Alias order is the outer loop, so priority follows the list and not the order of keys in the
  // node.
  for (const std::string_view alias : aliases) {
    for (const auto& [key, item] : node.items()) {
      // A key written as "\"Surum\" " is trimmed and stripped of quotes to "Surum" and then
      // matches without case.
      if (SameText(Trim(ReplaceAll(key, "\"", "")), alias)) {
        value = Trim(JsonText(item));
        return true;
      }
    }
  }
  return false;
}

std::string AliasText(const TJson& node, const auto& aliases) {
  std::string value;
  FindAlias(node, aliases, value);
  return value;
}

bool IsEnabledText(const std::string& text) {
  // A missing or empty Enabled value counts as enabled; any text other than these, such as "false"
  // or "0", disables.
  return text.empty() || SameText(text, "true") || text == "1" || SameText(text, "aktif") ||
         SameText(text, "evet");
}

// Host of an http(s) address, or empty when the authority holds anything but a plain host and
// port (user information, back-slashes) that another parser might read differently.
std::string UrlHost(std::string_view url, std::string_view scheme) {
  if (url.size() <= scheme.size() || !StartsText(scheme, url)) return {};
  const std::string_view rest = url.substr(scheme.size());
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find_first_of("@\\ \t\r\n") != std::string_view::npos) {
    return {};
  }
  // A bracketed IPv6 host keeps its brackets, "[::1]:8080" gives "[::1]", which is the form the
  // loopback check compares; an unclosed bracket gives empty.
  if (authority.front() == '[') {
    const size_t close = authority.find(']');
    return close == std::string_view::npos ? std::string()
                                           : std::string(authority.substr(0, close + 1));
  }
  // The port is dropped: "localhost:8080" gives "localhost".
  return std::string(authority.substr(0, authority.find(':')));
}

// The next address of a redirect: absolute, or a path on the same server.
std::string ResolveLocation(const std::string& current, const std::string& location) {
  // Absolute targets are returned unchanged; the caller checks them against the address rule.
  if (StartsText("https://", location) || StartsText("http://", location)) return location;
  const size_t schemeEnd = current.find("://");
  // The search starts after "://" so the scheme's own slashes are not taken as the start of the
  // path.
  const size_t pathStart = current.find('/', schemeEnd + 3);
  const std::string origin = current.substr(0, pathStart);
  if (!location.empty() && location.front() == '/') return origin + location;
  const std::string path = pathStart == std::string::npos ? "/" : current.substr(pathStart);
  return origin + path.substr(0, path.rfind('/') + 1) + location;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string ScanFileForMarker(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  // Each window starts with the end of the previous one, so a marker cut by a block boundary is
  // seen whole in the next window.
  const size_t overlap = kVersionMarkerPrefix.size() + kMaxMarkerVersionLength + 1;
  std::string window;
  // The file is read in 1 MiB blocks, and the window holds at most one block plus the overlap.
  std::vector<char> block(size_t{1} << 20);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    const auto got = static_cast<size_t>(in.gcount());
    if (got == 0) break;
    window.append(block.data(), got);
    const std::string found = FindVersionMarker(window);
    if (!found.empty()) return found;
    // Only the last overlap bytes are kept, enough for the longest marker and its terminating NUL.
    if (window.size() > overlap) window.erase(0, window.size() - overlap);
  }
  return {};
}

std::string TodayText(const IClock& clock) {
  const auto p = DecodeDateTime(clock.Now());
  return Format("%.4d-%.2d-%.2d", p.Year, p.Month, p.Day);
}

fs::path UpdateStateFile(TDirectoryContext& context) {
  return context.Config().GetConfigDir() / kUpdateStateFileName;
}

void RemoveQuietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace

std::string_view GetBuildVersion() {
  return BREVANTO_VERSION;
}

std::string FindVersionMarker(std::string_view bytes) {
  // Every occurrence of the prefix is tried, so a prefix followed by unrelated bytes does not hide
  // a later well-formed marker.
  for (size_t at = bytes.find(kVersionMarkerPrefix); at != std::string_view::npos;
       at = bytes.find(kVersionMarkerPrefix, at + 1)) {
    const size_t start = at + kVersionMarkerPrefix.size();
    size_t i = start;
    int parts = 0;
    bool wellFormed = false;
    while (parts < 4) {
      const size_t digits = i;
      while (i < bytes.size() && i - digits < 6 && bytes[i] >= '0' && bytes[i] <= '9') ++i;
      if (i == digits || i - digits > 5) break;
      ++parts;
      // A NUL right after a number ends a well-formed marker: "12.0.3" followed by NUL gives
      // "12.0.3"; five parts, an empty part or a missing NUL give nothing for this occurrence.
      if (i < bytes.size() && bytes[i] == '\0') {
        wellFormed = true;
        break;
      }
      if (parts == 4 || i >= bytes.size() || bytes[i] != '.') break;
      ++i;
    }
    // The returned text excludes the prefix and the NUL.
    if (wellFormed) return std::string(bytes.substr(start, i - start));
  }
  return {};
}

TUpdateInfo ReadUpdateInfo(const TJson& node) {
  TUpdateInfo info;
  info.Version = AliasText(node, kVersionKeys);
  info.ControlUrl = AliasText(node, kControlUrlKeys);
  info.ServiceUrl = AliasText(node, kServiceUrlKeys);
  info.Notes = AliasText(node, kNotesKeys);
  info.Enabled = IsEnabledText(AliasText(node, kEnabledKeys));
  // Hashes are lowercased here; the later comparison also ignores case.
  info.ControlSha256 = LowerAscii(AliasText(node, kControlShaKeys));
  info.ServiceSha256 = LowerAscii(AliasText(node, kServiceShaKeys));
  return info;
}

bool GetUpdateInfo(TUpdateInfo& info, std::string& error, TDirectoryContext& context) {
  info = {};
  error.clear();
  try {
    std::unique_ptr<TFirebaseManager> manager;
    // On failure the error text comes from the authentication step unchanged.
    if (!TFirebaseServiceAuth::GetAuthenticatedManager(manager, error, context)) return false;
    std::string body;
    try {
      body = manager->Client().Get(kAppUpdateNode);
      EnsureDirectoryAnswer(manager->Client(), body, context);
    } catch (const EBrevantoError& e) {
      error = std::string("Guncelleme bilgisi okunamadi: ") + e.what();
      return false;
    }
    // A null answer means the node does not exist, which is reported apart from a malformed one.
    if (IsNullAnswer(body)) {
      error = "Firebase'de AppUpdate dugumu bulunamadi.";
      return false;
    }
    const auto node = ParseDirectoryJson(body);
    if (!node || !node->is_object()) {
      error = "Guncelleme bilgisi beklenen formatta degil.";
      return false;
    }
    info = ReadUpdateInfo(*node);
    // Version is the only required field; addresses and hashes are checked later for the component
    // being updated.
    if (info.Version.empty()) {
      error = "Guncelleme dugumunde surum bilgisi (Version) yok.";
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    info = {};
    error = std::string("Guncelleme bilgisi okunamadi: ") + e.what();
    return false;
  }
}

std::string GetFileVersionText(const fs::path& file) {
  try {
    std::error_code error;
    if (!fs::is_regular_file(file, error)) return {};
    std::string version = ReadFileVersionResource(file);
    // The byte scan is the fallback when the file carries no version resource.
    if (version.empty()) version = ScanFileForMarker(file);
    return version;
  } catch (const std::exception&) {
    return {};
  }
}

std::string GetAppVersion() {
  const std::string version = GetFileVersionText(GetProgramFilePath());
  return version.empty() ? "0.0.0.0" : version;
}

int CompareVersions(std::string_view a, std::string_view b) {
  const auto left = Split(Trim(a), '.');
  const auto right = Split(Trim(b), '.');
  const size_t count = std::max(left.size(), right.size());
  auto part = [](const std::vector<std::string>& parts, size_t index) {
    int value = 0;
    if (index >= parts.size() || !TryParseInt(Trim(parts[index]), value)) return 0;
    return value;
  };
  for (size_t i = 0; i < count; ++i) {
    // The difference is taken in long long so two large int parts cannot overflow.
    const long long diff = static_cast<long long>(part(left, i)) - part(right, i);
    if (diff != 0) return diff < 0 ? -1 : 1;
  }
  return 0;
}

bool IsUpdateAvailable(const fs::path& file, const TUpdateInfo& info) {
  const std::string version = Trim(info.Version);
  if (version.empty()) return false;
  std::string current = GetFileVersionText(file);
  if (current.empty()) current = "0.0.0.0";
  // Only a strictly newer announced version counts; equal or older ones leave the file alone.
  return CompareVersions(version, current) > 0;
}

bool IsAllowedUpdateUrl(std::string_view url) {
  // Any https address with a plain host passes; plain http passes only for loopback hosts.
  if (!UrlHost(url, "https://").empty()) return true;
  const std::string host = UrlHost(url, "http://");
  return host == "127.0.0.1" || host == "[::1]" || SameText(host, "localhost");
}

bool DownloadUpdateFile(const std::string& url, const fs::path& destination,
                        const TUpdateFileCheck& check, std::string& error,
                        TDirectoryContext& context) {
  error.clear();
  try {
    if (!IsAllowedUpdateUrl(url)) {
      error = "Guncelleme adresi guvenli degil (https gerekli): " + url;
      return false;
    }
    // The announced version is required because the downloaded file's own version must match it
    // below.
    if (Trim(check.Version).empty()) {
      error = "Duyurulan surum bilinmiyor; indirilen dosya dogrulanamaz.";
      return false;
    }
    if (destination.has_parent_path()) fs::create_directories(destination.parent_path());
    // A file left at the destination is removed first; a missing one is not an error.
    fs::remove(destination);

    const auto transport = context.NewTransport();
    std::string current = url;
    THttpResponse response;
    for (int hop = 0;; ++hop) {
      THttpRequest request;
      request.Url = current;
      request.ResponseFile = destination;
      request.ConnectTimeout = std::chrono::milliseconds(30000);
      request.ResponseTimeout = std::chrono::milliseconds(600000);
      // Followed here, so that every hop has to pass the address rule.
      request.FollowRedirects = false;
      // The callback answers false once more than kMaxUpdateFileSize bytes have arrived.
      request.OnProgress = [](const THttpProgress& p) { return p.Received <= kMaxUpdateFileSize; };
      try {
        response = transport->Send(request);
      } catch (const EBrevantoError& e) {
        error = std::string("Indirme hatasi: ") + e.what();
        break;
      }
      // The first request is hop 0, so up to kMaxRedirects redirects are followed; a further
      // redirect leaves a 3xx status, which the 200 check below reports.
      if (!IsRedirect(response.Status) || hop >= kMaxRedirects) break;
      const std::string next = ResolveLocation(current, Trim(response.Header("Location")));
      if (!IsAllowedUpdateUrl(next)) {
        error = "Guncelleme adresi guvenli olmayan bir adrese yonlendirildi: " + next;
        break;
      }
      current = next;
    }

    // Each check runs only while error is empty, so the message of the first failure is the one
    // kept.
    if (error.empty() && response.Status != 200) {
      error = Format("Indirme basarisiz (HTTP %d): %s", response.Status, url);
    }
    if (error.empty() &&
        static_cast<std::int64_t>(fs::file_size(destination)) < kMinUpdateFileSize) {
      error = "Indirilen dosya cok kucuk, gecerli bir uygulama dosyasi degil.";
    }
    if (error.empty()) {
      // The file must begin with the native program signature; a short read also fails this check.
      const std::string_view signature = NativeProgramSignature();
      std::string head(signature.size(), '\0');
      std::ifstream in(destination, std::ios::binary);
      in.read(head.data(), static_cast<std::streamsize>(head.size()));
      if (!in || head != signature) {
        error = Format("Indirilen dosya gecerli bir %s uygulamasi degil.", NativeSystemName());
      }
    }
    // The hash is optional; when announced it is compared without case against the SHA-256 of the
    // whole file.
    if (error.empty() && !Trim(check.Sha256).empty() &&
        !SameText(Sha256Hex(ReadFileBytes(destination)), Trim(check.Sha256))) {
      error = "Indirilen dosyanin SHA-256 ozeti duyurulan ozetle uyusmuyor.";
    }
    if (error.empty()) {
      const std::string found = GetFileVersionText(destination);
      if (found.empty() || CompareVersions(found, check.Version) != 0) {
        error = Format("Indirilen dosyanin surumu (%s) duyurulan surumle (%s) ayni degil.",
                       found.empty() ? "yok" : found, Trim(check.Version));
      }
    }
  } catch (const std::exception& e) {
    error = std::string("Indirme hatasi: ") + e.what();
  }
  if (error.empty()) return true;
  // Any failure deletes the partial or rejected download and logs the reason.
  RemoveQuietly(destination);
  LogWarnFmt("Guncelleme indirilemedi: %s", error);
  return false;
}

bool ReplaceFileWithBackup(const fs::path& targetPath, const fs::path& newFile, std::string& error,
                           TDirectoryContext& context) {
  error.clear();
  std::error_code ec;
  if (!fs::is_regular_file(newFile, ec)) {
    error = "Yeni surum dosyasi bulunamadi: " + PathToUtf8(newFile);
    return false;
  }
  // A program reached through a link is replaced where it really lives; the link stays.
  fs::path target = targetPath;
  // For a link, the canonical path is the file that gets replaced and backed up.
  if (fs::is_symlink(fs::symlink_status(targetPath, ec))) {
    target = fs::canonical(targetPath, ec);
    if (ec) {
      error = "Mevcut dosya yedeklenemedi: " + ec.message();
      return false;
    }
  }
  const fs::path folder = target.parent_path();
  const bool targetExists = fs::exists(target, ec);

  // 1. The new file as a hidden sibling of the target, on the target's volume, on the disk, with
  //    the target's mode and owner.
  const fs::path staged = folder / ("." + PathToUtf8(target.filename()) + "." +
                                    RandomToken(8, kRandomAlphabet) + std::string(kStagingSuffix));
  try {
    fs::copy_file(newFile, staged, fs::copy_options::overwrite_existing);
    if (targetExists) {
      CopyModeAndOwner(target, staged);
    } else {
      // Without an existing target the new file gets mode 0755.
      fs::permissions(staged, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }
    SyncFileToDisk(staged);
  } catch (const std::exception& e) {
    RemoveQuietly(staged);
    error = std::string("Yeni dosya hedef klasore kopyalanamadi: ") + e.what();
    return false;
  }

  // 2. The backup name: ".old", or a time-stamped one when an older ".old" cannot go.
  fs::path backup = target;
  backup += ".old";
  // When an older ".old" exists and cannot be removed, the backup becomes a name such as
  // "app.<yyyymmddhhmmss>.old".
  if (fs::exists(backup, ec) && (!fs::remove(backup, ec) || ec)) {
    const auto p = DecodeDateTime(context.Clock().Now());
    backup = target;
    backup +=
        Format(".%.4d%.2d%.2d%.2d%.2d%.2d.old", p.Year, p.Month, p.Day, p.Hour, p.Minute, p.Second);
  }

  // 3. The swap. Preferred: the backup as a second name of the old file, then one rename puts the
  //    new file in place, so the program's name never disappears. Where a second name cannot be
  //    made, or the system refuses to replace a running program by rename (Windows), the old
  //    file is moved aside first and moved back if the new one cannot take its place.
  bool linked = false;
  if (targetExists) {
    // The hard link gives the old file its backup name while the program's name still points to
    // it.
    fs::create_hard_link(target, backup, ec);
    linked = !ec;
  }
  if (!targetExists || linked) {
    fs::rename(staged, target, ec);
    if (!ec) {
      try {
        SyncFolderToDisk(folder);
      } catch (const std::exception& e) {
        LogWarnFmt("Guncelleme klasoru diske yazilamadi: %s", e.what());
      }
      return true;
    }
    // With no old file there is no fallback, so a failed rename ends here.
    if (!targetExists) {
      RemoveQuietly(staged);
      error = "Yeni dosya yerine tasinamadi: " + ec.message();
      return false;
    }
    // The backup link is removed so the move-aside below starts from a free backup name.
    RemoveQuietly(backup);
  }
  // Fallback path: move the old file aside, then move the new one in.
  fs::rename(target, backup, ec);
  if (ec) {
    RemoveQuietly(staged);
    error = "Mevcut dosya yedeklenemedi: " + ec.message();
    return false;
  }
  fs::rename(staged, target, ec);
  if (ec) {
    error = "Yeni dosya yerine tasinamadi: " + ec.message();
    std::error_code ignored;
    // The attempt to put the old file back is best effort; the error already holds the first
    // rename's message.
    fs::rename(backup, target, ignored);
    RemoveQuietly(staged);
    return false;
  }
  // The swap is already done, so a failed folder sync is only logged.
  try {
    SyncFolderToDisk(folder);
  } catch (const std::exception& e) {
    LogWarnFmt("Guncelleme klasoru diske yazilamadi: %s", e.what());
  }
  return true;
}

bool DownloadAndReplace(const fs::path& target, const std::string& url,
                        const TUpdateFileCheck& check, std::string& error,
                        TDirectoryContext& context) {
  error.clear();
  const fs::path updates = GetUpdatesDir(context);
  if (updates.empty()) {
    error = "Guncelleme klasoru olusturulamadi.";
    return false;
  }
  // For target "app" the download is "app.download" in the updates folder, removed after either
  // outcome.
  fs::path download = updates / target.filename();
  download += ".download";
  // The replacement runs only after the download passed every check; both steps write into the
  // same error.
  bool ok = DownloadUpdateFile(url, download, check, error, context) &&
            ReplaceFileWithBackup(target, download, error, context);
  RemoveQuietly(download);
  return ok;
}

TUpdateOutcome UpdateProgramFile(const fs::path& target, const TUpdateInfo& info,
                                 std::string_view component, std::string& error,
                                 TDirectoryContext& context) {
  error.clear();
  if (!info.Enabled) return TUpdateOutcome::Disabled;
  if (!IsUpdateAvailable(target, info)) return TUpdateOutcome::Current;
  // The component is compared without case; anything other than the service name uses the control
  // address and hash.
  const bool service = SameText(component, kUpdateComponentService);
  const std::string url = Trim(service ? info.ServiceUrl : info.ControlUrl);
  if (url.empty()) {
    error = "Guncelleme dugumunde bu uygulama icin indirme adresi yok.";
    return TUpdateOutcome::Failed;
  }
  const TUpdateFileCheck check{Trim(info.Version),
                               service ? info.ServiceSha256 : info.ControlSha256};
  if (!DownloadAndReplace(target, url, check, error, context)) return TUpdateOutcome::Failed;
  LogInfoFmt("Uygulama guncellendi: %s -> %s", PathToUtf8(target), check.Version);
  return TUpdateOutcome::Replaced;
}

void CleanupOldFiles(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = PathToUtf8(it->path().filename());
    // Both ".old" and time-stamped ".old" backups match, as do hidden staged files left by an
    // interrupted swap.
    const bool old = EndsText(".old", name);
    const bool leftover = !name.empty() && name.front() == '.' && EndsText(kStagingSuffix, name);
    if (old || leftover) RemoveQuietly(it->path());
  }
}

fs::path GetUpdatesDir(TDirectoryContext& context) {
  const fs::path dir = context.Config().GetConfigDir() / kUpdatesFolderName;
  std::error_code ec;
  fs::create_directories(dir, ec);
  // An empty path means the folder could not be made; DownloadAndReplace reports that.
  return fs::is_directory(dir, ec) ? dir : fs::path();
}

bool ShouldCheckForUpdate(std::string_view component, TDirectoryContext& context) {
  // The state file holds the last check date per component as YYYY-MM-DD; a check is due when the
  // stored text differs from today, including when it is missing.
  return Trim(ReadIniValue(UpdateStateFile(context), kUpdateStateSection, component)) !=
         TodayText(context.Clock());
}

void MarkUpdateChecked(std::string_view component, TDirectoryContext& context) {
  try {
    WriteIniValue(UpdateStateFile(context), kUpdateStateSection, component,
                  TodayText(context.Clock()));
  } catch (const std::exception& e) {
    // A failed write is only logged, so the next call on the same day checks again.
    LogWarnFmt("Guncelleme kontrol tarihi yazilamadi: %s", e.what());
  }
}

bool RequestServiceRestart(std::string& error, IProcessRunner& runner, const fs::path& systemctl) {
  error.clear();
  try {
    TProcessRequest request;
    request.Program = systemctl;
    // The unit name comes from kServiceUnitName; --no-block means success says only that the
    // restart was queued.
    request.Arguments = {"--no-block", "restart", std::string(kServiceUnitName)};
    // --no-block returns once the job is queued; a minute means systemd itself is stuck.
    request.Timeout = std::chrono::milliseconds(60000);
    const TProcessResult result = runner.Run(request);
    if (!result.Started) {
      error = "Servis yeniden baslatilamadi: " + result.Error;
    } else if (result.TimedOut) {
      error = "Servis yeniden baslatma komutu zamaninda bitmedi.";
    } else if (result.ExitCode != 0) {
      error = Format("Servis yeniden baslatma komutu basarisiz (cikis kodu %d).", result.ExitCode);
    }
  } catch (const std::exception& e) {
    error = std::string("Servis yeniden baslatilamadi: ") + e.what();
  }
  // Every failure is logged here and reported through the return value.
  if (!error.empty()) LogWarn(error);
  return error.empty();
}

}  // namespace brevanto
