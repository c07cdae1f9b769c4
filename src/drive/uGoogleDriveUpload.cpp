// TGoogleDrive: multipart and resumable uploads, content updates.
//
// The file is read through one handle opened at the start (TUploadSource): chunks stream from
// it while they go out, the last chunk (and a multipart body) is read into memory first. Its
// stamp is compared with the one taken at the start before every chunk and after the last read:
// a file replaced or rewritten meanwhile fails the upload instead of storing a mix of two
// versions. Every 308 answer is read for the bytes the session really holds: Drive may keep only
// part of a chunk, and a chunk must never start past what the server has. After a chunk without
// an answer the session is asked where it stands before anything is sent again.

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "common/Crypto.h"
#include "common/Files.h"
#include "common/Format.h"
#include "common/Json.h"
#include "common/Strings.h"
#include "drive/uGoogleDrive.h"
#include "drive/uGoogleDriveInternal.h"
#include "foundation/uLogger.h"
#include "platform/ReadOnlyFile.h"

namespace brevanto {

using drive_internal::IsErrorBody;
using drive_internal::PathSegment;
using drive_internal::UploadResultFromBody;

namespace {

constexpr std::int64_t kMiB = 1048576;
constexpr std::string_view kUploadFields = "fields=id,name,size,md5Checksum";

void RequireFile(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error))
    throw EBrevantoError("Dosya bulunamadı: " + PathToUtf8(path));
}

std::string FileNameOf(const std::filesystem::path& path) {
  return PathToUtf8(path.filename());
}

bool IsFinished(int status) {
  return status == 200 || status == 201;
}

// Writes the error of a failed attempt with its class, as LogException does for a caught one.
void LogStoredException(std::string_view message, const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
    LogException(message);
  } catch (const std::exception& e) {
    LogException(message, &e);
  } catch (...) {
    LogException(message);
  }
}

// An MD5 fed by the thread that reads the file for sending and computed on a thread of its own,
// so the hashing runs beside the transfer instead of in its path. At most kQueued blocks of
// kBlock bytes wait for it.
class TBackgroundMd5 final {
 public:
  TBackgroundMd5() : FWorker([this] { Work(); }) {}
  ~TBackgroundMd5() { Stop(); }
  TBackgroundMd5(const TBackgroundMd5&) = delete;
  TBackgroundMd5& operator=(const TBackgroundMd5&) = delete;

  void Update(const char* data, std::size_t length) {
    while (length > 0) {
      if (FBlock.capacity() < kBlock) FBlock.reserve(kBlock);
      const std::size_t n = std::min(length, kBlock - FBlock.size());
      FBlock.append(data, n);
      data += n;
      length -= n;
      if (FBlock.size() == kBlock) Push();
    }
  }

  // Once, after the last Update.
  [[nodiscard]] std::string FinalHex() {
    if (!FBlock.empty()) Push();
    Stop();
    return FMd5.FinalHex();
  }

 private:
  static constexpr std::size_t kBlock = 1048576;
  static constexpr std::size_t kQueued = 4;

  void Push() {
    std::unique_lock lock(FMutex);
    FRoom.wait(lock, [this] { return FQueue.size() < kQueued; });
    FQueue.push_back(std::move(FBlock));
    FBlock = std::string();
    FReady.notify_one();
  }

  void Work() {
    for (;;) {
      std::string block;
      {
        std::unique_lock lock(FMutex);
        FReady.wait(lock, [this] { return FDone || !FQueue.empty(); });
        if (FQueue.empty()) return;  // told to stop and nothing left
        block = std::move(FQueue.front());
        FQueue.pop_front();
        FRoom.notify_one();
      }
      FMd5.Update(block);
    }
  }

  void Stop() {
    {
      std::lock_guard lock(FMutex);
      FDone = true;
    }
    FReady.notify_one();
    if (FWorker.joinable()) FWorker.join();
  }

  TMd5 FMd5;  // the worker's alone until it is joined
  std::string FBlock;
  std::deque<std::string> FQueue;
  std::mutex FMutex;
  std::condition_variable FReady;
  std::condition_variable FRoom;
  bool FDone = false;
  std::thread FWorker;  // last: it starts once everything above exists
};

}  // namespace

// The local file of one upload, open from its start to its end.
class TUploadSource final {
 public:
  // Raises EFileStreamError when the file cannot be opened (a file another program holds
  // locked), so the engine can answer with a readable copy.
  explicit TUploadSource(const std::filesystem::path& path) : FPath(path) {
    std::string error;
    if (!FFile.Open(path, error))
      throw EFileStreamError("Dosya acilamadi: " + PathToUtf8(path) + " (" + error + ")");
    if (!FFile.Stamp(FStart)) throw EFileStreamError("Dosya okunamadi: " + PathToUtf8(path));
  }

  [[nodiscard]] std::int64_t Size() const { return FStart.Size; }
  [[nodiscard]] const std::filesystem::path& Path() const { return FPath; }

  // `length` bytes from `offset` into `buffer`, then the check that the file is still the one
  // opened. Raises EUploadSourceChanged or EFileStreamError.
  void Read(std::int64_t offset, std::int64_t length, std::string& buffer) {
    buffer.resize(static_cast<size_t>(length));
    size_t got = 0;
    if (!FFile.ReadAt(offset, buffer.data(), buffer.size(), got))
      throw EFileStreamError("Dosya okunamadi: " + PathToUtf8(FPath));
    RequireUnchanged();
    if (got != buffer.size()) throw EFileStreamError("Dosya okunamadi: " + PathToUtf8(FPath));
    Hash(offset, buffer.data(), got);
  }

  // What the transport reads while a chunk goes out; fewer bytes than asked fail the request.
  [[nodiscard]] THttpFileRange Range(std::int64_t offset, std::int64_t length) {
    THttpFileRange range{FPath, offset, length, {}};
    range.Read = [this](std::int64_t at, char* buffer, std::size_t wanted) -> std::size_t {
      std::size_t got = 0;
      if (!FFile.ReadAt(at, buffer, wanted, got)) return 0;
      Hash(at, buffer, got);
      return got;
    };
    return range;
  }

  // MD5 of the whole file as it was read for sending. Bytes a resend left unread (never in the
  // usual order of chunks) are read here from the same handle. Raises EFileStreamError.
  [[nodiscard]] std::string SentMd5() {
    std::string block;
    while (FHashed < FStart.Size) {
      const std::int64_t length = std::min<std::int64_t>(FStart.Size - FHashed, kMiB);
      block.resize(static_cast<size_t>(length));
      size_t got = 0;
      if (!FFile.ReadAt(FHashed, block.data(), block.size(), got) || got == 0)
        throw EFileStreamError("Dosya okunamadi: " + PathToUtf8(FPath));
      Hash(FHashed, block.data(), got);
    }
    return FMd5.FinalHex();
  }

  // Size, modification time and identity of both the open file and the file under its name
  // still match the start.
  void RequireUnchanged() const {
    TFileStamp open;
    TFileStamp named;
    if (FFile.Stamp(open) && open == FStart && TryStampPath(FPath, named) && named == FStart)
      return;
    LogErrorFmt("Dosya yukleme sirasinda degisti: %s", PathToUtf8(FPath));
    throw EUploadSourceChanged("Dosya yukleme sirasinda degisti, yukleme durduruldu: " +
                               PathToUtf8(FPath));
  }

 private:
  // Feeds the digest with the bytes that extend the prefix hashed so far; a resent range adds
  // nothing, a range past the prefix waits for SentMd5.
  void Hash(std::int64_t at, const char* data, std::size_t length) {
    const std::int64_t end = at + static_cast<std::int64_t>(length);
    if (at > FHashed || end <= FHashed) return;
    const auto skip = static_cast<std::size_t>(FHashed - at);
    FMd5.Update(data + skip, length - skip);
    FHashed = end;
  }

  std::filesystem::path FPath;
  TReadOnlyFile FFile;
  TFileStamp FStart;
  TBackgroundMd5 FMd5;
  std::int64_t FHashed = 0;  // bytes from the start already in FMd5
};

TDriveFileInfo TGoogleDrive::UploadFile(const std::filesystem::path& localPath,
                                        const std::string& parentFolderID,
                                        const TUploadProgress& onProgress) {
  FLastUploadErrorReason.clear();
  RequireFile(localPath);
  TUploadSource source(localPath);
  const std::string name = FileNameOf(localPath);
  const std::string metadata = BuildUploadMetadata(name, parentFolderID);
  if (source.Size() > kSingleRequestLimit)
    return UploadResumable(
        source,
        FApiUrl + "/upload/drive/v3/files?uploadType=resumable&" + std::string(kUploadFields),
        false, metadata, onProgress);

  const std::string authorization = AuthorizationHeaderValue();
  if (authorization == "Bearer ") {
    NotifyUser("Hata: Token yüklü değil!");
    return {};
  }
  // At most 5 MiB: one request built in memory.
  std::string content;
  source.Read(0, source.Size(), content);

  // A boundary found in the content would end the media part early.
  const std::string boundary = PickMultipartBoundary(
      {content, metadata}, [] { return RandomToken(24, "0123456789abcdef"); });
  std::string body;
  body.reserve(content.size() + metadata.size() + 256);
  body += "--" + boundary + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n";
  body += metadata;
  body += "\r\n--" + boundary + "\r\nContent-Type: application/octet-stream\r\n\r\n";
  body += content;
  body += "\r\n--" + boundary + "--";

  const std::string md5 = Md5Hex(content);
  const auto size = static_cast<std::int64_t>(content.size());
  TDriveFileInfo result;
  try {
    TDriveCall call;
    call.Request.Method = "POST";
    call.Request.Url =
        FApiUrl + "/upload/drive/v3/files?uploadType=multipart&" + std::string(kUploadFields);
    call.Request.Headers = {{"Authorization", authorization},
                            {"Content-Type", "multipart/related; boundary=" + boundary}};
    call.Request.Body = std::move(body);
    call.What = "yukleme: " + name;
    // A new file each time: a lost answer may hide a stored file, which a repeat would double.
    call.Recover = [&](THttpResponse& found) {
      if (parentFolderID.empty()) return false;
      std::vector<TDriveFileInfo> files;
      if (!TryListFiles(parentFolderID, files))
        throw EDriveListError("Drive klasoru listelenemedi, yukleme denetlenemedi: " + name);
      for (auto it = files.rbegin(); it != files.rend(); ++it) {
        if (it->Name == name && it->MD5 == md5 && it->Size == size) {
          LogWarnFmt("Dosya onceki denemede yuklenmis, yeniden gonderilmedi: %s -> %s", name,
                     it->FileID);
          TJson record = TJson::object();
          record["id"] = it->FileID;
          record["name"] = it->Name;
          record["size"] = std::to_string(it->Size);
          record["md5Checksum"] = it->MD5;
          found.Status = 200;
          found.Body = WriteStoredJson(record);
          return true;
        }
      }
      return false;
    };
    const THttpResponse response = Execute(call);
    LogDebugFmt("Upload HTTP %d: %s", response.Status, name);
    // An answer other than 200 is a failure even without Drive's error body (a proxy's page).
    if (response.Status != 200 || IsErrorBody(response.Body)) {
      FLastUploadErrorReason = DriveErrorReason(response.Body);
      LogErrorFmt("Drive upload hatasi: %s", response.Body);
      NotifyUser("Drive hatası: " + response.Body);
      return {};
    }
    result = UploadResultFromBody(response.Body);
    result.LocalMD5 = md5;
  } catch (const std::exception& e) {
    LogException("Upload istisna: " + PathToUtf8(localPath), &e);
    NotifyUser(std::string("Upload hatası: ") + e.what());
  }
  return result;
}

TDriveFileInfo TGoogleDrive::UploadFileResumable(const std::filesystem::path& localPath,
                                                 const std::string& parentFolderID,
                                                 const TUploadProgress& onProgress) {
  FLastUploadErrorReason.clear();
  RequireFile(localPath);
  TUploadSource source(localPath);
  return UploadResumable(
      source, FApiUrl + "/upload/drive/v3/files?uploadType=resumable&" + std::string(kUploadFields),
      false, BuildUploadMetadata(FileNameOf(localPath), parentFolderID), onProgress);
}

TDriveFileInfo TGoogleDrive::UploadResumable(TUploadSource& source, const std::string& url,
                                             bool usePatch, const std::string& metadataJson,
                                             const TUploadProgress& onProgress) {
  const std::string name = FileNameOf(source.Path());
  std::string uploadUri = StartResumableUpload(url, usePatch, source.Size(), metadataJson);
  for (bool reopened = false;; reopened = true) {
    if (uploadUri.empty()) return {};
    int expiredStatus = 0;
    TDriveFileInfo result = UploadResumableChunks(uploadUri, source, onProgress, expiredStatus);
    if (expiredStatus == 0) {
      if (!result.FileID.empty()) result.LocalMD5 = source.SentMd5();
      return result;
    }
    if (reopened) {
      LogErrorFmt("Yeni resumable oturum da gecersiz (HTTP %d), yukleme basarisiz: %s",
                  expiredStatus, name);
      return {};
    }
    // The session is gone (expired or dropped by Drive): it holds nothing any more.
    LogWarnFmt(
        "Resumable oturum gecersiz (HTTP %d), yeni oturum aciliyor, dosya bastan "
        "gonderilecek: %s",
        expiredStatus, name);
    uploadUri = StartResumableUpload(url, usePatch, source.Size(), metadataJson);
  }
}

std::string TGoogleDrive::StartResumableUpload(const std::string& url, bool usePatch,
                                               std::int64_t total,
                                               const std::string& metadataJson) {
  TDriveCall call;
  call.Request.Method = usePatch ? "PATCH" : "POST";
  call.Request.Url = url;
  call.Request.Headers = {{"Content-Type", "application/json; charset=UTF-8"},
                          {"X-Upload-Content-Type", "application/octet-stream"},
                          {"X-Upload-Content-Length", std::to_string(total)}};
  call.Request.Body = metadataJson;
  call.What = "resumable init";
  THttpResponse response;
  try {
    response = Execute(call);
  } catch (const std::exception& e) {
    LogException("Resumable init istisna: " + url, &e);
    return {};
  }
  if (response.Status == 200) {
    std::string location = response.Header("Location");
    if (location.empty()) LogError("Resumable init: Location header yok");
    return location;
  }
  FLastUploadErrorReason = DriveErrorReason(response.Body);
  LogErrorFmt("Resumable init HTTP %d: %s", response.Status, response.Body);
  return {};
}

TUploadStatus TGoogleDrive::QueryUploadStatus(const std::string& uploadUri, std::int64_t total) {
  TDriveCall call;
  call.Request.Method = "PUT";
  call.Request.Url = uploadUri;
  call.Request.Headers = {{"Content-Range", "bytes */" + std::to_string(total)}};
  // 308 means "resume incomplete" here, never a redirect to follow.
  call.Request.FollowRedirects = false;
  // The upload URI is the credential: no Authorization header.
  call.Authorize = false;
  call.What = "resumable durum sorgusu";
  const THttpResponse response = Execute(call);
  LogDebugFmt("Resumable durum sorgusu -> HTTP %d", response.Status);

  TUploadStatus status;
  status.HttpStatus = response.Status;
  if (response.Status == 404 || response.Status == 410) {
    status.Expired = true;
  } else if (IsFinished(response.Status)) {
    status.Known = true;
    status.Complete = true;
    status.NextOffset = total;
    status.File = UploadResultFromBody(response.Body);
  } else if (response.Status == 308) {
    // No Range: the session holds nothing yet.
    const std::string range = response.Header("Range");
    status.Known = range.empty() || TryParseUploadRange(range, status.NextOffset);
  }
  return status;
}

TDriveFileInfo TGoogleDrive::UploadResumableChunks(const std::string& uploadUri,
                                                   TUploadSource& source,
                                                   const TUploadProgress& onProgress,
                                                   int& expiredStatus) {
  expiredStatus = 0;
  const std::string name = FileNameOf(source.Path());
  const std::int64_t total = source.Size();
  LogDebugFmt("Resumable session acildi: %s (boyut=%d)", name, total);

  TDriveFileInfo result;
  if (total == 0) {
    source.RequireUnchanged();
    // Nothing to send: the empty final request finishes the session.
    const TUploadStatus status = QueryUploadStatus(uploadUri, 0);
    if (status.Expired) {
      expiredStatus = status.HttpStatus;
      return {};
    }
    if (status.Complete) result = status.File;
    if (result.FileID.empty()) LogError("Resumable bos dosya yuklemesi tamamlanamadi: " + name);
    return result;
  }

  std::int64_t offset = 0;  // first byte the session does not hold yet
  int failures = 0;         // failed sends since the session last gained bytes
  auto failuresSince = FClock.UtcNow();
  std::exception_ptr lastError;
  const auto start = FClock.UtcNow();
  std::optional<std::chrono::system_clock::time_point> lastProgressLog;
  std::string buffer;  // the last chunk

  const auto reportProgress = [&]() {
    if (onProgress) onProgress(offset, total);
    const auto now = FClock.UtcNow();
    if (lastProgressLog && now - *lastProgressLog < kUploadProgressLogInterval && offset < total)
      return;
    const double percent = static_cast<double>(offset) * 100.0 / static_cast<double>(total);
    const double elapsed = std::chrono::duration<double>(now - start).count();
    const double remaining =
        offset > 0 && elapsed > 0
            ? elapsed * static_cast<double>(total - offset) / static_cast<double>(offset)
            : 0.0;
    LogInfoFmt("Drive upload ilerleme: %s %.1f%% (%d / %d MB), kalan yaklasik %.1f dk", name,
               percent, offset / kMiB, total / kMiB, remaining / 60.0);
    lastProgressLog = now;
  };
  const auto gained = [&](std::int64_t held) {
    FLastUploadErrorReason.clear();
    offset = held;
    failures = 0;
    failuresSince = FClock.UtcNow();
    reportProgress();
  };
  // The session's own word on a finished upload: the record comes from its body.
  const auto finishFromStatus = [&](const TUploadStatus& status) {
    if (status.File.FileID.empty()) {
      LogError("Resumable durum sorgusu: yukleme tamamlanmis ama dosya bilgisi okunamadi");
      return false;
    }
    result = status.File;
    offset = total;
    if (onProgress) onProgress(total, total);
    return true;
  };
  // Waits before the next send; false when the budget of this stretch is spent.
  const auto waitForRetry = [&](const std::string& failure) {
    ++failures;
    const auto delay = DriveRetryDelay(FRetry, failures, NextJitter());
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(FClock.UtcNow() - failuresSince);
    if (!MayRetryDriveRequest(FRetry, failures, elapsed, delay)) return false;
    LogWarnFmt("Chunk PUT hata (deneme %d, bekleme %d ms): %s", failures,
               static_cast<long long>(delay.count()), failure);
    FSleeper.Sleep(delay);
    return true;
  };

  while (offset < total) {
    const std::int64_t length = std::min(total - offset, kUploadChunkSize);
    const bool last = offset + length == total;
    THttpRequest request;
    request.Method = "PUT";
    request.Url = uploadUri;
    // The upload URI is the credential: no Authorization header.
    request.Headers = {
        {"Content-Range", Format("bytes %d-%d/%d", offset, offset + length - 1, total)}};
    // Raises when the file changed since it was opened. A chunk streams from the open file;
    // the last one, whose answer makes the file, is read and checked before it goes out, so no
    // mix of two versions is ever stored.
    if (last) {
      source.Read(offset, length, buffer);
      request.Body = std::move(buffer);
    } else {
      source.RequireUnchanged();
      request.BodyFile = source.Range(offset, length);
    }
    // 308 means "resume incomplete" here, never a redirect to follow.
    request.FollowRedirects = false;

    std::optional<THttpResponse> answer;
    std::string failure;
    try {
      THttpResponse response = FTransport->Send(request);
      if (IsRetryableAnswer(response.Status, response.Body)) {
        // Kept for the caller when the retries run out on it (a rate limit that never lifts).
        FLastUploadErrorReason = DriveErrorReason(response.Body);
        failure = Format("HTTP %d", response.Status);
        lastError = std::make_exception_ptr(EHttpError(failure));
      } else {
        answer = std::move(response);
      }
    } catch (const EHttpError& e) {
      failure = e.what();
      lastError = std::current_exception();
    }
    if (last) buffer = std::move(request.Body);

    if (answer) {
      LogDebugFmt("Chunk %d-%d/%d -> HTTP %d", offset, offset + length - 1, total, answer->Status);
      if (IsFinished(answer->Status)) {
        result = UploadResultFromBody(answer->Body);
        if (result.FileID.empty()) {
          LogErrorFmt("Resumable yukleme yaniti okunamadi: %s", answer->Body);
          return {};
        }
        offset = total;
        if (onProgress) onProgress(total, total);
        break;
      }
      if (answer->Status == 404 || answer->Status == 410) {
        expiredStatus = answer->Status;
        return {};
      }
      if (answer->Status != 308) {
        FLastUploadErrorReason = DriveErrorReason(answer->Body);
        LogErrorFmt("Resumable chunk hata HTTP %d: %s", answer->Status, answer->Body);
        return {};
      }
      // What the session holds decides where the next chunk starts, whatever was sent.
      std::int64_t held = 0;
      const std::string range = answer->Header("Range");
      if (!range.empty() && !TryParseUploadRange(range, held)) {
        LogErrorFmt("Resumable chunk yaniti okunamadi (Range: %s)", range);
        return {};
      }
      if (held > total) {
        LogErrorFmt("Resumable chunk yaniti dosyadan buyuk (Range: %s, boyut=%d)", range, total);
        return {};
      }
      if (held == total) {
        // Every byte is there but the record did not come: the session gives it on request.
        const TUploadStatus status = QueryUploadStatus(uploadUri, total);
        if (status.Expired) {
          expiredStatus = status.HttpStatus;
          return {};
        }
        if (status.Complete && finishFromStatus(status)) break;
        LogErrorFmt("Resumable yukleme tamamlanamadi: tum baytlar sunucuda ama kayit yok (%s)",
                    name);
        return {};
      }
      if (held > offset) {
        if (held < offset + length)
          LogWarnFmt("Drive parcanin %d / %d baytini aldi, %d konumundan devam ediliyor",
                     held - offset, length, held);
        gained(held);
        continue;
      }
      // Nothing of this chunk was kept: send again from where the session stands.
      failure = Format("HTTP 308, sunucudaki veri %d bayt", held);
      lastError = std::make_exception_ptr(EHttpError(failure));
      offset = held;
      if (!waitForRetry(failure)) {
        LogStoredException("Chunk PUT nihai hata", lastError);
        return {};
      }
      continue;
    }

    // No answer, or a retryable one: the chunk may have arrived in full, in part or not at all.
    if (!waitForRetry(failure)) {
      LogStoredException("Chunk PUT nihai hata", lastError);
      return {};
    }
    // A status query that gets no answer after its own retries raises: that error leaves the
    // upload to the caller.
    const TUploadStatus status = QueryUploadStatus(uploadUri, total);
    if (status.Expired) {
      expiredStatus = status.HttpStatus;
      return {};
    }
    if (status.Complete) {
      // The last chunk arrived although its answer did not: the body is the finished file.
      LogWarn("Chunk durumu sorgulandi, yukleme tamamlanmis.");
      if (!finishFromStatus(status)) return {};
      break;
    }
    if (!status.Known || status.NextOffset > total) {
      LogErrorFmt("Resumable durum sorgusu okunamadi (HTTP %d)", status.HttpStatus);
      LogStoredException("Chunk PUT nihai hata", lastError);
      return {};
    }
    if (status.NextOffset > offset) {
      LogWarnFmt("Chunk durumu sorgulandi, yukleme %d byte konumuna kadar ulasmis.",
                 status.NextOffset);
      gained(status.NextOffset);
      continue;
    }
    // Resend from where the session stands (never past it).
    offset = status.NextOffset;
  }

  if (!result.FileID.empty())
    LogInfoFmt("Resumable upload tamam: %s -> %s (%d B)", name, result.FileID, result.Size);
  return result;
}

TDriveFileInfo TGoogleDrive::UpdateFileContent(const std::string& fileID,
                                               const std::filesystem::path& localPath,
                                               const TUploadProgress& onProgress) {
  FLastUploadErrorReason.clear();
  if (Trim(fileID).empty()) throw EBrevantoError("Guncellenecek Drive dosya ID bos.");
  RequireFile(localPath);
  TUploadSource source(localPath);
  if (source.Size() > kSingleRequestLimit)
    return UploadResumable(source,
                           FApiUrl + "/upload/drive/v3/files/" + PathSegment(fileID) +
                               "?uploadType=resumable&" + std::string(kUploadFields),
                           true, "{}", onProgress);

  std::string content;
  source.Read(0, source.Size(), content);
  const std::string name = FileNameOf(localPath);
  const auto size = static_cast<std::int64_t>(content.size());
  const std::string md5 = Md5Hex(content);
  TDriveFileInfo result;
  try {
    TDriveCall call;
    call.Request.Method = "PATCH";
    call.Request.Url = FApiUrl + "/upload/drive/v3/files/" + PathSegment(fileID) +
                       "?uploadType=media&" + std::string(kUploadFields);
    call.Request.Headers = {{"Content-Type", "application/octet-stream"}};
    call.Request.Body = std::move(content);
    call.What = "guncelleme: " + name;
    const THttpResponse response = Execute(call);
    LogDebugFmt("Drive update HTTP %d: %s", response.Status, name);
    if (onProgress) onProgress(size, size);
    if (response.Status != 200 || IsErrorBody(response.Body)) {
      FLastUploadErrorReason = DriveErrorReason(response.Body);
      LogErrorFmt("Drive update hatasi: %s", response.Body);
      NotifyUser("Drive güncelleme hatası: " + response.Body);
      return {};
    }
    result = UploadResultFromBody(response.Body);
    result.LocalMD5 = md5;
  } catch (const std::exception& e) {
    LogException("Drive dosya guncelleme istisnasi: " + PathToUtf8(localPath), &e);
    NotifyUser(std::string("Drive güncelleme hatası: ") + e.what());
  }
  return result;
}

}  // namespace brevanto
