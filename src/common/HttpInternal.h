#pragma once

// Shared by THttpClient's implementations (libcurl on Linux, WinHTTP on Windows).

#include <string>
#include <string_view>

#include "common/Http.h"

namespace brevanto {

// Context for messages; the query is left out because it may carry a token.
[[nodiscard]] std::string RequestContext(const THttpRequest& request);

// Raises EHttpError "HTTP istegi basarisiz (<context>): <detail>".
[[noreturn]] void Fail(const THttpRequest& request, const std::string& detail);

[[nodiscard]] bool HasHeaderNamed(const THttpHeaders& headers, std::string_view name);

// Refuses, before anything is sent, a method or header that would break the request's framing.
void CheckRequest(const THttpRequest& request);

}  // namespace brevanto
