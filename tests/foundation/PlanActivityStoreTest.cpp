/*
 * Exercises the plan activity store, which keeps one snapshot per plan in a protected file under a
 * folder: the run's stage, state, stamps, files and a capped list of recent events. Tests drive
 * the fixture's store through Begin, Update and Finish calls, or their Hold forms, while a manual
 * clock supplies every time. Results are read back through TryGetPlanActivity or
 * LoadPlanActivities. A held change waits for the next write, an explicit WriteHeldPlanActivity or
 * the store object's destruction. Other tests write the file directly to check older, damaged or
 * foreign files, and one runs two processes that write at once.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "FoundationTestSupport.h"
#include "common/Errors.h"
#include "common/Files.h"
#include "common/Json.h"
#include "foundation/uPlanActivityStore.h"
#include "foundation/uSecureString.h"
#include "platform/Environment.h"

namespace brevanto {
namespace {

using namespace std::chrono_literals;

// Each test gets its own folder from the base fixture and a store bound to it, so stamps move only
// when a test calls Advance.
class PlanActivity : public testing::TFoundationTest {
 protected:
  // FClock is declared before FStore and members initialise in declaration order, so the clock
  // exists when the store is built from it. DatabaseName holds two names joined by ';', which
  // snapshots show as "Sales, Stock".
  PlanActivity() : FClock(std::chrono::system_clock::now()), FStore(FDir.Path(), FClock) {
    FPlan.ID = "{PLAN-1}";
    FPlan.Name = "Muhasebe";
    FPlan.DatabaseName = "Sales;Stock";
  }
  // Uses EXPECT rather than ASSERT, so a missing snapshot marks the test failed but the test goes
  // on with whatever the call left in s.
  TPlanActivitySnapshot Get(const std::string& id = "{PLAN-1}") {
    TPlanActivitySnapshot s;
    EXPECT_TRUE(FStore.TryGetPlanActivity(id, s)) << id;
    return s;
  }

  testing::TManualClock FClock;
  TPlanActivityStore FStore;
  TBackupPlan FPlan;
};

// A whole run. Begin marks it running, stage updates move CurrentStage, Finish records success and
// the file, and the next Begin clears only the per-run fields.
TEST_F(PlanActivity, RunMovesThroughItsStages) {
  FStore.BeginPlanActivity(FPlan);
  const TDateTime started = FClock.Now();
  TPlanActivitySnapshot s = Get();
  EXPECT_TRUE(s.IsRunning);
  EXPECT_EQ(s.CurrentStage, "Hazirlaniyor");
  EXPECT_EQ(s.CurrentState, "running");
  EXPECT_EQ(s.PlanName, "Muhasebe");
  EXPECT_EQ(s.DatabaseName, "Sales, Stock");
  EXPECT_EQ(s.LastMessage, "Plan calistirildi.");
  // The stamps are compared as formatted text, so they only need to agree at the precision of that
  // form.
  EXPECT_EQ(FormatPlanDateTime(s.LastStartedAt), FormatPlanDateTime(started));
  // Begin uses one time for both the start and the update stamp.
  EXPECT_EQ(s.LastUpdatedAt, s.LastStartedAt);

  FClock.Advance(90s);
  FStore.UpdatePlanActivityStage(FPlan, "Yukleniyor", "", true, "Sales_1.bak");
  FClock.Advance(30s);
  // This call passes false for the upload flag, yet the snapshot keeps the true set by the
  // previous update.
  FStore.UpdatePlanActivityStage(FPlan, "Temizlik", "eski dosyalar", false, "");
  s = Get();
  EXPECT_TRUE(s.UploadCompleted) << "stays true until the next start";
  EXPECT_EQ(s.CurrentStage, "Temizlik");
  // The clock has moved 90 s and then 30 s since the start, 120 s in all, which is two whole
  // minutes.
  EXPECT_EQ(MinutesBetween(s.LastUpdatedAt, s.LastStartedAt), 2);

  FClock.Advance(60s);
  // Finish comes at 180 s and sets the completion, success and update stamps to that one time.
  FStore.FinishPlanActivity(FPlan, true, "Yedek tamam", true, "Sales_1.bak");
  s = Get();
  EXPECT_FALSE(s.IsRunning);
  EXPECT_EQ(s.CurrentStage, "Tamamlandi");
  EXPECT_EQ(s.CurrentState, "success");
  EXPECT_EQ(s.LastCompletedAt, s.LastUpdatedAt);
  EXPECT_EQ(s.LastSuccessAt, s.LastCompletedAt);
  EXPECT_EQ(s.LastBackupFile, "Sales_1.bak");
  EXPECT_EQ(s.ActiveFile, "Sales_1.bak");

  // One event from Begin, one for each of the two stage updates, and one from Finish.
  ASSERT_EQ(s.RecentEvents.size(), 4u);
  EXPECT_EQ(s.RecentEvents[0].Title, "Plan Basladi");
  EXPECT_EQ(s.RecentEvents[1].Title, "Yukleniyor");
  EXPECT_EQ(s.RecentEvents[1].Details, "Sales_1.bak") << "empty message: the file name";
  EXPECT_EQ(s.RecentEvents[2].Details, "eski dosyalar");
  EXPECT_EQ(s.RecentEvents[3].Title, "Tamamlandi");

  // A new start resets UploadCompleted and ActiveFile but keeps LastBackupFile.
  FStore.BeginPlanActivity(FPlan);
  s = Get();
  EXPECT_FALSE(s.UploadCompleted);
  EXPECT_EQ(s.ActiveFile, "");
  EXPECT_EQ(s.LastBackupFile, "Sales_1.bak") << "kept from the finished run";
}

// A held change is not in the file until the next write of the same store object, which carries
// it first, with the time it was held; the result is what two writes would have left.
TEST_F(PlanActivity, AHeldChangeGoesWithTheNextWrite) {
  FStore.BeginPlanActivity(FPlan);
  FClock.Advance(10s);
  FStore.FinishPlanActivity(FPlan, true, "dunku", true, "eski.bak");
  const TPlanActivitySnapshot before = Get();

  FClock.Advance(1h);
  // The start is held in memory with the current clock time. The file still holds the finished
  // run, as the next checks show.
  FStore.HoldPlanActivityBegin(FPlan);
  const TDateTime heldAt = FClock.Now();
  FClock.Advance(2s);
  FStore.HoldPlanActivityStage(FPlan, "Klasor Hazirlik", "esleniyor", false, "");
  TPlanActivitySnapshot s = Get();
  EXPECT_FALSE(s.IsRunning) << "held changes are not written yet";
  EXPECT_EQ(s.RecentEvents.size(), before.RecentEvents.size());

  FClock.Advance(3s);
  // This ordinary write first carries both held changes, in the order they were held, and then
  // adds its own stage: three new events.
  FStore.UpdatePlanActivityStage(FPlan, "Klasor", "1/2 dosya", false, "a.txt");
  s = Get();
  ASSERT_EQ(s.RecentEvents.size(), before.RecentEvents.size() + 3);
  const auto& events = s.RecentEvents;
  const size_t first = before.RecentEvents.size();
  EXPECT_EQ(events[first].Title, "Plan Basladi");
  // The held start keeps the time it was held, not the time of the write 5 s later that carried
  // it.
  EXPECT_EQ(FormatPlanDateTime(events[first].Timestamp), FormatPlanDateTime(heldAt));
  EXPECT_EQ(events[first + 1].Title, "Klasor Hazirlik");
  EXPECT_EQ(events[first + 2].Title, "Klasor");
  EXPECT_EQ(FormatPlanDateTime(s.LastStartedAt), FormatPlanDateTime(heldAt));
  EXPECT_TRUE(s.IsRunning);
  EXPECT_FALSE(s.UploadCompleted) << "the held start cleared it";
  EXPECT_EQ(s.CurrentStage, "Klasor");

  // A held closing stage goes with the end, before it.
  FStore.HoldPlanActivityStage(FPlan, "Upload Tamamlandi", "2 dosya", true, "");
  FClock.Advance(1s);
  FStore.FinishPlanActivity(FPlan, true, "2 dosya", true, "");
  s = Get();
  ASSERT_GE(s.RecentEvents.size(), 2u);
  // The held closing stage lands just before Finish's own closing event.
  EXPECT_EQ(s.RecentEvents[s.RecentEvents.size() - 2].Title, "Upload Tamamlandi");
  EXPECT_EQ(s.RecentEvents.back().Title, "Tamamlandi");
  EXPECT_FALSE(s.IsRunning);
  EXPECT_EQ(s.CurrentState, "success");
}

// Nothing held is lost: it is written on request, or when the store object goes; a write that
// fails keeps it for the next one.
TEST_F(PlanActivity, AHeldChangeIsWrittenWhenTheStoreGoesOrOnRequest) {
  {
    // A store of its own, destroyed at the closing brace, which writes its held start. The fixture
    // store then reads that start from the same file.
    TPlanActivityStore store(FDir.Path(), FClock);
    store.HoldPlanActivityBegin(FPlan);
  }
  EXPECT_TRUE(Get().IsRunning);

  FStore.HoldPlanActivityStage(FPlan, "Klasor", "", false, "b.txt");
  FStore.WriteHeldPlanActivity();
  EXPECT_EQ(Get().CurrentStage, "Klasor");
  EXPECT_EQ(Get().ActiveFile, "b.txt");

  // A folder where the file should be: the write fails, the held stage stays held.
  const std::filesystem::path blocked = FDir.Path() / "blocked";
  // The store is built while the path is still free. Writing a plain file at that path afterwards
  // means the store's file cannot be created inside it.
  TPlanActivityStore store(blocked, FClock);
  testing::WriteTextFile(blocked, "not a folder");
  store.HoldPlanActivityStage(FPlan, "Klasor", "", false, "c.txt");
  // The failed write throws but keeps the held stage in the store.
  EXPECT_ANY_THROW(store.WriteHeldPlanActivity());
  std::filesystem::remove(blocked);
  std::filesystem::create_directories(blocked);
  // Once a real folder stands at the path, the same held stage is written.
  store.WriteHeldPlanActivity();
  TPlanActivitySnapshot s;
  ASSERT_TRUE(store.TryGetPlanActivity("{PLAN-1}", s));
  EXPECT_EQ(s.ActiveFile, "c.txt");
}

// A failed run sets the failure stage and state and moves LastCompletedAt, but leaves
// LastSuccessAt at the earlier success.
TEST_F(PlanActivity, FailedRunKeepsLastSuccess) {
  FStore.BeginPlanActivity(FPlan);
  FStore.FinishPlanActivity(FPlan, true, "ok", true, "a.bak");
  const TDateTime success = Get().LastSuccessAt;
  FClock.Advance(1h);
  FStore.BeginPlanActivity(FPlan);
  FStore.FinishPlanActivity(FPlan, false, "Baglanti hatasi", false, "");
  const TPlanActivitySnapshot s = Get();
  EXPECT_EQ(s.CurrentStage, "Hata");
  EXPECT_EQ(s.CurrentState, "failed");
  EXPECT_EQ(s.LastSuccessAt, success);
  // The second run starts and ends one hour after the first, with no advance in between, so the
  // gap is 60 minutes.
  EXPECT_EQ(MinutesBetween(s.LastCompletedAt, success), 60);
  EXPECT_EQ(s.RecentEvents.back().Details, "Baglanti hatasi");
}

// Recent events are capped at 18. After 19 updates the oldest event, "Stage 1", is gone.
TEST_F(PlanActivity, NineteenthEventDropsTheFirst) {
  for (int i = 1; i <= 19; ++i) {
    FStore.UpdatePlanActivityStage(FPlan, "Stage " + std::to_string(i), "m", false, "");
  }
  const TPlanActivitySnapshot s = Get();
  ASSERT_EQ(s.RecentEvents.size(), 18u);
  EXPECT_EQ(s.RecentEvents.front().Title, "Stage 2");
  EXPECT_EQ(s.RecentEvents.back().Title, "Stage 19");
  EXPECT_NE(s.LastStartedAt, 0) << "an update without a start still sets the start";
}

// Plan IDs match regardless of case. The update under "{plan-1}" joins the snapshot begun as
// "{PLAN-1}" and adds its second event, and the ID takes the latest write's spelling.
TEST_F(PlanActivity, IdsDifferingInCaseShareOneSnapshot) {
  FStore.BeginPlanActivity(FPlan);
  TBackupPlan other = FPlan;
  other.ID = "{plan-1}";
  FStore.UpdatePlanActivityStage(other, "Yukleniyor", "x", false, "");
  const auto all = FStore.LoadPlanActivities();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].PlanID, "{plan-1}");
  EXPECT_EQ(all[0].RecentEvents.size(), 2u);
}

// A plain JSON file is still read. "True" counts as true, a number for UploadCompleted as false, a
// bad stamp as 0, and an event that is not an object is dropped. The read also leaves the file in
// protected form.
TEST_F(PlanActivity, PlainFileOfEarlierReleaseIsReadAndProtected) {
  testing::WriteTextFile(
      FStore.FilePath(),
      R"([{"PlanID":"{PLAN-1}","IsRunning":"True","LastStartedAt":"2024-01-02T03:04:05",)"
      R"("LastSuccessAt":"bad","RecentEvents":[{"Title":"t"},"junk"],"UploadCompleted":1}])");
  const TPlanActivitySnapshot s = Get();
  EXPECT_TRUE(s.IsRunning);
  EXPECT_FALSE(s.UploadCompleted);
  EXPECT_EQ(FormatPlanDateTime(s.LastStartedAt), "2024-01-02 03:04:05");
  EXPECT_EQ(s.LastSuccessAt, 0);
  ASSERT_EQ(s.RecentEvents.size(), 1u);
  EXPECT_TRUE(testing::ReadTextFile(FStore.FilePath())
                  .starts_with("\xEF\xBB\xBF"
                               "dpapi:"));
}

// After the machine switch, the file written by the first Begin cannot be unprotected. Loading
// returns nothing and renames it with a .corrupt suffix, and the next Begin starts a new file
// without plan "other".
TEST_F(PlanActivity, UnreadableFileIsMovedAsideAndTheNextWriteStartsAfresh) {
  TBackupPlan other = FPlan;
  other.ID = "other";
  FStore.BeginPlanActivity(other);
  BREVANTO_SWITCH_MACHINE();
  EXPECT_TRUE(FStore.LoadPlanActivities().empty());
  EXPECT_TRUE(std::filesystem::exists(FDir / "planactivity.json.corrupt"));
  FStore.BeginPlanActivity(FPlan);
  const auto all = FStore.LoadPlanActivities();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].PlanID, "{PLAN-1}");
}

// Here it is a top-level element, not an event, that is not an object. Both the load and Begin
// throw EBrevantoError, and Begin leaves the file's bytes unchanged.
TEST_F(PlanActivity, ElementThatIsNoObjectRaisesAndTouchesNothing) {
  WriteUtf8FileAtomic(FStore.FilePath(), ProtectString(R"([{"PlanID":"a"}, 5])"));
  const std::string before = testing::ReadTextFile(FStore.FilePath());
  EXPECT_THROW((void)FStore.LoadPlanActivities(), EBrevantoError);
  EXPECT_THROW(FStore.BeginPlanActivity(FPlan), EBrevantoError);
  EXPECT_EQ(testing::ReadTextFile(FStore.FilePath()), before);
}

// The stored file as the desktop program reads it: BOM, one protected line, and inside a compact
// array of snapshots with exactly these keys in this order and kinds, events likewise.
TEST_F(PlanActivity, RawFileHoldsTheDocumentedKeysAndKinds) {
  FStore.BeginPlanActivity(FPlan);
  FStore.UpdatePlanActivityStage(FPlan, "Yukleniyor", "yarisi", true, "a.bak");
  FStore.FinishPlanActivity(FPlan, true, "bitti", true, "a.bak");
  const std::string raw = testing::ReadTextFile(FStore.FilePath());
  ASSERT_TRUE(
      raw.starts_with("\xEF\xBB\xBF"
                      "dpapi:"))
      << raw.substr(0, 12);
  // No space or line break anywhere, so the protected body is a single unbroken line.
  EXPECT_EQ(raw.find_first_of("\r\n "), std::string::npos) << "one line of Base64";
  // The BOM is stripped before unprotecting, which gives the JSON text.
  const std::string json = UnprotectString(std::string(StripUtf8Bom(raw)));
  EXPECT_EQ(json.find_first_of("\r\n"), std::string::npos) << "compact";
  const auto doc = TryParseJson(json);
  ASSERT_TRUE(doc.has_value() && doc->is_array() && doc->size() == 1u);
  const auto& snapshot = (*doc)[0];

  // The fifteen keys in this exact order. The two flags are booleans, events an array, and
  // everything else a string, stamps included.
  const std::vector<std::string> expected{
      "PlanID",       "PlanName",      "DatabaseName",   "IsRunning",       "CurrentStage",
      "CurrentState", "LastStartedAt", "LastUpdatedAt",  "LastCompletedAt", "LastSuccessAt",
      "LastMessage",  "ActiveFile",    "LastBackupFile", "UploadCompleted", "RecentEvents"};
  std::vector<std::string> keys;
  for (const auto& [key, value] : snapshot.items()) {
    keys.push_back(key);
    if (key == "IsRunning" || key == "UploadCompleted")
      EXPECT_TRUE(value.is_boolean()) << key;
    else if (key == "RecentEvents")
      EXPECT_TRUE(value.is_array()) << key;
    else
      EXPECT_TRUE(value.is_string()) << key << " is " << value.type_name();
  }
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(snapshot.at("PlanID"), "{PLAN-1}");
  EXPECT_EQ(snapshot.at("DatabaseName"), "Sales, Stock");
  EXPECT_EQ(snapshot.at("CurrentState"), "success");
  // Finish sets the completion and success stamps to its own update time.
  EXPECT_EQ(snapshot.at("LastCompletedAt"), snapshot.at("LastUpdatedAt"));
  EXPECT_EQ(snapshot.at("LastSuccessAt"), snapshot.at("LastUpdatedAt"));
  EXPECT_EQ(snapshot.at("ActiveFile"), "a.bak");
  EXPECT_EQ(snapshot.at("LastBackupFile"), "a.bak");

  // Three events: Begin, the upload stage and Finish.
  ASSERT_EQ(snapshot.at("RecentEvents").size(), 3u);
  for (const auto& event : snapshot.at("RecentEvents")) {
    std::vector<std::string> eventKeys;
    for (const auto& [key, value] : event.items()) {
      eventKeys.push_back(key);
      EXPECT_TRUE(value.is_string()) << key;
    }
    EXPECT_EQ(eventKeys, (std::vector<std::string>{"Timestamp", "Title", "Details"}));
  }
  EXPECT_EQ(snapshot.at("RecentEvents").at(1).at("Title"), "Yukleniyor");
  EXPECT_EQ(snapshot.at("RecentEvents").at(1).at("Details"), "yarisi");
  // The closing event's stamp is the snapshot's last update time.
  EXPECT_EQ(snapshot.at("RecentEvents").at(2).at("Timestamp"), snapshot.at("LastUpdatedAt"));
  // The stamps are the fixed form, whatever the regional settings.
  TDateTime stamp = 0;
  EXPECT_TRUE(TryParsePlanDateTime(snapshot.at("LastStartedAt").get<std::string>(), stamp));
  // Parsing the stored stamp and formatting it again gives the same text, so the stored form is
  // exactly the one FormatPlanDateTime writes.
  EXPECT_EQ(snapshot.at("LastStartedAt").get<std::string>(), FormatPlanDateTime(stamp));
}

// The size of a run's backup rides on its closing event, after the other keys and as text like
// them; a file of an earlier release has none and reads as before, its runs' sizes unknown.
TEST_F(PlanActivity, ARunsBackupSizeIsKeptOnItsClosingEventAndOldFilesStillRead) {
  // An earlier file's events have no BackupSize key, and they read with no size.
  WriteUtf8FileAtomic(
      FStore.FilePath(),
      ProtectString(
          R"([{"PlanID":"{PLAN-1}","PlanName":"Muhasebe","RecentEvents":[)"
          R"({"Timestamp":"2026-03-07 10:00:00","Title":"Plan Basladi","Details":"a"},)"
          R"({"Timestamp":"2026-03-07 10:04:00","Title":"Tamamlandi","Details":"b"}]}])"));
  TPlanActivitySnapshot s = Get();
  ASSERT_EQ(s.RecentEvents.size(), 2u);
  EXPECT_EQ(s.RecentEvents[1].Details, "b");
  EXPECT_EQ(s.RecentEvents[1].BackupSize, std::nullopt);

  constexpr std::int64_t kSize = 5'000'000'123;  // beyond 32 bits
  FStore.BeginPlanActivity(FPlan);
  FStore.UpdatePlanActivityStage(FPlan, "Upload", "gonderiliyor", false, "a.bak");
  // Finish takes an optional size, and only this successful run passes one.
  FStore.FinishPlanActivity(FPlan, true, "bitti", true, "a.bak", kSize);
  FStore.BeginPlanActivity(FPlan);
  FStore.FinishPlanActivity(FPlan, false, "Baglanti hatasi", false, "");
  s = Get();
  // The two old events, then Begin, Upload and Finish, then Begin and the failed Finish: 2 + 3 + 2
  // = 7.
  ASSERT_EQ(s.RecentEvents.size(), 7u);
  std::vector<std::optional<std::int64_t>> sizes;
  for (const auto& event : s.RecentEvents) sizes.push_back(event.BackupSize);
  EXPECT_EQ(sizes, (std::vector<std::optional<std::int64_t>>{std::nullopt, std::nullopt,
                                                             std::nullopt, std::nullopt, kSize,
                                                             std::nullopt, std::nullopt}));

  const std::string json =
      UnprotectString(std::string(StripUtf8Bom(testing::ReadTextFile(FStore.FilePath()))));
  const auto doc = TryParseJson(json);
  ASSERT_TRUE(doc.has_value() && doc->is_array() && doc->size() == 1u);
  std::vector<std::string> snapshotKeys;
  for (const auto& [key, value] : (*doc)[0].items()) snapshotKeys.push_back(key);
  EXPECT_EQ(snapshotKeys.back(), "RecentEvents");
  EXPECT_EQ(snapshotKeys.size(), 15u) << "no new snapshot key";
  const auto& events = (*doc)[0].at("RecentEvents");
  for (size_t i = 0; i < events.size(); ++i) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : events[i].items()) {
      keys.push_back(key);
      EXPECT_TRUE(value.is_string()) << key;
    }
    std::vector<std::string> expected{"Timestamp", "Title", "Details"};
    // Only the closing event of the sized run, at index 4, gains a BackupSize key, placed after
    // the other three.
    if (i == 4) expected.emplace_back("BackupSize");
    EXPECT_EQ(keys, expected) << i;
  }
  // The 64-bit size is stored as its decimal text.
  EXPECT_EQ(events[4].at("BackupSize"), "5000000123");
}

// BackupSize reads as a count whether it is a string or a number, and surrounding spaces are
// allowed. An empty string, letters, a minus sign, a unit suffix or null read as unknown.
TEST_F(PlanActivity, ASizeThatIsNoCountIsUnknown) {
  struct TCase {
    const char* Stored;  // the JSON value of "BackupSize"
    std::optional<std::int64_t> Read;
  };
  const TCase kCases[] = {
      {R"("0")", 0},
      {R"("1536")", 1536},
      {"1536", 1536},
      {R"(" 42 ")", 42},
      {R"("")", std::nullopt},
      {R"("abc")", std::nullopt},
      {R"("-5")", std::nullopt},
      {R"("12kB")", std::nullopt},
      {"null", std::nullopt},
  };
  for (const TCase& c : kCases) {
    // Each case replaces the whole file before reading, so no case sees another's event.
    WriteUtf8FileAtomic(
        FStore.FilePath(),
        ProtectString(std::string(R"([{"PlanID":"{PLAN-1}","RecentEvents":[)") +
                      R"({"Title":"Tamamlandi","BackupSize":)" + c.Stored + "}]}]"));
    const TPlanActivitySnapshot s = Get();
    ASSERT_EQ(s.RecentEvents.size(), 1u) << c.Stored;
    EXPECT_EQ(s.RecentEvents[0].BackupSize, c.Read) << c.Stored;
  }
}

// Two processes record runs of different plans at the same time; neither loses the other's.
TEST_F(PlanActivity, WritersInTwoProcessesKeepEachOthersSnapshots) {
  auto writer = [&](const std::string& plan) {
    // Starts the writer role test below with the folder and plan name in the environment. A result
    // of 0 counts as that writer's success.
    return testing::RunSelfInRole("PlanActivityWriterRole.*",
                                  {{"BREVANTO_ACTIVITY_WRITER_DIR", PathToUtf8(FDir.Path())},
                                   {"BREVANTO_ACTIVITY_WRITER_PLAN", plan}});
  };
  int first = -1;
  int second = -1;
  // Two threads, so that both writer processes run at the same time.
  std::thread a([&] { first = writer("A"); });
  std::thread b([&] { second = writer("B"); });
  a.join();
  b.join();
  ASSERT_EQ(first, 0);
  ASSERT_EQ(second, 0);
  const auto all = FStore.LoadPlanActivities();
  ASSERT_EQ(all.size(), 2u);
  for (const auto& s : all) {
    EXPECT_EQ(s.CurrentStage, "Tamamlandi") << s.PlanID;
    // Each writer made 152 events: Begin, Stages 0 to 149 and Finish. The cap keeps the last 18,
    // so index 16 is "Stage 149" and index 17 is the closing event.
    ASSERT_EQ(s.RecentEvents.size(), 18u) << s.PlanID;
    EXPECT_EQ(s.RecentEvents[16].Title, "Stage 149") << s.PlanID;
  }
}

// In a normal run both variables are unset and this test skips. It does work only when the test
// above starts it.
TEST(PlanActivityWriterRole, RecordRun) {
  const char* dir = std::getenv("BREVANTO_ACTIVITY_WRITER_DIR");
  const char* plan = std::getenv("BREVANTO_ACTIVITY_WRITER_PLAN");
  if (dir == nullptr || plan == nullptr) GTEST_SKIP() << "runs only as a writer of the test above";
  // Built from the folder alone, with no clock argument, and const, so Begin, Update and Finish
  // can be called on a const store.
  const TPlanActivityStore store{std::filesystem::path(dir)};
  TBackupPlan p;
  p.ID = plan;
  store.BeginPlanActivity(p);
  for (int i = 0; i < 150; ++i)
    store.UpdatePlanActivityStage(p, "Stage " + std::to_string(i), "", false, "");
  store.FinishPlanActivity(p, true, "ok", true, "f");
}

}  // namespace
}  // namespace brevanto
