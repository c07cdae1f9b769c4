// Uploads against the emulated Drive: the multipart/resumable boundary, chunk ranges, retries,
// the status-query rescue, partial chunks and rate limits.

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include "common/Crypto.h"
#include "common/Files.h"
#include "drive/DriveTestSupport.h"

namespace brevanto {
namespace {

using namespace std::chrono_literals;
using testing::Seconds;
using testing::TDriveTest;

constexpr std::string_view kSessionPath = "/google/upload/drive/v3/files";

class DriveUploadTest : public TDriveTest {
 protected:
  // A fault on the PUT requests of upload sessions (chunks and status queries).
  devcloud::TFault SessionFault(devcloud::TFaultKind kind, int count, int skip) const {
    devcloud::TFault fault;
    fault.FKind = kind;
    fault.FMethod = "PUT";
    fault.FPath = std::string(kSessionPath);
    fault.FCount = count;
    fault.FSkip = skip;
    return fault;
  }

  void ExpectStoredAsLocal(const TDriveFileInfo& result, const std::filesystem::path& local) {
    ASSERT_FALSE(result.FileID.empty()) << PathToUtf8(local);
    const auto stored = FCloud->DriveFileContent(result.FileID);
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(*stored == ReadFileBytes(local)) << "content differs for " << PathToUtf8(local);
    EXPECT_EQ(result.MD5, Md5FileHex(local));
    EXPECT_EQ(result.Size, static_cast<std::int64_t>(std::filesystem::file_size(local)));
    EXPECT_EQ(result.Name, PathToUtf8(local.filename()));
  }

  [[nodiscard]] std::string UploadUrl(std::string_view type) const {
    return FCloud->GoogleApiUrl() + "/upload/drive/v3/files?uploadType=" + std::string(type) +
           "&fields=id,name,size,md5Checksum";
  }
};

TEST_F(DriveUploadTest, SizesAroundTheLimitsPickTheProtocolAndChunkRanges) {
  struct TCase {
    std::int64_t Size;
    bool Multipart;
    std::vector<std::string> Ranges;
  };
  const std::array cases{
      TCase{0, true, {}},
      TCase{1, true, {}},
      TCase{5242880, true, {}},
      TCase{5242881, false, {"bytes 0-5242880/5242881"}},
      TCase{8388608, false, {"bytes 0-8388607/8388608"}},
      TCase{8388609, false, {"bytes 0-8388607/8388609", "bytes 8388608-8388608/8388609"}},
  };
  const std::string folder = FCloud->CreateDriveFolder(kEmail, FRoot, "Plan");
  for (const TCase& c : cases) {
    const auto local = WriteLocalFile("size-" + std::to_string(c.Size) + ".bak", c.Size);
    FTransport.Clear();
    std::vector<std::int64_t> progress;
    const TDriveFileInfo result = FDrive->UploadFile(
        local, folder, [&](std::int64_t sent, std::int64_t) { progress.push_back(sent); });
    ExpectStoredAsLocal(result, local);
    EXPECT_EQ(FCloud->DriveFile(result.FileID)->FParents, std::vector<std::string>{folder});

    const auto sent = FTransport.Requests();
    ASSERT_FALSE(sent.empty()) << c.Size;
    EXPECT_EQ(sent[0].Method, "POST") << c.Size;
    EXPECT_EQ(sent[0].Url, UploadUrl(c.Multipart ? "multipart" : "resumable")) << c.Size;
    EXPECT_EQ(SessionRanges(), c.Ranges) << c.Size;
    // The multipart path reports no progress; the resumable one the bytes the server holds.
    if (c.Multipart) {
      EXPECT_TRUE(progress.empty()) << c.Size;
    } else {
      EXPECT_EQ(progress.back(), c.Size) << c.Size;
    }
  }
  EXPECT_EQ(FCloud->DriveFile(FDrive->FindFileInFolder(folder, "size-0.bak").FileID)->FMd5,
            "d41d8cd98f00b204e9800998ecf8427e");
}

TEST_F(DriveUploadTest, MultipartRequestHasTheDocumentedLayout) {
  const auto local = FDir.Path() / "rapor ş.txt";
  using namespace std::string_literals;
  testing::WriteTextFile(local, "abc\r\n--BrevantoBoundary7E8F9A\0end"s);
  const TDriveFileInfo result = FDrive->UploadFile(local, FRoot);
  ExpectStoredAsLocal(result, local);

  const auto sent = FTransport.Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer " + FTokens.FAccessToken);
  EXPECT_EQ(sent[0].Header("Content-Type"), "multipart/related; boundary=BrevantoBoundary7E8F9A");
  EXPECT_EQ(
      sent[0].Body,
      "--BrevantoBoundary7E8F9A\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n"
      R"({"name":"rapor \u015f.txt","parents":[")" +
          FRoot +
          "\"]}\r\n--BrevantoBoundary7E8F9A\r\nContent-Type: application/octet-stream\r\n\r\n" +
          ReadFileBytes(local) + "\r\n--BrevantoBoundary7E8F9A--");
  EXPECT_EQ(LogLinesWith("DEBUG", "Upload HTTP 200: rapor ş.txt").size(), 1u);
}

TEST_F(DriveUploadTest, ChunksStreamFromTheFileAndReportWhatTheServerHolds) {
  const auto local = WriteLocalFile("big.bak", 20000000);
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  const TDriveFileInfo result = FDrive->UploadFileResumable(
      local, FRoot,
      [&](std::int64_t sent, std::int64_t total) { progress.emplace_back(sent, total); });
  ExpectStoredAsLocal(result, local);

  EXPECT_EQ(SessionRanges(),
            (std::vector<std::string>{"bytes 0-8388607/20000000", "bytes 8388608-16777215/20000000",
                                      "bytes 16777216-19999999/20000000"}));
  EXPECT_EQ(progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{
                          {8388608, 20000000}, {16777216, 20000000}, {20000000, 20000000}}));
  const auto sent = FTransport.Requests();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(sent[0].Header("X-Upload-Content-Type"), "application/octet-stream");
  EXPECT_EQ(sent[0].Header("X-Upload-Content-Length"), "20000000");
  EXPECT_EQ(sent[0].Body, R"({"name":"big.bak","parents":[")" + FRoot + R"("]})");
  for (size_t i = 1; i < sent.size(); ++i) {
    // One chunk of the file per request, never a copy in memory, no credentials but the URI.
    ASSERT_TRUE(sent[i].BodyFile.has_value()) << i;
    EXPECT_EQ(sent[i].BodyFile->Path, local);
    EXPECT_LE(sent[i].BodyFile->Length, kUploadChunkSize);
    EXPECT_TRUE(sent[i].Body.empty());
    EXPECT_FALSE(sent[i].HasHeader("Authorization"));
    EXPECT_FALSE(sent[i].FollowRedirects);
  }
  EXPECT_TRUE(Waits().empty());
  EXPECT_EQ(
      LogLinesWith("INFO ", "Resumable upload tamam: big.bak -> " + result.FileID + " (20000000 B)")
          .size(),
      1u);
}

TEST_F(DriveUploadTest, EmptyFileThroughTheResumableProtocolIsFinishedByItsOnlyRequest) {
  const auto local = WriteLocalFile("empty.bak", 0);
  const TDriveFileInfo result = FDrive->UploadFileResumable(local, FRoot);
  ExpectStoredAsLocal(result, local);
  EXPECT_EQ(result.MD5, "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(SessionRanges(), std::vector<std::string>{"bytes */0"});
}

TEST_F(DriveUploadTest, StatusQueryAfterFiveFailedAttemptsRescuesOnlyRealProgress) {
  struct TCase {
    std::string_view Why;
    bool ServerKeptChunk;     // the first failed attempt was stored, its answer lost
    bool StatusWithoutRange;  // the status answer is replaced by a 308 without Range
    bool Rescued;
    std::vector<std::string> RangesAfterQuery;
  };
  const std::array cases{
      TCase{
          "server holds bytes=0-16777215", true, false, true, {"bytes 16777216-19999999/20000000"}},
      TCase{"server holds bytes=0-8388607", false, false, false, {}},
      TCase{"status without Range", false, true, false, {}},
  };
  const auto local = WriteLocalFile("big.bak", 20000000);
  for (const TCase& c : cases) {
    FTransport.Clear();
    // Attempts at the chunk at 8388608 fail five times.
    if (c.ServerKeptChunk) {
      auto kept = SessionFault(devcloud::TFaultKind::DropConnection, 1, 1);
      kept.FKeepBytes = kUploadChunkSize;
      FCloud->AddFault(kept);
      auto busy = SessionFault(devcloud::TFaultKind::Respond, 4, 1);
      busy.FStatus = 503;
      FCloud->AddFault(busy);
    } else {
      auto busy = SessionFault(devcloud::TFaultKind::Respond, 5, 1);
      busy.FStatus = 503;
      FCloud->AddFault(busy);
    }
    if (c.StatusWithoutRange) {
      auto status = SessionFault(devcloud::TFaultKind::Respond, 1, 1);
      status.FStatus = 308;
      FCloud->AddFault(status);
    }

    const std::string folder = FCloud->CreateDriveFolder(kEmail, FRoot, std::string(c.Why));
    const TDriveFileInfo result = FDrive->UploadFileResumable(local, folder);
    EXPECT_EQ(Waits(), Seconds({1, 2, 3, 4})) << c.Why;
    std::vector<std::string> expected(1, "bytes 0-8388607/20000000");
    for (int i = 0; i < 5; ++i) expected.push_back("bytes 8388608-16777215/20000000");
    expected.push_back("bytes */20000000");
    expected.insert(expected.end(), c.RangesAfterQuery.begin(), c.RangesAfterQuery.end());
    EXPECT_EQ(SessionRanges(), expected) << c.Why;
    EXPECT_EQ(LogLinesWith("WARN ", "Chunk PUT hata (deneme ").size(), 5u) << c.Why;
    if (c.Rescued) {
      ExpectStoredAsLocal(result, local);
      EXPECT_EQ(LogLinesWith("WARN ",
                             "Chunk durumu sorgulandi, yukleme 16777216 byte konumuna "
                             "kadar ulasmis.")
                    .size(),
                1u);
    } else {
      EXPECT_TRUE(result.FileID.empty()) << c.Why;
      EXPECT_EQ(LogLinesWith("ERROR", "Chunk PUT nihai hata | ").size(), 1u) << c.Why;
    }
    FCloud->ClearFaults();
    ResetLog();
    ResetWaits();
  }
}

// Drive ends a resumable upload with 200 or 201; both must be taken.
class DriveUploadFinalStatusTest : public DriveUploadTest,
                                   public ::testing::WithParamInterface<int> {
 protected:
  DriveUploadFinalStatusTest() { FCloudOptions.FResumableFinalStatus = GetParam(); }
};

TEST_P(DriveUploadFinalStatusTest, StatusAnswerCompletesTheUploadFromItsBody) {
  const auto local = WriteLocalFile("two-chunks.bak", 8388609);
  // The last chunk arrives, but none of its five answers reaches us.
  auto lost = SessionFault(devcloud::TFaultKind::DropConnection, 5, 1);
  lost.FKeepBytes = 1;
  FCloud->AddFault(lost);

  const TDriveFileInfo result = FDrive->UploadFileResumable(local, FRoot);
  ExpectStoredAsLocal(result, local);
  EXPECT_EQ(Waits(), Seconds({1, 2, 3, 4}));
  EXPECT_EQ(SessionRanges().back(), "bytes */8388609");
  EXPECT_EQ(JournalOf("PUT", std::string(kSessionPath)).back().FStatus, GetParam());
  // One file, not a second upload of the same content.
  EXPECT_EQ(FCloud->DriveChildren(FRoot).size(), 1u);
  EXPECT_EQ(LogLinesWith("WARN ", "Chunk durumu sorgulandi, yukleme tamamlanmis.").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(FinalStatus, DriveUploadFinalStatusTest, ::testing::Values(200, 201));

TEST_F(DriveUploadTest, PartialChunkResumesFromTheRangeOfEvery308) {
  struct TCase {
    std::string_view Why;
    std::int64_t Keep;
    std::vector<std::string> Ranges;
    std::vector<std::int64_t> Progress;
    std::vector<std::chrono::milliseconds> Waits;
  };
  const std::array cases{
      TCase{"server keeps 10 x 256 KiB of the first chunk",
            2621440,
            {"bytes 0-8388607/20000000", "bytes 2621440-11010047/20000000",
             "bytes 11010048-19398655/20000000", "bytes 19398656-19999999/20000000"},
            {2621440, 11010048, 19398656, 20000000},
            {}},
      TCase{"308 without Range: nothing kept",
            0,
            {"bytes 0-8388607/20000000", "bytes 0-8388607/20000000",
             "bytes 8388608-16777215/20000000", "bytes 16777216-19999999/20000000"},
            {8388608, 16777216, 20000000},
            Seconds({1})},
  };
  const auto local = WriteLocalFile("partial.bak", 20000000);
  for (const TCase& c : cases) {
    FTransport.Clear();
    ResetWaits();
    auto partial = SessionFault(devcloud::TFaultKind::PartialChunk, 1, 0);
    partial.FKeepBytes = c.Keep;
    FCloud->AddFault(partial);

    std::vector<std::int64_t> progress;
    const TDriveFileInfo result = FDrive->UploadFileResumable(
        local, FCloud->CreateDriveFolder(kEmail, FRoot, std::string(c.Why)),
        [&](std::int64_t sent, std::int64_t) { progress.push_back(sent); });
    ExpectStoredAsLocal(result, local);
    EXPECT_EQ(SessionRanges(), c.Ranges) << c.Why;
    EXPECT_EQ(progress, c.Progress) << c.Why;
    EXPECT_EQ(Waits(), c.Waits) << c.Why;
  }
}

TEST_F(DriveUploadTest, RateLimitsAnsweredWith403AreRetriedQuotaIsNot) {
  struct TCase {
    std::string_view Method;  // POST: opening the session; PUT: a chunk
    std::string_view Reason;
    bool Retried;
  };
  const std::array cases{
      TCase{"POST", "rateLimitExceeded", true},     TCase{"POST", "userRateLimitExceeded", true},
      TCase{"POST", "storageQuotaExceeded", false}, TCase{"PUT", "userRateLimitExceeded", true},
      TCase{"PUT", "rateLimitExceeded", true},      TCase{"PUT", "storageQuotaExceeded", false},
  };
  const auto local = WriteLocalFile("one-chunk.bak", 5242881);
  for (const TCase& c : cases) {
    ResetWaits();
    devcloud::TFault fault;
    fault.FMethod = std::string(c.Method);
    fault.FPath = std::string(kSessionPath);
    fault.FStatus = 403;
    fault.FReason = std::string(c.Reason);
    FCloud->AddFault(fault);
    const TDriveFileInfo result = FDrive->UploadFile(local, FRoot);
    const std::string why = std::string(c.Method) + " " + std::string(c.Reason);
    EXPECT_EQ(result.FileID.empty(), !c.Retried) << why;
    EXPECT_EQ(Waits(), c.Retried ? Seconds({1}) : Seconds({})) << why;
    FCloud->ClearFaults();
  }
  EXPECT_EQ(LogLinesWith("ERROR", "Resumable init HTTP 403: ").size(), 1u);
  EXPECT_EQ(LogLinesWith("ERROR", "Resumable chunk hata HTTP 403: ").size(), 1u);
  EXPECT_EQ(LogLinesWith("WARN ", "Resumable init retry HTTP 403 (deneme 1)").size(), 2u);
  EXPECT_EQ(LogLinesWith("WARN ", "Chunk PUT hata (deneme 1): HTTP 403").size(), 2u);
}

TEST_F(DriveUploadTest, OpeningAnsweredTooManyRequestsThreeTimesFails) {
  const auto local = WriteLocalFile("big.bak", 5242881);
  devcloud::TFault fault;
  fault.FMethod = "POST";
  fault.FPath = std::string(kSessionPath);
  fault.FStatus = 429;
  fault.FCount = 3;
  FCloud->AddFault(fault);

  EXPECT_TRUE(FDrive->UploadFile(local, FRoot).FileID.empty());
  EXPECT_EQ(Waits(), Seconds({1, 2}));
  EXPECT_EQ(LogLinesWith("WARN ", "Resumable init retry HTTP 429 (deneme 1)").size(), 1u);
  EXPECT_EQ(LogLinesWith("WARN ", "Resumable init retry HTTP 429 (deneme 2)").size(), 1u);
  EXPECT_EQ(LogLinesWith("ERROR", "Resumable init HTTP 429: ").size(), 1u);
  EXPECT_TRUE(SessionRanges().empty());

  // Two refusals and then an answer: the third attempt opens the session.
  ResetWaits();
  fault.FCount = 2;
  FCloud->AddFault(fault);
  ExpectStoredAsLocal(FDrive->UploadFile(local, FRoot), local);
  EXPECT_EQ(Waits(), Seconds({1, 2}));
}

TEST_F(DriveUploadTest, OpeningThatNeverAnswersFailsAfterThreeAttempts) {
  const auto local = WriteLocalFile("big.bak", 5242881);
  devcloud::TFault fault;
  fault.FKind = devcloud::TFaultKind::DropConnection;
  fault.FMethod = "POST";
  fault.FPath = std::string(kSessionPath);
  fault.FCount = 3;
  FCloud->AddFault(fault);

  EXPECT_TRUE(FDrive->UploadFileResumable(local, FRoot).FileID.empty());
  EXPECT_EQ(Waits(), Seconds({1, 2}));
  EXPECT_EQ(LogLinesWith("WARN ", "Resumable init istisna (deneme ").size(), 3u);
  EXPECT_EQ(LogLinesWith("ERROR", "Resumable init istisna: " + UploadUrl("resumable")).size(), 1u);
}

TEST_F(DriveUploadTest, FailingStatusQueryReachesTheCaller) {
  const auto local = WriteLocalFile("big.bak", 8388609);
  auto busy = SessionFault(devcloud::TFaultKind::Respond, 5, 1);
  busy.FStatus = 503;
  FCloud->AddFault(busy);
  auto lost = SessionFault(devcloud::TFaultKind::DropConnection, 1, 1);
  FCloud->AddFault(lost);
  EXPECT_THROW((void)FDrive->UploadFileResumable(local, FRoot), EHttpError);
}

TEST_F(DriveUploadTest, ProgressIsLoggedEveryFifteenSeconds) {
  const auto local = WriteLocalFile("big.bak", 4 * kUploadChunkSize + 1);
  // Each chunk takes ten seconds of our clock.
  FTransport.BeforeSend([this](const THttpRequest& request) {
    if (request.Method == "PUT") FClock.Advance(10s);
  });
  ExpectStoredAsLocal(FDrive->UploadFileResumable(local, FRoot), local);
  const auto lines = LogLinesWith("INFO ", "Drive upload ilerleme: ");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(
      lines[0].ends_with("Drive upload ilerleme: big.bak 25.0% (8 / 32 MB), kalan yaklasik 0.5 dk"))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with(
      "Drive upload ilerleme: big.bak 75.0% (24 / 32 MB), kalan yaklasik 0.2 dk"))
      << lines[1];
}

class DriveUploadOfflineTest : public DriveUploadTest {
 protected:
  DriveUploadOfflineTest() { FWithCloud = false; }
};

TEST_F(DriveUploadOfflineTest, CallerErrorsRaiseAndAMissingTokenSendsNothing) {
  const auto missing = FDir.Path() / "yok.bak";
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { (void)FDrive->UploadFile(missing, FRoot); },
           [&] { (void)FDrive->UploadFileResumable(missing, FRoot); },
           [&] { (void)FDrive->UpdateFileContent("id1", missing); },
       }) {
    try {
      call();
      ADD_FAILURE() << "no exception";
    } catch (const EBrevantoError& e) {
      EXPECT_EQ(std::string(e.what()), "Dosya bulunamadı: " + PathToUtf8(missing));
    }
  }
  const auto local = WriteLocalFile("a.bak", 10);
  try {
    (void)FDrive->UpdateFileContent("  ", local);
    ADD_FAILURE() << "no exception";
  } catch (const EBrevantoError& e) {
    EXPECT_EQ(std::string(e.what()), "Guncellenecek Drive dosya ID bos.");
  }

  auto auth = MakeAuth(/*interactive=*/true);
  auto drive = MakeDrive(*auth);
  EXPECT_TRUE(drive->UploadFile(local, FRoot).FileID.empty());
  EXPECT_TRUE(FTransport.Requests().empty());
  EXPECT_EQ(Notices().back(), "Hata: Token yüklü değil!");
}

TEST_F(DriveUploadTest, RefusedSingleRequestUploadsAreLoggedAndEmpty) {
  struct TCase {
    std::string_view Why;
    int Status;
    std::string Body;  // empty: Drive's own error envelope
  };
  const std::array cases{
      TCase{"quota: Drive's error body", 403, ""},
      TCase{"a proxy's page without an error body", 502, "<html>Bad Gateway</html>"},
  };
  const auto local = WriteLocalFile("a.bak", 10);
  const std::string existing = FCloud->PutDriveFile(kEmail, FRoot, "b.bak", "old");
  for (const TCase& c : cases) {
    for (const std::string_view method : {"POST", "PATCH"}) {
      devcloud::TFault fault;
      fault.FMethod = std::string(method);
      fault.FPath = std::string(kSessionPath) + "*";
      fault.FStatus = c.Status;
      fault.FReason = c.Status == 403 ? "storageQuotaExceeded" : "";
      fault.FBody = c.Body;
      FCloud->AddFault(fault);
    }
    EXPECT_TRUE(FDrive->UploadFile(local, FRoot).FileID.empty()) << c.Why;
    EXPECT_TRUE(FDrive->UpdateFileContent(existing, local).FileID.empty()) << c.Why;
  }
  EXPECT_EQ(LogLinesWith("ERROR", "Drive upload hatasi: ").size(), cases.size());
  EXPECT_EQ(LogLinesWith("ERROR", "Drive update hatasi: ").size(), cases.size());
  EXPECT_EQ(FCloud->DriveChildren(FRoot).size(), 1u);
  EXPECT_EQ(*FCloud->DriveFileContent(existing), "old");
}

}  // namespace
}  // namespace brevanto
