// Two accounts on one Linux machine: the service runs as root, the desktop program as a person's
// account that is a member of the group "brevanto". Both share the configuration folder (setgid,
// root:brevanto, 2770) and the machine key (0640 root:brevanto in a setgid folder), and run with
// umask 007. This test plays the machine with real processes under real user ids: this test
// binary started in a role, as root and, through setpriv (util-linux), as "nobody" with or without
// a stand-in group. It needs root and is skipped otherwise.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "FoundationTestSupport.h"
#include "common/Files.h"
#include "foundation/uAppConfig.h"
#include "foundation/uBackupPlans.h"
#include "foundation/uLogger.h"
#include "foundation/uPlanActivityStore.h"
#include "foundation/uSecureString.h"
#include "platform/DataProtection.h"
#include "platform/Environment.h"
#include "platform/FileCreationMask.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;
using testing::ReadTextFile;

constexpr const char* kRoleVariable = "BREVANTO_TWO_ACCOUNTS_ROLE";
constexpr const char* kDirVariable = "BREVANTO_TWO_ACCOUNTS_DIR";
constexpr int kNobody = 65534;
// The message a person outside the group gets, in every path that needs the key.
constexpr const char* kGroupPhrase = "'brevanto' grubuna";

std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

int Shell(const std::string& command) {
  return std::system(command.c_str());
}

// A group id nobody on this machine uses: the stand-in for "brevanto" (the test never changes
// /etc/group).
int FreeGroupId() {
  for (int gid = 48213; gid < 48313; ++gid)
    if (Shell("getent group " + std::to_string(gid) + " >/dev/null 2>&1") != 0) return gid;
  return -1;
}

class TwoAccounts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Shell("[ \"$(id -u)\" -eq 0 ]") != 0) GTEST_SKIP() << "needs root to start other accounts";
    if (Shell("command -v setpriv >/dev/null 2>&1") != 0) GTEST_SKIP() << "setpriv missing";
    FGroup = FreeGroupId();
    ASSERT_GT(FGroup, 0);
    const std::string g = std::to_string(FGroup);
    fs::permissions(FDir.Path(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
    for (const char* folder : {"state", "config", "open", "open/home"})
      fs::create_directories(FDir / folder);
    // As the install step leaves the machine: the key folder 2750 and the configuration folder
    // 2770, both root and the group; an open folder for results and the outsider's copies.
    ASSERT_EQ(Shell("chown 0:" + g + " " + Quote((FDir / "state").string()) + " " +
                    Quote((FDir / "config").string()) + " && chmod 2750 " +
                    Quote((FDir / "state").string()) + " && chmod 2770 " +
                    Quote((FDir / "config").string()) + " && chmod 0777 " +
                    Quote((FDir / "open").string()) + " " + Quote((FDir / "open/home").string())),
              0);
    FKey.emplace(kMachineKeyFileVariable, (FDir / "state" / "machine.key").string());
  }

  // Runs this binary in a role: as root, or as nobody with the group or without any.
  int RunRole(const std::string& role, const std::string& account) {
    std::string prefix;
    if (account == "member")
      prefix = "setpriv --reuid=" + std::to_string(kNobody) +
               " --regid=" + std::to_string(kNobody) + " --groups=" + std::to_string(FGroup) +
               " --inh-caps=-all -- ";
    else if (account == "outsider")
      prefix = "setpriv --reuid=" + std::to_string(kNobody) +
               " --regid=" + std::to_string(kNobody) + " --clear-groups --inh-caps=-all -- ";
    const std::string command =
        "cd / && HOME=" + Quote((FDir / "open/home").string()) + " " + kRoleVariable + "=" + role +
        " " + kDirVariable + "=" + Quote(FDir.Path().string()) + " " + prefix +
        Quote(GetProgramFilePath().string()) + " --gtest_filter=TwoAccountsRole.Run > " +
        Quote((FDir / "open" / (role + ".out")).string()) + " 2>&1";
    return Shell(command);
  }

  std::string Output(const std::string& role) {
    return ReadTextFile(FDir / "open" / (role + ".out"));
  }

  // Files and folders below `folder` whose group is not the stand-in group.
  std::string ForeignGroup(const fs::path& folder) {
    const auto out = FDir / "open" / "foreign.txt";
    Shell("find " + Quote(folder.string()) + " ! -group " + std::to_string(FGroup) + " > " +
          Quote(out.string()));
    return ReadTextFile(out);
  }

  testing::TTempDir FDir;
  int FGroup = -1;
  std::optional<testing::TScopedEnv> FKey;
};

bool GroupMayReadAndWrite(const fs::path& path) {
  const auto p = fs::status(path).permissions();
  return (p & fs::perms::group_read) != fs::perms::none &&
         (p & fs::perms::group_write) != fs::perms::none &&
         (p & fs::perms::others_all) == fs::perms::none;
}

TEST_F(TwoAccounts, ServiceAndDesktopUserShareEveryFileAndAnOutsiderIsToldToJoinTheGroup) {
  const fs::path config = FDir / "config";

  // The service (root) starts first: settings, a plan, a run, the log, a folder of its own.
  ASSERT_EQ(RunRole("service", "root"), 0) << Output("service");
  const fs::path key = FDir / "state" / "machine.key";
  ASSERT_TRUE(fs::exists(key));
  EXPECT_EQ(fs::status(key).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read)
      << "a key the service creates in the machine folder is for the group to read";

  // The desktop program of a group member reads all of it and writes its own changes.
  ASSERT_EQ(RunRole("desktop", "member"), 0) << Output("desktop");

  // The service reads the member's changes back.
  const TAppConfig back(config, FDir / "no-legacy");
  EXPECT_EQ(back.GetRootFolderID(), "kok-klasor");
  EXPECT_EQ(back.GetAuthPort(), 9191);
  const auto plans = TBackupPlanStore(config).LoadPlans();
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(plans[0].ID, "{SERVIS}");
  EXPECT_EQ(plans[1].ID, "{MASAUSTU}");
  TPlanActivitySnapshot snapshot;
  ASSERT_TRUE(TPlanActivityStore(config).TryGetPlanActivity("{SERVIS}", snapshot));
  EXPECT_EQ(snapshot.CurrentState, "success");
  const std::string log = ReadTextFile(config / "log.txt");
  EXPECT_NE(log.find("servis yazdi"), std::string::npos) << log;
  EXPECT_NE(log.find("masaustu yazdi"), std::string::npos) << log;
  EXPECT_TRUE(fs::exists(config / "restoremeta" / "masaustu.json"));

  // Everything either program created belongs to the group, readable and writable by it,
  // closed to others.
  EXPECT_EQ(ForeignGroup(config), "");
  for (const char* name : {"config.ini", "backupplans.json", "planactivity.json", "log.txt",
                           "restoremeta/masaustu.json"})
    EXPECT_TRUE(GroupMayReadAndWrite(config / name)) << name;
  EXPECT_EQ(fs::status(config / "restoremeta").permissions(),
            fs::perms::owner_all | fs::perms::group_all | fs::perms::set_gid);

  // An account outside the group reaches copies of the stores but not the key: it is told to
  // join the group, and the stores stay exactly as they were (not moved aside as damaged).
  for (const char* name : {"backupplans.json", "config.ini"}) {
    fs::copy_file(config / name, FDir / "open" / name);
    fs::permissions(
        FDir / "open" / name,
        fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
  }
  const std::string plansBefore = ReadTextFile(FDir / "open" / "backupplans.json");
  EXPECT_EQ(RunRole("outsider", "outsider"), 0) << Output("outsider");
  EXPECT_EQ(ReadTextFile(FDir / "open" / "backupplans.json"), plansBefore);
  EXPECT_FALSE(fs::exists(FDir / "open" / "backupplans.json.corrupt"));
  const std::string told = ReadTextFile(FDir / "open" / "outsider.txt");
  EXPECT_NE(told.find(kGroupPhrase), std::string::npos) << told;
  EXPECT_NE(told.find(key.string()), std::string::npos) << told;
  // No second key anywhere the outsider could write.
  EXPECT_EQ(Shell("find " + Quote((FDir / "open").string()) + " -name 'machine.key*' | grep -q ."),
            256);
}

// The other processes of the test above.
TEST(TwoAccountsRole, Run) {
  const std::string role = GetEnvironmentValue(kRoleVariable);
  const std::string dir = GetEnvironmentValue(kDirVariable);
  if (role.empty() || dir.empty()) GTEST_SKIP() << "runs only as a role of the test above";
  const fs::path base = Utf8ToPath(dir);
  const fs::path config = base / "config";
  const fs::path noLegacy = base / "no-legacy";
  // As every program's main does first.
  UseSharedFileCreationMask();

  if (role == "service") {
    TAppConfig settings(config, noLegacy);
    settings.SetRootFolderID("kok-klasor");
    TBackupPlan plan = NewBackupPlan();
    plan.ID = "{SERVIS}";
    plan.RarPassword = "gizli";
    TBackupPlanStore(config).SavePlans({plan});
    TPlanActivityStore(config).BeginPlanActivity(plan);
    InitLogger(config);
    LogInfo("servis yazdi");
    fs::create_directories(config / "restoremeta");
    return;
  }
  if (role == "desktop") {
    TAppConfig settings(config, noLegacy);
    ASSERT_EQ(settings.GetRootFolderID(), "kok-klasor");
    settings.SetAuthPort(9191);
    const TBackupPlanStore store(config);
    auto plans = store.LoadPlans();
    ASSERT_EQ(plans.size(), 1u);
    EXPECT_EQ(plans[0].RarPassword, "gizli");
    TBackupPlan mine = NewBackupPlan();
    mine.ID = "{MASAUSTU}";
    plans.push_back(mine);
    store.SavePlans(plans);
    TPlanActivityStore(config).FinishPlanActivity(plans[0], true, "tamam", true, "a.bak");
    InitLogger(config);
    LogInfo("masaustu yazdi");
    WriteFileAtomic(config / "restoremeta" / "masaustu.json", "{}");
    return;
  }
  if (role == "outsider") {
    const fs::path open = base / "open";
    std::string told;
    try {
      (void)TBackupPlanStore(open).LoadPlans();
      ADD_FAILURE() << "the plans loaded without the key";
    } catch (const EMachineKeyAccessError& e) {
      told = e.what();
    }
    try {
      (void)TAppConfig(open, noLegacy).GetRootFolderID();
      ADD_FAILURE() << "a protected setting read without the key";
    } catch (const EMachineKeyAccessError& e) {
      EXPECT_NE(std::string(e.what()).find(kGroupPhrase), std::string::npos) << e.what();
    }
    try {
      (void)ProtectString("yeni");
      ADD_FAILURE() << "protected with another key";
    } catch (const EBrevantoError& e) {
      EXPECT_NE(std::string(e.what()).find(kGroupPhrase), std::string::npos) << e.what();
    }
    testing::WriteTextFile(open / "outsider.txt", told);
    return;
  }
  FAIL() << "unknown role " << role;
}

}  // namespace
}  // namespace brevanto
