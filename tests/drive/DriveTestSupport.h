#pragma once

// The emulator in-process on 127.0.0.1:0 with one Drive user, our clock and sleeper shared by
// the objects under test, a transport that records every request on its way out, and the log
// in the test's own folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/Crypto.h"
#include "common/Http.h"
#include "common/Strings.h"
#include "devcloud/DevCloud.h"
#include "drive/uGoogleAuth.h"
#include "drive/uGoogleDrive.h"
#include "foundation/FoundationTestSupport.h"
#include "foundation/uLogger.h"
#include "support/TestSupport.h"
#include "support/LogSupport.h"

namespace brevanto::testing {

// A request as it left the client (the body file range, not its bytes).
struct TSentRequest {
  std::string Method;
  std::string Url;
  THttpHeaders Headers;
  std::string Body;
  std::optional<THttpFileRange> BodyFile;
  bool FollowRedirects = true;
  std::filesystem::path ResponseFile;

  [[nodiscard]] std::string Header(std::string_view name) const {
    for (const auto& [key, value] : Headers)
      if (SameText(key, name)) return value;
    return {};
  }
  [[nodiscard]] bool HasHeader(std::string_view name) const {
    for (const auto& header : Headers)
      if (SameText(header.first, name)) return true;
    return false;
  }
};

// Records each request, then sends it through a real THttpClient. A hook may run before a
// request goes out (to move the clock, or add a fault at an exact moment).
class TRecordingTransport final : public IHttpTransport {
 public:
  [[nodiscard]] THttpResponse Send(const THttpRequest& request) override {
    std::function<void(const THttpRequest&)> hook;
    {
      std::lock_guard lock(FMutex);
      FRequests.push_back({request.Method, request.Url, request.Headers, request.Body,
                           request.BodyFile, request.FollowRedirects, request.ResponseFile});
      hook = FBeforeSend;
    }
    if (hook) hook(request);
    if (!FClient) FClient = std::make_unique<THttpClient>();
    return FClient->Send(request);
  }
  // Closes the kept-alive connection, so a server can stop without waiting for it.
  void Close() { FClient.reset(); }
  void BeforeSend(std::function<void(const THttpRequest&)> hook) {
    std::lock_guard lock(FMutex);
    FBeforeSend = std::move(hook);
  }
  [[nodiscard]] std::vector<TSentRequest> Requests() const {
    std::lock_guard lock(FMutex);
    return FRequests;
  }
  void Clear() {
    std::lock_guard lock(FMutex);
    FRequests.clear();
  }

 private:
  mutable std::mutex FMutex;
  std::vector<TSentRequest> FRequests;
  std::function<void(const THttpRequest&)> FBeforeSend;
  std::unique_ptr<THttpClient> FClient;
};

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

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::string& line : Split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(std::move(line));
  }
  return lines;
}

class TDriveTest : public TFoundationTest {
 protected:
  static constexpr const char* kEmail = "yedek@example.com";
  static constexpr int kAuthPort = 53682;

  // Tests that send nothing run without the emulator; their objects point at a closed port, so
  // a request that should not happen fails and is recorded.
  static constexpr const char* kOfflineUrl = "http://127.0.0.1:9";

  // Options of the emulator; a fixture changes them in its constructor.
  devcloud::TDevCloudOptions FCloudOptions;
  bool FWithCloud = true;

  TDriveTest() : FClock(std::chrono::system_clock::now()), FSleeper(&FClock) {
    FCloudOptions.FSleeper = [](std::chrono::milliseconds) {};
  }

  void SetUp() override {
    testing::InitTestLogger(FDir.Path() / "logs");
    if (FWithCloud) {
      StartCloud();
    } else {
      FAuth = MakeAuth();
      FDrive = MakeDrive(*FAuth);
    }
  }
  void TearDown() override {
    FDrive.reset();
    FAuth.reset();
    FTransport.Close();
    if (FCloud) FCloud->Stop();
    ShutdownLogger();
  }

  // Starts the emulator with FCloudOptions, its clock frozen at ours, one user with tokens, and
  // the objects under test.
  void StartCloud() {
    FCloud = std::make_unique<devcloud::TDevCloud>(FCloudOptions);
    FCloud->Start(0);
    FCloud->SetNow(FClock.UtcNow());
    FRoot = FCloud->CreateDriveUser(kEmail);
    FTokens = FCloud->IssueDriveTokens(kEmail, FCloud->DefaultClientId());
    FAuth = MakeAuth();
    FAuth->SetTokenData(
        {FTokens.FAccessToken, FTokens.FRefreshToken, IncSeconds(FClock.Now(), 3599)});
    FDrive = MakeDrive(*FAuth);
    FTransport.Clear();
    FCloud->ClearJournal();
  }

  [[nodiscard]] std::unique_ptr<TGoogleAuth> MakeAuth(bool interactive = false) {
    TGoogleAuthOptions options;
    options.FOAuthUrl = OAuthUrl();
    options.FClock = &FClock;
    options.FTransport = &FTransport;
    options.FNotifier = [this](const std::string& text) {
      std::lock_guard lock(FNoticesMutex);
      FNotices.push_back(text);
    };
    options.FUrlOpener = [](const std::string&) { return true; };
    return std::make_unique<TGoogleAuth>(ClientId(), ClientSecret(), kAuthPort, interactive,
                                         std::move(options));
  }

  [[nodiscard]] std::string OAuthUrl() const {
    return FCloud ? FCloud->OAuthUrl() : std::string(kOfflineUrl) + "/oauth";
  }
  [[nodiscard]] std::string GoogleApiUrl() const {
    return FCloud ? FCloud->GoogleApiUrl() : std::string(kOfflineUrl) + "/google";
  }
  [[nodiscard]] std::string ClientId() const {
    return FCloud ? FCloud->DefaultClientId() : "offline-client";
  }
  [[nodiscard]] std::string ClientSecret() const {
    return FCloud ? FCloud->DefaultClientSecret() : "offline-secret";
  }

  [[nodiscard]] std::unique_ptr<TGoogleDrive> MakeDrive(TGoogleAuth& auth) {
    TGoogleDriveOptions options;
    options.FApiUrl = GoogleApiUrl();
    options.FClock = &FClock;
    options.FSleeper = &FSleeper;
    options.FTransport = &FTransport;
    // Waits without their random part, so a test can name them: 1, 2, 4, 8, 16 s.
    options.FJitter = [] { return 0.0; };
    return std::make_unique<TGoogleDrive>(auth, options);
  }

  // Moves our clock and the emulator's together.
  void AdvanceTime(std::chrono::milliseconds by) {
    FClock.Advance(by);
    FCloud->AdvanceClock(by);
  }

  std::filesystem::path WriteLocalFile(const std::string& name, std::int64_t size,
                                       std::uint32_t seed = 2463534242u) {
    const auto path = FDir.Path() / "local" / name;
    std::filesystem::create_directories(path.parent_path());
    WriteTextFile(path, PatternBytes(size, seed));
    return path;
  }

  [[nodiscard]] std::vector<std::string> LogLines() const {
    return Lines(ReadTextFile(FDir.Path() / "logs" / "log.txt"));
  }
  // Log lines at the level ("INFO ", "WARN ", "ERROR", "DEBUG") that contain the text.
  [[nodiscard]] std::vector<std::string> LogLinesWith(std::string_view level,
                                                      std::string_view text) const {
    std::vector<std::string> found;
    const std::string tag = "[" + std::string(level) + "]";
    for (const std::string& line : LogLines())
      if (line.find(tag) != std::string::npos && line.find(text) != std::string::npos)
        found.push_back(line);
    return found;
  }

  [[nodiscard]] std::vector<std::string> Notices() const {
    std::lock_guard lock(FNoticesMutex);
    return FNotices;
  }

  // Requests recorded by the emulator whose path starts with the prefix (method optional).
  [[nodiscard]] std::vector<devcloud::TJournalEntry> JournalOf(
      const std::string& method, const std::string& pathPrefix) const {
    std::vector<devcloud::TJournalEntry> found;
    for (auto& entry : FCloud->Journal())
      if ((method.empty() || entry.FMethod == method) && entry.FPath.starts_with(pathPrefix))
        found.push_back(entry);
    return found;
  }

  // Content-Range of every PUT to an upload session, in order.
  [[nodiscard]] std::vector<std::string> SessionRanges() const {
    std::vector<std::string> ranges;
    for (const TSentRequest& request : FTransport.Requests())
      if (request.Method == "PUT") ranges.push_back(request.Header("Content-Range"));
    return ranges;
  }

  // Waits requested since the last ResetWaits.
  [[nodiscard]] std::vector<std::chrono::milliseconds> Waits() const {
    const auto all = FSleeper.Waits();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(FWaitMark, all.size())), all.end()};
  }
  void ResetWaits() { FWaitMark = FSleeper.Waits().size(); }

  // An empty log for the next case of a table.
  void ResetLog() {
    ShutdownLogger();
    std::filesystem::remove_all(FDir.Path() / "logs");
    testing::InitTestLogger(FDir.Path() / "logs");
  }

  TManualClock FClock;
  TRecordingSleeper FSleeper;
  TRecordingTransport FTransport;
  std::unique_ptr<devcloud::TDevCloud> FCloud;
  std::string FRoot;
  devcloud::TDriveTokens FTokens;
  std::unique_ptr<TGoogleAuth> FAuth;
  std::unique_ptr<TGoogleDrive> FDrive;

 private:
  size_t FWaitMark = 0;
  mutable std::mutex FNoticesMutex;
  std::vector<std::string> FNotices;
};

inline std::vector<std::chrono::milliseconds> Seconds(std::initializer_list<int> values) {
  std::vector<std::chrono::milliseconds> waits;
  for (const int v : values) waits.emplace_back(std::chrono::seconds(v));
  return waits;
}

}  // namespace brevanto::testing
