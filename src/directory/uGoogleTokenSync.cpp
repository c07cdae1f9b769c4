/*
 * Copies the signed-in customer's default Drive tokens from the central pool into the local Google
 * token cache, or deletes that cache when the customer has none.
 */
#include "directory/uGoogleTokenSync.h"

#include <filesystem>

#include "common/Files.h"
#include "common/Strings.h"
#include "directory/uFirebaseAccountStore.h"
#include "directory/uFirebaseGoogleTokenStore.h"
#include "drive/uGoogleAuth.h"
#include "foundation/uLogger.h"

namespace brevanto {

bool SyncCentralGoogleToken(std::string& error, TDirectoryContext& context) {
  error.clear();
  TSavedSignIn saved;
  // Without a saved sign-in nothing is touched, and the loader's error is returned.
  if (!TryLoadSavedSignIn(saved, error, context)) return false;
  try {
    // Only a saved sign-in that proves its customer (the account's own password) obtains that
    // customer's tokens; a lookup that failed is no proof that the customer has none.
    TFirebaseManagedAccount account;
    if (!GetSignedInAccount(account, error, context)) return false;
    const std::string login = Trim(account.LoginName);

    TTokenData tokens;
    TGoogleDriveAccountLink link;
    // False here means the directory could not be read, so the local cache is kept; a customer
    // with no link comes back true with empty tokens.
    if (!GetDefaultAccountToken(login, tokens, link, error, context)) return false;

    const TAppConfig& config = context.Config();
    const std::filesystem::path cachePath = config.GetGoogleTokenCachePath();
    // Tokens count as present when either the access token or the refresh token is non-blank.
    if (Trim(tokens.AccessToken).empty() && Trim(tokens.RefreshToken).empty()) {
      std::error_code ignored;
      std::filesystem::remove(cachePath, ignored);
      LogWarnFmt("Aktif hesap icin varsayilan merkezi Google token bulunamadi: %s", login);
      return true;
    }
    // The account's own OAuth client ID wins when it is non-blank. The secret is chosen
    // separately, so an account with only an ID pairs it with the config's secret.
    const std::string clientId =
        !Trim(account.OAuthClientID).empty() ? Trim(account.OAuthClientID) : config.GetClientID();
    const std::string clientSecret = !Trim(account.OAuthClientSecret).empty()
                                         ? Trim(account.OAuthClientSecret)
                                         : config.GetClientSecret();
    TGoogleAuth auth(clientId, clientSecret, config.GetAuthPort(), false);
    auth.SetTokenData(tokens);
    auth.SaveTokens(cachePath);
    LogInfoFmt("Merkezi Google token yerel onbellege yazildi: %s -> %s", login,
               PathToUtf8(cachePath));
    return true;
  } catch (const std::exception& e) {
    error = std::string("Google token yerel onbellege yazilamadi: ") + e.what();
    return false;
  }
}

}  // namespace brevanto
