// Feeds arbitrary directory answers to the code that turns them into records. The first byte
// picks the record kind: customer accounts, the Drive account pool, the account links, a backup
// policy or the mail settings; the rest is the body the directory answers to every read. Each
// kind goes through its pure parser and through the store's own read over a fake transport.
// A record may be refused, never crash.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "common/Errors.h"
#include "common/Http.h"
#include "directory/uBackupPolicyStore.h"
#include "directory/uDirectoryContext.h"
#include "directory/uDirectoryJson.h"
#include "directory/uFirebaseAccountStore.h"
#include "directory/uFirebaseGoogleTokenStore.h"
#include "directory/uMailSettingsStore.h"

namespace {

using namespace brevanto;

std::string gBody;

// The sign-in of the service account succeeds; every directory read answers the fuzz body.
class TFuzzTransport final : public IHttpTransport {
 public:
  THttpResponse Send(const THttpRequest& request) override {
    THttpResponse response;
    response.Status = 200;
    if (request.Url.find("signInWithPassword") != std::string::npos) {
      response.Body = R"({"idToken":"service-token","refreshToken":"r","expiresIn":"2000000000"})";
    } else {
      response.Body = gBody;
    }
    return response;
  }
};

class TNoSleeper final : public ISleeper {
 public:
  void Sleep(std::chrono::milliseconds) override {}
};

struct TFixture {
  fuzz::TFuzzClock Clock;
  TNoSleeper Sleeper;
  std::unique_ptr<TAppConfig> Config;
  std::unique_ptr<TDirectoryContext> Context;

  TFixture() {
    const std::filesystem::path dir = fuzz::ScratchFolder() / "directory";
    std::filesystem::create_directories(dir);
    fuzz::WriteBytes(dir / "config.ini",
                     "[Endpoints]\r\n"
                     "IdentityToolkitURL=http://identity.invalid\r\n"
                     "DirectoryURL=http://directory.invalid\r\n"
                     "DirectoryApiKey=key\r\n"
                     "DirectoryEmail=service@example.com\r\n"
                     "DirectoryPassword=secret\r\n");
    Config = std::make_unique<TAppConfig>(dir, std::filesystem::path());
    TDirectoryOptions options;
    options.FClock = &Clock;
    options.FSleeper = &Sleeper;
    options.FTransportFactory = [] { return std::make_unique<TFuzzTransport>(); };
    options.FTokenSync = [](std::string&) { return true; };
    Context = std::make_unique<TDirectoryContext>(*Config, options);
  }
};

void Accounts(const std::optional<TJson>& root, TDirectoryContext& context) {
  if (root) {
    (void)CollectManagedAccounts(*root);
    if (root->is_object()) {
      for (const auto& [name, member] : root->items()) {
        if (IsManagedAccountRecord(member))
          (void)ParseManagedAccount(member, "Lisanslar/" + name, name);
      }
    }
  }
  std::vector<TFirebaseManagedAccount> accounts;
  std::string error;
  (void)ListManagedAccounts(accounts, error, context);
  TFirebaseManagedAccount account;
  (void)FindManagedAccount("ali.veli", account, error, context);
}

void DrivePool(const std::optional<TJson>& root, TDirectoryContext& context) {
  if (root && root->is_object()) {
    for (const auto& [name, member] : root->items()) (void)ParseDriveAccount(member, name);
  }
  std::vector<TGoogleDriveAuthorizedAccount> accounts;
  std::string error;
  (void)ListGoogleDriveAccounts(accounts, error, context);
  TGoogleDriveAuthorizedAccount account;
  TTokenData tokens;
  (void)ReadGoogleDriveAccountToken("acc-1", account, tokens, error, context);
}

void Links(const std::optional<TJson>& root, TDirectoryContext& context) {
  if (root && root->is_object()) {
    for (const auto& [name, member] : root->items()) {
      const auto link = ParseAccountLink(member, name);
      (void)link;
    }
  }
  std::vector<TGoogleDriveAccountLink> links;
  std::string error;
  (void)ListAccountLinks("ali.veli", links, error, context);
  TTokenData tokens;
  TGoogleDriveAccountLink link;
  (void)GetDefaultAccountToken("ali.veli", tokens, link, error, context);
}

void Policy(TDirectoryContext& context) {
  TBackupPolicy policy;
  std::string error;
  if (!LoadBackupPolicy("politika-1", policy, error, context)) return;
  for (const std::string_view file : {"C:\\Veri\\rapor.bak", "/srv/veri/Fatura 2026.xlsx", "",
                                      "\xC3\x87\xC4\xB1kt\xC4\xB1.txt"}) {
    (void)PolicyAllowsFile(policy, file);
  }
  for (const auto& mask : policy.IncludePatterns) (void)IsValidPolicyMask(mask);
  // A pattern also tried as a file name: masks meet masks.
  for (const auto& mask : policy.ExcludePatterns) (void)PolicyMaskMatches(mask, mask);
}

void Mail(TDirectoryContext& context) {
  TRemoteMailSettings settings;
  try {
    if (ReadMailSettings("MailSettings/Admin", settings, context)) {
      (void)IsValidMailSettings(settings);
    }
  } catch (const EBrevantoError&) {
    // A member of the wrong kind is a documented refusal.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static TFixture fixture;
  // Every cache of the stores is older than its window at the next read.
  fixture.Clock.Advance(std::chrono::hours(1));
  gBody.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  TDirectoryContext& context = *fixture.Context;
  const auto root = ParseDirectoryJson(gBody);
  (void)IsNullAnswer(gBody);
  switch (data[0] % 5) {
    case 0:
      Accounts(root, context);
      break;
    case 1:
      DrivePool(root, context);
      break;
    case 2:
      Links(root, context);
      break;
    case 3:
      Policy(context);
      break;
    default:
      Mail(context);
      break;
  }
  return 0;
}
