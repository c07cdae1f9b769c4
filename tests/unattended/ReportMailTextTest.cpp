// The report mail's texts without a mail server or script: subject, HTML, recipients, dates.

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "common/DateTime.h"
#include "directory/uDirectoryContext.h"
#include "foundation/uAppConfig.h"
#include "support/TestSupport.h"
#include "unattended/uBackupReportMailer.h"

namespace brevanto {
namespace {

// Counts matches that may overlap, because the next search starts one character after the last
// match. For example, "aa" in "aaa" counts 2.
size_t Count(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// The text between the first `from` after `anchor` and the next `to`.
std::string Between(const std::string& text, const std::string& anchor, const std::string& from,
                    const std::string& to) {
  // Returns marker text instead of throwing when the anchor or the start is missing, so EXPECT_EQ
  // prints what went wrong.
  const size_t a = text.find(anchor);
  if (a == std::string::npos) return "<anchor missing>";
  const size_t b = text.find(from, a);
  if (b == std::string::npos) return "<start missing>";
  const size_t c = text.find(to, b + from.size());
  // If `to` is missing, c is npos and the length wraps to a huge value. substr then clamps and
  // returns the rest of the text.
  return text.substr(b + from.size(), c - b - from.size());
}

// The name and the source folder hold characters that HTML treats specially, to check escaping
// wherever plan text appears.
TBackupPlan HostilePlan() {
  TBackupPlan plan;
  plan.ID = "{P1}";
  plan.Name = "Muhasebe <script>alert(\"x\")</script> & 'Şube'";
  plan.BackupType = "folder";
  plan.SourceFolder = "/srv/veri/<a&b>";
  return plan;
}

TEST(ReportHtmlEscape, Table) {
  struct TCase {
    const char* FInput;
    const char* FExpected;
  };
  constexpr std::array<TCase, 8> cases{{
      {"", ""},
      {"a & b", "a &amp; b"},
      {"<b>", "&lt;b&gt;"},
      {"\"q\" 'a'", "&quot;q&quot; &#39;a&#39;"},
      // & first, so entities of the later steps are not escaped twice.
      {"&lt;", "&amp;lt;"},
      {"bir\r\niki", "bir<br>iki"},
      // A lone LF or CR stays: only the CR LF pair is a line break here.
      {"bir\niki\rüç", "bir\niki\rüç"},
      {"Şube İş ğ", "Şube İş ğ"},
  }};
  // Streams the input so a failing row names itself.
  for (const auto& c : cases) EXPECT_EQ(HtmlEscape(c.FInput), c.FExpected) << c.FInput;
}

TEST(ReportDates, DateTimeAndDurationTable) {
  const TDateTime start = EncodeDateTime(2026, 3, 7, 23, 5, 9);
  EXPECT_EQ(FormatReportDateTime(start), "07.03.2026 23:05:09");
  // Zero and negative date values both mean unknown and are shown as a dash.
  EXPECT_EQ(FormatReportDateTime(0), "-");
  EXPECT_EQ(FormatReportDateTime(-1), "-");

  struct TCase {
    TDateTime FEnd;
    TDateTime FStart;
    const char* FExpected;
  };
  // Hours are not wrapped at 24 and may grow past two digits. For example, 3661 s is 01:01:01 and
  // 100 h 5 s is 100:00:05. A start after the end, or either time zero, gives a dash.
  const std::array<TCase, 8> cases{{
      {IncSeconds(start, 0), start, "00:00:00"},
      {IncSeconds(start, 59), start, "00:00:59"},
      {IncSeconds(start, 3661), start, "01:01:01"},
      {IncSeconds(start, 25 * 3600), start, "25:00:00"},
      {IncSeconds(start, 100 * 3600 + 5), start, "100:00:05"},
      {start, IncSeconds(start, 1), "-"},  // start after end
      {0, start, "-"},
      {start, 0, "-"},
  }};
  for (const auto& c : cases) {
    EXPECT_EQ(FormatReportDuration(c.FEnd, c.FStart), c.FExpected) << c.FExpected;
  }
}

TEST(ReportSubject, StatusPrefixAndNameUnescaped) {
  const TBackupPlan plan = HostilePlan();
  // The subject holds the raw plan name: only the HTML body is escaped.
  EXPECT_EQ(BuildReportSubject(plan, true), "[BAŞARILI] Kora Cloud Backup - " + plan.Name);
  EXPECT_EQ(BuildReportSubject(plan, false), "[HATALI] Kora Cloud Backup - " + plan.Name);
}

TEST(ReportHtml, HostileTextIsEscapedEverywhere) {
  const TBackupPlan plan = HostilePlan();
  const std::string message = "Yukleme <hata> & \"kota\"\r\nikinci satir";
  const std::string html =
      BuildReportHtml(plan, false, message, EncodeDateTime(2026, 3, 8, 1, 0, 0),
                      EncodeDateTime(2026, 3, 7, 23, 0, 0), "/yedek/a<b>.zip");
  const std::string escapedName =
      "Muhasebe &lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; &#39;Şube&#39;";
  // Title line and the summary's first cell.
  EXPECT_EQ(Count(html, escapedName), 2u);
  // No raw "<script" anywhere shows that neither the name nor the template leaves one unescaped.
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_EQ(html.find("<hata>"), std::string::npos);
  EXPECT_EQ(html.find("a<b>"), std::string::npos);
  const std::string escapedMessage = "Yukleme &lt;hata&gt; &amp; &quot;kota&quot;<br>ikinci satir";
  // The detail row and the failure box.
  EXPECT_EQ(Count(html, escapedMessage), 2u);
  // The source folder and the backup reference are escaped the same way as the name and the
  // message.
  EXPECT_NE(html.find("/srv/veri/&lt;a&amp;b&gt;"), std::string::npos);
  EXPECT_NE(html.find("/yedek/a&lt;b&gt;.zip"), std::string::npos);
}

TEST(ReportHtml, SuccessAndFailureDiffer) {
  TBackupPlan plan;
  plan.Name = "Gece";
  plan.BackupType = "sql";
  // The type "sql" is shown as "SQL", and the semicolon-separated database list becomes "Muhasebe,
  // Stok" in the source cell.
  plan.DatabaseName = "Muhasebe;Stok";
  const TDateTime start = EncodeDateTime(2026, 3, 7, 23, 5, 9);
  // The end is 25 hours after the start, so the duration cell reads 25:00:00 and the end cell a
  // day and an hour later.
  const TDateTime end = IncSeconds(start, 25 * 3600);
  const std::string ok = BuildReportHtml(plan, true, "Tamam", end, start, "/yedek/x.bak");
  const std::string bad = BuildReportHtml(plan, false, "Bozuk", end, start, "/yedek/x.bak");

  // These checks hold for both outcomes: document head, header, column titles, summary row, detail
  // rows and footer.
  for (const std::string* html : {&ok, &bad}) {
    EXPECT_EQ(html->rfind("<!DOCTYPE html><html><head><meta charset=\"utf-8\">", 0), 0u);
    EXPECT_NE(html->find("Zelvo Yedekleme Bildirimi"), std::string::npos);
    EXPECT_NE(html->find("Kora Cloud Backup Gorev Raporu</div>"), std::string::npos);
    EXPECT_NE(html->find("<span style=\"color:#1f76b7;\">zel</span>"
                         "<span style=\"color:#64748b;\">vo</span>"),
              std::string::npos);
    EXPECT_NE(html->find("max-width:920px"), std::string::npos);
    for (const char* title :
         {"Gorev Adi", "Tur", "Baslama Tarihi", "Bitis Tarihi", "Sure", "Durum"}) {
      EXPECT_NE(html->find(std::string("\">") + title + "</th>"), std::string::npos) << title;
    }
    // Summary cells in order: name, type, start, end, duration.
    const std::string row =
        ">Gece</td><td style=\"padding:12px;border:1px solid #e5edf3;\">SQL"
        "</td><td style=\"padding:12px;border:1px solid #e5edf3;\">"
        "07.03.2026 23:05:09</td><td style=\"padding:12px;border:1px solid "
        "#e5edf3;\">09.03.2026 00:05:09</td><td style=\"padding:12px;"
        "border:1px solid #e5edf3;\">25:00:00</td>";
    EXPECT_NE(html->find(row), std::string::npos) << *html;
    EXPECT_EQ(Between(*html, ">Kaynak<", "\">", "</td>"), "Muhasebe, Stok");
    EXPECT_EQ(Between(*html, ">Yedek Referansi<", "\">", "</td>"), "/yedek/x.bak");
    EXPECT_NE(html->find("Bu e-posta otomatik olarak olusturuldu.</td>"), std::string::npos);
    // 14 is the length of "</body></html>", so the document must end exactly there.
    EXPECT_EQ(html->substr(html->size() - 14), "</body></html>");
  }
  // Each outcome has its own status entity and colour, and the other outcome's must be absent.
  EXPECT_NE(ok.find("&#10003;"), std::string::npos);
  EXPECT_EQ(ok.find("&#10007;"), std::string::npos);
  EXPECT_NE(ok.find("color:#16a34a;\">Basarili</"), std::string::npos);
  EXPECT_EQ(ok.find("#dc2626"), std::string::npos);
  // Only a failure gets the separate error box. A success shows its message just in the detail
  // row.
  EXPECT_EQ(ok.find("Hata Mesaji"), std::string::npos);
  EXPECT_EQ(Between(ok, ">Mesaj<", "\">", "</td>"), "Tamam");

  EXPECT_NE(bad.find("&#10007;"), std::string::npos);
  EXPECT_EQ(bad.find("&#10003;"), std::string::npos);
  EXPECT_NE(bad.find("color:#dc2626;\">Basarisiz</"), std::string::npos);
  EXPECT_EQ(bad.find("#16a34a"), std::string::npos);
  // On failure the message sits in a div after the "Hata Mesaji" heading, inside the red-bordered
  // box.
  EXPECT_EQ(Between(bad, "Hata Mesaji", "<div>", "</div>"), "Bozuk");
  EXPECT_NE(bad.find("border-left:4px solid #dc2626"), std::string::npos);
}

TEST(ReportHtml, BlankDetailsShowADash) {
  TBackupPlan plan;
  plan.Name = "Bos";
  // A whitespace-only message and reference count as empty, and zero times count as unknown.
  const std::string html = BuildReportHtml(plan, true, "  ", 0, 0, " \t");
  EXPECT_EQ(Between(html, ">Yedek Referansi<", "\">", "</td>"), "-");
  EXPECT_EQ(Between(html, ">Mesaj<", "\">", "</td>"), "-");
  // Unknown times: start, end and duration are dashes.
  EXPECT_EQ(Count(html, "border:1px solid #e5edf3;\">-</td>"), 3u + 2u);
}

// MergeRecipients splits both lists on ';' and ',', trims, drops empties and repeats, keeps the
// first spelling, and joins with ';'.
TEST(ReportRecipients, MergeTable) {
  testing::TTempDir dir;
  TAppConfig config(dir.Path(), dir.Path() / "no-legacy");
  TDirectoryContext context(config);
  struct TCase {
    const char* FFirst;
    const char* FSecond;
    const char* FExpected;
  };
  constexpr std::array<TCase, 6> cases{{
      {"", "", ""},
      {" a@x.com ; b@x.com ", "", "a@x.com;b@x.com"},
      {"a@x.com", "A@X.com,c@x.com", "a@x.com;c@x.com"},
      {";;, ,", " , d@x.com;", "d@x.com"},
      {"a@x.com;a@x.com", "a@x.com", "a@x.com"},
      // ASCII case only: a Turkish capital is another address.
      {"ış@x.com", "IŞ@x.com", "ış@x.com;IŞ@x.com"},
  }};
  for (const auto& c : cases) {
    EXPECT_EQ(MergeRecipients(c.FFirst, c.FSecond, false, context), c.FExpected)
        << c.FFirst << " | " << c.FSecond;
  }
}

TEST(ReportConfigured, SettingsTable) {
  // The base settings pass. Each case below changes one thing and must make them fail, except the
  // last.
  TRemoteMailSettings base;
  base.Enabled = true;
  base.Host = "smtp.x";
  base.Port = 587;
  base.FromAddress = "r@x";
  base.DefaultToAddresses = "d@x";
  EXPECT_TRUE(IsReportMailConfigured(base));
  struct TCase {
    const char* FWhy;
    // A plain function pointer works because the lambdas capture nothing, which lets the case
    // array be built in place.
    void (*FChange)(TRemoteMailSettings&);
    bool FExpected;
  };
  const std::array<TCase, 8> cases{{
      {"off", [](TRemoteMailSettings& s) { s.Enabled = false; }, false},
      {"blank host", [](TRemoteMailSettings& s) { s.Host = "  "; }, false},
      {"port 0", [](TRemoteMailSettings& s) { s.Port = 0; }, false},
      {"no sender", [](TRemoteMailSettings& s) { s.FromAddress = ""; }, false},
      {"no default recipients", [](TRemoteMailSettings& s) { s.DefaultToAddresses = " "; }, false},
      {"POP without host",
       [](TRemoteMailSettings& s) {
         // POP host and port are only required when PopBeforeSmtp is on. Either one missing fails.
         s.PopBeforeSmtp = true;
         s.Pop3Port = 110;
       },
       false},
      {"POP without port",
       [](TRemoteMailSettings& s) {
         s.PopBeforeSmtp = true;
         s.Pop3Host = "pop.x";
       },
       false},
      {"POP complete",
       [](TRemoteMailSettings& s) {
         s.PopBeforeSmtp = true;
         s.Pop3Host = "pop.x";
         s.Pop3Port = 110;
       },
       true},
  }};
  for (const auto& c : cases) {
    // Each case starts from a fresh copy, so changes never add up across rows.
    TRemoteMailSettings s = base;
    c.FChange(s);
    EXPECT_EQ(IsReportMailConfigured(s), c.FExpected) << c.FWhy;
  }
}

}  // namespace
}  // namespace brevanto
