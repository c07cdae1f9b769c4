/*
 * Gives each emulator test a TDevCloud that is built in SetUp and stopped in TearDown. Its data
 * lives under the fixture's temporary folder unless a subclass's Configure points it elsewhere.
 * Tests reach the emulator over HTTP through SendHttp, which folds each reply into a TAnswer, or
 * directly through FCloud for setup and inspection. The free helpers percent-encode query values,
 * build Bearer headers and make repeatable binary payloads. The sleeper installed in the options
 * appends to a list shared with the test thread, and Sleeps() copies that list out under the same
 * mutex.
 */
#pragma once

// Fixture of the emulator's tests: a private temporary folder, the emulator started in-process
// on an ephemeral port, raw HTTP requests through cpp-httplib's client, and a recording sleeper.

#include <gtest/gtest.h>
#include <httplib.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devcloud/DevCloud.h"
#include "support/TestSupport.h"

namespace brevanto::devcloud::testing {

using TTempDir = brevanto::testing::TTempDir;

struct TAnswer {
  bool FTransportOk = false;  // false: the connection failed or was cut
  int FStatus = 0;
  std::string FBody;
  httplib::Headers FHeaders;

  [[nodiscard]] bool HasHeader(const std::string& name) const { return FHeaders.count(name) > 0; }
  [[nodiscard]] std::string Header(const std::string& name) const {
    const auto it = FHeaders.find(name);
    return it == FHeaders.end() ? std::string() : it->second;
  }
  // Parses without exceptions, so a body that is not JSON gives a discarded value and checks on it
  // fail as ordinary expectations instead of aborting the test.
  [[nodiscard]] nlohmann::json Json() const { return nlohmann::json::parse(FBody, nullptr, false); }
};

inline std::string Enc(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // The cast to unsigned char keeps isalnum defined for bytes above 0x7F. Every byte that is not
    // a letter, a digit or one of the four marks becomes %XY in upper-case hex. For example, an
    // apostrophe (0x27) gives b >> 4 = 2 and b & 15 = 7, so "%27".
    if (std::isalnum(b) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

inline std::string Dec(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

inline std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  // Keeps the low 8 bits of each draw, so a given seed yields the same bytes on every run.
  for (auto& c : out) c = static_cast<char>(random() & 0xFF);
  return out;
}

inline httplib::Headers Bearer(const std::string& token) {
  return {{"Authorization", "Bearer " + token}};
}

// One request on a fresh connection; FTransportOk is false when the connection failed or broke.
inline TAnswer SendHttp(int port, const std::string& method, const std::string& path,
                        const std::string& body = {}, const std::string& contentType = {},
                        httplib::Headers headers = {}) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30, 0);
  httplib::Request request;
  request.method = method;
  request.path = path;
  request.headers = std::move(headers);
  request.body = body;
  if (!contentType.empty()) request.headers.emplace("Content-Type", contentType);
  const auto result = client.send(request);
  TAnswer answer;
  // A null result returns the default answer, with FTransportOk false, status 0 and an empty body.
  if (!result) return answer;
  answer.FTransportOk = true;
  answer.FStatus = result->status;
  answer.FBody = result->body;
  answer.FHeaders = result->headers;
  return answer;
}

class TDevCloudFixture : public ::testing::Test {
 protected:
  static constexpr const char* kUser = "owner@devcloud.test";

  void SetUp() override {
    TDevCloudOptions options;
    // Records each duration under FSleepMutex and returns at once; the lock lets Sleeps() read the
    // list while other threads append to it.
    options.FSleeper = [this](std::chrono::milliseconds d) {
      std::lock_guard lock(FSleepMutex);
      FSleeps.push_back(d);
    };
    // Runs before the emulator is constructed, so a subclass's changes are in place when it
    // starts.
    Configure(options);
    FCloud = std::make_unique<TDevCloud>(options);
    // Port 0 lets the emulator take an ephemeral port, which is read back through Port().
    FCloud->Start(0);
    ASSERT_GT(FCloud->Port(), 0);
  }

  void TearDown() override {
    // FCloud can be null if SetUp stopped before creating it. Stop runs before reset so the server
    // is shut down ahead of destruction.
    if (FCloud) FCloud->Stop();
    FCloud.reset();
  }

  // Subclasses adjust the options before the emulator starts.
  virtual void Configure(TDevCloudOptions& options) { options.FDataDir = FTemp.Path() / "data"; }

  TAnswer Send(const std::string& method, const std::string& path, const std::string& body = {},
               const std::string& contentType = {}, httplib::Headers headers = {}) {
    return SendHttp(FCloud->Port(), method, path, body, contentType, std::move(headers));
  }

  // A Drive user with tokens; returns the access token.
  std::string DriveUser(const std::string& email = kUser,
                        std::optional<std::int64_t> limit = std::nullopt) {
    // The user must exist before tokens are issued for it.
    FCloud->CreateDriveUser(email, limit);
    return FCloud->IssueDriveTokens(email).FAccessToken;
  }

  std::vector<std::chrono::milliseconds> Sleeps() {
    std::lock_guard lock(FSleepMutex);
    return FSleeps;
  }

  // Declared before FCloud, so FTemp is destroyed after it and the data folder outlives the
  // emulator.
  TTempDir FTemp;
  std::unique_ptr<TDevCloud> FCloud;

 private:
  std::mutex FSleepMutex;
  std::vector<std::chrono::milliseconds> FSleeps;
};

}  // namespace brevanto::devcloud::testing
