/*
 * Tests the saved sign-in record kept in signin.dat. It checks that the record round-trips across
 * contexts without plain text on disk, is served from memory for 60 seconds, is refused when
 * incomplete and raises an error when it comes from another machine. It also checks that file
 * operations are retried ten times and that a named lock coordinates this program with others.
 * Sign-in, refresh and token sync are tested on top of the record. NewContext stands for a fresh
 * process, FClock and FSleeper replace real time and waits, and FCloud serves the Lisanslar
 * directory.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/Errors.h"
#include "common/Files.h"
#include "common/Strings.h"
#include "directory/DirectoryTestSupport.h"
#include "directory/uFirebaseAccountStore.h"
#include "foundation/uLogger.h"
#include "platform/Environment.h"
#include "platform/NamedLock.h"
#include "support/LogSupport.h"

namespace brevanto {
namespace {

using namespace std::chrono_literals;
using testing::ReadTextFile;

class SavedSignIn : public testing::TDirectoryTest {
 protected:
  SavedSignIn() {
    FCloud.WriteNode("Lisanslar", R"({
      "ali_veli": {"KullaniciAdi": "ali.veli", "Email": "ali@firma.com", "Sifre": "Gizli-1",
                   "Musteri": "Ali Veli Ltd"}})");
  }
  std::filesystem::path File() const { return FDir / "signin.dat"; }
  // Each attempt of a failing file operation after the first waits 150 ms.
  void ExpectTenAttempts() const {
    const auto waits = FSleeper.Waits();
    // Ten attempts give nine waits, because the first attempt does not wait.
    ASSERT_EQ(waits.size(), 9u);
    for (const auto w : waits) EXPECT_EQ(w, 150ms);
  }
};

TEST_F(SavedSignIn, RoundTripThroughTheProtectedFile) {
  // The trailing space in the password and the UTF-8 display name must come back byte for byte.
  const TSavedSignIn saved{"ali.veli", "Gizli-1 ",
                           "\xC3\x87i\xC3\xA7"
                           "ek"};
  SaveSavedSignIn(saved, Ctx());
  ASSERT_TRUE(HasSavedSignIn(Ctx()));
  const std::string bytes = ReadTextFile(File());
  // Neither the password nor a field name appears among the file's bytes, so the record is not
  // stored as plain JSON text.
  EXPECT_EQ(bytes.find("Gizli"), std::string::npos);
  EXPECT_EQ(bytes.find("Email"), std::string::npos);
  NewContext();  // another process
  TSavedSignIn loaded;
  ASSERT_TRUE(LoadSavedSignIn(loaded, Ctx()));
  EXPECT_EQ(loaded.LoginName, saved.LoginName);
  EXPECT_EQ(loaded.Password, saved.Password);
  EXPECT_EQ(loaded.DisplayName, saved.DisplayName);
}

TEST_F(SavedSignIn, SecondLoadWithin60SecondsDoesNotTouchTheFile) {
  SaveSavedSignIn({"ali.veli", "Gizli-1", "A"}, Ctx());
  NewContext();
  TSavedSignIn loaded;
  ASSERT_TRUE(LoadSavedSignIn(loaded, Ctx()));
  // The file is deleted after the first load, so the later loads show whether the in-memory copy
  // or the file answered.
  std::filesystem::remove(File());
  FClock.Advance(59s);
  ASSERT_TRUE(LoadSavedSignIn(loaded, Ctx()));
  EXPECT_EQ(loaded.LoginName, "ali.veli");
  // At 60 s the copy has expired, the missing file is read again, and both the load and
  // HasSavedSignIn report no sign-in.
  FClock.Advance(1s);
  EXPECT_FALSE(LoadSavedSignIn(loaded, Ctx()));
  EXPECT_FALSE(HasSavedSignIn(Ctx()));
}

TEST_F(SavedSignIn, IncompleteRecordsAreNotValid) {
  // A record missing either the login name or the password is saved, but it does not load.
  for (const TSavedSignIn& record : {TSavedSignIn{"ali", "", "x"}, TSavedSignIn{"", "p", "x"}}) {
    SaveSavedSignIn(record, Ctx());
    NewContext();
    TSavedSignIn loaded;
    EXPECT_FALSE(LoadSavedSignIn(loaded, Ctx())) << record.LoginName << "/" << record.Password;
  }
}

TEST_F(SavedSignIn, AnotherMachinesFileRaisesAndFailsTheCallersGently) {
  SaveSavedSignIn({"ali.veli", "Gizli-1", "A"}, Ctx());
  // After the switch, LoadSavedSignIn throws, while GetSignedInAccount and RefreshSavedSignIn
  // return false with the same prefix; ClearSavedSignIn still removes the record.
  BREVANTO_SWITCH_MACHINE();
  NewContext();
  TSavedSignIn loaded;
  try {
    (void)LoadSavedSignIn(loaded, Ctx());
    ADD_FAILURE() << "no exception";
  } catch (const EBrevantoError& e) {
    EXPECT_TRUE(StartsText("Kayitli oturum bilgisi okunamadi: ", e.what())) << e.what();
  }
  TFirebaseManagedAccount account;
  std::string error;
  EXPECT_FALSE(GetSignedInAccount(account, error, Ctx()));
  EXPECT_TRUE(StartsText("Kayitli oturum bilgisi okunamadi: ", error)) << error;
  std::string message;
  std::string login;
  EXPECT_FALSE(RefreshSavedSignIn(message, login, Ctx()));
  EXPECT_TRUE(StartsText("Kayitli oturum bilgisi okunamadi: ", message)) << message;
  ClearSavedSignIn(Ctx());
  EXPECT_FALSE(HasSavedSignIn(Ctx()));
}

TEST_F(SavedSignIn, ReadsAreTriedTenTimes) {
  // A directory with a child at the file's path makes every read, write and delete fail, so each
  // operation uses up its attempts and then throws.
  std::filesystem::create_directories(File() / "x");
  TSavedSignIn loaded;
  EXPECT_THROW((void)LoadSavedSignIn(loaded, Ctx()), EFileStreamError);
  ExpectTenAttempts();
}

TEST_F(SavedSignIn, WritesAreTriedTenTimes) {
  std::filesystem::create_directories(File() / "x");
  EXPECT_THROW(SaveSavedSignIn({"a", "b", "c"}, Ctx()), EFileStreamError);
  ExpectTenAttempts();
}

TEST_F(SavedSignIn, DeletesAreTriedTenTimes) {
  std::filesystem::create_directories(File() / "x");
  EXPECT_THROW(ClearSavedSignIn(Ctx()), std::exception);
  ExpectTenAttempts();
}

TEST_F(SavedSignIn, WaitsForTheOtherProgramsLock) {
  // The test holds the same named lock that saving uses, in the same directory, so the saver
  // thread must wait for it.
  TNamedLock held(std::string(kSignInLockName), FDir.Path());
  ASSERT_TRUE(held.TryLock(0ms));
  std::atomic<bool> done{false};
  std::thread saver([&] {
    SaveSavedSignIn({"ali.veli", "Gizli-1", "A"}, Ctx());
    done = true;
  });
  // Only a false pass is possible here: a slow saver that has not reached the lock yet.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(done.load());
  EXPECT_FALSE(std::filesystem::exists(File()));
  // Unlocking lets the waiting saver go on; join returns only after the file has been written.
  held.Unlock();
  saver.join();
  EXPECT_TRUE(std::filesystem::exists(File()));
}

TEST_F(SavedSignIn, GoesOnWithoutTheLockAfterTheWait) {
  TNamedLock held(std::string(kSignInLockName), FDir.Path());
  ASSERT_TRUE(held.TryLock(0ms));
  TDirectoryOptions options;
  // With a zero wait, the lock held elsewhere is given up on at once, and saving, loading and
  // clearing still complete without it.
  options.FSignInLockWait = 0ms;
  NewContext(options);
  SaveSavedSignIn({"ali.veli", "Gizli-1", "A"}, Ctx());
  NewContext(options);
  TSavedSignIn loaded;
  EXPECT_TRUE(LoadSavedSignIn(loaded, Ctx()));
  ClearSavedSignIn(Ctx());
  EXPECT_FALSE(HasSavedSignIn(Ctx()));
}

// The other program saves its sign-in again and again while this one reads it: every read sees
// a whole record. The other program is this test binary started with a role variable.
TEST_F(SavedSignIn, SharedByTwoProcesses) {
  // The file exists before the writer starts, so every read in the loop must succeed.
  SaveSavedSignIn({"ali.veli", "Gizli-1", "ilk"}, Ctx());
  std::atomic<bool> finished{false};
  int status = -1;
  std::thread writer([&] {
    // The child process runs only the SignInWriterRole tests and finds the shared directory
    // through the environment variable.
    status = testing::RunSelfInRole("SignInWriterRole.*",
                                    {{"BREVANTO_SIGNIN_WRITER_DIR", PathToUtf8(FDir.Path())}});
    finished = true;
  });
  int reads = 0;
  // Each pass uses a new context, so the 60-second memory copy never answers and every load reads
  // the file.
  while (!finished) {
    NewContext();
    TSavedSignIn loaded;
    ASSERT_TRUE(LoadSavedSignIn(loaded, Ctx())) << "read " << reads;
    // A torn or mixed record would fail to load or would give another login name; only the two
    // names ever saved are accepted.
    ASSERT_TRUE(loaded.LoginName == "ali.veli" || loaded.LoginName == "zeynep") << loaded.LoginName;
    // Every 25th read this process also saves, so both processes write the file while the reads go
    // on.
    if (++reads % 25 == 0) SaveSavedSignIn({"ali.veli", "Gizli-1", "okuyan"}, Ctx());
  }
  writer.join();
  EXPECT_EQ(status, 0);
  EXPECT_GT(reads, 0);
}

// In an ordinary run this test is skipped, because the variable is empty.
TEST(SignInWriterRole, SaveLoop) {
  const std::string dir = GetEnvironmentValue("BREVANTO_SIGNIN_WRITER_DIR");
  if (dir.empty()) GTEST_SKIP() << "runs only as the writer of the two-process test";
  // Builds its own config and context on the shared directory, with a recording sleeper so that
  // any retries can be seen.
  const TAppConfig config{Utf8ToPath(dir), Utf8ToPath(dir) / "no-legacy"};
  testing::TRecordingSleeper sleeper;
  TDirectoryOptions options;
  options.FSleeper = &sleeper;
  TDirectoryContext context(config, options);
  // 300 saves alternate between the two login names, with a different password each round.
  for (int round = 0; round < 300; ++round) {
    const bool odd = round % 2 == 1;
    SaveSavedSignIn({odd ? "zeynep" : "ali.veli", "p" + std::to_string(round), "yazan"}, context);
  }
  // An empty wait list means every save succeeded on its first attempt while the other process was
  // also saving.
  EXPECT_TRUE(sleeper.Waits().empty()) << "a write had to be retried";
}

TEST_F(SavedSignIn, SignInAndRememberSavesAndSyncsTokens) {
  int syncs = 0;
  TDirectoryOptions options;
  options.FTokenSync = [&](std::string&) {
    ++syncs;
    return true;
  };
  NewContext(options);
  // The login is trimmed before the lookup, but the leading space in the password makes the
  // sign-in fail, so nothing is saved and no token sync runs.
  const TAccountAuthResult r = SignInAndRemember("  ali@firma.com ", " Gizli-1", Ctx());
  EXPECT_FALSE(r.Success) << "the password is compared as typed";
  EXPECT_FALSE(HasSavedSignIn(Ctx()));
  EXPECT_EQ(syncs, 0);

  const TAccountAuthResult ok = SignInAndRemember("  ali@firma.com ", "Gizli-1", Ctx());
  ASSERT_TRUE(ok.Success) << ok.MessageText;
  EXPECT_EQ(syncs, 1);
  NewContext(options);
  TSavedSignIn saved;
  // The saved login is the trimmed text as typed and the display name comes from Musteri, while
  // GetSignedInAccount resolves the account's KullaniciAdi.
  ASSERT_TRUE(LoadSavedSignIn(saved, Ctx()));
  EXPECT_EQ(saved.LoginName, "ali@firma.com");
  EXPECT_EQ(saved.Password, "Gizli-1");
  EXPECT_EQ(saved.DisplayName, "Ali Veli Ltd");
  TFirebaseManagedAccount account;
  std::string error;
  ASSERT_TRUE(GetSignedInAccount(account, error, Ctx())) << error;
  EXPECT_EQ(account.LoginName, "ali.veli");
}

TEST_F(SavedSignIn, AFailedTokenStepIsLoggedAndTheSignInStands) {
  TDirectoryOptions options;
  options.FTokenSync = [](std::string& error) {
    error = "Google Drive hesabi bulunamadi.";
    return false;
  };
  NewContext(options);
  testing::InitTestLogger(FDir.Path());
  const TAccountAuthResult r = SignInAndRemember("ali.veli", "Gizli-1", Ctx());
  std::string message;
  std::string login;
  const bool refreshed = RefreshSavedSignIn(message, login, Ctx());
  ShutdownLogger();
  EXPECT_TRUE(r.Success);
  EXPECT_TRUE(refreshed) << message;
  // The failed sync is logged as a warning once by the sign-in and once by the refresh, and
  // neither call fails because of it.
  const std::string log = ReadTextFile(FDir / "log.txt");
  EXPECT_EQ(testing::CountOccurrences(log,
                                      "[WARN ] Google token yerel onbellege cekilemedi: "
                                      "Google Drive hesabi bulunamadi."),
            2u)
      << log;
}

TEST_F(SavedSignIn, RefreshFollowsTheDirectory) {
  TDirectoryOptions options;
  options.FTokenSync = [](std::string&) { return true; };
  NewContext(options);
  std::string message;
  std::string login;
  // A refresh without a saved sign-in fails with the shared no-sign-in text.
  EXPECT_FALSE(RefreshSavedSignIn(message, login, Ctx()));
  EXPECT_EQ(message, std::string(kNoSavedSignInText));

  ASSERT_TRUE(SignInAndRemember("ali.veli", "Gizli-1", Ctx()).Success);
  // A changed Musteri in the directory is copied into the saved record by a successful refresh.
  FCloud.WriteNode("Lisanslar/ali_veli/Musteri", "\"Yeni Unvan\"");
  ASSERT_TRUE(RefreshSavedSignIn(message, login, Ctx())) << message;
  EXPECT_EQ(message, "Giris basarili.");
  EXPECT_EQ(login, "ali.veli");
  NewContext(options);
  TSavedSignIn saved;
  ASSERT_TRUE(LoadSavedSignIn(saved, Ctx()));
  EXPECT_EQ(saved.DisplayName, "Yeni Unvan");

  FCloud.WriteNode("Lisanslar/ali_veli/Sifre", "\"Degisti-2\"");
  // A changed password in the directory makes the refresh fail with the wrong-password text.
  EXPECT_FALSE(RefreshSavedSignIn(message, login, Ctx()));
  EXPECT_EQ(message, "Hatali sifre.");
  ClearSavedSignIn(Ctx());
  TFirebaseManagedAccount account;
  std::string error;
  // After clearing, GetSignedInAccount reports that there is no saved sign-in.
  EXPECT_FALSE(GetSignedInAccount(account, error, Ctx()));
  EXPECT_EQ(error, std::string(kNoSavedSignInText));
}

}  // namespace
}  // namespace brevanto
