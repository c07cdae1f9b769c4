#include "DevCloud.h"

#include <atomic>
#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>

#include <httplib.h>

#include "Call.h"
#include "Drive.h"
#include "Faults.h"
#include "Routes.h"
#include "State.h"
#include "Util.h"

namespace brevanto::devcloud {

namespace {

// Start binds only this address, and Base builds every URL from it.
constexpr const char* kLoopback = "127.0.0.1";

// One entry of the prefix table. FUpload makes a Drive request go to HandleUpload instead of
// HandleDrive.
struct TPrefix {
  std::string_view FPrefix;
  TService FService;
  bool FUpload;
};

// Longest prefixes first: /google/upload/drive/v3 before /google/drive/v3.
constexpr TPrefix kPrefixes[] = {
    {"/google/upload/drive/v3", TService::Drive, true},
    {"/google/drive/v3", TService::Drive, false},
    {"/oauth", TService::OAuth, false},
    {"/identity", TService::Identity, false},
    {"/rtdb", TService::Directory, false},
    {"/releases", TService::Releases, false},
};

// Reason phrases for fault answers. Any other code reads "Error <n>", so 418 gives "Error 418".
std::string StatusText(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 410:
      return "Gone";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Error " + std::to_string(status);
  }
}

// substr clamps its length, so a prefix longer than the text simply fails to match.
bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Default reasons in each service's own style for when a fault names none. An Identity 429 gives
// "TOO_MANY_ATTEMPTS_TRY_LATER", an OAuth 503 gives "internal_failure", and other services fall
// back to StatusText.
std::string DefaultReasonText(TService service, int status) {
  switch (service) {
    case TService::OAuth:
      if (status >= 500) return "internal_failure";
      if (status == 401) return "invalid_client";
      return "invalid_request";
    case TService::Identity:
      if (status == 429) return "TOO_MANY_ATTEMPTS_TRY_LATER";
      if (status >= 500) return "The service is currently unavailable.";
      return "INVALID_ARGUMENT";
    case TService::Directory:
      if (status == 401) return "Permission denied";
      if (status >= 500) return "Service Unavailable";
      return "Bad Request";
    default:
      return StatusText(status);
  }
}

// Truncates the answer: the headers go out, then at most `limit` bytes, then the connection
// closes, which the client sees as a transport failure.
void CutResponse(httplib::Response& res, std::int64_t limit) {
  // A negative limit counts as zero, so nothing follows the headers.
  const auto cap = static_cast<std::size_t>(std::max<std::int64_t>(limit, 0));
  // Streamed answers, as from SendFile, keep their declared length, but the wrapper ends the
  // stream at cap bytes.
  if (res.content_provider_) {
    auto inner = res.content_provider_;
    res.content_provider_ = [inner, cap](std::size_t offset, std::size_t length,
                                         httplib::DataSink& sink) {
      // The provider returns false here, which stops the writing short of the declared length.
      if (offset >= cap) return false;
      return inner(offset, std::min(length, cap - offset), sink);
    };
    return;
  }
  auto text = std::make_shared<std::string>(std::move(res.body));
  res.body.clear();
  // The declared length is always at least one byte above what is sent, so even a limit larger
  // than the body still cuts it. A 10-byte body with limit 100 declares 10 and sends 9. An empty
  // body declares 1 and sends 0.
  const std::size_t declared = std::max<std::size_t>(text->size(), 1);
  const std::size_t sent = std::min(cap, declared - 1);
  // The provider call below sets its own Content-Type, so the old header is carried over rather
  // than left as a duplicate.
  std::string type = res.get_header_value("Content-Type");
  res.headers.erase("Content-Type");
  res.set_content_provider(
      declared, type.empty() ? "application/octet-stream" : type,
      [text, sent](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        if (offset >= sent) return false;
        return sink.write(text->data() + offset, std::min(length, sent - offset));
      });
}

// Builds the plain view for the API and the control endpoint; the callers here hold
// FState->FMutex. Size, MD5 and head revision stay at their defaults for folders and for files
// without a head revision.
TDriveFileView ViewOf(const TCloudState& state, const TFileRec& file) {
  TDriveFileView view;
  view.FId = file.FId;
  view.FName = file.FName;
  view.FMimeType = file.FMimeType;
  view.FParents = file.FParents;
  view.FTrashed = IsTrashedLocked(state, file);
  view.FModifiedTime = FormatRfc3339(file.FModifiedMs);
  if (const auto* head = file.Head(); head != nullptr && !file.IsFolder()) {
    view.FSize = head->FSize;
    view.FMd5 = head->FMd5;
    view.FHeadRevisionId = head->FId;
  }
  // Revision ids and keepForever flags are parallel vectors, in FRevisions order.
  for (const auto& revision : file.FRevisions) {
    view.FRevisionIds.push_back(revision.FId);
    view.FKeepForever.push_back(revision.FKeepForever);
  }
  return view;
}

nlohmann::ordered_json ViewToJson(const TDriveFileView& view) {
  nlohmann::ordered_json out;
  out["id"] = view.FId;
  out["name"] = view.FName;
  out["mimeType"] = view.FMimeType;
  out["parents"] = view.FParents;
  out["size"] = view.FSize;
  out["md5"] = view.FMd5;
  out["trashed"] = view.FTrashed;
  out["modifiedTime"] = view.FModifiedTime;
  out["headRevisionId"] = view.FHeadRevisionId;
  out["revisionIds"] = view.FRevisionIds;
  out["keepForever"] = view.FKeepForever;
  return out;
}

// Reads a count of whole seconds. A missing field keeps the fallback; a value that is not an
// integer makes nlohmann throw.
std::chrono::seconds SecondsField(const nlohmann::json& in, const char* name,
                                  std::chrono::seconds fallback) {
  return in.contains(name) ? std::chrono::seconds(in.at(name).get<std::int64_t>()) : fallback;
}

// Options of an emulator the control endpoint starts for a client in another process (the
// Windows test programs). Such an emulator lives in memory: a folder path of the client's
// machine means nothing here.
TDevCloudOptions OptionsFromJson(const nlohmann::json& in) {
  if (!in.is_object()) throw std::invalid_argument("options are a JSON object");
  // A folder path from the client's machine cannot be honoured here, so asking for one fails
  // rather than being ignored.
  if (in.contains("dataDir")) throw std::invalid_argument("a started emulator has no data folder");
  TDevCloudOptions options;
  // The seed is stored as JSON text in the options, so it is serialised again here.
  if (in.contains("seed")) options.FSeedJson = in.at("seed").dump();
  options.FAccessTokenLifetime =
      SecondsField(in, "accessTokenLifetimeSeconds", options.FAccessTokenLifetime);
  options.FIdTokenLifetime = SecondsField(in, "idTokenLifetimeSeconds", options.FIdTokenLifetime);
  options.FUploadSessionLifetime =
      SecondsField(in, "uploadSessionLifetimeSeconds", options.FUploadSessionLifetime);
  options.FAuthCodeLifetime =
      SecondsField(in, "authCodeLifetimeSeconds", options.FAuthCodeLifetime);
  // value() keeps the default when the key is absent. A key that is present with the wrong type
  // throws.
  options.FPrettyPrint = in.value("prettyPrint", options.FPrettyPrint);
  options.FNameMatchIgnoreCase = in.value("nameMatchIgnoreCase", options.FNameMatchIgnoreCase);
  options.FEmailEnumerationProtection =
      in.value("emailEnumerationProtection", options.FEmailEnumerationProtection);
  options.FResumableFinalStatus = in.value("resumableFinalStatus", options.FResumableFinalStatus);
  // Only these two spellings are accepted. Any other chunkRule throws, which Dispatch answers with
  // 400.
  if (in.contains("chunkRule")) {
    const std::string rule = in.at("chunkRule").get<std::string>();
    if (rule != "reject" && rule != "keep-aligned") throw std::invalid_argument("chunkRule");
    options.FChunkRule = rule == "reject" ? TChunkRule::Reject : TChunkRule::KeepAligned;
  }
  if (in.contains("directoryRules")) {
    const std::string rules = in.at("directoryRules").get<std::string>();
    if (rules == "open") {
      options.FDirectoryRules = TDirectoryRules::Open;
    } else if (rules == "auth") {
      options.FDirectoryRules = TDirectoryRules::AuthRequired;
    } else if (rules == "deny") {
      options.FDirectoryRules = TDirectoryRules::DenyAll;
    } else {
      throw std::invalid_argument("directoryRules");
    }
  }
  options.FDirectoryRequireIndex =
      in.value("directoryRequireIndex", options.FDirectoryRequireIndex);
  options.FMaxPageSize = in.value("maxPageSize", options.FMaxPageSize);
  options.FThreads = in.value("threads", options.FThreads);
  // Checked after reading, so a maxPageSize of 0 or less is refused.
  if (options.FMaxPageSize < 1) throw std::invalid_argument("maxPageSize must be at least 1");
  return options;
}

}  // namespace

// Writes a fault's canned answer in the wire format of the service whose prefix matched. Headers
// are set first. An explicit body wins, and it is labelled JSON when its first non-blank character
// is { or [, text otherwise.
void SendFaultAnswer(TCloudState& state, TCall& call, TService service, const TFault& fault) {
  const int status = fault.FStatus;
  for (const auto& [name, value] : fault.FHeaders) call.SetHeader(name, value);
  if (!fault.FBody.empty()) {
    const char first = Trim(fault.FBody).empty() ? ' ' : Trim(fault.FBody).front();
    call.SendText(status, fault.FBody,
                  first == '{' || first == '[' ? kGoogleJsonType : "text/plain; charset=utf-8");
    return;
  }
  // A status below 400 with no body goes out empty, for example a 204, or a 302 carrying only
  // headers.
  if (status < 400) {
    call.SendEmpty(status);
    return;
  }
  // A prettyPrint query parameter overrides the option, and any value except "false" counts as
  // true.
  const bool pretty = call.HasParam("prettyPrint") ? call.Param("prettyPrint") != "false"
                                                   : state.FOptions.FPrettyPrint;
  const std::string reason =
      fault.FReason.empty() ? DefaultReasonText(service, status) : fault.FReason;
  switch (service) {
    case TService::Drive:
      // Drive gets the fault's own reason, which is empty when none was set, and builds its error
      // from that.
      SendDriveError(call, DriveErrorFor(status, fault.FReason), pretty);
      return;
    case TService::OAuth: {
      nlohmann::ordered_json body;
      body["error"] = reason;
      body["error_description"] = StatusText(status);
      call.SendJson(status, body, pretty);
      return;
    }
    case TService::Identity: {
      nlohmann::ordered_json error;
      error["code"] = status;
      error["message"] = reason;
      error["errors"] = nlohmann::ordered_json::array(
          {{{"message", reason}, {"domain", "global"}, {"reason", "invalid"}}});
      call.SendJson(status, {{"error", error}}, pretty);
      return;
    }
    case TService::Directory:
      call.SendText(status, RtdbErrorBody(reason), "application/json; charset=utf-8");
      return;
    case TService::Releases:
    case TService::None:
      call.SendText(status, reason, "text/plain; charset=utf-8");
      return;
  }
}

// Holds everything behind TDevCloud: the clock, the state built on it, the server and its listener
// thread.
struct TDevCloud::TImpl {
  explicit TImpl(TDevCloudOptions options) {
    // FClock is declared before FState, so it is constructed first and already exists when passed
    // to TCloudState.
    FState = std::make_unique<TCloudState>(std::move(options), FClock);
  }

  TClock FClock;
  std::unique_ptr<TCloudState> FState;
  std::unique_ptr<httplib::Server> FServer;
  std::thread FThread;
  // Stays 0 until Start binds a port; Base() reads it.
  int FPort = 0;
  // Off: one request per connection, so Stop() never waits for an idle kept-alive one.
  bool FKeepAlive = true;

  // Emulators started through the control endpoint for clients in another process, by number.
  std::mutex FInstancesMutex;
  // Shared pointers let a request keep using an instance after another request erased it. The
  // emulator is destroyed, and so stopped, when the last holder lets go.
  std::map<int, std::shared_ptr<TDevCloud>> FInstances;
  // Ids count up from 1 and are never handed out twice.
  int FNextInstance = 1;

  [[nodiscard]] std::string Base() const { return "http://127.0.0.1:" + std::to_string(FPort); }

  // A sleeper from the options replaces the real wait, so latency faults can pass at once.
  void Sleep(std::chrono::milliseconds duration) const {
    if (FState->FOptions.FSleeper) {
      FState->FOptions.FSleeper(duration);
    } else {
      std::this_thread::sleep_for(duration);
    }
  }

  void Dispatch(const httplib::Request& request, httplib::Response& response,
                const httplib::ContentReader* reader);
  void Route(TCall& call, TService service, bool upload, const std::string& subPath);
  void Control(TCall& call, const std::string& subPath);
  // /_control/instances: start, stop and drop emulators; /_control/instances/<n>/<path> is
  // answered by that emulator's own control endpoint (also while it is stopped).
  void Instances(TCall& call, const std::string& subPath);
  // GET /releases/<name>: a published program file, as a download server sends it.
  void ServeRelease(TCall& call, const std::string& subPath);

  std::string PublishRelease(const std::string& name, const std::string& content) {
    std::lock_guard lock(FState->FMutex);
    FState->PublishReleaseLocked(name, content);
    FState->SaveLocked();
    return Base() + "/releases/" + name;
  }

  // Helpers shared by the public API and the control endpoint.
  std::string CreateDriveUser(const std::string& email, std::optional<std::int64_t> limit) {
    // EnsureUserLocked creates the user when needed. The storage limit is overwritten on every
    // call, and nullopt clears it.
    std::lock_guard lock(FState->FMutex);
    auto& user = FState->EnsureUserLocked(email);
    user.FLimit = limit;
    FState->SaveLocked();
    return user.FRootId;
  }

  // Issues the refresh token before the access token, both for the same email and client id, under
  // one lock and one save.
  TDriveTokens IssueDriveTokens(const std::string& email, const std::string& clientId) {
    std::lock_guard lock(FState->FMutex);
    FState->EnsureUserLocked(email);
    TDriveTokens tokens;
    tokens.FRefreshToken = FState->IssueRefreshTokenLocked(email, clientId).FToken;
    tokens.FAccessToken = FState->IssueAccessTokenLocked(email, clientId).FToken;
    FState->SaveLocked();
    return tokens;
  }

  // The caller holds FState->FMutex. An empty parent id or "root" means the user's root folder;
  // any other id must be a folder owned by that user. An unknown user or folder throws
  // invalid_argument.
  std::string ResolveParentLocked(const std::string& email, const std::string& parentId) {
    const auto* user = FState->FindUserLocked(email);
    if (user == nullptr) throw std::invalid_argument("no Drive user " + email);
    if (parentId.empty() || parentId == "root") return user->FRootId;
    const auto* parent = FState->OwnFileLocked(email, parentId);
    if (parent == nullptr || !parent->IsFolder()) {
      throw std::invalid_argument("no folder " + parentId + " of " + email);
    }
    return parent->FId;
  }

  std::string PutFile(const std::string& email, const std::string& parentId,
                      const std::string& name, const std::string& content,
                      const std::string& mimeType, bool folder) {
    std::lock_guard lock(FState->FMutex);
    const std::string parent = ResolveParentLocked(email, parentId);
    // Folders get kFolderMime and no revision, while files get their content as the first
    // revision.
    TFileRec& file = FState->CreateFileLocked(email, name, folder ? kFolderMime : mimeType, parent);
    if (!folder) FState->AddRevisionFromBytesLocked(file, content, mimeType);
    FState->SaveLocked();
    return file.FId;
  }

  // Adds a new revision instead of replacing content, so earlier revisions stay readable by id.
  // Folders and unknown ids throw.
  void UpdateContent(const std::string& fileId, const std::string& content) {
    std::lock_guard lock(FState->FMutex);
    auto* file = FState->FindFileLocked(fileId);
    if (file == nullptr || file->IsFolder()) {
      throw std::invalid_argument("devcloud: no file " + fileId);
    }
    FState->AddRevisionFromBytesLocked(*file, content, file->FMimeType);
    FState->SaveLocked();
  }

  struct TBlob {
    std::filesystem::path FPath;
    std::int64_t FSize = 0;
    std::string FMimeType;
  };
  // The stored file of a revision (the head when empty); nullopt without content.
  std::optional<TBlob> ContentBlob(const std::string& fileId, const std::string& revisionId) const {
    std::lock_guard lock(FState->FMutex);
    const auto* file = FState->FindFileLocked(fileId);
    if (file == nullptr || file->Head() == nullptr) return std::nullopt;
    const TRevisionRec* revision = file->Head();
    // A named revision is searched among all revisions. An id that matches none gives nullopt even
    // though a head exists.
    if (!revisionId.empty()) {
      revision = nullptr;
      for (const auto& r : file->FRevisions) {
        if (r.FId == revisionId) revision = &r;
      }
      if (revision == nullptr) return std::nullopt;
    }
    // Only the path is returned, and the bytes are read after the lock is released.
    return TBlob{FState->BlobPath(revision->FBlob), revision->FSize, file->FMimeType};
  }

  std::optional<TDriveFileView> View(const std::string& fileId) const {
    std::lock_guard lock(FState->FMutex);
    const auto* file = FState->FindFileLocked(fileId);
    if (file == nullptr) return std::nullopt;
    return ViewOf(*FState, *file);
  }

  // Lists direct children by exact parent id, in FSeq order. "root" is not translated here, so
  // callers pass the real root id.
  std::vector<TDriveFileView> Children(const std::string& parentId) const {
    std::lock_guard lock(FState->FMutex);
    std::vector<const TFileRec*> children;
    for (const auto& [id, file] : FState->FFiles) {
      if (std::find(file.FParents.begin(), file.FParents.end(), parentId) != file.FParents.end()) {
        children.push_back(&file);
      }
    }
    std::sort(children.begin(), children.end(),
              [](const TFileRec* a, const TFileRec* b) { return a->FSeq < b->FSeq; });
    std::vector<TDriveFileView> views;
    for (const auto* file : children) views.push_back(ViewOf(*FState, *file));
    return views;
  }

  // A missing node renders as JSON null, in compact form.
  std::string ReadNode(const std::string& path) const {
    std::lock_guard lock(FState->FMutex);
    const auto* node = FState->FDirectory.Find(SplitRtdbPath(path));
    return RenderRtdb(node == nullptr ? nlohmann::json() : *node, false);
  }

  // Turns the database's own error into invalid_argument. The lock_guard lives inside the try, so
  // it is already released when the catch runs.
  void WriteNode(const std::string& path, const std::string& jsonText) {
    try {
      std::lock_guard lock(FState->FMutex);
      FState->FDirectory.Set(SplitRtdbPath(path), ParseRtdbWrite(jsonText, FState->NowMs(), false));
      FState->SaveLocked();
    } catch (const ERtdbError& e) {
      throw std::invalid_argument(std::string("devcloud: ") + e.what());
    }
  }

  // Writes the INI text a client reads its endpoints from. The computed keys come first and always
  // win, so a seeded Endpoints key with the same name is dropped, while other Endpoints keys such
  // as Extra=1 follow. After that comes each further seeded section.
  std::string ConfigIni() const {
    std::lock_guard lock(FState->FMutex);
    std::string text = "[Endpoints]\n";
    const std::pair<const char*, std::string> computed[] = {
        {"GoogleOAuthURL", Base() + "/oauth"},        {"GoogleApiURL", Base() + "/google"},
        {"IdentityToolkitURL", Base() + "/identity"}, {"DirectoryURL", Base() + "/rtdb/"},
        {"DirectoryApiKey", FState->FApiKey},
    };
    for (const auto& [key, value] : computed) text += std::string(key) + "=" + value + "\n";
    const auto& config = FState->FConfig;
    if (config.contains("Endpoints")) {
      for (const auto& [key, value] : config["Endpoints"].items()) {
        bool isComputed = false;
        // A linear check against the five computed keys.
        for (const auto& [computedKey, unused] : computed) isComputed |= key == computedKey;
        if (!isComputed) text += key + "=" + value.get<std::string>() + "\n";
      }
    }
    for (const auto& [section, keys] : config.items()) {
      if (section == "Endpoints") continue;
      text += "\n[" + section + "]\n";
      for (const auto& [key, value] : keys.items()) {
        text += key + "=" + value.get<std::string>() + "\n";
      }
    }
    return text;
  }
};

// Each request passes through here once. Control paths are answered and leave at once, with no
// fault and no journal entry. Other requests may get a fault, are routed, have any remaining body
// drained, may be cut short, and are journalled.
void TDevCloud::TImpl::Dispatch(const httplib::Request& request, httplib::Response& response,
                                const httplib::ContentReader* reader) {
  // httplib would apply Range to every answer, JSON included, and does not check the bounds;
  // downloads honour Range themselves. The request object itself is not const.
  const_cast<httplib::Request&>(request).ranges.clear();
  TCall call(request, response, reader);
  const std::string& path = request.path;
  if (StartsWith(path, kControlPath)) {
    try {
      Control(call, path.substr(kControlPath.size()));
    } catch (const std::exception& e) {
      // Any failure of a control request, such as bad JSON or a missing field, becomes 400
      // carrying the message.
      call.SendJson(400, {{"error", e.what()}}, true);
    }
    // Drained after the answer, so an unread or partly read body does not spoil the next request
    // on the connection.
    call.DrainBody();
    return;
  }
  TService service = TService::None;
  bool upload = false;
  std::string subPath;
  // The match must end at the prefix or at a slash, so /rtdbx does not count as /rtdb. No match
  // leaves TService::None, and Route answers 404.
  for (const auto& prefix : kPrefixes) {
    if (StartsWith(path, prefix.FPrefix) &&
        (path.size() == prefix.FPrefix.size() || path[prefix.FPrefix.size()] == '/')) {
      service = prefix.FService;
      upload = prefix.FUpload;
      // subPath keeps its leading slash: /rtdb/Servisler.json gives /Servisler.json.
      subPath = path.substr(prefix.FPrefix.size());
      break;
    }
  }
  // At most one fault applies per request, matched on method, path and raw query. The lookup also
  // runs for paths no service serves.
  const auto fault = FState->FFaults.Take(request.method, path, call.RawQuery());
  bool answered = false;
  if (fault) {
    switch (fault->FKind) {
      // Latency only delays; the request is then routed as usual.
      case TFaultKind::Latency:
        Sleep(fault->FLatency);
        break;
      case TFaultKind::Respond:
        // The body is drained before the canned answer, because no handler will read it.
        call.DrainBody();
        SendFaultAnswer(*FState, call, service, *fault);
        answered = true;
        break;
      // The remaining kinds only set flags on the call, for the handlers to honour.
      case TFaultKind::RejectToken:
        call.FRejectToken = true;
        break;
      case TFaultKind::ExpireSession:
        call.FExpireSession = true;
        break;
      case TFaultKind::ShortPage:
        call.FShortPageEntries = static_cast<std::size_t>(fault->FPageEntries);
        break;
      case TFaultKind::CorruptContent:
        call.FCorruptContent = true;
        break;
      // Both kinds pass the kept byte count to the handlers; only DropConnection also cuts the
      // answer below.
      case TFaultKind::PartialChunk:
      case TFaultKind::DropConnection:
        call.FKeepChunkBytes = fault->FKeepBytes;
        break;
    }
  }
  if (!answered) {
    try {
      Route(call, service, upload, subPath);
    } catch (const EBodyTooLarge&) {
      call.SendText(413, "Request Entity Too Large", "text/plain; charset=utf-8");
    } catch (const std::exception& e) {
      call.SendText(500, std::string("devcloud: ") + e.what(), "text/plain; charset=utf-8");
    }
  }
  call.DrainBody();
  // Applied after routing and draining, when the answer is complete, so the cut works on whatever
  // the handler produced.
  if (fault && fault->FKind == TFaultKind::DropConnection) {
    CutResponse(response, fault->FDropAfterBytes);
  }
  TJournalEntry entry;
  entry.FMethod = request.method;
  entry.FPath = path;
  // FRawPath keeps the target up to '?' as received, beside httplib's path in FPath.
  entry.FRawPath = request.target.substr(0, request.target.find('?'));
  entry.FQuery = call.RawQuery();
  for (const auto& [key, value] : request.headers) {
    if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" ||
        key == "LOCAL_PORT") {
      continue;  // httplib's own bookkeeping, not sent by the client
    }
    entry.FHeaders.emplace_back(key, value);
  }
  // The byte count is what the body actually delivered as counted by TCall, which can differ from
  // Content-Length.
  entry.FBodySize = call.BodyBytes();
  entry.FStatus = response.status;
  entry.FFault = fault ? FaultKindName(fault->FKind) : std::string();
  entry.FTimeMs = FClock.NowMs();
  // Recorded last, with the final status, and for every request that got here, faulted and 404
  // answers included.
  FState->FFaults.Record(std::move(entry));
}

// Handlers receive the shared state and the sub-path after the prefix.
void TDevCloud::TImpl::Route(TCall& call, TService service, bool upload,
                             const std::string& subPath) {
  switch (service) {
    case TService::OAuth:
      return HandleOAuth(*FState, call, subPath);
    case TService::Drive:
      return upload ? HandleUpload(*FState, call, subPath) : HandleDrive(*FState, call, subPath);
    case TService::Identity:
      return HandleIdentity(*FState, call, subPath);
    case TService::Directory:
      return HandleDirectory(*FState, call, subPath);
    case TService::Releases:
      return ServeRelease(call, subPath);
    case TService::None:
      break;
  }
  // Only requests matching no prefix reach this point, and their body is drained before the 404.
  call.DrainBody();
  call.SendText(404, "Not Found", "text/plain; charset=utf-8");
}

void TDevCloud::TImpl::ServeRelease(TCall& call, const std::string& subPath) {
  call.DrainBody();
  // subPath must be at least "/x", so "/releases" and "/releases/" alone get 404.
  if (call.Method() != "GET" || subPath.size() < 2) {
    return call.SendText(404, "Not Found", "text/plain; charset=utf-8");
  }
  // A unique_lock lets the lock be dropped before streaming, once the blob path and size are
  // copied.
  std::unique_lock lock(FState->FMutex);
  const auto it = FState->FReleases.find(subPath.substr(1));
  if (it == FState->FReleases.end()) {
    return call.SendText(404, "Not Found", "text/plain; charset=utf-8");
  }
  const auto path = FState->BlobPath(it->second.FBlob);
  const auto size = it->second.FSize;
  lock.unlock();
  call.SendFile(path, size, "application/octet-stream");
}

// Handles /_control requests, and Dispatch turns their exceptions into 400. The raw-byte routes
// come before the JSON body is read, because each of them consumes the body itself.
void TDevCloud::TImpl::Control(TCall& call, const std::string& subPath) {
  const std::string& method = call.Method();
  if (subPath == "/instances" || StartsWith(subPath, "/instances/")) {
    // "/instances" is 10 characters long, so "/instances/3/stop" passes on "/3/stop" and
    // "/instances" passes on an empty string.
    return Instances(call, subPath.substr(10));
  }
  // File content arrives as raw bytes, not JSON: a new revision of a Drive file.
  constexpr std::string_view kContentSuffix = "/content";
  // 13 is the length of "/drive/files/", and the length check keeps the id non-empty:
  // "/drive/files/abc/content" gives "abc".
  if (StartsWith(subPath, "/drive/files/") && method == "PUT" &&
      subPath.size() > 13 + kContentSuffix.size() &&
      subPath.compare(subPath.size() - kContentSuffix.size(), kContentSuffix.size(),
                      kContentSuffix) == 0) {
    // Takes raw content up to 256 MiB; anything larger becomes 413.
    UpdateContent(subPath.substr(13, subPath.size() - 13 - kContentSuffix.size()),
                  call.ReadBody(std::size_t{256} << 20));
    return call.SendJson(200, {{"ok", true}}, true);
  }
  // Release files arrive as raw bytes, not JSON.
  if (StartsWith(subPath, "/releases/") && (method == "PUT" || method == "POST")) {
    // 10 is the length of "/releases/". The name is whatever follows, slashes included.
    const std::string name = subPath.substr(10);
    const std::string url = PublishRelease(name, call.ReadBody(std::size_t{256} << 20));
    // Looked up again under the lock to answer with the size and SHA-256 that publishing stored.
    std::lock_guard lock(FState->FMutex);
    const auto& release = FState->FReleases.at(name);
    return call.SendJson(
        200, {{"name", name}, {"url", url}, {"size", release.FSize}, {"sha256", release.FSha256}},
        true);
  }
  // File content comes in Base64 inside the JSON: as large as a release file, and a third more.
  const std::string body = call.ReadBody(std::size_t{384} << 20);
  // An empty or blank body counts as an empty object. Invalid JSON throws and becomes 400.
  const nlohmann::json input =
      Trim(body).empty() ? nlohmann::json::object() : nlohmann::json::parse(body);
  auto ok = [&](const nlohmann::ordered_json& answer) { call.SendJson(200, answer, true); };
  auto text = [&](const std::string& field) { return input.at(field).get<std::string>(); };
  // A storage limit may come as a number or as a numeric string; absent or null means no limit.
  auto optionalLimit = [&](const char* field) -> std::optional<std::int64_t> {
    if (!input.contains(field) || input[field].is_null()) return std::nullopt;
    const auto& value = input[field];
    return value.is_string() ? std::stoll(value.get<std::string>()) : value.get<std::int64_t>();
  };

  if (subPath == "/health") return ok({{"ok", true}});
  if (subPath == "/config.ini" && method == "GET") {
    return call.SendText(200, ConfigIni(), "text/plain; charset=utf-8");
  }
  if (subPath == "/faults") {
    if (method == "GET") return ok(FState->FFaults.ListJson());
    if (method == "DELETE") {
      FState->FFaults.Clear();
      return ok({{"ok", true}});
    }
    if (method == "POST") {
      nlohmann::ordered_json ids = nlohmann::ordered_json::array();
      // An array adds several faults in order, and their ids come back in the same order.
      if (input.is_array()) {
        for (const auto& item : input) ids.push_back(FState->FFaults.Add(FaultFromJson(item)));
      } else {
        ids.push_back(FState->FFaults.Add(FaultFromJson(input)));
      }
      return ok({{"ids", ids}});
    }
  }
  // DELETE clears the journal; any other method lists it.
  if (subPath == "/journal") {
    if (method == "DELETE") {
      FState->FFaults.ClearJournal();
      return ok({{"ok", true}});
    }
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& entry : FState->FFaults.Journal()) list.push_back(JournalEntryToJson(entry));
    return ok(list);
  }
  if (subPath == "/clock") {
    // Fields apply in a fixed order: now, nowMs, advanceMs, advanceSeconds, then real. So
    // {"nowMs":1000,"advanceMs":500} freezes at 1000 and then advances by 500, and real:true thaws
    // the clock last.
    if (method == "POST") {
      if (input.contains("now")) {
        const auto ms = ParseRfc3339(text("now"));
        if (!ms) throw std::invalid_argument("now is not an RFC 3339 time");
        FClock.Freeze(*ms);
      }
      if (input.contains("nowMs")) FClock.Freeze(input["nowMs"].get<TMillis>());
      if (input.contains("advanceMs")) FClock.Advance(input["advanceMs"].get<TMillis>());
      if (input.contains("advanceSeconds")) {
        FClock.Advance(input["advanceSeconds"].get<TMillis>() * 1000);
      }
      if (input.value("real", false)) FClock.Thaw();
    }
    // Every method, GET included, answers with the current time.
    return ok({{"now", FormatRfc3339(FClock.NowMs())}, {"ms", FClock.NowMs()}});
  }
  if (subPath == "/releases" && method == "GET") {
    std::lock_guard lock(FState->FMutex);
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& [name, release] : FState->FReleases) {
      list.push_back({{"name", name},
                      {"url", Base() + "/releases/" + name},
                      {"size", release.FSize},
                      {"sha256", release.FSha256}});
    }
    return ok(list);
  }
  if (subPath == "/seed" && method == "POST") {
    std::lock_guard lock(FState->FMutex);
    FState->ApplySeedLocked(input);
    FState->SaveLocked();
    return ok({{"ok", true}});
  }
  if (subPath == "/drive/users" && method == "POST") {
    const std::string rootId = CreateDriveUser(text("email"), optionalLimit("storageLimit"));
    // The answer echoes the email lower-cased by AsciiLower.
    return ok({{"email", AsciiLower(text("email"))}, {"rootId", rootId}});
  }
  if (subPath == "/drive/tokens" && method == "POST") {
    const auto tokens = IssueDriveTokens(text("email"), input.value("clientId", std::string()));
    return ok({{"refreshToken", tokens.FRefreshToken}, {"accessToken", tokens.FAccessToken}});
  }
  if (subPath == "/drive/quota" && method == "POST") {
    std::lock_guard lock(FState->FMutex);
    auto* user = FState->FindUserLocked(text("email"));
    // Unlike SetStorageLimit, this route does not create a missing user.
    if (user == nullptr) throw std::invalid_argument("no Drive user");
    user->FLimit = optionalLimit("limit");
    FState->SaveLocked();
    return ok({{"ok", true}});
  }
  if (StartsWith(subPath, "/drive/files/") && method == "GET") {
    std::string id = subPath.substr(13);
    // A trailing /content selects the bytes. The size test keeps a non-empty id in front of it.
    const bool content = id.size() > 8 && id.compare(id.size() - 8, 8, "/content") == 0;
    if (content) id.resize(id.size() - 8);
    if (content) {
      // ?revision= picks an older revision; a folder or an unknown revision has no content.
      const auto blob = ContentBlob(id, call.Param("revision"));
      if (!blob) return call.SendJson(404, {{"error", "no such content"}}, true);
      return call.SendFile(blob->FPath, blob->FSize, blob->FMimeType);
    }
    std::lock_guard lock(FState->FMutex);
    const auto* file = FState->FindFileLocked(id);
    if (file == nullptr) return call.SendJson(404, {{"error", "no such file"}}, true);
    return ok(FileResourceLocked(*FState, *file));
  }
  if (subPath == "/drive/files" && method == "POST") {
    std::string content = input.value("content", std::string());
    // contentBase64 overrides content when both are given.
    if (input.contains("contentBase64")) {
      const auto bytes = Base64Decode(text("contentBase64"));
      if (!bytes) throw std::invalid_argument("contentBase64 is not Base64");
      content = *bytes;
    }
    const std::string id =
        PutFile(text("email"), input.value("parentId", std::string()), text("name"), content,
                input.value("mimeType", std::string("application/octet-stream")),
                input.value("folder", false));
    return ok({{"id", id}});
  }
  if (StartsWith(subPath, "/drive/views/") && method == "GET") {
    // 13 is the length of "/drive/views/".
    const auto view = View(subPath.substr(13));
    if (!view) return call.SendJson(404, {{"error", "no such file"}}, true);
    return ok(ViewToJson(*view));
  }
  if (StartsWith(subPath, "/drive/children/") && method == "GET") {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    // 16 is the length of "/drive/children/".
    for (const auto& view : Children(subPath.substr(16))) list.push_back(ViewToJson(view));
    return ok(list);
  }
  if (StartsWith(subPath, "/drive/users/") && method == "GET") {
    std::lock_guard lock(FState->FMutex);
    // The lookup uses the email exactly as written after "/drive/users/".
    const auto* user = FState->FindUserLocked(subPath.substr(13));
    if (user == nullptr) return call.SendJson(404, {{"error", "no such Drive user"}}, true);
    return ok({{"email", user->FEmail}, {"rootId", user->FRootId}});
  }
  if (subPath == "/drive/access-tokens" && method == "POST") {
    std::lock_guard lock(FState->FMutex);
    FState->EnsureUserLocked(text("email"));
    const std::string token =
        FState->IssueAccessTokenLocked(text("email"), input.value("clientId", std::string()))
            .FToken;
    FState->SaveLocked();
    return ok({{"accessToken", token}});
  }
  if (subPath == "/info" && method == "GET") {
    std::lock_guard lock(FState->FMutex);
    const auto client = FState->FClients.find(FState->FDefaultClientId);
    return ok({{"apiKey", FState->FApiKey},
               {"defaultClientId", FState->FDefaultClientId},
               {"defaultClientSecret",
                client == FState->FClients.end() ? std::string() : client->second.FSecret}});
  }
  // Database nodes by a path given in the body, so keys need no escaping in the address.
  if (subPath == "/nodes/read" && method == "POST") return ok({{"text", ReadNode(text("path"))}});
  // Answers with the node as read back after the write.
  if (subPath == "/nodes/write" && method == "POST") {
    WriteNode(text("path"), text("json"));
    return ok({{"text", ReadNode(text("path"))}});
  }
  if (subPath == "/oauth/clients" && method == "POST") {
    std::lock_guard lock(FState->FMutex);
    FState->EnsureClientLocked(text("clientId"), text("clientSecret"));
    FState->SaveLocked();
    return ok({{"ok", true}});
  }
  if (subPath == "/oauth/revoke" && method == "POST") {
    std::lock_guard lock(FState->FMutex);
    const auto it = FState->FRefreshTokens.find(text("refreshToken"));
    if (it == FState->FRefreshTokens.end()) throw std::invalid_argument("unknown refresh token");
    it->second.FRevoked = true;
    FState->SaveLocked();
    return ok({{"ok", true}});
  }
  // Builds the same record as IssueAuthorizationCode, except that the email need not exist as a
  // Drive user and the method defaults to S256.
  if (subPath == "/oauth/codes" && method == "POST") {
    std::lock_guard lock(FState->FMutex);
    TCodeRec code;
    code.FCode = "4/0devcloud" + RandomUrlSafe(40);
    code.FEmail = AsciiLower(text("email"));
    code.FClientId = input.value("clientId", FState->FDefaultClientId);
    code.FRedirectUri = text("redirectUri");
    code.FChallenge = input.value("codeChallenge", std::string());
    code.FMethod = input.value("method", std::string("S256"));
    code.FScope = "https://www.googleapis.com/auth/drive.file";
    // Expiry is now plus the lifetime in seconds times 1000, so a 600 s lifetime gives NowMs +
    // 600000.
    code.FExpiresMs = FState->NowMs() + FState->FOptions.FAuthCodeLifetime.count() * 1000;
    FState->FCodes[code.FCode] = code;
    FState->SaveLocked();
    return ok({{"code", code.FCode}});
  }
  if (subPath == "/identity/users" && method == "POST") {
    std::lock_guard lock(FState->FMutex);
    FState->EnsureIdentityUserLocked(text("email"), text("password"),
                                     input.value("disabled", false));
    FState->SaveLocked();
    return ok({{"ok", true}});
  }
  if (subPath == "/identity/tokens" && method == "POST") {
    std::lock_guard lock(FState->FMutex);
    const auto it = FState->FIdentityUsers.find(AsciiLower(text("email")));
    if (it == FState->FIdentityUsers.end()) throw std::invalid_argument("no Identity user");
    const std::string token = FState->IssueIdTokenLocked(it->second).FToken;
    FState->SaveLocked();
    return ok({{"idToken", token}});
  }
  if (subPath == "/directory/indexes" && method == "POST") {
    std::lock_guard lock(FState->FMutex);
    // The path goes through split and join, so it is in normal form before it keys FIndexes.
    FState->FIndexes[JoinRtdbPath(SplitRtdbPath(text("path")))].insert(text("child"));
    FState->SaveLocked();
    return ok({{"ok", true}});
  }
  // 10 is the length of "/directory". PUT stores the body and then answers the node; any other
  // method only reads it. Either way the node is pretty-printed.
  if (StartsWith(subPath, "/directory")) {
    const TRtdbPath path = SplitRtdbPath(subPath.substr(10));
    std::lock_guard lock(FState->FMutex);
    if (method == "PUT") {
      FState->FDirectory.Set(path, ParseRtdbWrite(body, FState->NowMs(), false));
      FState->SaveLocked();
    }
    const auto* node = FState->FDirectory.Find(path);
    return call.SendText(200, RenderRtdb(node == nullptr ? nlohmann::json() : *node, true),
                         "application/json; charset=utf-8");
  }
  call.SendJson(404, {{"error", "unknown control path " + subPath}}, true);
}

// Handles the emulators created for other processes: POST on the bare path creates one, and later
// paths address it by number.
void TDevCloud::TImpl::Instances(TCall& call, const std::string& subPath) {
  const std::string& method = call.Method();
  if (subPath.empty()) {
    if (method != "POST") return call.SendJson(404, {{"error", "unknown instances request"}}, true);
    const std::string body = call.ReadBody();
    const nlohmann::json input =
        Trim(body).empty() ? nlohmann::json::object() : nlohmann::json::parse(body);
    // Options are checked before anything is bound, so bad options throw before a port is taken.
    auto cloud = std::make_shared<TDevCloud>(OptionsFromJson(input));
    // A test program stops its emulator at the end of every test while its clients may still
    // hold a connection: without keep-alive that costs nothing instead of a second each time.
    cloud->FImpl->FKeepAlive = false;
    // A port of 0, or none given, lets the system pick one, and the chosen port is returned to the
    // caller.
    cloud->Start(input.value("port", 0));
    std::lock_guard lock(FInstancesMutex);
    const int id = FNextInstance++;
    FInstances[id] = cloud;
    return call.SendJson(200, {{"id", id}, {"port", cloud->Port()}}, true);
  }
  const std::size_t slash = subPath.find('/', 1);
  // For "/3/stop" the number is "3" and rest is "/stop"; for "/3" rest is empty.
  const std::string number = subPath.substr(1, slash == std::string::npos ? slash : slash - 1);
  const std::string rest = slash == std::string::npos ? std::string() : subPath.substr(slash);
  int id = 0;
  try {
    // A number that stoi cannot read answers 404.
    id = std::stoi(number);
  } catch (const std::exception&) {
    return call.SendJson(404, {{"error", "no instance " + number}}, true);
  }
  std::shared_ptr<TDevCloud> cloud;
  {
    std::lock_guard lock(FInstancesMutex);
    const auto it = FInstances.find(id);
    if (it != FInstances.end()) {
      cloud = it->second;
      // Erased under the instances lock, but this request still holds cloud until it has answered.
      if (rest.empty() && method == "DELETE") FInstances.erase(it);
    }
  }
  if (!cloud) return call.SendJson(404, {{"error", "no instance " + number}}, true);
  if (rest.empty() && method == "DELETE") {
    cloud.reset();  // the last owner stops it and removes its folder
    return call.SendJson(200, {{"ok", true}}, true);
  }
  // Stops the emulator but keeps it listed, so its control routes and journal stay reachable.
  if (rest == "/stop" && method == "POST") {
    cloud->Stop();
    return call.SendJson(200, {{"ok", true}}, true);
  }
  // Any other rest goes to that emulator's own Control, even while it is stopped.
  cloud->FImpl->Control(call, rest);
}

// --- public API -----------------------------------------------------------------------------

TDevCloud::TDevCloud(TDevCloudOptions options)
    : FImpl(std::make_unique<TImpl>(std::move(options))) {}

// Stopping here also saves the state.
TDevCloud::~TDevCloud() {
  Stop();
}

// Throws when already started. Port 0 lets the system choose.
void TDevCloud::Start(int port) {
  if (FImpl->FServer) throw std::runtime_error("devcloud: already started");
  auto server = std::make_unique<httplib::Server>();
  // At least two workers, whatever FThreads says.
  const int threads = std::max(2, FImpl->FState->FOptions.FThreads);
  server->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  // With keep-alive off, each connection serves one request.
  server->set_keep_alive_max_count(FImpl->FKeepAlive ? 1000 : 1);
  // An idle kept-alive connection holds a worker until this passes, and Stop() waits for it.
  server->set_keep_alive_timeout(1);
  server->set_read_timeout(60, 0);
  server->set_write_timeout(60, 0);
  // An answer goes out in several writes (headers, body); with Nagle's rule the second waits for
  // the client's delayed acknowledgement, some 40 ms for every small request.
  server->set_tcp_nodelay(true);
  TImpl* impl = FImpl.get();
  const httplib::Server::Handler plain = [impl](const httplib::Request& req,
                                                httplib::Response& res) {
    impl->Dispatch(req, res, nullptr);
  };
  const httplib::Server::HandlerWithContentReader withBody =
      [impl](const httplib::Request& req, httplib::Response& res,
             const httplib::ContentReader& reader) { impl->Dispatch(req, res, &reader); };
  // Every path of every method comes to Dispatch; OPTIONS has only the plain form.
  server->Get(".*", plain);
  server->Post(".*", plain);
  server->Post(".*", withBody);
  server->Put(".*", plain);
  server->Put(".*", withBody);
  server->Patch(".*", plain);
  server->Patch(".*", withBody);
  server->Delete(".*", plain);
  server->Delete(".*", withBody);
  server->Options(".*", plain);
  int bound = port;
  // bind_to_any_port returns the chosen port, or a value of 0 or less on failure.
  if (port == 0) {
    bound = server->bind_to_any_port(kLoopback);
    if (bound <= 0) throw std::runtime_error("devcloud: cannot bind 127.0.0.1");
  } else if (!server->bind_to_port(kLoopback, port)) {
    throw std::runtime_error("devcloud: cannot bind 127.0.0.1:" + std::to_string(port));
  }
  FImpl->FPort = bound;
  FImpl->FServer = std::move(server);
  // The listener runs on its own thread. FServer is set before the thread starts, because the
  // thread reads it through impl.
  FImpl->FThread = std::thread([impl] { impl->FServer->listen_after_bind(); });
  // httplib's stop() does nothing until the listener runs; wait for it so Stop() always works.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Gives up quietly after 10 s; Start returns either way.
  while (!FImpl->FServer->is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void TDevCloud::Stop() {
  // Does nothing when not running, so the destructor can still call it after an explicit Stop.
  if (!FImpl->FServer) return;
  // Stops, joins the listener, then drops the server, so Running() turns false only after the
  // thread has ended.
  FImpl->FServer->stop();
  if (FImpl->FThread.joinable()) FImpl->FThread.join();
  FImpl->FServer.reset();
  // The state is saved after the server is gone, under the state lock.
  std::lock_guard lock(FImpl->FState->FMutex);
  FImpl->FState->SaveLocked();
}

// True from a successful Start until Stop.
bool TDevCloud::Running() const {
  return FImpl->FServer != nullptr;
}
// Still returns the last port after Stop.
int TDevCloud::Port() const {
  return FImpl->FPort;
}
std::string TDevCloud::BaseUrl() const {
  return FImpl->Base();
}

std::string TDevCloud::ApiKey() const {
  std::lock_guard lock(FImpl->FState->FMutex);
  return FImpl->FState->FApiKey;
}

std::string TDevCloud::ConfigIniText() const {
  return FImpl->ConfigIni();
}

TDevCloud::TTimePoint TDevCloud::Now() const {
  return TTimePoint(std::chrono::milliseconds(FImpl->FClock.NowMs()));
}

// Freezes the clock at the given time in milliseconds; anything finer is dropped.
void TDevCloud::SetNow(TTimePoint now) {
  FImpl->FClock.Freeze(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
}

void TDevCloud::AdvanceClock(std::chrono::milliseconds by) {
  FImpl->FClock.Advance(by.count());
}
void TDevCloud::UseRealClock() {
  FImpl->FClock.Thaw();
}

// Parses without exceptions, so invalid JSON becomes invalid_argument rather than a parse error.
void TDevCloud::LoadSeed(const std::string& seedJson) {
  const auto seed = nlohmann::json::parse(seedJson, nullptr, false);
  if (seed.is_discarded()) throw std::invalid_argument("devcloud: seed is not JSON");
  std::lock_guard lock(FImpl->FState->FMutex);
  FImpl->FState->ApplySeedLocked(seed);
  FImpl->FState->SaveLocked();
}

void TDevCloud::LoadSeedFile(const std::filesystem::path& seedFile) {
  const auto text = ReadWholeFile(seedFile);
  if (!text) throw std::invalid_argument("devcloud: cannot read " + seedFile.string());
  LoadSeed(*text);
}

void TDevCloud::AddOAuthClient(const std::string& clientId, const std::string& clientSecret) {
  std::lock_guard lock(FImpl->FState->FMutex);
  FImpl->FState->EnsureClientLocked(clientId, clientSecret);
  FImpl->FState->SaveLocked();
}

std::string TDevCloud::DefaultClientId() const {
  std::lock_guard lock(FImpl->FState->FMutex);
  return FImpl->FState->FDefaultClientId;
}

// Empty when the default client id has no client record.
std::string TDevCloud::DefaultClientSecret() const {
  std::lock_guard lock(FImpl->FState->FMutex);
  const auto& state = *FImpl->FState;
  const auto it = state.FClients.find(state.FDefaultClientId);
  return it == state.FClients.end() ? std::string() : it->second.FSecret;
}

std::string TDevCloud::CreateDriveUser(const std::string& email,
                                       std::optional<std::int64_t> storageLimit) {
  return FImpl->CreateDriveUser(email, storageLimit);
}

// Empty for an unknown email; nothing is thrown.
std::string TDevCloud::DriveRootId(const std::string& email) const {
  std::lock_guard lock(FImpl->FState->FMutex);
  const auto* user = FImpl->FState->FindUserLocked(email);
  return user == nullptr ? std::string() : user->FRootId;
}

TDriveTokens TDevCloud::IssueDriveTokens(const std::string& email, const std::string& clientId) {
  return FImpl->IssueDriveTokens(email, clientId);
}

// Creates the Drive user if needed, like IssueDriveTokens, but issues only an access token.
std::string TDevCloud::IssueAccessToken(const std::string& email, const std::string& clientId) {
  std::lock_guard lock(FImpl->FState->FMutex);
  FImpl->FState->EnsureUserLocked(email);
  const std::string token = FImpl->FState->IssueAccessTokenLocked(email, clientId).FToken;
  FImpl->FState->SaveLocked();
  return token;
}

// Builds the same record as the control route, except that the user is created if missing, an
// empty client id means the default client, and the challenge method is taken as given.
std::string TDevCloud::IssueAuthorizationCode(const std::string& email, const std::string& clientId,
                                              const std::string& redirectUri,
                                              const std::string& codeChallenge,
                                              const std::string& challengeMethod) {
  std::lock_guard lock(FImpl->FState->FMutex);
  auto& state = *FImpl->FState;
  state.EnsureUserLocked(email);
  TCodeRec code;
  code.FCode = "4/0devcloud" + RandomUrlSafe(40);
  code.FEmail = AsciiLower(email);
  code.FClientId = clientId.empty() ? state.FDefaultClientId : clientId;
  code.FRedirectUri = redirectUri;
  code.FChallenge = codeChallenge;
  code.FMethod = challengeMethod;
  code.FScope = "https://www.googleapis.com/auth/drive.file";
  code.FExpiresMs = state.NowMs() + state.FOptions.FAuthCodeLifetime.count() * 1000;
  state.FCodes[code.FCode] = code;
  state.SaveLocked();
  return code.FCode;
}

// A revoked token stays in the table, marked FRevoked; an unknown token throws.
void TDevCloud::RevokeRefreshToken(const std::string& refreshToken) {
  std::lock_guard lock(FImpl->FState->FMutex);
  const auto it = FImpl->FState->FRefreshTokens.find(refreshToken);
  if (it == FImpl->FState->FRefreshTokens.end()) {
    throw std::invalid_argument("devcloud: unknown refresh token");
  }
  it->second.FRevoked = true;
  FImpl->FState->SaveLocked();
}

// Creates the user if missing, unlike the /drive/quota control route.
void TDevCloud::SetStorageLimit(const std::string& email, std::optional<std::int64_t> limit) {
  std::lock_guard lock(FImpl->FState->FMutex);
  FImpl->FState->EnsureUserLocked(email).FLimit = limit;
  FImpl->FState->SaveLocked();
}

// A folder has no content and no MIME type of its own; PutFile applies kFolderMime.
std::string TDevCloud::CreateDriveFolder(const std::string& email, const std::string& parentId,
                                         const std::string& name) {
  return FImpl->PutFile(email, parentId, name, {}, {}, true);
}

std::string TDevCloud::PutDriveFile(const std::string& email, const std::string& parentId,
                                    const std::string& name, const std::string& content,
                                    const std::string& mimeType) {
  return FImpl->PutFile(email, parentId, name, content, mimeType, false);
}

void TDevCloud::UpdateDriveFileContent(const std::string& fileId, const std::string& content) {
  FImpl->UpdateContent(fileId, content);
}

// An empty revision id reads the head. The result is nullopt for folders, unknown files or
// revisions, and when ReadWholeFile returns nothing.
std::optional<std::string> TDevCloud::DriveFileContent(const std::string& fileId,
                                                       const std::string& revisionId) const {
  const auto blob = FImpl->ContentBlob(fileId, revisionId);
  if (!blob) return std::nullopt;
  return ReadWholeFile(blob->FPath);
}

std::optional<TDriveFileView> TDevCloud::DriveFile(const std::string& fileId) const {
  return FImpl->View(fileId);
}

std::vector<TDriveFileView> TDevCloud::DriveChildren(const std::string& parentId) const {
  return FImpl->Children(parentId);
}

void TDevCloud::AddIdentityUser(const std::string& email, const std::string& password,
                                bool disabled) {
  std::lock_guard lock(FImpl->FState->FMutex);
  FImpl->FState->EnsureIdentityUserLocked(email, password, disabled);
  FImpl->FState->SaveLocked();
}

// The email is matched lower-cased, and unknown users throw.
std::string TDevCloud::IssueIdToken(const std::string& email) {
  std::lock_guard lock(FImpl->FState->FMutex);
  const auto it = FImpl->FState->FIdentityUsers.find(AsciiLower(email));
  if (it == FImpl->FState->FIdentityUsers.end()) {
    throw std::invalid_argument("devcloud: no Identity user " + email);
  }
  const std::string token = FImpl->FState->IssueIdTokenLocked(it->second).FToken;
  FImpl->FState->SaveLocked();
  return token;
}

std::string TDevCloud::ReadNode(const std::string& path) const {
  return FImpl->ReadNode(path);
}

void TDevCloud::WriteNode(const std::string& path, const std::string& jsonText) {
  FImpl->WriteNode(path, jsonText);
}

std::string TDevCloud::PublishRelease(const std::string& name, const std::string& content) {
  return FImpl->PublishRelease(name, content);
}

std::string TDevCloud::PublishReleaseFile(const std::string& name,
                                          const std::filesystem::path& file) {
  const auto content = ReadWholeFile(file);
  if (!content) throw std::invalid_argument("devcloud: cannot read " + file.string());
  return FImpl->PublishRelease(name, *content);
}

// The path is put in normal form as in the control route.
void TDevCloud::AddDirectoryIndex(const std::string& path, const std::string& child) {
  std::lock_guard lock(FImpl->FState->FMutex);
  FImpl->FState->FIndexes[JoinRtdbPath(SplitRtdbPath(path))].insert(child);
  FImpl->FState->SaveLocked();
}

// These go straight to the fault table, without taking FState->FMutex.
int TDevCloud::AddFault(const TFault& fault) {
  return FImpl->FState->FFaults.Add(fault);
}
void TDevCloud::ClearFaults() {
  FImpl->FState->FFaults.Clear();
}
// Returns the journal by value, and it stays readable after Stop.
std::vector<TJournalEntry> TDevCloud::Journal() const {
  return FImpl->FState->FFaults.Journal();
}
void TDevCloud::ClearJournal() {
  FImpl->FState->FFaults.ClearJournal();
}

}  // namespace brevanto::devcloud
