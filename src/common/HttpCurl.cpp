// THttpClient over libcurl (Linux); Windows uses WinHTTP.
#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <system_error>

#include "common/Errors.h"
#include "common/Files.h"
#include "common/Http.h"
#include "common/HttpInternal.h"
#include "common/Strings.h"

namespace brevanto {
namespace {

// Owns an easy handle; unique_ptr calls this only for a non-null pointer.
struct TEasyDeleter {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
using TEasyHandle = std::unique_ptr<CURL, TEasyDeleter>;

// Frees the whole header list at once, however many lines Append added.
struct TSlistDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using TSlist = std::unique_ptr<curl_slist, TSlistDeleter>;

// Everything one Send needs inside curl's callbacks.
struct TTransfer : TTransferEnds {
  using TTransferEnds::TTransferEnds;

  THttpResponse Response;

  // Counts the bytes handed to curl; a file read starts at BodyFile->Offset plus this.
  std::int64_t BodyPosition = 0;  // relative to the start of the body
  // Set once the current answer has body bytes, so StartNewResponse knows whether it must discard
  // what an earlier answer wrote.
  bool ResponseBodyStarted = false;

  // Stall watch: armed once the connection is up, reset whenever a byte moves.
  bool Connected = false;
  // Meaningful only once Connected is true; ConnectionReady sets both.
  std::chrono::steady_clock::time_point LastActivity;
  THttpProgress LastProgress;
  // Stays false until OnProgress is first called, so the first progress is reported even when
  // every count is zero.
  bool ProgressReported = false;

  // Why a callback stopped the transfer; takes precedence over curl's text.
  std::string Failure;
  // An exception caught inside a callback, kept because it cannot pass through curl's C frames;
  // SendChecked rethrows it after curl returns.
  std::exception_ptr CallbackError;
  // curl writes its own message here when a call fails; zeroed, so an empty first byte means curl
  // wrote nothing.
  char ErrorBuffer[CURL_ERROR_SIZE] = {};
};

size_t ReadBody(char* buffer, size_t size, size_t count, void* data) {
  auto& transfer = *static_cast<TTransfer*>(data);
  // For example, a 100-byte body with 64 bytes already sent leaves 36, so a 16 KiB request gets 36
  // bytes and the next call returns 0.
  const std::int64_t left = transfer.BodyLength - transfer.BodyPosition;
  // curl asks for at most its upload buffer (64 KiB by default), far from overflowing.
  const std::int64_t wanted = std::min(static_cast<std::int64_t>(size * count), left);
  // Returning 0 tells curl the body is complete.
  if (wanted == 0) return 0;
  if (!transfer.BodyFromFile) {
    std::memcpy(buffer, transfer.MemoryBody.data() + transfer.BodyPosition,
                static_cast<size_t>(wanted));
    transfer.BodyPosition += wanted;
    return static_cast<size_t>(wanted);
  }
  std::int64_t got = 0;
  // The caller's reader gets an absolute file offset; the stream opened here was already
  // positioned by the constructor or by SeekBody.
  if (transfer.Request.BodyFile->Read) {
    got = static_cast<std::int64_t>(
        transfer.Request.BodyFile->Read(transfer.Request.BodyFile->Offset + transfer.BodyPosition,
                                        buffer, static_cast<size_t>(wanted)));
  } else {
    transfer.BodyStream.read(buffer, static_cast<std::streamsize>(wanted));
    got = transfer.BodyStream.gcount();
  }
  if (got != wanted) {
    // Shrunk or unreadable since Send checked it: sending fewer bytes than the announced
    // Content-Length would only leave the server waiting.
    transfer.Failure =
        "govde dosyasi okunamadi veya kisaldi: " + PathToUtf8(transfer.Request.BodyFile->Path);
    // This makes curl_easy_perform fail, and SendChecked then reports Failure instead of curl's
    // abort text.
    return CURL_READFUNC_ABORT;
  }
  transfer.BodyPosition += got;
  return static_cast<size_t>(got);
}

// curl rewinds the body when it must send it again (a redirect keeping the method).
int SeekBody(void* data, curl_off_t offset, int origin) {
  auto& transfer = *static_cast<TTransfer*>(data);
  // Only absolute positions inside the body, from 0 to BodyLength, are accepted.
  if (origin != SEEK_SET || offset < 0 || offset > transfer.BodyLength) return CURL_SEEKFUNC_FAIL;
  if (transfer.BodyFromFile && !transfer.Request.BodyFile->Read) {
    // Clears the fail state left by an earlier short read, which would otherwise make seekg fail.
    transfer.BodyStream.clear();
    transfer.BodyStream.seekg(transfer.Request.BodyFile->Offset + offset);
    if (!transfer.BodyStream) return CURL_SEEKFUNC_FAIL;
  }
  // A memory body or the caller's reader needs only the position, because each read works out its
  // offset from it.
  transfer.BodyPosition = offset;
  return CURL_SEEKFUNC_OK;
}

// A new status line means an earlier answer (redirect, 100 Continue) is over: keep only the last.
void StartNewResponse(TTransfer& transfer) {
  // Headers are cleared at each status line even when no body came, so redirect and 100 Continue
  // headers never reach the caller.
  transfer.Response.Headers.clear();
  if (!transfer.ResponseBodyStarted) return;
  transfer.ResponseBodyStarted = false;
  if (transfer.ResponseToFile) {
    transfer.ResponseStream.close();
    // Reopening with trunc drops the body of a redirect that was already written to the file.
    transfer.ResponseStream.open(transfer.Request.ResponseFile, std::ios::binary | std::ios::trunc);
  } else {
    transfer.Response.Body.clear();
  }
}

size_t WriteHeader(char* buffer, size_t size, size_t count, void* data) {
  auto& transfer = *static_cast<TTransfer*>(data);
  const size_t bytes = size * count;
  std::string_view line(buffer, bytes);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  try {
    if (line.starts_with("HTTP/")) {
      StartNewResponse(transfer);
    } else if (line.empty()) {
      // end of one header block
    } else if ((line.front() == ' ' || line.front() == '\t') &&
               !transfer.Response.Headers.empty()) {
      // Obsolete line folding: the line continues the previous value.
      std::string& value = transfer.Response.Headers.back().second;
      // For example, "X: a" followed by " b" gives the value "a b".
      value += ' ';
      value += Trim(line);
    } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
      // Names and values are trimmed; a line that has no colon and is not folded is dropped.
      transfer.Response.Headers.emplace_back(Trim(line.substr(0, colon)),
                                             Trim(line.substr(colon + 1)));
    }
  } catch (...) {
    transfer.CallbackError = std::current_exception();
    // Returning fewer bytes than were given makes curl abort the transfer with a write error.
    return 0;
  }
  return bytes;
}

size_t WriteBody(char* buffer, size_t size, size_t count, void* data) {
  auto& transfer = *static_cast<TTransfer*>(data);
  const size_t bytes = size * count;
  // Tells a later status line that this answer's body must be discarded.
  transfer.ResponseBodyStarted = true;
  if (transfer.ResponseToFile) {
    transfer.ResponseStream.write(buffer, static_cast<std::streamsize>(bytes));
    if (!transfer.ResponseStream) {
      transfer.Failure = "yanit dosyasi yazilamadi: " + PathToUtf8(transfer.Request.ResponseFile);
      // Fewer bytes than were given aborts the transfer; Failure names the file instead of curl's
      // generic write error.
      return 0;
    }
    return bytes;
  }
  // A failed allocation must not unwind through curl, so it is kept for SendChecked.
  try {
    transfer.Response.Body.append(buffer, bytes);
  } catch (...) {
    transfer.CallbackError = std::current_exception();
    return 0;
  }
  return bytes;
}

// Called once the connection is set up (or reused) and the request is about to go out.
int ConnectionReady(void* data, char*, char*, int, int) {
  auto& transfer = *static_cast<TTransfer*>(data);
  // The stall watch is armed only now, so slow connection set-up is left to the connect time-out.
  transfer.Connected = true;
  transfer.LastActivity = std::chrono::steady_clock::now();
  return CURL_PREREQFUNC_OK;
}

int TransferProgress(void* data, curl_off_t receiveTotal, curl_off_t received, curl_off_t sendTotal,
                     curl_off_t sent) {
  auto& transfer = *static_cast<TTransfer*>(data);
  const auto now = std::chrono::steady_clock::now();
  const THttpProgress progress{sent, sendTotal, received, receiveTotal};
  const THttpProgress& last = transfer.LastProgress;
  // Only a change in bytes moved counts as activity; a changed total alone does not reset the
  // stall timer.
  if (progress.Sent != last.Sent || progress.Received != last.Received) transfer.LastActivity = now;
  const bool changed = !transfer.ProgressReported || progress.Sent != last.Sent ||
                       progress.SendTotal != last.SendTotal || progress.Received != last.Received ||
                       progress.ReceiveTotal != last.ReceiveTotal;
  transfer.LastProgress = progress;
  if (changed && transfer.Request.OnProgress) {
    transfer.ProgressReported = true;
    try {
      if (!transfer.Request.OnProgress(progress)) {
        transfer.Failure = "istek iptal edildi";
        // A non-zero return makes curl stop with an aborted-by-callback code; Failure supplies the
        // message.
        return 1;
      }
    } catch (...) {
      transfer.CallbackError = std::current_exception();
      return 1;
    }
  }
  const auto limit = transfer.Request.ResponseTimeout;
  // Checked on each progress call, which curl makes about once a second even while idle; this is
  // why short limits round up.
  if (transfer.Connected && limit.count() > 0 && now - transfer.LastActivity > limit) {
    transfer.Failure = "zaman asimi: " + std::to_string(limit.count()) + " ms boyunca veri gelmedi";
    return 1;
  }
  return 0;
}

void Append(const THttpRequest& request, TSlist& list, const std::string& line) {
  // curl_slist_append returns the head of the grown list, or null and leaves the old list as it
  // was.
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) Fail(request, "baslik listesi kurulamadi");
  // Released first because the grown list usually keeps the same head; reset alone would free the
  // list it goes on holding.
  list.release();
  list.reset(grown);
}

// Shared by every client in the process; the result is kept so that each later call raises the
// same failure.
std::once_flag gGlobalInitOnce;
CURLcode gGlobalInitResult = CURLE_OK;

}  // namespace

void HttpGlobalInit() {
  std::call_once(gGlobalInitOnce,
                 [] { gGlobalInitResult = curl_global_init(CURL_GLOBAL_DEFAULT); });
  // Checked on every call, so each client built after a failed init raises too.
  if (gGlobalInitResult != CURLE_OK)
    throw EHttpError(std::string("libcurl baslatilamadi: ") +
                     curl_easy_strerror(gGlobalInitResult));
}

struct THttpClient::TImpl {
  TEasyHandle Handle;
};

THttpClient::THttpClient() : FImpl(std::make_unique<TImpl>()) {
  // Runs before curl_easy_init, which would otherwise do the global set-up itself outside the once
  // guard.
  HttpGlobalInit();
  FImpl->Handle.reset(curl_easy_init());
  if (!FImpl->Handle) throw EHttpError("libcurl istemcisi olusturulamadi");
}

THttpClient::~THttpClient() = default;
THttpClient::THttpClient(THttpClient&&) noexcept = default;
THttpClient& THttpClient::operator=(THttpClient&&) noexcept = default;

THttpResponse THttpClient::SendChecked(const THttpRequest& request) {
  TTransfer transfer(request);
  const std::string& method = request.Method;
  const bool hasBody = RequestHasBody(request);

  CURL* curl = FImpl->Handle.get();
  // A reset drops the options of the previous request but keeps its open connections.
  curl_easy_reset(curl);
  // The buffer and the callback data live in this frame, which is why perform is followed by a
  // second reset.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, transfer.ErrorBuffer);
  curl_easy_setopt(curl, CURLOPT_URL, request.Url.c_str());
  // Time-outs without SIGALRM: the client runs on worker threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // TLS 1.2 is the lowest version allowed; curl may agree on a higher one.
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.FollowRedirects ? 1L : 0L);
  // Up to 10 redirects are followed; an 11th makes perform fail.
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  // A negative value is clamped to 0, which curl takes as its own default.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<std::int64_t>(request.ConnectTimeout.count(), 0)));
  // Keeps a connection alive through long server-side pauses (Drive assembling a large upload).
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &WriteHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &ConnectionReady);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &TransferProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);

  TSlist headers;
  for (const auto& [name, value] : request.Headers)
    Append(request, headers, value.empty() ? name + ";" : name + ": " + value);

  if (hasBody) {
    const auto length = static_cast<curl_off_t>(transfer.BodyLength);
    // PUT goes through curl's upload mode with the size announced; every other method with a body
    // uses POST mode, and CUSTOMREQUEST renames the verb, for example to PATCH.
    if (method == "PUT") {
      curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, length);
    } else {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, length);
      if (method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
      // curl would label the body as a form otherwise.
      if (!HasHeaderNamed(request.Headers, "Content-Type"))
        Append(request, headers, "Content-Type:");
    }
    // The body always comes through ReadBody, even from memory, so memory and file bodies share
    // one path and one announced length.
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, &ReadBody);
    curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, &SeekBody);
    curl_easy_setopt(curl, CURLOPT_SEEKDATA, &transfer);
    // "Expect: 100-continue" would hold every chunk back until the server answers or curl's
    // one-second wait runs out.
    if (!HasHeaderNamed(request.Headers, "Expect")) Append(request, headers, "Expect:");
  } else if (method == "HEAD") {
    // NOBODY stops curl from waiting for a body that a HEAD answer never has.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    // Any other method without a body, for example DELETE, goes out in GET mode with the verb
    // renamed.
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    if (method != "GET") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  // Set last, once the list is complete; the list must live until perform returns, which it does
  // in this frame.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode result = curl_easy_perform(curl);
  long status = 0;
  // Read before the reset; it is 0 when no answer arrived.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // The handle outlives this call: leave it no pointer into this frame (the connection stays).
  curl_easy_reset(curl);

  // A callback exception is rethrown as it was, before curl's own result is looked at.
  if (transfer.CallbackError) std::rethrow_exception(transfer.CallbackError);
  if (result != CURLE_OK) {
    // Failure comes first, because a stop by a callback gives curl only a generic abort code.
    if (!transfer.Failure.empty()) Fail(request, transfer.Failure);
    // curl's detailed buffer text is preferred to the generic string for the code.
    const std::string text = transfer.ErrorBuffer[0] != '\0' ? std::string(transfer.ErrorBuffer)
                                                             : curl_easy_strerror(result);
    Fail(request, text);
  }
  if (transfer.ResponseToFile) {
    transfer.ResponseStream.close();
    // close flushes the last buffered bytes, so a full disk may show up only here.
    if (!transfer.ResponseStream)
      Fail(request, "yanit dosyasi yazilamadi: " + PathToUtf8(request.ResponseFile));
  }
  // Every status, 404 and 500 included, is returned without raising.
  transfer.Response.Status = static_cast<int>(status);
  return std::move(transfer.Response);
}

}  // namespace brevanto
