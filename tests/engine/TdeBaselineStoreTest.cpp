/*
 * Exercises the TDE baseline store, which keeps a record per server and database of the last
 * accepted certificate thumbprint in a JSON file under a config directory. The fixture builds one
 * store over a temporary directory and a manual clock. Every check goes through CheckTdeBaseline
 * for server "SQL01", which returns a result code and fills FDetail. Tests read the file back
 * through Stored() to see which checks rewrite it and which leave it untouched. They also delete
 * or damage the file to drive the acceptance and recovery paths.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "common/Files.h"
#include "common/Json.h"
#include "engine/uTdeBaselineStore.h"
#include "support/TestSupport.h"

namespace brevanto {
namespace {

using namespace std::chrono_literals;
using testing::ReadTextFile;
using testing::WriteTextFile;

class TdeBaseline : public ::testing::Test {
 protected:
  // FDir and FClock are declared before FStore, so they are built first and are ready when the
  // store's constructor receives the directory path and the clock.
  TdeBaseline() : FStore(FDir.Path() / "config", FClock) {}

  TTdeBaselineResult Check(const std::string& database, const std::string& thumbprint) {
    return FStore.CheckTdeBaseline("SQL01", database, thumbprint, FDetail);
  }
  [[nodiscard]] TJson Stored() const {
    // A missing or unparsable file yields an empty TJson instead of failing, so a test can inspect
    // the result even after the file is gone.
    return TryParseJson(ReadTextFile(FStore.FilePath())).value_or(TJson());
  }

  testing::TTempDir FDir;
  testing::TManualClock FClock;
  TTdeBaselineStore FStore;
  TTdeBaselineDetail FDetail;
};

TEST(TdeBaselineNames, KeyPathAndThumbprintForm) {
  // The key is the trimmed, lowercased server and database joined by '|'. The part after the
  // backslash stays in the key.
  EXPECT_EQ(MakeTdeBaselineKey(" SQL01\\Ana ", " Sales "), "sql01\\ana|sales");
  EXPECT_EQ(NormalizeTdeThumbprint("  ab12cd "), "AB12CD");
  // A blank thumbprint normalizes to "NONE", which is how an unencrypted database is stored.
  EXPECT_EQ(NormalizeTdeThumbprint("  "), "NONE");
  EXPECT_EQ(GetTdeBaselinePath("/etc/brevanto"),
            std::filesystem::path("/etc/brevanto/tdebaseline.json"));
}

TEST_F(TdeBaseline, FirstSightIsRecordedAndThenUnchanged) {
  EXPECT_EQ(Check("Sales", ""), TTdeBaselineResult::tbrRecorded);
  EXPECT_TRUE(FDetail.Previous.empty());
  const TJson first = Stored();
  const TJson& entry = first["sql01|sales"];
  EXPECT_EQ(entry["thumbprint"], "NONE");
  // On first sight both timestamps come from one clock reading, so they are equal.
  EXPECT_EQ(entry["firstSeenAt"], entry["lastCheckedAt"]);
  const std::string bytes = ReadTextFile(FStore.FilePath());
  // The file starts with the three-byte UTF-8 byte order mark.
  EXPECT_EQ(bytes.substr(0, 3), "\xEF\xBB\xBF");

  // Advancing the manual clock makes the second check's timestamp differ, which the last assertion
  // relies on.
  FClock.Advance(2h);
  // " " also normalizes to "NONE", so it matches the stored value.
  EXPECT_EQ(Check("Sales", " "), TTdeBaselineResult::tbrUnchanged);
  EXPECT_EQ(FDetail.Previous, "NONE");
  const TJson second = Stored();
  EXPECT_EQ(second["sql01|sales"]["firstSeenAt"], entry["firstSeenAt"]);
  EXPECT_NE(second["sql01|sales"]["lastCheckedAt"], entry["lastCheckedAt"]);
}

TEST_F(TdeBaseline, EveryTransition) {
  struct TCase {
    const char* Name;
    const char* Stored;   // first check, recorded
    const char* Current;  // second check
    TTdeBaselineResult Expected;
    const char* StoredAfter;  // thumbprint in the file after the second check
  };
  // Each case gets its own database, Db1 to Db5, so the entries never interfere. StoredAfter shows
  // that anomalies keep the old thumbprint while removal stores NONE.
  const TCase cases[] = {
      {"none stays none", "", "", TTdeBaselineResult::tbrUnchanged, "NONE"},
      {"same thumbprint, other case", "ab12", "AB12 ", TTdeBaselineResult::tbrUnchanged, "AB12"},
      {"newly encrypted", "", "CC33", TTdeBaselineResult::tbrNewlyEncrypted, "NONE"},
      {"certificate changed", "AA11", "BB22", TTdeBaselineResult::tbrCertificateChanged, "AA11"},
      {"encryption removed", "AA11", "", TTdeBaselineResult::tbrEncryptionRemoved, "NONE"},
  };
  int n = 0;
  for (const TCase& c : cases) {
    const std::string db = "Db" + std::to_string(++n);
    ASSERT_EQ(Check(db, c.Stored), TTdeBaselineResult::tbrRecorded) << c.Name;
    // A snapshot of the file bytes, so the anomaly branch can prove that nothing was written.
    const std::string before = ReadTextFile(FStore.FilePath());
    FClock.Advance(1h);
    EXPECT_EQ(Check(db, c.Current), c.Expected) << c.Name;
    // Previous holds the normalized first thumbprint, for example "ab12" becomes "AB12".
    EXPECT_EQ(FDetail.Previous, NormalizeTdeThumbprint(c.Stored)) << c.Name;
    EXPECT_EQ(Stored()[MakeTdeBaselineKey("SQL01", db)]["thumbprint"], c.StoredAfter) << c.Name;
    // Only new encryption and a changed certificate leave the file as it was. Removal is reported
    // once and written into the file.
    const bool anomaly = c.Expected == TTdeBaselineResult::tbrNewlyEncrypted ||
                         c.Expected == TTdeBaselineResult::tbrCertificateChanged;
    if (anomaly) {
      EXPECT_EQ(ReadTextFile(FStore.FilePath()), before) << c.Name << ": the file must not change";
      // And it says so again on the next run.
      EXPECT_EQ(Check(db, c.Current), c.Expected) << c.Name;
    }
  }
  // Removal is accepted once: the next run with no encryption is unchanged.
  EXPECT_EQ(Check("Db5", ""), TTdeBaselineResult::tbrUnchanged);
}

TEST_F(TdeBaseline, DeletingTheFileAcceptsTheNewState) {
  ASSERT_EQ(Check("Sales", ""), TTdeBaselineResult::tbrRecorded);
  ASSERT_EQ(Check("Sales", "DD44"), TTdeBaselineResult::tbrNewlyEncrypted);
  // Deleting the file is how an anomalous state is accepted: the next check records DD44 as the
  // new baseline.
  std::filesystem::remove(FStore.FilePath());
  EXPECT_EQ(Check("Sales", "DD44"), TTdeBaselineResult::tbrRecorded);
  // "dd44" matches because thumbprints are compared after uppercasing.
  EXPECT_EQ(Check("Sales", "dd44"), TTdeBaselineResult::tbrUnchanged);
}

TEST_F(TdeBaseline, ADamagedFileIsMovedAsideAndNeverReplacedByAnEmptyOne) {
  ASSERT_EQ(Check("Sales", "AA11"), TTdeBaselineResult::tbrRecorded);
  // One truncated object and one valid JSON value that is not an object; both count as damaged.
  for (const std::string& damage :
       {std::string("{\"sql01|sales\": {\"thumbprint\""), std::string("[1, 2]")}) {
    // Clears the previous round's damaged copy, so each kind of damage is moved aside on its own.
    std::filesystem::remove(FStore.DamagedFilePath());
    WriteTextFile(FStore.FilePath(), damage);
    // Another certificate now: an empty baseline would accept it silently.
    EXPECT_EQ(Check("Sales", "BB22"), TTdeBaselineResult::tbrBaselineDamaged) << damage;
    // The damaged file is moved to DamagedFilePath and no new baseline file is written in its
    // place.
    EXPECT_FALSE(std::filesystem::exists(FStore.FilePath())) << damage;
    EXPECT_EQ(ReadTextFile(FStore.DamagedFilePath()), damage);
    // Every later check says so, for every database, while the damaged file is there.
    EXPECT_EQ(Check("Sales", "BB22"), TTdeBaselineResult::tbrBaselineDamaged);
    EXPECT_EQ(Check("Other", ""), TTdeBaselineResult::tbrBaselineDamaged);
    EXPECT_FALSE(std::filesystem::exists(FStore.FilePath()));
  }
  // Only removing the damaged copy lets checks record again.
  std::filesystem::remove(FStore.DamagedFilePath());
  EXPECT_EQ(Check("Sales", "BB22"), TTdeBaselineResult::tbrRecorded);
}

TEST_F(TdeBaseline, AStoredHeaderAnomalyStandsUntilTheFileIsDeleted) {
  ASSERT_EQ(Check("Sales", ""), TTdeBaselineResult::tbrRecorded);
  // Adds a header thumbprint, uppercased, next to the existing entry and leaves "thumbprint" as it
  // was.
  FStore.RecordHeaderAnomaly("SQL01", "Sales", "", "ee55");
  const TJson entry = Stored()["sql01|sales"];
  EXPECT_EQ(entry["thumbprint"], "NONE");
  EXPECT_EQ(entry["headerThumbprint"], "EE55");
  const std::string before = ReadTextFile(FStore.FilePath());
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(Check("Sales", ""), TTdeBaselineResult::tbrHeaderAnomaly);
    EXPECT_EQ(FDetail.HeaderThumbprint, "EE55");
    EXPECT_FALSE(FDetail.HeaderSeenAt.empty());
  }
  EXPECT_EQ(ReadTextFile(FStore.FilePath()), before);
  // Other databases are not concerned.
  EXPECT_EQ(Check("Other", ""), TTdeBaselineResult::tbrRecorded);
  std::filesystem::remove(FStore.FilePath());
  // Once the file is deleted, the header anomaly is gone and Sales is recorded afresh.
  EXPECT_EQ(Check("Sales", ""), TTdeBaselineResult::tbrRecorded);
}

TEST_F(TdeBaseline, NamesBeyondAsciiAreStoredEscaped) {
  ASSERT_EQ(Check("Satış", ""), TTdeBaselineResult::tbrRecorded);
  const std::string bytes = ReadTextFile(FStore.FilePath());
  EXPECT_NE(bytes.find("sql01|sat\\u0131\\u015f"), std::string::npos) << bytes;
  // Starts at 3 to skip the byte order mark; every other byte must be ASCII.
  for (size_t i = 3; i < bytes.size(); ++i)
    ASSERT_LT(static_cast<unsigned char>(bytes[i]), 128u) << bytes;
  EXPECT_EQ(Check("Satış", ""), TTdeBaselineResult::tbrUnchanged);
}

}  // namespace
}  // namespace brevanto
