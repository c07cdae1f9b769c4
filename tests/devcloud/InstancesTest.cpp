// The control endpoint as a program in another process uses it: emulators started on ports of
// their own with the caller's options, and the helpers of the in-process API over HTTP.

#include <string>
#include <vector>

#include "devcloud/DevCloudFixture.h"

namespace brevanto::devcloud::testing {
namespace {

constexpr const char* kJson = "application/json";

class InstancesTest : public TDevCloudFixture {
 protected:
  // Replaces the base Configure with nothing, so none of its adjustments run and the cloud uses
  // default options.
  void Configure(TDevCloudOptions&) override {}  // in memory, like the Windows runs

  // Starts an emulator through the control endpoint; returns {id, port}.
  std::pair<int, int> StartInstance(const nlohmann::json& options) {
    // Uses EXPECT, not ASSERT, because ASSERT only works in functions returning void. On failure
    // the json defaults give {0, 0}, which the callers' ASSERT_GT checks catch.
    const auto answer = Send("POST", "/_control/instances", options.dump(), kJson);
    EXPECT_EQ(answer.FStatus, 200) << answer.FBody;
    const auto json = answer.Json();
    return {json.value("id", 0), json.value("port", 0)};
  }
};

TEST_F(InstancesTest, AStartedEmulatorHasItsOwnPortStateAndOptions) {
  // The seed fills the database of the new emulator only. maxPageSize 2 caps list pages, and
  // prettyPrint false asks for compact JSON.
  const nlohmann::json options = {
      {"seed", {{"directory", {{"Lisanslar", {{"a", 1}}}}}}},
      {"directoryRules", "open"},
      {"prettyPrint", false},
      {"maxPageSize", 2},
  };
  const auto [id, port] = StartInstance(options);
  ASSERT_GT(id, 0);
  ASSERT_GT(port, 0);
  ASSERT_NE(port, FCloud->Port());

  // The seed went to the new emulator only; open rules let an anonymous read through.
  const auto seeded = SendHttp(port, "GET", "/rtdb/Lisanslar.json");
  EXPECT_EQ(seeded.FStatus, 200) << seeded.FBody;
  EXPECT_EQ(seeded.Json(), nlohmann::json({{"a", 1}}));
  EXPECT_EQ(FCloud->ReadNode("Lisanslar"), "null");
  // Our own cloud still refuses the anonymous read with 401.
  EXPECT_EQ(Send("GET", "/rtdb/Lisanslar.json").FStatus, 401);  // ours keeps its rules

  // Page size and compact answers: three files list as two and a token, on one line.
  const std::string prefix = "/_control/instances/" + std::to_string(id);
  const auto user = Send("POST", prefix + "/drive/users", R"({"email":"a@b.test"})", kJson);
  ASSERT_EQ(user.FStatus, 200) << user.FBody;
  const std::string token = Send("POST", prefix + "/drive/tokens", R"({"email":"a@b.test"})", kJson)
                                .Json()["accessToken"];
  for (const char* name : {"x", "y", "z"}) {
    const nlohmann::json file = {{"email", "a@b.test"}, {"name", name}, {"content", name}};
    ASSERT_EQ(Send("POST", prefix + "/drive/files", file.dump(), kJson).FStatus, 200);
  }
  const auto list = SendHttp(port, "GET", "/google/drive/v3/files", {}, {}, Bearer(token));
  ASSERT_EQ(list.FStatus, 200) << list.FBody;
  EXPECT_EQ(list.Json()["files"].size(), 2u);
  EXPECT_TRUE(list.Json().contains("nextPageToken"));
  // A compact answer contains no newline at all.
  EXPECT_EQ(list.FBody.find('\n'), std::string::npos) << list.FBody;

  // Its journal holds its own requests, not ours.
  const auto journal = Send("GET", prefix + "/journal").Json();
  // Only the two requests sent straight to its port are journalled. The control calls made through
  // the prefix are left out, as they are for our own cloud.
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0]["path"], "/rtdb/Lisanslar.json");
  EXPECT_EQ(journal[1]["path"], "/google/drive/v3/files");
}

TEST_F(InstancesTest, StopClosesThePortButKeepsTheStateUntilDeleted) {
  const auto [id, port] = StartInstance({{"directoryRules", "open"}});
  const std::string prefix = "/_control/instances/" + std::to_string(id);
  ASSERT_EQ(Send("POST", prefix + "/nodes/write", R"({"path":"a","json":"7"})", kJson).FStatus,
            200);
  ASSERT_EQ(SendHttp(port, "GET", "/rtdb/a.json").FBody, "7");

  ASSERT_EQ(Send("POST", prefix + "/stop").FStatus, 200);
  // FTransportOk is false because nothing is listening on the port any more.
  EXPECT_FALSE(SendHttp(port, "GET", "/rtdb/a.json").FTransportOk);
  // A test reads what happened after its cloud went away.
  EXPECT_EQ(Send("POST", prefix + "/nodes/read", R"({"path":"a"})", kJson).Json()["text"], "7");
  // The one entry is the read sent to the port before stop. The node write went through the
  // control endpoint, so it is not journalled.
  EXPECT_EQ(Send("GET", prefix + "/journal").Json().size(), 1u);

  ASSERT_EQ(Send("DELETE", prefix).FStatus, 200);
  // Deleting drops the state, so the instance is unknown afterwards and a second delete gets 404.
  EXPECT_EQ(Send("GET", prefix + "/journal").FStatus, 404);
  EXPECT_EQ(Send("DELETE", prefix).FStatus, 404);
}

TEST_F(InstancesTest, RefusedRequests) {
  struct TCase {
    const char* FMethod;
    const char* FPath;
    const char* FBody;
    int FStatus;
  };
  // Bad options, a bad node write, and bad file or user data are refused with 400. Lookups of an
  // unknown instance, view or user get 404, including the non-numeric id x.
  const TCase cases[] = {
      {"POST", "/_control/instances", R"({"dataDir":"C:\\x"})", 400},
      {"POST", "/_control/instances", R"({"chunkRule":"sometimes"})", 400},
      {"POST", "/_control/instances", R"({"directoryRules":"closed"})", 400},
      {"POST", "/_control/instances", R"({"maxPageSize":0})", 400},
      {"POST", "/_control/instances", "[1]", 400},
      {"GET", "/_control/instances/99/journal", "", 404},
      {"GET", "/_control/instances/x/journal", "", 404},
      {"POST", "/_control/nodes/write", R"({"path":"a","json":"{nope"})", 400},
      {"POST", "/_control/nodes/write", R"({"path":"a.b","json":"1"})", 400},
      {"POST", "/_control/drive/files", R"({"email":"nobody@x.test","name":"f"})", 400},
      {"POST", "/_control/drive/files", R"({"email":"owner@devcloud.test","name":"f",
                                           "contentBase64":"***"})",
       400},
      {"PUT", "/_control/drive/files/nope/content", "x", 400},
      {"GET", "/_control/drive/views/nope", "", 404},
      {"GET", "/_control/drive/users/nobody@x.test", "", 404},
  };
  FCloud->CreateDriveUser(kUser);
  for (const auto& c : cases) {
    const auto answer = Send(c.FMethod, c.FPath, c.FBody, kJson);
    EXPECT_EQ(answer.FStatus, c.FStatus)
        << c.FMethod << " " << c.FPath << " " << c.FBody << ": " << answer.FBody;
  }
  // Neither refused node write left anything behind at a.
  EXPECT_EQ(FCloud->ReadNode("a"), "null");
}

// Each helper of the in-process API over HTTP gives what the API itself gives.
TEST_F(InstancesTest, HelpersMatchTheInProcessApi) {
  const std::string root = FCloud->CreateDriveUser(kUser);
  // Adds the /_control prefix and sends the body as JSON, or no body when it is null. It checks
  // for 200 and returns the parsed answer.
  auto json = [this](const std::string& method, const std::string& path,
                     const nlohmann::json& body = nullptr) {
    const auto answer =
        Send(method, "/_control" + path, body.is_null() ? std::string() : body.dump(), kJson);
    EXPECT_EQ(answer.FStatus, 200) << method << " " << path << ": " << answer.FBody;
    return answer.Json();
  };

  // Enc is used because the email goes inside a path segment.
  EXPECT_EQ(json("GET", "/drive/users/" + Enc(kUser))["rootId"], root);
  const nlohmann::json info = json("GET", "/info");
  EXPECT_EQ(info["apiKey"], FCloud->ApiKey());
  EXPECT_EQ(info["defaultClientId"], FCloud->DefaultClientId());
  EXPECT_EQ(info["defaultClientSecret"], FCloud->DefaultClientSecret());

  // Folders and files, binary content through Base64.
  const std::string folder =
      json("POST", "/drive/files", {{"email", kUser}, {"name", "Yedek"}, {"folder", true}})["id"];
  std::string bytes = RandomBytes(3000, 7);
  // A NUL byte inside the content shows it is carried as binary and not cut short as a C string.
  bytes[10] = '\0';
  // This Base64 creates the first revision with the four bytes checked further down.
  const std::string file = json("POST", "/drive/files",
                                {{"email", kUser},
                                 {"parentId", folder},
                                 {"name", "a.bak"},
                                 {"mimeType", "application/x-bak"},
                                 {"contentBase64", "AAEC/w=="}})["id"];
  // The PUT adds a second revision. That is why there are two revision ids, with the head at index
  // 1.
  const auto put =
      Send("PUT", "/_control/drive/files/" + file + "/content", bytes, "application/octet-stream");
  ASSERT_EQ(put.FStatus, 200) << put.FBody;

  const auto view = FCloud->DriveFile(file);
  ASSERT_TRUE(view.has_value());
  ASSERT_EQ(view->FRevisionIds.size(), 2u);
  const nlohmann::json remoteView = json("GET", "/drive/views/" + file);
  EXPECT_EQ(remoteView["name"], "a.bak");
  EXPECT_EQ(remoteView["mimeType"], "application/x-bak");
  EXPECT_EQ(remoteView["parents"], nlohmann::json({folder}));
  EXPECT_EQ(remoteView["size"], 3000);
  EXPECT_EQ(remoteView["md5"], view->FMd5);
  EXPECT_EQ(remoteView["headRevisionId"], view->FRevisionIds[1]);
  EXPECT_EQ(remoteView["revisionIds"], nlohmann::json(view->FRevisionIds));
  // keepForever holds one flag per revision, in the same order as revisionIds.
  EXPECT_EQ(remoteView["keepForever"], nlohmann::json({false, false}));
  EXPECT_EQ(remoteView["modifiedTime"], view->FModifiedTime);
  EXPECT_EQ(remoteView["trashed"], false);

  const nlohmann::json children = json("GET", "/drive/children/" + folder);
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0]["id"], file);
  // The root holds only the folder; the file lives inside it.
  EXPECT_EQ(json("GET", "/drive/children/" + root).size(), 1u);  // the folder alone

  // Content: the head, an older revision, nothing for a folder or an unknown revision.
  EXPECT_EQ(Send("GET", "/_control/drive/files/" + file + "/content").FBody, bytes);
  EXPECT_EQ(
      Send("GET", "/_control/drive/files/" + file + "/content?revision=" + view->FRevisionIds[0])
          .FBody,
      std::string("\x00\x01\x02\xFF", 4));
  EXPECT_EQ(FCloud->DriveFileContent(file, view->FRevisionIds[0]),
            std::string("\x00\x01\x02\xFF", 4));
  // A folder has no content, and an unknown revision id gets 404 too.
  EXPECT_EQ(Send("GET", "/_control/drive/files/" + folder + "/content").FStatus, 404);
  EXPECT_EQ(Send("GET", "/_control/drive/files/" + file + "/content?revision=nope").FStatus, 404);

  // An access token of its own works against Drive.
  const std::string token = json("POST", "/drive/access-tokens", {{"email", kUser}})["accessToken"];
  EXPECT_EQ(Send("GET", "/google/drive/v3/files/" + file, {}, {}, Bearer(token)).FStatus, 200);
  // A token the emulator never issued gets 401.
  EXPECT_EQ(Send("GET", "/google/drive/v3/files/" + file, {}, {}, Bearer("ya29.nope")).FStatus,
            401);

  // Nodes by a path in the body: keys that would need escaping in an address, server values.
  const nlohmann::json written =
      json("POST", "/nodes/write",
           {{"path", "Servisler/ofis pc?1"}, {"json", R"({"Ad":"Ofis","T":{".sv":"timestamp"}})"}});
  EXPECT_EQ(written["text"], FCloud->ReadNode("Servisler/ofis pc?1"));
  EXPECT_EQ(nlohmann::json::parse(FCloud->ReadNode("Servisler/ofis pc?1"))["Ad"], "Ofis");
  EXPECT_TRUE(nlohmann::json::parse(FCloud->ReadNode("Servisler/ofis pc?1"))["T"].is_number());
  EXPECT_EQ(json("POST", "/nodes/read", {{"path", "Servisler"}})["text"],
            FCloud->ReadNode("Servisler"));

  // The clock to the millisecond, and the journal's times in milliseconds.
  json("POST", "/clock", {{"nowMs", 1714558830123}});
  EXPECT_EQ(FCloud->Now(), TDevCloud::TTimePoint(std::chrono::milliseconds(1714558830123)));
  // Clearing first leaves the single request below as the only journal entry.
  FCloud->ClearJournal();
  Send("GET", "/google/drive/v3/files/" + file, {}, {}, Bearer(token));
  const nlohmann::json journal = json("GET", "/journal");
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0]["timeMs"], 1714558830123);
}

}  // namespace
}  // namespace brevanto::devcloud::testing
