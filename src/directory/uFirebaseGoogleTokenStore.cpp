/*
 * Reads from the directory the shared pool of authorized Google Drive accounts and the links that
 * tie customers to them, and picks a customer's default Drive token. Both lists are fetched
 * through an authenticated manager and kept per directory context in a timed cache.
 * ListAccountLinks keeps the links that belong to a customer, deciding ownership through the full
 * customer account list and ChooseManagedAccount, and adds the pool's names to them.
 * GetDefaultAccountToken walks those sorted links and reads the tokens of the first pool entry it
 * can still find. The readers turn missing or malformed directory values into zero, false or
 * empty, and caught exceptions come back as error text with false.
 */
#include "directory/uFirebaseGoogleTokenStore.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>

#include "common/Strings.h"
#include "directory/uDirectoryJson.h"
#include "directory/uFirebaseClient.h"
#include "directory/uFirebaseServiceAuth.h"

namespace brevanto {
namespace {

constexpr std::string_view kDriveAccountMissingText = "Google Drive hesabi bulunamadi.";

// Per-context cache of both lists. Clear empties the two together, so the next read of either list
// goes to the directory.
struct TTokenPoolCache final {
  TTimedCache<std::vector<TGoogleDriveAuthorizedAccount>> FAccounts;
  TTimedCache<std::vector<TGoogleDriveAccountLink>> FLinks;
  void Clear() {
    FAccounts.Clear();
    FLinks.Clear();
  }
};

std::string Text(const TJson& node, const char* key) {
  const auto it = node.find(key);
  return it == node.end() ? std::string() : JsonText(*it);
}

// Object members in node order; the database renders children keyed 0, 1, ... as an array, so
// an array counts as an object keyed by the index (null elements are missing children).
void ForEachChildObject(const TJson& node,
                        const std::function<void(const std::string&, const TJson&)>& visit) {
  if (node.is_object()) {
    for (const auto& [key, child] : node.items()) {
      if (child.is_object()) visit(key, child);
    }
  } else if (node.is_array()) {
    // The index becomes the key as decimal text, so element 2 is visited with key "2"; elements
    // that are not objects, nulls included, are skipped.
    for (size_t i = 0; i < node.size(); ++i) {
      if (node[i].is_object()) visit(std::to_string(i), node[i]);
    }
  }
}

// Compares ASCII-lowercased copies, so "alpha" sorts before "Beta".
bool LessIgnoringCase(std::string_view a, std::string_view b) {
  return LowerAscii(a) < LowerAscii(b);
}

bool LoadLinks(std::vector<TGoogleDriveAccountLink>& links, std::string& error,
               TDirectoryContext& context) {
  auto& cache = context.Cache<TTokenPoolCache>().FLinks;
  // A hit within kTokenPoolCacheWindow of the context's clock returns the cached list without any
  // request.
  if (cache.TryGet(context.Clock(), kTokenPoolCacheWindow, links)) return true;
  try {
    std::unique_ptr<TFirebaseManager> manager;
    if (!TFirebaseServiceAuth::GetAuthenticatedManager(manager, error, context)) return false;
    const std::string body = manager->Client().Get(kDriveAccountLinksNode);
    EnsureDirectoryAnswer(manager->Client(), body, context);
    links.clear();
    // A null answer means there is no links node, which is a valid, empty list. Any other body
    // must be an object or an array.
    if (!IsNullAnswer(body)) {
      const auto node = ParseDirectoryJson(body);
      if (!node || !(node->is_object() || node->is_array())) {
        error = "Musteri Google baglanti listesi okunamadi.";
        return false;
      }
      ForEachChildObject(*node, [&](const std::string& key, const TJson& child) {
        links.push_back(ParseAccountLink(child, key));
      });
    }
    // Kept also when empty: a customer without links is the usual case.
    cache.Store(context.Clock(), links);
    return true;
  } catch (const std::exception& e) {
    // On an exception the partly filled list is dropped, so the caller never gets half a list.
    links.clear();
    error = std::string("Musteri Google baglanti listesi okunurken hata: ") + e.what();
    return false;
  }
}

}  // namespace

std::string SanitizeTokenKey(std::string_view text) {
  std::string key = ReplaceKeyCharacters(Trim(text));
  // An empty result becomes "kayit", so DirectoryChildPath never gets an empty key.
  return key.empty() ? "kayit" : key;
}

// A number is taken as it is unless it is infinite or NaN. A string is tried as a plan date, then
// as a decimal with "," read as "." ("45000,5" gives 45000.5). "12abc" gives 0, because the whole
// text must parse, and every other type gives 0 too.
TDateTime ReadJsonDateTime(const TJson& value) {
  if (value.is_number()) {
    const double number = value.get<double>();
    return std::isfinite(number) ? number : 0;
  }
  if (!value.is_string()) return 0;
  const std::string text = Trim(value.get_ref<const std::string&>());
  TDateTime parsed = 0;
  if (TryParsePlanDateTime(text, parsed)) return parsed;
  const std::string number = ReplaceAll(text, ",", ".");
  double result = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), result);
  if (ec != std::errc() || end != number.data() + number.size() || !std::isfinite(result)) {
    return 0;
  }
  return result;
}

bool ReadJsonFlag(const TJson& value) {
  if (value.is_boolean()) return value.get<bool>();
  // A non-boolean is judged by its trimmed, lower-cased text, so "TRUE", " 1 " and "Evet" are
  // true; any other text, the empty one included, is false.
  const std::string text = LowerAscii(Trim(JsonText(value)));
  return text == "true" || text == "1" || text == "evet";
}

TGoogleDriveAuthorizedAccount ParseDriveAccount(const TJson& node, std::string key) {
  TGoogleDriveAuthorizedAccount a;
  // The directory key becomes the account ID. DisplayName falls back to the e-mail, and HasToken
  // needs only one of the two tokens to be non-blank.
  a.GoogleAccountID = std::move(key);
  a.GoogleDriveEmail = Text(node, "GoogleDriveEmail");
  a.DisplayName = Text(node, "DisplayName");
  if (a.DisplayName.empty()) a.DisplayName = a.GoogleDriveEmail;
  a.ConnectedAtText = Text(node, "ConnectedAt");
  a.UpdatedAtText = Text(node, "UpdatedAt");
  a.HasToken =
      !Trim(Text(node, "AccessToken")).empty() || !Trim(Text(node, "RefreshToken")).empty();
  return a;
}

TGoogleDriveAccountLink ParseAccountLink(const TJson& node, std::string key) {
  TGoogleDriveAccountLink l;
  l.LinkID = std::move(key);
  l.AccountLoginName = Text(node, "AccountLoginName");
  l.GoogleAccountID = Text(node, "GoogleAccountID");
  l.LinkedAtText = Text(node, "LinkedAt");
  l.UpdatedAtText = Text(node, "UpdatedAt");
  const auto flag = node.find("IsDefault");
  // A missing IsDefault member means the link is not a default.
  l.IsDefault = flag != node.end() && ReadJsonFlag(*flag);
  return l;
}

bool ListGoogleDriveAccounts(std::vector<TGoogleDriveAuthorizedAccount>& accounts,
                             std::string& error, TDirectoryContext& context) {
  accounts.clear();
  error.clear();
  auto& cache = context.Cache<TTokenPoolCache>().FAccounts;
  if (cache.TryGet(context.Clock(), kTokenPoolCacheWindow, accounts)) return true;
  try {
    std::unique_ptr<TFirebaseManager> manager;
    if (!TFirebaseServiceAuth::GetAuthenticatedManager(manager, error, context)) return false;
    const std::string body = manager->Client().Get(kDriveAccountsNode);
    EnsureDirectoryAnswer(manager->Client(), body, context);
    // No pool node: success with an empty list.
    if (IsNullAnswer(body)) return true;
    const auto node = ParseDirectoryJson(body);
    if (!node || !(node->is_object() || node->is_array())) {
      error = "Google Drive hesap havuzu okunamadi.";
      return false;
    }
    ForEachChildObject(*node, [&](const std::string& key, const TJson& child) {
      accounts.push_back(ParseDriveAccount(child, key));
    });
    // The sort is stable, so display names equal ignoring case keep their directory order.
    std::stable_sort(accounts.begin(), accounts.end(), [](const auto& a, const auto& b) {
      return LessIgnoringCase(a.DisplayName, b.DisplayName);
    });
    // Unlike the link list, an empty pool is not cached, so every call reads it again.
    if (!accounts.empty()) cache.Store(context.Clock(), accounts);
    return true;
  } catch (const std::exception& e) {
    accounts.clear();
    error = std::string("Google Drive hesap havuzu okunurken hata: ") + e.what();
    return false;
  }
}

bool ReadGoogleDriveAccountToken(std::string_view googleAccountId,
                                 TGoogleDriveAuthorizedAccount& account, TTokenData& tokens,
                                 std::string& error, TDirectoryContext& context) {
  account = {};
  tokens = {};
  error.clear();
  // A blank ID is refused before any request is made.
  if (Trim(googleAccountId).empty()) {
    error = "Google Drive hesap kimligi bos.";
    return false;
  }
  try {
    std::unique_ptr<TFirebaseManager> manager;
    if (!TFirebaseServiceAuth::GetAuthenticatedManager(manager, error, context)) return false;
    // The ID is sanitized only for the path, while the account keeps the ID as passed;
    // GetDefaultAccountToken therefore passes the pool's exact key.
    const std::string body = manager->Client().Get(
        DirectoryChildPath(kDriveAccountsNode, {SanitizeTokenKey(googleAccountId)}));
    EnsureDirectoryAnswer(manager->Client(), body, context);
    if (IsNullAnswer(body)) {
      // Exactly kDriveAccountMissingText, which GetDefaultAccountToken compares against to decide
      // whether to try the next link.
      error = std::string(kDriveAccountMissingText);
      return false;
    }
    const auto node = ParseDirectoryJson(body);
    if (!node || !node->is_object()) {
      error = "Google Drive hesabi okunamadi.";
      return false;
    }
    account = ParseDriveAccount(*node, std::string(googleAccountId));
    tokens.AccessToken = Text(*node, "AccessToken");
    tokens.RefreshToken = Text(*node, "RefreshToken");
    const auto expires = node->find("ExpiresAt");
    // A missing ExpiresAt gives 0, as does any value that ReadJsonDateTime cannot read.
    tokens.ExpiresAt = expires == node->end() ? 0 : ReadJsonDateTime(*expires);
    return true;
  } catch (const std::exception& e) {
    account = {};
    tokens = {};
    error = std::string("Google Drive hesabi okunurken hata: ") + e.what();
    return false;
  }
}

std::string ResolveAccountLoginName(std::string_view login, TDirectoryContext& context) {
  TFirebaseManagedAccount account;
  std::string error;
  // Prefers the record's login name, then its e-mail. When the lookup fails for any reason, a
  // directory error included, the trimmed input is returned.
  if (FindManagedAccount(login, account, error, context)) {
    return account.LoginName.empty() ? account.Email : account.LoginName;
  }
  return Trim(login);
}

bool LinkBelongsToAccount(std::string_view linkLogin, const TAccountLocation* customer,
                          std::string_view customerLogin,
                          const std::vector<TFirebaseManagedAccount>& accounts) {
  const std::string value = Trim(linkLogin);
  if (value.empty()) return false;
  const TFirebaseManagedAccount* owner = ChooseManagedAccount(accounts, value);
  // With a located customer, the link's text must choose an account, by the sign-in's rules, whose
  // node keys are the customer's; text that resolves to another account does not count. Without
  // one, a link counts only when no account claims its text and SameText matches it to the typed
  // login.
  if (customer != nullptr) return owner != nullptr && ListedAccountKeys(*owner) == customer->Keys;
  return owner == nullptr && SameText(value, Trim(customerLogin));
}

bool ListAccountLinks(std::string_view login, std::vector<TGoogleDriveAccountLink>& links,
                      std::string& error, TDirectoryContext& context) {
  links.clear();
  error.clear();
  if (Trim(login).empty()) {
    error = "Musteri hesap baglanti listesi icin kullanici adi bos.";
    return false;
  }
  TAccountLocation customer;
  std::string findError;
  const TAccountLookup lookup = LocateManagedAccount(login, customer, findError, context);
  // NotFound goes on, and links are then matched by text alone; only Failed stops here.
  if (lookup == TAccountLookup::Failed) {
    error = findError;
    return false;
  }

  std::vector<TGoogleDriveAuthorizedAccount> pool;
  if (!ListGoogleDriveAccounts(pool, error, context)) return false;
  std::vector<TGoogleDriveAccountLink> all;
  if (!LoadLinks(all, error, context)) return false;

  // Whose a link is depends on every account: without the list no link is anyone's.
  std::vector<TFirebaseManagedAccount> accounts;
  // The account list is fetched only when there are links to judge.
  if (!all.empty() && !ListManagedAccounts(accounts, error, context)) return false;
  for (auto& link : all) {
    if (!LinkBelongsToAccount(link.AccountLoginName,
                              lookup == TAccountLookup::Found ? &customer : nullptr, login,
                              accounts)) {
      continue;
    }
    const auto inPool = std::find_if(pool.begin(), pool.end(), [&](const auto& a) {
      return SameText(a.GoogleAccountID, link.GoogleAccountID);
    });
    // A link whose Drive account is not in the pool is still listed, just without the pool's name,
    // e-mail and update time.
    if (inPool != pool.end()) {
      link.GoogleDisplayName = inPool->DisplayName;
      link.GoogleDriveEmail = inPool->GoogleDriveEmail;
      link.UpdatedAtText = inPool->UpdatedAtText;
    }
    links.push_back(std::move(link));
  }
  // Default links come first, then the order is by Google display name ignoring ASCII case; ties
  // keep directory order.
  std::stable_sort(links.begin(), links.end(), [](const auto& a, const auto& b) {
    if (a.IsDefault != b.IsDefault) return a.IsDefault;
    return LessIgnoringCase(a.GoogleDisplayName, b.GoogleDisplayName);
  });
  return true;
}

bool GetDefaultAccountToken(std::string_view login, TTokenData& tokens,
                            TGoogleDriveAccountLink& link, std::string& error,
                            TDirectoryContext& context) {
  tokens = {};
  link = {};
  std::vector<TGoogleDriveAccountLink> links;
  if (!ListAccountLinks(login, links, error, context)) return false;
  // No links is not an error: the result is true, with empty tokens and an empty link.
  if (links.empty()) return true;
  std::vector<TGoogleDriveAuthorizedAccount> pool;
  if (!ListGoogleDriveAccounts(pool, error, context)) return false;
  // The list is sorted with default links first, so the first one is the choice either way; a
  // link whose Drive account is gone must not cost the customer a link that works.
  struct TCandidate {
    // Points into links, which is not changed after this point, so the pointer stays valid through
    // the loop.
    const TGoogleDriveAccountLink* Link;
    std::string AccountId;  // the pool's own key: the database keys are exact
  };
  std::vector<TCandidate> candidates;
  for (const auto& l : links) {
    const auto inPool = std::find_if(pool.begin(), pool.end(), [&](const auto& a) {
      return SameText(a.GoogleAccountID, l.GoogleAccountID);
    });
    if (inPool != pool.end()) candidates.push_back({&l, inPool->GoogleAccountID});
  }
  // No link in the pool: the first one is read, and its failure is the answer.
  if (candidates.empty()) candidates.push_back({&links.front(), links.front().GoogleAccountID});
  for (const auto& candidate : candidates) {
    TGoogleDriveAuthorizedAccount account;
    if (ReadGoogleDriveAccountToken(candidate.AccountId, account, tokens, error, context)) {
      link = *candidate.Link;
      link.GoogleDisplayName = account.DisplayName;
      link.GoogleDriveEmail = account.GoogleDriveEmail;
      link.UpdatedAtText = account.UpdatedAtText;
      return true;
    }
    // Partial tokens are cleared before the next candidate or the failing return.
    tokens = {};
    // Removed since the pool was read: the next link may still work. Any other failure ends here.
    if (error != kDriveAccountMissingText) return false;
  }
  // Reached only when every candidate was missing, so the error is the missing-account text.
  return false;
}

}  // namespace brevanto
