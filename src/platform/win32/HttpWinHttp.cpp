// THttpClient over WinHTTP (Windows); Linux uses libcurl. Synchronous WinHTTP on the caller's
// thread: the body goes out block by block through WinHttpWriteData and the answer comes back
// through WinHttpReadData, so progress, the stop by the callback and the stall limit are checked
// between blocks. Redirects are followed here rather than by WinHTTP, which could not send a
// streamed body a second time.
// windows.h first: winhttp.h depends on its types.
#include <windows.h>

#include <winhttp.h>
#include <winsock2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "common/Errors.h"
#include "common/Files.h"
#include "common/Http.h"
#include "common/HttpInternal.h"
#include "common/Strings.h"
#include "platform/win32/WinText.h"

namespace brevanto {
namespace {

// Size of each body block written and of each read buffer; progress and the stop callback are
// checked once per block, so a 1 MiB body gives sixteen reports on the way out.
constexpr std::size_t kBlockSize = 64 * 1024;
// Hops 0 to 9 may be followed; a redirect answered at hop 10, the eleventh in a row, fails the
// request.
constexpr int kMaxRedirects = 10;
// What THttpRequest promises for a connect limit of 0.
constexpr std::int64_t kDefaultConnectMs = 300000;

// Lets unique_ptr close WinHTTP handles. In SendChecked the request handle is declared after the
// connection, so it closes first, also when a throw leaves the hop.
struct THandleCloser {
  void operator()(void* handle) const noexcept { WinHttpCloseHandle(handle); }
};
using THandle = std::unique_ptr<void, THandleCloser>;

// WinHTTP's own error texts live in winhttp.dll, not in the system's message table.
std::string WinHttpErrorText(DWORD code) {
  // Frequent network failures get a fixed short text with the code in brackets; a time-out gets
  // the text alone.
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return "zaman asimi";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "baglanti kurulamadi (" + std::to_string(code) + ")";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "baglanti koptu (" + std::to_string(code) + ")";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "sunucu adi cozulemedi (" + std::to_string(code) + ")";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "TLS hatasi (" + std::to_string(code) + ")";
    default:
      break;
  }
  // Any other code is looked up in winhttp.dll's message table and then in the system's.
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text, which LocalFree gives back.
  LPWSTR buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  std::wstring text = length > 0 && buffer ? std::wstring(buffer, length) : std::wstring();
  if (buffer) LocalFree(buffer);
  // Message texts end with a line break; trailing CR, LF and spaces are cut so the text fits on
  // one line.
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
    text.pop_back();
  const std::string number = "WinHTTP hatasi " + std::to_string(code);
  // When no text is found, only "WinHTTP hatasi <code>" remains; otherwise the code follows the
  // text in brackets.
  return text.empty() ? number : win32::Narrow(text) + " (" + number + ")";
}

// The parts of an http or https address WinHTTP needs.
struct TTarget {
  bool Secure = false;
  std::wstring Host;
  INTERNET_PORT Port = 0;
  std::wstring PathAndQuery;
};

// Splits the address with WinHttpCrackUrl. Only http and https pass, and a host is required; false
// means the address cannot be sent.
bool TryCrack(const std::string& url, TTarget& target) {
  const std::wstring wide = win32::Widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // The -1 lengths make WinHttpCrackUrl point into `wide` instead of copying, so each part is
  // copied out below before `wide` goes away.
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) return false;
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) return false;
  target.Secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  target.Host.assign(parts.lpszHostName, parts.dwHostNameLength);
  // When the address names no port, WinHttpCrackUrl gives the scheme's default, 80 or 443.
  target.Port = parts.nPort;
  target.PathAndQuery.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (parts.lpszExtraInfo) target.PathAndQuery.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  // The fragment stays on this side, as with any client.
  target.PathAndQuery = target.PathAndQuery.substr(0, target.PathAndQuery.find(L'#'));
  if (target.PathAndQuery.empty()) target.PathAndQuery = L"/";
  return !target.Host.empty();
}

// Where a Location header leads from the address that answered it.
std::string ResolveLocation(const std::string& base, const std::string& location) {
  const auto scheme = location.find("://");
  if (scheme != std::string::npos && location.find_first_of("/?#") > scheme) return location;
  const auto authorityStart = base.find("://") + 3;
  const auto pathStart = base.find_first_of("/?#", authorityStart);
  // The origin is the scheme and authority of the base, everything before its path.
  const std::string origin = base.substr(0, pathStart);
  if (location.starts_with("//")) return base.substr(0, authorityStart - 2) + location;
  if (location.starts_with("/")) return origin + location;
  std::string path = pathStart == std::string::npos ? "/" : base.substr(pathStart);
  path = path.substr(0, path.find_first_of("?#"));
  return origin + path.substr(0, path.rfind('/') + 1) + location;
}

// Only these statuses lead to another hop; 300 and 304 are returned as answers even when they
// carry a Location.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Everything one Send needs while it runs.
struct TTransfer : TTransferEnds {
  using TTransferEnds::TTransferEnds;

  // Current counts of the running hop; LastReported holds the counts last passed to the callback.
  THttpProgress Progress;
  THttpProgress LastReported;
  bool ProgressReported = false;

  // Calls OnProgress the first time and after that only when some count has moved. A false answer
  // from the callback ends the Send through Fail.
  void Report() {
    const bool changed = !ProgressReported || Progress.Sent != LastReported.Sent ||
                         Progress.SendTotal != LastReported.SendTotal ||
                         Progress.Received != LastReported.Received ||
                         Progress.ReceiveTotal != LastReported.ReceiveTotal;
    if (!changed || !Request.OnProgress) return;
    ProgressReported = true;
    LastReported = Progress;
    if (!Request.OnProgress(Progress)) Fail(Request, "istek iptal edildi");
  }

  // Fills the buffer with the body bytes at `position`; a short read fails the transfer.
  void ReadBody(std::int64_t position, char* buffer, std::size_t length) {
    // A memory body is copied straight from MemoryBody; `position` counts from the body's first
    // byte.
    if (!BodyFromFile) {
      std::copy_n(MemoryBody.data() + position, length, buffer);
      return;
    }
    const THttpFileRange& range = *Request.BodyFile;
    std::size_t got = 0;
    // A Read callback gets the absolute file offset (Offset + position), so it needs no seek.
    // Without one, BodyStream reads on from where RewindBody and the earlier blocks left it.
    if (range.Read) {
      got = range.Read(range.Offset + position, buffer, length);
    } else {
      BodyStream.read(buffer, static_cast<std::streamsize>(length));
      got = static_cast<std::size_t>(std::max<std::streamsize>(BodyStream.gcount(), 0));
    }
    // Sending fewer bytes than the announced Content-Length would only leave the server waiting.
    if (got != length)
      Fail(Request, "govde dosyasi okunamadi veya kisaldi: " + PathToUtf8(range.Path));
  }

  // Back to the first body byte before the body goes out (again, after a redirect).
  void RewindBody() {
    // Only the stream path keeps a read position; memory bodies and Read callbacks are addressed
    // by position. clear() drops the eof or fail state a previous hop left, so that seekg can
    // work.
    if (BodyFromFile && !Request.BodyFile->Read) {
      BodyStream.clear();
      BodyStream.seekg(Request.BodyFile->Offset);
      if (!BodyStream)
        Fail(Request, "govde dosyasi okunamadi: " + PathToUtf8(Request.BodyFile->Path));
    }
  }
};

// GetLastError is read first, before any other call can overwrite it. A time-out becomes a message
// naming the limit of this step: ConnectTimeout for "baglanti" and ResponseTimeout for every other
// step.
[[noreturn]] void FailWithLastError(const THttpRequest& request, const std::string& step) {
  const DWORD code = GetLastError();
  // Some WinHTTP builds (Wine's among them) pass the socket's own time-out code up.
  if (code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT || code == ERROR_TIMEOUT) {
    const auto limit = step == "baglanti" ? request.ConnectTimeout : request.ResponseTimeout;
    Fail(request, "zaman asimi: " + std::to_string(limit.count()) + " ms boyunca veri gelmedi");
  }
  Fail(request, step + ": " + WinHttpErrorText(code));
}

// WinHttpSetTimeouts takes int milliseconds, so values are held to [0, INT_MAX]; 3,000,000,000 ms
// becomes 2,147,483,647.
int ClampMs(std::int64_t ms) {
  return static_cast<int>(std::clamp<std::int64_t>(ms, 0, std::numeric_limits<int>::max()));
}

// The first call has no buffer and only reports the size in bytes; any other error, or a size of
// zero, counts as an absent header.
std::wstring QueryHeader(HINTERNET request, DWORD what) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
  // One wchar_t more than reported leaves room for the terminator. After the second call, `size`
  // holds the bytes written without the terminator, and the string is trimmed to that.
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                           WINHTTP_NO_HEADER_INDEX))
    return {};
  text.resize(size / sizeof(wchar_t));
  return text;
}

// "HTTP/1.1 200 OK\r\nName: value\r\n..." into name/value pairs, folded lines joined.
THttpHeaders ParseRawHeaders(const std::string& raw) {
  // Skips the first line, the status line. Blank lines and lines without a colon are dropped, and
  // a line starting with space or tab is joined to the previous value after one space, so "X: a"
  // then "  b" gives X = "a b". Order and repeated names are kept.
  THttpHeaders headers;
  std::size_t start = 0;
  bool first = true;
  while (start < raw.size()) {
    std::size_t end = raw.find('\n', start);
    if (end == std::string::npos) end = raw.size();
    std::string_view line(raw.data() + start, end - start);
    start = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (first) {
      first = false;
      continue;
    }
    if (line.empty()) continue;
    if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
      headers.back().second += ' ';
      headers.back().second += Trim(line);
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    }
  }
  return headers;
}

// call_once over an empty lambda leaves HttpGlobalInit cheap to call any number of times from any
// thread.
std::once_flag gNothingToInit;

}  // namespace

void HttpGlobalInit() {
  // WinHTTP needs no process-wide set-up.
  std::call_once(gNothingToInit, [] {});
}

// One WinHTTP session per client. Every Send opens its connections and requests under it, and the
// session closes with the client.
struct THttpClient::TImpl {
  THandle Session;
};

THttpClient::THttpClient() : FImpl(std::make_unique<TImpl>()) {
  FImpl->Session.reset(WinHttpOpen(L"Brevanto", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                   WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!FImpl->Session)
    throw EHttpError("WinHTTP oturumu acilamadi: " + WinHttpErrorText(GetLastError()));
  // TLS 1.2 at least; older systems without TLS 1.3 in WinHTTP get 1.2 alone.
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  // The second call runs only when the system refuses the combined set.
  if (!WinHttpSetOption(FImpl->Session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                        sizeof protocols)) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    WinHttpSetOption(FImpl->Session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                     sizeof protocols);
  }
}

THttpClient::~THttpClient() = default;
THttpClient::THttpClient(THttpClient&&) noexcept = default;
THttpClient& THttpClient::operator=(THttpClient&&) noexcept = default;

// Runs one request to its end, hop by hop. Each hop cracks the address, opens a connection and a
// request, and sends headers and body; then it reads status and headers. A followed redirect
// starts the next hop; any other answer has its body read and leaves the loop. `response` is
// reused, so only the last answer's status, headers and body remain.
THttpResponse THttpClient::SendChecked(const THttpRequest& request) {
  TTransfer transfer(request);
  std::string method = request.Method;
  bool hasBody = RequestHasBody(request);

  std::string url = request.Url;
  std::string firstHost;
  THttpResponse response;
  for (int hop = 0;; ++hop) {
    TTarget target;
    if (!TryCrack(url, target)) Fail(request, "gecersiz veya desteklenmeyen adres");
    // A key such as "api.x:443" tells a later hop whether it left the first host; a change of port
    // alone counts as another host too.
    const std::string hostKey = win32::Narrow(target.Host) + ":" + std::to_string(target.Port);
    if (hop == 0) firstHost = hostKey;

    // Each hop gets a new connection; it and the request handle close when the loop turn ends.
    THandle connection(WinHttpConnect(FImpl->Session.get(), target.Host.c_str(), target.Port, 0));
    if (!connection) FailWithLastError(request, "baglanti");
    const std::wstring wideMethod = win32::Widen(method);
    // The address is sent exactly as given: it is escaped already.
    THandle handle(
        WinHttpOpenRequest(connection.get(), wideMethod.c_str(), target.PathAndQuery.c_str(),
                           nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                           (target.Secure ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE |
                               WINHTTP_FLAG_ESCAPE_DISABLE_QUERY));
    if (!handle) FailWithLastError(request, "istek");
    HINTERNET http = handle.get();

    // A connect limit of 0 or less falls back to kDefaultConnectMs, and the same value bounds name
    // resolution and connecting.
    const std::int64_t connectMs =
        request.ConnectTimeout.count() > 0 ? request.ConnectTimeout.count() : kDefaultConnectMs;
    // WinHTTP's send and receive limits apply to each block, which makes them stall limits.
    const int stallMs = ClampMs(std::max<std::int64_t>(request.ResponseTimeout.count(), 0));
    WinHttpSetTimeouts(http, ClampMs(connectMs), ClampMs(connectMs), stallMs, stallMs);
    // The wait for the answer's headers has its own limit (90 s unless set); it is a stall too.
    DWORD headersMs = stallMs > 0 ? static_cast<DWORD>(stallMs) : INFINITE;
    WinHttpSetOption(http, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headersMs, sizeof headersMs);
    // Both switches keep WinHTTP from following a 3xx by itself, so the status and Location reach
    // the loop below.
    DWORD disable = WINHTTP_DISABLE_REDIRECTS;
    WinHttpSetOption(http, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(http, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);

    std::wstring headerText;
    for (const auto& [name, value] : request.Headers) {
      // A token meant for one host is not handed to another one a redirect names.
      if (hostKey != firstHost && SameText(name, "Authorization")) continue;
      // With a body, the caller's Content-Length is dropped and one from BodyLength is added, so
      // the header matches the bytes the loop below writes.
      if (hasBody && SameText(name, "Content-Length")) continue;
      headerText += win32::Widen(name) + L": " + win32::Widen(value) + L"\r\n";
    }
    if (hasBody) headerText += L"Content-Length: " + std::to_wstring(transfer.BodyLength) + L"\r\n";
    // ADD|REPLACE puts each line in place of a header of the same name that WinHTTP would add by
    // itself.
    if (!headerText.empty() &&
        !WinHttpAddRequestHeaders(http, headerText.c_str(), static_cast<DWORD>(headerText.size()),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
      FailWithLastError(request, "baslik");

    const std::int64_t bodyLength = hasBody ? transfer.BodyLength : 0;
    // WinHttpSendRequest takes the total as a DWORD. A body of 0xFFFFFFFF bytes or more is
    // announced as WINHTTP_IGNORE_REQUEST_TOTAL_LENGTH, and the Content-Length header carries the
    // real length.
    const DWORD totalLength = bodyLength <= std::numeric_limits<DWORD>::max() - 1
                                  ? static_cast<DWORD>(bodyLength)
                                  : WINHTTP_IGNORE_REQUEST_TOTAL_LENGTH;
    // Each hop restarts the counts, so a redirected upload reports from 0 again.
    transfer.Progress = THttpProgress{0, bodyLength, 0, 0};
    transfer.Report();
    if (!WinHttpSendRequest(http, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                            totalLength, 0))
      FailWithLastError(request, "gonderme");

    // The body goes out after WinHttpSendRequest in kBlockSize pieces; a 150 KiB body is written
    // as 64, 64 and 22 KiB, with a report after each.
    if (bodyLength > 0) {
      transfer.RewindBody();
      std::string block(kBlockSize, '\0');
      std::int64_t position = 0;
      while (position < bodyLength) {
        const auto piece =
            static_cast<std::size_t>(std::min<std::int64_t>(bodyLength - position, kBlockSize));
        transfer.ReadBody(position, block.data(), piece);
        DWORD written = 0;
        if (!WinHttpWriteData(http, block.data(), static_cast<DWORD>(piece), &written))
          FailWithLastError(request, "gonderme");
        position += piece;
        transfer.Progress.Sent = position;
        transfer.Report();
      }
    }

    // Blocks until the answer's headers arrive, bounded by the RECEIVE_RESPONSE_TIMEOUT set above.
    if (!WinHttpReceiveResponse(http, nullptr)) FailWithLastError(request, "yanit");

    DWORD status = 0;
    DWORD statusSize = sizeof status;
    if (!WinHttpQueryHeaders(http, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &statusSize,
                             WINHTTP_NO_HEADER_INDEX))
      FailWithLastError(request, "yanit");
    response.Status = static_cast<int>(status);
    // A missing raw header block yields an empty list, and Header() then finds nothing.
    response.Headers =
        ParseRawHeaders(win32::Narrow(QueryHeader(http, WINHTTP_QUERY_RAW_HEADERS_CRLF)));

    const std::string location = response.Header("Location");
    // Without FollowRedirects, or without a Location, a 3xx is handed back as the answer and its
    // body is read like any other.
    if (request.FollowRedirects && IsRedirect(response.Status) && !location.empty()) {
      if (hop + 1 > kMaxRedirects) Fail(request, "cok fazla yonlendirme");
      url = ResolveLocation(url, location);
      // As browsers and curl do: 303 always, 301 and 302 after a POST, go on as GET.
      if (response.Status == 303 ||
          ((response.Status == 301 || response.Status == 302) && method == "POST")) {
        // HEAD stays HEAD. The body is dropped in each of these cases, so the next hop sends no
        // Content-Length of its own.
        if (method != "HEAD") method = "GET";
        hasBody = false;
      }
      // 307 and 308 keep method and body, and RewindBody starts the body again from its first byte
      // on the next hop.
      continue;
    }

    // -1 means no usable Content-Length, either absent or text stoll rejects; progress then shows
    // 0 as the total and the length check below is skipped.
    std::int64_t announced = -1;
    if (const std::string length = response.Header("Content-Length"); !length.empty()) {
      try {
        announced = std::stoll(length);
      } catch (const std::exception&) {
        announced = -1;
      }
    }
    transfer.Progress.ReceiveTotal = std::max<std::int64_t>(announced, 0);
    transfer.Report();

    // A HEAD answer has no body whatever its Content-Length says, so no read is tried.
    if (method != "HEAD") {
      std::string block(kBlockSize, '\0');
      for (;;) {
        DWORD got = 0;
        if (!WinHttpReadData(http, block.data(), static_cast<DWORD>(block.size()), &got))
          FailWithLastError(request, "yanit");
        if (got == 0) break;
        // With a response file each block goes to the stream; a write failure stops the Send at
        // once rather than after the whole answer.
        if (transfer.ResponseToFile) {
          transfer.ResponseStream.write(block.data(), static_cast<std::streamsize>(got));
          if (!transfer.ResponseStream)
            Fail(request, "yanit dosyasi yazilamadi: " + PathToUtf8(request.ResponseFile));
        } else {
          response.Body.append(block.data(), got);
        }
        transfer.Progress.Received += got;
        transfer.Report();
      }
      // A connection closed before the announced length is a lost answer, not a short one.
      if (announced >= 0 && transfer.Progress.Received < announced)
        Fail(request, "baglanti yanit bitmeden kapandi (" +
                          std::to_string(transfer.Progress.Received) + "/" +
                          std::to_string(announced) + " bayt)");
    }
    break;
  }

  // Closing here makes a write error that only shows when the last buffer is flushed still fail
  // the Send.
  if (transfer.ResponseToFile) {
    transfer.ResponseStream.close();
    if (!transfer.ResponseStream)
      Fail(request, "yanit dosyasi yazilamadi: " + PathToUtf8(request.ResponseFile));
  }
  return response;
}

}  // namespace brevanto
