#pragma once

// Shared by THttpClient's implementations (libcurl on Linux, WinHTTP on Windows).

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "common/Http.h"

namespace brevanto {

// Context for messages; the query is left out because it may carry a token.
[[nodiscard]] std::string RequestContext(const THttpRequest& request);

// Raises EHttpError "HTTP istegi basarisiz (<context>): <detail>".
[[noreturn]] void Fail(const THttpRequest& request, const std::string& detail);

[[nodiscard]] bool HasHeaderNamed(const THttpHeaders& headers, std::string_view name);

// Whether the request sends a body: a file or memory body, or a method that always carries one
// (POST, PUT, PATCH; then an empty one).
[[nodiscard]] bool RequestHasBody(const THttpRequest& request);

// The two ends of one transfer, opened before anything is sent: where the request body comes
// from (memory, the caller's reader, or a file slice opened here, checked against the file's
// size and positioned at its first byte) and the response file (created or truncated). Raises
// EHttpError when either cannot be used. Each back end's transfer state derives from it.
struct TTransferEnds {
  explicit TTransferEnds(const THttpRequest& request);

  const THttpRequest& Request;

  std::string_view MemoryBody;
  std::ifstream BodyStream;
  bool BodyFromFile = false;
  std::int64_t BodyLength = 0;

  std::ofstream ResponseStream;
  bool ResponseToFile = false;
};

}  // namespace brevanto
