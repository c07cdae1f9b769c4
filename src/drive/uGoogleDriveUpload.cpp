// TGoogleDrive: multipart and resumable uploads, content updates.
//
// The resumable path streams each chunk from the file (THttpFileRange), so at most one 8 MiB
// chunk is in flight and none is held in memory. Every 308 answer is read for the bytes the
// session really holds: Drive may keep only part of a chunk, and a chunk must never start past
// what the server has.

#include <algorithm>
#include <exception>
#include <fstream>
#include <optional>
#include <system_error>

#include "common/Files.h"
#include "common/Format.h"
#include "common/Json.h"
#include "common/Strings.h"
#include "drive/uGoogleDrive.h"
#include "drive/uGoogleDriveInternal.h"
#include "foundation/uLogger.h"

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

std::int64_t FileSizeOrZero(const std::filesystem::path& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return error ? 0 : static_cast<std::int64_t>(size);
}

// Opens the file once before any request, so a file another program holds locked is reported
// as a stream error (which the engine answers with a readable copy) rather than as a failed
// upload.
std::int64_t OpenForUpload(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw EFileStreamError("Dosya acilamadi: " + PathToUtf8(path));
  const std::streamoff size = in.tellg();
  if (size < 0) throw EFileStreamError("Dosya okunamadi: " + PathToUtf8(path));
  return static_cast<std::int64_t>(size);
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

}  // namespace

TDriveFileInfo TGoogleDrive::UploadFile(const std::filesystem::path& localPath,
                                        const std::string& parentFolderID,
                                        const TUploadProgress& onProgress) {
  RequireFile(localPath);
  if (FileSizeOrZero(localPath) > kSingleRequestLimit)
    return UploadFileResumable(localPath, parentFolderID, onProgress);

  const std::string authorization = AuthorizationHeaderValue();
  if (authorization == "Bearer ") {
    NotifyUser("Hata: Token yüklü değil!");
    return {};
  }
  const std::string name = FileNameOf(localPath);
  const std::string metadata = BuildUploadMetadata(name, parentFolderID);
  // At most 5 MiB: one request built in memory. A read failure (a locked file) is the caller's.
  const std::string content = ReadFileBytes(localPath);

  const std::string boundary(kMultipartBoundary);
  std::string body;
  body.reserve(content.size() + metadata.size() + 256);
  body += "--" + boundary + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n";
  body += metadata;
  body += "\r\n--" + boundary + "\r\nContent-Type: application/octet-stream\r\n\r\n";
  body += content;
  body += "\r\n--" + boundary + "--";

  TDriveFileInfo result;
  try {
    THttpRequest request;
    request.Method = "POST";
    request.Url =
        FApiUrl + "/upload/drive/v3/files?uploadType=multipart&" + std::string(kUploadFields);
    request.Headers = {{"Authorization", authorization},
                       {"Content-Type", "multipart/related; boundary=" + boundary}};
    request.Body = std::move(body);
    const THttpResponse response = Send(request);
    LogDebugFmt("Upload HTTP %d: %s", response.Status, name);
    // An answer other than 200 is a failure even without Drive's error body (a proxy's page).
    if (response.Status != 200 || IsErrorBody(response.Body)) {
      LogErrorFmt("Drive upload hatasi: %s", response.Body);
      NotifyUser("Drive hatası: " + response.Body);
      return {};
    }
    result = UploadResultFromBody(response.Body);
  } catch (const std::exception& e) {
    LogException("Upload istisna: " + PathToUtf8(localPath), &e);
    NotifyUser(std::string("Upload hatası: ") + e.what());
  }
  return result;
}

TDriveFileInfo TGoogleDrive::UploadFileResumable(const std::filesystem::path& localPath,
                                                 const std::string& parentFolderID,
                                                 const TUploadProgress& onProgress) {
  RequireFile(localPath);
  const std::string metadata = BuildUploadMetadata(FileNameOf(localPath), parentFolderID);
  const std::int64_t total = OpenForUpload(localPath);
  const std::string uploadUri = StartResumableUpload(
      FApiUrl + "/upload/drive/v3/files?uploadType=resumable&" + std::string(kUploadFields), false,
      total, metadata);
  if (uploadUri.empty()) return {};
  return UploadResumableChunks(uploadUri, localPath, total, onProgress);
}

std::string TGoogleDrive::StartResumableUpload(const std::string& url, bool usePatch,
                                               std::int64_t total,
                                               const std::string& metadataJson) {
  int attempts = 0;
  for (;;) {
    THttpResponse response;
    try {
      THttpRequest request;
      request.Method = usePatch ? "PATCH" : "POST";
      request.Url = url;
      request.Headers = BuildHeaders("application/json; charset=UTF-8");
      request.Headers.emplace_back("X-Upload-Content-Type", "application/octet-stream");
      request.Headers.emplace_back("X-Upload-Content-Length", std::to_string(total));
      request.Body = metadataJson;
      response = Send(request);
    } catch (const std::exception& e) {
      ++attempts;
      LogWarnFmt("Resumable init istisna (deneme %d): %s", attempts, std::string(e.what()));
      if (attempts < kResumableInitAttempts) {
        FSleeper.Sleep(std::chrono::seconds(attempts));
        continue;
      }
      LogException("Resumable init istisna: " + url, &e);
      return {};
    }
    if (IsRetryableAnswer(response.Status, response.Body) &&
        attempts < kResumableInitAttempts - 1) {
      ++attempts;
      LogWarnFmt("Resumable init retry HTTP %d (deneme %d)", response.Status, attempts);
      FSleeper.Sleep(std::chrono::seconds(attempts));
      continue;
    }
    if (response.Status == 200) {
      std::string location = response.Header("Location");
      if (location.empty()) LogError("Resumable init: Location header yok");
      return location;
    }
    LogErrorFmt("Resumable init HTTP %d: %s", response.Status, response.Body);
    return {};
  }
}

TUploadStatus TGoogleDrive::QueryUploadStatus(const std::string& uploadUri, std::int64_t total) {
  THttpRequest request;
  request.Method = "PUT";
  request.Url = uploadUri;
  request.Headers = {{"Content-Range", "bytes */" + std::to_string(total)}};
  request.FollowRedirects = false;
  const THttpResponse response = Send(request);
  LogDebugFmt("Resumable durum sorgusu -> HTTP %d", response.Status);

  TUploadStatus status;
  if (IsFinished(response.Status)) {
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
                                                   const std::filesystem::path& localPath,
                                                   std::int64_t total,
                                                   const TUploadProgress& onProgress) {
  const std::string name = FileNameOf(localPath);
  LogDebugFmt("Resumable session acildi: %s (boyut=%d)", name, total);

  TDriveFileInfo result;
  if (total == 0) {
    // Nothing to send: the empty final request finishes the session.
    const TUploadStatus status = QueryUploadStatus(uploadUri, 0);
    if (status.Complete) result = status.File;
    if (result.FileID.empty()) LogError("Resumable bos dosya yuklemesi tamamlanamadi: " + name);
    return result;
  }

  std::int64_t offset = 0;  // first byte the session does not hold yet
  int attempts = 0;         // failed attempts since the session last gained bytes
  std::exception_ptr lastError;
  const auto start = FClock.UtcNow();
  std::optional<std::chrono::system_clock::time_point> lastProgressLog;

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

  while (offset < total) {
    const std::int64_t length = std::min(total - offset, kUploadChunkSize);
    THttpRequest request;
    request.Method = "PUT";
    request.Url = uploadUri;
    // The upload URI is the credential: no Authorization header.
    request.Headers = {
        {"Content-Range", Format("bytes %d-%d/%d", offset, offset + length - 1, total)}};
    request.BodyFile = THttpFileRange{localPath, offset, length};
    // 308 means "resume incomplete" here, never a redirect to follow.
    request.FollowRedirects = false;

    std::optional<THttpResponse> answer;
    std::string failure;
    try {
      THttpResponse response = Send(request);
      if (IsRetryableAnswer(response.Status, response.Body)) {
        failure = Format("HTTP %d", response.Status);
        lastError = std::make_exception_ptr(EHttpError(failure));
      } else {
        answer = std::move(response);
      }
    } catch (const std::exception& e) {
      failure = e.what();
      lastError = std::current_exception();
    }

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
      if (answer->Status != 308) {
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
      if (held > offset) {
        if (held < offset + length)
          LogWarnFmt("Drive parcanin %d / %d baytini aldi, %d konumundan devam ediliyor",
                     held - offset, length, held);
        offset = held;
        attempts = 0;
        reportProgress();
        continue;
      }
      // Nothing of this chunk was kept: send again from where the session stands.
      failure = Format("HTTP 308, sunucudaki veri %d bayt", held);
      lastError = std::make_exception_ptr(EHttpError(failure));
      offset = held;
    }

    ++attempts;
    LogWarnFmt("Chunk PUT hata (deneme %d): %s", attempts, failure);
    if (attempts < kChunkAttempts) {
      FSleeper.Sleep(std::chrono::seconds(attempts));
      continue;
    }
    // A failing status query raises: that error leaves the upload to the caller.
    const TUploadStatus status = QueryUploadStatus(uploadUri, total);
    if (status.Complete) {
      // The last chunk arrived although its answer did not: the body is the finished file.
      if (status.File.FileID.empty()) {
        LogError("Chunk durumu sorgulandi: yukleme tamamlanmis ama dosya bilgisi okunamadi");
        return {};
      }
      LogWarn("Chunk durumu sorgulandi, yukleme tamamlanmis.");
      result = status.File;
      offset = total;
      if (onProgress) onProgress(total, total);
      break;
    }
    if (status.Known && status.NextOffset > offset && status.NextOffset <= total) {
      LogWarnFmt("Chunk durumu sorgulandi, yukleme %d byte konumuna kadar ulasmis.",
                 status.NextOffset);
      offset = status.NextOffset;
      attempts = 0;
      reportProgress();
      continue;
    }
    LogStoredException("Chunk PUT nihai hata", lastError);
    return {};
  }

  if (!result.FileID.empty())
    LogInfoFmt("Resumable upload tamam: %s -> %s (%d B)", name, result.FileID, result.Size);
  return result;
}

TDriveFileInfo TGoogleDrive::UpdateFileContent(const std::string& fileID,
                                               const std::filesystem::path& localPath,
                                               const TUploadProgress& onProgress) {
  if (Trim(fileID).empty()) throw EBrevantoError("Guncellenecek Drive dosya ID bos.");
  RequireFile(localPath);
  const std::int64_t size = FileSizeOrZero(localPath);
  if (size > kSingleRequestLimit) return UpdateFileContentResumable(fileID, localPath, onProgress);

  // A read failure (a locked file) is the caller's, as in UploadFile.
  const std::string content = ReadFileBytes(localPath);
  const std::string name = FileNameOf(localPath);
  TDriveFileInfo result;
  try {
    THttpRequest request;
    request.Method = "PATCH";
    request.Url = FApiUrl + "/upload/drive/v3/files/" + PathSegment(fileID) + "?uploadType=media&" +
                  std::string(kUploadFields);
    request.Headers = BuildHeaders("application/octet-stream");
    request.Body = content;
    const THttpResponse response = Send(request);
    LogDebugFmt("Drive update HTTP %d: %s", response.Status, name);
    if (onProgress)
      onProgress(static_cast<std::int64_t>(content.size()),
                 static_cast<std::int64_t>(content.size()));
    if (response.Status != 200 || IsErrorBody(response.Body)) {
      LogErrorFmt("Drive update hatasi: %s", response.Body);
      NotifyUser("Drive güncelleme hatası: " + response.Body);
      return {};
    }
    result = UploadResultFromBody(response.Body);
  } catch (const std::exception& e) {
    LogException("Drive dosya guncelleme istisnasi: " + PathToUtf8(localPath), &e);
    NotifyUser(std::string("Drive güncelleme hatası: ") + e.what());
  }
  return result;
}

TDriveFileInfo TGoogleDrive::UpdateFileContentResumable(const std::string& fileID,
                                                        const std::filesystem::path& localPath,
                                                        const TUploadProgress& onProgress) {
  if (Trim(fileID).empty()) throw EBrevantoError("Guncellenecek Drive dosya ID bos.");
  RequireFile(localPath);
  const std::int64_t total = OpenForUpload(localPath);
  const std::string uploadUri =
      StartResumableUpload(FApiUrl + "/upload/drive/v3/files/" + PathSegment(fileID) +
                               "?uploadType=resumable&" + std::string(kUploadFields),
                           true, total, "{}");
  if (uploadUri.empty()) return {};
  return UploadResumableChunks(uploadUri, localPath, total, onProgress);
}

}  // namespace brevanto
