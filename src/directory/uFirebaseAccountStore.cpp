/*
 * Keeps the customer accounts held in the directory database and the sign-in remembered on this
 * machine. A record is read either directly at the node named by the sanitized login or by walking
 * the whole accounts node, where any object with a login or password field becomes a
 * TFirebaseManagedAccount. LocateManagedAccount tries the direct read first and falls back to the
 * list. Sign-in compares the stored password and then saves login, password and display name as a
 * protected blob in the config folder, under a named lock and with retries on file errors. Reads
 * go through the context's timed caches and the run scope's held answers, and a patch forgets the
 * held answers and the cached account list.
 */
#include "directory/uFirebaseAccountStore.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <span>

#include "common/Errors.h"
#include "common/Files.h"
#include "common/Format.h"
#include "common/Strings.h"
#include "directory/uDirectoryJson.h"
#include "directory/uFirebaseClient.h"
#include "directory/uFirebaseServiceAuth.h"
#include "directory/uGoogleTokenSync.h"
#include "foundation/uLogger.h"
#include "platform/DataProtection.h"
#include "platform/NamedLock.h"

namespace brevanto {
namespace {

// Login and password fields: a non-empty one makes an object an account record.
constexpr std::array<std::string_view, 7> kRecognitionFields = {
    "Email", "Eposta", "KullaniciAdi", "LoginName", "Sifre", "Password", "Parola"};

// Context-held cache; ListManagedAccounts keeps a non-empty list here for kAccountListCacheWindow,
// and PatchManagedAccountFields clears it.
struct TAccountListCache final {
  TTimedCache<std::vector<TFirebaseManagedAccount>> FList;
  void Clear() { FList.Clear(); }
};

// Holds the last loaded or saved sign-in for kSavedSignInCacheWindow; ClearSavedSignIn empties it.
struct TSavedSignInCache final {
  TTimedCache<TSavedSignIn> FSignIn;
};

// A view of the text's bytes as unsigned bytes, as the protect and unprotect calls take them.
std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Drops every double quote wherever it stands; ReadAliasedField uses it on member names.
std::string StripQuotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c != '"') out.push_back(c);
  }
  return out;
}

// Depth-first collection of account records. Each non-root object that looks like a record is
// taken, and its object and array children are still visited, so a record nested in another is
// found too. The root itself is never taken, so the accounts node is not read as one account. path
// joins the keys below the walked root with '/', and key is the last one.
void Walk(const TJson& node, const std::string& path, const std::string& key, bool isRoot,
          std::vector<TFirebaseManagedAccount>& out) {
  if (node.is_object()) {
    if (!isRoot && IsManagedAccountRecord(node))
      out.push_back(ParseManagedAccount(node, path, key));
    for (const auto& [name, child] : node.items()) {
      // Scalar members are record fields, not nodes, and are not walked.
      if (!child.is_object() && !child.is_array()) continue;
      // Names that cannot be database keys are skipped, so they never become part of a later
      // request path.
      if (!IsDirectoryKey(name)) continue;
      Walk(child, path.empty() ? name : path + "/" + name, name, false, out);
    }
  } else if (node.is_array()) {
    for (size_t i = 0; i < node.size(); ++i) {
      const TJson& child = node[i];
      if (!child.is_object() && !child.is_array()) continue;
      // Array elements get their index as key; for example, the third element under "a" has the
      // path "a/2".
      const std::string name = std::to_string(i);
      Walk(child, path.empty() ? name : path + "/" + name, name, false, out);
    }
  }
}

// ASCII case-insensitive order, used as the tie-break in CollectManagedAccounts.
bool LessText(std::string_view a, std::string_view b) {
  return LowerAscii(a) < LowerAscii(b);
}

// The saved sign-in file, kSignInFileName in the config folder; every load, save, clear and
// presence test uses this path.
std::filesystem::path SignInPath(const TDirectoryContext& context) {
  return context.Config().GetConfigDir() / std::string(kSignInFileName);
}

// Runs a file operation up to ten times, 150 ms apart; the tenth failure raises.
template <typename TOperation>
auto WithRetries(TDirectoryContext& context, TOperation&& operation) {
  // Only exceptions derived from std::exception are retried, and the last one is rethrown
  // unchanged; a success returns the operation's result at once.
  for (int attempt = 1;; ++attempt) {
    try {
      return operation();
    } catch (const std::exception&) {
      if (attempt >= kSignInFileAttempts) throw;
      context.Sleeper().Sleep(kSignInFileRetryWait);
    }
  }
}

// The lock is best effort: after the wait the operation goes on without it.
class TSignInLock final {
 public:
  // FLock is declared before FGuard, so the named lock exists before the guard waits on it for up
  // to FSignInLockWait.
  explicit TSignInLock(TDirectoryContext& context)
      : FLock(std::string(kSignInLockName), context.Config().GetConfigDir()),
        FGuard(FLock, context.Options().FSignInLockWait) {}

 private:
  TNamedLock FLock;
  TNamedLockGuard FGuard;
};

// An FTokenSync set in the options replaces SyncCentralGoogleToken. A thrown error counts as a
// failure and is only logged; the caller decides what the failure means.
bool RunTokenSync(TDirectoryContext& context) {
  std::string error;
  bool ok = false;
  try {
    ok = context.Options().FTokenSync ? context.Options().FTokenSync(error)
                                      : SyncCentralGoogleToken(error, context);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!ok) LogWarnFmt("Google token yerel onbellege cekilemedi: %s", error);
  return ok;
}

// The request path of an account's node: every key escaped, so that none can leave the node.
std::string AccountRequestPath(const std::vector<std::string>& keys) {
  std::string path(kAccountsNode);
  for (const auto& key : keys) path += "/" + EncodeDirectoryKey(key);
  return path;
}

// Checks run in order (empty login, empty password, lookup, password), and the first failure ends
// the call with its message. location is filled only on success and reset on every failure, so
// SignInAndRemember uses location.Keys only after a successful result. result.LoginName is the
// trimmed login.
TAccountAuthResult Authenticate(std::string_view user, std::string_view password,
                                TDirectoryContext& context, TAccountLocation& location) {
  location = {};
  TAccountAuthResult result;
  result.LoginName = Trim(user);
  if (result.LoginName.empty()) {
    result.MessageText = "Kullanici adi/e-posta zorunlu.";
    return result;
  }
  if (password.empty()) {
    result.MessageText = "Sifre zorunlu.";
    return result;
  }
  std::string error;
  if (LocateManagedAccount(result.LoginName, location, error, context) != TAccountLookup::Found) {
    location = {};
    // An error text from the lookup is shown as it is; the generic text covers only an empty one.
    result.MessageText = error.empty() ? "Hesap bulunamadi." : error;
    return result;
  }
  // Exact comparison: plain text, case-sensitive, untrimmed.
  if (location.Account.Password != password) {
    location = {};
    result.MessageText = "Hatali sifre.";
    return result;
  }
  result.Success = true;
  result.DisplayName = location.Account.DisplayName;
  result.MessageText = "Giris basarili.";
  return result;
}

// Whether the saved sign-in that was there before names the account at these keys.
bool SavedSignInIsAccount(bool hadPrevious, const TSavedSignIn& previous, std::string_view login,
                          const std::vector<std::string>& keys, TDirectoryContext& context) {
  if (!hadPrevious) return false;
  // The same text names the same account; only another text needs the directory.
  if (Trim(previous.LoginName) == Trim(login)) return true;
  // Otherwise the earlier login is looked up, and only the same node keys count as the same
  // account. A failed lookup counts as another account.
  TAccountLocation location;
  std::string error;
  return LocateManagedAccount(previous.LoginName, location, error, context) ==
             TAccountLookup::Found &&
         location.Keys == keys;
}

}  // namespace

// --- Reading records -----------------------------------------------------------------------

std::string ReadAliasedField(const TJson& object, std::initializer_list<std::string_view> aliases) {
  // Aliases are tried in the given order, and for each alias the members in object order. The
  // first name that matches, ignoring case after quotes are removed and blanks trimmed, wins even
  // when its value is empty. A value whose text is wrapped in double quotes loses them and is
  // trimmed again.
  if (!object.is_object()) return {};
  for (const std::string_view alias : aliases) {
    for (const auto& [name, value] : object.items()) {
      if (!SameText(Trim(StripQuotes(name)), alias)) continue;
      std::string text = Trim(JsonText(value));
      if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        text = Trim(std::string_view(text).substr(1, text.size() - 2));
      }
      return text;
    }
  }
  return {};
}

bool IsManagedAccountRecord(const TJson& object) {
  if (!object.is_object()) return false;
  // Each field is looked up alone, so an empty member under one name does not hide a filled one
  // under another.
  for (const std::string_view field : kRecognitionFields) {
    if (!ReadAliasedField(object, {field}).empty()) return true;
  }
  return false;
}

// Each field reads its aliases in priority order, and several fall back: login to the node name,
// e-mail to the login, and display name to the login. Login and e-mail read the same four names in
// different order, so a record with only Eposta gives both the same value.
TFirebaseManagedAccount ParseManagedAccount(const TJson& o, std::string nodePath,
                                            std::string nodeName) {
  TFirebaseManagedAccount a;
  a.NodePath = std::move(nodePath);
  a.NodeName = std::move(nodeName);
  a.LoginName = ReadAliasedField(o, {"LoginName", "KullaniciAdi", "Email", "Eposta"});
  if (a.LoginName.empty()) a.LoginName = a.NodeName;
  a.Email = ReadAliasedField(o, {"Email", "Eposta", "LoginName", "KullaniciAdi"});
  if (a.Email.empty()) a.Email = a.LoginName;
  a.Password = ReadAliasedField(o, {"Sifre", "Password", "Parola"});
  a.DisplayName = ReadAliasedField(o, {"Musteri", "Unvan", "Name"});
  if (a.DisplayName.empty()) a.DisplayName = a.LoginName;
  a.CreatedAtText = ReadAliasedField(o, {"CreatedAt", "OlusturmaTarihi"});
  a.UpdatedAtText = ReadAliasedField(o, {"UpdatedAt", "GuncellemeTarihi"});
  long long quota = 0;
  // A quota that is missing, not a number or negative becomes 0, which ReadAccountStorage takes as
  // no account quota.
  if (!TryParseInt64(ReadAliasedField(o, {"KotaMB", "StorageQuotaMB"}), quota) || quota < 0) {
    quota = 0;
  }
  a.StorageQuotaMB = quota;
  a.ServiceStatusText = ReadAliasedField(o, {"ServisDurumu", "ServiceStatus"});
  a.ServiceActiveHoursText = ReadAliasedField(o, {"ServisAktifCalismaSaati", "ServiceActiveHours"});
  a.ServiceLastHeartbeatText = ReadAliasedField(o, {"ServisSonBildirim", "ServiceLastHeartbeat"});
  a.LastPlanExecutionText =
      ReadAliasedField(o, {"SonPlanGerceklestirmeSaati", "LastPlanExecutionAt"});
  a.OAuthClientID = ReadAliasedField(o, {"OAuthClientID"});
  a.OAuthClientSecret = ReadAliasedField(o, {"OAuthClientSecret"});
  a.BackupPolicyId = ReadAliasedField(o, {"YedeklemePolitikaId"});
  a.BayiLoginName = ReadAliasedField(o, {"BayiLoginName"});
  return a;
}

// Sorted by login ignoring ASCII case, then by path ignoring case; stable_sort keeps walk order
// where both are equal.
std::vector<TFirebaseManagedAccount> CollectManagedAccounts(const TJson& root) {
  std::vector<TFirebaseManagedAccount> accounts;
  Walk(root, "", "", true, accounts);
  std::stable_sort(accounts.begin(), accounts.end(),
                   [](const TFirebaseManagedAccount& a, const TFirebaseManagedAccount& b) {
                     const std::string la = LowerAscii(a.LoginName);
                     const std::string lb = LowerAscii(b.LoginName);
                     if (la != lb) return la < lb;
                     return LessText(a.NodePath, b.NodePath);
                   });
  return accounts;
}

// A path equal to kAccountsNode, or starting with it and a slash (ignoring case), stays as it is.
// Any other path is prefixed, so "x/y" becomes kAccountsNode + "/x/y". Empty text stays empty.
std::string NormalizeAccountNodePath(std::string_view path) {
  std::string p = Trim(path);
  if (p.empty()) return p;
  if (SameText(p, kAccountsNode) || StartsText(std::string(kAccountsNode) + "/", p)) return p;
  return std::string(kAccountsNode) + "/" + p;
}

// Trims, replaces, and trims again. For example, " ali.veli " gives "ali_veli", and text made only
// of blanks gives "hesap".
std::string SanitizeAccountKey(std::string_view text) {
  std::string key = Trim(ReplaceKeyCharacters(Trim(text)));
  return key.empty() ? "hesap" : key;
}

// Refuses empty names, names over 768 bytes, invalid UTF-8, control bytes and any of . $ # [ ] /.
// Bytes of multibyte characters are 0x80 or above, so they pass the byte test.
bool IsDirectoryKey(std::string_view name) {
  if (name.empty() || name.size() > 768 || !IsValidUtf8(name)) return false;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return false;
    if (std::string_view(".$#[]/").find(ch) != std::string_view::npos) return false;
  }
  return true;
}

const TFirebaseManagedAccount* ChooseManagedAccount(
    const std::vector<TFirebaseManagedAccount>& accounts, std::string_view login) {
  const std::string input = Trim(login);
  if (input.empty()) return nullptr;
  // The record a direct read of this login would take.
  const std::string key = SanitizeAccountKey(input);
  // Listed paths are relative to the accounts node, so a top-level record's path is its key. Both
  // the path and the exact login must match, so a record at that node that belongs to another
  // login is not taken here.
  for (const auto& a : accounts) {
    if (a.NodePath == key && a.LoginName == input) return &a;
  }
  using TField = std::string TFirebaseManagedAccount::*;
  // Then field by field (login, e-mail, node name). Within each field an exact match beats a
  // case-insensitive one, and the first record in list order wins.
  for (const TField field : {&TFirebaseManagedAccount::LoginName, &TFirebaseManagedAccount::Email,
                             &TFirebaseManagedAccount::NodeName}) {
    for (const auto& a : accounts) {
      if (a.*field == input) return &a;
    }
    for (const auto& a : accounts) {
      if (SameText(a.*field, input)) return &a;
    }
  }
  return nullptr;
}

std::vector<std::string> ListedAccountKeys(const TFirebaseManagedAccount& account) {
  // The listed path split at '/' gives the keys below kAccountsNode; for example "bayi/ali" gives
  // {"bayi", "ali"}.
  return Split(account.NodePath, '/');
}

// The record after an update of its direct members, as the database applies it (each member
// replaced, null removes it); nullopt when the update reaches deeper than that.
std::optional<std::string> MergedRecord(const std::string& body, const TJson& fields) {
  auto record = ParseDirectoryJson(body);
  if (!record || !record->is_object() || !fields.is_object()) return std::nullopt;
  for (const auto& [key, value] : fields.items()) {
    // A key with a slash would update a deeper node, which the held copy cannot follow; an empty
    // key is refused as well.
    if (key.empty() || key.find('/') != std::string::npos) return std::nullopt;
    if (value.is_null())
      record->erase(key);
    else
      (*record)[key] = value;
  }
  // The merged record is serialized again so it can stand in for the database answer of that path.
  return record->dump();
}

// --- Directory operations ------------------------------------------------------------------

bool ListManagedAccounts(std::vector<TFirebaseManagedAccount>& accounts, std::string& error,
                         TDirectoryContext& context) {
  accounts.clear();
  error.clear();
  auto& cache = context.Cache<TAccountListCache>().FList;
  // A list cached within the window is returned without any request.
  if (cache.TryGet(context.Clock(), kAccountListCacheWindow, accounts)) return true;
  try {
    std::unique_ptr<TFirebaseManager> manager;
    if (!TFirebaseServiceAuth::GetAuthenticatedManager(manager, error, context)) return false;
    const std::string body = manager->Client().Get(kAccountsNode);
    EnsureDirectoryAnswer(manager->Client(), body, context);
    // A missing accounts node gives an empty list and success, and nothing is cached.
    if (IsNullAnswer(body)) return true;
    const auto root = ParseDirectoryJson(body);
    if (!root) {
      error = "Firebase hesap verisi okunamadi.";
      return false;
    }
    accounts = CollectManagedAccounts(*root);
    // An empty list is not kept: an account added a moment later must be found at once.
    if (!accounts.empty()) cache.Store(context.Clock(), accounts);
    return true;
  } catch (const std::exception& e) {
    accounts.clear();
    error = std::string("Hesap listesi okunurken hata: ") + e.what();
    return false;
  }
}

bool ReadManagedAccountDirect(std::string_view login, TFirebaseManagedAccount& account,
                              std::string& error, TDirectoryContext& context) {
  account = {};
  error.clear();
  if (Trim(login).empty()) return false;
  // The direct read only finds a node whose key is the sanitized login; records anywhere else are
  // left to the list.
  const std::string key = SanitizeAccountKey(login);
  // The database holds no node of such a key; asking would only bring a refusal.
  if (!IsDirectoryKey(key)) return false;
  try {
    const std::string path = AccountRequestPath({key});
    // Inside a run scope the answer for this path is reused until the scope forgets it; outside a
    // scope every call makes a request.
    TDirectoryRunScope* const scope = TDirectoryRunScope::Current(context);
    std::string body;
    if (scope == nullptr || !scope->TryGetAnswer(path, body)) {
      std::unique_ptr<TFirebaseManager> manager;
      if (!TFirebaseServiceAuth::GetAuthenticatedManager(manager, error, context)) return false;
      body = manager->Client().Get(path);
      EnsureDirectoryAnswer(manager->Client(), body, context);
      // Null answers are held too, so a missing node is not asked for again in the same run.
      if (scope != nullptr) scope->StoreAnswer(path, body);
    }
    if (IsNullAnswer(body)) return false;
    const auto node = ParseDirectoryJson(body);
    if (!node || !node->is_object()) return false;
    // This NodePath includes kAccountsNode, unlike the relative paths that come from the list.
    account = ParseManagedAccount(*node, std::string(kAccountsNode) + "/" + key, key);
    return true;
  } catch (const std::exception& e) {
    account = {};
    error = std::string("Hesap dogrudan okunurken hata: ") + e.what();
    return false;
  }
}

TAccountLookup LocateManagedAccount(std::string_view login, TAccountLocation& location,
                                    std::string& error, TDirectoryContext& context) {
  location = {};
  error.clear();
  const std::string input = Trim(login);
  if (input.empty()) {
    error = "Kullanici adi bos.";
    return TAccountLookup::NotFound;
  }
  TFirebaseManagedAccount direct;
  std::string directError;
  // The node of the sanitized login may hold another customer: "ali.veli" reads "ali_veli".
  if (ReadManagedAccountDirect(input, direct, directError, context) && direct.LoginName == input) {
    // A direct hit is always a single top-level key.
    location.Keys = {direct.NodeName};
    location.Account = std::move(direct);
    return TAccountLookup::Found;
  }
  std::vector<TFirebaseManagedAccount> accounts;
  // A failed list read gives Failed, not NotFound, so callers can tell an unreadable directory
  // from a missing account.
  if (!ListManagedAccounts(accounts, error, context)) return TAccountLookup::Failed;
  if (const auto* chosen = ChooseManagedAccount(accounts, input)) {
    location.Account = *chosen;
    location.Keys = ListedAccountKeys(*chosen);
    return TAccountLookup::Found;
  }
  error = "Hesap bulunamadi: " + input;
  return TAccountLookup::NotFound;
}

bool FindManagedAccount(std::string_view login, TFirebaseManagedAccount& account,
                        std::string& error, TDirectoryContext& context) {
  account = {};
  TAccountLocation location;
  if (LocateManagedAccount(login, location, error, context) != TAccountLookup::Found) return false;
  account = std::move(location.Account);
  return true;
}

bool PatchManagedAccountFields(std::string_view login, const TJson& fields, std::string& error,
                               TDirectoryContext& context) {
  error.clear();
  const std::string name = Trim(login);
  if (name.empty()) {
    error = "Servis hesabinin kullanici adi bulunamadi.";
    return false;
  }
  // The same resolution as the sign-in: the fields go to the node the customer signed in to,
  // never to another record that matches the text by e-mail or key.
  TAccountLocation location;
  const TAccountLookup found = LocateManagedAccount(name, location, error, context);
  if (found == TAccountLookup::Failed) return false;
  // No keys would mean the node of all accounts: never merge account fields there.
  if (found == TAccountLookup::NotFound || location.Keys.empty()) {
    error = "Servis hesabi Firebase'de bulunamadi: " + name;
    return false;
  }
  try {
    std::unique_ptr<TFirebaseManager> manager;
    if (!TFirebaseServiceAuth::GetAuthenticatedManager(manager, error, context)) return false;
    const std::string path = AccountRequestPath(location.Keys);
    TDirectoryRunScope* const scope = TDirectoryRunScope::Current(context);
    std::string held;
    // The held copy must be taken before ForgetAll drops it.
    const bool wasHeld = scope != nullptr && scope->TryGetAnswer(path, held);
    // Whatever the outcome, the record may have changed: the run reads it again, unless the
    // write went through and what the run holds can take the same change.
    TDirectoryRunScope::ForgetAll(context);
    // If Patch throws, the first ForgetAll has already run, and the catch below reports the error.
    const std::string body = manager->Client().Patch(path, fields);
    TDirectoryRunScope::ForgetAll(context);
    EnsureDirectoryAnswer(manager->Client(), body, context);
    // The cached account list may show the old fields, so it is dropped.
    context.Cache<TAccountListCache>().FList.Clear();
    if (wasHeld) {
      // For example, fields {"ServisDurumu": null} remove that member from the held copy, and a
      // member with a value replaces it.
      if (auto merged = MergedRecord(held, fields)) scope->StoreAnswer(path, std::move(*merged));
    }
    return true;
  } catch (const std::exception& e) {
    error = std::string("Servis bilgileri Firebase'e yazilamadi: ") + e.what();
    return false;
  }
}

// --- Sign-in -------------------------------------------------------------------------------

TAccountAuthResult AuthenticateAccount(std::string_view user, std::string_view password,
                                       TDirectoryContext& context) {
  TAccountLocation location;
  return Authenticate(user, password, context, location);
}

// The previous sign-in is read before the new one overwrites the file, because the token cache
// decision below needs it. If SaveSavedSignIn throws, the exception leaves this function after
// authentication has already succeeded.
TAccountAuthResult SignInAndRemember(std::string_view user, std::string_view password,
                                     TDirectoryContext& context) {
  TAccountLocation location;
  TAccountAuthResult result = Authenticate(user, password, context, location);
  if (!result.Success) return result;
  TSavedSignIn previous;
  std::string previousError;
  const bool hadPrevious = TryLoadSavedSignIn(previous, previousError, context);
  SaveSavedSignIn({result.LoginName, std::string(password), result.DisplayName}, context);
  // The token cache is kept when the sync succeeded or the previous sign-in was this same account.
  if (!RunTokenSync(context) &&
      !SavedSignInIsAccount(hadPrevious, previous, result.LoginName, location.Keys, context)) {
    // The local cache may hold the Drive tokens of the customer who was signed in before: this
    // customer's backups must never go to that Drive.
    const auto cachePath = context.Config().GetGoogleTokenCachePath();
    std::error_code ec;
    // With an error code, remove returns false and does not throw for an absent file, so only an
    // actual removal is logged.
    if (std::filesystem::remove(cachePath, ec)) {
      LogWarnFmt("Onceki musterinin yerel Google token onbellegi silindi: %s",
                 PathToUtf8(cachePath));
    }
  }
  return result;
}

// Checks the saved login and password against the directory again and rewrites the file with the
// current display name. loginName is set even when the check fails, and a failed token sync is
// only logged.
bool RefreshSavedSignIn(std::string& message, std::string& loginName, TDirectoryContext& context) {
  message.clear();
  loginName.clear();
  TSavedSignIn saved;
  if (!TryLoadSavedSignIn(saved, message, context)) return false;
  loginName = saved.LoginName;
  const TAccountAuthResult result = AuthenticateAccount(saved.LoginName, saved.Password, context);
  message = result.MessageText;
  if (!result.Success) return false;
  saved.DisplayName = result.DisplayName;
  try {
    SaveSavedSignIn(saved, context);
  } catch (const std::exception& e) {
    message = e.what();
    return false;
  }
  RunTokenSync(context);
  return true;
}

// --- Saved sign-in -------------------------------------------------------------------------

bool LoadSavedSignIn(TSavedSignIn& signIn, TDirectoryContext& context) {
  // Returns false for no file, a blob that is not a JSON object, or a sign-in that is not IsValid.
  // It throws when the file cannot be read after the retries or the blob cannot be unprotected.
  signIn = {};
  auto& cache = context.Cache<TSavedSignInCache>().FSignIn;
  if (cache.TryGet(context.Clock(), kSavedSignInCacheWindow, signIn)) return true;
  const auto path = SignInPath(context);
  std::error_code ec;
  // Presence is tested before the lock, so a machine without a sign-in never waits for it.
  if (!std::filesystem::exists(path, ec)) {
    context.NoteSignedInCustomer({});
    return false;
  }

  std::string blob;
  {
    const TSignInLock lock(context);
    // The other program may have signed out while this one waited for the lock.
    if (!std::filesystem::exists(path, ec)) {
      context.NoteSignedInCustomer({});
      return false;
    }
    blob = WithRetries(context, [&] {
      // Opening a folder of that name would read as an empty file.
      if (!std::filesystem::is_regular_file(path)) {
        throw EFileStreamError("Dosya okunamadi: " + PathToUtf8(path));
      }
      return ReadFileBytes(path);
    });
  }
  // The same kSignInEntropy must be given to ProtectData in SaveSavedSignIn, or this fails.
  const auto plain = UnprotectData(Bytes(blob), Bytes(kSignInEntropy));
  if (!plain) {
    throw EBrevantoError(
        "Kayitli oturum bilgisi okunamadi: veri cozulemedi (bozuk veya baska bir makineye ait)");
  }
  const auto parsed = ParseDirectoryJson(
      std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  // A blob that decodes but is not a JSON object counts as no sign-in rather than an error.
  if (!parsed || !parsed->is_object()) return false;
  // Members that are missing or not strings read as empty.
  auto text = [&](const char* key) {
    const auto it = parsed->find(key);
    return it != parsed->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // The member names match what SaveSavedSignIn writes.
  TSavedSignIn loaded{text("Email"), text("Sifre"), text("Musteri")};
  // The other program may have signed in as another customer: nothing cached for the one before
  // may serve this one.
  context.NoteSignedInCustomer(loaded.IsValid() ? loaded.LoginName : std::string());
  if (!loaded.IsValid()) return false;
  cache.Store(context.Clock(), loaded);
  signIn = std::move(loaded);
  return true;
}

// Protection runs before the lock is taken, so the lock is held only for the write. The cache and
// the signed-in customer are updated only after the write succeeds; a throw leaves both as they
// were.
void SaveSavedSignIn(const TSavedSignIn& signIn, TDirectoryContext& context) {
  TJson json = TJson::object();
  json["Email"] = signIn.LoginName;
  json["Sifre"] = signIn.Password;
  json["Musteri"] = signIn.DisplayName;
  const std::string text = WriteStoredJson(json);
  std::vector<std::uint8_t> blob;
  try {
    blob = ProtectData(Bytes(text), Bytes(kSignInEntropy));
  } catch (const std::exception& e) {
    throw EBrevantoError(std::string("Oturum bilgisi korunamadi: ") + e.what());
  }
  const auto path = SignInPath(context);
  {
    const TSignInLock lock(context);
    WithRetries(context, [&] {
      WriteFileAtomic(path,
                      std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
    });
  }
  context.Cache<TSavedSignInCache>().FSignIn.Store(context.Clock(), signIn);
  context.NoteSignedInCustomer(signIn.LoginName);
}

void ClearSavedSignIn(TDirectoryContext& context) {
  // Memory is cleared before the file, so a failed removal still leaves this process without a
  // cached sign-in until the file is read again.
  context.Cache<TSavedSignInCache>().FSignIn.Clear();
  context.NoteSignedInCustomer({});
  const auto path = SignInPath(context);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return;
  const TSignInLock lock(context);
  // remove without an error code throws on failure, which WithRetries needs in order to retry. A
  // file gone in the meantime makes remove return false without throwing.
  WithRetries(context, [&] { std::filesystem::remove(path); });
}

// Only tests whether the file is present; loading it may still fail.
bool HasSavedSignIn(TDirectoryContext& context) {
  std::error_code ec;
  return std::filesystem::exists(SignInPath(context), ec);
}

// A missing sign-in and any thrown error both become false, each with its text.
bool TryLoadSavedSignIn(TSavedSignIn& signIn, std::string& error, TDirectoryContext& context) {
  try {
    if (LoadSavedSignIn(signIn, context)) return true;
    error = std::string(kNoSavedSignInText);
  } catch (const std::exception& e) {
    error = e.what();
  }
  return false;
}

TAccountLookup LocateSignedInAccount(TAccountLocation& location, std::string& error,
                                     TDirectoryContext& context) {
  location = {};
  error.clear();
  TSavedSignIn saved;
  try {
    // A missing sign-in gives NotFound, and a load that throws gives Failed.
    if (!LoadSavedSignIn(saved, context)) {
      error = std::string(kNoSavedSignInText);
      return TAccountLookup::NotFound;
    }
  } catch (const std::exception& e) {
    error = e.what();
    return TAccountLookup::Failed;
  }
  const TAccountLookup found = LocateManagedAccount(saved.LoginName, location, error, context);
  if (found != TAccountLookup::Found) return found;
  // signin.dat is a file on the machine: only the account's own password makes it this
  // customer's.
  if (location.Account.Password != saved.Password) {
    location = {};
    error = std::string(kSavedSignInMismatchText);
    return TAccountLookup::NotFound;
  }
  return TAccountLookup::Found;
}

// Only a Found result from LocateSignedInAccount fills the account, and that requires the stored
// password to match.
bool GetSignedInAccount(TFirebaseManagedAccount& account, std::string& error,
                        TDirectoryContext& context) {
  account = {};
  TAccountLocation location;
  if (LocateSignedInAccount(location, error, context) != TAccountLookup::Found) return false;
  account = std::move(location.Account);
  return true;
}

}  // namespace brevanto
