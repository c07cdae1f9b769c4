#pragma once

// Client of the Google Drive v3 REST interface: folders, listings, metadata, quota and delete
// (uGoogleDriveFolders.cpp, uGoogleDriveFiles.cpp), uploads (uGoogleDriveUpload.cpp), downloads
// and revisions (uGoogleDriveDownload.cpp). Every request goes through one path (Execute) that
// retries rate limits, server errors and lost answers with growing, jittered waits and renews a
// token Drive refused once. Failures come back as false or empty results with a log line;
// listings report failure through their result and never as an empty list. Exceptions only for
// caller errors (missing local file, empty ID), for a file that changed while it was uploaded,
// for a lookup that failed where an empty answer would mislead (EDriveListError), and for
// transport errors that outlast the retries of CreateFolder and of the upload status query.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Clock.h"
#include "common/DateTime.h"
#include "common/Errors.h"
#include "common/Http.h"

namespace brevanto {

class TGoogleAuth;
class TUploadSource;

struct TDriveFileInfo {
  std::string FileID;  // empty: no such file, or the operation failed
  std::string Name;
  std::string RelativePath;  // set by callers that walk folder trees
  std::string MimeType;
  std::int64_t Size = 0;  // 0 when absent (folders) or not a number
  std::string MD5;        // "md5Checksum" as Drive sends it
  TDateTime ModifiedTime = 0;
  // Uploads and content updates: the MD5 (lower-case hex) of the local bytes that were sent,
  // taken while they were read for sending; compared with MD5 it verifies the stored copy.
  std::string LocalMD5;
};

struct TDriveRevisionInfo {
  std::string RevisionID;
  TDateTime ModifiedTime = 0;
  std::int64_t Size = 0;
  std::string MD5;
  bool KeepForever = false;
  std::string OriginalFilename;
};

struct TDriveStorageQuota {
  std::int64_t LimitBytes = 0;  // 0: the Drive has no storage limit
  std::int64_t UsedBytes = 0;
  std::int64_t UsedInDriveBytes = 0;
  std::int64_t TrashBytes = 0;
};

// Progress of a transfer: bytes the server holds so far, and the whole size.
using TUploadProgress = std::function<void(std::int64_t bytesSent, std::int64_t totalBytes)>;

inline constexpr std::string_view kDriveFolderMimeType = "application/vnd.google-apps.folder";
// A file of at most this size goes in one multipart request; a larger one is resumable.
inline constexpr std::int64_t kSingleRequestLimit = 5242880;  // 5 MiB
// A multiple of 256 KiB, as Drive requires of every chunk but the last.
inline constexpr std::int64_t kUploadChunkSize = 8388608;  // 8 MiB
inline constexpr std::chrono::milliseconds kUploadProgressLogInterval{15000};
// Revisions of one file Drive keeps forever at most; it refuses to pin one more.
inline constexpr int kDriveKeepForeverLimit = 200;
// Drive refuses a page token it no longer honours (400); the listing then starts again from its
// first page, at most this many times, so a token refused every time ends in an error, not a loop.
inline constexpr int kDriveListRestarts = 2;
// Every multipart boundary starts with this; a random part follows, new for every request.
inline constexpr std::string_view kMultipartBoundaryPrefix = "BrevantoBoundary7E8F9A";

// How long a Drive request is retried: at most MaxAttempts sends, and no wait that would end
// later than MaxTotal after the first send. Wait n (from 1) is BaseDelay * 2^(n-1), capped at
// MaxDelay, plus a random part of up to one BaseDelay, so clients that failed together do not
// come back together. An upload's chunks share one budget that starts afresh whenever the
// session gains bytes.
struct TDriveRetryPolicy {
  int MaxAttempts = 6;
  std::chrono::milliseconds BaseDelay{1000};
  std::chrono::milliseconds MaxDelay{32000};
  std::chrono::milliseconds MaxTotal{std::chrono::minutes(3)};
};

// What to do with an answer: keep it, send again after a wait, or renew the token and repeat.
enum class TDriveAnswerKind { Final, Retry, RenewToken };

// A listing that failed (no answer, an error status or an error body), raised where an empty
// answer would read as "not there" and make the caller create a duplicate.
class EDriveListError final : public EBrevantoError {
 public:
  explicit EDriveListError(const std::string& message) : EBrevantoError(message) {}
  [[nodiscard]] const char* ClassName() const noexcept override { return "EDriveListError"; }
};

// Seams of TGoogleDrive; every empty member takes the real thing.
struct TGoogleDriveOptions final {
  // Base of the Drive REST and upload paths. Empty: GoogleApiURL of the [Endpoints] section of
  // config.ini.
  std::string FApiUrl;
  // Millisecond ticks of the upload progress log; nullptr means SystemClock().
  IClock* FClock = nullptr;
  // Waits between upload attempts; nullptr means RealSleeper().
  ISleeper* FSleeper = nullptr;
  // Sends every request; nullptr means an own THttpClient (connect time-out 30 s, 30 minutes
  // without a byte moving, redirects followed).
  IHttpTransport* FTransport = nullptr;
  TDriveRetryPolicy FRetry;
  // The random part of the retry waits, a value in [0, 1); empty means a seeded generator.
  std::function<double()> FJitter;
};

// A file changed (size, modification time or identity) while it was being uploaded.
class EUploadSourceChanged final : public EBrevantoError {
 public:
  explicit EUploadSourceChanged(const std::string& message) : EBrevantoError(message) {}
  [[nodiscard]] const char* ClassName() const noexcept override { return "EUploadSourceChanged"; }
};

// What a resumable session holds, as a status query reports it.
struct TUploadStatus {
  bool Known = false;     // false: the answer was neither 200/201 nor a readable 308
  bool Complete = false;  // 200/201: the upload is finished; File holds the record from the body
  bool Expired = false;   // 404/410: the session is gone; the file must start again
  int HttpStatus = 0;
  std::int64_t NextOffset = 0;
  TDriveFileInfo File;
};

class TGoogleDrive final {
 public:
  // `auth` must outlive this object.
  explicit TGoogleDrive(TGoogleAuth& auth, TGoogleDriveOptions options = {});
  ~TGoogleDrive();
  TGoogleDrive(const TGoogleDrive&) = delete;
  TGoogleDrive& operator=(const TGoogleDrive&) = delete;

  // --- folders and listings (uGoogleDriveFolders.cpp) ---

  void ResetFolderCache();
  // The ID of the first sub-folder with this name, or empty when there is none. Raises
  // EDriveListError when the search itself failed.
  [[nodiscard]] std::string FindSubFolder(const std::string& parentFolderID,
                                          const std::string& folderName);
  // As FindSubFolder without raising: false when the search failed, true otherwise (folderID
  // empty when there is no such folder).
  [[nodiscard]] bool TryFindSubFolder(const std::string& parentFolderID,
                                      const std::string& folderName, std::string& folderID);
  // Folder ID of the last segment of `relativePath` below `rootFolderID` ("\" and "/" both
  // separate; empty segments are skipped), creating missing folders. Empty on failure; a failed
  // search never leads to a second folder of the same name. Each path is resolved once per
  // object. CreateFolder's errors pass through.
  [[nodiscard]] std::string EnsureFolderPath(const std::string& rootFolderID,
                                             const std::string& relativePath);
  // New folder ID or empty. An attempt that may have made the folder without its answer arriving
  // is checked by a search before it is repeated. Transport errors that outlast the retries
  // raise EHttpError; a check that cannot search raises EDriveListError.
  [[nodiscard]] std::string CreateFolder(const std::string& folderName,
                                         const std::string& parentFolderID);
  // All entries of all pages, in Drive's order; false (and `files` empty) when any page failed.
  // A refused page token reads the listing again from page one (kDriveListRestarts). An empty
  // parent lists without a query.
  [[nodiscard]] bool TryListFiles(const std::string& parentFolderID,
                                  std::vector<TDriveFileInfo>& files);
  // The entries of several folders read with one query ('A' in parents or 'B' in parents ...),
  // by folder; every folder asked for gets an entry, maybe empty. False (and `byFolder` empty)
  // when a page failed or Drive refused the query; nothing is shown to the user: the caller
  // lists the folders one by one instead. The entries carry no modification time: their reader
  // (the folder mirror) compares sizes and digests only, and big listings are cheaper without.
  [[nodiscard]] bool TryListFolders(const std::vector<std::string>& folderIDs,
                                    std::map<std::string, std::vector<TDriveFileInfo>>& byFolder);
  // The first file (not folder) named `fileName`, ASCII case ignored; empty record when there is
  // none or an argument is blank. Raises EDriveListError when the listing failed.
  [[nodiscard]] TDriveFileInfo FindFileInFolder(const std::string& parentFolderID,
                                                const std::string& fileName);
  [[nodiscard]] bool TryFindFileInFolder(const std::string& parentFolderID,
                                         const std::string& fileName, TDriveFileInfo& file);

  // --- metadata, quota, delete (uGoogleDriveFiles.cpp) ---

  [[nodiscard]] TDriveFileInfo GetFileMetadata(const std::string& fileID);
  [[nodiscard]] bool GetStorageQuota(TDriveStorageQuota& quota);
  // Bytes of all files below the folder, recursively; 0 for a blank ID. Raises EDriveListError
  // when a listing failed instead of answering a smaller total.
  [[nodiscard]] std::int64_t GetFolderSize(const std::string& folderID);
  [[nodiscard]] bool TryGetFolderSize(const std::string& folderID, std::int64_t& total);
  // True exactly when Drive answers 204.
  [[nodiscard]] bool DeleteFile(const std::string& fileID);

  // --- transfers (uGoogleDriveUpload.cpp, uGoogleDriveDownload.cpp) ---

  // Multipart request up to kSingleRequestLimit bytes, resumable above. Raises EBrevantoError
  // "Dosya bulunamadı: ..." for a missing file and EFileStreamError when it cannot be read.
  [[nodiscard]] TDriveFileInfo UploadFile(const std::filesystem::path& localPath,
                                          const std::string& parentFolderID,
                                          const TUploadProgress& onProgress = {});
  [[nodiscard]] TDriveFileInfo UploadFileResumable(const std::filesystem::path& localPath,
                                                   const std::string& parentFolderID,
                                                   const TUploadProgress& onProgress = {});
  // New content for an existing file (Drive keeps the old content as a revision).
  [[nodiscard]] TDriveFileInfo UpdateFileContent(const std::string& fileID,
                                                 const std::filesystem::path& localPath,
                                                 const TUploadProgress& onProgress = {});
  // Streams into destPath + ".part" and moves it into place only on success; no ".part" is
  // left behind on failure.
  [[nodiscard]] bool DownloadFile(const std::string& fileID, const std::filesystem::path& destPath,
                                  const TUploadProgress& onProgress = {});
  // All revisions of all pages, oldest first as Drive lists them; false (and `revisions` empty)
  // when any page failed. A refused page token reads the list again from page one. A blank ID
  // gives true and no revisions without a request.
  [[nodiscard]] bool TryListFileRevisions(const std::string& fileID,
                                          std::vector<TDriveRevisionInfo>& revisions);
  [[nodiscard]] bool DownloadFileRevision(const std::string& fileID, const std::string& revisionID,
                                          const std::filesystem::path& destPath,
                                          const TUploadProgress& onProgress = {});
  [[nodiscard]] bool SetRevisionKeepForever(const std::string& fileID,
                                            const std::string& revisionID, bool keepForever);
  // Removes one revision; Drive refuses the only one a file has. A repeat after a lost answer
  // that reads 404 counts as done.
  [[nodiscard]] bool DeleteFileRevision(const std::string& fileID, const std::string& revisionID);
  // Drive's reason ("uploadLimitExceeded", "userRateLimitExceeded", ...) of the error answer the
  // last upload or content update ended with; empty when it succeeded or ended without one.
  [[nodiscard]] const std::string& LastUploadErrorReason() const { return FLastUploadErrorReason; }

  [[nodiscard]] const std::string& ApiUrl() const { return FApiUrl; }

 private:
  [[nodiscard]] std::string AuthorizationHeaderValue();
  [[nodiscard]] THttpHeaders BuildHeaders(const std::string& contentType = {});
  void NotifyUser(const std::string& text) const;
  // One Drive request through the retry path. The Authorization header is set afresh for
  // every send when `authorize` is on. A retryable answer or a transport error is sent again
  // after a wait while the budget lasts; before each such repeat `recover`, when given, may look
  // whether the lost attempt took effect after all and supply the answer instead (true). A 401
  // renews the token once and repeats. Returns the last answer; raises the last EHttpError when
  // the last send got none.
  struct TDriveCall {
    THttpRequest Request;
    bool Authorize = true;
    std::string What;  // names the request in the log lines of its retries
    std::function<bool(THttpResponse& found)> Recover;
  };
  [[nodiscard]] THttpResponse Execute(TDriveCall& call);
  [[nodiscard]] THttpResponse Get(const std::string& url, const std::string& what);
  [[nodiscard]] double NextJitter();

  [[nodiscard]] bool ListAllPages(const std::string& parentFolderID,
                                  std::vector<TDriveFileInfo>& files, std::string& error);
  [[nodiscard]] bool TrySumFolder(const std::string& folderID, std::int64_t& total);

  [[nodiscard]] std::string StartResumableUpload(const std::string& url, bool usePatch,
                                                 std::int64_t total,
                                                 const std::string& metadataJson);
  // Opens a session and sends the file; an expired session is replaced once and the file sent
  // again from its start.
  [[nodiscard]] TDriveFileInfo UploadResumable(TUploadSource& source, const std::string& url,
                                               bool usePatch, const std::string& metadataJson,
                                               const TUploadProgress& onProgress);
  // `expiredStatus` is set (404 or 410) when the session turned out to be gone.
  [[nodiscard]] TDriveFileInfo UploadResumableChunks(const std::string& uploadUri,
                                                     TUploadSource& source,
                                                     const TUploadProgress& onProgress,
                                                     int& expiredStatus);
  // Raises EHttpError when no answer arrives, after the retries.
  [[nodiscard]] TUploadStatus QueryUploadStatus(const std::string& uploadUri, std::int64_t total);
  [[nodiscard]] bool DownloadToFile(const std::string& url, const std::filesystem::path& destPath,
                                    const TUploadProgress& onProgress,
                                    const std::string& errorLogPrefix,
                                    const std::string& notifyPrefix);

  TGoogleAuth& FAuth;
  std::unique_ptr<THttpClient> FHttpClient;
  std::map<std::string, std::string> FFolderCache;
  std::string FApiUrl;
  IClock& FClock;
  ISleeper& FSleeper;
  IHttpTransport* FTransport;
  TDriveRetryPolicy FRetry;
  std::function<double()> FJitter;
  std::uint64_t FJitterState = 0;
  std::string FLastUploadErrorReason;
};

// --- pure helpers, shared by the units above and tested on their own ---

// RFC 3339 text from Drive as local time (fractional seconds kept); 0 for blank or unreadable
// text. Text without a zone is read as local time.
[[nodiscard]] TDateTime ParseDriveTime(std::string_view text);

// "\" becomes "/", leading and trailing "/" are removed.
[[nodiscard]] std::string NormalizeDrivePath(std::string_view path);

// A value for a single-quoted literal of Drive's q language: "\" -> "\\", then "'" -> "\'".
[[nodiscard]] std::string EscapeDriveQueryLiteral(std::string_view text);

// The q text that finds a non-trashed sub-folder by name.
[[nodiscard]] std::string BuildSubFolderQuery(std::string_view parentFolderID,
                                              std::string_view folderName);

// Final, Retry (IsRetryableAnswer) or RenewToken (401).
[[nodiscard]] TDriveAnswerKind ClassifyDriveAnswer(int status, std::string_view body);

// The wait before retry `retry` (1 for the first), `jitter` in [0, 1).
[[nodiscard]] std::chrono::milliseconds DriveRetryDelay(const TDriveRetryPolicy& policy, int retry,
                                                        double jitter);

// Whether another send may follow `sendsMade` sends, `elapsed` after the first, with a wait of
// `delay` before it.
[[nodiscard]] bool MayRetryDriveRequest(const TDriveRetryPolicy& policy, int sendsMade,
                                        std::chrono::milliseconds elapsed,
                                        std::chrono::milliseconds delay);

// A multipart boundary: the fixed prefix, "_" and 24 hex digits from `randomHex`, drawn again
// until the boundary occurs in none of the parts (so no line of the content can end a part).
[[nodiscard]] std::string PickMultipartBoundary(const std::vector<std::string_view>& parts,
                                                const std::function<std::string()>& randomHex);

// 408, 429 and 500 to 599.
[[nodiscard]] bool IsRetryableStatus(int status);
// A retryable status, or a 403 whose reason is rateLimitExceeded or userRateLimitExceeded (Drive
// answers rate limits that way as well as with 429); other 403s (quota, permission) are final.
[[nodiscard]] bool IsRetryableAnswer(int status, std::string_view body);
// The "reason" of the first entry of a Drive error body; empty when there is none.
[[nodiscard]] std::string DriveErrorReason(std::string_view body);

// The byte after the last one a resumable session holds, from a "Range: bytes=0-N" value:
// N + 1 (an unreadable N gives 0); false when the value has no "-".
[[nodiscard]] bool TryParseUploadRange(std::string_view range, std::int64_t& nextOffset);

// {"name": ..., "parents": [...]} in the stored JSON form ("parents" left out when empty).
[[nodiscard]] std::string BuildUploadMetadata(const std::string& fileName,
                                              const std::string& parentFolderID);

}  // namespace brevanto
