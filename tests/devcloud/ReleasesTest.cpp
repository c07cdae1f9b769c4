// Release files for the self-update: published through the API, the control endpoint or a seed,
// downloaded by plain GET, kept across a restart of the data folder.

#include <string>

#include "devcloud/DevCloudFixture.h"

namespace brevanto::devcloud::testing {
namespace {

// Bytes that begin like an ELF program. The literal is split after "\x7F" because a hex escape
// would otherwise swallow the E and F that follow. resize pads with fill, so Program(200000, 'a')
// is the four header bytes followed by 199996 'a's.
std::string Program(size_t size, char fill) {
  std::string bytes =
      "\x7F"
      "ELF";
  bytes.resize(size, fill);
  return bytes;
}

class ReleasesTest : public TDevCloudFixture {};

TEST_F(ReleasesTest, APublishedFileIsServedWholeAndByRange) {
  const std::string content = Program(200000, 'a');
  const std::string url = FCloud->PublishRelease("BrevantoService", content);
  EXPECT_EQ(url, FCloud->ReleaseUrl("BrevantoService"));
  EXPECT_EQ(url, FCloud->BaseUrl() + "/releases/BrevantoService");

  const auto whole = Send("GET", "/releases/BrevantoService");
  ASSERT_TRUE(whole.FTransportOk);
  EXPECT_EQ(whole.FStatus, 200);
  EXPECT_EQ(whole.FBody, content);
  // bytes=0-3 asks for the first four bytes, answered 206 with just the header.
  const auto part = Send("GET", "/releases/BrevantoService", {}, {}, {{"Range", "bytes=0-3"}});
  EXPECT_EQ(part.FStatus, 206);
  EXPECT_EQ(part.FBody,
            "\x7F"
            "ELF");
  // Downloads are journaled like every other request, so tests can count them.
  const auto journal = FCloud->Journal();
  ASSERT_FALSE(journal.empty());
  // back() is the latest journal entry, which is the ranged GET just sent.
  EXPECT_EQ(journal.back().FPath, "/releases/BrevantoService");
}

TEST_F(ReleasesTest, UnknownNamesAndOtherMethodsAre404) {
  FCloud->PublishRelease("Brevanto", Program(100, 'b'));
  EXPECT_EQ(Send("GET", "/releases/Yok").FStatus, 404);
  EXPECT_EQ(Send("GET", "/releases/").FStatus, 404);
  EXPECT_EQ(Send("PUT", "/releases/Brevanto", "x").FStatus, 404);
  // A name that climbs out with ".." or starts with a dot is refused with invalid_argument.
  EXPECT_THROW(FCloud->PublishRelease("../kacak", "x"), std::invalid_argument);
  EXPECT_THROW(FCloud->PublishRelease(".gizli", "x"), std::invalid_argument);
}

TEST_F(ReleasesTest, TheControlEndpointTakesRawBytesAndListsReleases) {
  // NUL filler plus one 0xFF byte show the control endpoint keeps raw bytes intact, neither cut at
  // a NUL nor re-encoded.
  std::string content = Program(70000, '\0');
  content[5000] = '\xFF';
  const auto put = Send("PUT", "/_control/releases/Brevanto", content, "application/octet-stream");
  ASSERT_EQ(put.FStatus, 200) << put.FBody;
  const auto answer = put.Json();
  EXPECT_EQ(answer["url"], FCloud->ReleaseUrl("Brevanto"));
  EXPECT_EQ(answer["size"], 70000);
  // 64 hex characters, two for each of the 32 bytes of a SHA-256 digest.
  EXPECT_EQ(answer["sha256"].get<std::string>().size(), 64u);
  EXPECT_EQ(Send("GET", "/releases/Brevanto").FBody, content);

  // Publishing again replaces the file.
  ASSERT_EQ(Send("POST", "/_control/releases/Brevanto", "yeni").FStatus, 200);
  EXPECT_EQ(Send("GET", "/releases/Brevanto").FBody, "yeni");
  const auto list = Send("GET", "/_control/releases").Json();
  // One entry after two publishes under the same name means the second publish replaced the file
  // rather than adding a copy.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "Brevanto");
  EXPECT_EQ(list[0]["size"], 4);
  // sha256("yeni")
  EXPECT_EQ(list[0]["sha256"], "6f5c0407cf31982dcd8e43311ef6b7f4600158f06b6fe44edbf7184945b1f954");
}

TEST_F(ReleasesTest, SeedsPublishAndTheDataFolderKeepsThemAcrossARestart) {
  TDevCloudOptions options;
  options.FDataDir = FTemp.Path() / "kept";
  const std::string file = (FTemp.Path() / "service.bin").string();
  brevanto::testing::WriteTextFile(file, Program(1000, 'c'));
  // One release is read from a file path and one is given inline as base64; the test expects the
  // inline one to come back as the four header bytes.
  options.FSeedJson = R"({"releases": [{"name": "BrevantoService", "path": ")" + file +
                      R"("}, {"name": "Brevanto", "contentBase64": "f0VMRg=="}]})";
  {
    TDevCloud cloud(options);
    cloud.Start();
    EXPECT_EQ(SendHttp(cloud.Port(), "GET", "/releases/Brevanto").FBody,
              "\x7F"
              "ELF");
    cloud.Stop();
  }
  // Starting again without the seed proves both releases are served from the data folder, not from
  // a reapplied seed.
  options.FSeedJson.clear();
  TDevCloud again(options);
  again.Start();
  EXPECT_EQ(SendHttp(again.Port(), "GET", "/releases/BrevantoService").FBody, Program(1000, 'c'));
  EXPECT_EQ(SendHttp(again.Port(), "GET", "/releases/Brevanto").FBody,
            "\x7F"
            "ELF");
}

}  // namespace
}  // namespace brevanto::devcloud::testing
