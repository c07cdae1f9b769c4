#include "common/Http.h"

#include <algorithm>

#include "common/Errors.h"
#include "common/HttpInternal.h"
#include "common/Strings.h"

namespace brevanto {
namespace {

bool HasControlBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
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

void CheckRequest(const THttpRequest& request) {
  if (request.Method.empty() || request.Method.find_first_of(" \t\r\n") != std::string::npos)
    Fail(request, "gecersiz yontem");
  for (const auto& [name, value] : request.Headers)
    if (name.empty() || HasControlBreak(name) || HasControlBreak(value) ||
        name.find(':') != std::string::npos)
      Fail(request, "gecersiz baslik: " + name);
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
