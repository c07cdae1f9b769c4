#pragma once
// The central pool of authorized Google Drive accounts ("GoogleDriveAccounts") and the links
// from customer accounts to them ("GoogleDriveAccountLinks"); both are written by the
// administrators' tooling and only read here.

#include <string>
#include <string_view>
#include <vector>

#include "common/DateTime.h"
#include "common/Json.h"
#include "directory/uDirectoryContext.h"
#include "directory/uFirebaseAccountStore.h"
#include "drive/uGoogleAuth.h"

namespace brevanto {

inline constexpr std::string_view kDriveAccountsNode = "GoogleDriveAccounts";
inline constexpr std::string_view kDriveAccountLinksNode = "GoogleDriveAccountLinks";
inline constexpr std::chrono::seconds kTokenPoolCacheWindow{120};

struct TGoogleDriveAuthorizedAccount {
  std::string GoogleAccountID;  // the node key
  std::string DisplayName;      // "DisplayName", else "GoogleDriveEmail"
  std::string GoogleDriveEmail;
  std::string ConnectedAtText;
  std::string UpdatedAtText;
  bool HasToken = false;  // a non-blank access or refresh token
};

struct TGoogleDriveAccountLink {
  std::string LinkID;  // the node key
  std::string AccountLoginName;
  std::string GoogleAccountID;
  std::string GoogleDisplayName;  // from the pool
  std::string GoogleDriveEmail;   // from the pool
  std::string LinkedAtText;
  std::string UpdatedAtText;  // the link's, replaced by the Drive account's when it is in the pool
  bool IsDefault = false;
};

// Trimmed; "#", "$", ".", "/", "[", "\", "]" and white space become "_"; "kayit" when empty.
[[nodiscard]] std::string SanitizeTokenKey(std::string_view text);
// A JSON number is a date-time value; a text is read as a date-time ("yyyy-mm-dd hh:nn:ss", with
// "T", or "dd.mm.yyyy hh:nn:ss"), else as a number with "." or ","; anything else gives 0.
[[nodiscard]] TDateTime ReadJsonDateTime(const TJson& value);
// "IsDefault": JSON true, or a text whose trimmed lower-case form is "true", "1" or "evet".
[[nodiscard]] bool ReadJsonFlag(const TJson& value);
[[nodiscard]] TGoogleDriveAuthorizedAccount ParseDriveAccount(const TJson& node, std::string key);
[[nodiscard]] TGoogleDriveAccountLink ParseAccountLink(const TJson& node, std::string key);

[[nodiscard]] bool ListGoogleDriveAccounts(
    std::vector<TGoogleDriveAuthorizedAccount>& accounts, std::string& error,
    TDirectoryContext& context = TDirectoryContext::Default());
[[nodiscard]] bool ReadGoogleDriveAccountToken(
    std::string_view googleAccountId, TGoogleDriveAuthorizedAccount& account, TTokenData& tokens,
    std::string& error, TDirectoryContext& context = TDirectoryContext::Default());
// Whether a link's "AccountLoginName" names the customer. The text is resolved as if it were typed
// at the sign-in (ChooseManagedAccount over the account list) and the link belongs to the
// customer only when that is the customer's own node: "ali.veli" never gives "ali_veli" the link
// of another customer, an e-mail that is another customer's login belongs to that customer. With
// an unknown customer (nullptr), a text that names no account belongs to a login typed the same
// (ASCII case ignored).
[[nodiscard]] bool LinkBelongsToAccount(std::string_view linkLogin,
                                        const TAccountLocation* customer,
                                        std::string_view customerLogin,
                                        const std::vector<TFirebaseManagedAccount>& accounts);
// The customer's links, default ones first, then by the Drive account's display name. A directory
// that cannot be read is a failure, never a customer without links.
[[nodiscard]] bool ListAccountLinks(std::string_view login,
                                    std::vector<TGoogleDriveAccountLink>& links, std::string& error,
                                    TDirectoryContext& context = TDirectoryContext::Default());
// True with empty tokens and an empty link when the customer has no link. The default link is
// taken, else the first; a link whose Drive account is missing from the pool gives way to the
// next one that is there, and fails only when none is.
[[nodiscard]] bool GetDefaultAccountToken(
    std::string_view login, TTokenData& tokens, TGoogleDriveAccountLink& link, std::string& error,
    TDirectoryContext& context = TDirectoryContext::Default());
// The account's login name (its e-mail when that is empty) when the directory knows the input,
// else the trimmed input.
[[nodiscard]] std::string ResolveAccountLoginName(
    std::string_view login, TDirectoryContext& context = TDirectoryContext::Default());

}  // namespace brevanto
