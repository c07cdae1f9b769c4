// Pure logic of the Drive unit and of the authorization: no socket, no emulator.

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include "common/Crypto.h"
#include "common/DateTime.h"
#include "drive/uGoogleAuth.h"
#include "drive/uGoogleDrive.h"
#include "support/TestSupport.h"

namespace brevanto {
namespace {

using testing::TScopedEnv;

TEST(ParseDriveTime, ReadsRfc3339AsLocalTimeWithMilliseconds) {
#ifdef _WIN32
  GTEST_SKIP() << "the zone comes from the TZ variable here; Windows takes it from the system "
                  "settings (check once on a machine east of UTC)";
#endif
  // A zone three hours east of UTC without daylight saving, whatever the machine's zone.
  const TScopedEnv zone("TZ", "XST-3");
  struct TCase {
    std::string_view Text;
    TDateTime Expected;
  };
  const std::array cases{
      // Drive's own form: UTC with milliseconds.
      TCase{"2024-05-01T10:20:30.123Z", EncodeDateTime(2024, 5, 1, 13, 20, 30, 123)},
      TCase{" 2024-05-01T10:20:30.123Z ", EncodeDateTime(2024, 5, 1, 13, 20, 30, 123)},
      // The same instant written with an offset, and with more fraction digits.
      TCase{"2024-05-01T12:20:30.123+02:00", EncodeDateTime(2024, 5, 1, 13, 20, 30, 123)},
      TCase{"2024-05-01T10:20:30.123456Z", EncodeDateTime(2024, 5, 1, 13, 20, 30, 123)},
      TCase{"2024-05-01T10:20:30Z", EncodeDateTime(2024, 5, 1, 13, 20, 30)},
      // Across midnight into the next day, local.
      TCase{"2024-12-31T22:00:00.000Z", EncodeDateTime(2025, 1, 1, 1, 0, 0)},
      // Without a zone the text is local time already.
      TCase{"2024-05-01T10:20:30", EncodeDateTime(2024, 5, 1, 10, 20, 30)},
      // A fraction without digits: dropped, the rest read as local time.
      TCase{"2024-05-01T10:20:30.Z", EncodeDateTime(2024, 5, 1, 10, 20, 30)},
      // Regional form of a Turkish machine.
      TCase{"01.05.2024 10:20:30", EncodeDateTime(2024, 5, 1, 10, 20, 30)},
      TCase{"", 0},
      TCase{"   ", 0},
      TCase{"yesterday", 0},
      TCase{"2024-13-01T10:20:30Z", 0},
  };
  for (const TCase& c : cases) {
    // Compared with a tolerance, since TDateTime is a floating value.
    EXPECT_NEAR(ParseDriveTime(c.Text), c.Expected, 1e-9) << "text: '" << c.Text << "'";
  }
}

TEST(NormalizeDrivePath, TurnsBackslashesAndStripsOuterSeparators) {
  // Backslashes become slashes and only outer separators are stripped. Doubled inner separators
  // stay, as in a//b.
  const std::array<std::pair<std::string_view, std::string_view>, 7> cases{{
      {"a/b", "a/b"},
      {"\\a\\b\\", "a/b"},
      {"//a//b//", "a//b"},
      {"a\\\\b", "a//b"},
      {"/", ""},
      {"\\", ""},
      {"", ""},
  }};
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(NormalizeDrivePath(input), expected) << "path: '" << input << "'";
}

// Backslashes are doubled before apostrophes are escaped, so the backslash added for an apostrophe
// is not doubled again.
TEST(DriveQuery, EscapesBackslashBeforeApostrophe) {
  EXPECT_EQ(EscapeDriveQueryLiteral("O'Brien"), "O\\'Brien");
  // quinn's paper\essay becomes quinn\'s paper\\essay: the original backslash doubled, the
  // apostrophe prefixed by one.
  EXPECT_EQ(EscapeDriveQueryLiteral("quinn's paper\\essay"), "quinn\\'s paper\\\\essay");
  // The query combines parent, escaped name, folder MIME type and trashed=false, joined with
  // "and".
  EXPECT_EQ(BuildSubFolderQuery("PARENT", "Mali'ye"),
            "'PARENT' in parents and name='Mali\\'ye' and "
            "mimeType='application/vnd.google-apps.folder' and trashed=false");
}

TEST(RetryDecision, RateLimitsAnsweredWith403AreRetriedOtherForbiddenAreNot) {
  // Builds a Drive-style error body whose first errors entry carries the given reason.
  const auto body = [](std::string_view reason) {
    return R"({"error":{"code":403,"message":"x","errors":[{"domain":"usageLimits","reason":")" +
           std::string(reason) + R"(","message":"x"}]}})";
  };
  struct TCase {
    int Status;
    std::string Body;
    bool Retry;
  };
  // 408, 429 and every status from 500 to 599 are retried, with or without a body. A 403 is
  // retried only for the two rate-limit reasons, and a 200 never is, whatever its body says.
  const std::array cases{
      TCase{408, "", true},
      TCase{429, "", true},
      TCase{500, "", true},
      TCase{503, "<html>busy</html>", true},
      TCase{599, "", true},
      TCase{600, "", false},
      TCase{400, "", false},
      TCase{401, body("authError"), false},
      TCase{404, "", false},
      TCase{403, body("rateLimitExceeded"), true},
      TCase{403, body("userRateLimitExceeded"), true},
      TCase{403, body("storageQuotaExceeded"), false},
      // The daily upload cap lasts for hours: a wait of seconds cannot lift it.
      TCase{403, body("uploadLimitExceeded"), false},
      TCase{403, body("insufficientFilePermissions"), false},
      TCase{403, "", false},
      TCase{403, "not json", false},
      TCase{200, body("rateLimitExceeded"), false},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(IsRetryableAnswer(c.Status, c.Body), c.Retry)
        << "status " << c.Status << " body " << c.Body;
    // The expected kind is derived: 401 asks for a new token, otherwise a retryable answer is
    // Retry and anything else is Final.
    const TDriveAnswerKind kind = c.Status == 401 ? TDriveAnswerKind::RenewToken
                                  : c.Retry       ? TDriveAnswerKind::Retry
                                                  : TDriveAnswerKind::Final;
    EXPECT_EQ(ClassifyDriveAnswer(c.Status, c.Body), kind) << "status " << c.Status;
  }
  // The reason is read from the errors array. Invalid JSON or a body without that array gives an
  // empty reason.
  EXPECT_EQ(DriveErrorReason(body("uploadLimitExceeded")), "uploadLimitExceeded");
  EXPECT_EQ(DriveErrorReason("not json"), "");
  EXPECT_EQ(DriveErrorReason(R"({"error": {"code": 403, "message": "x"}})"), "");
  EXPECT_EQ(ClassifyDriveAnswer(401, ""), TDriveAnswerKind::RenewToken);
  // Redirect and success statuses are both Final.
  EXPECT_EQ(ClassifyDriveAnswer(308, ""), TDriveAnswerKind::Final);
  EXPECT_EQ(ClassifyDriveAnswer(200, ""), TDriveAnswerKind::Final);
}

TEST(RetryDecision, WaitsDoubleUpToTheCapWithAtMostOneBaseOfJitter) {
  using std::chrono::milliseconds;
  const TDriveRetryPolicy policy;  // 1 s base, 32 s cap
  struct TCase {
    int Retry;
    double Jitter;
    milliseconds Wait;
  };
  // Wait = min(base × 2^(retry-1), cap) + jitter × base, with jitter clamped into [0, 1). Retry 6
  // gives the 32 s cap plus 0.25 s = 32250 ms, and retry 60 still gives the cap. Jitter 1.0 yields
  // 999 ms extra, and -3.0 yields none.
  const std::array cases{
      TCase{1, 0.0, milliseconds(1000)},   TCase{2, 0.0, milliseconds(2000)},
      TCase{3, 0.0, milliseconds(4000)},   TCase{5, 0.0, milliseconds(16000)},
      TCase{6, 0.0, milliseconds(32000)},  TCase{7, 0.0, milliseconds(32000)},
      TCase{60, 0.0, milliseconds(32000)}, TCase{1, 0.5, milliseconds(1500)},
      TCase{3, 0.999, milliseconds(4999)}, TCase{2, 1.0, milliseconds(2999)},
      TCase{2, -3.0, milliseconds(2000)},  TCase{6, 0.25, milliseconds(32250)},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(DriveRetryDelay(policy, c.Retry, c.Jitter), c.Wait)
        << "retry " << c.Retry << " jitter " << c.Jitter;
}

TEST(RetryDecision, AnotherSendNeedsAttemptsAndTimeLeft) {
  using std::chrono::milliseconds;
  TDriveRetryPolicy policy;
  policy.MaxAttempts = 4;
  policy.MaxTotal = milliseconds(10000);
  struct TCase {
    int Sends;
    milliseconds Elapsed;
    milliseconds Delay;
    bool May;
  };
  // Another send is allowed while Sends < MaxAttempts and Elapsed + Delay ≤ MaxTotal. For example,
  // 2 sends at 6000 ms plus a 4000 ms wait lands exactly on 10000 and is allowed.
  const std::array cases{
      TCase{1, milliseconds(0), milliseconds(1000), true},
      TCase{3, milliseconds(3000), milliseconds(4000), true},
      TCase{4, milliseconds(0), milliseconds(1), false},       // attempts spent
      TCase{2, milliseconds(6000), milliseconds(4000), true},  // ends exactly at the limit
      TCase{2, milliseconds(6001), milliseconds(4000), false},
      TCase{1, milliseconds(0), milliseconds(10001), false},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(MayRetryDriveRequest(policy, c.Sends, c.Elapsed, c.Delay), c.May)
        << c.Sends << " sends, " << c.Elapsed.count() << " ms, wait " << c.Delay.count();
}

TEST(MultipartBoundary, IsDrawnAgainWhileItOccursInAPart) {
  std::vector<std::string> draws{"aaaa", "bbbb", "cccc"};
  size_t next = 0;
  // Scripted draws, so the test controls each random suffix and can count how many were taken.
  const auto random = [&] { return draws.at(next++); };
  const std::string content = "x\r\n--BrevantoBoundary7E8F9A_aaaa\r\n";
  const std::string metadata = R"({"name":"BrevantoBoundary7E8F9A_bbbb"})";
  // The first suffix occurs in the content and the second in the metadata, so the third is kept.
  // next == 3 proves three draws were taken.
  EXPECT_EQ(PickMultipartBoundary({content, metadata}, random), "BrevantoBoundary7E8F9A_cccc");
  EXPECT_EQ(next, 3u);
  next = 0;
  // With no collision the first draw is kept.
  EXPECT_EQ(PickMultipartBoundary({"plain"}, random), "BrevantoBoundary7E8F9A_aaaa");
}

TEST(UploadRange, NextOffsetIsTheByteAfterTheLastKept) {
  struct TCase {
    std::string_view Range;
    bool Ok;
    std::int64_t Next;
  };
  // The next offset is the range end plus 1, e.g. 0-8388607 gives 8388608. A readable "bytes="
  // prefix with an unreadable end counts as nothing kept (0), while text without that prefix
  // fails.
  const std::array cases{
      TCase{"bytes=0-8388607", true, 8388608},
      TCase{"bytes=0-0", true, 1},
      TCase{"bytes=0-16777215", true, 16777216},
      TCase{"bytes=0-x", true, 0},  // unreadable end: nothing known to be kept
      TCase{"bytes=0-", true, 0},
      TCase{"bytes=0-12abc", true, 0},
      TCase{"garbage", false, 0},
  };
  for (const TCase& c : cases) {
    // A sentinel, so a successful parse visibly overwrites it.
    std::int64_t next = -99;
    EXPECT_EQ(TryParseUploadRange(c.Range, next), c.Ok) << "range: " << c.Range;
    if (c.Ok) {
      EXPECT_EQ(next, c.Next) << "range: " << c.Range;
    }
  }
}

TEST(UploadMetadata, EscapesNonAsciiAndLeavesOutEmptyParents) {
  EXPECT_EQ(BuildUploadMetadata("yedek_ş.bak", "P1"),
            R"({"name":"yedek_\u015f.bak","parents":["P1"]})");
  EXPECT_EQ(BuildUploadMetadata("a.bak", ""), R"({"name":"a.bak"})");
}

TEST(ExtractAuthCode, TakesTheCodeParameterOrTheWholeText) {
  // When a code parameter is present its value is taken and percent-decoded (%2F gives /, %20 a
  // space). Otherwise the whole text is used. Surrounding whitespace is trimmed either way.
  const std::array<std::pair<std::string_view, std::string_view>, 8> cases{{
      {"http://localhost:53682/callback?code=4%2F0Ab&scope=x", "4/0Ab"},
      {"  http://localhost/callback?state=s&code=abc%20d  ", "abc d"},
      {"code=xyz", "xyz"},
      {"abc", "abc"},
      {"  abc \r\n", "abc"},
      {"", ""},
      {"   ", ""},
      {"100%", "100%"},  // a lone % is kept as it stands
  }};
  for (const auto& [text, code] : cases)
    EXPECT_EQ(ExtractAuthCode(text), code) << "clipboard: '" << text << "'";
}

TEST(Pkce, MatchesTheRfc7636ExampleAndHasTheRightShape) {
  // RFC 7636 appendix B: the 32 octets, their verifier and its S256 challenge.
  constexpr unsigned char kOctets[] = {116, 24,  223, 180, 151, 153, 224, 37,  79,  250, 96,
                                       125, 216, 173, 187, 186, 22,  212, 37,  77,  105, 214,
                                       191, 240, 91,  88,  5,   88,  83,  132, 141, 121};
  // Base64url without padding: 32 octets give 43 characters.
  const std::string verifier =
      Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(kOctets), sizeof kOctets));
  EXPECT_EQ(verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  EXPECT_EQ(PkceChallengeOf(verifier), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  const auto isBase64Url = [](const std::string& text) {
    return text.find_first_not_of(
               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
           std::string::npos;
  };
  const TPkcePair first = GeneratePkcePair();
  const TPkcePair second = GeneratePkcePair();
  // Each generated pair has a 43-character base64url verifier. Its challenge, a 32-byte SHA-256
  // digest encoded the same way, is also 43 characters and recomputes from the verifier.
  for (const TPkcePair& pair : {first, second}) {
    EXPECT_EQ(pair.Verifier.size(), 43u);
    EXPECT_EQ(pair.Challenge.size(), 43u);
    EXPECT_TRUE(isBase64Url(pair.Verifier)) << pair.Verifier;
    EXPECT_TRUE(isBase64Url(pair.Challenge)) << pair.Challenge;
    EXPECT_EQ(pair.Challenge, PkceChallengeOf(pair.Verifier));
  }
  // Two calls give different verifiers, so each pair is freshly drawn.
  EXPECT_NE(first.Verifier, second.Verifier);
}

TEST(AuthorizationUrl, HasTheParametersInTheirOrder) {
  // Parameters come in a fixed order with values percent-encoded. The challenge holds only
  // unreserved characters, so it passes through unchanged.
  EXPECT_EQ(BuildAuthorizationUrl("https://accounts.google.com/o/oauth2/v2/auth",
                                  "123-abc.apps.googleusercontent.com",
                                  "http://localhost:53682/callback", "CHALLENGE_x-1"),
            "https://accounts.google.com/o/oauth2/v2/auth"
            "?client_id=123-abc.apps.googleusercontent.com"
            "&redirect_uri=http%3A%2F%2Flocalhost%3A53682%2Fcallback"
            "&response_type=code"
            "&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fdrive.file"
            "&access_type=offline"
            "&prompt=consent"
            "&code_challenge=CHALLENGE_x-1"
            "&code_challenge_method=S256");
}

TEST(TokenCacheText, WritesNonEmptyValuesInOrderWithAFixedDateForm) {
  TTokenData tokens{"ya29.A", "1//R", EncodeDateTime(2030, 2, 1, 10, 20, 30)};
  // One Key=value line per field, ended by CRLF, with the expiry written as year-month-day and
  // time.
  EXPECT_EQ(FormatTokenCache(tokens),
            "AccessToken=ya29.A\r\nRefreshToken=1//R\r\nExpiresAt=2030-02-01 10:20:30\r\n");
  tokens.RefreshToken.clear();
  tokens.ExpiresAt = 0;
  // An empty refresh token and a zero expiry are left out entirely.
  EXPECT_EQ(FormatTokenCache(tokens), "AccessToken=ya29.A\r\n");
}

TEST(TokenCacheText, ReadsBothDateFormsAndReportsAMissingExpiry) {
  struct TCase {
    std::string_view Text;
    bool ExpiryRead;
    TDateTime ExpiresAt;
  };
  // The return value reports only whether an expiry was read. The access and refresh tokens are
  // filled either way, and LF-only line ends are accepted.
  const std::array cases{
      TCase{"AccessToken=a\r\nRefreshToken=r\r\nExpiresAt=2030-02-01 10:20:30\r\n", true,
            EncodeDateTime(2030, 2, 1, 10, 20, 30)},
      // Written by an earlier release on a Turkish machine.
      TCase{"AccessToken=a\r\nRefreshToken=r\r\nExpiresAt=01.02.2030 10:20:30\r\n", true,
            EncodeDateTime(2030, 2, 1, 10, 20, 30)},
      TCase{"AccessToken=a\nRefreshToken=r\n", false, 0},
      TCase{"AccessToken=a\r\nRefreshToken=r\r\nExpiresAt=sometime\r\n", false, 0},
  };
  for (const TCase& c : cases) {
    TTokenData tokens;
    EXPECT_EQ(ParseTokenCache(c.Text, tokens), c.ExpiryRead) << c.Text;
    EXPECT_EQ(tokens.AccessToken, "a") << c.Text;
    EXPECT_EQ(tokens.RefreshToken, "r") << c.Text;
    EXPECT_NEAR(tokens.ExpiresAt, c.ExpiresAt, 1e-9) << c.Text;
  }
}

}  // namespace
}  // namespace brevanto
