/*
 * Finds the SMTP settings for outgoing mail: the signed-in customer's dealer node first, then the
 * admin node, and failing both the built-in settings from the Endpoints section. ReadMailSettings
 * fetches and type-checks one node through the service sign-in, and LoadRemoteMailSettings picks
 * the node and keeps the outcome, found or not, in a timed per-context cache.
 * GetEffectiveMailSettings then lays the remote values over the built-in ones. A field of the
 * wrong JSON type raises EBrevantoError rather than falling back to a default.
 */
#include "directory/uMailSettingsStore.h"

#include <limits>

#include "common/Errors.h"
#include "common/Json.h"
#include "common/Strings.h"
#include "directory/uDirectoryJson.h"
#include "directory/uFirebaseAccountStore.h"
#include "directory/uFirebaseClient.h"
#include "directory/uFirebaseServiceAuth.h"
#include "foundation/uLogger.h"

namespace brevanto {
namespace {

// One lookup's outcome. A miss is cached too, with FFound false, so a customer without remote
// settings is not asked again within the window.
struct TMailLookup {
  TRemoteMailSettings FSettings;
  std::string FSource;
  bool FFound = false;
};

struct TMailSettingsCache final {
  TTimedCache<TMailLookup> FLast;
  void Clear() { FLast.Clear(); }
};

// Always throws, naming the key and the expected kind, so the readers below never return a default
// for a mistyped field.
[[noreturn]] void WrongKind(const char* key, const char* expected) {
  throw EBrevantoError(std::string("Mail ayarindaki \"") + key + "\" alani " + expected +
                       " olmali");
}

// A missing member and a JSON null are treated alike: both give nullptr and so the caller's
// default.
const TJson* Member(const TJson& node, const char* key) {
  const auto it = node.find(key);
  return it == node.end() || it->is_null() ? nullptr : &*it;
}

bool ReadBoolean(const TJson& node, const char* key, bool defaultValue) {
  const TJson* value = Member(node, key);
  if (value == nullptr) return defaultValue;
  if (!value->is_boolean()) WrongKind(key, "true/false");
  return value->get<bool>();
}

// Accepts only JSON integers that fit in int: 587.0, the text "587" and 3000000000 all throw.
// Negative values pass here, and IsValidMailSettings later rejects a port of 0 or below.
int ReadPort(const TJson& node, const char* key, int defaultValue) {
  const TJson* value = Member(node, key);
  if (value == nullptr) return defaultValue;
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
      return static_cast<int>(n);
    }
  } else if (value->is_number_integer()) {
    const auto n = value->get<std::int64_t>();
    if (n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max()) {
      return static_cast<int>(n);
    }
  }
  WrongKind(key, "tam sayi");
}

std::string ReadText(const TJson& node, const char* key, bool trim) {
  const TJson* value = Member(node, key);
  if (value == nullptr) return {};
  if (!value->is_string()) WrongKind(key, "metin");
  const auto& text = value->get_ref<const std::string&>();
  return trim ? Trim(text) : text;
}

}  // namespace

// Text that is empty after trimming and key-character replacement gives "hesap".
std::string SanitizeMailKey(std::string_view text) {
  std::string key = ReplaceKeyCharacters(Trim(text));
  return key.empty() ? "hesap" : key;
}

// Settings are usable only when enabled, with a host, a positive port and a sender address;
// credentials are not required.
bool IsValidMailSettings(const TRemoteMailSettings& s) {
  return s.Enabled && !Trim(s.Host).empty() && s.Port > 0 && !Trim(s.FromAddress).empty();
}

// Uses port 587 without SSL, with POP before SMTP on the same host at port 110; the mail user
// serves as both sender and default recipient.
TRemoteMailSettings BuiltInMailSettings(const TEndpoints& endpoints) {
  TRemoteMailSettings s;
  s.Enabled = true;
  s.Host = Trim(endpoints.MailHost);
  s.Port = 587;
  s.UseSsl = false;
  s.UserName = Trim(endpoints.MailUser);
  s.Password = endpoints.MailPassword;
  s.FromAddress = s.UserName;
  s.FromName = std::string(kDefaultMailFromName);
  s.DefaultToAddresses = s.UserName;
  s.PopBeforeSmtp = true;
  s.Pop3Host = s.Host;
  s.Pop3Port = 110;
  return s;
}

// Returns false for a failed sign-in, a null node or a non-object. A non-2xx answer or a mistyped
// field throws instead, and LoadRemoteMailSettings catches it.
bool ReadMailSettings(std::string_view path, TRemoteMailSettings& settings,
                      TDirectoryContext& context) {
  settings = {};
  std::unique_ptr<TFirebaseManager> manager;
  std::string error;
  if (!TFirebaseServiceAuth::GetAuthenticatedManager(manager, error, context)) {
    LogWarnFmt("Mail ayari okunamadi (yetkilendirme): %s", error);
    return false;
  }
  const std::string body = manager->Client().Get(path);
  EnsureDirectoryAnswer(manager->Client(), body, context);
  if (IsNullAnswer(body)) return false;
  const auto node = ParseDirectoryJson(body);
  if (!node || !node->is_object()) return false;
  // Fields go into a local copy and reach settings only after every read has succeeded, so a throw
  // leaves settings empty.
  TRemoteMailSettings read;
  read.Enabled = ReadBoolean(*node, "Enabled", false);
  read.Host = ReadText(*node, "Host", true);
  read.Port = ReadPort(*node, "Port", 587);
  read.UseSsl = ReadBoolean(*node, "UseSsl", false);
  read.UserName = ReadText(*node, "UserName", true);
  // Only the password is kept untrimmed, exactly as stored.
  read.Password = ReadText(*node, "Password", false);
  read.FromAddress = ReadText(*node, "FromAddress", true);
  read.FromName = ReadText(*node, "FromName", true);
  read.DefaultToAddresses = ReadText(*node, "DefaultToAddresses", true);
  read.PopBeforeSmtp = ReadBoolean(*node, "PopBeforeSmtp", false);
  read.Pop3Host = ReadText(*node, "Pop3Host", true);
  read.Pop3Port = ReadPort(*node, "Pop3Port", 110);
  settings = std::move(read);
  return true;
}

bool LoadRemoteMailSettings(TRemoteMailSettings& settings, std::string& source,
                            TDirectoryContext& context) {
  settings = {};
  source.clear();
  // Reading the saved sign-in first notices a customer the other program signed in meanwhile,
  // which empties the cache below: one customer's dealer settings never serve another.
  try {
    TSavedSignIn current;
    (void)LoadSavedSignIn(current, context);
  } catch (const std::exception&) {
    // Unreadable: the lookup below reports it.
  }
  auto& cache = context.Cache<TMailSettingsCache>().FLast;
  TMailLookup lookup;
  // A cached lookup within kMailSettingsCacheWindow is returned as it is, whether or not it found
  // settings.
  if (cache.TryGet(context.Clock(), kMailSettingsCacheWindow, lookup)) {
    settings = lookup.FSettings;
    source = lookup.FSource;
    return lookup.FFound;
  }
  lookup = {};
  try {
    TFirebaseManagedAccount account;
    std::string error;
    // Without a signed-in account the dealer is empty, and only the admin node is tried.
    const bool haveAccount = GetSignedInAccount(account, error, context);
    const std::string dealer = haveAccount ? Trim(account.BayiLoginName) : std::string();
    TRemoteMailSettings read;
    // A dealer node that is missing, null or not usable falls back to the admin node. The dealer
    // name is sanitized and then encoded into the node key.
    if (!dealer.empty() &&
        ReadMailSettings(
            std::string(kMailSettingsDealerNode) + EncodeDirectoryKey(SanitizeMailKey(dealer)),
            read, context) &&
        IsValidMailSettings(read)) {
      lookup = {read, "bayi:" + dealer, true};
    } else if (ReadMailSettings(kMailSettingsAdminNode, read, context) &&
               IsValidMailSettings(read)) {
      lookup = {read, "admin", true};
    }
  } catch (const std::exception& e) {
    LogException("Mail gonderim ayari okunamadi; varsayilan kullanilacak", &e);
    lookup = {};
  }
  cache.Store(context.Clock(), lookup);
  settings = lookup.FSettings;
  source = lookup.FSource;
  return lookup.FFound;
}

// Remote settings replace every connection field of the built-in ones. Only FromName and
// DefaultToAddresses fall back, to the default name and to the sender address.
TRemoteMailSettings GetEffectiveMailSettings(TDirectoryContext& context) {
  TRemoteMailSettings effective = BuiltInMailSettings(context.Config().GetEndpoints());
  TRemoteMailSettings remote;
  std::string source;
  if (!LoadRemoteMailSettings(remote, source, context)) return effective;
  // Found settings always passed IsValidMailSettings, which requires Enabled, so setting it here
  // changes nothing for them.
  effective.Enabled = true;
  effective.Host = Trim(remote.Host);
  effective.UserName = Trim(remote.UserName);
  effective.FromAddress = Trim(remote.FromAddress);
  effective.Pop3Host = Trim(remote.Pop3Host);
  effective.Port = remote.Port;
  effective.UseSsl = remote.UseSsl;
  effective.PopBeforeSmtp = remote.PopBeforeSmtp;
  effective.Pop3Port = remote.Pop3Port;
  effective.Password = remote.Password;
  effective.FromName = Trim(remote.FromName);
  if (effective.FromName.empty()) effective.FromName = std::string(kDefaultMailFromName);
  effective.DefaultToAddresses = Trim(remote.DefaultToAddresses);
  if (effective.DefaultToAddresses.empty()) effective.DefaultToAddresses = effective.FromAddress;
  LogInfoFmt("Mail gonderimi ozel SMTP tanimiyla yapilacak (%s: %s).", source, effective.Host);
  return effective;
}

}  // namespace brevanto
