/*
 * Tests writing service state into a directory account node. WriteServiceStatus sets the status,
 * running time, heartbeat and UpdatedAt, and WriteLastPlanExecution sets the last plan run and
 * UpdatedAt; both leave every other member untouched and fail with fixed texts. The account sits
 * under a group key and is found by e-mail or by login name regardless of case.
 */
#include <gtest/gtest.h>

#include "common/DateTime.h"
#include "common/Strings.h"
#include "directory/DirectoryTestSupport.h"
#include "directory/uFirebaseAccountStore.h"
#include "directory/uFirebaseServiceStatus.h"

namespace brevanto {
namespace {

// Ayarlar is a nested object, so the equality check also shows that nested members survive the
// partial write.
constexpr const char* kAccount = R"({"KullaniciAdi": "servis", "Email": "servis@x", "Sifre": "1",
  "Musteri": "Servis AS", "KotaMB": 100, "YedeklemePolitikaId": "p1",
  "ServisDurumu": "Durduruldu", "Ayarlar": {"a": 1}})";

class ServiceStatus : public testing::TDirectoryTest {
 protected:
  ServiceStatus() { FCloud.WriteNode("Lisanslar/Bayi A/servis", kAccount); }
  TJson Node() const { return TJson::parse(FCloud.ReadNode("Lisanslar/Bayi A/servis")); }
};

TEST_F(ServiceStatus, StatusWriteLeavesOtherMembersAlone) {
  const TDateTime now = EncodeDateTime(2024, 5, 17, 10, 30, 15);
  const TDateTime start = EncodeDateTime(2024, 5, 15, 7, 26, 0);
  std::string error;
  // The status is trimmed; a gap of 2 days, 3 hours, 4 minutes and 15 seconds is written as 2 gun
  // 3 saat 4 dk with the seconds dropped, and both time stamps use the now value.
  ASSERT_TRUE(WriteServiceStatus("servis@x", " Calisiyor ", error, now, start, Ctx())) << error;
  TJson expected = TJson::parse(kAccount);
  expected["ServisDurumu"] = "Calisiyor";
  expected["ServisAktifCalismaSaati"] = "2 gun 3 saat 4 dk";
  expected["ServisSonBildirim"] = "2024-05-17 10:30:15";
  expected["UpdatedAt"] = "2024-05-17 10:30:15";
  // Both sides are reparsed as nlohmann JSON, so the comparison does not depend on member order.
  EXPECT_EQ(nlohmann::json::parse(Node().dump()), nlohmann::json::parse(expected.dump()));

  // The account list was emptied: the next lookup reads the written values.
  TFirebaseManagedAccount a;
  ASSERT_TRUE(FindManagedAccount("servis@x", a, error, Ctx())) << error;
  EXPECT_EQ(a.ServiceStatusText, "Calisiyor");
  EXPECT_EQ(a.ServiceActiveHoursText, "2 gun 3 saat 4 dk");
  EXPECT_EQ(a.ServiceLastHeartbeatText, "2024-05-17 10:30:15");
  EXPECT_EQ(a.UpdatedAtText, "2024-05-17 10:30:15");
}

TEST_F(ServiceStatus, NoStartTimeWritesAnEmptyRunningTime) {
  const TDateTime now = EncodeDateTime(2024, 5, 17, 10, 30, 15);
  std::string error;
  // A zero start time and a start time after now both give an empty running time, while the status
  // is still written.
  for (const TDateTime start : {0.0, IncSeconds(now, 60)}) {
    ASSERT_TRUE(WriteServiceStatus("servis", "Guncelleniyor", error, now, start, Ctx())) << error;
    EXPECT_EQ(Node()["ServisAktifCalismaSaati"], "");
    EXPECT_EQ(Node()["ServisDurumu"], "Guncelleniyor");
  }
}

TEST_F(ServiceStatus, LastPlanExecution) {
  std::string error;
  // The lookup by login name ignores case; the plan time and UpdatedAt are written and the status
  // stays as it was.
  ASSERT_TRUE(WriteLastPlanExecution("SERVIS", error, EncodeDateTime(2024, 1, 2, 3, 4, 5), Ctx()))
      << error;
  EXPECT_EQ(Node()["SonPlanGerceklestirmeSaati"], "2024-01-02 03:04:05");
  EXPECT_EQ(Node()["UpdatedAt"], "2024-01-02 03:04:05");
  EXPECT_EQ(Node()["ServisDurumu"], "Durduruldu");
}

TEST_F(ServiceStatus, Refusals) {
  std::string error;
  const TDateTime now = EncodeDateTime(2024, 5, 17, 10, 30, 15);
  // An unknown account and an empty login are refused before any write is made.
  EXPECT_FALSE(WriteServiceStatus("yok@x", "Calisiyor", error, now, now, Ctx()));
  EXPECT_EQ(error, "Servis hesabi Firebase'de bulunamadi: yok@x");
  EXPECT_FALSE(WriteLastPlanExecution("", error, now, Ctx()));
  EXPECT_EQ(error, "Servis hesabinin kullanici adi bulunamadi.");
  EXPECT_EQ(CountWrites(), 0);

  devcloud::TFault fault;
  fault.FMethod = "PATCH";
  fault.FStatus = 503;
  fault.FBody = R"({"error" : "Service Unavailable"})";
  // PATCH requests to any directory path answer 503, so the write goes by PATCH and the message
  // carries both the status and the body text.
  fault.FPath = "/rtdb/*";
  FCloud.AddFault(fault);
  EXPECT_FALSE(WriteLastPlanExecution("servis", error, now, Ctx()));
  EXPECT_EQ(error, "Servis bilgileri Firebase'e yazilamadi: HTTP 503: Service Unavailable");

  FCloud.Stop();
  // With the cloud stopped, the same prefix is reported for a connection failure.
  EXPECT_FALSE(WriteLastPlanExecution("servis", error, now, Ctx()));
  EXPECT_TRUE(StartsText("Servis bilgileri Firebase'e yazilamadi: ", error)) << error;
}

}  // namespace
}  // namespace brevanto
