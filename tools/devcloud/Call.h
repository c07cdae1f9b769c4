#pragma once

// One request as the route handlers see it: parameters, headers, the body read on demand
// (streamed for uploads), and the answer. Internal: the only place httplib types meet the
// handlers.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace brevanto::devcloud {

class EBodyTooLarge final : public std::runtime_error {
 public:
  EBodyTooLarge() : std::runtime_error("request body too large") {}
};

inline constexpr const char* kGoogleJsonType = "application/json; charset=UTF-8";

class TCall final {
 public:
  TCall(const httplib::Request& request, httplib::Response& response,
        const httplib::ContentReader* reader);

  const httplib::Request& Req;
  httplib::Response& Res;

  [[nodiscard]] const std::string& Method() const { return Req.method; }
  [[nodiscard]] const std::string& Path() const { return Req.path; }
  [[nodiscard]] std::string RawQuery() const;
  [[nodiscard]] bool HasParam(const std::string& name) const { return Req.has_param(name); }
  [[nodiscard]] std::string Param(const std::string& name) const;
  [[nodiscard]] std::string Header(const std::string& name) const;
  [[nodiscard]] bool HasHeader(const std::string& name) const { return Req.has_header(name); }
  // "http://host:port" as the client addressed us, for absolute URLs such as upload sessions.
  [[nodiscard]] std::string HostUrl() const;

  // The whole body in memory, refused above `limit` bytes (EBodyTooLarge).
  std::string ReadBody(std::size_t limit = std::size_t{64} << 20);
  // Hands the body to `sink` piece by piece; false when it did not arrive whole.
  bool StreamBody(const std::function<bool(const char*, std::size_t)>& sink);
  // Reads and drops what is left of the body so the connection can serve the next request.
  void DrainBody();
  [[nodiscard]] std::uint64_t BodyBytes() const { return FBodyBytes; }
  [[nodiscard]] bool BodyBroken() const { return FBodyBroken; }
  [[nodiscard]] std::optional<std::int64_t> DeclaredLength() const;

  void SendJson(int status, const nlohmann::ordered_json& body, bool pretty);
  // JSON already written as text.
  void SendJsonText(int status, std::string text);
  void SendText(int status, const std::string& body, const std::string& contentType);
  void SendEmpty(int status);
  // Streams a byte range of a file; 206 with Content-Range when the request asked for a range.
  void SendFile(const std::filesystem::path& file, std::int64_t size, const std::string& mimeType);
  void SetHeader(const std::string& name, const std::string& value);

  // Fault effects the handlers honour.
  bool FRejectToken = false;
  bool FExpireSession = false;
  std::optional<std::int64_t> FKeepChunkBytes;
  // A short-page fault: the list answers at most this many entries and a token to the rest.
  std::optional<std::size_t> FShortPageEntries;
  // Content this request finishes is stored with one byte changed.
  bool FCorruptContent = false;

 private:
  const httplib::ContentReader* FReader;
  bool FBodyRead = false;
  bool FBodyBroken = false;
  std::uint64_t FBodyBytes = 0;
};

}  // namespace brevanto::devcloud
