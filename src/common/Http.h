#pragma once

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

namespace brevanto {

using THttpHeaders = std::vector<std::pair<std::string, std::string>>;

// A slice of a local file sent as the request body. It is read in small blocks while the request
// goes out, so an 8 MiB upload chunk never sits in memory twice.
struct THttpFileRange {
  std::filesystem::path Path;
  std::int64_t Offset = 0;
  std::int64_t Length = 0;
  // When set, the bytes come from this reader (a file the caller keeps open) instead of opening
  // Path again: it fills `buffer` with `length` bytes from the file offset `offset` and returns
  // how many it read, fewer only when the file is shorter or cannot be read (the transfer then
  // fails). Path only names the file in messages.
  std::function<std::size_t(std::int64_t offset, char* buffer, std::size_t length)> Read = {};
};

// Byte counts of one transfer; a total is 0 while unknown (no Content-Length yet).
struct THttpProgress {
  std::int64_t Sent = 0;
  std::int64_t SendTotal = 0;
  std::int64_t Received = 0;
  std::int64_t ReceiveTotal = 0;
};

// Called while a transfer runs, whenever a count has changed. Returning false stops the transfer
// and Send raises EHttpError; an exception thrown here leaves Send unchanged.
using THttpProgressCallback = std::function<bool(const THttpProgress&)>;

struct THttpRequest {
  // Any method; "PATCH", "DELETE" and the like are sent as given.
  std::string Method = "GET";
  std::string Url;
  // Sent in this order. An empty value sends the header empty ("Name;" to curl); names and values
  // must not hold CR or LF.
  THttpHeaders Headers;

  // Body from memory, ignored when BodyFile is set. POST, PUT and PATCH always carry a body, so an
  // empty one goes out as "Content-Length: 0"; other methods carry one only when it is non-empty.
  std::string Body;
  // Body streamed from a file slice; the slice must lie inside the file.
  std::optional<THttpFileRange> BodyFile;

  // When set, the response body is written to this file (created or truncated) instead of
  // THttpResponse::Body. On failure the file holds what arrived; removing it is the caller's job,
  // hence a name like "x.part" that is moved into place only on success.
  std::filesystem::path ResponseFile;

  // Limit for setting up the connection (TCP and TLS); 0 leaves curl's own limit of 300 s.
  std::chrono::milliseconds ConnectTimeout{30000};
  // Longest stretch without a byte moving in either direction once the connection is up; 0 = no
  // limit. A stall, not a total: a 30-minute total would cut off a large download on a slow line
  // that is still making progress. Checked at least about once a second, so short values are
  // rounded up to that.
  std::chrono::milliseconds ResponseTimeout{1800000};
  bool FollowRedirects = true;
  THttpProgressCallback OnProgress;
};

struct THttpResponse {
  int Status = 0;
  // Headers of the final response only: those of redirects and of "100 Continue" are dropped.
  THttpHeaders Headers;
  // Empty when the request named a ResponseFile.
  std::string Body;

  // First value of the header, names compared without case; empty when absent.
  [[nodiscard]] std::string Header(std::string_view name) const;
  [[nodiscard]] bool HasHeader(std::string_view name) const;
};

// What Drive and directory clients send requests through; tests pass a fake.
class IHttpTransport {
 public:
  virtual ~IHttpTransport() = default;
  // Returns every answer the server gives, error statuses included. Raises EHttpError when no
  // complete answer arrives: refused or failed connection, TLS failure, time-out, connection lost
  // mid-body, unreadable body file, unwritable response file, or a stop by the progress callback.
  [[nodiscard]] virtual THttpResponse Send(const THttpRequest& request) = 0;
};

// libcurl client. One easy handle per object, kept between requests so connections are reused.
// TLS 1.2 at least, http and https only (redirects too), no "Expect: 100-continue" wait before a
// body. Not for use by two threads at once; each owning object makes its own.
class THttpClient final : public IHttpTransport {
 public:
  THttpClient();
  ~THttpClient() override;
  THttpClient(THttpClient&&) noexcept;
  THttpClient& operator=(THttpClient&&) noexcept;
  THttpClient(const THttpClient&) = delete;
  THttpClient& operator=(const THttpClient&) = delete;

  [[nodiscard]] THttpResponse Send(const THttpRequest& request) override;

 private:
  // The back end's part of Send, for a request whose method and headers were checked.
  [[nodiscard]] THttpResponse SendChecked(const THttpRequest& request);

  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

// Initialises libcurl for the process once (later calls do nothing). THttpClient calls it itself;
// programs call it at start as well, before starting threads, since curl's global set-up is not
// safe against other libraries initialising OpenSSL at the same moment.
void HttpGlobalInit();

}  // namespace brevanto
