// The service host with the real directory seam against the emulated directory.

#include <gtest/gtest.h>

#include "directory/DirectoryTestSupport.h"
#include "directory/uFirebaseAccountStore.h"
#include "foundation/uLogger.h"
#include "support/LogSupport.h"
#include "unattended/ServiceHostFakes.h"

namespace brevanto {
namespace {

// Its user name, password and customer fields match the values the first case passes to
// SaveSavedSignIn, so the heartbeat can find this node.
constexpr const char* kAccount =
    R"({"KullaniciAdi": "servis", "Email": "servis@x", "Sifre": "1", "Musteri": "Servis AS"})";

// Runs the real TDirectoryServiceStatus against the emulated cloud of TDirectoryTest, while plans,
// runner, updater and sleeper are the recording fakes; all of them share the base's FClock, so one
// Advance moves heartbeat times and plan ends together.
class ServiceDirectory : public testing::TDirectoryTest {
 protected:
  ServiceDirectory()
      : FRunner(FPlans, FClock), FUpdater(FClock), FServiceSleeper(FClock), FStatus(Ctx()) {
    // Each case has a log of its own, also when all cases run in one process; the host's
    // InitLogger then finds it open.
    testing::InitTestLogger(FDir.Path());
    // The account exists from the start, so whether the host reaches it depends only on a saved
    // sign-in.
    FCloud.WriteNode("Lisanslar/Bayi A/servis", kAccount);
    TBackupPlan plan;
    plan.ID = "P1";
    plan.Enabled = true;
    plan.AutoRun = true;
    plan.RunOnServiceStart = true;
    // A single plan that runs on service start, so the first RunCycle runs it whatever its
    // schedule.
    FPlans.FPlans = {plan};
    TServiceHostOptions options;
    options.ConfigDir = FDir.Path();
    options.Clock = &FClock;
    options.Sleeper = &FServiceSleeper;
    options.Plans = &FPlans;
    options.Directory = &FStatus;
    FHost = std::make_unique<TBrevantoBackupService>(FRunner, FUpdater, options);
  }
  // Closes this case's log so the next case's InitTestLogger opens a fresh one.
  ~ServiceDirectory() override { ShutdownLogger(); }

  // Returns the named field of the account node, or "(yok)" when the host never wrote it, which
  // lets a case assert that nothing arrived.
  [[nodiscard]] std::string Member(const std::string& name) const {
    const TJson node = TJson::parse(FCloud.ReadNode("Lisanslar/Bayi A/servis"));
    return node.contains(name) ? node[name].get<std::string>() : std::string("(yok)");
  }

  testing::TFakePlanSource FPlans;
  testing::TFakeRunner FRunner;
  testing::TFakeUpdater FUpdater;
  testing::TFakeServiceSleeper FServiceSleeper;
  TDirectoryServiceStatus FStatus;
  std::unique_ptr<TBrevantoBackupService> FHost;
};

TEST_F(ServiceDirectory, HeartbeatReachesTheAccountOfTheSavedSignIn) {
  SaveSavedSignIn({"servis", "1", "Servis AS"}, Ctx());
  FHost->ServiceStart();
  EXPECT_EQ(Member("ServisDurumu"), "Calisiyor");
  EXPECT_EQ(Member("ServisAktifCalismaSaati"), "0 saat 0 dk");
  // 150 minutes of service time show up at the stop as 2 h 30 min.
  FClock.Advance(std::chrono::minutes(150));
  FHost->ServiceStop();
  EXPECT_EQ(Member("ServisDurumu"), "Durduruldu");
  EXPECT_EQ(Member("ServisAktifCalismaSaati"), "2 saat 30 dk");
  EXPECT_EQ(Member("ServisSonBildirim"), FormatPlanDateTime(FClock.Now()));
}

TEST_F(ServiceDirectory, WithoutASavedSignInPlansStillRun) {
  FHost->ServiceStart();
  // With no saved sign-in the heartbeat and the token sync fail and only log warnings; the cycle
  // still runs P1.
  FHost->RunCycle();
  EXPECT_EQ(FRunner.FRuns, (std::vector<std::string>{"P1"}));
  EXPECT_EQ(Member("ServisDurumu"), "(yok)");
  const std::string log = testing::ReadTextFile(FDir / "log.txt");
  EXPECT_NE(log.find("[WARN ] Servis heartbeat Firebase'e yazilamadi: "), std::string::npos) << log;
  EXPECT_NE(log.find("[WARN ] Google token yerel onbellege cekilemedi: "), std::string::npos)
      << log;
}

}  // namespace
}  // namespace brevanto
