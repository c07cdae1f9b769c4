// Scripted faults and the request journal, in-process and through the control endpoint.

#include <thread>

#include "devcloud/DevCloudFixture.h"

namespace brevanto::devcloud::testing {
namespace {

// Gives each test an access token for kUser's Drive and the id of that user's root folder. FRoot
// is also where uploads that name no parent end up, as the concurrency test counts.
class FaultsJournalTest : public TDevCloudFixture {
 protected:
  void SetUp() override {
    TDevCloudFixture::SetUp();
    FToken = DriveUser();
    FRoot = FCloud->DriveRootId(kUser);
  }

  // Sends a plain Drive list with no query. Most fault rules below are aimed at this method and
  // path, so each call either meets a rule or gets the normal 200.
  TAnswer List() { return Send("GET", "/google/drive/v3/files", {}, {}, Bearer(FToken)); }

  std::string FToken;
  std::string FRoot;
};

TEST_F(FaultsJournalTest, RespondFaultsHitTheNextMatchingRequestsOnly) {
  TFault fault;
  fault.FMethod = "GET";
  // The trailing * lets the rule match the list path whether or not a query string follows it.
  fault.FPath = "/google/drive/v3/files*";
  fault.FStatus = 403;
  fault.FReason = "userRateLimitExceeded";
  fault.FCount = 2;
  // FSkip lets the first matching request pass untouched. After that, FCount allows two faulted
  // answers and then the rule is spent. Trace: GET one gives 200, GETs two and three give 403, and
  // GET four gives 200 again.
  fault.FSkip = 1;
  FCloud->AddFault(fault);
  // POST does not match the method; the first GET is skipped; the next two fail.
  EXPECT_EQ(
      Send("POST", "/google/drive/v3/files", R"({"name":"a"})", "application/json", Bearer(FToken))
          .FStatus,
      200);
  // This is the skipped request. The POST before it never counted toward FSkip, because the rule
  // matches only GET.
  EXPECT_EQ(List().FStatus, 200);
  for (int i = 0; i < 2; ++i) {
    const auto answer = List();
    EXPECT_EQ(answer.FStatus, 403) << i;
    // FReason becomes the reason of the first entry in Drive's error envelope. The domain next to
    // it is not set on the fault; the emulator adds it for this reason.
    EXPECT_EQ(answer.Json()["error"]["errors"][0]["reason"], "userRateLimitExceeded");
    EXPECT_EQ(answer.Json()["error"]["errors"][0]["domain"], "usageLimits");
  }
  // With both counted answers used up, the rule no longer applies.
  EXPECT_EQ(List().FStatus, 200);
}

// One fault shape is checked against every service. Each service must put the injected status into
// its own error body: Drive nests a reason under error.errors, the token endpoint uses a bare
// error string, identity uses error.message, and the database uses a bare error string.
TEST_F(FaultsJournalTest, EachServiceAnswersInjectedStatusesInItsOwnShape) {
  struct TCase {
    std::string FMethod;
    std::string FPath;
    int FStatus;
    std::string FReason;
    std::string FPointer;  // JSON pointer of the text to check
    std::string FText;
  };
  const std::vector<TCase> cases = {
      {"GET", "/google/drive/v3/files", 503, "", "/error/errors/0/reason", "backendError"},
      {"GET", "/google/drive/v3/files", 429, "", "/error/errors/0/reason", "rateLimitExceeded"},
      {"POST", "/oauth/token", 500, "", "/error", "internal_failure"},
      {"POST", "/identity/v1/accounts:signInWithPassword", 400, "TOO_MANY_ATTEMPTS_TRY_LATER",
       "/error/message", "TOO_MANY_ATTEMPTS_TRY_LATER"},
      {"GET", "/rtdb/a.json", 503, "", "/error", "Service Unavailable"},
  };
  for (const auto& c : cases) {
    TFault fault;
    fault.FMethod = c.FMethod;
    fault.FPath = c.FPath;
    fault.FStatus = c.FStatus;
    fault.FReason = c.FReason;
    // No FCount is set. The first two cases share a path, and earlier rules take a request first.
    // So the 429 case only passes if the 503 rule is spent after its single answer.
    FCloud->AddFault(fault);
    // GET goes out with no body and no content type. The other methods send an empty JSON object
    // marked as JSON.
    const std::string body = c.FMethod == "GET" ? "" : "{}";
    const auto answer =
        Send(c.FMethod, c.FPath, body, body.empty() ? "" : "application/json", Bearer(FToken));
    EXPECT_EQ(answer.FStatus, c.FStatus) << c.FPath;
    const auto json = answer.Json();
    // ASSERT stops the loop at the first body that is not JSON and prints that body. Without it,
    // the pointer lookup below would run on nothing.
    ASSERT_FALSE(json.is_discarded()) << c.FPath << ": " << answer.FBody;
    // value() with a pointer returns the empty default when the field is missing. A body of the
    // wrong shape then fails the comparison instead of throwing.
    EXPECT_EQ(json.value(nlohmann::json::json_pointer(c.FPointer), std::string()), c.FText)
        << c.FPath;
  }
}

TEST_F(FaultsJournalTest, DropConnectionCutsADownloadAfterTheGivenBytes) {
  const std::string content = RandomBytes(100000, 12);
  const std::string id = FCloud->PutDriveFile(kUser, FRoot, "d.bin", content);
  TFault drop;
  // This fault breaks the connection partway through the answer instead of replacing its status.
  drop.FKind = TFaultKind::DropConnection;
  drop.FPath = "/google/drive/v3/files/" + id;
  drop.FDropAfterBytes = 4096;
  FCloud->AddFault(drop);
  // The raw client with a content receiver keeps every byte that arrives before the cut. This lets
  // the exact prefix be compared after the transfer fails.
  httplib::Client client("127.0.0.1", FCloud->Port());
  std::string received;
  const auto result = client.Get("/google/drive/v3/files/" + id + "?alt=media", Bearer(FToken),
                                 [&](const char* data, std::size_t size) {
                                   received.append(data, size);
                                   // Returning true asks the client to keep reading, so the only
                                   // thing that stops the stream is the dropped connection.
                                   return true;
                                 });
  EXPECT_FALSE(result) << "the connection must break";
  EXPECT_EQ(received, content.substr(0, 4096));
  // The drop is spent by the first download. A second download of the same id returns all 100000
  // bytes.
  EXPECT_EQ(
      Send("GET", "/google/drive/v3/files/" + id + "?alt=media", {}, {}, Bearer(FToken)).FBody,
      content);
}

TEST_F(FaultsJournalTest, LatencyGoesThroughTheInjectedSleeper) {
  TFault slow;
  slow.FKind = TFaultKind::Latency;
  slow.FPath = "/google/*";
  slow.FLatency = std::chrono::milliseconds(2500);
  FCloud->AddFault(slow);
  EXPECT_EQ(List().FStatus, 200);
  // The list still answers 200. The fault's only trace is one 2500 ms entry in Sleeps(), which
  // shows the delay was handed to the fixture's sleeper once for the one matching request.
  EXPECT_EQ(Sleeps(), std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(2500)});
}

TEST_F(FaultsJournalTest, RejectTokenFailsOtherwiseValidCredentials) {
  TFault reject;
  reject.FKind = TFaultKind::RejectToken;
  reject.FPath = "/google/*";
  FCloud->AddFault(reject);
  const auto answer = List();
  // The token is valid, yet the rule makes Drive answer 401 with its authError reason.
  EXPECT_EQ(answer.FStatus, 401);
  EXPECT_EQ(answer.Json()["error"]["errors"][0]["reason"], "authError");
  // The rule covered one request. The same token works again straight after.
  EXPECT_EQ(List().FStatus, 200);
}

TEST_F(FaultsJournalTest, ShortPageAnswersFewerEntriesAndATokenToTheRest) {
  const std::string folder = FCloud->CreateDriveFolder(kUser, FRoot, "p");
  const std::string a = FCloud->PutDriveFile(kUser, folder, "a", "1");
  const std::string b = FCloud->PutDriveFile(kUser, folder, "b", "2");
  // Restricts the listing to folder p and asks for only ids and the page token, so each page holds
  // exactly the files a and b.
  const std::string query =
      "?fields=nextPageToken,files(id)&q=" + Enc("'" + folder + "' in parents");
  const auto page = [&](const std::string& token) {
    return Send("GET",
                "/google/drive/v3/files" + query + (token.empty() ? "" : "&pageToken=" + token), {},
                {}, Bearer(FToken));
  };

  // With FPageEntries left unset, this rule answers a page with no files but still with a token.
  TFault empty;
  empty.FKind = TFaultKind::ShortPage;
  empty.FPath = "/google/drive/v3/files";
  FCloud->AddFault(empty);
  // Copies the path and kind, then allows one entry. Both rules match the same list requests and
  // are used in the order they were added.
  TFault one = empty;
  one.FPageEntries = 1;
  FCloud->AddFault(one);  // the earlier rule takes the first list request

  // Empty page, then one entry, then the rest without a token.
  const auto first = page("");
  ASSERT_EQ(first.FStatus, 200);
  EXPECT_TRUE(first.Json()["files"].empty());
  ASSERT_TRUE(first.Json().contains("nextPageToken"));
  // The token from the faulted page continues the same listing. The one-entry page therefore
  // starts at a, the first file.
  const auto second = page(first.Json()["nextPageToken"]);
  ASSERT_EQ(second.Json()["files"].size(), 1U);
  EXPECT_EQ(second.Json()["files"][0]["id"], a);
  ASSERT_TRUE(second.Json().contains("nextPageToken"));
  // No rule is left, so this page is served normally. It returns the remaining file b and, being
  // the end, no token.
  const auto third = page(second.Json()["nextPageToken"]);
  ASSERT_EQ(third.Json()["files"].size(), 1U);
  EXPECT_EQ(third.Json()["files"][0]["id"], b);
  EXPECT_FALSE(third.Json().contains("nextPageToken"));

  // FFault names the kind of fault that shaped each journalled answer, or is empty when none did.
  // The last three entries match the three pages above, in order.
  const auto journal = FCloud->Journal();
  ASSERT_GE(journal.size(), 3U);
  EXPECT_EQ(journal[journal.size() - 3].FFault, "shortPage");
  EXPECT_EQ(journal[journal.size() - 2].FFault, "shortPage");
  EXPECT_EQ(journal.back().FFault, "");

  // The same through the control endpoint, on a revision list.
  const auto added = Send("POST", "/_control/faults",
                          R"({"kind":"shortPage","path":"/google/drive/v3/files/*/revisions"})",
                          "application/json");
  EXPECT_EQ(added.FStatus, 200);
  const auto revisions =
      Send("GET", "/google/drive/v3/files/" + a + "/revisions", {}, {}, Bearer(FToken));
  ASSERT_EQ(revisions.FStatus, 200);
  EXPECT_TRUE(revisions.Json()["revisions"].empty());
  EXPECT_TRUE(revisions.Json().contains("nextPageToken"));
}

TEST_F(FaultsJournalTest, JournalRecordsTheShapeOfEachRequest) {
  // Clears the journal first so the two requests below sit at indexes 0 and 1.
  FCloud->ClearJournal();
  const std::string body = R"({"name":"j"})";
  Send("POST", "/google/drive/v3/files?fields=id", body, "application/json", Bearer(FToken));
  Send("GET", "/google/drive/v3/files/1nope", {}, {}, Bearer(FToken));
  Send("GET", "/_control/health");  // control requests stay out of the journal
  const auto journal = FCloud->Journal();
  ASSERT_EQ(journal.size(), 2U);
  EXPECT_EQ(journal[0].FMethod, "POST");
  // The path is stored without its query. The query is kept apart, without the leading ?.
  EXPECT_EQ(journal[0].FPath, "/google/drive/v3/files");
  EXPECT_EQ(journal[0].FQuery, "fields=id");
  // FBodySize records the request body's length in bytes.
  EXPECT_EQ(journal[0].FBodySize, body.size());
  EXPECT_EQ(journal[0].FStatus, 200);
  // Header lookup ignores case. The name is given in lower case here and in mixed case on the next
  // line.
  EXPECT_EQ(journal[0].Header("authorization"), "Bearer " + FToken);
  EXPECT_EQ(journal[0].Header("Content-Type"), "application/json");
  // A request for an unknown id is still journalled with its 404, and it has no fault name.
  EXPECT_EQ(journal[1].FStatus, 404);
  EXPECT_TRUE(journal[1].FFault.empty());
}

TEST_F(FaultsJournalTest, ControlEndpointOffersFaultsJournalClockAndHelpers) {
  auto answer = Send(
      "POST", "/_control/faults",
      R"({"kind":"respond","method":"GET","path":"/google/drive/v3/files","status":500,"count":1})",
      "application/json");
  ASSERT_EQ(answer.FStatus, 200) << answer.FBody;
  EXPECT_EQ(answer.Json()["ids"].size(), 1U);
  // GET lists the pending rules. Count 1 means the list shrinks from one to zero after the single
  // faulted request.
  EXPECT_EQ(Send("GET", "/_control/faults").Json().size(), 1U);
  EXPECT_EQ(List().FStatus, 500);
  EXPECT_EQ(Send("GET", "/_control/faults").Json().size(), 0U);

  const auto journal = Send("GET", "/_control/journal").Json();
  ASSERT_FALSE(journal.empty());
  // The control journal is JSON. Its last entry carries the faulted status and the kind name
  // respond.
  EXPECT_EQ(journal.back()["status"], 500);
  EXPECT_EQ(journal.back()["fault"], "respond");
  EXPECT_EQ(Send("DELETE", "/_control/journal").FStatus, 200);
  EXPECT_TRUE(FCloud->Journal().empty());

  answer = Send("POST", "/_control/drive/users",
                R"({"email":"c@devcloud.test","storageLimit":"5000"})", "application/json");
  ASSERT_EQ(answer.FStatus, 200);
  const std::string root = answer.Json()["rootId"];
  EXPECT_EQ(FCloud->DriveRootId("c@devcloud.test"), root);
  const auto tokens =
      Send("POST", "/_control/drive/tokens", R"({"email":"c@devcloud.test"})", "application/json")
          .Json();
  const auto about = Send("GET", "/google/drive/v3/about?fields=storageQuota(limit)", {}, {},
                          Bearer(tokens["accessToken"]));
  EXPECT_EQ(about.Json()["storageQuota"]["limit"], "5000");

  const auto before = FCloud->Now();
  answer = Send("POST", "/_control/clock", R"({"advanceSeconds":3600})", "application/json");
  // GE rather than EQ allows for any time that passes between the two reads of Now.
  EXPECT_GE(FCloud->Now() - before, std::chrono::seconds(3600));
  answer =
      Send("POST", "/_control/clock", R"({"now":"2030-01-02T03:04:05.678Z"})", "application/json");
  // Setting an absolute time echoes it back in the same text form, milliseconds included.
  EXPECT_EQ(answer.Json()["now"], "2030-01-02T03:04:05.678Z");

  EXPECT_EQ(Send("PUT", "/_control/directory/a/b", R"({"x":1})", "application/json").FStatus, 200);
  // Each extra path segment nests one level, so writing at a/b makes node a read back as an object
  // holding b.
  EXPECT_EQ(FCloud->ReadNode("a"), R"({"b":{"x":1}})");
  EXPECT_EQ(Send("GET", "/_control/nosuch").FStatus, 404);
  // An unknown fault kind is refused with 400 rather than added.
  EXPECT_EQ(Send("POST", "/_control/faults", R"({"kind":"bogus"})", "application/json").FStatus,
            400);
}

// Six threads each make ten uploads and ten database writes at once. Then every upload and every
// key must be present, and each must be intact.
TEST_F(FaultsJournalTest, ConcurrentClientsKeepTheStateConsistent) {
  FCloud->AddIdentityUser("svc@brevanto.dev", "DevCloud-Pass15");
  const std::string idToken = FCloud->IssueIdToken("svc@brevanto.dev");
  constexpr int kThreads = 6;
  constexpr int kRounds = 10;
  std::vector<std::thread> threads;
  // The counter is atomic because every thread increments it.
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        const std::string name = "t" + std::to_string(t) + "r" + std::to_string(r);
        // Builds a multipart/related body split by the boundary b named in the content type. The
        // JSON part gives the file its name, and the text part holds the same name as the content.
        const std::string body = "--b\r\nContent-Type: application/json\r\n\r\n{\"name\":\"" +
                                 name + "\"}\r\n--b\r\nContent-Type: text/plain\r\n\r\n" + name +
                                 "\r\n--b--";
        if (Send("POST", "/google/upload/drive/v3/files?uploadType=multipart", body,
                 "multipart/related; boundary=b", Bearer(FToken))
                .FStatus != 200) {
          ++failures;
        }
        // Each PATCH adds its own key to counts. A lost or overwritten merge would leave fewer
        // than sixty keys. The id token travels in the auth query parameter.
        if (Send("PATCH", "/rtdb/counts.json?auth=" + idToken,
                 "{\"" + name + "\":" + std::to_string(r) + "}", "application/json")
                .FStatus != 200) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  const auto files = FCloud->DriveChildren(FRoot);
  EXPECT_EQ(files.size(), static_cast<std::size_t>(kThreads * kRounds));
  // Comparing each file's content with its name shows that no request's parts got mixed with
  // another's.
  for (const auto& file : files) EXPECT_EQ(FCloud->DriveFileContent(file.FId), file.FName);
  EXPECT_EQ(nlohmann::json::parse(FCloud->ReadNode("counts")).size(),
            static_cast<std::size_t>(kThreads * kRounds));
}

}  // namespace
}  // namespace brevanto::devcloud::testing
