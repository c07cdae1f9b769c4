#pragma once
// Customer accounts of the directory node "Lisanslar", the users' sign-in against them, and the
// saved sign-in "signin.dat" through which both programs know whom they work for.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/Json.h"
#include "directory/uDirectoryContext.h"

namespace brevanto {

inline constexpr std::string_view kAccountsNode = "Lisanslar";
inline constexpr std::string_view kSignInFileName = "signin.dat";
// Shared by the desktop program and the service ("Global\" + this on Windows).
inline constexpr std::string_view kSignInLockName = "KoraCloudBackupSignInLock";
// Application entropy of the protected sign-in (24 characters); both programs use this value.
inline constexpr std::string_view kSignInEntropy = "BrevantoSavedSignInKey01";
inline constexpr int kSignInFileAttempts = 10;
inline constexpr std::chrono::milliseconds kSignInFileRetryWait{150};
inline constexpr std::chrono::seconds kSavedSignInCacheWindow{60};
inline constexpr std::chrono::seconds kAccountListCacheWindow{120};

struct TFirebaseManagedAccount {
  std::string NodePath;
  std::string NodeName;
  std::string LoginName;
  std::string Email;
  std::string Password;
  std::string DisplayName;
  std::string CreatedAtText;
  std::string UpdatedAtText;
  std::int64_t StorageQuotaMB = 0;  // 0 = no account quota
  std::string ServiceStatusText;
  std::string ServiceActiveHoursText;
  std::string ServiceLastHeartbeatText;
  std::string LastPlanExecutionText;
  std::string OAuthClientID;
  std::string OAuthClientSecret;
  std::string BackupPolicyId;
  std::string BayiLoginName;
};

struct TAccountAuthResult {
  bool Success = false;
  std::string LoginName;    // the trimmed user input
  std::string DisplayName;  // the account's, on success
  std::string MessageText;
};

struct TSavedSignIn {
  std::string LoginName;
  std::string Password;
  std::string DisplayName;
  [[nodiscard]] bool IsValid() const { return !LoginName.empty() && !Password.empty(); }
};

// --- Reading records (pure) ----------------------------------------------------------------

// The first member, in the order of the aliases and then of the members, whose name (double
// quotes removed, trimmed) equals the alias ignoring ASCII case; its text with one pair of
// enclosing double quotes removed, trimmed. No match: empty.
[[nodiscard]] std::string ReadAliasedField(const TJson& object,
                                           std::initializer_list<std::string_view> aliases);
// An object with a non-empty login field ("Email", "Eposta", "KullaniciAdi", "LoginName") or
// password field ("Sifre", "Password", "Parola").
[[nodiscard]] bool IsManagedAccountRecord(const TJson& object);
[[nodiscard]] TFirebaseManagedAccount ParseManagedAccount(const TJson& object, std::string nodePath,
                                                          std::string nodeName);
// Every account record below the "Lisanslar" node (not the node itself), at any depth, sorted
// by login name then node path (ASCII case ignored). Members whose names the database cannot
// hold as keys are skipped: a record found there could not be written back.
[[nodiscard]] std::vector<TFirebaseManagedAccount> CollectManagedAccounts(const TJson& root);
// Trimmed; empty stays empty; "Lisanslar" and "Lisanslar/..." (any case) stay; else
// "Lisanslar/" in front.
[[nodiscard]] std::string NormalizeAccountNodePath(std::string_view path);
// Trimmed; "#", "$", ".", "/", "[", "\", "]" and white space become "_"; trimmed; "hesap" when
// empty.
[[nodiscard]] std::string SanitizeAccountKey(std::string_view text);
// A name the database accepts as a key: 1 to 768 bytes, valid UTF-8, none of ". $ # [ ] /" and no
// control characters.
[[nodiscard]] bool IsDirectoryKey(std::string_view name);

// The account of the list that a typed login names, by the sign-in's rules (the same rules decide
// which customer a token link belongs to): the account at the top-level key of the sanitized
// login whose login name is exactly the input; else the first account, in list order, whose login
// name equals the input exactly, then ignoring ASCII case; then likewise its e-mail; then its node
// key. A login thus always wins over another account's e-mail or key that looks the same.
// nullptr when none.
[[nodiscard]] const TFirebaseManagedAccount* ChooseManagedAccount(
    const std::vector<TFirebaseManagedAccount>& accounts, std::string_view login);
// The keys below "Lisanslar" of an account found by listing (its NodePath split at "/"; keys of
// the database never hold a "/").
[[nodiscard]] std::vector<std::string> ListedAccountKeys(const TFirebaseManagedAccount& account);

// --- Directory operations ------------------------------------------------------------------

enum class TAccountLookup { Found, NotFound, Failed };

// An account and the keys of its node below "Lisanslar": the one node every write for it goes to.
struct TAccountLocation {
  TFirebaseManagedAccount Account;
  std::vector<std::string> Keys;
};

// Finds the account a typed login names. A record read directly at the sanitized login's node is
// taken only when its own login name is exactly the input (another customer may sit at a key that
// looks like this login); otherwise ChooseManagedAccount decides on the list. Failed (a directory
// that cannot be read) is kept apart from NotFound, so that no caller takes an error for "this
// customer has nothing".
[[nodiscard]] TAccountLookup LocateManagedAccount(
    std::string_view login, TAccountLocation& location, std::string& error,
    TDirectoryContext& context = TDirectoryContext::Default());

[[nodiscard]] bool ListManagedAccounts(std::vector<TFirebaseManagedAccount>& accounts,
                                       std::string& error,
                                       TDirectoryContext& context = TDirectoryContext::Default());
[[nodiscard]] bool ReadManagedAccountDirect(
    std::string_view login, TFirebaseManagedAccount& account, std::string& error,
    TDirectoryContext& context = TDirectoryContext::Default());
[[nodiscard]] bool FindManagedAccount(std::string_view login, TFirebaseManagedAccount& account,
                                      std::string& error,
                                      TDirectoryContext& context = TDirectoryContext::Default());
// Merges the fields into the node LocateManagedAccount resolves for the login, exactly that one
// (others keep their values), and empties the account list cache.
[[nodiscard]] bool PatchManagedAccountFields(
    std::string_view login, const TJson& fields, std::string& error,
    TDirectoryContext& context = TDirectoryContext::Default());

// --- Sign-in -------------------------------------------------------------------------------

[[nodiscard]] TAccountAuthResult AuthenticateAccount(
    std::string_view user, std::string_view password,
    TDirectoryContext& context = TDirectoryContext::Default());
// AuthenticateAccount; on success saves the sign-in and copies the account's Google tokens
// into the local cache (a failure of that step is logged and does not fail the sign-in).
[[nodiscard]] TAccountAuthResult SignInAndRemember(
    std::string_view user, std::string_view password,
    TDirectoryContext& context = TDirectoryContext::Default());
// Signs in again with the saved sign-in; false is for the caller to end the session.
[[nodiscard]] bool RefreshSavedSignIn(std::string& message, std::string& loginName,
                                      TDirectoryContext& context = TDirectoryContext::Default());

// --- Saved sign-in -------------------------------------------------------------------------

// Raises EBrevantoError when the file cannot be unprotected, and the file error after ten
// failed reads.
[[nodiscard]] bool LoadSavedSignIn(TSavedSignIn& signIn,
                                   TDirectoryContext& context = TDirectoryContext::Default());
// Raises EBrevantoError when protecting fails, and the file error after ten failed writes.
// As LoadSavedSignIn, with a missing or unreadable saved sign-in reported as a text.
[[nodiscard]] bool TryLoadSavedSignIn(TSavedSignIn& signIn, std::string& error,
                                      TDirectoryContext& context = TDirectoryContext::Default());
void SaveSavedSignIn(const TSavedSignIn& signIn,
                     TDirectoryContext& context = TDirectoryContext::Default());
void ClearSavedSignIn(TDirectoryContext& context = TDirectoryContext::Default());
[[nodiscard]] bool HasSavedSignIn(TDirectoryContext& context = TDirectoryContext::Default());
// The account of the saved sign-in; an unreadable saved sign-in is reported as an error here, and
// so is a saved password that is not the account's (a saved sign-in proves the customer only with
// the right password).
[[nodiscard]] bool GetSignedInAccount(TFirebaseManagedAccount& account, std::string& error,
                                      TDirectoryContext& context = TDirectoryContext::Default());
// As GetSignedInAccount, with the account's node, and NotFound kept apart from Failed.
[[nodiscard]] TAccountLookup LocateSignedInAccount(
    TAccountLocation& location, std::string& error,
    TDirectoryContext& context = TDirectoryContext::Default());

inline constexpr std::string_view kNoSavedSignInText =
    "Kayitli oturum bulunamadi. Lutfen yeniden giris yapin.";
inline constexpr std::string_view kSavedSignInMismatchText =
    "Kayitli oturumun sifresi hesapla uyusmuyor. Lutfen yeniden giris yapin.";

}  // namespace brevanto
