// State in the data folder across restarts, seeds, and the shipped demo seed as the product's
// clients will read it.

#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "devcloud/DevCloudFixture.h"

namespace brevanto::devcloud::testing {
namespace {

// SOURCE_ROOT_DIR is a string-literal macro joined to the relative path at compile time.
constexpr const char* kDemoSeed = SOURCE_ROOT_DIR "/tools/devcloud/seed/demo-seed.json";

// Collects the key=value lines of one INI section. A line starting with '[' turns collection on
// only for an exact "[section]" and off for any other header. Lines before the first header and
// lines without '=' are ignored. The key is everything before the first '=' and the value
// everything after, untrimmed; a repeated key keeps its last value. Example: in section Google,
// the line ClientID=a=b gives key ClientID and value a=b.
std::map<std::string, std::string> IniKeys(const std::string& text, const std::string& section) {
  std::map<std::string, std::string> keys;
  std::istringstream in(text);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.front() == '[') {
      inside = line == "[" + section + "]";
      continue;
    }
    const auto eq = line.find('=');
    if (inside && eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return keys;
}

// A plain test rather than TDevCloudFixture, because each test builds its own TDevCloud instances
// over a data folder it chooses.
class PersistenceTest : public ::testing::Test {
 protected:
  // Static and given the cloud explicitly, because a test may talk to more than one instance; it
  // forwards to SendHttp on that instance's port.
  static TAnswer Send(TDevCloud& cloud, const std::string& method, const std::string& path,
                      const std::string& body = {}, const std::string& type = {},
                      httplib::Headers headers = {}) {
    return SendHttp(cloud.Port(), method, path, body, type, std::move(headers));
  }

  // Per-test temporary folder that holds the data folders and seed files.
  TTempDir FTemp;
};

// Lowercase hex of an MD5 digest, high nibble first: a byte 0xA3 becomes "a3", and MD5's 16 bytes
// give 32 characters.
std::string Md5Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

TEST_F(PersistenceTest, StateSurvivesARestartOfTheDataFolder) {
  TDevCloudOptions options;
  options.FDataDir = FTemp.Path() / "state";
  std::string fileId;
  std::string refresh;
  std::string idToken;
  std::string session;
  // Two chunks of 262144 bytes, 524288 in all, so the upload can stop after exactly one chunk.
  const std::string content = RandomBytes(2 * 262144, 21);
  {
    // Scoped so this instance is gone before the second one opens the same data folder.
    TDevCloud cloud(options);
    cloud.Start();
    cloud.CreateDriveUser("p@devcloud.test", 123456789);
    const auto tokens = cloud.IssueDriveTokens("p@devcloud.test");
    refresh = tokens.FRefreshToken;
    fileId = cloud.PutDriveFile("p@devcloud.test", "", "kept.txt", "kept content");
    // Adds a second revision; after the restart the file must show two revision IDs.
    cloud.UpdateDriveFileContent(fileId, "second content");
    cloud.AddIdentityUser("svc@brevanto.dev", "DevCloud-Pass15");
    idToken = cloud.IssueIdToken("svc@brevanto.dev");
    cloud.WriteNode("Lisanslar/demo", R"({"Sifre":"x"})");
    // A resumable upload half done before the restart.
    httplib::Headers headers = Bearer(tokens.FAccessToken);
    headers.emplace("X-Upload-Content-Length", std::to_string(content.size()));
    const auto open = Send(cloud, "POST", "/google/upload/drive/v3/files?uploadType=resumable",
                           R"({"name":"half.bin"})", "application/json", headers);
    // Location is an absolute URL on this instance; cutting off BaseUrl leaves the path that Send
    // needs, and the same path is reused after the restart.
    session = open.Header("Location").substr(cloud.BaseUrl().size());
    // Content-Range 0-262143 of 524288 leaves 262144 bytes still missing, so the answer must be
    // 308, not a finished file.
    const auto first =
        Send(cloud, "PUT", session, content.substr(0, 262144), "application/octet-stream",
             {{"Content-Range", "bytes 0-262143/524288"}});
    ASSERT_EQ(first.FStatus, 308);
    cloud.Stop();
  }
  // Same options and therefore the same data folder as the instance that was just stopped.
  TDevCloud again(options);
  again.Start();
  EXPECT_EQ(again.DriveFileContent(fileId), "second content");
  EXPECT_EQ(again.DriveFile(fileId)->FRevisionIds.size(), 2U);
  EXPECT_EQ(again.ReadNode("Lisanslar/demo"), R"({"Sifre":"x"})");
  // The ID token issued before the restart must still authorize a database read.
  EXPECT_EQ(Send(again, "GET", "/rtdb/Lisanslar.json?auth=" + idToken).FStatus, 200);
  const std::string form = "client_id=" + Enc(again.DefaultClientId()) +
                           "&client_secret=" + Enc(again.DefaultClientSecret()) +
                           "&refresh_token=" + Enc(refresh) + "&grant_type=refresh_token";
  EXPECT_EQ(Send(again, "POST", "/oauth/token", form, "application/x-www-form-urlencoded").FStatus,
            200);
  const auto status = Send(again, "PUT", session, {}, {}, {{"Content-Range", "bytes */524288"}});
  EXPECT_EQ(status.FStatus, 308);
  EXPECT_EQ(status.Header("Range"), "bytes=0-262143");
  // The remaining 262144 bytes complete the upload, which is answered 200 with the new file's
  // metadata.
  const auto last = Send(again, "PUT", session, content.substr(262144), "application/octet-stream",
                         {{"Content-Range", "bytes 262144-524287/524288"}});
  ASSERT_EQ(last.FStatus, 200) << last.FBody;
  // The read uses an access token issued by the restarted instance.
  const auto md5 =
      Send(again, "GET",
           "/google/drive/v3/files/" + last.Json()["id"].get<std::string>() + "?fields=md5Checksum",
           {}, {}, Bearer(again.IssueAccessToken("p@devcloud.test")));
  EXPECT_EQ(again.DriveFileContent(last.Json()["id"]), content);
  // Compares the server's md5Checksum with Md5Hex of the whole local content, so both halves must
  // have been joined in order.
  EXPECT_EQ(md5.Json()["md5Checksum"], Md5Hex(content)) << "redone from the staging file";
}

TEST_F(PersistenceTest, SeedAppliesOnlyToAnEmptyDataFolder) {
  const auto seedFile = FTemp.Path() / "seed.json";
  // The temporary ofstream flushes and closes at the end of this statement, before TDevCloud reads
  // the file.
  std::ofstream(seedFile) << R"({"directory":{"seeded":{"v":1}}})";
  TDevCloudOptions options;
  options.FDataDir = FTemp.Path() / "state";
  options.FSeedFile = seedFile;
  {
    // The test expects the seed to be in place as soon as the constructor returns, and it reads
    // and writes without calling Start.
    TDevCloud cloud(options);
    EXPECT_EQ(cloud.ReadNode("seeded"), R"({"v":1})");
    // Writes the number 2 at seeded/v, so the stored node now differs from the seed.
    cloud.WriteNode("seeded/v", "2");
  }
  // FSeedFile is still set here; seeded/v staying 2 shows the seed is skipped once the folder
  // already holds state.
  TDevCloud again(options);
  EXPECT_EQ(again.ReadNode("seeded"), R"({"v":2})") << "the seed must not overwrite kept state";
}

TEST_F(PersistenceTest, DemoSeedHoldsWhatTheDirectoryAndDriveClientsRead) {
  TDevCloudOptions options;
  options.FDataDir = FTemp.Path() / "demo";
  options.FSeedFile = kDemoSeed;
  TDevCloud cloud(options);
  cloud.Start();
  // The Endpoints section must name this instance's own URLs, and the Google section supplies the
  // client and root folder used further down.
  const std::string ini = cloud.ConfigIniText();
  auto endpoints = IniKeys(ini, "Endpoints");
  auto google = IniKeys(ini, "Google");
  EXPECT_EQ(endpoints["DirectoryURL"], cloud.DirectoryUrl());
  EXPECT_EQ(endpoints["GoogleOAuthURL"], cloud.OAuthUrl());
  EXPECT_EQ(endpoints["GoogleApiURL"], cloud.GoogleApiUrl());
  EXPECT_EQ(endpoints["IdentityToolkitURL"], cloud.IdentityToolkitUrl());
  EXPECT_EQ(endpoints["DirectoryApiKey"].size(), 39U);
  EXPECT_FALSE(endpoints["MailHost"].empty());

  // The built-in directory identity signs in with the printed key and credentials.
  const auto signIn = Send(
      cloud, "POST", "/identity/v1/accounts:signInWithPassword?key=" + endpoints["DirectoryApiKey"],
      nlohmann::json{{"email", endpoints["DirectoryEmail"]},
                     {"password", endpoints["DirectoryPassword"]},
                     {"returnSecureToken", true}}
          .dump(),
      "application/json");
  // The credentials and API key come from the INI text, not from constants in the test.
  ASSERT_EQ(signIn.FStatus, 200) << signIn.FBody;
  // The returned idToken is passed as the auth query parameter on every database read below.
  const std::string auth = "?auth=" + signIn.Json()["idToken"].get<std::string>();
  // Uses EXPECT rather than ASSERT, so a failed read still returns its JSON and the later checks
  // report against it.
  auto node = [&](const std::string& path) {
    const auto answer = Send(cloud, "GET", "/rtdb/" + path + ".json" + auth);
    EXPECT_EQ(answer.FStatus, 200) << path;
    return answer.Json();
  };

  const auto account = node("Lisanslar/demo");
  EXPECT_FALSE(account.value("Sifre", "").empty());
  EXPECT_FALSE(account.value("Email", "").empty());
  const std::string policyId = account.value("YedeklemePolitikaId", "");
  const std::string dealer = account.value("BayiLoginName", "");

  const auto links = node("GoogleDriveAccountLinks");
  ASSERT_TRUE(links.is_object());
  std::string googleAccountId;
  // Keeps the GoogleAccountID of the link whose AccountLoginName is demo and whose IsDefault is
  // true; if several match, the last one in iteration order wins.
  for (const auto& [key, link] : links.items()) {
    if (link.value("AccountLoginName", "") == "demo" && link.value("IsDefault", false)) {
      googleAccountId = link.value("GoogleAccountID", "");
    }
  }
  ASSERT_FALSE(googleAccountId.empty()) << "a default link of the customer account";
  const auto driveAccount = node("GoogleDriveAccounts/" + googleAccountId);
  const std::string refresh = driveAccount.value("RefreshToken", "");
  ASSERT_FALSE(refresh.empty());
  EXPECT_TRUE(driveAccount["ExpiresAt"].is_number());

  // The pool's refresh token works with the printed client and reaches the Drive account.
  const std::string form = "client_id=" + Enc(google["ClientID"]) +
                           "&client_secret=" + Enc(google["ClientSecret"]) +
                           "&refresh_token=" + Enc(refresh) + "&grant_type=refresh_token";
  // Exchanges the stored refresh token using ClientID and ClientSecret from the INI Google
  // section, so the seed and the printed client must agree.
  const auto token = Send(cloud, "POST", "/oauth/token", form, "application/x-www-form-urlencoded");
  ASSERT_EQ(token.FStatus, 200) << token.FBody;
  const std::string access = token.Json()["access_token"];
  // RootFolderID from the INI must resolve, with the new access token, to a folder.
  const auto root =
      Send(cloud, "GET", "/google/drive/v3/files/" + google["RootFolderID"] + "?fields=id,mimeType",
           {}, {}, Bearer(access));
  ASSERT_EQ(root.FStatus, 200) << root.FBody;
  EXPECT_EQ(root.Json()["mimeType"], "application/vnd.google-apps.folder");

  const auto policy = node("YedeklemePolitikalari/" + policyId);
  EXPECT_TRUE(policy["DahilListesi"].is_array());
  EXPECT_TRUE(policy["HaricListesi"].is_array());
  std::string dealerKey = dealer;
  // Dots in the dealer login become underscores because '.' is not allowed in a database key.
  std::replace(dealerKey.begin(), dealerKey.end(), '.', '_');
  // The admin and dealer mail settings must both carry the same typed fields.
  for (const std::string& path :
       std::vector<std::string>{"MailSettings/Admin", "MailSettings/Bayiler/" + dealerKey}) {
    const auto mail = node(path);
    EXPECT_TRUE(mail["Enabled"].is_boolean()) << path;
    EXPECT_TRUE(mail["Port"].is_number()) << path;
    EXPECT_TRUE(mail["Pop3Port"].is_number()) << path;
    EXPECT_FALSE(mail.value("Host", "").empty()) << path;
    EXPECT_FALSE(mail.value("FromAddress", "").empty()) << path;
  }
  const auto update = node("AppUpdate");
  EXPECT_FALSE(update.value("Version", "").empty());
  EXPECT_FALSE(update.value("ControlUrl", "").empty());
  EXPECT_FALSE(update.value("ServiceUrl", "").empty());

  // The directory index lets the product look accounts up by e-mail.
  const auto byEmail = Send(cloud, "GET",
                            "/rtdb/Lisanslar.json" + auth + "&orderBy=" + Enc("\"Email\"") +
                                "&equalTo=" + Enc("\"" + account.value("Email", "") + "\""));
  // Both orderBy and equalTo above are JSON strings, quoted and then Enc-encoded, because the
  // query refuses a bare child name.
  EXPECT_EQ(byEmail.FStatus, 200);
  EXPECT_TRUE(byEmail.Json().contains("demo"));
}

}  // namespace
}  // namespace brevanto::devcloud::testing
