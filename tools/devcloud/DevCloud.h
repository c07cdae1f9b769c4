#pragma once

// Local emulator of the cloud services the product talks to: Google's OAuth token endpoint,
// Drive v3 (metadata, uploads, revisions), Firebase Identity Toolkit and the Realtime Database
// REST interface. One HTTP server on 127.0.0.1 with one path prefix per service, so each base
// address the product reads from config.ini points at its own prefix.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brevanto::devcloud {

// Where the control API (faults, journal, instances) hangs below the base address.
inline constexpr std::string_view kControlPath = "/_control";

// What the resumable upload does with a non-final chunk whose length is not a multiple of
// 256 KiB: refuse it with 400, or keep the largest 256 KiB multiple and report that in Range.
enum class TChunkRule { Reject, KeepAligned };

// Security rules of the emulated database.
enum class TDirectoryRules { Open, AuthRequired, DenyAll };

struct TDevCloudOptions {
  // Folder holding the state (state.json, blobs/, uploads/); it survives restarts.
  // Empty: state in memory, content in a private temporary folder removed on destruction.
  std::filesystem::path FDataDir;
  // Applied only when the data folder holds no state yet (always in memory mode).
  std::filesystem::path FSeedFile;
  std::string FSeedJson;

  std::chrono::seconds FAccessTokenLifetime{3599};             // Google answers expires_in 3599
  std::chrono::seconds FIdTokenLifetime{3600};                 // Identity Toolkit answers "3600"
  std::chrono::seconds FUploadSessionLifetime{7 * 24 * 3600};  // "about one week"
  std::chrono::seconds FAuthCodeLifetime{600};

  bool FPrettyPrint = true;                  // Google's default; ?prettyPrint=false turns it off
  bool FNameMatchIgnoreCase = true;          // q: name = '...' folds ASCII case like Drive
  bool FEmailEnumerationProtection = false;  // on: INVALID_LOGIN_CREDENTIALS
  int FResumableFinalStatus = 200;           // 200 or 201 for the last chunk
  TChunkRule FChunkRule = TChunkRule::Reject;
  TDirectoryRules FDirectoryRules = TDirectoryRules::AuthRequired;
  bool FDirectoryRequireIndex = true;  // orderBy on a child needs an .indexOn entry
  int FMaxPageSize = 1000;             // lower it to see paging with a handful of files
  int FThreads = 8;                    // worker threads of the HTTP server

  // Used by latency faults; the default sleeps for real. Tests pass a recorder.
  std::function<void(std::chrono::milliseconds)> FSleeper;
};

enum class TFaultKind {
  Respond,  // answer FStatus with FBody (or the service's own error body for FStatus/FReason)
  DropConnection,  // handle the request, then close the connection after FDropAfterBytes of body
  Latency,         // wait FLatency, then handle the request normally
  PartialChunk,    // resumable chunk: keep only FKeepBytes of it and answer 308 with that Range
  ExpireSession,   // resumable chunk or status query: the session has expired (404)
  RejectToken,     // treat the request's token as invalid (Drive 401, database 401, OAuth
                   // invalid_grant)
  ShortPage,       // Drive file or revision list: a page of at most FPageEntries entries (0: an
                   // empty page) that still carries a nextPageToken to the rest
  CorruptContent,  // Drive upload that finishes with this request: the stored bytes get one byte
                   // flipped (md5Checksum and size describe what was stored, as Drive's would)
};

struct TFault {
  TFaultKind FKind = TFaultKind::Respond;
  std::string FMethod;         // empty: any method
  std::string FPath = "*";     // glob over the request path: '*' any run, '?' one character
  std::string FQueryContains;  // optional text the raw query must contain
  int FCount = 1;              // how many matching requests it affects
  int FSkip = 0;               // matching requests to let through first
  int FStatus = 503;
  std::string FBody;
  std::string FReason;  // Drive reason, database text, Identity message or OAuth error code
  std::vector<std::pair<std::string, std::string>> FHeaders;
  std::chrono::milliseconds FLatency{0};
  std::int64_t FDropAfterBytes = 0;
  std::int64_t FKeepBytes = 0;
  int FPageEntries = 0;
};

struct TJournalEntry {
  std::string FMethod;
  std::string FPath;  // full path, prefix included, percent-escapes decoded
  // The path exactly as the client sent it (escapes kept): what a test of URL encoding reads.
  std::string FRawPath;
  std::string FQuery;  // raw query text without '?'
  std::vector<std::pair<std::string, std::string>> FHeaders;
  std::uint64_t FBodySize = 0;
  int FStatus = 0;
  std::string FFault;  // kind of the fault applied, empty when none
  std::int64_t FTimeMs = 0;

  // Value of the first header with this name (ASCII case ignored), empty when absent.
  [[nodiscard]] std::string Header(const std::string& name) const;
};

struct TDriveTokens {
  std::string FRefreshToken;
  std::string FAccessToken;
};

struct TDriveFileView {
  std::string FId;
  std::string FName;
  std::string FMimeType;
  std::vector<std::string> FParents;
  std::int64_t FSize = 0;
  std::string FMd5;  // empty for folders
  bool FTrashed = false;
  std::string FModifiedTime;  // RFC 3339 UTC with milliseconds
  std::string FHeadRevisionId;
  std::vector<std::string> FRevisionIds;  // oldest first
  std::vector<bool> FKeepForever;         // parallel to FRevisionIds
};

class TDevCloud final {
 public:
  using TTimePoint = std::chrono::system_clock::time_point;

  explicit TDevCloud(TDevCloudOptions options = {});
  ~TDevCloud();
  TDevCloud(const TDevCloud&) = delete;
  TDevCloud& operator=(const TDevCloud&) = delete;

  // Listens on 127.0.0.1; port 0 picks a free one (read it back with Port()).
  // Throws std::runtime_error when the port cannot be bound or the state cannot be loaded.
  void Start(int port = 0);
  void Stop();
  [[nodiscard]] bool Running() const;
  [[nodiscard]] int Port() const;

  // Base addresses, without a trailing '/' except the database's (an instance address ends in '/').
  [[nodiscard]] std::string BaseUrl() const;       // http://127.0.0.1:P
  [[nodiscard]] std::string OAuthUrl() const;      // .../oauth     (+ /token)
  [[nodiscard]] std::string GoogleApiUrl() const;  // .../google    (+ /drive/v3, /upload/drive/v3)
  [[nodiscard]] std::string IdentityToolkitUrl() const;  // .../identity  (+ /v1/accounts:...)
  [[nodiscard]] std::string DirectoryUrl() const;        // .../rtdb/     (+ <path>.json)
  [[nodiscard]] std::string ControlUrl() const;          // .../_control
  // Address of a published release file: .../releases/<name> (404 until published).
  [[nodiscard]] std::string ReleaseUrl(const std::string& name) const;
  [[nodiscard]] std::string ApiKey() const;
  // The [Endpoints] section (and [Google] when the seed names an OAuth client) for config.ini.
  [[nodiscard]] std::string ConfigIniText() const;

  // Clock used for token, code, session and revision ages. Real time until set.
  [[nodiscard]] TTimePoint Now() const;
  void SetNow(TTimePoint now);  // freezes the clock at `now`
  void AdvanceClock(std::chrono::milliseconds by);
  void UseRealClock();

  // Seeds merge into the current state (same JSON form as the seed file).
  void LoadSeed(const std::string& seedJson);
  void LoadSeedFile(const std::filesystem::path& seedFile);

  // OAuth and Drive.
  void AddOAuthClient(const std::string& clientId, const std::string& clientSecret);
  [[nodiscard]] std::string DefaultClientId() const;
  [[nodiscard]] std::string DefaultClientSecret() const;
  // Creates the user (idempotent) and returns its root folder ID; no limit = unlimited storage.
  std::string CreateDriveUser(const std::string& email,
                              std::optional<std::int64_t> storageLimit = std::nullopt);
  [[nodiscard]] std::string DriveRootId(const std::string& email) const;
  TDriveTokens IssueDriveTokens(const std::string& email, const std::string& clientId = {});
  std::string IssueAccessToken(const std::string& email, const std::string& clientId = {});
  std::string IssueAuthorizationCode(const std::string& email, const std::string& clientId,
                                     const std::string& redirectUri,
                                     const std::string& codeChallenge,
                                     const std::string& challengeMethod = "S256");
  void RevokeRefreshToken(const std::string& refreshToken);
  void SetStorageLimit(const std::string& email, std::optional<std::int64_t> limit);
  std::string CreateDriveFolder(const std::string& email, const std::string& parentId,
                                const std::string& name);
  std::string PutDriveFile(const std::string& email, const std::string& parentId,
                           const std::string& name, const std::string& content,
                           const std::string& mimeType = "application/octet-stream");
  void UpdateDriveFileContent(const std::string& fileId, const std::string& content);
  [[nodiscard]] std::optional<std::string> DriveFileContent(
      const std::string& fileId, const std::string& revisionId = {}) const;
  [[nodiscard]] std::optional<TDriveFileView> DriveFile(const std::string& fileId) const;
  [[nodiscard]] std::vector<TDriveFileView> DriveChildren(const std::string& parentId) const;
  // Names of the files (not folders, not trashed) anywhere below the folder, depth first.
  [[nodiscard]] std::vector<std::string> DriveFileNamesBelow(const std::string& folderId) const;

  // Identity Toolkit and the database.
  void AddIdentityUser(const std::string& email, const std::string& password,
                       bool disabled = false);
  std::string IssueIdToken(const std::string& email);
  // The node as the database renders it ("null" when absent).
  [[nodiscard]] std::string ReadNode(const std::string& path) const;
  // Replaces the node (PUT semantics, null deletes); throws std::invalid_argument on bad JSON or
  // keys.
  void WriteNode(const std::string& path, const std::string& jsonText);
  void AddDirectoryIndex(const std::string& path, const std::string& child);

  // Release files (program files of the self-update) served at ReleaseUrl(name); publishing
  // again under the same name replaces the file. Names are [A-Za-z0-9._-]+. Returns the address.
  std::string PublishRelease(const std::string& name, const std::string& content);
  std::string PublishReleaseFile(const std::string& name, const std::filesystem::path& file);

  // Faults and the request journal (requests to the control endpoint are not journaled).
  int AddFault(const TFault& fault);
  void ClearFaults();
  [[nodiscard]] std::vector<TJournalEntry> Journal() const;
  void ClearJournal();

  struct TImpl;

 private:
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace brevanto::devcloud
