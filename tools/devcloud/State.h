#pragma once

// Everything the emulated services remember, guarded by one mutex, persisted to state.json in
// the data folder (content bytes live in files under blobs/ and uploads/).

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "DevCloud.h"
#include "Faults.h"
#include "Rtdb.h"
#include "Util.h"

namespace brevanto::devcloud {

inline constexpr const char* kFolderMime = "application/vnd.google-apps.folder";

struct TRevisionRec {
  std::string FId;
  std::string FMimeType;
  std::string FMd5;
  std::string FOriginalFilename;
  std::string FBlob;  // file name under blobs/
  std::int64_t FSize = 0;
  TMillis FModifiedMs = 0;
  TMillis FSupersededMs = 0;  // when newer content arrived; 0 while head
  bool FKeepForever = false;
};

struct TFileRec {
  std::string FId;
  std::string FOwner;  // lower-case e-mail of the Drive user
  std::string FName;
  std::string FMimeType;
  std::string FDescription;
  std::vector<std::string> FParents;
  bool FTrashed = false;
  bool FStarred = false;
  TMillis FCreatedMs = 0;
  TMillis FModifiedMs = 0;
  TMillis FTrashedMs = 0;
  std::string FOriginalFilename;
  std::int64_t FVersion = 1;
  std::uint64_t FSeq = 0;  // creation order, the default listing order
  nlohmann::json FProperties = nlohmann::json::object();
  nlohmann::json FAppProperties = nlohmann::json::object();
  std::vector<TRevisionRec> FRevisions;  // oldest first; the last one is the head

  [[nodiscard]] bool IsFolder() const { return FMimeType == kFolderMime; }
  [[nodiscard]] const TRevisionRec* Head() const {
    return FRevisions.empty() ? nullptr : &FRevisions.back();
  }
  // Head plus keep-forever revisions: what Drive charges to the quota.
  [[nodiscard]] std::int64_t QuotaBytes() const;
};

struct TDriveUserRec {
  std::string FEmail;  // lower case
  std::string FDisplayName;
  std::string FRootId;
  std::string FPermissionId;
  std::optional<std::int64_t> FLimit;
};

struct TSessionRec {
  std::string FId;
  std::string FOwner;
  std::string FFileId;  // target of a content update; empty for a new file
  nlohmann::json FMetadata = nlohmann::json::object();
  std::string FMimeType;
  std::string FFields;
  bool FHasFields = false;  // `fields` given at open time; it shapes the final answer
  std::string FStaging;     // file name under uploads/
  std::optional<std::int64_t> FTotal;
  std::int64_t FStored = 0;
  TMillis FCreatedMs = 0;
  bool FComplete = false;
  bool FKeepForever = false;
  bool FPretty = true;
  std::string FResultFileId;
  // Not persisted: a chunk in flight, and the running MD5 of the stored bytes.
  bool FBusy = false;
  std::shared_ptr<TMd5> FMd5;
  std::int64_t FHashed = 0;  // bytes fed to FMd5; differs from FStored when it must be redone
};

struct TOAuthClientRec {
  std::string FId;
  std::string FSecret;
};

struct TRefreshRec {
  std::string FToken;
  std::string FEmail;
  std::string FClientId;
  std::string FScope;
  bool FRevoked = false;
};

struct TAccessRec {
  std::string FToken;
  std::string FEmail;
  std::string FClientId;
  TMillis FExpiresMs = 0;
};

struct TCodeRec {
  std::string FCode;
  std::string FEmail;
  std::string FClientId;
  std::string FRedirectUri;
  std::string FChallenge;
  std::string FMethod;
  std::string FScope;
  TMillis FExpiresMs = 0;
  bool FUsed = false;
};

struct TIdentityUserRec {
  std::string FLocalId;
  std::string FEmail;  // lower case
  std::string FPassword;
  std::string FDisplayName;
  bool FDisabled = false;
  TMillis FCreatedMs = 0;
};

struct TIdTokenRec {
  std::string FToken;
  std::string FLocalId;
  std::string FEmail;
  TMillis FExpiresMs = 0;
};

// A program file published for the update tests and the demo.
struct TReleaseRec {
  std::string FName;
  std::string FBlob;  // file name under blobs/
  std::int64_t FSize = 0;
  std::string FSha256;  // lower-case hex
};

// Missing: no token; Malformed: not a token at all; Unknown: well formed but not issued here.
enum class TTokenCheck { Missing, Malformed, Unknown, Expired, Valid };

class TCloudState final {
 public:
  TCloudState(TDevCloudOptions options, TClock& clock);
  ~TCloudState();
  TCloudState(const TCloudState&) = delete;
  TCloudState& operator=(const TCloudState&) = delete;

  const TDevCloudOptions FOptions;
  TClock& FClock;
  TFaultBook FFaults;
  mutable std::mutex FMutex;

  // --- everything below is guarded by FMutex ---
  std::map<std::string, TDriveUserRec> FUsers;  // by lower-case e-mail
  std::map<std::string, TFileRec> FFiles;       // by ID
  std::map<std::string, TSessionRec> FSessions;
  std::map<std::string, TOAuthClientRec> FClients;
  std::map<std::string, TRefreshRec> FRefreshTokens;
  std::map<std::string, TAccessRec> FAccessTokens;
  std::map<std::string, TCodeRec> FCodes;
  std::map<std::string, TIdentityUserRec> FIdentityUsers;  // by lower-case e-mail
  std::map<std::string, TIdTokenRec> FIdTokens;
  // Release files served below /releases, by name.
  std::map<std::string, TReleaseRec> FReleases;
  TRtdbTree FDirectory;
  std::map<std::string, std::set<std::string>> FIndexes;  // path ("/a/b") → indexed children
  std::string FApiKey;
  std::string FDefaultClientId;
  nlohmann::ordered_json FConfig = nlohmann::ordered_json::object();  // extra config.ini keys
  std::uint64_t FNextSeq = 1;
  TPushIdGenerator FPushIds;

  [[nodiscard]] TMillis NowMs() const { return FClock.NowMs(); }
  [[nodiscard]] const std::filesystem::path& BlobDir() const { return FBlobDir; }
  [[nodiscard]] const std::filesystem::path& UploadDir() const { return FUploadDir; }
  [[nodiscard]] std::filesystem::path BlobPath(const std::string& blob) const {
    return FBlobDir / blob;
  }
  [[nodiscard]] std::filesystem::path StagingPath(const std::string& name) const {
    return FUploadDir / name;
  }

  // Persistence (caller holds FMutex). Save is a no-op in memory mode.
  void SaveLocked();
  void ApplySeedLocked(const nlohmann::json& seed);

  // Drive
  TDriveUserRec& EnsureUserLocked(const std::string& email);
  [[nodiscard]] TDriveUserRec* FindUserLocked(const std::string& email);
  [[nodiscard]] TFileRec* FindFileLocked(const std::string& id);
  // The caller's file by ID ("root" = its root folder); nullptr when not its own.
  [[nodiscard]] TFileRec* OwnFileLocked(const std::string& email, const std::string& id);
  [[nodiscard]] std::string NewFileIdLocked() const;
  [[nodiscard]] static std::string NewRevisionId();
  TFileRec& CreateFileLocked(const std::string& email, const std::string& name,
                             const std::string& mimeType, const std::string& parentId);
  // Moves `stagingFile` into blobs/ as the new head revision of `file`.
  void AddRevisionLocked(TFileRec& file, const std::filesystem::path& stagingFile,
                         std::int64_t size, const std::string& md5, const std::string& mimeType,
                         bool keepForever);
  void AddRevisionFromBytesLocked(TFileRec& file, const std::string& content,
                                  const std::string& mimeType);
  // The 30-day and 100-revision rules for revisions that are neither head nor kept forever.
  void PurgeRevisionsLocked(TFileRec& file);
  void DeleteFileLocked(const std::string& id);  // folders take their descendants along
  // Files whose parents include `parentId`, in ID order. A folder listing reads these instead of
  // every file of every user; the index is rebuilt after any change to the files.
  [[nodiscard]] const std::vector<const TFileRec*>& ChildrenLocked(const std::string& parentId);
  // A listing's ordered matches, kept for its next pages while no file changes: the pages of one
  // listing then cost a slice each instead of a filter and a sort each.
  [[nodiscard]] const std::vector<const TFileRec*>* ListingMatchesLocked(
      const std::string& binding) const;
  void KeepListingMatchesLocked(const std::string& binding, std::vector<const TFileRec*> matches);
  void RemoveRevisionBlob(const TRevisionRec& revision);
  struct TUsage {
    std::int64_t FUsage = 0;
    std::int64_t FTrash = 0;
  };
  [[nodiscard]] TUsage UsageLocked(const std::string& email) const;
  // Would storing `extraBytes` more (after removing `freedBytes`) pass the user's limit?
  [[nodiscard]] bool QuotaAllowsLocked(const std::string& email, std::int64_t extraBytes,
                                       std::int64_t freedBytes = 0) const;

  // OAuth
  TOAuthClientRec& EnsureClientLocked(const std::string& id, const std::string& secret);
  TRefreshRec& IssueRefreshTokenLocked(const std::string& email, const std::string& clientId,
                                       const std::string& token = {});
  TAccessRec& IssueAccessTokenLocked(const std::string& email, const std::string& clientId);
  [[nodiscard]] TTokenCheck CheckAccessTokenLocked(const std::string& token,
                                                   std::string* email) const;

  // Release files: stored as a blob, replacing an earlier one of the same name.
  TReleaseRec& PublishReleaseLocked(const std::string& name, const std::string& content);

  // Identity Toolkit
  TIdentityUserRec& EnsureIdentityUserLocked(const std::string& email, const std::string& password,
                                             bool disabled);
  TIdTokenRec& IssueIdTokenLocked(const TIdentityUserRec& user);
  [[nodiscard]] TTokenCheck CheckIdTokenLocked(const std::string& token) const;

 private:
  std::filesystem::path FStateFile;  // empty in memory mode
  std::filesystem::path FTempRoot;   // private folder of memory mode
  std::filesystem::path FBlobDir;
  std::filesystem::path FUploadDir;

  // Every change to FFiles bumps FFilesGeneration; the children index is valid for one value.
  std::uint64_t FFilesGeneration = 1;
  std::uint64_t FChildrenGeneration = 0;
  std::unordered_map<std::string, std::vector<const TFileRec*>> FChildren;

  struct TListingMatches {
    std::string FBinding;
    std::uint64_t FGeneration = 0;
    std::vector<const TFileRec*> FMatches;
  };
  // The newest few listings, newest last; a few clients may page through listings at once.
  std::vector<TListingMatches> FListings;

  void FilesChangedLocked() { ++FFilesGeneration; }
  void LoadLocked(const nlohmann::json& state);
  [[nodiscard]] nlohmann::json ToJsonLocked() const;
  void SeedDriveUserLocked(const nlohmann::json& user);
};

[[nodiscard]] std::string JwtSegment(const nlohmann::json& part);

}  // namespace brevanto::devcloud
