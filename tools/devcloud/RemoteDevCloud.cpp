// The emulator's API for a build that cannot host the server (Windows: no cpp-httplib or OpenSSL
// there). Each TDevCloud is an emulator that brevanto-devcloud, started natively at the address
// in BREVANTO_DEVCLOUD_URL, runs on a port of its own for this object; every call goes through
// that program's control endpoint. What only an in-process emulator can do fails loudly.

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "DevCloud.h"
#include "common/Crypto.h"
#include "common/Http.h"

namespace brevanto::devcloud {

namespace {

// Environment variable Start reads to find the brevanto-devcloud server; an unset or empty value
// makes Start throw before any request is sent.
constexpr const char* kUrlVariable = "BREVANTO_DEVCLOUD_URL";

// Compares two strings for equality ignoring ASCII case only; lengths must match first, so
// "Content-Type" equals "content-type", while bytes outside A–Z are compared as they are.
bool SameAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Adding 32 moves 'A'..'Z' onto 'a'..'z'; every other byte, non-ASCII ones included, passes
    // through unchanged.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Reads the whole file in binary mode so the bytes reach the server exactly as stored; a file that
// cannot be opened becomes std::invalid_argument naming the path.
std::string ReadLocalFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::invalid_argument("devcloud: cannot read " + file.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Maps each TFaultKind onto the text the control endpoint expects in the "kind" field.
std::string FaultKindText(TFaultKind kind) {
  switch (kind) {
    case TFaultKind::Respond:
      return "respond";
    case TFaultKind::DropConnection:
      return "drop";
    case TFaultKind::Latency:
      return "latency";
    case TFaultKind::PartialChunk:
      return "partialChunk";
    case TFaultKind::ExpireSession:
      return "expireSession";
    case TFaultKind::RejectToken:
      return "rejectToken";
    case TFaultKind::ShortPage:
      return "shortPage";
    case TFaultKind::CorruptContent:
      return "corruptContent";
  }
  // Reached only for a value outside the listed enumerators, which is then sent as an ordinary
  // "respond".
  return "respond";
}

// Serializes every TFault field, set or not, so the server receives a complete description and no
// defaults are needed on this side.
nlohmann::json FaultJson(const TFault& fault) {
  nlohmann::json out;
  out["kind"] = FaultKindText(fault.FKind);
  out["method"] = fault.FMethod;
  out["path"] = fault.FPath;
  out["queryContains"] = fault.FQueryContains;
  out["count"] = fault.FCount;
  out["skip"] = fault.FSkip;
  out["status"] = fault.FStatus;
  out["body"] = fault.FBody;
  out["reason"] = fault.FReason;
  // Latency goes as a whole count of milliseconds.
  out["latencyMs"] = fault.FLatency.count();
  out["dropAfterBytes"] = fault.FDropAfterBytes;
  out["keepBytes"] = fault.FKeepBytes;
  out["pageEntries"] = fault.FPageEntries;
  // Starting from an explicit object keeps "headers" as {} rather than null when there are none; a
  // repeated header name keeps its last value.
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& [name, value] : fault.FHeaders) headers[name] = value;
  out["headers"] = headers;
  return out;
}

// Builds the JSON body Start posts to create an instance; the FDataDir check runs first, so no
// seed file is read before that refusal.
nlohmann::json OptionsJson(const TDevCloudOptions& options) {
  if (!options.FDataDir.empty()) {
    throw std::logic_error(
        "devcloud: a data folder needs the emulator in this process; the remote one lives in "
        "memory");
  }
  nlohmann::json out;
  nlohmann::json seed = nlohmann::json::object();
  // Parses one seed source without exceptions and merges it into the running seed; text that is
  // not JSON, or JSON that is not an object, throws std::invalid_argument naming the source.
  auto merge = [&seed](const std::string& text, const std::string& what) {
    auto part = nlohmann::json::parse(text, nullptr, false);
    if (part.is_discarded() || !part.is_object()) {
      throw std::invalid_argument("devcloud: seed is not JSON: " + what);
    }
    // merge_patch follows JSON Merge Patch: a key set to null in a later part removes that key,
    // and nested objects are merged key by key.
    seed.merge_patch(part);
  };
  // The file is merged before FSeedJson, so a key present in both takes its value from FSeedJson.
  if (!options.FSeedFile.empty()) {
    merge(ReadLocalFile(options.FSeedFile), options.FSeedFile.string());
  }
  if (!options.FSeedJson.empty()) merge(options.FSeedJson, "FSeedJson");
  // With neither source given, or only empty objects, "seed" is left out of the body.
  if (!seed.empty()) out["seed"] = seed;
  // Each lifetime is sent as its count under a name in seconds.
  out["accessTokenLifetimeSeconds"] = options.FAccessTokenLifetime.count();
  out["idTokenLifetimeSeconds"] = options.FIdTokenLifetime.count();
  out["uploadSessionLifetimeSeconds"] = options.FUploadSessionLifetime.count();
  out["authCodeLifetimeSeconds"] = options.FAuthCodeLifetime.count();
  out["prettyPrint"] = options.FPrettyPrint;
  out["nameMatchIgnoreCase"] = options.FNameMatchIgnoreCase;
  out["emailEnumerationProtection"] = options.FEmailEnumerationProtection;
  out["resumableFinalStatus"] = options.FResumableFinalStatus;
  // Every TChunkRule other than Reject is sent as "keep-aligned".
  out["chunkRule"] = options.FChunkRule == TChunkRule::Reject ? "reject" : "keep-aligned";
  // Open maps to "open", DenyAll to "deny", and any other value to "auth".
  out["directoryRules"] = options.FDirectoryRules == TDirectoryRules::Open      ? "open"
                          : options.FDirectoryRules == TDirectoryRules::DenyAll ? "deny"
                                                                                : "auth";
  out["directoryRequireIndex"] = options.FDirectoryRequireIndex;
  out["maxPageSize"] = options.FMaxPageSize;
  out["threads"] = options.FThreads;
  return out;
}

// Each field is read with at(), so a missing member throws nlohmann::json::out_of_range and a
// wrongly typed one throws type_error, instead of leaving a default.
TDriveFileView ViewFromJson(const nlohmann::json& in) {
  TDriveFileView view;
  view.FId = in.at("id").get<std::string>();
  view.FName = in.at("name").get<std::string>();
  view.FMimeType = in.at("mimeType").get<std::string>();
  view.FParents = in.at("parents").get<std::vector<std::string>>();
  view.FSize = in.at("size").get<std::int64_t>();
  view.FMd5 = in.at("md5").get<std::string>();
  view.FTrashed = in.at("trashed").get<bool>();
  view.FModifiedTime = in.at("modifiedTime").get<std::string>();
  view.FHeadRevisionId = in.at("headRevisionId").get<std::string>();
  view.FRevisionIds = in.at("revisionIds").get<std::vector<std::string>>();
  view.FKeepForever = in.at("keepForever").get<std::vector<bool>>();
  return view;
}

// Builds one journal entry from an item of the /journal answer; as in ViewFromJson, any missing
// member throws.
TJournalEntry EntryFromJson(const nlohmann::json& in) {
  TJournalEntry entry;
  entry.FMethod = in.at("method").get<std::string>();
  entry.FPath = in.at("path").get<std::string>();
  entry.FRawPath = in.at("rawPath").get<std::string>();
  entry.FQuery = in.at("query").get<std::string>();
  // Each header arrives as a two-element array [name, value]; order and repeated names are kept.
  for (const auto& header : in.at("headers")) {
    entry.FHeaders.emplace_back(header.at(0).get<std::string>(), header.at(1).get<std::string>());
  }
  entry.FBodySize = in.at("bodySize").get<std::uint64_t>();
  entry.FStatus = in.at("status").get<int>();
  entry.FFault = in.at("fault").get<std::string>();
  entry.FTimeMs = in.at("timeMs").get<std::int64_t>();
  return entry;
}

}  // namespace

// Returns the value of the first header whose name matches ignoring ASCII case; a missing header
// and one with an empty value both give an empty string.
std::string TJournalEntry::Header(const std::string& name) const {
  for (const auto& [key, value] : FHeaders) {
    if (SameAscii(key, name)) return value;
  }
  return {};
}

// State of one remote emulator: the server address, the instance number and port the server
// assigned, and the client that every request goes through.
struct TDevCloud::TImpl {
  explicit TImpl(TDevCloudOptions options) : FOptions(std::move(options)) {}

  TDevCloudOptions FOptions;
  std::string FServer;  // brevanto-devcloud's own address
  int FId = 0;          // this emulator's number there; 0 before Start
  // The port the server reported for this instance; stays 0 until Start succeeds.
  int FPort = 0;
  // True between a successful Start and Stop; FId stays set after Stop, which is what keeps Start
  // from running again.
  bool FRunning = false;
  std::mutex FMutex;  // one request at a time through the client
  THttpClient FClient;

  [[nodiscard]] std::string Base() const {
    // The server's scheme and host with this emulator's port.
    const auto colon = FServer.rfind(':');
    return FServer.substr(0, colon) + ":" + std::to_string(FPort);
  }

  // Returns the response whatever its status; checking it is left to Control, Start and the
  // destructor.
  THttpResponse Send(const std::string& method, const std::string& url, std::string body,
                     const std::string& contentType) {
    THttpRequest request;
    request.Method = method;
    request.Url = url;
    request.Body = std::move(body);
    // Redirects are not followed, so a 3xx answer reaches Control as a status other than 200 and
    // throws there.
    request.FollowRedirects = false;
    if (!contentType.empty()) request.Headers = {{"Content-Type", contentType}};
    // The lock covers only the client call; the request is built outside it, and concurrent
    // callers are served one at a time.
    std::lock_guard lock(FMutex);
    return FClient.Send(request);
  }

  // A request to this emulator's control endpoint; nullopt on 404 when `missingOk`, an exception
  // on every other answer but 200 (400, a refused argument: std::invalid_argument).
  std::optional<THttpResponse> Control(const std::string& method, const std::string& path,
                                       std::string body = {},
                                       const std::string& contentType = "application/json",
                                       bool missingOk = false) {
    // Any call before a successful Start stops here, before any network traffic.
    if (FId == 0) throw std::logic_error("devcloud: not started (call Start first)");
    // Paths hang under the instance, e.g. kControlPath + "/instances/3/clock" for instance 3.
    THttpResponse response = Send(
        method, FServer + std::string(kControlPath) + "/instances/" + std::to_string(FId) + path,
        std::move(body), contentType);
    if (response.Status == 200) return response;
    if (response.Status == 404 && missingOk) return std::nullopt;
    // The message carries method, path, status and response body.
    const std::string text = "devcloud: " + method + " " + path + ": HTTP " +
                             std::to_string(response.Status) + " " + response.Body;
    if (response.Status == 400) throw std::invalid_argument(text);
    throw std::runtime_error(text);
  }

  // Sends `input` as a JSON body, or an empty body when it is null, and parses the 200 answer; a
  // body that is not JSON makes parse throw.
  nlohmann::json Json(const std::string& method, const std::string& path,
                      const nlohmann::json& input = nullptr) {
    std::string body = input.is_null() ? std::string() : input.dump();
    // Dereferencing is always valid here: Control is called without missingOk, so it either
    // returns a response or throws.
    return nlohmann::json::parse(Control(method, path, std::move(body))->Body);
  }
};

TDevCloud::TDevCloud(TDevCloudOptions options)
    : FImpl(std::make_unique<TImpl>(std::move(options))) {}

// The instance is deleted whenever Start ever assigned an id, also after Stop; the DELETE's status
// is not checked.
TDevCloud::~TDevCloud() {
  if (FImpl->FId == 0) return;
  try {
    FImpl->Send(
        "DELETE",
        FImpl->FServer + std::string(kControlPath) + "/instances/" + std::to_string(FImpl->FId), {},
        {});
  } catch (const std::exception&) {
    // The server is gone already; it took the emulator along.
  }
}

// Asks the server for a new emulator on `port` and records the id and port it returns; when the
// request is refused, FId stays 0 and Start may be called again.
void TDevCloud::Start(int port) {
  if (FImpl->FRunning) throw std::runtime_error("devcloud: already started");
  if (FImpl->FId != 0) {
    throw std::logic_error("devcloud: a remote emulator does not start again after Stop");
  }
  // The address is read at Start, not at construction, so the variable only has to be set before
  // Start runs.
  const char* server = std::getenv(kUrlVariable);
  if (server == nullptr || *server == '\0') {
    throw std::runtime_error(std::string("devcloud: ") + kUrlVariable +
                             " is not set: start brevanto-devcloud and name its address there "
                             "(scripts/test-windows.sh does)");
  }
  FImpl->FServer = server;
  while (!FImpl->FServer.empty() && FImpl->FServer.back() == '/') FImpl->FServer.pop_back();
  nlohmann::json input = OptionsJson(FImpl->FOptions);
  // The requested port travels with the options; the port actually used comes back in "port", and
  // Port() reports that one.
  input["port"] = port;
  const THttpResponse response =
      FImpl->Send("POST", FImpl->FServer + std::string(kControlPath) + "/instances", input.dump(),
                  "application/json");
  if (response.Status != 200) {
    throw std::runtime_error("devcloud: " + FImpl->FServer + " refused a new emulator: HTTP " +
                             std::to_string(response.Status) + " " + response.Body);
  }
  // The answer must be JSON with integer "id" and "port"; otherwise parse or at() throws.
  const auto answer = nlohmann::json::parse(response.Body);
  FImpl->FId = answer.at("id").get<int>();
  FImpl->FPort = answer.at("port").get<int>();
  FImpl->FRunning = true;
}

// Does nothing when not running; if the stop request throws, FRunning stays true.
void TDevCloud::Stop() {
  if (!FImpl->FRunning) return;
  FImpl->Control("POST", "/stop");
  FImpl->FRunning = false;
}

bool TDevCloud::Running() const {
  return FImpl->FRunning;
}
int TDevCloud::Port() const {
  return FImpl->FPort;
}
// Combines the server's host with the instance port; no request is made.
std::string TDevCloud::BaseUrl() const {
  return FImpl->Base();
}

// Each call is a round trip to /info; the key is not cached.
std::string TDevCloud::ApiKey() const {
  return FImpl->Json("GET", "/info").at("apiKey").get<std::string>();
}

std::string TDevCloud::ConfigIniText() const {
  return FImpl->Control("GET", "/config.ini")->Body;
}

TDevCloud::TTimePoint TDevCloud::Now() const {
  // The server reports milliseconds since the epoch, which become a TTimePoint directly.
  const auto ms = FImpl->Json("GET", "/clock").at("ms").get<std::int64_t>();
  return TTimePoint(std::chrono::milliseconds(ms));
}

void TDevCloud::SetNow(TTimePoint now) {
  // duration_cast truncates toward zero, so sub-millisecond parts of `now` are dropped before
  // sending.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  FImpl->Json("POST", "/clock", {{"nowMs", ms}});
}

void TDevCloud::AdvanceClock(std::chrono::milliseconds by) {
  FImpl->Json("POST", "/clock", {{"advanceMs", by.count()}});
}

void TDevCloud::UseRealClock() {
  FImpl->Json("POST", "/clock", {{"real", true}});
}

// Only checks that the text parses; Json re-serializes the parsed value, so the original
// formatting is not what the server receives, and non-object seeds are not refused here.
void TDevCloud::LoadSeed(const std::string& seedJson) {
  const auto seed = nlohmann::json::parse(seedJson, nullptr, false);
  if (seed.is_discarded()) throw std::invalid_argument("devcloud: seed is not JSON");
  FImpl->Json("POST", "/seed", seed);
}

// The file is read on this machine, so its path only has to exist locally.
void TDevCloud::LoadSeedFile(const std::filesystem::path& seedFile) {
  LoadSeed(ReadLocalFile(seedFile));
}

void TDevCloud::AddOAuthClient(const std::string& clientId, const std::string& clientSecret) {
  FImpl->Json("POST", "/oauth/clients", {{"clientId", clientId}, {"clientSecret", clientSecret}});
}

std::string TDevCloud::DefaultClientId() const {
  return FImpl->Json("GET", "/info").at("defaultClientId").get<std::string>();
}

std::string TDevCloud::DefaultClientSecret() const {
  return FImpl->Json("GET", "/info").at("defaultClientSecret").get<std::string>();
}

std::string TDevCloud::CreateDriveUser(const std::string& email,
                                       std::optional<std::int64_t> storageLimit) {
  nlohmann::json input = {{"email", email}};
  // A missing limit goes as JSON null rather than being omitted.
  input["storageLimit"] = storageLimit ? nlohmann::json(*storageLimit) : nlohmann::json();
  return FImpl->Json("POST", "/drive/users", input).at("rootId").get<std::string>();
}

// An empty string means the server answered 404 for the user; any other status but 200 throws.
std::string TDevCloud::DriveRootId(const std::string& email) const {
  const auto response = FImpl->Control("GET", "/drive/users/" + UrlEncode(email), {}, {}, true);
  if (!response) return {};
  return nlohmann::json::parse(response->Body).at("rootId").get<std::string>();
}

// The refresh token fills the first member of TDriveTokens and the access token the second.
TDriveTokens TDevCloud::IssueDriveTokens(const std::string& email, const std::string& clientId) {
  const auto answer =
      FImpl->Json("POST", "/drive/tokens", {{"email", email}, {"clientId", clientId}});
  return {answer.at("refreshToken").get<std::string>(),
          answer.at("accessToken").get<std::string>()};
}

std::string TDevCloud::IssueAccessToken(const std::string& email, const std::string& clientId) {
  return FImpl->Json("POST", "/drive/access-tokens", {{"email", email}, {"clientId", clientId}})
      .at("accessToken")
      .get<std::string>();
}

std::string TDevCloud::IssueAuthorizationCode(const std::string& email, const std::string& clientId,
                                              const std::string& redirectUri,
                                              const std::string& codeChallenge,
                                              const std::string& challengeMethod) {
  nlohmann::json input = {{"email", email},
                          {"redirectUri", redirectUri},
                          {"codeChallenge", codeChallenge},
                          {"method", challengeMethod}};
  // The server's default client stands in for an empty one, as in-process.
  if (!clientId.empty()) input["clientId"] = clientId;
  return FImpl->Json("POST", "/oauth/codes", input).at("code").get<std::string>();
}

void TDevCloud::RevokeRefreshToken(const std::string& refreshToken) {
  FImpl->Json("POST", "/oauth/revoke", {{"refreshToken", refreshToken}});
}

void TDevCloud::SetStorageLimit(const std::string& email, std::optional<std::int64_t> limit) {
  // Creating a user is idempotent and sets its limit: what this call does.
  CreateDriveUser(email, limit);
}

// Folders go through the same /drive/files call as files, marked with "folder": true; the new id
// is returned.
std::string TDevCloud::CreateDriveFolder(const std::string& email, const std::string& parentId,
                                         const std::string& name) {
  return FImpl
      ->Json("POST", "/drive/files",
             {{"email", email}, {"parentId", parentId}, {"name", name}, {"folder", true}})
      .at("id")
      .get<std::string>();
}

// Content travels base64-encoded inside the JSON body so binary bytes survive;
// UpdateDriveFileContent sends raw bytes instead.
std::string TDevCloud::PutDriveFile(const std::string& email, const std::string& parentId,
                                    const std::string& name, const std::string& content,
                                    const std::string& mimeType) {
  return FImpl
      ->Json("POST", "/drive/files",
             {{"email", email},
              {"parentId", parentId},
              {"name", name},
              {"mimeType", mimeType},
              {"contentBase64", Base64Encode(content)}})
      .at("id")
      .get<std::string>();
}

// The bytes go as an application/octet-stream body with no encoding; any non-200 answer, 404
// included, throws.
void TDevCloud::UpdateDriveFileContent(const std::string& fileId, const std::string& content) {
  FImpl->Control("PUT", "/drive/files/" + UrlEncode(fileId) + "/content", content,
                 "application/octet-stream");
}

// An empty revisionId asks for the current content; nullopt means the server answered 404.
std::optional<std::string> TDevCloud::DriveFileContent(const std::string& fileId,
                                                       const std::string& revisionId) const {
  std::string path = "/drive/files/" + UrlEncode(fileId) + "/content";
  if (!revisionId.empty()) path += "?revision=" + UrlEncode(revisionId);
  auto response = FImpl->Control("GET", path, {}, {}, true);
  if (!response) return std::nullopt;
  return std::move(response->Body);
}

// nullopt when the server answers 404 for the id; otherwise the body goes through ViewFromJson.
std::optional<TDriveFileView> TDevCloud::DriveFile(const std::string& fileId) const {
  const auto response = FImpl->Control("GET", "/drive/views/" + UrlEncode(fileId), {}, {}, true);
  if (!response) return std::nullopt;
  return ViewFromJson(nlohmann::json::parse(response->Body));
}

std::vector<TDriveFileView> TDevCloud::DriveChildren(const std::string& parentId) const {
  std::vector<TDriveFileView> views;
  // Each item of the answer is converted in the order the server gives.
  for (const auto& item : FImpl->Json("GET", "/drive/children/" + UrlEncode(parentId))) {
    views.push_back(ViewFromJson(item));
  }
  return views;
}

void TDevCloud::AddIdentityUser(const std::string& email, const std::string& password,
                                bool disabled) {
  FImpl->Json("POST", "/identity/users",
              {{"email", email}, {"password", password}, {"disabled", disabled}});
}

std::string TDevCloud::IssueIdToken(const std::string& email) {
  return FImpl->Json("POST", "/identity/tokens", {{"email", email}})
      .at("idToken")
      .get<std::string>();
}

std::string TDevCloud::ReadNode(const std::string& path) const {
  return FImpl->Json("POST", "/nodes/read", {{"path", path}}).at("text").get<std::string>();
}

// jsonText is sent as a string field, not embedded as JSON, so the server parses it itself.
void TDevCloud::WriteNode(const std::string& path, const std::string& jsonText) {
  FImpl->Json("POST", "/nodes/write", {{"path", path}, {"json", jsonText}});
}

void TDevCloud::AddDirectoryIndex(const std::string& path, const std::string& child) {
  FImpl->Json("POST", "/directory/indexes", {{"path", path}, {"child", child}});
}

// Uploads the raw bytes and returns ReleaseUrl(name) only if the server answered 200.
std::string TDevCloud::PublishRelease(const std::string& name, const std::string& content) {
  FImpl->Control("PUT", "/releases/" + name, content, "application/octet-stream");
  return ReleaseUrl(name);
}

std::string TDevCloud::PublishReleaseFile(const std::string& name,
                                          const std::filesystem::path& file) {
  return PublishRelease(name, ReadLocalFile(file));
}

// Registers one fault and returns the first id of the "ids" array in the answer.
int TDevCloud::AddFault(const TFault& fault) {
  // Checked before any request, so nothing is registered on the server when this throws.
  if (fault.FKind == TFaultKind::Latency && FImpl->FOptions.FSleeper) {
    // The wait would happen for real on the server, out of the test's sleeper's reach.
    throw std::logic_error(
        "devcloud: a latency fault waits through TDevCloudOptions::FSleeper, which only an "
        "emulator in this process can call");
  }
  return FImpl->Json("POST", "/faults", FaultJson(fault)).at("ids").at(0).get<int>();
}

void TDevCloud::ClearFaults() {
  FImpl->Json("DELETE", "/faults");
}

std::vector<TJournalEntry> TDevCloud::Journal() const {
  std::vector<TJournalEntry> entries;
  // Entries keep the order the server sends.
  for (const auto& item : FImpl->Json("GET", "/journal")) entries.push_back(EntryFromJson(item));
  return entries;
}

void TDevCloud::ClearJournal() {
  FImpl->Json("DELETE", "/journal");
}

}  // namespace brevanto::devcloud
