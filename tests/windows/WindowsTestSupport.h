#pragma once

// Shared by the Windows test programs: the emulator started natively beside Wine, reached over
// HTTP through its control endpoint, and the test child program.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "common/Http.h"
#include "platform/Environment.h"
#include "support/TestSupport.h"

namespace brevanto::testing {

// Base address of the emulator ("http://127.0.0.1:P"), empty when the program was started
// without one.
inline std::string CloudUrl() {
  return GetEnvironmentValue("BREVANTO_DEVCLOUD_URL");
}

#define BREVANTO_REQUIRE_CLOUD()                                                               \
  do {                                                                                         \
    if (::brevanto::testing::CloudUrl().empty())                                               \
      GTEST_SKIP() << "BREVANTO_DEVCLOUD_URL is not set: run through scripts/test-windows.sh"; \
  } while (false)

// A JSON request to the emulator's control endpoint; fails the test on anything but 200.
inline nlohmann::json Control(const std::string& method, const std::string& path,
                              const nlohmann::json& body = nullptr) {
  THttpClient client;
  THttpRequest request;
  request.Method = method;
  request.Url = CloudUrl() + "/_control" + path;
  if (!body.is_null()) {
    request.Body = body.dump();
    request.Headers = {{"Content-Type", "application/json"}};
  }
  const THttpResponse response = client.Send(request);
  EXPECT_EQ(response.Status, 200) << method << " " << path << ": " << response.Body;
  return response.Body.empty() ? nlohmann::json() : nlohmann::json::parse(response.Body);
}

// Deterministic bytes that differ at every offset of interest.
inline std::string PatternBytes(std::int64_t size, std::uint32_t seed = 2463534242u) {
  std::string bytes(static_cast<size_t>(size), '\0');
  std::uint32_t state = seed;
  for (auto& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<char>(state & 0xFF);
  }
  return bytes;
}

}  // namespace brevanto::testing
