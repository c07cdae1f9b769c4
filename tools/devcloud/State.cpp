#include "State.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace brevanto::devcloud {

namespace {

constexpr const char* kDefaultApiKey = "AIzaSyDevCloudLocalEmulatorKey000000000";  // 39 characters
constexpr const char* kDefaultClientId =
    "100000000001-devcloudlocalemulator00000000000.apps.googleusercontent.com";
constexpr const char* kDefaultClientSecret = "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";
constexpr const char* kDriveScope = "https://www.googleapis.com/auth/drive.file";
constexpr int kStateVersion = 1;

constexpr TMillis kDayMs = 24LL * 3600 * 1000;
constexpr TMillis kRevisionRetentionMs = 30 * kDayMs;  // old revisions live about 30 days
constexpr std::size_t kMaxPurgeableRevisions = 100;
constexpr TMillis kTokenPruneAfterMs = kDayMs;

}  // namespace

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(TRevisionRec, FId, FMimeType, FMd5,
                                                FOriginalFilename, FBlob, FSize, FModifiedMs,
                                                FSupersededMs, FKeepForever)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(TFileRec, FId, FOwner, FName, FMimeType,
                                                FDescription, FParents, FTrashed, FStarred,
                                                FCreatedMs, FModifiedMs, FTrashedMs,
                                                FOriginalFilename, FVersion, FSeq, FProperties,
                                                FAppProperties, FRevisions)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(TOAuthClientRec, FId, FSecret)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(TRefreshRec, FToken, FEmail, FClientId, FScope,
                                                FRevoked)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(TAccessRec, FToken, FEmail, FClientId, FExpiresMs)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(TCodeRec, FCode, FEmail, FClientId, FRedirectUri,
                                                FChallenge, FMethod, FScope, FExpiresMs, FUsed)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(TIdentityUserRec, FLocalId, FEmail, FPassword,
                                                FDisplayName, FDisabled, FCreatedMs)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(TIdTokenRec, FToken, FLocalId, FEmail, FExpiresMs)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(TReleaseRec, FName, FBlob, FSize, FSha256)

void to_json(nlohmann::json& out, const TDriveUserRec& user) {
  out = {{"FEmail", user.FEmail},
         {"FDisplayName", user.FDisplayName},
         {"FRootId", user.FRootId},
         {"FPermissionId", user.FPermissionId},
         {"FLimit", user.FLimit ? nlohmann::json(*user.FLimit) : nlohmann::json()}};
}

void from_json(const nlohmann::json& in, TDriveUserRec& user) {
  user.FEmail = in.value("FEmail", std::string());
  user.FDisplayName = in.value("FDisplayName", std::string());
  user.FRootId = in.value("FRootId", std::string());
  user.FPermissionId = in.value("FPermissionId", std::string());
  user.FLimit.reset();
  if (in.contains("FLimit") && in.at("FLimit").is_number()) {
    user.FLimit = in.at("FLimit").get<std::int64_t>();
  }
}

void to_json(nlohmann::json& out, const TSessionRec& session) {
  out = {{"FId", session.FId},
         {"FOwner", session.FOwner},
         {"FFileId", session.FFileId},
         {"FMetadata", session.FMetadata},
         {"FMimeType", session.FMimeType},
         {"FFields", session.FFields},
         {"FHasFields", session.FHasFields},
         {"FStaging", session.FStaging},
         {"FTotal", session.FTotal ? nlohmann::json(*session.FTotal) : nlohmann::json()},
         {"FStored", session.FStored},
         {"FCreatedMs", session.FCreatedMs},
         {"FComplete", session.FComplete},
         {"FKeepForever", session.FKeepForever},
         {"FPretty", session.FPretty},
         {"FResultFileId", session.FResultFileId}};
}

void from_json(const nlohmann::json& in, TSessionRec& session) {
  session.FId = in.value("FId", std::string());
  session.FOwner = in.value("FOwner", std::string());
  session.FFileId = in.value("FFileId", std::string());
  session.FMetadata = in.value("FMetadata", nlohmann::json::object());
  session.FMimeType = in.value("FMimeType", std::string());
  session.FFields = in.value("FFields", std::string());
  session.FHasFields = in.value("FHasFields", false);
  session.FStaging = in.value("FStaging", std::string());
  session.FTotal.reset();
  if (in.contains("FTotal") && in.at("FTotal").is_number()) {
    session.FTotal = in.at("FTotal").get<std::int64_t>();
  }
  session.FStored = in.value("FStored", std::int64_t{0});
  session.FCreatedMs = in.value("FCreatedMs", TMillis{0});
  session.FComplete = in.value("FComplete", false);
  session.FKeepForever = in.value("FKeepForever", false);
  session.FPretty = in.value("FPretty", true);
  session.FResultFileId = in.value("FResultFileId", std::string());
  session.FHashed = -1;  // the running MD5 is not kept; it is redone from the staging file
}

std::int64_t TFileRec::QuotaBytes() const {
  std::int64_t total = 0;
  for (std::size_t i = 0; i < FRevisions.size(); ++i) {
    if (i + 1 == FRevisions.size() || FRevisions[i].FKeepForever) total += FRevisions[i].FSize;
  }
  return total;
}

std::string JwtSegment(const nlohmann::json& part) {
  return Base64UrlEncode(part.dump());
}

TCloudState::TCloudState(TDevCloudOptions options, TClock& clock)
    : FOptions(std::move(options)), FClock(clock) {
  namespace fs = std::filesystem;
  fs::path root;
  if (FOptions.FDataDir.empty()) {
    FTempRoot = fs::temp_directory_path() / ("brevanto-devcloud-" + RandomAlnum(12));
    root = FTempRoot;
  } else {
    root = FOptions.FDataDir;
    FStateFile = root / "state.json";
  }
  FBlobDir = root / "blobs";
  FUploadDir = root / "uploads";
  fs::create_directories(FBlobDir);
  fs::create_directories(FUploadDir);

  FApiKey = kDefaultApiKey;
  FDefaultClientId = kDefaultClientId;
  std::lock_guard lock(FMutex);
  if (!FStateFile.empty() && fs::exists(FStateFile)) {
    const auto text = ReadWholeFile(FStateFile);
    auto parsed = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
    if (!text || parsed.is_discarded() || !parsed.is_object()) {
      throw std::runtime_error("devcloud: cannot read " + FStateFile.string());
    }
    LoadLocked(parsed);
  } else {
    EnsureClientLocked(kDefaultClientId, kDefaultClientSecret);
    if (!FOptions.FSeedFile.empty()) {
      const auto text = ReadWholeFile(FOptions.FSeedFile);
      if (!text) throw std::runtime_error("devcloud: cannot read " + FOptions.FSeedFile.string());
      auto seed = nlohmann::json::parse(*text, nullptr, false);
      if (seed.is_discarded()) {
        throw std::runtime_error("devcloud: seed is not JSON: " + FOptions.FSeedFile.string());
      }
      ApplySeedLocked(seed);
    }
    if (!FOptions.FSeedJson.empty()) {
      auto seed = nlohmann::json::parse(FOptions.FSeedJson, nullptr, false);
      if (seed.is_discarded()) throw std::runtime_error("devcloud: seed text is not JSON");
      ApplySeedLocked(seed);
    }
    SaveLocked();
  }
}

TCloudState::~TCloudState() {
  if (!FTempRoot.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(FTempRoot, ec);
  }
}

void TCloudState::SaveLocked() {
  // Every route that changes a file saves afterwards, so this is where the index learns of it.
  FilesChangedLocked();
  if (FStateFile.empty()) return;
  WriteFileAtomic(FStateFile, ToJsonLocked().dump(1));
}

nlohmann::json TCloudState::ToJsonLocked() const {
  nlohmann::json out;
  out["version"] = kStateVersion;
  out["apiKey"] = FApiKey;
  out["defaultClientId"] = FDefaultClientId;
  out["config"] = nlohmann::json::parse(FConfig.dump());
  out["nextSeq"] = FNextSeq;
  auto values = [](const auto& map) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [key, value] : map) list.push_back(value);
    return list;
  };
  out["driveUsers"] = values(FUsers);
  out["files"] = values(FFiles);
  out["sessions"] = values(FSessions);
  out["clients"] = values(FClients);
  out["refreshTokens"] = values(FRefreshTokens);
  out["accessTokens"] = values(FAccessTokens);
  out["codes"] = values(FCodes);
  out["identityUsers"] = values(FIdentityUsers);
  out["idTokens"] = values(FIdTokens);
  out["releases"] = values(FReleases);
  out["directory"] = FDirectory.Root();
  out["indexes"] = FIndexes;
  return out;
}

void TCloudState::LoadLocked(const nlohmann::json& state) {
  if (state.value("version", 0) != kStateVersion) {
    throw std::runtime_error("devcloud: unknown state version in " + FStateFile.string());
  }
  FApiKey = state.value("apiKey", std::string(kDefaultApiKey));
  FDefaultClientId = state.value("defaultClientId", std::string(kDefaultClientId));
  FConfig = nlohmann::ordered_json::parse(state.value("config", nlohmann::json::object()).dump());
  FNextSeq = state.value("nextSeq", std::uint64_t{1});
  auto load = [&](const char* key, auto& map, auto keyOf) {
    using TValue = typename std::remove_reference_t<decltype(map)>::mapped_type;
    for (const auto& item : state.value(key, nlohmann::json::array())) {
      TValue value = item.template get<TValue>();
      map[keyOf(value)] = std::move(value);
    }
  };
  load("driveUsers", FUsers, [](const TDriveUserRec& v) { return v.FEmail; });
  load("files", FFiles, [](const TFileRec& v) { return v.FId; });
  load("sessions", FSessions, [](const TSessionRec& v) { return v.FId; });
  load("clients", FClients, [](const TOAuthClientRec& v) { return v.FId; });
  load("refreshTokens", FRefreshTokens, [](const TRefreshRec& v) { return v.FToken; });
  load("accessTokens", FAccessTokens, [](const TAccessRec& v) { return v.FToken; });
  load("codes", FCodes, [](const TCodeRec& v) { return v.FCode; });
  load("identityUsers", FIdentityUsers, [](const TIdentityUserRec& v) { return v.FEmail; });
  load("idTokens", FIdTokens, [](const TIdTokenRec& v) { return v.FToken; });
  load("releases", FReleases, [](const TReleaseRec& v) { return v.FName; });
  FDirectory.ReplaceRoot(state.value("directory", nlohmann::json()));
  FIndexes = state.value("indexes", std::map<std::string, std::set<std::string>>());
}

// --- seed -----------------------------------------------------------------------------------

namespace {

std::optional<std::int64_t> ReadOptionalInt64(const nlohmann::json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_string()) return std::stoll(value.get<std::string>());
  return std::nullopt;
}

}  // namespace

void TCloudState::SeedDriveUserLocked(const nlohmann::json& seedUser) {
  const std::string email = seedUser.at("email").get<std::string>();
  TDriveUserRec& user = EnsureUserLocked(email);
  if (seedUser.contains("displayName")) user.FDisplayName = seedUser["displayName"];
  if (seedUser.contains("storageLimit")) user.FLimit = ReadOptionalInt64(seedUser["storageLimit"]);
  const std::string clientId = seedUser.value("clientId", FDefaultClientId);
  for (const auto& token : seedUser.value("refreshTokens", nlohmann::json::array())) {
    IssueRefreshTokenLocked(user.FEmail, clientId, token.get<std::string>());
  }
  for (const auto& token : seedUser.value("accessTokens", nlohmann::json::array())) {
    TAccessRec access{token.get<std::string>(), user.FEmail, clientId,
                      NowMs() + FOptions.FAccessTokenLifetime.count() * 1000};
    FAccessTokens[access.FToken] = access;
  }
  const std::string rootId = user.FRootId;
  for (const auto& seedFile : seedUser.value("files", nlohmann::json::array())) {
    std::string path = seedFile.at("path").get<std::string>();
    bool folder = seedFile.value("folder", false);
    if (!path.empty() && path.back() == '/') {
      folder = true;
      path.pop_back();
    }
    std::vector<std::string> segments;
    for (std::size_t start = 0; start <= path.size();) {
      const auto slash = path.find('/', start);
      const auto segment =
          path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      if (!segment.empty()) segments.push_back(segment);
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    if (segments.empty()) continue;
    std::string parent = rootId;
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
      std::string found;
      for (const auto& [id, file] : FFiles) {
        if (file.IsFolder() && file.FName == segments[i] && !file.FParents.empty() &&
            file.FParents.front() == parent && !file.FTrashed) {
          found = id;
          break;
        }
      }
      if (found.empty())
        found = CreateFileLocked(user.FEmail, segments[i], kFolderMime, parent).FId;
      parent = found;
    }
    const std::string mime =
        folder ? std::string(kFolderMime)
               : seedFile.value("mimeType", std::string("application/octet-stream"));
    std::string fileId = CreateFileLocked(user.FEmail, segments.back(), mime, parent).FId;
    if (seedFile.contains("id")) {
      auto node = FFiles.extract(fileId);
      fileId = seedFile["id"].get<std::string>();
      node.key() = fileId;
      node.mapped().FId = fileId;
      FFiles.insert(std::move(node));
    }
    TFileRec& created = FFiles.at(fileId);
    if (!folder) {
      std::vector<std::string> contents;
      if (seedFile.contains("contentBase64")) {
        contents.push_back(Base64Decode(seedFile["contentBase64"].get<std::string>()).value_or(""));
      } else if (seedFile.contains("content") && seedFile["content"].is_array()) {
        for (const auto& c : seedFile["content"]) contents.push_back(c.get<std::string>());
      } else {
        contents.push_back(seedFile.value("content", std::string()));
      }
      for (const auto& content : contents) AddRevisionFromBytesLocked(created, content, mime);
    }
    if (seedFile.contains("modifiedTime")) {
      if (const auto ms = ParseRfc3339(seedFile["modifiedTime"].get<std::string>())) {
        created.FModifiedMs = *ms;
        if (!created.FRevisions.empty()) created.FRevisions.back().FModifiedMs = *ms;
      }
    }
  }
}

void TCloudState::ApplySeedLocked(const nlohmann::json& seed) {
  FilesChangedLocked();
  if (!seed.is_object()) throw std::runtime_error("devcloud: a seed is a JSON object");
  if (seed.contains("oauth")) {
    for (const auto& client : seed["oauth"].value("clients", nlohmann::json::array())) {
      EnsureClientLocked(client.at("clientId").get<std::string>(),
                         client.at("clientSecret").get<std::string>());
    }
  }
  if (seed.contains("identity")) {
    const auto& identity = seed["identity"];
    if (identity.contains("apiKey")) FApiKey = identity["apiKey"].get<std::string>();
    for (const auto& user : identity.value("users", nlohmann::json::array())) {
      auto& rec = EnsureIdentityUserLocked(user.at("email").get<std::string>(),
                                           user.at("password").get<std::string>(),
                                           user.value("disabled", false));
      if (user.contains("localId")) rec.FLocalId = user["localId"].get<std::string>();
      if (user.contains("displayName")) rec.FDisplayName = user["displayName"].get<std::string>();
    }
  }
  if (seed.contains("drive")) {
    for (const auto& user : seed["drive"].value("users", nlohmann::json::array())) {
      SeedDriveUserLocked(user);
    }
  }
  if (seed.contains("directory")) {
    const auto& directory = seed["directory"];
    if (directory.is_object()) {
      for (const auto& [key, value] : directory.items()) {
        FDirectory.Set(SplitRtdbPath(key), NormalizeRtdbValue(value, NowMs()));
      }
    }
  }
  if (seed.contains("directoryIndexes")) {
    for (const auto& [path, children] : seed["directoryIndexes"].items()) {
      for (const auto& child : children) {
        FIndexes[JoinRtdbPath(SplitRtdbPath(path))].insert(child.get<std::string>());
      }
    }
  }
  if (seed.contains("releases")) {
    // [{"name": "...", "path": "/abs/file"} or {"name": "...", "contentBase64": "..."}]
    for (const auto& release : seed["releases"]) {
      const auto name = release.at("name").get<std::string>();
      if (release.contains("path")) {
        const auto content = ReadWholeFile(release["path"].get<std::string>());
        if (!content) throw std::runtime_error("devcloud: cannot read release file for " + name);
        PublishReleaseLocked(name, *content);
      } else {
        const auto content = Base64Decode(release.at("contentBase64").get<std::string>());
        if (!content) throw std::runtime_error("devcloud: release " + name + " is not Base64");
        PublishReleaseLocked(name, *content);
      }
    }
  }
  if (seed.contains("config")) {
    for (const auto& [section, keys] : seed["config"].items()) {
      for (const auto& [key, value] : keys.items()) {
        FConfig[section][key] = value.is_string() ? value.get<std::string>() : value.dump();
      }
    }
  }
}

// --- Drive ----------------------------------------------------------------------------------

TDriveUserRec& TCloudState::EnsureUserLocked(const std::string& email) {
  const std::string key = AsciiLower(Trim(email));
  auto it = FUsers.find(key);
  if (it != FUsers.end()) return it->second;
  TDriveUserRec user;
  user.FEmail = key;
  user.FDisplayName = key.substr(0, key.find('@'));
  user.FPermissionId = RandomToken(20, "0123456789");
  user.FRootId = "0A" + RandomUrlSafe(17);
  TFileRec root;
  root.FId = user.FRootId;
  root.FOwner = key;
  root.FName = "My Drive";
  root.FMimeType = kFolderMime;
  root.FCreatedMs = root.FModifiedMs = NowMs();
  root.FSeq = FNextSeq++;
  FFiles[root.FId] = root;
  return FUsers[key] = user;
}

TDriveUserRec* TCloudState::FindUserLocked(const std::string& email) {
  const auto it = FUsers.find(AsciiLower(Trim(email)));
  return it == FUsers.end() ? nullptr : &it->second;
}

TFileRec* TCloudState::FindFileLocked(const std::string& id) {
  const auto it = FFiles.find(id);
  return it == FFiles.end() ? nullptr : &it->second;
}

TFileRec* TCloudState::OwnFileLocked(const std::string& email, const std::string& id) {
  std::string realId = id;
  if (id == "root") {
    const auto* user = FindUserLocked(email);
    if (user == nullptr) return nullptr;
    realId = user->FRootId;
  }
  auto* file = FindFileLocked(realId);
  if (file == nullptr || file->FOwner != AsciiLower(email)) return nullptr;
  return file;
}

std::string TCloudState::NewFileIdLocked() const {
  for (;;) {
    std::string id = "1" + RandomUrlSafe(32);  // Drive IDs: 33 characters of base64url
    if (!FFiles.count(id)) return id;
  }
}

std::string TCloudState::NewRevisionId() {
  return "0B" + RandomUrlSafe(48);
}

TFileRec& TCloudState::CreateFileLocked(const std::string& email, const std::string& name,
                                        const std::string& mimeType, const std::string& parentId) {
  TFileRec file;
  file.FId = NewFileIdLocked();
  file.FOwner = AsciiLower(email);
  file.FName = name;
  file.FMimeType = mimeType;
  file.FParents = {parentId};
  file.FCreatedMs = file.FModifiedMs = NowMs();
  file.FSeq = FNextSeq++;
  const std::string id = file.FId;
  FilesChangedLocked();
  return FFiles[id] = std::move(file);
}

void TCloudState::AddRevisionLocked(TFileRec& file, const std::filesystem::path& stagingFile,
                                    std::int64_t size, const std::string& md5,
                                    const std::string& mimeType, bool keepForever) {
  const TMillis now = NowMs();
  TRevisionRec revision;
  revision.FId = NewRevisionId();
  revision.FBlob = revision.FId;
  revision.FMimeType = mimeType;
  revision.FMd5 = md5;
  revision.FSize = size;
  revision.FModifiedMs = now;
  revision.FKeepForever = keepForever;
  revision.FOriginalFilename = file.FName;
  std::filesystem::rename(stagingFile, BlobPath(revision.FBlob));
  if (!file.FRevisions.empty()) file.FRevisions.back().FSupersededMs = now;
  file.FRevisions.push_back(std::move(revision));
  file.FModifiedMs = now;
  file.FOriginalFilename = file.FName;
  ++file.FVersion;
  PurgeRevisionsLocked(file);
}

void TCloudState::AddRevisionFromBytesLocked(TFileRec& file, const std::string& content,
                                             const std::string& mimeType) {
  const auto staging = StagingPath("put-" + RandomAlnum(16));
  {
    std::ofstream out(staging, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("devcloud: cannot write " + staging.string());
  }
  AddRevisionLocked(file, staging, static_cast<std::int64_t>(content.size()), Md5Hex(content),
                    mimeType, false);
}

TReleaseRec& TCloudState::PublishReleaseLocked(const std::string& name,
                                               const std::string& content) {
  const bool nameOk =
      !name.empty() && name.size() <= 200 && name.front() != '.' &&
      name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") ==
          std::string::npos;
  if (!nameOk) throw std::invalid_argument("devcloud: a release name is [A-Za-z0-9._-]+: " + name);
  TReleaseRec release;
  release.FName = name;
  release.FBlob = "release-" + RandomAlnum(24);
  release.FSize = static_cast<std::int64_t>(content.size());
  release.FSha256 = HexLower(Sha256(content));
  WriteFileAtomic(BlobPath(release.FBlob), content);
  const auto old = FReleases.find(name);
  if (old != FReleases.end()) {
    std::error_code ignored;
    std::filesystem::remove(BlobPath(old->second.FBlob), ignored);
  }
  return FReleases[name] = std::move(release);
}

void TCloudState::RemoveRevisionBlob(const TRevisionRec& revision) {
  std::error_code ec;
  std::filesystem::remove(BlobPath(revision.FBlob), ec);
}

void TCloudState::PurgeRevisionsLocked(TFileRec& file) {
  if (file.FRevisions.size() < 2) return;
  const TMillis now = NowMs();
  std::vector<TRevisionRec> kept;
  std::size_t purgeable = 0;
  for (std::size_t i = 0; i < file.FRevisions.size(); ++i) {
    auto& revision = file.FRevisions[i];
    const bool head = i + 1 == file.FRevisions.size();
    if (!head && !revision.FKeepForever && revision.FSupersededMs > 0 &&
        now - revision.FSupersededMs >= kRevisionRetentionMs) {
      RemoveRevisionBlob(revision);
      continue;
    }
    if (!head && !revision.FKeepForever) ++purgeable;
    kept.push_back(std::move(revision));
  }
  // Over 100 purgeable revisions: the oldest ones go first.
  for (auto it = kept.begin(); purgeable > kMaxPurgeableRevisions && it + 1 != kept.end();) {
    if (!it->FKeepForever) {
      RemoveRevisionBlob(*it);
      it = kept.erase(it);
      --purgeable;
    } else {
      ++it;
    }
  }
  file.FRevisions = std::move(kept);
}

void TCloudState::DeleteFileLocked(const std::string& id) {
  FilesChangedLocked();
  std::vector<std::string> doomed{id};
  for (std::size_t i = 0; i < doomed.size(); ++i) {
    for (const auto& [childId, child] : FFiles) {
      if (std::find(child.FParents.begin(), child.FParents.end(), doomed[i]) !=
          child.FParents.end()) {
        doomed.push_back(childId);
      }
    }
  }
  for (const auto& doomedId : doomed) {
    const auto it = FFiles.find(doomedId);
    if (it == FFiles.end()) continue;
    for (const auto& revision : it->second.FRevisions) RemoveRevisionBlob(revision);
    FFiles.erase(it);
  }
}

const std::vector<const TFileRec*>& TCloudState::ChildrenLocked(const std::string& parentId) {
  if (FChildrenGeneration != FFilesGeneration) {
    FChildren.clear();
    for (const auto& [id, file] : FFiles)
      for (const auto& parent : file.FParents) FChildren[parent].push_back(&file);
    FChildrenGeneration = FFilesGeneration;
  }
  static const std::vector<const TFileRec*> kNone;
  const auto it = FChildren.find(parentId);
  return it == FChildren.end() ? kNone : it->second;
}

const std::vector<const TFileRec*>* TCloudState::ListingMatchesLocked(
    const std::string& binding) const {
  for (const auto& listing : FListings)
    if (listing.FGeneration == FFilesGeneration && listing.FBinding == binding)
      return &listing.FMatches;
  return nullptr;
}

void TCloudState::KeepListingMatchesLocked(const std::string& binding,
                                           std::vector<const TFileRec*> matches) {
  constexpr std::size_t kKept = 8;
  std::erase_if(FListings, [&](const TListingMatches& listing) {
    return listing.FGeneration != FFilesGeneration || listing.FBinding == binding;
  });
  if (FListings.size() >= kKept) FListings.erase(FListings.begin());
  FListings.push_back({binding, FFilesGeneration, std::move(matches)});
}

TCloudState::TUsage TCloudState::UsageLocked(const std::string& email) const {
  TUsage usage;
  const std::string owner = AsciiLower(email);
  for (const auto& [id, file] : FFiles) {
    if (file.FOwner != owner) continue;
    const auto bytes = file.QuotaBytes();
    usage.FUsage += bytes;
    if (file.FTrashed) usage.FTrash += bytes;
  }
  return usage;
}

bool TCloudState::QuotaAllowsLocked(const std::string& email, std::int64_t extraBytes,
                                    std::int64_t freedBytes) const {
  const auto it = FUsers.find(AsciiLower(email));
  if (it == FUsers.end() || !it->second.FLimit) return true;
  return UsageLocked(email).FUsage - freedBytes + extraBytes <= *it->second.FLimit;
}

// --- OAuth ----------------------------------------------------------------------------------

TOAuthClientRec& TCloudState::EnsureClientLocked(const std::string& id, const std::string& secret) {
  auto& client = FClients[id];
  client.FId = id;
  client.FSecret = secret;
  return client;
}

TRefreshRec& TCloudState::IssueRefreshTokenLocked(const std::string& email,
                                                  const std::string& clientId,
                                                  const std::string& token) {
  TRefreshRec rec;
  rec.FToken = token.empty() ? "1//0devcloud" + RandomUrlSafe(64) : token;
  rec.FEmail = AsciiLower(email);
  rec.FClientId = clientId.empty() ? FDefaultClientId : clientId;
  rec.FScope = kDriveScope;
  const std::string key = rec.FToken;
  return FRefreshTokens[key] = std::move(rec);
}

TAccessRec& TCloudState::IssueAccessTokenLocked(const std::string& email,
                                                const std::string& clientId) {
  const TMillis now = NowMs();
  for (auto it = FAccessTokens.begin(); it != FAccessTokens.end();) {
    it = now - it->second.FExpiresMs > kTokenPruneAfterMs ? FAccessTokens.erase(it) : ++it;
  }
  TAccessRec rec;
  rec.FToken = "ya29.devcloud-" + RandomUrlSafe(96);
  rec.FEmail = AsciiLower(email);
  rec.FClientId = clientId.empty() ? FDefaultClientId : clientId;
  rec.FExpiresMs = now + FOptions.FAccessTokenLifetime.count() * 1000;
  const std::string key = rec.FToken;
  return FAccessTokens[key] = std::move(rec);
}

TTokenCheck TCloudState::CheckAccessTokenLocked(const std::string& token,
                                                std::string* email) const {
  if (token.empty()) return TTokenCheck::Missing;
  const auto it = FAccessTokens.find(token);
  if (it == FAccessTokens.end()) return TTokenCheck::Unknown;
  if (NowMs() >= it->second.FExpiresMs) return TTokenCheck::Expired;
  if (email != nullptr) *email = it->second.FEmail;
  return TTokenCheck::Valid;
}

// --- Identity Toolkit -----------------------------------------------------------------------

TIdentityUserRec& TCloudState::EnsureIdentityUserLocked(const std::string& email,
                                                        const std::string& password,
                                                        bool disabled) {
  const std::string key = AsciiLower(Trim(email));
  auto& user = FIdentityUsers[key];
  if (user.FLocalId.empty()) {
    user.FLocalId = RandomAlnum(28);
    user.FCreatedMs = NowMs();
  }
  user.FEmail = key;
  user.FPassword = password;
  user.FDisabled = disabled;
  return user;
}

TIdTokenRec& TCloudState::IssueIdTokenLocked(const TIdentityUserRec& user) {
  const TMillis now = NowMs();
  for (auto it = FIdTokens.begin(); it != FIdTokens.end();) {
    it = now - it->second.FExpiresMs > kTokenPruneAfterMs ? FIdTokens.erase(it) : ++it;
  }
  const auto lifetime = FOptions.FIdTokenLifetime.count();
  const auto iat = now / 1000;
  // Signed with "none", as Firebase's own emulator does; only tokens issued here are accepted.
  const nlohmann::json header = {{"alg", "none"}, {"typ", "JWT"}};
  nlohmann::json payload = {
      {"iss", "https://securetoken.google.com/devcloud"},
      {"aud", "devcloud"},
      {"auth_time", iat},
      {"user_id", user.FLocalId},
      {"sub", user.FLocalId},
      {"iat", iat},
      {"exp", iat + lifetime},
      {"email", user.FEmail},
      {"email_verified", false},
      {"firebase", {{"identities", {{"email", {user.FEmail}}}}, {"sign_in_provider", "password"}}},
      {"devcloud_nonce", RandomAlnum(12)}};
  TIdTokenRec rec;
  rec.FToken = JwtSegment(header) + "." + JwtSegment(payload) + ".";
  rec.FLocalId = user.FLocalId;
  rec.FEmail = user.FEmail;
  rec.FExpiresMs = now + lifetime * 1000;
  const std::string key = rec.FToken;
  return FIdTokens[key] = std::move(rec);
}

TTokenCheck TCloudState::CheckIdTokenLocked(const std::string& token) const {
  if (token.empty()) return TTokenCheck::Missing;
  const auto it = FIdTokens.find(token);
  if (it != FIdTokens.end()) {
    return NowMs() >= it->second.FExpiresMs ? TTokenCheck::Expired : TTokenCheck::Valid;
  }
  // Well formed: three dot-separated parts whose first decodes to a JSON object.
  const auto dot = token.find('.');
  if (dot == std::string::npos || token.find('.', dot + 1) == std::string::npos) {
    return TTokenCheck::Malformed;
  }
  const auto header = Base64UrlDecode(token.substr(0, dot));
  if (!header) return TTokenCheck::Malformed;
  const auto parsed = nlohmann::json::parse(*header, nullptr, false);
  return parsed.is_object() ? TTokenCheck::Unknown : TTokenCheck::Malformed;
}

}  // namespace brevanto::devcloud
