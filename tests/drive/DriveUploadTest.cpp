// Uploads against the emulated Drive: the multipart/resumable boundary, chunk ranges, retries,
// the status-query rescue, partial chunks and rate limits.

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <functional>
#include <iostream>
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

// Exercises the Drive client's upload calls against an emulated cloud and checks what reached it.
// Each test adds faults to the emulator, matched by method and by this session path, then calls
// UploadFile, UploadFileResumable or UpdateFileContent. It then inspects the recorded requests,
// the Content-Range values of the session PUTs, the emulator's journal and stored files, the
// simulated waits and the log. Loops clear the recordings their expectations count, so each case
// sees only its own traffic.
constexpr std::string_view kSessionPath = "/google/upload/drive/v3/files";

// Fixture adding helpers for session faults, for comparing the stored file with the local one and
// for building the expected first-request URL.
class DriveUploadTest : public TDriveTest {
 protected:
  // A fault on the PUT requests of upload sessions (chunks and status queries).
  devcloud::TFault SessionFault(devcloud::TFaultKind kind, int count, int skip) const {
    devcloud::TFault fault;
    fault.FKind = kind;
    fault.FMethod = "PUT";
    fault.FPath = std::string(kSessionPath);
    fault.FCount = count;
    // Only PUTs on kSessionPath match, so the POST that opens a session passes untouched. As the
    // tests use skip, 1 lets the first chunk through and hits the second, and 0 hits the first
    // matching PUT.
    fault.FSkip = skip;
    return fault;
  }

  void ExpectStoredAsLocal(const TDriveFileInfo& result, const std::filesystem::path& local) {
    ASSERT_FALSE(result.FileID.empty()) << PathToUtf8(local);
    // The emulator's digest of the bytes it stored, against the local file's: reading tens of
    // megabytes back byte by byte costs seconds in a debug build.
    const auto stored = FCloud->DriveFile(result.FileID);
    ASSERT_TRUE(stored.has_value());
    const std::string localMd5 = Md5FileHex(local);
    EXPECT_EQ(stored->FMd5, localMd5) << "content differs for " << PathToUtf8(local);
    EXPECT_EQ(stored->FSize, static_cast<std::int64_t>(std::filesystem::file_size(local)));
    EXPECT_EQ(result.MD5, localMd5);
    EXPECT_EQ(result.Size, static_cast<std::int64_t>(std::filesystem::file_size(local)));
    EXPECT_EQ(result.Name, PathToUtf8(local.filename()));
  }

  // Builds the exact URL of the first upload request for a given uploadType. The fields query is
  // part of it, so a change in the requested fields breaks the equality checks.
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
  // Sizes up to 5242880 go multipart with no session PUTs, and larger ones go resumable in
  // 8388608-byte chunks. For example, 8388609 bytes gives one full chunk, bytes 0-8388607, and a
  // one-byte chunk, 8388608-8388608; a 5242881-byte file fits one chunk ending at byte 5242880.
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
    // The transport is cleared per case so sent[0] is this case's opening request and
    // SessionRanges sees only its chunks.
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
      // The last progress value equals the file size, so the final callback reports the whole file
      // held, not only the bytes sent.
      EXPECT_EQ(progress.back(), c.Size) << c.Size;
    }
  }
  // Looked up by name, the zero-byte upload must carry the same digest that the empty resumable
  // upload expects below.
  EXPECT_EQ(FCloud->DriveFile(FDrive->FindFileInFolder(folder, "size-0.bak").FileID)->FMd5,
            "d41d8cd98f00b204e9800998ecf8427e");
}

TEST_F(DriveUploadTest, MultipartRequestHasTheDocumentedLayoutWithABoundaryNotInTheContent) {
  // The name in UTF-8 whatever the system's narrow code page (Windows' ANSI one is not UTF-8).
  const auto local = FDir.Path() / Utf8ToPath("rapor ş.txt");
  using namespace std::string_literals;
  // The boundary line of earlier releases inside the content: it must not end the part.
  testing::WriteTextFile(
      local, "abc\r\n--BrevantoBoundary7E8F9A\r\nx\r\n--BrevantoBoundary7E8F9A--\0end"s);
  // The file is uploaded twice so the two requests' Content-Type boundaries can be compared.
  const TDriveFileInfo result = FDrive->UploadFile(local, FRoot);
  ExpectStoredAsLocal(result, local);
  ASSERT_TRUE(FDrive->UploadFile(local, FRoot).FileID.size() > 0);

  const auto sent = FTransport.Requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer " + FTokens.FAccessToken);
  const std::string contentType = sent[0].Header("Content-Type");
  const std::string prefix = "multipart/related; boundary=BrevantoBoundary7E8F9A_";
  ASSERT_TRUE(contentType.starts_with(prefix)) << contentType;
  const std::string boundary =
      contentType.substr(std::string("multipart/related; boundary=").size());
  // The boundary is the fixed prefix plus a 24-character suffix, and it must not occur anywhere in
  // the content, so the boundary line planted in the file cannot end the part early.
  EXPECT_EQ(boundary.size(), std::string("BrevantoBoundary7E8F9A_").size() + 24);
  EXPECT_EQ(ReadFileBytes(local).find(boundary), std::string::npos);
  EXPECT_EQ(sent[0].Body, "--" + boundary +
                              "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n"
                              R"({"name":"rapor \u015f.txt","parents":[")" +
                              FRoot + "\"]}\r\n--" + boundary +
                              "\r\nContent-Type: application/octet-stream\r\n\r\n" +
                              ReadFileBytes(local) + "\r\n--" + boundary + "--");
  // A new boundary for every request.
  EXPECT_NE(sent[1].Header("Content-Type"), contentType);
  EXPECT_EQ(LogLinesWith("DEBUG", "Upload HTTP 200: rapor ş.txt").size(), 2u);
}

TEST_F(DriveUploadTest, ChunksStreamFromTheFileAndReportWhatTheServerHolds) {
  // 20000000 bytes make two full 8388608-byte chunks and a last one of 20000000 - 16777216 =
  // 3222784 bytes.
  const auto local = WriteLocalFile("big.bak", 20000000);
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  const TDriveFileInfo result = FDrive->UploadFileResumable(
      local, FRoot,
      [&](std::int64_t sent, std::int64_t total) { progress.emplace_back(sent, total); });
  ExpectStoredAsLocal(result, local);

  EXPECT_EQ(SessionRanges(),
            (std::vector<std::string>{"bytes 0-8388607/20000000", "bytes 8388608-16777215/20000000",
                                      "bytes 16777216-19999999/20000000"}));
  // Progress is reported once per accepted chunk, as sent and total bytes, ending at 20000000 of
  // 20000000.
  EXPECT_EQ(progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{
                          {8388608, 20000000}, {16777216, 20000000}, {20000000, 20000000}}));
  const auto sent = FTransport.Requests();
  // One POST opening the session plus three chunk PUTs, with no status queries, since no fault is
  // set.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(sent[0].Header("X-Upload-Content-Type"), "application/octet-stream");
  // The session-opening request declares the full length up front, here 20000000, while the
  // metadata JSON carries only name and parents.
  EXPECT_EQ(sent[0].Header("X-Upload-Content-Length"), "20000000");
  EXPECT_EQ(sent[0].Body, R"({"name":"big.bak","parents":[")" + FRoot + R"("]})");
  for (size_t i = 1; i < sent.size(); ++i) {
    // Chunks stream from the one open file; the last is read and checked before it goes out.
    // No credentials but the URI.
    if (i + 1 < sent.size()) {
      ASSERT_TRUE(sent[i].BodyFile.has_value()) << i;
      EXPECT_EQ(sent[i].BodyFile->Path, local);
      // Full chunks are described as byte windows of the open file: chunk i starts at (i-1) ×
      // kUploadChunkSize, for example 8388608 for the second, instead of being copied into Body.
      EXPECT_EQ(sent[i].BodyFile->Offset, static_cast<std::int64_t>(i - 1) * kUploadChunkSize);
      EXPECT_EQ(sent[i].BodyFile->Length, kUploadChunkSize);
      EXPECT_TRUE(static_cast<bool>(sent[i].BodyFile->Read)) << "read through the open handle";
      EXPECT_TRUE(sent[i].Body.empty());
    } else {
      EXPECT_FALSE(sent[i].BodyFile.has_value());
      std::ifstream in(local, std::ios::binary);
      in.seekg(2 * kUploadChunkSize);
      // The expected tail is read from offset 16777216 to the end, 3222784 bytes, and compared
      // whole with the last request's in-memory body.
      std::string tail(static_cast<size_t>(20000000 - 2 * kUploadChunkSize), '\0');
      in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
      EXPECT_TRUE(sent[i].Body == tail);
    }
    // Session PUTs rely on the session URI alone, and redirects are not followed.
    EXPECT_FALSE(sent[i].HasHeader("Authorization"));
    EXPECT_FALSE(sent[i].FollowRedirects);
  }
  // A clean upload waits nothing, so any retry would show up here.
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
  // An empty file is finished by one status-style PUT declaring total length 0, with no byte
  // range.
  EXPECT_EQ(SessionRanges(), std::vector<std::string>{"bytes */0"});
}

TEST_F(DriveUploadTest, AfterAFailedChunkTheSessionIsAskedBeforeAnythingIsResent) {
  const std::string c1 = "bytes 0-8388607/20000000";
  const std::string c2 = "bytes 8388608-16777215/20000000";
  const std::string c3 = "bytes 16777216-19999999/20000000";
  const std::string query = "bytes */20000000";
  struct TCase {
    std::string_view Why;
    std::vector<devcloud::TFault> Faults;
    bool Stored;
    std::vector<std::string> Ranges;
    std::vector<std::chrono::milliseconds> Waits;
  };
  // The dropped connection on the second chunk keeps a full chunk, so the server holds bytes
  // 0-16777215 though the client saw no answer.
  auto kept = SessionFault(devcloud::TFaultKind::DropConnection, 1, 1);
  kept.FKeepBytes = kUploadChunkSize;
  auto busy = SessionFault(devcloud::TFaultKind::Respond, 1, 1);
  busy.FStatus = 503;
  // Every later attempt at the chunk is answered 308 without keeping a byte of it.
  auto neverKept = SessionFault(devcloud::TFaultKind::PartialChunk, 100, 1);
  neverKept.FKeepBytes = 0;
  auto noRange = SessionFault(devcloud::TFaultKind::Respond, 1, 1);
  noRange.FStatus = 308;
  const std::array cases{
      // The chunk arrived, its answer did not: it is not sent a second time.
      TCase{"chunk stored, answer lost", {kept}, true, {c1, c2, query, c3}, Seconds({1})},
      TCase{"503 on the chunk", {busy}, true, {c1, c2, query, c2, c3}, Seconds({1})},
      // "Nothing held" sends from the start; the session's 308 then moves on to its true Range.
      TCase{
          "status without Range", {busy, noRange}, true, {c1, c2, query, c1, c2, c3}, Seconds({1})},
      TCase{"the chunk is never kept",
            {neverKept},
            false,
            {c1, c2, c2, c2, c2, c2, c2},
            Seconds({1, 2, 4, 8, 16})},
  };
  const auto local = WriteLocalFile("big.bak", 20000000);
  for (const TCase& c : cases) {
    FTransport.Clear();
    ResetWaits();
    ResetLog();
    // Faults are added in order, so in "status without Range" the 503 hits the second chunk and
    // the bare 308 then answers the status query.
    for (const auto& fault : c.Faults) FCloud->AddFault(fault);
    const std::string folder = FCloud->CreateDriveFolder(kEmail, FRoot, std::string(c.Why));
    const TDriveFileInfo result = FDrive->UploadFileResumable(local, folder);
    // A failed case leaves no file in its folder and logs the final error once.
    if (c.Stored) {
      ExpectStoredAsLocal(result, local);
    } else {
      EXPECT_TRUE(result.FileID.empty()) << c.Why;
      EXPECT_TRUE(FCloud->DriveChildren(folder).empty()) << c.Why;
      EXPECT_EQ(LogLinesWith("ERROR", "Chunk PUT nihai hata | ").size(), 1u) << c.Why;
    }
    EXPECT_EQ(SessionRanges(), c.Ranges) << c.Why;
    EXPECT_EQ(Waits(), c.Waits) << c.Why;
    // Faults are cleared per case so a leftover count of neverKept cannot reach the next case.
    FCloud->ClearFaults();
  }
}

TEST_F(DriveUploadTest, Full308IsFollowedByAStatusQueryThatGivesTheRecord) {
  const auto local = WriteLocalFile("one-chunk.bak", 5242881);
  // The only chunk is answered 308 with every byte held but no record; the status query then
  // gives the record.
  auto full = SessionFault(devcloud::TFaultKind::Respond, 1, 0);
  full.FStatus = 308;
  full.FHeaders = {{"Range", "bytes=0-5242880"}};
  // A non-empty body without a record: the 308 still cannot complete the upload.
  full.FBody = " ";
  FCloud->AddFault(full);
  auto record = SessionFault(devcloud::TFaultKind::Respond, 1, 0);
  record.FStatus = 200;
  record.FBody = R"({"id":"fromStatus","name":"one-chunk.bak","size":"5242881","md5Checksum":")" +
                 Md5FileHex(local) + R"("})";
  FCloud->AddFault(record);

  const TDriveFileInfo result = FDrive->UploadFileResumable(local, FRoot);
  EXPECT_EQ(result.FileID, "fromStatus");
  EXPECT_EQ(result.Size, 5242881);
  // The status query returns the record with no waits, so a complete 308 is not a failure to back
  // off from.
  EXPECT_EQ(SessionRanges(),
            (std::vector<std::string>{"bytes 0-5242880/5242881", "bytes */5242881"}));
  EXPECT_TRUE(Waits().empty());
}

TEST_F(DriveUploadTest, ExpiredSessionIsReplacedOnceAndTheFileSentFromItsStart) {
  const std::string c1 = "bytes 0-8388607/20000000";
  const std::string c2 = "bytes 8388608-16777215/20000000";
  const std::string c3 = "bytes 16777216-19999999/20000000";
  const auto local = WriteLocalFile("big.bak", 20000000);
  struct TCase {
    std::string_view Why;
    devcloud::TFault Fault;
    int Status;
  };
  // ExpireSession makes the emulator answer 404, and the Respond fault returns 410. Both hit the
  // second chunk and must be handled the same way.
  auto expired = SessionFault(devcloud::TFaultKind::ExpireSession, 1, 1);
  auto gone = SessionFault(devcloud::TFaultKind::Respond, 1, 1);
  gone.FStatus = 410;
  const std::array cases{TCase{"404: expired", expired, 404}, TCase{"410: gone", gone, 410}};
  for (const TCase& c : cases) {
    FTransport.Clear();
    FCloud->ClearJournal();
    ResetLog();
    FCloud->AddFault(c.Fault);
    const std::string folder = FCloud->CreateDriveFolder(kEmail, FRoot, std::string(c.Why));
    ExpectStoredAsLocal(FDrive->UploadFileResumable(local, folder), local);
    // The new session resends from byte 0, hence c1 and c2 twice, and exactly two POSTs open
    // sessions. The folder ends with one file, not a leftover from the first session.
    EXPECT_EQ(SessionRanges(), (std::vector<std::string>{c1, c2, c1, c2, c3})) << c.Why;
    EXPECT_EQ(JournalOf("POST", std::string(kSessionPath)).size(), 2u) << c.Why;
    EXPECT_EQ(FCloud->DriveChildren(folder).size(), 1u) << c.Why;
    EXPECT_EQ(LogLinesWith("WARN ", "Resumable oturum gecersiz (HTTP " + std::to_string(c.Status) +
                                        "), yeni oturum aciliyor, dosya bastan gonderilecek: "
                                        "big.bak")
                  .size(),
              1u)
        << c.Why;
  }

  // The new session expires too: no third one.
  FCloud->ClearJournal();
  // Expiring every chunk of every session shows the replacement happens only once: two POSTs, then
  // an empty result and one ERROR line.
  auto always = SessionFault(devcloud::TFaultKind::ExpireSession, 100, 0);
  FCloud->AddFault(always);
  EXPECT_TRUE(FDrive->UploadFileResumable(local, FRoot).FileID.empty());
  EXPECT_EQ(JournalOf("POST", std::string(kSessionPath)).size(), 2u);
  EXPECT_EQ(LogLinesWith("ERROR", "Yeni resumable oturum da gecersiz (HTTP 404)").size(), 1u);
}

TEST_F(DriveUploadTest, FileChangedDuringTheUploadFailsInsteadOfStoringAMix) {
  struct TCase {
    std::string_view Why;
    std::function<void(const std::filesystem::path&)> Change;
  };
  const std::array cases{
      TCase{"replaced by rename",
            [this](const std::filesystem::path& path) {
              // A different 20000000-byte file, seeded 7, renamed over the one being uploaded:
              // same size, different content.
              const auto other = WriteLocalFile("other.tmp", 20000000, 7u);
              std::filesystem::rename(other, path);
            }},
      TCase{"grown in place",
            [](const std::filesystem::path& path) {
              std::ofstream out(path, std::ios::binary | std::ios::app);
              out << "more";
            }},
      TCase{"cut in place",
            [](const std::filesystem::path& path) { std::filesystem::resize_file(path, 9000000); }},
  };
  for (const TCase& c : cases) {
    // Skipped under Wine because the rename fails while the upload holds the file open.
    if (c.Why == "replaced by rename" && testing::UnderWine()) {
      // Windows refuses to replace a file that another handle (the upload's) holds open.
      std::cout << "skipped case \"" << c.Why
                << "\" under Wine: Windows does not rename over a file open for reading\n";
      continue;
    }
    const auto local = WriteLocalFile("moving.bak", 20000000);
    const std::string folder = FCloud->CreateDriveFolder(kEmail, FRoot, std::string(c.Why));
    FCloud->ClearJournal();
    // The change happens while the first chunk is on its way.
    bool changed = false;
    // The hook runs before each request goes out; the flag makes the change happen only once, just
    // before the first chunk PUT is sent.
    FTransport.BeforeSend([&](const THttpRequest& request) {
      if (request.Method == "PUT" && !changed) {
        changed = true;
        c.Change(local);
      }
    });
    // The upload must throw EUploadSourceChanged for each kind of change rather than return a
    // result, and the message names the file.
    try {
      (void)FDrive->UploadFileResumable(local, folder);
      ADD_FAILURE() << "no exception: " << c.Why;
    } catch (const EUploadSourceChanged& e) {
      EXPECT_EQ(std::string(e.what()),
                "Dosya yukleme sirasinda degisti, yukleme durduruldu: " + PathToUtf8(local));
    }
    // The hook is removed so later requests in the loop run unchanged.
    FTransport.BeforeSend({});
    // Nothing after the change reached the session, and no file was made.
    EXPECT_EQ(JournalOf("PUT", std::string(kSessionPath)).size(), 1u) << c.Why;
    EXPECT_TRUE(FCloud->DriveChildren(folder).empty()) << c.Why;
  }
}

// Drive ends a resumable upload with 200 or 201; both must be taken.
class DriveUploadFinalStatusTest : public DriveUploadTest,
                                   public ::testing::WithParamInterface<int> {
 protected:
  // The emulator ends resumable uploads with the parameter, 200 or 201, so the test runs once for
  // each.
  DriveUploadFinalStatusTest() { FCloudOptions.FResumableFinalStatus = GetParam(); }
};

TEST_P(DriveUploadFinalStatusTest, StatusAnswerCompletesTheUploadFromItsBody) {
  const auto local = WriteLocalFile("two-chunks.bak", 8388609);
  // The last chunk arrives, but its answer does not reach us.
  auto lost = SessionFault(devcloud::TFaultKind::DropConnection, 1, 1);
  // The dropped connection on the second PUT keeps its one byte, 8388608, so the file is complete
  // on the server while the client sees no answer.
  lost.FKeepBytes = 1;
  FCloud->AddFault(lost);

  const TDriveFileInfo result = FDrive->UploadFileResumable(local, FRoot);
  ExpectStoredAsLocal(result, local);
  // One wait of 1 s, then the status query finds the upload finished and takes the record from its
  // body.
  EXPECT_EQ(Waits(), Seconds({1}));
  EXPECT_EQ(SessionRanges(),
            (std::vector<std::string>{"bytes 0-8388607/8388609", "bytes 8388608-8388608/8388609",
                                      "bytes */8388609"}));
  // The last session PUT, the status query, was answered with the parameterised final status.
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
  // Keeping 2621440 bytes of the first chunk makes the next PUT start there and run 8388608 bytes
  // to 11010047, then 11010048-19398655, then the 601344-byte rest. Progress follows each 308's
  // Range, with no waits. A 308 with nothing kept resends the first chunk after a 1 s wait.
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
    // Skip 0 applies the partial keep to the very first chunk of each case's upload.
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
  // 5242881 bytes take the resumable path, so the POST fault hits session opening and the PUT
  // fault hits the only chunk.
  const auto local = WriteLocalFile("one-chunk.bak", 5242881);
  for (const TCase& c : cases) {
    ResetWaits();
    devcloud::TFault fault;
    fault.FMethod = std::string(c.Method);
    fault.FPath = std::string(kSessionPath);
    // FCount is not set here. With the single 1 s wait expected, the retried upload succeeds on
    // its second attempt.
    fault.FStatus = 403;
    fault.FReason = std::string(c.Reason);
    FCloud->AddFault(fault);
    const TDriveFileInfo result = FDrive->UploadFile(local, FRoot);
    const std::string why = std::string(c.Method) + " " + std::string(c.Reason);
    // Rate-limit reasons are retried once and succeed; storageQuotaExceeded fails at once, with no
    // wait and an empty result.
    EXPECT_EQ(result.FileID.empty(), !c.Retried) << why;
    EXPECT_EQ(Waits(), c.Retried ? Seconds({1}) : Seconds({})) << why;
    FCloud->ClearFaults();
  }
  // Across all six cases only the two quota refusals log errors, one for init and one for a chunk,
  // while each pair of rate-limit cases logs two retry warnings.
  EXPECT_EQ(LogLinesWith("ERROR", "Resumable init HTTP 403: ").size(), 1u);
  EXPECT_EQ(LogLinesWith("ERROR", "Resumable chunk hata HTTP 403: ").size(), 1u);
  EXPECT_EQ(LogLinesWith("WARN ",
                         "Drive istegi tekrarlanacak (resumable init, deneme 1, bekleme 1000 ms): "
                         "HTTP 403")
                .size(),
            2u);
  EXPECT_EQ(LogLinesWith("WARN ", "Chunk PUT hata (deneme 1, bekleme 1000 ms): HTTP 403").size(),
            2u);
}

TEST_F(DriveUploadTest, OpeningAnsweredTooManyRequestsIsRetriedWithGrowingWaitsThenFails) {
  const auto local = WriteLocalFile("big.bak", 5242881);
  devcloud::TFault fault;
  fault.FMethod = "POST";
  fault.FPath = std::string(kSessionPath);
  fault.FStatus = 429;
  // 100 refusals outlast the retries: six POSTs, five waits doubling from 1 s to 16 s, and no
  // chunk sent.
  fault.FCount = 100;
  FCloud->AddFault(fault);

  EXPECT_TRUE(FDrive->UploadFile(local, FRoot).FileID.empty());
  EXPECT_EQ(Waits(), Seconds({1, 2, 4, 8, 16}));
  EXPECT_EQ(JournalOf("POST", std::string(kSessionPath)).size(), 6u);
  EXPECT_EQ(LogLinesWith("WARN ", "Drive istegi tekrarlanacak (resumable init, deneme ").size(),
            5u);
  EXPECT_EQ(LogLinesWith("ERROR", "Resumable init HTTP 429: ").size(), 1u);
  EXPECT_TRUE(SessionRanges().empty());

  // Two refusals and then an answer: the third attempt opens the session.
  FCloud->ClearFaults();
  ResetWaits();
  // With two refusals the third POST opens the session after waits of 1 s and 2 s.
  fault.FCount = 2;
  FCloud->AddFault(fault);
  ExpectStoredAsLocal(FDrive->UploadFile(local, FRoot), local);
  EXPECT_EQ(Waits(), Seconds({1, 2}));
}

TEST_F(DriveUploadTest, OpeningThatNeverAnswersFailsWhenTheRetriesAreSpent) {
  const auto local = WriteLocalFile("big.bak", 5242881);
  devcloud::TFault fault;
  fault.FKind = devcloud::TFaultKind::DropConnection;
  fault.FMethod = "POST";
  fault.FPath = std::string(kSessionPath);
  fault.FCount = 100;
  FCloud->AddFault(fault);

  // Dropped connections on the opening POST follow the same backoff, and the final error line
  // includes the request URL.
  EXPECT_TRUE(FDrive->UploadFileResumable(local, FRoot).FileID.empty());
  EXPECT_EQ(Waits(), Seconds({1, 2, 4, 8, 16}));
  EXPECT_EQ(LogLinesWith("ERROR", "Resumable init istisna: " + UploadUrl("resumable")).size(), 1u);
}

TEST_F(DriveUploadTest, FailingStatusQueryReachesTheCaller) {
  const auto local = WriteLocalFile("big.bak", 8388609);
  // A 503 on the second chunk sends the client to a status query, and the dropped connections keep
  // that query from being answered. The error must reach the caller as EHttpError, not an empty
  // result.
  auto busy = SessionFault(devcloud::TFaultKind::Respond, 1, 1);
  busy.FStatus = 503;
  FCloud->AddFault(busy);
  auto lost = SessionFault(devcloud::TFaultKind::DropConnection, 100, 1);
  FCloud->AddFault(lost);
  EXPECT_THROW((void)FDrive->UploadFileResumable(local, FRoot), EHttpError);
}

TEST_F(DriveUploadTest, ProgressIsLoggedEveryFifteenSeconds) {
  // 33554433 bytes give four full chunks and a one-byte fifth, reported in the log as 32 MB.
  const auto local = WriteLocalFile("big.bak", 4 * kUploadChunkSize + 1);
  // Each chunk takes ten seconds of our clock.
  FTransport.BeforeSend([this](const THttpRequest& request) {
    // Each PUT moves the test clock 10 s before it goes out.
    if (request.Method == "PUT") FClock.Advance(10s);
  });
  ExpectStoredAsLocal(FDrive->UploadFileResumable(local, FRoot), local);
  const auto lines = LogLinesWith("INFO ", "Drive upload ilerleme: ");
  // Only two progress lines appear, after 8 MB and after 24 MB. The estimate uses the average rate
  // so far: 24 MB left at 8 MB per 10 s is 30 s, 0.5 min; 8 MB left at 24 MB per 30 s is 10 s,
  // shown as 0.2 min.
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
  // Runs the same calls without the emulated cloud, so only local checks and the missing-token
  // path can be exercised.
  DriveUploadOfflineTest() { FWithCloud = false; }
};

TEST_F(DriveUploadOfflineTest, CallerErrorsRaiseAndAMissingTokenSendsNothing) {
  const auto missing = FDir.Path() / "yok.bak";
  // Each upload entry point checks the local file first and throws EBrevantoError naming the
  // missing path.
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

  // A fresh auth with no token loaded: the upload returns an empty result, sends no request and
  // leaves a notice for the user.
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
  // The existing file's content "old" lets the test show a failed update does not change it.
  const std::string existing = FCloud->PutDriveFile(kEmail, FRoot, "b.bak", "old");
  for (const TCase& c : cases) {
    for (const std::string_view method : {"POST", "PATCH"}) {
      devcloud::TFault fault;
      fault.FMethod = std::string(method);
      // Faults are added for both POST (new upload) and PATCH (content update) with the same
      // status and body.
      fault.FPath = std::string(kSessionPath) + "*";
      fault.FStatus = c.Status;
      fault.FReason = c.Status == 403 ? "storageQuotaExceeded" : "";
      fault.FBody = c.Body;
      fault.FCount = 100;  // a 502 is retried: it must outlast the retries
      FCloud->AddFault(fault);
    }
    // A 10-byte file goes multipart, so both refusals end the single request with an empty result
    // instead of a throw.
    EXPECT_TRUE(FDrive->UploadFile(local, FRoot).FileID.empty()) << c.Why;
    EXPECT_TRUE(FDrive->UpdateFileContent(existing, local).FileID.empty()) << c.Why;
    FCloud->ClearFaults();
  }
  // Each case logs one upload error and one update error, whether the body is Drive's error
  // envelope or a proxy's HTML page.
  EXPECT_EQ(LogLinesWith("ERROR", "Drive upload hatasi: ").size(), cases.size());
  EXPECT_EQ(LogLinesWith("ERROR", "Drive update hatasi: ").size(), cases.size());
  // Only the pre-existing file remains in the root, with its old content.
  EXPECT_EQ(FCloud->DriveChildren(FRoot).size(), 1u);
  EXPECT_EQ(*FCloud->DriveFileContent(existing), "old");
}

}  // namespace
}  // namespace brevanto
