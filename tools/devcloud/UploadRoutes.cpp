// Drive uploads: multipart, media (simple) and resumable sessions, for new files (POST) and new
// content of existing files (PATCH). Content is streamed into a staging file under uploads/ and
// moved into blobs/ as the new head revision, so no upload is held in memory.

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>

#include "Drive.h"
#include "Multipart.h"

namespace brevanto::devcloud {

namespace {

// Non-final resumable chunks must be a multiple of this size (262144 bytes), and a chunk cut short
// by a lost connection is rounded down to whole units of it.
constexpr std::int64_t kChunkGranularity = 256 * 1024;  // non-final chunks: multiples of 256 KiB
// A 1 MiB buffer handed to setvbuf, so staging writes go to disk in large blocks instead of one
// per body piece.
constexpr std::size_t kStagingBuffer = std::size_t{1} << 20;

// The whole text must be a decimal integer: "12a" stops early and gives nullopt, and so does an
// overflow. A leading '-' parses, so callers reject negatives themselves.
std::optional<std::int64_t> ParseInt64(std::string_view text) {
  std::int64_t value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// FFirst and FLast are inclusive byte positions, so "0-262143" covers 262144 bytes.
struct TContentRange {
  bool FStatusQuery = false;  // "bytes */total"
  std::int64_t FFirst = 0;
  std::int64_t FLast = -1;
  std::optional<std::int64_t> FTotal;  // nullopt for "*"
};

std::optional<TContentRange> ParseContentRange(const std::string& header) {
  const std::string text = Trim(header);
  if (text.rfind("bytes ", 0) != 0) return std::nullopt;
  const std::string rangeText = Trim(text.substr(6));
  const auto slash = rangeText.find('/');
  if (slash == std::string::npos) return std::nullopt;
  const std::string range = rangeText.substr(0, slash);
  const std::string total = rangeText.substr(slash + 1);
  TContentRange out;
  // The total is parsed before the range, so a status query also carries a total the caller can
  // record.
  if (total != "*") {
    out.FTotal = ParseInt64(total);
    if (!out.FTotal || *out.FTotal < 0) return std::nullopt;
  }
  if (range == "*") {
    out.FStatusQuery = true;
    return out;
  }
  const auto dash = range.find('-');
  if (dash == std::string::npos) return std::nullopt;
  const auto first = ParseInt64(range.substr(0, dash));
  const auto last = ParseInt64(range.substr(dash + 1));
  if (!first || !last || *first < 0 || *last < *first) return std::nullopt;
  out.FFirst = *first;
  out.FLast = *last;
  return out;
}

// A 400 badRequest whose message replaces the default one.
void SendBadRequest(TCall& call, const std::string& message, bool pretty) {
  TDriveError error = DriveErrorFor(400, "badRequest");
  error.FMessage = message;
  SendDriveError(call, error, pretty);
}

void SendQuotaExceeded(TCall& call, bool pretty) {
  SendDriveError(call, DriveErrorFor(403, "storageQuotaExceeded"), pretty);
}

void SendSessionNotFound(TCall& call, bool pretty) {
  // The real body for an unknown or expired upload ID was not confirmed; the status is 404.
  TDriveError error = DriveErrorFor(404, "notFound");
  error.FMessage = "Upload session not found or expired.";
  SendDriveError(call, error, pretty);
}

// Bytes a content update frees: the old head stops counting unless it is kept forever.
std::int64_t FreedByUpdate(const TFileRec& file) {
  const auto* head = file.Head();
  // For example, a 2 MB head that is not kept forever frees 2 MB. A kept-forever head frees 0,
  // because it still counts toward the quota after it stops being head.
  return head != nullptr && !head->FKeepForever ? head->FSize : 0;
}

// The target of a content update; sends 404 (unknown) or 400 (folder) and returns nullptr.
TFileRec* UpdateTargetLocked(TCloudState& state, TCall& call, const std::string& email,
                             const std::string& fileId, bool pretty) {
  auto* file = state.OwnFileLocked(email, fileId);
  if (file == nullptr) {
    SendDriveError(call, NotFoundError(fileId), pretty);
    return nullptr;
  }
  if (file->IsFolder()) {
    SendBadRequest(call, "The file has no binary content and cannot take media.", pretty);
    return nullptr;
  }
  return file;
}

// Parent of a new file from its metadata (My Drive when absent); sends the error on failure.
std::optional<std::string> NewFileParentLocked(TCloudState& state, TCall& call,
                                               const std::string& email,
                                               const nlohmann::json& metadata, bool pretty) {
  // The default parent is the user's root folder.
  std::string parentId = state.FindUserLocked(email)->FRootId;
  if (metadata.contains("parents")) {
    // Anything but an array of at most one entry gets 403 cannotAddParent. An empty array keeps
    // the root.
    if (!metadata["parents"].is_array() || metadata["parents"].size() > 1) {
      TDriveError error = DriveErrorFor(403, "cannotAddParent");
      error.FMessage = "Increasing the number of parents is not allowed.";
      SendDriveError(call, error, pretty);
      return std::nullopt;
    }
    if (metadata["parents"].size() == 1) parentId = metadata["parents"][0].get<std::string>();
  }
  // CheckParentLocked sends its own error. Returning the resolved record's FId turns the "root"
  // alias into the real folder ID.
  if (!CheckParentLocked(state, call, email, parentId, pretty)) return std::nullopt;
  return state.OwnFileLocked(email, parentId)->FId;
}

// A byte in the middle flipped, as a faulty store would; `md5` becomes the stored bytes' MD5.
void CorruptStagedContent(const std::filesystem::path& staging, std::int64_t size,
                          std::string& md5) {
  // If the file cannot be opened, the content and md5 stay as they are. For a size of 10, the byte
  // at offset 5 is XORed with 0x5A.
  std::fstream file(staging, std::ios::binary | std::ios::in | std::ios::out);
  if (!file) return;
  file.seekg(size / 2);
  char byte = 0;
  file.read(&byte, 1);
  byte = static_cast<char>(byte ^ 0x5A);
  // The stream switches from reading to writing, so it seeks again, back to the same byte it read.
  file.seekp(size / 2);
  file.write(&byte, 1);
  file.close();
  // The recorded MD5 becomes that of the altered bytes, so it differs from the MD5 of what the
  // client sent. If hashing fails, the old value stays.
  if (auto stored = Md5HexOfFile(staging)) md5 = *stored;
}

// Stores finished content: a new file under its parent, or a new head revision. Sends the
// answer (File resource or error). The staging file is consumed or removed.
void CommitContentLocked(TCloudState& state, TCall& call, const std::string& email,
                         const std::string& updateFileId, const nlohmann::json& metadata,
                         const std::filesystem::path& staging, std::int64_t size,
                         const std::string& md5, const std::string& mediaType, bool keepForever,
                         const std::optional<std::string>& fields, bool pretty, int status,
                         std::string* resultFileId) {
  // Every return below goes through an error_code overload, so a failed removal never throws.
  std::error_code ec;
  std::string storedMd5 = md5;
  // The alteration happens before any check, and only for non-empty content when the call asks for
  // it.
  if (call.FCorruptContent && size > 0) CorruptStagedContent(staging, size, storedMd5);
  if (updateFileId.empty()) {
    const auto parentId = NewFileParentLocked(state, call, email, metadata, pretty);
    if (!parentId) {
      // Each refusal path removes the staging file, because this function either consumes it or
      // deletes it.
      std::filesystem::remove(staging, ec);
      return;
    }
    if (!state.QuotaAllowsLocked(email, size)) {
      std::filesystem::remove(staging, ec);
      SendQuotaExceeded(call, pretty);
      return;
    }
    // Metadata is applied to a scratch record first, so invalid metadata leaves nothing created.
    // "Untitled" and the media type are defaults that the metadata may override.
    TFileRec draft;
    draft.FName = "Untitled";  // Drive's name for content sent without one
    draft.FMimeType = mediaType.empty() ? "application/octet-stream" : mediaType;
    if (!ApplyMetadataLocked(call, draft, metadata, true, pretty)) {
      std::filesystem::remove(staging, ec);
      return;
    }
    TFileRec& file = state.CreateFileLocked(email, draft.FName, draft.FMimeType, *parentId);
    file.FDescription = draft.FDescription;
    file.FStarred = draft.FStarred;
    file.FTrashed = draft.FTrashed;
    file.FProperties = draft.FProperties;
    file.FAppProperties = draft.FAppProperties;
    // This moves the staging file into blobs/, so nothing is left to remove after this point.
    state.AddRevisionLocked(file, staging, size, storedMd5, draft.FMimeType, keepForever);
    // Applied after the revision is added, so a metadata modifiedTime is the last value written to
    // FModifiedMs.
    if (draft.FModifiedMs != 0 && metadata.contains("modifiedTime")) {
      file.FModifiedMs = draft.FModifiedMs;
    }
    // Set only on success. FinishSessionLocked reads an empty ID as a refusal.
    if (resultFileId != nullptr) *resultFileId = file.FId;
    state.SaveLocked();
    SendMasked(call, FileResourceLocked(state, file), fields, TDriveSchema::File,
               kDefaultFileFields, pretty, status);
    return;
  }
  auto* file = UpdateTargetLocked(state, call, email, updateFileId, pretty);
  if (file == nullptr) {
    std::filesystem::remove(staging, ec);
    return;
  }
  // The new bytes are weighed against what the old head frees. For example, a 3 MB upload
  // replacing a 2 MB head needs 1 MB of room.
  if (!state.QuotaAllowsLocked(email, size, FreedByUpdate(*file))) {
    std::filesystem::remove(staging, ec);
    SendQuotaExceeded(call, pretty);
    return;
  }
  // The copy lets a bad metadata field refuse the update without touching the stored record.
  TFileRec draft = *file;
  if (!ApplyMetadataLocked(call, draft, metadata, false, pretty)) {
    std::filesystem::remove(staging, ec);
    return;
  }
  file->FName = draft.FName;
  file->FDescription = draft.FDescription;
  file->FMimeType = draft.FMimeType;
  file->FStarred = draft.FStarred;
  file->FTrashed = draft.FTrashed;
  file->FProperties = draft.FProperties;
  file->FAppProperties = draft.FAppProperties;
  // The revision takes the upload's media type, else the file's MIME type after the metadata
  // change.
  const std::string revisionMime = mediaType.empty() ? file->FMimeType : mediaType;
  state.AddRevisionLocked(*file, staging, size, storedMd5, revisionMime, keepForever);
  if (metadata.contains("modifiedTime")) file->FModifiedMs = draft.FModifiedMs;
  if (resultFileId != nullptr) *resultFileId = file->FId;
  state.SaveLocked();
  SendMasked(call, FileResourceLocked(state, *file), fields, TDriveSchema::File, kDefaultFileFields,
             pretty, status);
}

// A header that is only whitespace counts as absent.
std::string ContentTypeOr(const std::string& value, const std::string& fallback) {
  const std::string trimmed = Trim(value);
  return trimmed.empty() ? fallback : trimmed;
}

// --- simple uploads -------------------------------------------------------------------------

void MediaUpload(TCloudState& state, TCall& call, const std::string& email,
                 const std::string& fileId, bool pretty) {
  const auto staging = state.StagingPath("media-" + RandomAlnum(16));
  std::FILE* out = std::fopen(staging.c_str(), "wb");
  if (out == nullptr) {
    // The body is read away before answering, as every early refusal in this file does.
    call.DrainBody();
    SendDriveError(call, DriveErrorFor(500, "internalError"), pretty);
    return;
  }
  std::setvbuf(out, nullptr, _IOFBF, kStagingBuffer);
  TMd5 md5;
  bool writeOk = true;
  // Each piece is hashed before it is written, so the MD5 covers every received byte without
  // reading the file back.
  const bool whole = call.StreamBody([&](const char* data, std::size_t size) {
    md5.Update(data, size);
    writeOk = writeOk && std::fwrite(data, 1, size, out) == size;
    return writeOk;
  });
  // fclose flushes the buffer, so a failing close also counts as a failed write.
  writeOk = std::fclose(out) == 0 && writeOk;
  if (!whole || !writeOk) {
    std::error_code ec;
    std::filesystem::remove(staging, ec);
    // A truncated body answers 400; a complete body whose disk write failed answers 500.
    SendDriveError(call, DriveErrorFor(whole ? 500 : 400, whole ? "internalError" : "badRequest"),
                   pretty);
    return;
  }
  const auto size = static_cast<std::int64_t>(call.BodyBytes());
  // The mutex is taken only after the whole body is on disk, so a slow upload does not block other
  // requests.
  std::lock_guard lock(state.FMutex);
  // A media upload carries no metadata; the MIME type comes from Content-Type, else
  // application/octet-stream.
  CommitContentLocked(
      state, call, email, fileId, nlohmann::json::object(), staging, size, md5.FinalHex(),
      ContentTypeOr(call.Header("Content-Type"), "application/octet-stream"),
      call.Param("keepRevisionForever") == "true", FieldsParam(call), pretty, 200, nullptr);
}

void MultipartUpload(TCloudState& state, TCall& call, const std::string& email,
                     const std::string& fileId, bool pretty) {
  const std::string contentType = call.Header("Content-Type");
  // This is a case-insensitive prefix test; any other content type is refused before the body is
  // parsed.
  if (AsciiLower(contentType).rfind("multipart/related", 0) != 0) {
    call.DrainBody();
    SendBadRequest(call, "Invalid multipart request with 0 mime parts.", pretty);
    return;
  }
  const auto staging = state.StagingPath("multipart-" + RandomAlnum(16));
  // The reader writes the media part straight into the staging file as pieces arrive; parse errors
  // surface in Finish.
  TMultipartRelatedReader reader(MultipartBoundary(contentType), staging);
  const bool whole = call.StreamBody([&](const char* data, std::size_t size) {
    reader.Feed(data, size);
    return true;
  });
  std::error_code ec;
  if (!whole || !reader.Finish()) {
    std::filesystem::remove(staging, ec);
    SendBadRequest(call, "Malformed multipart body: " + reader.Error(), pretty);
    return;
  }
  nlohmann::json metadata = nlohmann::json::object();
  // An empty or blank metadata part is treated as {}.
  if (!Trim(reader.Metadata()).empty()) {
    // With exceptions disabled, invalid JSON comes back as a discarded value instead of throwing.
    metadata = nlohmann::json::parse(reader.Metadata(), nullptr, false);
    if (metadata.is_discarded() || !metadata.is_object()) {
      std::filesystem::remove(staging, ec);
      TDriveError error = DriveErrorFor(400, "parseError");
      error.FMessage = "Parse Error";
      SendDriveError(call, error, pretty);
      return;
    }
  }
  // Unlike media uploads, the MD5 is computed by reading the staging file back after the body is
  // in.
  const auto md5 = Md5HexOfFile(staging);
  if (!md5) {
    std::filesystem::remove(staging, ec);
    SendDriveError(call, DriveErrorFor(500, "internalError"), pretty);
    return;
  }
  std::string mediaType = ContentTypeOr(reader.MediaType(), "application/octet-stream");
  // A string mimeType in the metadata overrides the media part's own Content-Type.
  if (metadata.contains("mimeType") && metadata["mimeType"].is_string()) {
    mediaType = metadata["mimeType"].get<std::string>();
  }
  std::lock_guard lock(state.FMutex);
  CommitContentLocked(state, call, email, fileId, metadata, staging, reader.MediaSize(), *md5,
                      mediaType, call.Param("keepRevisionForever") == "true", FieldsParam(call),
                      pretty, 200, nullptr);
}

// --- resumable sessions ---------------------------------------------------------------------

void RemoveSessionLocked(TCloudState& state, const std::string& id) {
  // An unknown ID does nothing; otherwise both the staging file and the record go.
  const auto it = state.FSessions.find(id);
  if (it == state.FSessions.end()) return;
  std::error_code ec;
  std::filesystem::remove(state.StagingPath(it->second.FStaging), ec);
  state.FSessions.erase(it);
}

// The lifetime count is taken as seconds. With 3600, a session created at 0 ms is expired from
// 3,600,000 ms on.
bool SessionExpiredLocked(const TCloudState& state, const TSessionRec& session) {
  return state.NowMs() - session.FCreatedMs >= state.FOptions.FUploadSessionLifetime.count() * 1000;
}

void OpenSession(TCloudState& state, TCall& call, const std::string& email,
                 const std::string& fileId, bool pretty) {
  // ParseBodyObject answers the error itself when the body is not a JSON object.
  nlohmann::json metadata;
  if (!ParseBodyObject(call, metadata, pretty)) return;
  std::optional<std::int64_t> total;
  if (call.HasHeader("X-Upload-Content-Length")) {
    // The header is optional, but when present it must be a non-negative integer.
    total = ParseInt64(Trim(call.Header("X-Upload-Content-Length")));
    if (!total || *total < 0) {
      SendBadRequest(call, "Invalid X-Upload-Content-Length header.", pretty);
      return;
    }
  }
  std::lock_guard lock(state.FMutex);
  // Expired sessions are dropped here so their staging files do not pile up.
  for (auto it = state.FSessions.begin(); it != state.FSessions.end();) {
    // Busy sessions are skipped, because PutChunk holds a reference to them while it reads a chunk
    // unlocked.
    if (!it->second.FBusy && SessionExpiredLocked(state, it->second)) {
      // The iterator advances before the erase, so it never points at the removed entry.
      const std::string id = (it++)->first;
      RemoveSessionLocked(state, id);
    } else {
      ++it;
    }
  }
  // The header wins, then the metadata mimeType, then application/octet-stream.
  std::string mediaType =
      ContentTypeOr(call.Header("X-Upload-Content-Type"),
                    metadata.value("mimeType", std::string("application/octet-stream")));
  std::int64_t freed = 0;
  std::string realFileId;
  // Parent and metadata are checked now, so errors come before any bytes are sent. The draft is
  // thrown away, and CommitContentLocked applies the metadata again at the end.
  if (fileId.empty()) {
    if (!NewFileParentLocked(state, call, email, metadata, pretty)) return;
    TFileRec draft;
    if (!ApplyMetadataLocked(call, draft, metadata, true, pretty)) return;
  } else {
    auto* file = UpdateTargetLocked(state, call, email, fileId, pretty);
    if (file == nullptr) return;
    TFileRec draft = *file;
    if (!ApplyMetadataLocked(call, draft, metadata, false, pretty)) return;
    freed = FreedByUpdate(*file);
    realFileId = file->FId;
  }
  // At the limit nothing more fits, whatever the declared size.
  if (!state.QuotaAllowsLocked(email, std::max<std::int64_t>(total.value_or(1), 1), freed)) {
    SendQuotaExceeded(call, pretty);
    return;
  }
  TSessionRec session;
  // The ID is a fixed prefix plus 72 random URL-safe characters. It alone admits later chunks.
  session.FId = "ADPycd" + RandomUrlSafe(72);
  session.FOwner = email;
  session.FFileId = realFileId;
  session.FMetadata = metadata;
  session.FMimeType = mediaType;
  session.FHasFields = call.HasParam("fields");
  session.FFields = call.Param("fields");
  session.FStaging = "session-" + session.FId;
  session.FTotal = total;
  session.FCreatedMs = state.NowMs();
  session.FKeepForever = call.Param("keepRevisionForever") == "true";
  session.FPretty = pretty;
  // A fresh running MD5 with FHashed 0 matches FStored 0, so the chunks can be hashed as they
  // arrive.
  session.FMd5 = std::make_shared<TMd5>();
  session.FHashed = 0;
  // An empty staging file is created up front; if that fails, the answer is 500 and no session is
  // kept.
  std::FILE* created = std::fopen(state.StagingPath(session.FStaging).c_str(), "wb");
  if (created == nullptr) {
    SendDriveError(call, DriveErrorFor(500, "internalError"), pretty);
    return;
  }
  std::fclose(created);
  const std::string query = call.RawQuery();
  // For example, "?uploadType=resumable" becomes "?uploadType=resumable&upload_id=ADPycd…", and an
  // empty query gives "?upload_id=ADPycd…".
  const std::string location = call.HostUrl() + call.Path() + "?" + query +
                               (query.empty() ? "" : "&") + "upload_id=" + session.FId;
  call.SetHeader("Location", location);
  call.SetHeader("X-GUploader-UploadID", session.FId);
  // The session is moved only after its ID has been used for the headers.
  state.FSessions[session.FId] = std::move(session);
  state.SaveLocked();
  call.SendEmpty(200);
}

void SendResumeIncomplete(TCall& call, std::int64_t stored) {
  // 308 "Resume Incomplete"; no Range header while nothing is stored.
  if (stored > 0) call.SetHeader("Range", "bytes=0-" + std::to_string(stored - 1));
  call.SendEmpty(308);
}

// All bytes are in: move them into the file tree and answer with the File resource.
void FinishSessionLocked(TCloudState& state, TCall& call, TSessionRec& session) {
  const auto staging = state.StagingPath(session.FStaging);
  std::string md5;
  // The running MD5 is used only when it has seen exactly the stored bytes; otherwise the file is
  // hashed again, and a failed read gives an empty MD5.
  if (session.FMd5 && session.FHashed == session.FStored) {
    md5 = session.FMd5->FinalHex();
  } else {
    md5 = Md5HexOfFile(staging).value_or(std::string());
  }
  // The status of the final answer comes from the options.
  const int status = state.FOptions.FResumableFinalStatus;
  // FHasFields tells an empty "fields=" apart from no fields parameter at all.
  const std::optional<std::string> fields =
      session.FHasFields ? std::optional(session.FFields) : std::nullopt;
  std::string resultId;
  CommitContentLocked(state, call, session.FOwner, session.FFileId, session.FMetadata, staging,
                      session.FStored, md5, session.FMimeType, session.FKeepForever, fields,
                      session.FPretty, status, &resultId);
  // CommitContentLocked has already sent the error and removed the staging file. The session
  // reference dangles after the erase, so nothing below the erase uses it.
  if (resultId.empty()) {
    // Refused at the end (quota, vanished parent or file): the session is spent.
    state.FSessions.erase(session.FId);
    state.SaveLocked();
    return;
  }
  // The completed session is kept, so a repeated PUT or status query answers with the File
  // resource again.
  session.FComplete = true;
  session.FResultFileId = resultId;
  session.FMd5.reset();
  state.SaveLocked();
}

// If the resulting file has been deleted since, the answer is the session-not-found 404.
void SendCompletedLocked(TCloudState& state, TCall& call, const TSessionRec& session) {
  const auto* file = state.FindFileLocked(session.FResultFileId);
  if (file == nullptr) {
    SendSessionNotFound(call, session.FPretty);
    return;
  }
  const std::optional<std::string> fields =
      session.FHasFields ? std::optional(session.FFields) : std::nullopt;
  SendMasked(call, FileResourceLocked(state, *file), fields, TDriveSchema::File, kDefaultFileFields,
             session.FPretty, state.FOptions.FResumableFinalStatus);
}

void PutChunk(TCloudState& state, TCall& call, const std::string& uploadId) {
  // WantPretty is read before the mutex is taken.
  const bool pretty = WantPretty(state, call);
  std::unique_lock lock(state.FMutex);
  auto it = state.FSessions.find(uploadId);
  // Expiry, whether due or requested by the call, removes only idle sessions; a busy one is left
  // to its running chunk.
  if (it != state.FSessions.end() && !it->second.FBusy &&
      (call.FExpireSession || SessionExpiredLocked(state, it->second))) {
    RemoveSessionLocked(state, uploadId);
    state.SaveLocked();
    it = state.FSessions.end();
  }
  // The lock is released before draining, so reading an unwanted body never blocks other requests.
  if (it == state.FSessions.end()) {
    lock.unlock();
    call.DrainBody();
    SendSessionNotFound(call, pretty);
    return;
  }
  // This reference is valid only while the lock is held; after any unlock, relockSession must look
  // it up again.
  TSessionRec& session = it->second;
  // After the lock was let go to read a body, the session may have gone (expiry by another
  // request), so it is looked up again.
  auto relockSession = [&]() -> TSessionRec* {
    lock.lock();
    const auto again = state.FSessions.find(uploadId);
    if (again != state.FSessions.end()) return &again->second;
    SendSessionNotFound(call, pretty);
    return nullptr;
  };
  if (session.FComplete) {
    lock.unlock();
    call.DrainBody();
    if (auto* completed = relockSession()) SendCompletedLocked(state, call, *completed);
    return;
  }
  // Another chunk for the same session is still being written, so this one is refused whole with
  // 503.
  if (session.FBusy) {
    lock.unlock();
    call.DrainBody();
    SendDriveError(call, DriveErrorFor(503, "backendError"), pretty);
    return;
  }
  std::optional<TContentRange> range;
  const auto declared = call.DeclaredLength();
  // Without Content-Range, a body of 1000 bytes is taken as "0-999/1000". No body at all makes
  // this a status query using the session's total.
  if (call.HasHeader("Content-Range")) {
    range = ParseContentRange(call.Header("Content-Range"));
  } else if (declared && *declared > 0) {
    range = TContentRange{false, 0, *declared - 1, *declared};  // the whole upload in one request
  } else {
    range = TContentRange{true, 0, -1, session.FTotal};
  }
  // The lock is released and the body drained before the 400; callers return its result directly.
  auto refuse = [&](const std::string& message) {
    lock.unlock();
    call.DrainBody();
    SendBadRequest(call, message, pretty);
  };
  if (!range) return refuse("Invalid Content-Range header.");
  // The first announced total sticks: a later range naming another total is refused. A status
  // query can also record the total.
  if (range->FTotal) {
    if (session.FTotal && *session.FTotal != *range->FTotal) {
      return refuse("The total size does not match the size announced for this upload.");
    }
    session.FTotal = range->FTotal;
  }
  if (range->FStatusQuery) {
    lock.unlock();
    call.DrainBody();
    auto* current = relockSession();
    if (current == nullptr) return;
    if (current->FBusy) {
      SendResumeIncomplete(call, current->FStored);
    } else if (current->FComplete) {
      SendCompletedLocked(state, call, *current);
    } else if (current->FTotal && current->FStored == *current->FTotal) {
      FinishSessionLocked(state, call, *current);
    } else {
      SendResumeIncomplete(call, current->FStored);
    }
    return;
  }
  // For a range of 0-262143 the length is 262144, which must equal the declared body length.
  const std::int64_t length = range->FLast - range->FFirst + 1;
  if (declared && *declared != length) {
    return refuse("Content-Range does not match the length of the body.");
  }
  // With a total of 1000, the last allowed position is 999.
  if (session.FTotal && range->FLast >= *session.FTotal) {
    return refuse("Content-Range goes past the total size.");
  }
  // This covers gaps and resent ranges alike: nothing is written, and the 308 Range shows the true
  // resume point.
  if (range->FFirst != session.FStored) {
    // Not appended: the answer tells the client where to resume.
    const auto stored = session.FStored;
    lock.unlock();
    call.DrainBody();
    SendResumeIncomplete(call, stored);
    return;
  }
  // With no known total a chunk is never final, so such an upload ends only through a later
  // request that names the total.
  const bool final = session.FTotal && range->FLast == *session.FTotal - 1;
  std::int64_t keep = length;
  if (!final && length % kChunkGranularity != 0) {
    if (state.FOptions.FChunkRule == TChunkRule::Reject) {
      return refuse(
          "Invalid request. The number of bytes uploaded is required to be equal or "
          "greater than 262144, except for the final request, and must be a multiple "
          "of 262144.");
    }
    // For example, a non-final chunk of 600000 bytes keeps 524288. The client learns from the 308
    // to resend from 524288.
    keep = length / kChunkGranularity * kChunkGranularity;
  }
  // The call may cap the kept bytes further, within 0 and the computed keep.
  if (call.FKeepChunkBytes) keep = std::clamp<std::int64_t>(*call.FKeepChunkBytes, 0, keep);

  // While FBusy is set, expiry and other chunks leave the session alone. Copying the MD5 pointer
  // keeps the hasher alive while the lock is released.
  session.FBusy = true;
  const auto staging = state.StagingPath(session.FStaging);
  auto md5 = session.FMd5;
  const bool hashing = md5 && session.FHashed == session.FStored;
  const std::int64_t offset = session.FStored;
  lock.unlock();

  std::int64_t written = 0;
  bool writeOk = true;
  // "r+b" keeps the bytes already stored. "w+b" recreates a missing staging file, and the seek
  // then places the chunk at the stored offset.
  std::FILE* out = std::fopen(staging.c_str(), "r+b");
  if (out == nullptr) out = std::fopen(staging.c_str(), "w+b");
  if (out == nullptr) {
    writeOk = false;
  } else {
    std::setvbuf(out, nullptr, _IOFBF, kStagingBuffer);
    writeOk = std::fseek(out, static_cast<long>(offset), SEEK_SET) == 0;
  }
  // The callback always returns true, so the whole body is read even after a failed write or once
  // keep is reached; the surplus is discarded.
  const bool whole = call.StreamBody([&](const char* data, std::size_t size) {
    if (!writeOk || written >= keep) return true;
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(keep - written, size));
    if (std::fwrite(data, 1, n, out) != n) {
      writeOk = false;
      return true;
    }
    // Only the n bytes actually written are hashed, keeping the MD5 in step with the file.
    if (hashing) md5->Update(data, n);
    written += static_cast<std::int64_t>(n);
    return true;
  });
  if (out != nullptr && std::fclose(out) != 0) writeOk = false;

  lock.lock();
  // The session may have been dropped meanwhile only by expiry, which skips busy sessions.
  TSessionRec& current = state.FSessions.at(uploadId);
  current.FBusy = false;
  std::int64_t kept = written;
  // A failed write keeps nothing from this chunk.
  if (!writeOk) kept = 0;
  if (!whole || call.BodyBroken()) {
    // Connection lost mid-chunk: keep what arrived, in whole 256 KiB units.
    kept = std::min(kept, written / kChunkGranularity * kChunkGranularity);
  }
  current.FStored = offset + kept;
  std::error_code ec;
  // Truncating to FStored removes dropped tail bytes, so the file never holds more than the stored
  // count.
  if (static_cast<std::int64_t>(std::filesystem::file_size(staging, ec)) > current.FStored) {
    std::filesystem::resize_file(staging, static_cast<std::uintmax_t>(current.FStored), ec);
  }
  // -1 never equals a stored count, so a hash that missed or over-counted bytes forces
  // FinishSessionLocked to hash the file again.
  current.FHashed = hashing && kept == written ? current.FStored : -1;
  // State is saved with FStored back at the chunk's offset before answering 500.
  if (!writeOk) {
    state.SaveLocked();
    SendDriveError(call, DriveErrorFor(500, "internalError"), current.FPretty);
    return;
  }
  // FinishSessionLocked sends the answer and saves the state itself.
  if (current.FTotal && current.FStored == *current.FTotal) {
    FinishSessionLocked(state, call, current);
    return;
  }
  // Otherwise the chunk is saved and the client is told how far the upload has got.
  state.SaveLocked();
  SendResumeIncomplete(call, current.FStored);
}

}  // namespace

void HandleUpload(TCloudState& state, TCall& call, const std::string& subPath) {
  const bool pretty = WantPretty(state, call);
  const std::string& method = call.Method();
  std::string fileId;
  if (subPath.rfind("/files/", 0) == 0) {
    // This strips "/files/", leaving the target file ID.
    fileId = subPath.substr(7);
  } else if (subPath != "/files") {
    call.DrainBody();
    SendDriveError(call, DriveErrorFor(404, "notFound"), pretty);
    return;
  }
  if (method == "PUT") {
    if (!call.HasParam("upload_id")) {
      call.DrainBody();
      SendDriveError(call, DriveErrorFor(404, "notFound"), pretty);
      return;
    }
    // The upload ID is the credential of a session; chunks need no Authorization header.
    PutChunk(state, call, call.Param("upload_id"));
    return;
  }
  // New files come only by POST to /files, and content updates only by PATCH to /files/<id>; any
  // other pairing answers 404.
  const bool creating = method == "POST" && fileId.empty();
  const bool updating = method == "PATCH" && !fileId.empty();
  if (!creating && !updating) {
    call.DrainBody();
    SendDriveError(call, DriveErrorFor(404, "notFound"), pretty);
    return;
  }
  const auto email = AuthenticateDrive(state, call);
  if (!email) {
    // The body is drained and nothing more is sent here.
    call.DrainBody();
    return;
  }
  // Without an uploadType parameter, the upload is treated as media.
  const std::string uploadType = call.HasParam("uploadType") ? call.Param("uploadType") : "media";
  if (uploadType == "resumable") {
    OpenSession(state, call, *email, fileId, pretty);
  } else if (uploadType == "multipart") {
    MultipartUpload(state, call, *email, fileId, pretty);
  } else if (uploadType == "media") {
    {
      // Refuse early when the announced size cannot fit, before reading the body.
      std::unique_lock lock(state.FMutex);
      std::int64_t freed = 0;
      // Only an existing own target frees bytes; an unknown ID is answered 404 later, after the
      // body has been read.
      if (auto* file = fileId.empty() ? nullptr : state.OwnFileLocked(*email, fileId)) {
        freed = FreedByUpdate(*file);
      }
      // A missing Content-Length counts as 0, which is then raised to 1 byte for the check.
      const auto declared = call.DeclaredLength().value_or(0);
      if (!state.QuotaAllowsLocked(*email, std::max<std::int64_t>(declared, 1), freed)) {
        lock.unlock();
        call.DrainBody();
        SendQuotaExceeded(call, pretty);
        return;
      }
    }
    MediaUpload(state, call, *email, fileId, pretty);
  } else {
    call.DrainBody();
    // An unknown uploadType gets a 400 that names the value and points at the parameter.
    TDriveError error = DriveErrorFor(400, "invalid");
    error.FMessage = "Invalid value '" + uploadType + "' for uploadType.";
    error.FLocation = "uploadType";
    error.FLocationType = "parameter";
    SendDriveError(call, error, pretty);
  }
}

}  // namespace brevanto::devcloud
