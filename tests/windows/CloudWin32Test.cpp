// The WinHTTP client and the Drive transfers against the emulator, which runs as a Linux program
// on 127.0.0.1 beside Wine (scripts/test-windows.sh starts it).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/Clock.h"
#include "common/Crypto.h"
#include "common/DateTime.h"
#include "common/Errors.h"
#include "common/Files.h"
#include "common/Http.h"
#include "common/Strings.h"
#include "drive/uGoogleAuth.h"
#include "drive/uGoogleDrive.h"
#include "foundation/uLogger.h"
#include "support/LogSupport.h"
#include "support/TestSupport.h"
#include "windows/WindowsTestSupport.h"

namespace brevanto {
namespace {

using namespace std::chrono_literals;
using testing::CloudUrl;
using testing::Control;
using testing::PatternBytes;
using testing::ReadTextFile;
using testing::TTempDir;

// 1048576 bytes. The upload chunk boundaries checked below follow from it, e.g. 8 * kMiB - 1 =
// 8388607 ends the first chunk.
constexpr std::int64_t kMiB = 1024 * 1024;

// Runs the action and returns the EHttpError text. Other exceptions propagate. When nothing is
// thrown it returns a fixed marker, so a search for the expected message fails the case.
std::string MessageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EHttpError& error) {
    return error.what();
  }
  return "(no EHttpError)";
}

// The steady-clock tick count as text. It keeps release names, paths and user emails of different
// cases and runs apart on the same emulator.
std::string UniqueTag() {
  return std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

class CloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BREVANTO_REQUIRE_CLOUD();
    // Removes faults left by earlier cases, so each case starts with none configured.
    Control("DELETE", "/faults");
  }
  void TearDown() override {
    // TearDown also runs after an early stop in SetUp, so the control call is made only when an
    // emulator URL is set.
    if (!CloudUrl().empty()) Control("DELETE", "/faults");
  }

  THttpRequest Request(const std::string& method, const std::string& path) const {
    THttpRequest request;
    request.Method = method;
    // Concatenates the URL without a separator, so the path must begin with "/".
    request.Url = CloudUrl() + path;
    return request;
  }

  // Publishes bytes as a release file through a PUT whose body is a slice of a local file.
  std::string Publish(const std::string& name, const std::string& bytes) {
    // The file holds "head" + bytes + "tail", and the range starts at offset 4 with length
    // bytes.size(). For "abc" the file is "headabctail" and only "abc" is sent, so a release
    // holding "head" or "tail" would mean the range was ignored.
    const auto local = FDir / (name + ".src");
    testing::WriteTextFile(local, "head" + bytes + "tail");
    THttpRequest put = Request("PUT", "/_control/releases/" + name);
    put.BodyFile = THttpFileRange{local, 4, static_cast<std::int64_t>(bytes.size())};
    const THttpResponse answer = FClient.Send(put);
    EXPECT_EQ(answer.Status, 200) << answer.Body;
    return "/releases/" + name;
  }

  void AddFault(const nlohmann::json& fault) { Control("POST", "/faults", fault); }

  TTempDir FDir;
  THttpClient FClient;
};

TEST_F(CloudTest, AnswersComeBackWithHeadersFoundWithoutCase) {
  const THttpResponse answer = FClient.Send(Request("GET", "/_control/health"));
  EXPECT_EQ(answer.Status, 200);
  EXPECT_EQ(nlohmann::json::parse(answer.Body).value("ok", false), true);
  EXPECT_FALSE(answer.Header("content-type").empty());
  // Header lookup ignores case. All three spellings must find the same value.
  EXPECT_EQ(answer.Header("CONTENT-TYPE"), answer.Header("Content-Type"));
}

TEST_F(CloudTest, ErrorStatusesAreAnswersNotExceptions) {
  // A 404 comes back as a response with its body, not as an exception.
  const THttpResponse answer = FClient.Send(Request("GET", "/_control/drive/files/yok"));
  EXPECT_EQ(answer.Status, 404);
  EXPECT_NE(answer.Body.find("no such file"), std::string::npos);
}

TEST_F(CloudTest, RefusedConnectionRaisesWithoutTheQuery) {
  THttpRequest request;
  // Nothing listens on port 9 of the loopback address, so the connection is refused. The message
  // must name the method and URL but leave out the query, so the token value never reaches a log.
  request.Url = "http://127.0.0.1:9/gizli?access_token=abc";
  request.ConnectTimeout = 5000ms;
  const std::string message = MessageOf([&] { (void)FClient.Send(request); });
  EXPECT_NE(message.find("HTTP GET http://127.0.0.1:9/gizli"), std::string::npos) << message;
  EXPECT_EQ(message.find("access_token"), std::string::npos) << message;
}

TEST_F(CloudTest, FileSliceGoesOutAndTheAnswerStreamsIntoAFile) {
  // 3 MiB + 12345 bytes, not a round size. With ResponseFile set, the body goes to the file and
  // Body stays empty.
  const std::string bytes = PatternBytes(3 * kMiB + 12345, 7);
  const std::string path = Publish("slice-" + UniqueTag(), bytes);
  THttpRequest get = Request("GET", path);
  get.ResponseFile = FDir / "download.bin";
  const THttpResponse answer = FClient.Send(get);
  EXPECT_EQ(answer.Status, 200);
  EXPECT_TRUE(answer.Body.empty());
  EXPECT_TRUE(ReadTextFile(get.ResponseFile) == bytes) << "downloaded bytes differ";

  THttpRequest part = Request("GET", path);
  // An inclusive range of 100 bytes. The answer must be 206 with exactly bytes 100..199.
  part.Headers = {{"Range", "bytes=100-199"}};
  const THttpResponse partial = FClient.Send(part);
  EXPECT_EQ(partial.Status, 206);
  EXPECT_EQ(partial.Body, bytes.substr(100, 100));
}

TEST_F(CloudTest, CallersReaderFeedsTheBodyAndAShortReadFails) {
  const std::string bytes = PatternBytes(200000, 11);
  const std::string name = "reader-" + UniqueTag();
  THttpRequest put = Request("PUT", "/_control/releases/" + name);
  // The named file is never written, so the body can only come from the callback, which copies
  // length bytes from the given offset.
  put.BodyFile = THttpFileRange{FDir / "named-only", 0, static_cast<std::int64_t>(bytes.size()),
                                [&](std::int64_t offset, char* buffer, std::size_t length) {
                                  std::copy_n(bytes.data() + offset, length, buffer);
                                  return length;
                                }};
  EXPECT_EQ(FClient.Send(put).Status, 200);
  EXPECT_EQ(FClient.Send(Request("GET", "/releases/" + name)).Body, bytes);

  // Returns half the first request and then 0. The body falls short of the declared length, and
  // Send must raise instead of sending a truncated PUT.
  put.BodyFile->Read = [](std::int64_t offset, char*, std::size_t length) {
    return offset == 0 ? length / 2 : 0;
  };
  const std::string message = MessageOf([&] { (void)FClient.Send(put); });
  EXPECT_NE(message.find("govde dosyasi okunamadi veya kisaldi"), std::string::npos) << message;
}

TEST_F(CloudTest, ProgressGrowsToTheTotalAndTheCallbackCanStop) {
  const std::string bytes = PatternBytes(2 * kMiB, 3);
  const std::string path = Publish("progress-" + UniqueTag(), bytes);
  std::vector<THttpProgress> seen;
  THttpRequest get = Request("GET", path);
  get.OnProgress = [&](const THttpProgress& progress) {
    seen.push_back(progress);
    return true;
  };
  EXPECT_EQ(FClient.Send(get).Body.size(), bytes.size());
  // A 2 MiB download must report at least three times, with Received never going down and the last
  // report equal to both the count and the total.
  ASSERT_GE(seen.size(), 3u);
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].Received, seen[i - 1].Received);
  EXPECT_EQ(seen.back().Received, static_cast<std::int64_t>(bytes.size()));
  EXPECT_EQ(seen.back().ReceiveTotal, static_cast<std::int64_t>(bytes.size()));

  // Returns false once Received reaches 100000. The client then stops the transfer and raises.
  get.OnProgress = [](const THttpProgress& progress) { return progress.Received < 100000; };
  const std::string message = MessageOf([&] { (void)FClient.Send(get); });
  EXPECT_NE(message.find("istek iptal edildi"), std::string::npos) << message;
}

TEST_F(CloudTest, RedirectsAreFollowedOnlyWhenAsked) {
  const std::string from = "/google/redirect-" + UniqueTag();
  // The fault answers 302 for the next two requests, one for each Send below. Once they are used
  // up, the path no longer redirects.
  AddFault({{"kind", "respond"},
            {"path", from},
            {"count", 2},
            {"status", 302},
            {"body", "moved"},
            {"headers", {{"Location", "/_control/health"}}}});
  THttpRequest request = Request("GET", from);
  request.FollowRedirects = false;
  const THttpResponse kept = FClient.Send(request);
  EXPECT_EQ(kept.Status, 302);
  EXPECT_EQ(kept.Header("Location"), "/_control/health");
  request.FollowRedirects = true;
  const THttpResponse followed = FClient.Send(request);
  EXPECT_EQ(followed.Status, 200);
  EXPECT_NE(followed.Body.find("\"ok\""), std::string::npos);
}

TEST_F(CloudTest, A308IsAnAnswerWhenRedirectsAreOff) {
  const std::string from = "/google/resume-" + UniqueTag();
  // 308 with a Range header is the resumable-upload status. With redirects off it must come back
  // as an answer even though Location is present.
  AddFault({{"kind", "respond"},
            {"path", from},
            {"status", 308},
            {"body", " "},
            {"headers", {{"Range", "bytes=0-262143"}, {"Location", "/_control/health"}}}});
  THttpRequest request = Request("PUT", from);
  request.Body = "chunk";
  request.FollowRedirects = false;
  const THttpResponse answer = FClient.Send(request);
  EXPECT_EQ(answer.Status, 308);
  EXPECT_EQ(answer.Header("range"), "bytes=0-262143");
}

TEST_F(CloudTest, ConnectionDroppedMidBodyRaises) {
  const std::string path = Publish("drop-" + UniqueTag(), PatternBytes(kMiB, 5));
  // The emulator cuts the 1 MiB body after 4096 bytes. A partial body must raise, not return a
  // short answer.
  AddFault({{"kind", "drop"}, {"path", path}, {"dropAfterBytes", 4096}});
  const std::string message = MessageOf([&] { (void)FClient.Send(Request("GET", path)); });
  EXPECT_NE(message.find("HTTP istegi basarisiz"), std::string::npos) << message;
}

TEST_F(CloudTest, SilentServerRunsIntoTheResponseTimeout) {
  const std::string path = "/google/slow-" + UniqueTag();
  // The emulator sleeps on its side; the client gives up long before.
  AddFault({{"kind", "latency"}, {"path", path}, {"latencyMs", 4000}});
  THttpRequest request = Request("GET", path);
  // 500 ms against the emulator's 4000 ms delay. The timeout message is expected long before the
  // answer.
  request.ResponseTimeout = 500ms;
  const std::string message = MessageOf([&] { (void)FClient.Send(request); });
  EXPECT_NE(message.find("zaman asimi"), std::string::npos) << message;
}

// --- Drive transfers -----------------------------------------------------------------------------

class RecordingTransport final : public IHttpTransport {
 public:
  THttpResponse Send(const THttpRequest& request) override {
    // For PUTs, records the Content-Range value, matched without case, or an empty string when the
    // header is missing. Every request then goes unchanged to a real client.
    if (request.Method == "PUT")
      Ranges.push_back(request.Headers.empty() ? "" : [&] {
        for (const auto& [name, value] : request.Headers)
          if (SameText(name, "Content-Range")) return value;
        return std::string();
      }());
    return FClient.Send(request);
  }
  std::vector<std::string> Ranges;

 private:
  THttpClient FClient;
};

class DriveCloudTest : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    // The base SetUp may have skipped the case, and then no emulator user may be created.
    if (IsSkipped()) return;
    testing::InitTestLogger(FDir / "logs");
    // Each case gets its own user and root folder, so files of earlier cases are never seen.
    const std::string email = "win-" + UniqueTag() + "@example.com";
    FRoot = Control("POST", "/drive/users", {{"email", email}}).value("rootId", "");
    const auto tokens =
        Control("POST", "/drive/tokens", {{"email", email}, {"clientId", kClientId}});
    TGoogleAuthOptions authOptions;
    authOptions.FOAuthUrl = CloudUrl() + "/oauth";
    authOptions.FTransport = &FTransport;
    // Auth and Drive share the recording transport, so every upload PUT is recorded. Jitter fixed
    // at 0.0 and the recording sleeper make the retry waits predictable and inspectable.
    FAuth = std::make_unique<TGoogleAuth>(kClientId, kClientSecret, 53682, false, authOptions);
    FAuth->SetTokenData({tokens.value("accessToken", ""), tokens.value("refreshToken", ""),
                         IncSeconds(SystemClock().Now(), 3000)});
    TGoogleDriveOptions options;
    options.FApiUrl = CloudUrl() + "/google";
    options.FSleeper = &FSleeper;
    options.FTransport = &FTransport;
    options.FJitter = [] { return 0.0; };
    FDrive = std::make_unique<TGoogleDrive>(*FAuth, options);
  }
  void TearDown() override {
    // Drive is released before Auth because it was built on a reference to it. The logger is
    // closed before the base clears faults.
    FDrive.reset();
    FAuth.reset();
    ShutdownLogger();
    CloudTest::TearDown();
  }

  // The client of the seed scripts/test-windows.sh gives the emulator.
  static constexpr const char* kClientId = "brevanto-windows-test";
  static constexpr const char* kClientSecret = "windows-test-secret";

  RecordingTransport FTransport;
  testing::TRecordingSleeper FSleeper;
  std::unique_ptr<TGoogleAuth> FAuth;
  std::unique_ptr<TGoogleDrive> FDrive;
  std::string FRoot;
};

TEST_F(DriveCloudTest, TwentyMebibytesGoUpInChunksThroughAFaultAndComeBackByteForByte) {
  // 20 MiB + 4321 bytes = 20975841 bytes, which gives chunks 0-8388607, 8388608-16777215 and
  // 16777216-20975840.
  const std::string bytes = PatternBytes(20 * kMiB + 4321, 42);
  const auto local = FDir / "buyuk yedek.bak";
  testing::WriteTextFile(local, bytes);
  // The second chunk's connection drops after the emulator kept half of it and before it answered.
  AddFault({{"kind", "drop"},
            {"method", "PUT"},
            {"path", "/google/upload/drive/v3/files*"},
            {"skip", 1},
            {"keepBytes", 4 * kMiB}});

  const TDriveFileInfo stored = FDrive->UploadFileResumable(local, FRoot);
  ASSERT_FALSE(stored.FileID.empty());
  EXPECT_EQ(stored.Size, static_cast<std::int64_t>(bytes.size()));
  EXPECT_EQ(stored.MD5, Md5Hex(bytes));
  // Three chunks of at most 8 MiB, the second interrupted: the client asked where the session
  // stood and sent only the missing part again.
  ASSERT_GE(FTransport.Ranges.size(), 4u);
  EXPECT_EQ(FTransport.Ranges[0], "bytes 0-8388607/" + std::to_string(bytes.size()));
  EXPECT_EQ(FTransport.Ranges[1], "bytes 8388608-16777215/" + std::to_string(bytes.size()));
  EXPECT_EQ(FTransport.Ranges[2], "bytes */" + std::to_string(bytes.size()));
  EXPECT_FALSE(FSleeper.Waits().empty());

  const auto back = FDir / "geri.bak";
  // Downloads the stored file and compares every byte, so a gap or overlap at the resumed offset
  // would show.
  ASSERT_TRUE(FDrive->DownloadFile(stored.FileID, back));
  const std::string downloaded = ReadTextFile(back);
  ASSERT_EQ(downloaded.size(), bytes.size());
  EXPECT_TRUE(downloaded == bytes) << "downloaded bytes differ";
}

}  // namespace
}  // namespace brevanto
