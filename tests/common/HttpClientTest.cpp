/*
 * Tests THttpClient against a local cpp-httplib server that runs on its own thread and records
 * every request in a journal. Its routes echo, set headers, answer any status, redirect, stream
 * large or chunked bodies, drop the connection, or stall behind a gate. Each test gets a fixture
 * with a temporary folder, a fresh server and one client. It then checks what the client sent
 * through the journal, and what the client returned or threw. Coverage runs from methods, bodies
 * and headers through redirects and connection reuse to file-range uploads, file downloads,
 * timeouts, dropped connections, error messages and progress callbacks.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/Errors.h"
#include "common/Http.h"
#include "support/TestSupport.h"

namespace brevanto {
namespace {

using namespace std::chrono_literals;
using testing::TTempDir;

constexpr std::int64_t kMiB = 1024 * 1024;
// Larger than one 8 MiB upload chunk and than any socket buffer, so transfers really stream.
constexpr std::int64_t kBigSize = 20 * kMiB + 12345;

// Deterministic bytes that differ at every offset of interest (no repeating 256-byte pattern).
std::string PatternBytes(std::int64_t size) {
  // Each byte is the low 8 bits after one xorshift step. The seed is fixed, so every call and
  // every run produce the same bytes, and any slice can be compared by its offset.
  std::string bytes(static_cast<size_t>(size), '\0');
  std::uint32_t state = 2463534242u;
  for (auto& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<char>(state & 0xFF);
  }
  return bytes;
}

const std::string& BigContent() {
  // Built once on first use; the initialization of a function-local static is thread-safe, so
  // server handlers and test code can both call it.
  static const std::string content = PatternBytes(kBigSize);
  return content;
}

struct TRecordedRequest {
  std::string Method;
  std::string Path;
  httplib::Headers Headers;
  std::string Body;
  // The client's source port. Equal ports on two requests show that they shared one connection.
  int RemotePort = -1;

  [[nodiscard]] bool Has(const std::string& name) const { return Headers.count(name) > 0; }
  [[nodiscard]] std::string Value(const std::string& name) const {
    const auto found = Headers.find(name);
    return found == Headers.end() ? std::string() : found->second;
  }
};

// Holds stalling handlers until the test lets them go (never longer than a safety bound).
class TGate final {
 public:
  void Wait() {
    std::unique_lock lock(FMutex);
    // The predicate re-checks FOpen after spurious wakeups. The 30-second bound releases a handler
    // even if a test never opens the gate.
    FChanged.wait_for(lock, 30s, [this] { return FOpen; });
  }
  void Open() {
    {
      // FOpen is set under the lock, so a waiter cannot test it and then miss the notification
      // that follows.
      std::lock_guard lock(FMutex);
      FOpen = true;
    }
    FChanged.notify_all();
  }

 private:
  std::mutex FMutex;
  std::condition_variable FChanged;
  bool FOpen = false;
};

// cpp-httplib on 127.0.0.1 with a port from the system, serving the routes the tests use and
// keeping a journal of every request it saw.
class TTestServer final {
 public:
  TTestServer() {
    AddRoutes();
    FServer.set_tcp_nodelay(true);
    // The system picks a free port; a result of zero or less means binding failed, and the
    // constructor throws.
    FPort = FServer.bind_to_any_port("127.0.0.1");
    if (FPort <= 0) throw std::runtime_error("test server could not bind");
    FThread = std::thread([this] { FServer.listen_after_bind(); });
    // stop() before the loop runs would be lost and leave the thread listening.
    while (!FServer.is_running()) std::this_thread::yield();
  }
  ~TTestServer() { Stop(); }
  TTestServer(const TTestServer&) = delete;
  TTestServer& operator=(const TTestServer&) = delete;

  void Stop() {
    // The gate is opened first to release handlers blocked in FGate.Wait; otherwise the join could
    // wait out their 30-second bound. A second Stop call returns at the joinable check.
    FGate.Open();
    if (!FThread.joinable()) return;
    FServer.stop();
    FThread.join();
  }

  [[nodiscard]] int Port() const { return FPort; }
  [[nodiscard]] std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(FPort) + path;
  }
  [[nodiscard]] std::vector<TRecordedRequest> Journal() const {
    // Returns a copy taken under the mutex, because handlers append from server threads while the
    // test reads.
    std::lock_guard lock(FMutex);
    return FJournal;
  }
  TGate& Gate() { return FGate; }

 private:
  void Record(const httplib::Request& request) {
    std::lock_guard lock(FMutex);
    FJournal.push_back(
        {request.method, request.path, request.headers, request.body, request.remote_port});
  }

  void AddRoutes() {
    const auto echo = [this](const httplib::Request& request, httplib::Response& response) {
      Record(request);
      // The echo has the form "METHOD:body", so a test sees in the response which method and body
      // arrived.
      response.set_content(request.method + ":" + request.body, "text/plain");
    };
    FServer.Get("/echo", echo);
    FServer.Post("/echo", echo);
    FServer.Put("/echo", echo);
    FServer.Patch("/echo", echo);
    FServer.Delete("/echo", echo);

    FServer.Get("/headers", [this](const httplib::Request& request, httplib::Response& response) {
      Record(request);
      // Mixed-case names here let the tests check that the client looks up response headers
      // without regard to case.
      response.set_header("X-Goog-Upload-Status", "active");
      response.set_header("Range", "bytes=0-8388607");
      response.set_content("", "text/plain");
    });

    FServer.Get(
        R"(/status/(\d+))", [this](const httplib::Request& request, httplib::Response& response) {
          Record(request);
          // The status comes from the digits in the path; for example, /status/429 answers 429
          // with the body {"error":429}.
          response.status = std::stoi(request.matches[1].str());
          response.set_content("{\"error\":" + request.matches[1].str() + "}", "application/json");
        });

    FServer.Get("/redirect", [this](const httplib::Request& request, httplib::Response& response) {
      Record(request);
      response.status = 302;
      response.set_header("Location", "/target");
      // X-Hop marks the redirect response, so a test can see whether its headers leak into the
      // followed answer.
      response.set_header("X-Hop", "redirect");
      response.set_content("moved", "text/plain");
    });
    // Keeps method and body: the client must send the body a second time.
    const auto temporary = [this](const httplib::Request& request, httplib::Response& response) {
      Record(request);
      response.status = 307;
      response.set_header("Location", "/echo");
    };
    FServer.Post("/redirect-307", temporary);
    FServer.Put("/redirect-307", temporary);
    FServer.Get("/target", [this](const httplib::Request& request, httplib::Response& response) {
      Record(request);
      response.set_header("X-Final", "yes");
      response.set_content("arrived", "text/plain");
    });

    FServer.Get("/big", [this](const httplib::Request& request, httplib::Response& response) {
      Record(request);
      response.set_content_provider(BigContent().size(), "application/octet-stream",
                                    [](size_t offset, size_t length, httplib::DataSink& sink) {
                                      // The provider gets the offset and the remaining length.
                                      // Writing at most 64 KiB per call sends the body in many
                                      // pieces, which the progress tests need.
                                      const size_t piece = std::min<size_t>(length, 64 * 1024);
                                      return sink.write(BigContent().data() + offset, piece);
                                    });
    });
    FServer.Get(
        "/big-chunked", [this](const httplib::Request& request, httplib::Response& response) {
          Record(request);
          response.set_chunked_content_provider(
              "application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
                // A chunked response has no total size, so the provider ends the body with
                // sink.done() once the offset reaches the end.
                if (offset == BigContent().size()) {
                  sink.done();
                  return true;
                }
                const size_t piece = std::min<size_t>(BigContent().size() - offset, 64 * 1024);
                return sink.write(BigContent().data() + offset, piece);
              });
        });

    // Announces 1 MiB, sends 64 KiB, then closes the connection.
    FServer.Get("/drop", [this](const httplib::Request& request, httplib::Response& response) {
      Record(request);
      response.set_content_provider(kMiB, "application/octet-stream",
                                    [](size_t offset, size_t, httplib::DataSink& sink) {
                                      // Returning false after the first 64 KiB aborts the response
                                      // while 1 MiB was announced, so the client sees a short
                                      // body.
                                      if (offset >= 64 * 1024) return false;
                                      return sink.write(BigContent().data() + offset, 64 * 1024);
                                    });
    });

    // Answers nothing at all until the gate opens.
    FServer.Get("/stall-headers",
                [this](const httplib::Request& request, httplib::Response& response) {
                  Record(request);
                  // The handler blocks before any response is built, so the client waits for
                  // headers that do not come.
                  FGate.Wait();
                  response.set_content("late", "text/plain");
                });
    // Sends headers and a first piece of the body, then goes quiet.
    FServer.Get(
        "/stall-body", [this](const httplib::Request& request, httplib::Response& response) {
          Record(request);
          response.set_content_provider(kMiB, "application/octet-stream",
                                        [this](size_t offset, size_t, httplib::DataSink& sink) {
                                          // The first call sends 4096 bytes. A later call blocks
                                          // on the gate and then returns false, so no more body
                                          // arrives.
                                          if (offset > 0) {
                                            FGate.Wait();
                                            return false;
                                          }
                                          return sink.write(BigContent().data(), 4096);
                                        });
        });
  }

  httplib::Server FServer;
  int FPort = 0;
  std::thread FThread;
  mutable std::mutex FMutex;
  std::vector<TRecordedRequest> FJournal;
  TGate FGate;
};

class HttpClientTest : public ::testing::Test {
 protected:
  // Fills only the method and the URL on the fixture's server; every other request field keeps its
  // default.
  THttpRequest Request(const std::string& method, const std::string& path) const {
    THttpRequest request;
    request.Method = method;
    request.Url = FServer.Url(path);
    return request;
  }

  TTempDir FTemp;
  TTestServer FServer;
  // Members are destroyed in reverse order, so the client goes first, then the server stops, and
  // the temporary folder is removed last.
  THttpClient FClient;
};

// Returns the what() text of an EHttpError. Other exceptions pass through. If nothing is thrown, a
// marker text is returned that none of the searched substrings match.
std::string MessageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EHttpError& error) {
    return error.what();
  }
  return "(no EHttpError)";
}

// ---------------------------------------------------------------------------------------------

struct TMethodCase {
  const char* Method;
  const char* Body;
  const char* ContentLength;  // nullptr: the request must carry no body at all
};

// For GET and a body-less DELETE, the request must carry no length header. An empty POST, PUT or
// PATCH body must still send Content-Length: 0.
constexpr std::array kMethodCases = {
    TMethodCase{"GET", "", nullptr},
    TMethodCase{"DELETE", "", nullptr},
    TMethodCase{"DELETE", "gone", "4"},
    TMethodCase{"POST", "a=1&b=2", "7"},
    TMethodCase{"POST", "", "0"},
    TMethodCase{"PUT", "chunk", "5"},
    TMethodCase{"PUT", "", "0"},  // the resumable-upload status query
    TMethodCase{"PATCH", "{\"keepForever\":true}", "20"},
    TMethodCase{"PATCH", "", "0"},
};

TEST_F(HttpClientTest, SendsEachMethodWithItsBodyAndLength) {
  for (const TMethodCase& row : kMethodCases) {
    SCOPED_TRACE(std::string(row.Method) + " body='" + row.Body + "'");
    THttpRequest request = Request(row.Method, "/echo");
    request.Body = row.Body;
    const THttpResponse response = FClient.Send(request);
    EXPECT_EQ(response.Status, 200);
    EXPECT_EQ(response.Body, std::string(row.Method) + ":" + row.Body);

    // back() is the request just sent, since each row sends exactly one request.
    const TRecordedRequest seen = FServer.Journal().back();
    EXPECT_EQ(seen.Method, row.Method);
    EXPECT_EQ(seen.Body, row.Body);
    if (row.ContentLength == nullptr) {
      EXPECT_FALSE(seen.Has("Content-Length"));
      EXPECT_FALSE(seen.Has("Transfer-Encoding"));
    } else {
      EXPECT_EQ(seen.Value("Content-Length"), row.ContentLength);
    }
    // Nothing labels the body but the caller.
    EXPECT_FALSE(seen.Has("Content-Type"));
    EXPECT_FALSE(seen.Has("Expect"));
  }
}

TEST_F(HttpClientTest, LargeBodiesGoOutWithoutWaitingForContinue) {
  // The 2 MiB bodies must go out right after the headers, with no Expect: 100-continue, and must
  // arrive complete.
  for (const char* method : {"POST", "PUT", "PATCH"}) {
    SCOPED_TRACE(method);
    THttpRequest request = Request(method, "/echo");
    request.Body = BigContent().substr(0, 2 * kMiB);
    const THttpResponse response = FClient.Send(request);
    EXPECT_EQ(response.Status, 200);
    const TRecordedRequest seen = FServer.Journal().back();
    EXPECT_FALSE(seen.Has("Expect")) << seen.Value("Expect");
    EXPECT_EQ(seen.Body.size(), static_cast<size_t>(2 * kMiB));
  }
}

TEST_F(HttpClientTest, RequestHeadersArriveAsGiven) {
  THttpRequest request = Request("POST", "/echo");
  request.Headers = {{"Authorization", "Bearer token-123"},
                     {"Content-Type", "application/json; charset=UTF-8"},
                     {"X-Upload-Content-Length", "20000000"},
                     {"Content-Range", "bytes */20000000"}};
  request.Body = "{}";
  ASSERT_EQ(FClient.Send(request).Status, 200);

  const TRecordedRequest seen = FServer.Journal().back();
  for (const auto& [name, value] : request.Headers) {
    // A count of 1 means the client did not add a second copy, for example an extra Content-Type
    // next to the caller's.
    EXPECT_EQ(seen.Headers.count(name), 1u) << name;
    EXPECT_EQ(seen.Value(name), value) << name;
  }
}

TEST_F(HttpClientTest, HeadersWithLineBreaksAreRefusedBeforeSending) {
  // The three cases are CR LF inside a value, LF inside a name, and a colon inside a name.
  const std::array<std::pair<std::string, std::string>, 3> bad = {{
      {"Authorization", "Bearer x\r\nX-Injected: 1"},
      {"X-Name\nBroken", "v"},
      {"Bad:Name", "v"},
  }};
  for (const auto& header : bad) {
    SCOPED_TRACE(header.first);
    THttpRequest request = Request("GET", "/echo");
    request.Headers = {header};
    EXPECT_THROW((void)FClient.Send(request), EHttpError);
  }
  // The empty journal shows that the rejection happens before any request reaches the server.
  EXPECT_TRUE(FServer.Journal().empty());
}

TEST_F(HttpClientTest, ResponseHeadersAreFoundWithoutCase) {
  const THttpResponse response = FClient.Send(Request("GET", "/headers"));
  ASSERT_EQ(response.Status, 200);
  struct TLookup {
    const char* Name;
    const char* Value;
  };
  constexpr std::array kLookups = {
      TLookup{"Range", "bytes=0-8388607"},       TLookup{"range", "bytes=0-8388607"},
      TLookup{"RANGE", "bytes=0-8388607"},       TLookup{"x-goog-upload-status", "active"},
      TLookup{"X-GOOG-UPLOAD-STATUS", "active"}, TLookup{"Content-Length", "0"},
  };
  for (const TLookup& lookup : kLookups) {
    EXPECT_TRUE(response.HasHeader(lookup.Name)) << lookup.Name;
    EXPECT_EQ(response.Header(lookup.Name), lookup.Value) << lookup.Name;
  }
  // A header that is absent gives false and an empty string rather than an exception.
  EXPECT_FALSE(response.HasHeader("Location"));
  EXPECT_EQ(response.Header("Location"), "");
}

TEST_F(HttpClientTest, ErrorStatusesAreAnswersNotExceptions) {
  for (const int status : {400, 401, 403, 404, 429, 500, 503}) {
    SCOPED_TRACE(status);
    const std::string code = std::to_string(status);
    THttpResponse response;
    // The 4xx and 5xx statuses come back as responses with their body and headers; Send does not
    // throw for them.
    ASSERT_NO_THROW(response = FClient.Send(Request("GET", "/status/" + code)));
    EXPECT_EQ(response.Status, status);
    EXPECT_EQ(response.Body, "{\"error\":" + code + "}");
    EXPECT_EQ(response.Header("content-type"), "application/json");
  }
}

TEST_F(HttpClientTest, RedirectsAreFollowedOnlyWhenAsked) {
  THttpRequest request = Request("GET", "/redirect");

  request.FollowRedirects = true;
  const THttpResponse followed = FClient.Send(request);
  EXPECT_EQ(followed.Status, 200);
  EXPECT_EQ(followed.Body, "arrived");
  EXPECT_EQ(followed.Header("X-Final"), "yes");
  // Headers of the redirect itself are not mixed into the final answer.
  EXPECT_FALSE(followed.HasHeader("X-Hop"));
  EXPECT_FALSE(followed.HasHeader("Location"));

  request.FollowRedirects = false;
  const THttpResponse kept = FClient.Send(request);
  EXPECT_EQ(kept.Status, 302);
  EXPECT_EQ(kept.Header("location"), "/target");
  EXPECT_EQ(kept.Header("X-Hop"), "redirect");
  EXPECT_EQ(kept.Body, "moved");

  std::vector<std::string> paths;
  for (const auto& seen : FServer.Journal()) paths.push_back(seen.Path);
  // The followed request reaches /redirect and then /target; the unfollowed one reaches only
  // /redirect.
  EXPECT_EQ(paths, (std::vector<std::string>{"/redirect", "/target", "/redirect"}));
}

TEST_F(HttpClientTest, RedirectKeepingTheMethodSendsTheBodyAgain) {
  const auto path = FTemp / "part.bin";
  testing::WriteTextFile(path, BigContent());
  const std::string slice = BigContent().substr(5000, 300000);
  for (const char* method : {"POST", "PUT"}) {
    for (const bool fromFile : {false, true}) {
      SCOPED_TRACE(std::string(method) + (fromFile ? " from file" : " from memory"));
      THttpRequest request = Request(method, "/redirect-307");
      if (fromFile)
        request.BodyFile = THttpFileRange{path, 5000, 300000};
      else
        request.Body = slice;
      const THttpResponse response = FClient.Send(request);
      EXPECT_EQ(response.Status, 200);
      const auto journal = FServer.Journal();
      ASSERT_GE(journal.size(), 2u);
      // The second-to-last journal entry is the redirect, and the last is the echo that the 307
      // pointed to.
      EXPECT_EQ(journal[journal.size() - 2].Path, "/redirect-307");
      const TRecordedRequest& last = journal.back();
      EXPECT_EQ(last.Path, "/echo");
      EXPECT_EQ(last.Method, method);
      EXPECT_TRUE(last.Body == slice) << "second body: " << last.Body.size() << " bytes";
    }
  }
}

TEST_F(HttpClientTest, OneClientReusesItsConnection) {
  ASSERT_EQ(FClient.Send(Request("GET", "/echo")).Status, 200);
  ASSERT_EQ(FClient.Send(Request("PUT", "/echo")).Status, 200);
  THttpClient other;
  ASSERT_EQ(other.Send(Request("GET", "/echo")).Status, 200);

  const auto journal = FServer.Journal();
  ASSERT_EQ(journal.size(), 3u);
  // The same remote port means the same TCP connection; a second client opens a new one.
  EXPECT_EQ(journal[0].RemotePort, journal[1].RemotePort);
  EXPECT_NE(journal[0].RemotePort, journal[2].RemotePort);
}

// ---------------------------------------------------------------------------------------------

struct TRangeCase {
  const char* Why;
  const char* Method;
  std::int64_t Offset;
  std::int64_t Length;
};

// The offsets are not aligned and the ranges cross 8 MiB boundaries. The last row is an empty
// range exactly at the end of the file, which must send Content-Length: 0.
constexpr std::array kRangeCases = {
    TRangeCase{"middle chunk of 8 MiB", "PUT", 3 * kMiB + 7, 8 * kMiB},
    TRangeCase{"first chunk", "PUT", 0, 8 * kMiB},
    TRangeCase{"last short chunk", "PUT", 16 * kMiB, kBigSize - 16 * kMiB},
    TRangeCase{"whole file", "PATCH", 0, kBigSize},
    TRangeCase{"small slice by POST", "POST", 12345, 1000},
    TRangeCase{"empty slice at the end", "PUT", kBigSize, 0},
};

TEST_F(HttpClientTest, BodyFromFileRangeSendsExactlyThatSlice) {
  const auto path = FTemp / "archive.rar";
  testing::WriteTextFile(path, BigContent());
  for (const TRangeCase& row : kRangeCases) {
    SCOPED_TRACE(row.Why);
    THttpRequest request = Request(row.Method, "/echo");
    request.BodyFile = THttpFileRange{path, row.Offset, row.Length};
    // Body is set as well, to show that a file range takes precedence over it.
    request.Body = "ignored when a file range is given";
    const THttpResponse response = FClient.Send(request);
    EXPECT_EQ(response.Status, 200);

    const TRecordedRequest seen = FServer.Journal().back();
    const std::string expected =
        BigContent().substr(static_cast<size_t>(row.Offset), static_cast<size_t>(row.Length));
    EXPECT_EQ(seen.Value("Content-Length"), std::to_string(row.Length));
    EXPECT_EQ(seen.Body.size(), expected.size());
    EXPECT_TRUE(seen.Body == expected) << "received bytes differ from the file slice";
  }
}

TEST_F(HttpClientTest, BodyFromACallersReaderSendsWhatItReadsAndFailsOnAShortRead) {
  const std::string content = BigContent();
  std::int64_t asked = -1;
  THttpRequest request = Request("PUT", "/echo");
  // The name need not exist on disk. With Read set, the bytes come from the callback, and the name
  // appears in the error message.
  request.BodyFile = THttpFileRange{"open.bin", 7000, 300000};
  request.BodyFile->Read = [&](std::int64_t offset, char* buffer, std::size_t length) {
    // Records the first offset requested, which must be the range offset 7000.
    if (asked < 0) asked = offset;
    const std::size_t n = std::min(length, content.size() - static_cast<size_t>(offset));
    std::memcpy(buffer, content.data() + offset, n);
    return n;
  };
  EXPECT_EQ(FClient.Send(request).Status, 200);
  EXPECT_EQ(asked, 7000);
  EXPECT_TRUE(FServer.Journal().back().Body == content.substr(7000, 300000));

  // The reader stops short (the file shrank): the transfer fails instead of hanging.
  request.BodyFile->Read = [](std::int64_t, char*, std::size_t) -> std::size_t { return 0; };
  const std::string message = MessageOf([&] { (void)FClient.Send(request); });
  EXPECT_NE(message.find("govde dosyasi okunamadi veya kisaldi: open.bin"), std::string::npos)
      << message;
}

TEST_F(HttpClientTest, UnusableBodyFileFailsBeforeAnythingIsSent) {
  const auto path = FTemp / "small.bin";
  testing::WriteTextFile(path, std::string(1000, 'x'));
  struct TBadFile {
    const char* Why;
    std::filesystem::path Path;
    std::int64_t Offset;
    std::int64_t Length;
  };
  // The file holds 1000 bytes. The rows are a missing file, a range ending at 1001, an offset of
  // 1001 past the end, and a negative offset.
  const std::array<TBadFile, 4> cases = {{
      {"missing file", FTemp / "missing.bin", 0, 10},
      {"range past the end", path, 900, 101},
      {"offset past the end", path, 1001, 0},
      {"negative offset", path, -1, 10},
  }};
  for (const TBadFile& row : cases) {
    SCOPED_TRACE(row.Why);
    THttpRequest request = Request("PUT", "/echo");
    request.BodyFile = THttpFileRange{row.Path, row.Offset, row.Length};
    const std::string message = MessageOf([&] { (void)FClient.Send(request); });
    EXPECT_NE(message.find("govde dosyasi"), std::string::npos) << message;
  }
  // All four are refused before any request reaches the server.
  EXPECT_TRUE(FServer.Journal().empty());
}

TEST_F(HttpClientTest, BodyFileShrinkingDuringUploadIsATransportFailure) {
  const auto path = FTemp / "growing.log";
  testing::WriteTextFile(path, BigContent());
  THttpRequest request = Request("PUT", "/echo");
  request.BodyFile = THttpFileRange{path, 0, kBigSize};
  bool truncated = false;
  // The first report with bytes sent cuts the file to that many bytes, so the rest of the range is
  // gone mid-upload.
  request.OnProgress = [&](const THttpProgress& progress) {
    if (!truncated && progress.Sent > 0) {
      std::filesystem::resize_file(path, static_cast<std::uintmax_t>(progress.Sent));
      truncated = true;
    }
    return true;
  };
  const std::string message = MessageOf([&] { (void)FClient.Send(request); });
  ASSERT_TRUE(truncated);
  EXPECT_NE(message.find("kisaldi"), std::string::npos) << message;
}

// ---------------------------------------------------------------------------------------------

TEST_F(HttpClientTest, ResponseStreamsIntoTheFile) {
  for (const char* path : {"/big", "/big-chunked"}) {
    SCOPED_TRACE(path);
    const auto target = FTemp / "download.part";
    // Older and longer content must not survive.
    testing::WriteTextFile(target, std::string(static_cast<size_t>(kBigSize + 999), 'o'));
    THttpRequest request = Request("GET", path);
    request.ResponseFile = target;
    const THttpResponse response = FClient.Send(request);
    EXPECT_EQ(response.Status, 200);
    // The bytes went to the file, so nothing of the body stays in memory.
    EXPECT_TRUE(response.Body.empty()) << response.Body.size() << " bytes kept in memory";
    const std::string written = testing::ReadTextFile(target);
    EXPECT_EQ(written.size(), BigContent().size());
    EXPECT_TRUE(written == BigContent()) << "file content differs from what was served";
  }
}

TEST_F(HttpClientTest, ErrorAnswerBodyGoesToTheFileToo) {
  const auto target = FTemp / "missing.part";
  THttpRequest request = Request("GET", "/status/404");
  request.ResponseFile = target;
  const THttpResponse response = FClient.Send(request);
  EXPECT_EQ(response.Status, 404);
  // The body of an error status is written to the file as well, not kept in Body.
  EXPECT_EQ(testing::ReadTextFile(target), "{\"error\":404}");
}

TEST_F(HttpClientTest, ResponseFileThatCannotBeCreatedFails) {
  THttpRequest request = Request("GET", "/echo");
  request.ResponseFile = FTemp / "no-such-folder" / "x.part";
  const std::string message = MessageOf([&] { (void)FClient.Send(request); });
  EXPECT_NE(message.find("yanit dosyasi"), std::string::npos) << message;
  // Nothing reached the server, so the file is opened before the connection.
  EXPECT_TRUE(FServer.Journal().empty());
}

// ---------------------------------------------------------------------------------------------

TEST_F(HttpClientTest, RefusedConnectionRaises) {
  std::string url;
  {
    // The inner server is destroyed at the end of the block, so its port no longer accepts
    // connections when the request is sent.
    TTestServer closed;
    url = closed.Url("/echo");
  }
  THttpRequest request;
  request.Url = url;
  request.ConnectTimeout = 2000ms;
  const std::string message = MessageOf([&] { (void)FClient.Send(request); });
  EXPECT_NE(message.find("HTTP GET " + url), std::string::npos) << message;
  // "onnect" matches both "connect" and "Connect" in the message.
  EXPECT_NE(message.find("onnect"), std::string::npos) << message;
}

TEST_F(HttpClientTest, SilentServerRunsIntoTheResponseTimeout) {
  for (const char* path : {"/stall-headers", "/stall-body"}) {
    SCOPED_TRACE(path);
    THttpRequest request = Request("GET", path);
    request.ResponseTimeout = 300ms;
    const std::string message = MessageOf([&] { (void)FClient.Send(request); });
    // Both routes must fail with the 300 ms bound in the message: one stalls before the headers,
    // the other mid-body.
    EXPECT_NE(message.find("zaman asimi: 300 ms"), std::string::npos) << message;
  }
  // Releases the stalled handlers, so the server's shutdown does not wait on them.
  FServer.Gate().Open();
}

TEST_F(HttpClientTest, ConnectionDroppedMidBodyRaises) {
  for (const bool toFile : {false, true}) {
    SCOPED_TRACE(toFile ? "to file" : "to memory");
    THttpRequest request = Request("GET", "/drop");
    if (toFile) request.ResponseFile = FTemp / "dropped.part";
    const std::string message = MessageOf([&] { (void)FClient.Send(request); });
    EXPECT_NE(message.find("HTTP GET"), std::string::npos) << message;
    // For both memory and file targets, the message names the method and the shortfall of the
    // announced length.
    EXPECT_NE(message.find("bytes remaining"), std::string::npos) << message;
  }
  // The client stays usable for the next request.
  EXPECT_EQ(FClient.Send(Request("GET", "/echo")).Status, 200);
}

TEST_F(HttpClientTest, QueryStaysOutOfErrorMessages) {
  THttpRequest request = Request("GET", "/drop?auth=secret-token");
  // The query carries a token; the message may show the path but not the query.
  const std::string message = MessageOf([&] { (void)FClient.Send(request); });
  EXPECT_NE(message.find("/drop"), std::string::npos) << message;
  EXPECT_EQ(message.find("secret-token"), std::string::npos) << message;
}

// ---------------------------------------------------------------------------------------------

TEST_F(HttpClientTest, ProgressReportsGrowingDownloadCounts) {
  std::vector<THttpProgress> seen;
  THttpRequest request = Request("GET", "/big");
  request.ResponseFile = FTemp / "big.part";
  request.OnProgress = [&](const THttpProgress& progress) {
    seen.push_back(progress);
    return true;
  };
  ASSERT_EQ(FClient.Send(request).Status, 200);

  ASSERT_FALSE(seen.empty());
  // Counts the changes between neighbouring reports. More than one change proves that intermediate
  // reports came, not just a start and an end.
  std::int64_t distinct = 0;
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_GE(seen[i].Received, seen[i - 1].Received) << "call " << i;
    if (seen[i].Received != seen[i - 1].Received) ++distinct;
  }
  EXPECT_GT(distinct, 1) << "expected several reports while 20 MiB arrive";
  EXPECT_EQ(seen.back().Received, kBigSize);
  // ReceiveTotal is the announced length of the /big route, which equals the full content size.
  EXPECT_EQ(seen.back().ReceiveTotal, kBigSize);
}

TEST_F(HttpClientTest, ProgressReportsGrowingUploadCounts) {
  const auto path = FTemp / "upload.bin";
  testing::WriteTextFile(path, BigContent());
  std::vector<THttpProgress> seen;
  THttpRequest request = Request("PUT", "/echo");
  // The range is 16 MiB from offset 1 MiB, so SendTotal must equal the range length, not the size
  // of the file.
  request.BodyFile = THttpFileRange{path, kMiB, 16 * kMiB};
  request.OnProgress = [&](const THttpProgress& progress) {
    seen.push_back(progress);
    return true;
  };
  ASSERT_EQ(FClient.Send(request).Status, 200);

  ASSERT_FALSE(seen.empty());
  std::int64_t distinct = 0;
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_GE(seen[i].Sent, seen[i - 1].Sent) << "call " << i;
    if (seen[i].Sent != seen[i - 1].Sent) ++distinct;
  }
  EXPECT_GT(distinct, 1) << "expected several reports while 16 MiB go out";
  EXPECT_EQ(seen.back().Sent, 16 * kMiB);
  EXPECT_EQ(seen.back().SendTotal, 16 * kMiB);
}

TEST_F(HttpClientTest, ProgressCallbackCanStopTheTransfer) {
  std::int64_t lastReceived = 0;
  THttpRequest request = Request("GET", "/big");
  request.OnProgress = [&](const THttpProgress& progress) {
    lastReceived = progress.Received;
    // Returns true only while nothing has arrived, so the first report with data cancels the
    // transfer.
    return progress.Received == 0;
  };
  const std::string message = MessageOf([&] { (void)FClient.Send(request); });
  EXPECT_NE(message.find("iptal"), std::string::npos) << message;
  EXPECT_GT(lastReceived, 0);
  // A last count above zero and below the total shows that the cancellation stopped the transfer
  // partway.
  EXPECT_LT(lastReceived, kBigSize);
}

TEST_F(HttpClientTest, ExceptionFromProgressCallbackPassesThrough) {
  THttpRequest request = Request("GET", "/big");
  request.OnProgress = [](const THttpProgress& progress) -> bool {
    if (progress.Received > 0) throw std::logic_error("stopped by the caller");
    return true;
  };
  // There are three possible outcomes: Send returns, the exception is wrapped in EHttpError, or
  // the caller's logic_error passes through unchanged. Only the last one passes.
  try {
    (void)FClient.Send(request);
    ADD_FAILURE() << "Send returned";
  } catch (const EHttpError& error) {
    ADD_FAILURE() << "wrapped: " << error.what();
  } catch (const std::logic_error& error) {
    EXPECT_STREQ(error.what(), "stopped by the caller");
  }
}

}  // namespace
}  // namespace brevanto
