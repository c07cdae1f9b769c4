// Drive uploads: multipart and media requests, and the resumable protocol step by step
// (Location, 308 with Range, status queries, resuming, partial chunks, completion, expiry,
// quota refusals).

#include <array>

#include "devcloud/DevCloudFixture.h"

namespace brevanto::devcloud::testing {
namespace {

constexpr std::size_t kUnit = 262144;  // chunk granularity of the protocol
constexpr const char* kJsonUtf8 = "application/json; charset=UTF-8";

class DriveUploadTest : public TDevCloudFixture {
 protected:
  void SetUp() override {
    TDevCloudFixture::SetUp();
    FToken = DriveUser();
    FRoot = FCloud->DriveRootId(kUser);
  }

  // Opens a session; returns the session URI's path and query (the host part removed).
  std::string Open(const std::string& metadata, std::optional<std::int64_t> total,
                   const std::string& query = "fields=id,name,size,md5Checksum",
                   const std::string& fileId = {}) {
    httplib::Headers headers = Bearer(FToken);
    headers.emplace("X-Upload-Content-Type", "application/octet-stream");
    // Leaving total empty sends no length header, so the size is unknown when the session opens.
    if (total) headers.emplace("X-Upload-Content-Length", std::to_string(*total));
    const std::string path = "/google/upload/drive/v3/files" +
                             (fileId.empty() ? std::string() : "/" + fileId) +
                             "?uploadType=resumable&" + query;
    // POST creates a new file; PATCH with a fileId opens a session that replaces that file's
    // content.
    const auto answer = Send(fileId.empty() ? "POST" : "PATCH", path, metadata, kJsonUtf8, headers);
    EXPECT_EQ(answer.FStatus, 200) << answer.FBody;
    EXPECT_TRUE(answer.FBody.empty());
    const std::string location = answer.Header("Location");
    const std::string base = FCloud->BaseUrl();
    EXPECT_EQ(location.rfind(base, 0), 0U) << location;
    // std::min keeps substr from throwing when the Location does not start with the base, a case
    // the EXPECT above already reports.
    return location.substr(std::min(base.size(), location.size()));
  }

  TAnswer Chunk(const std::string& session, const std::string& content, std::size_t first,
                std::size_t length, const std::string& total) {
    // The end offset is inclusive: first 0, length 262144 gives "bytes 0-262143/total".
    const std::string range =
        "bytes " + std::to_string(first) + "-" + std::to_string(first + length - 1) + "/" + total;
    return Send("PUT", session, content.substr(first, length), "application/octet-stream",
                {{"Content-Range", range}});
  }

  TAnswer Status(const std::string& session, const std::string& total) {
    return Send("PUT", session, {}, {}, {{"Content-Range", "bytes */" + total}});
  }

  std::string Metadata(const std::string& name) const {
    return R"({"name":")" + name + R"(","parents":[")" + FRoot + R"("]})";
  }

  std::string FToken;
  std::string FRoot;
};

TEST_F(DriveUploadTest, MultipartBodiesInBothLineBreakStyles) {
  struct TCase {
    std::string FWhy;
    std::string FContentType;
    std::string FEol;
    std::string FMedia;
  };
  const std::vector<TCase> cases = {
      {"CRLF framing", "multipart/related; boundary=BrevantoBoundary7E8F9A", "\r\n",
       RandomBytes(5000, 1)},
      {"LF framing (Python client)", "multipart/related; boundary=\"===123==\"", "\n",
       RandomBytes(3000, 2)},
      {"empty media", "multipart/related; boundary=b", "\r\n", ""},
      {"media ending in CR, LF framing", "multipart/related; boundary=b", "\n", "line\r"},
      {"media ending in CRLF, CRLF framing", "multipart/related; boundary=b", "\r\n", "x\r\n"},
  };
  for (const auto& c : cases) {
    // The offset + 9 skips "boundary=", and a quoted boundary has its quotes stripped on the next
    // line.
    const std::string boundary = c.FContentType.substr(c.FContentType.find("boundary=") + 9);
    const std::string b =
        boundary.front() == '"' ? boundary.substr(1, boundary.size() - 2) : boundary;
    const std::string& e = c.FEol;
    // Each case is built as metadata part, media part, then a closing delimiter with no line break
    // after it. Media ending in CR or CRLF checks that only the framing line break before the
    // delimiter is removed.
    const std::string body = "--" + b + e + "Content-Type: application/json; charset=UTF-8" + e +
                             e + Metadata("m.bin") + e + "--" + b + e +
                             "Content-Type: application/octet-stream" + e + e + c.FMedia + e +
                             "--" + b + "--";
    const auto answer =
        Send("POST",
             "/google/upload/drive/v3/files?uploadType=multipart&fields=id,name,size,md5Checksum",
             body, c.FContentType, Bearer(FToken));
    ASSERT_EQ(answer.FStatus, 200) << c.FWhy << ": " << answer.FBody;
    const auto file = answer.Json();
    EXPECT_EQ(file["name"], "m.bin") << c.FWhy;
    EXPECT_EQ(file["size"], std::to_string(c.FMedia.size())) << c.FWhy;
    EXPECT_EQ(FCloud->DriveFileContent(file["id"]), c.FMedia) << c.FWhy;
    EXPECT_EQ(FCloud->DriveFile(file["id"])->FParents, std::vector<std::string>{FRoot});
    if (c.FMedia.empty()) {
      // This is the MD5 of empty input.
      EXPECT_EQ(file["md5Checksum"], "d41d8cd98f00b204e9800998ecf8427e");
    }
  }
}

TEST_F(DriveUploadTest, MalformedMultipartIsRefused) {
  // The body holds only a metadata part and no media part, so the request fails with 400 and
  // creates no file.
  const std::string onePart =
      "--b\r\nContent-Type: application/json\r\n\r\n{\"name\":\"x\"}\r\n--b--";
  const auto answer = Send("POST", "/google/upload/drive/v3/files?uploadType=multipart", onePart,
                           "multipart/related; boundary=b", Bearer(FToken));
  EXPECT_EQ(answer.FStatus, 400);
  EXPECT_EQ(FCloud->DriveChildren(FRoot).size(), 0U);
}

TEST_F(DriveUploadTest, MediaPatchReplacesContentAndKeepsTheId) {
  const std::string id = FCloud->PutDriveFile(kUser, FRoot, "db.bak", "first");
  const auto answer = Send(
      "PATCH",
      "/google/upload/drive/v3/files/" + id + "?uploadType=media&fields=id,name,size,md5Checksum",
      "second content", "application/octet-stream", Bearer(FToken));
  ASSERT_EQ(answer.FStatus, 200) << answer.FBody;
  EXPECT_EQ(answer.Json()["id"], id);
  // "second content" is 14 bytes.
  EXPECT_EQ(answer.Json()["size"], "14");
  EXPECT_EQ(answer.Json()["name"], "db.bak");
  EXPECT_EQ(FCloud->DriveFileContent(id), "second content");
  // Replacing the content adds a revision, so there are two.
  EXPECT_EQ(FCloud->DriveFile(id)->FRevisionIds.size(), 2U);
}

TEST_F(DriveUploadTest, ResumableProtocolStepByStep) {
  // The content is 786532 bytes: three full 256 KiB units plus 100.
  const std::string content = RandomBytes(3 * kUnit + 100, 3);
  const std::string total = std::to_string(content.size());
  const std::string session = Open(Metadata("big.bak"), static_cast<std::int64_t>(content.size()));
  EXPECT_NE(session.find("uploadType=resumable"), std::string::npos);
  EXPECT_NE(session.find("&upload_id="), std::string::npos);

  // Nothing stored yet: 308 without Range.
  auto answer = Status(session, total);
  EXPECT_EQ(answer.FStatus, 308);
  EXPECT_FALSE(answer.HasHeader("Range"));
  EXPECT_FALSE(answer.HasHeader("Location"));

  answer = Chunk(session, content, 0, kUnit, total);
  EXPECT_EQ(answer.FStatus, 308);
  EXPECT_EQ(answer.Header("Range"), "bytes=0-262143");

  // The same chunk again starts at the wrong offset: nothing is appended.
  answer = Chunk(session, content, 0, kUnit, total);
  EXPECT_EQ(answer.FStatus, 308);
  EXPECT_EQ(answer.Header("Range"), "bytes=0-262143");

  // A non-final chunk must be a multiple of 256 KiB.
  answer = Chunk(session, content, kUnit, 1000, total);
  EXPECT_EQ(answer.FStatus, 400);

  // A failed chunk, then the status query, then the chunk again.
  TFault fault;
  fault.FMethod = "PUT";
  fault.FPath = "/google/upload/*";
  fault.FStatus = 503;
  // The fault hits the next matching PUT only; the status query and retry below go through.
  FCloud->AddFault(fault);
  answer = Chunk(session, content, kUnit, kUnit, total);
  EXPECT_EQ(answer.FStatus, 503);
  answer = Status(session, total);
  EXPECT_EQ(answer.Header("Range"), "bytes=0-262143");
  answer = Chunk(session, content, kUnit, kUnit, total);
  // 524287 = 2 × 262144 − 1.
  EXPECT_EQ(answer.Header("Range"), "bytes=0-524287");

  // The server keeps only half of the next chunk; the client resumes after its Range.
  TFault partial;
  partial.FKind = TFaultKind::PartialChunk;
  partial.FMethod = "PUT";
  partial.FPath = "/google/upload/*";
  // Half of the 262144-byte chunk is stored: 524288 + 131072 = 655360 bytes, so the range ends at
  // 655359.
  partial.FKeepBytes = kUnit / 2;
  FCloud->AddFault(partial);
  answer = Chunk(session, content, 2 * kUnit, kUnit, total);
  EXPECT_EQ(answer.FStatus, 308);
  EXPECT_EQ(answer.Header("Range"), "bytes=0-655359");

  // The client resumes at 655360, and the final 131172 bytes need not be a multiple of the unit.
  const std::size_t next = 2 * kUnit + kUnit / 2;
  answer = Chunk(session, content, next, content.size() - next, total);
  ASSERT_EQ(answer.FStatus, 200) << answer.FBody;
  const auto file = answer.Json();
  // The fields given at Open decide the shape of the completion answer: id, name, size,
  // md5Checksum.
  EXPECT_EQ(file.size(), 4U) << "open-time fields shape the final answer: " << answer.FBody;
  EXPECT_EQ(file["name"], "big.bak");
  EXPECT_EQ(file["size"], total);
  EXPECT_EQ(FCloud->DriveFileContent(file["id"]), content);

  // Asking again after completion gives the file once more.
  answer = Status(session, total);
  EXPECT_EQ(answer.FStatus, 200);
  EXPECT_EQ(answer.Json()["id"], file["id"]);
  EXPECT_EQ(answer.Json()["md5Checksum"], file["md5Checksum"]);
}

TEST_F(DriveUploadTest, ResumableContentUpdateAddsARevision) {
  const std::string id = FCloud->PutDriveFile(kUser, FRoot, "db.bak", "old");
  const std::string content = RandomBytes(kUnit + 10, 4);
  // "{}" metadata leaves the name unchanged; only the content is replaced.
  const std::string session =
      Open("{}", static_cast<std::int64_t>(content.size()), "fields=id,name,size,md5Checksum", id);
  auto answer = Chunk(session, content, 0, kUnit, std::to_string(content.size()));
  EXPECT_EQ(answer.FStatus, 308);
  // The final 10 bytes complete the upload even though they are not a whole unit.
  answer = Chunk(session, content, kUnit, 10, std::to_string(content.size()));
  ASSERT_EQ(answer.FStatus, 200) << answer.FBody;
  EXPECT_EQ(answer.Json()["id"], id);
  EXPECT_EQ(answer.Json()["name"], "db.bak");
  EXPECT_EQ(FCloud->DriveFileContent(id), content);
  EXPECT_EQ(FCloud->DriveFile(id)->FRevisionIds.size(), 2U);

  const auto unknown = Send("PATCH", "/google/upload/drive/v3/files/1nope?uploadType=resumable",
                            "{}", kJsonUtf8, Bearer(FToken));
  EXPECT_EQ(unknown.FStatus, 404);
  EXPECT_EQ(unknown.Json()["error"]["errors"][0]["reason"], "notFound");
}

TEST_F(DriveUploadTest, OneRequestAndZeroByteUploads) {
  const std::string content = RandomBytes(1000, 5);
  const std::string whole = Open(Metadata("one.bin"), 1000);
  // A single PUT with no Content-Range, carrying all the declared bytes, completes the session.
  const auto answer = Send("PUT", whole, content, "application/octet-stream");
  ASSERT_EQ(answer.FStatus, 200) << answer.FBody;
  EXPECT_EQ(FCloud->DriveFileContent(answer.Json()["id"]), content);

  // With a declared length of 0, the status query alone completes the file.
  const std::string empty = Open(Metadata("zero.bin"), 0);
  const auto done = Status(empty, "0");
  ASSERT_EQ(done.FStatus, 200) << done.FBody;
  EXPECT_EQ(done.Json()["size"], "0");
  EXPECT_EQ(done.Json()["md5Checksum"], "d41d8cd98f00b204e9800998ecf8427e");
}

TEST_F(DriveUploadTest, SessionsExpireAndUnknownSessionsAnswer404) {
  const std::string content = RandomBytes(kUnit, 6);
  const std::string session = Open(Metadata("e.bin"), 2 * kUnit);
  EXPECT_EQ(Chunk(session, content, 0, kUnit, std::to_string(2 * kUnit)).FStatus, 308);
  // Eight days later the session no longer exists.
  FCloud->AdvanceClock(std::chrono::hours(24 * 8));
  EXPECT_EQ(Status(session, std::to_string(2 * kUnit)).FStatus, 404);

  FToken = FCloud->IssueDriveTokens(kUser).FAccessToken;  // the old one expired with the clock
  const std::string second = Open(Metadata("f.bin"), 2 * kUnit);
  TFault expire;
  // ExpireSession removes the session on the next matching PUT, so both that chunk and later
  // status queries answer 404.
  expire.FKind = TFaultKind::ExpireSession;
  expire.FPath = "/google/upload/*";
  expire.FMethod = "PUT";
  FCloud->AddFault(expire);
  EXPECT_EQ(Chunk(second, content, 0, kUnit, std::to_string(2 * kUnit)).FStatus, 404);
  EXPECT_EQ(Status(second, std::to_string(2 * kUnit)).FStatus, 404);
  EXPECT_EQ(Send("PUT", "/google/upload/drive/v3/files?uploadType=resumable&upload_id=nope", {}, {},
                 {{"Content-Range", "bytes */10"}})
                .FStatus,
            404);
}

TEST_F(DriveUploadTest, ContentRangeMustAgreeWithTheSession) {
  const std::string content = RandomBytes(2 * kUnit, 8);
  const std::string session = Open(Metadata("r.bin"), 2 * kUnit);
  struct TCase {
    std::string FRange;
    std::size_t FBodyLength;
  };
  const std::vector<TCase> cases = {
      {"bytes 0-262143/999999", kUnit},  // total differs from X-Upload-Content-Length
      {"bytes 0-262143", kUnit},         // no total
      {"bytes 0-99/" + std::to_string(2 * kUnit), kUnit},  // range longer than the body
      {"lines 0-1/2", 2},
  };
  for (const auto& c : cases) {
    const auto answer = Send("PUT", session, content.substr(0, c.FBodyLength),
                             "application/octet-stream", {{"Content-Range", c.FRange}});
    EXPECT_EQ(answer.FStatus, 400) << c.FRange;
  }
  // None of the refused PUTs stored any bytes, so the status has no Range.
  EXPECT_FALSE(Status(session, std::to_string(2 * kUnit)).HasHeader("Range"));
}

TEST_F(DriveUploadTest, QuotaIsRefusedAtOpenAndAtCompletion) {
  // The limit is 1000 bytes, and a declared length of 2000 is refused as soon as the session
  // opens.
  FCloud->SetStorageLimit(kUser, 1000);
  httplib::Headers headers = Bearer(FToken);
  headers.emplace("X-Upload-Content-Length", "2000");
  const auto open = Send("POST", "/google/upload/drive/v3/files?uploadType=resumable",
                         Metadata("q.bin"), kJsonUtf8, headers);
  EXPECT_EQ(open.FStatus, 403);
  EXPECT_EQ(open.Json()["error"]["errors"][0]["reason"], "storageQuotaExceeded");
  EXPECT_EQ(open.Json()["error"]["message"], "The user's Drive storage quota has been exceeded.");

  // Size unknown at open: the refusal comes with the last chunk.
  const std::string content = RandomBytes(2000, 9);
  const std::string session = Open(Metadata("q.bin"), std::nullopt);
  const auto last = Chunk(session, content, 0, content.size(), "2000");
  EXPECT_EQ(last.FStatus, 403);
  EXPECT_EQ(last.Json()["error"]["errors"][0]["reason"], "storageQuotaExceeded");

  const std::string body = "--b\r\nContent-Type: application/json\r\n\r\n" + Metadata("m.bin") +
                           "\r\n--b\r\nContent-Type: application/octet-stream\r\n\r\n" + content +
                           "\r\n--b--";
  const auto multipart = Send("POST", "/google/upload/drive/v3/files?uploadType=multipart", body,
                              "multipart/related; boundary=b", Bearer(FToken));
  EXPECT_EQ(multipart.FStatus, 403);
  EXPECT_TRUE(FCloud->DriveChildren(FRoot).empty());

  // Exactly 1000 bytes fit the limit, since nothing was stored earlier; a media upload without
  // metadata gets the name "Untitled".
  const auto fits = Send("POST", "/google/upload/drive/v3/files?uploadType=media",
                         content.substr(0, 1000), "application/octet-stream", Bearer(FToken));
  EXPECT_EQ(fits.FStatus, 200) << fits.FBody;
  EXPECT_EQ(fits.Json()["name"], "Untitled");
}

TEST_F(DriveUploadTest, DroppedChunkKeepsWhatTheServerStored) {
  const std::string content = RandomBytes(3 * kUnit, 10);
  const std::string total = std::to_string(content.size());
  const std::string session = Open(Metadata("d.bin"), static_cast<std::int64_t>(content.size()));
  TFault drop;
  drop.FKind = TFaultKind::DropConnection;
  drop.FMethod = "PUT";
  drop.FPath = "/google/upload/*";
  // Only the first unit of the 2-unit chunk is kept, and the connection is cut before the answer
  // arrives.
  drop.FKeepBytes = kUnit;
  FCloud->AddFault(drop);
  const auto cut = Chunk(session, content, 0, 2 * kUnit, total);
  EXPECT_FALSE(cut.FTransportOk) << "the answer was cut: " << cut.FStatus;
  const auto status = Status(session, total);
  EXPECT_EQ(status.Header("Range"), "bytes=0-262143");
  // The client resumes after the reported range; this is the final chunk, so the server answers
  // 200.
  EXPECT_EQ(Chunk(session, content, kUnit, 2 * kUnit, total).FStatus, 200);
  const auto files = FCloud->DriveChildren(FRoot);
  ASSERT_EQ(files.size(), 1U);
  EXPECT_EQ(FCloud->DriveFileContent(files[0].FId), content);
}

class DriveUploadOptionsTest : public DriveUploadTest {
 protected:
  void Configure(TDevCloudOptions& options) override {
    DriveUploadTest::Configure(options);
    // KeepAligned stores the whole units of an unaligned middle chunk instead of refusing it, and
    // completion answers 201.
    options.FChunkRule = TChunkRule::KeepAligned;
    options.FResumableFinalStatus = 201;
  }
};

TEST_F(DriveUploadOptionsTest, UnalignedChunksKeepWhole256KiBUnitsAndTheEndCanBe201) {
  const std::string content = RandomBytes(600000, 11);
  const std::string total = std::to_string(content.size());
  const std::string session = Open(Metadata("a.bin"), static_cast<std::int64_t>(content.size()));
  // Of the 300000 bytes, one 262144-byte unit is kept; the rest, 337856 bytes, is sent again as
  // the final chunk.
  auto answer = Chunk(session, content, 0, 300000, total);
  EXPECT_EQ(answer.FStatus, 308);
  EXPECT_EQ(answer.Header("Range"), "bytes=0-262143");
  answer = Chunk(session, content, kUnit, content.size() - kUnit, total);
  EXPECT_EQ(answer.FStatus, 201);
  EXPECT_EQ(FCloud->DriveFileContent(answer.Json()["id"]), content);
}

}  // namespace
}  // namespace brevanto::devcloud::testing
