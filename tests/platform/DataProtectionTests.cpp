/*
 * Tests for ProtectData and UnprotectData, which seal bytes with a secret read from the file that
 * kMachineKeyFileVariable names. Each machine is a subfolder of a temporary folder, and UseMachine
 * switches between them by pointing the variable at another file. The tests cover round trips with
 * and without entropy, blobs from other machines and other secrets, a cached key that must not
 * outlive its file, damaged and truncated blobs, and how the secret file is created. They also
 * cover secrets that are damaged or cannot be created, and threads and processes racing to create
 * the first secret.
 */
#include "platform/DataProtection.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "PlatformTestSupport.h"
#include "common/Errors.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

// A blob is always the plaintext plus 29 bytes. For example, "a" gives 30 bytes, the empty case
// gives 29, and the 9-byte case gives 38.
constexpr std::size_t kBlobOverhead = 1 + 12 + 16;  // version, nonce, tag

// Every test runs against its own secret file: the machine's own is never touched.
class DataProtectionTest : public ::testing::Test {
 protected:
  // The machine name becomes a relative path under the temporary folder, so "deep/er/machine"
  // means three nested folders.
  [[nodiscard]] fs::path KeyFile(std::string_view machine) const {
    return FDir.Path() / machine / "machine.key";
  }
  // Switching machine only redirects the variable. The file it names does not need to exist yet.
  void UseMachine(std::string_view machine) {
    FKeyVariable.reset();
    FKeyVariable.emplace(kMachineKeyFileVariable, KeyFile(machine).string());
  }
  // Every test starts on "machine-a", which has no secret until the first ProtectData creates one.
  void SetUp() override { UseMachine("machine-a"); }

  test::TTempDir FDir;
  std::optional<test::TScopedEnvironment> FKeyVariable;
};

struct TRoundTripCase {
  std::string_view FWhy;
  std::string_view FPlain;
};

// Each case is sealed both without entropy and with entropy. The zero-byte case passes an explicit
// length of 9, so its embedded NULs are counted and do not end the string.
constexpr std::array kRoundTripCases{
    TRoundTripCase{"empty", ""},
    TRoundTripCase{"one byte", "a"},
    TRoundTripCase{"Turkish letters",
                   "Gizli bilgi: \xC5\x9F"
                   "ifre \xC4\x9E\xC3\x9C\xC5\x9E\xC4\xB0\xC3\x96\xC3\x87 "
                   "\xC4\x9F\xC3\xBC\xC5\x9F\xC4\xB1\xC3\xB6\xC3\xA7"},
    TRoundTripCase{"zero bytes and high bytes", std::string_view("\0\x01\xFE\xFF\0tail", 9)},
    TRoundTripCase{"a settings line", "Password=dpapi:AQIDBA=="},
};

TEST_F(DataProtectionTest, RoundTripsWithAndWithoutEntropy) {
  const auto entropy = Bytes("plan 7");
  for (const auto& row : kRoundTripCases) {
    SCOPED_TRACE(row.FWhy);
    const auto plain = Bytes(row.FPlain);
    const auto blob = ProtectData(plain);
    // The overhead does not depend on the content, even for an empty plaintext.
    EXPECT_EQ(blob.size(), plain.size() + kBlobOverhead);
    EXPECT_EQ(UnprotectData(blob), plain);
    EXPECT_EQ(UnprotectData(ProtectData(plain, entropy), entropy), plain);
  }
}

TEST_F(DataProtectionTest, RoundTripsALargeFile) {
  std::vector<std::uint8_t> plain(300 * 1024);
  // The 307200 bytes follow a repeating pattern, so any chunk that is lost or moved changes the
  // result.
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 31 + 7);
  EXPECT_EQ(UnprotectData(ProtectData(plain)), plain);
}

TEST_F(DataProtectionTest, SameInputGivesDifferentBlobsThatBothUnprotect) {
  const auto plain = Bytes("same secret");
  const auto first = ProtectData(plain);
  const auto second = ProtectData(plain);
  // Each blob carries its own nonce, so two seals of the same input differ, yet both must still
  // open.
  EXPECT_NE(first, second);
  EXPECT_EQ(UnprotectData(first), plain);
  EXPECT_EQ(UnprotectData(second), plain);
}

TEST_F(DataProtectionTest, EntropyMustMatch) {
  struct TCase {
    std::string_view FWhy;
    std::string_view FProtectWith;
    std::string_view FUnprotectWith;
    bool FReadable;
  };
  // Only identical entropy opens a blob. Empty entropy counts as different from any non-empty
  // value, and the one-byte-longer case fails if only a prefix were compared.
  constexpr std::array kCases{
      TCase{"same entropy", "salt-1", "salt-1", true},
      TCase{"other entropy", "salt-1", "salt-2", false},
      TCase{"entropy given, none used", "salt-1", "", false},
      TCase{"none given, entropy used", "", "salt-1", false},
      TCase{"entropy one byte longer", "salt-1", "salt-1x", false},
  };
  const auto plain = Bytes("token");
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.FWhy);
    const auto blob = ProtectData(plain, Bytes(row.FProtectWith));
    const auto result = UnprotectData(blob, Bytes(row.FUnprotectWith));
    // A blob that cannot be opened gives nullopt, not an exception.
    EXPECT_EQ(result.has_value(), row.FReadable);
    if (row.FReadable) {
      EXPECT_EQ(*result, plain);
    }
  }
}

TEST_F(DataProtectionTest, BlobOfAnotherMachineDoesNotUnprotect) {
  const auto plain = Bytes("written on machine A");
  const auto blob = ProtectData(plain);

  // Machine-b has no secret yet, so A's blob cannot open.
  UseMachine("machine-b");
  EXPECT_EQ(UnprotectData(blob), std::nullopt);
  // Reading alone never starts a secret.
  EXPECT_FALSE(fs::exists(KeyFile("machine-b")));

  // Protecting on machine-b creates its own secret, and that secret still does not open A's blob.
  ASSERT_FALSE(ProtectData(Bytes("B's own")).empty());
  ASSERT_TRUE(fs::exists(KeyFile("machine-b")));
  EXPECT_EQ(UnprotectData(blob), std::nullopt);

  UseMachine("machine-a");
  // Back on machine-a, the original secret opens the blob again.
  EXPECT_EQ(UnprotectData(blob), plain);
}

TEST_F(DataProtectionTest, TheSecretFileContentIsTheMachine) {
  const auto plain = Bytes("moves with its secret");
  const auto blob = ProtectData(plain);
  fs::create_directories(KeyFile("copy").parent_path());
  // Only the file's bytes matter: a copy under another path acts as the same machine.
  fs::copy_file(KeyFile("machine-a"), KeyFile("copy"));
  UseMachine("copy");
  EXPECT_EQ(UnprotectData(blob), plain);
}

// The key derived from a secret is kept for the process, but only for that version of the file:
// a secret file replaced by another, or removed, no longer opens what the old one sealed.
TEST_F(DataProtectionTest, AKeptKeyDoesNotOutliveItsSecretFile) {
  // The same scenario runs twice, once replacing the secret file and once deleting it.
  enum class TChange { Replaced, Removed };
  for (const TChange change : {TChange::Replaced, TChange::Removed}) {
    const std::string_view machine = change == TChange::Replaced ? "replaced" : "removed";
    SCOPED_TRACE(machine);
    UseMachine(machine);
    const auto plain = Bytes("sealed with the first secret");
    const auto blob = ProtectData(plain);
    // This first successful open caches the derived key. The repeated call below then goes through
    // the cache.
    ASSERT_EQ(UnprotectData(blob), plain);  // the key of the first secret is now kept
    ASSERT_EQ(UnprotectData(blob), plain);

    const fs::path key = KeyFile(machine);
    if (change == TChange::Replaced) {
      std::vector<std::uint8_t> other = test::ReadFileBytes(key);
      // XOR with a fixed mask changes every byte but keeps the length, so the replacement is a
      // well-formed but different secret. Writing beside the file and renaming it puts a new file
      // at the path instead of rewriting the old one.
      for (auto& byte : other) byte = static_cast<std::uint8_t>(byte ^ 0xA5);
      test::WriteFileBytes(key.string() + ".new", other);
      fs::rename(key.string() + ".new", key);
    } else {
      fs::remove(key);
    }
    // The cached key must be dropped once the file at the path has changed or is gone.
    EXPECT_EQ(UnprotectData(blob), std::nullopt) << "the kept key outlived its secret file";
    const auto second = Bytes("sealed with the second secret");
    // After a replacement the new secret works; after a removal a new secret is created and works.
    EXPECT_EQ(UnprotectData(ProtectData(second)), second);
  }
}

// A kept key serves one entropy only.
TEST_F(DataProtectionTest, AKeptKeyNeverOpensABlobOfAnotherEntropy) {
  const auto plain = Bytes("token");
  const auto withFirst = ProtectData(plain, Bytes("salt-1"));
  ASSERT_EQ(UnprotectData(withFirst, Bytes("salt-1")), plain);
  // The key cached for "salt-1" must not open the blob when the caller passes "salt-2".
  EXPECT_EQ(UnprotectData(withFirst, Bytes("salt-2")), std::nullopt);
  // The reverse case also fails: a blob sealed with "salt-2" does not open with "salt-1".
  EXPECT_EQ(UnprotectData(ProtectData(plain, Bytes("salt-2")), Bytes("salt-1")), std::nullopt);
  // The failed attempts above must not disturb the key kept for "salt-1".
  EXPECT_EQ(UnprotectData(withFirst, Bytes("salt-1")), plain);
}

TEST_F(DataProtectionTest, EveryTruncationFails) {
  const auto blob = ProtectData(Bytes("truncate me"));
  // Every proper prefix is tried, including the empty one. "truncate me" gives an 11 + 29 = 40
  // byte blob, so there are 40 prefixes of 0 to 39 bytes.
  for (std::size_t size = 0; size < blob.size(); ++size) {
    const std::span<const std::uint8_t> head(blob.data(), size);
    EXPECT_EQ(UnprotectData(head), std::nullopt) << "kept " << size << " of " << blob.size();
  }
}

TEST_F(DataProtectionTest, EveryFlippedBitFails) {
  // The blob for "flip" is 4 + 29 = 33 bytes, so 264 single-bit changes are tried. They reach the
  // version byte, the nonce, the ciphertext and the tag.
  const auto blob = ProtectData(Bytes("flip"));
  for (std::size_t byte = 0; byte < blob.size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      auto damaged = blob;
      damaged[byte] ^= static_cast<std::uint8_t>(1u << bit);
      EXPECT_EQ(UnprotectData(damaged), std::nullopt) << "byte " << byte << " bit " << bit;
    }
  }
}

TEST_F(DataProtectionTest, ExtraBytesAfterTheBlobFail) {
  auto blob = ProtectData(Bytes("exact"));
  // Even a single trailing zero byte makes the blob fail.
  blob.push_back(0);
  EXPECT_EQ(UnprotectData(blob), std::nullopt);
}

TEST_F(DataProtectionTest, SecretIsCreatedOwnerOnlyInAMissingFolder) {
  // Two missing parent folders must be created along with the secret.
  UseMachine("deep/er/machine");
  const auto keyFile = KeyFile("deep/er/machine");
  ASSERT_FALSE(fs::exists(keyFile.parent_path()));
  const auto plain = Bytes("x");
  const auto blob = ProtectData(plain);
  ASSERT_TRUE(fs::is_regular_file(keyFile));
  EXPECT_EQ(fs::file_size(keyFile), 32u);
  // Outside a setgid folder, the secret is readable and writable by its owner only.
  EXPECT_EQ(fs::status(keyFile).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // Nothing but the secret is left behind in its folder.
  std::vector<std::string> names;
  // No temporary or lock file may remain beside the secret.
  for (const auto& entry : fs::directory_iterator(keyFile.parent_path()))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"machine.key"});
  // The secret is kept: the next call uses the same one.
  const auto secret = test::ReadFileBytes(keyFile);
  // A second protect reuses the existing secret and does not rewrite it.
  EXPECT_EQ(UnprotectData(ProtectData(plain)), plain);
  EXPECT_EQ(test::ReadFileBytes(keyFile), secret);
  EXPECT_EQ(UnprotectData(blob), plain);
}

// In a setgid folder (the installed /var/lib/brevanto) the group passes on, and a secret
// created there is for that group to read: the desktop program of a member reads what the
// service protects.
TEST_F(DataProtectionTest, SecretCreatedInASetgidFolderIsReadableByTheGroup) {
  const auto folder = KeyFile("shared").parent_path();
  fs::create_directories(folder);
  // The setgid bit is added to whatever mode the folder already has.
  fs::permissions(folder, fs::perms::set_gid, fs::perm_options::add);
  ASSERT_NE(fs::status(folder).permissions() & fs::perms::set_gid, fs::perms::none);
  UseMachine("shared");
  (void)ProtectData(Bytes("x"));
  // The created secret is 0640, one step wider than the owner-only 0600 used elsewhere.
  EXPECT_EQ(fs::status(KeyFile("shared")).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(DataProtectionTest, DamagedSecretIsReportedAndKept) {
  fs::create_directories(KeyFile("machine-a").parent_path());
  // The secret is 31 bytes, one short of the 32 a created secret has.
  const std::vector<std::uint8_t> shortSecret(31, 0x5A);
  test::WriteFileBytes(KeyFile("machine-a"), shortSecret);
  try {
    (void)ProtectData(Bytes("x"));
    FAIL() << "ProtectData used a 31-byte secret";
  } catch (const EBrevantoError& e) {
    // The error names the secret's path.
    EXPECT_NE(std::string(e.what()).find(KeyFile("machine-a").string()), std::string::npos)
        << e.what();
  }
  // A damaged secret is never replaced by a fresh one.
  EXPECT_EQ(test::ReadFileBytes(KeyFile("machine-a")), shortSecret);
  // This blob has the minimum length of 29 + 3 = 32 bytes, with its first byte, the version, set
  // to 1. With the damaged secret, UnprotectData reports nullopt instead of throwing the way
  // ProtectData does.
  std::vector<std::uint8_t> anyBlob(kBlobOverhead + 3, 0);
  anyBlob[0] = 1;
  EXPECT_EQ(UnprotectData(anyBlob), std::nullopt);
}

TEST_F(DataProtectionTest, UnusableSecretPathRaisesTheSystemReason) {
  // A regular file where the folder should be: no account, root included, can create it.
  test::WriteFileBytes(FDir.Path() / "not-a-folder", Bytes("file"));
  FKeyVariable.reset();
  FKeyVariable.emplace(kMachineKeyFileVariable,
                       (FDir.Path() / "not-a-folder" / "machine.key").string());
  try {
    (void)ProtectData(Bytes("x"));
    FAIL() << "ProtectData succeeded without a secret";
  } catch (const EBrevantoError& e) {
    // The message carries the system's own error text for the failed path.
    EXPECT_NE(std::string(e.what()).find("Not a directory"), std::string::npos) << e.what();
  }
}

// Eight threads race on a machine with no secret. Every blob opening afterwards proves they all
// sealed with the single secret that remained.
TEST_F(DataProtectionTest, ThreadsOfFirstUseAgreeOnOneSecret) {
  constexpr int kThreads = 8;
  std::vector<std::vector<std::uint8_t>> blobs(kThreads);
  std::vector<std::string> errors(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        try {
          blobs[static_cast<std::size_t>(i)] = ProtectData(Bytes("thread"));
        } catch (const std::exception& e) {
          // Errors are collected rather than thrown, because an exception escaping a thread would
          // end the process.
          errors[static_cast<std::size_t>(i)] = e.what();
        }
      });
  }
  for (int i = 0; i < kThreads; ++i) {
    const auto index = static_cast<std::size_t>(i);
    EXPECT_EQ(errors[index], "") << "thread " << i;
    EXPECT_EQ(UnprotectData(blobs[index]), Bytes("thread")) << "thread " << i;
  }
}

TEST_F(DataProtectionTest, ProcessesOfFirstUseAgreeOnOneSecret) {
  constexpr int kProcesses = 6;
  const auto barrier = FDir.Path() / "barrier";
  fs::create_directories(barrier);
  // The helpers inherit BREVANTO_MACHINE_KEY_FILE and meet at the barrier before their first
  // ProtectData, so their creations of the secret overlap.
  std::string command = "(";
  // The helpers are built into one subshell command, "(helper & helper & ... wait)", and all
  // append their stderr to one log.
  for (int i = 0; i < kProcesses; ++i) {
    const auto out = FDir.Path() / ("blob-" + std::to_string(i));
    command += test::ShellQuote(PLATFORM_TEST_HELPER) + " protect " +
               test::ShellQuote(out.string()) + " " + test::ShellQuote(barrier.string()) + " " +
               std::to_string(kProcesses) + " 2>>" +
               test::ShellQuote((FDir.Path() / "helper.log").string()) + " & ";
  }
  command += "wait)";
  // A bare wait exits 0 whatever the helpers returned, so their success is judged from the log and
  // the blobs below.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  const auto log = test::ReadFileBytes(FDir.Path() / "helper.log");
  // Any helper error shows up here as text in the log.
  EXPECT_TRUE(log.empty()) << std::string(log.begin(), log.end());
  for (int i = 0; i < kProcesses; ++i) {
    const auto out = FDir.Path() / ("blob-" + std::to_string(i));
    ASSERT_TRUE(fs::exists(out)) << "helper " << i << " wrote no blob";
    // Each helper seals the text "race". Its blob must open with the one secret left on disk.
    EXPECT_EQ(UnprotectData(test::ReadFileBytes(out)), Bytes("race")) << "helper " << i;
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(KeyFile("machine-a").parent_path()))
    names.push_back(entry.path().filename().string());
  // Losing creators may leave no temporary file behind.
  EXPECT_EQ(names, std::vector<std::string>{"machine.key"});
}

}  // namespace
}  // namespace brevanto
