/*
 * Holds the parts of THttpClient that its back ends share: request checks, error messages, header
 * lookup and the set-up of a transfer's two ends. Send refuses a moved-from client, then rejects a
 * method or header that could break the request's framing, and only then passes the request to
 * SendChecked. TTransferEnds opens and checks the body and response files before anything goes
 * out.
 */
#include "common/Http.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/Errors.h"
#include "common/Files.h"
#include "common/HttpInternal.h"
#include "common/Strings.h"

namespace brevanto {
namespace {

bool HasControlBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

// Refuses, before anything is sent, a method or header that would break the request's framing.
void CheckRequest(const THttpRequest& request) {
  // A space or tab in the method would split the request line.
  if (request.Method.empty() || request.Method.find_first_of(" \t\r\n") != std::string::npos)
    Fail(request, "gecersiz yontem");
  // A colon in a name would shift the name/value split, and CR or LF would start a new header
  // line.
  for (const auto& [name, value] : request.Headers)
    if (name.empty() || HasControlBreak(name) || HasControlBreak(value) ||
        name.find(':') != std::string::npos)
      Fail(request, "gecersiz baslik: " + name);
}

}  // namespace

std::string RequestContext(const THttpRequest& request) {
  const std::string_view url = request.Url;
  return "HTTP " + request.Method + " " + std::string(url.substr(0, url.find_first_of("?#")));
}

void Fail(const THttpRequest& request, const std::string& detail) {
  throw EHttpError("HTTP istegi basarisiz (" + RequestContext(request) + "): " + detail);
}

bool HasHeaderNamed(const THttpHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& header) { return SameText(header.first, name); });
}

bool RequestHasBody(const THttpRequest& request) {
  const std::string& method = request.Method;
  const bool bodyAlways = method == "POST" || method == "PUT" || method == "PATCH";
  // A POST with no body still counts and goes out with Content-Length 0, while a GET with an empty
  // body does not count.
  return request.BodyFile.has_value() || !request.Body.empty() || bodyAlways;
}

TTransferEnds::TTransferEnds(const THttpRequest& request) : Request(request) {
  if (request.BodyFile) {
    const THttpFileRange& range = *request.BodyFile;
    // A negative offset or length fails here, before the unsigned sum below.
    if (range.Offset < 0 || range.Length < 0)
      Fail(request, "govde dosyasi araligi gecersiz: " + PathToUtf8(range.Path));
    // The caller's open file is not checked here: a short read while sending fails the transfer.
    if (!range.Read) {
      BodyStream.open(range.Path, std::ios::binary);
      if (!BodyStream) Fail(request, "govde dosyasi acilamadi: " + PathToUtf8(range.Path));
      std::error_code error;
      const std::uintmax_t fileSize = std::filesystem::file_size(range.Path, error);
      if (error) Fail(request, "govde dosyasi okunamadi: " + PathToUtf8(range.Path));
      // Both values are non-negative here, so the casts keep them: offset 10 and length 5 need a
      // file of at least 15 bytes.
      if (static_cast<std::uintmax_t>(range.Offset) + static_cast<std::uintmax_t>(range.Length) >
          fileSize)
        Fail(request, "govde dosyasi beklenenden kisa: " + PathToUtf8(range.Path) + " (" +
                          std::to_string(fileSize) + " bayt)");
      BodyStream.seekg(range.Offset);
      if (!BodyStream) Fail(request, "govde dosyasi okunamadi: " + PathToUtf8(range.Path));
    }
    BodyFromFile = true;
    BodyLength = range.Length;
  } else {
    // This is a view into request.Body, so the request must outlive the transfer.
    MemoryBody = request.Body;
    BodyLength = static_cast<std::int64_t>(request.Body.size());
  }
  if (!request.ResponseFile.empty()) {
    // The file is truncated at once, so after a failure it holds only what arrived this time.
    ResponseStream.open(request.ResponseFile, std::ios::binary | std::ios::trunc);
    if (!ResponseStream)
      Fail(request, "yanit dosyasi acilamadi: " + PathToUtf8(request.ResponseFile));
    ResponseToFile = true;
  }
}

THttpResponse THttpClient::Send(const THttpRequest& request) {
  // A moved-from client has no TImpl.
  if (!FImpl) Fail(request, "istemci tasinmis");
  CheckRequest(request);
  return SendChecked(request);
}

std::string THttpResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : Headers)
    if (SameText(key, name)) return value;
  return {};
}

bool THttpResponse::HasHeader(std::string_view name) const {
  return HasHeaderNamed(Headers, name);
}

}  // namespace brevanto
