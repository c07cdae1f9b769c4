// TGoogleDrive: construction, request helpers, and the pure helpers of the unit.

#include "drive/uGoogleDrive.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <optional>

#include "common/Crypto.h"
#include "common/Files.h"
#include "common/Json.h"
#include "common/Strings.h"
#include "drive/uGoogleAuth.h"
#include "drive/uGoogleDriveInternal.h"
#include "foundation/uAppConfig.h"
#include "foundation/uLogger.h"

namespace brevanto {
namespace {

std::string WithoutTrailingSlash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// An RFC 3339 / ISO 8601 date-time: date, then optionally "T" (or a blank) and a time with
// optional seconds and fraction, then optionally "Z" or a numeric offset.
struct TIsoDateTime {
  // Date and time fields exactly as written in the text, not yet shifted by any zone.
  TDateTimeParts Parts;
  // True for "Z" as well as for a numeric offset; "Z" leaves OffsetMinutes at 0.
  bool HasZone = false;
  int OffsetMinutes = 0;  // local time minus UTC
};

// Forward-only cursor over the text; matching calls advance the position and failing calls leave
// it where it was.
class TIsoReader final {
 public:
  explicit TIsoReader(std::string_view text) : FText(text) {}

  // Reads exactly `count` decimal digits. On short text or a non-digit it returns false without
  // moving, though `value` may already hold the digits read before the failure. With "2024-03" and
  // count 4, `value` becomes 2024 and the position moves to the '-'.
  bool Digits(size_t count, int& value) {
    if (FPos + count > FText.size()) return false;
    value = 0;
    for (size_t i = 0; i < count; ++i) {
      const char c = FText[FPos + i];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    FPos += count;
    return true;
  }
  bool Take(char c) {
    if (FPos < FText.size() && FText[FPos] == c) {
      ++FPos;
      return true;
    }
    return false;
  }
  [[nodiscard]] bool AtEnd() const { return FPos == FText.size(); }
  // Gives '\0' at the end, so the digit loop below stops there without a separate bound check.
  [[nodiscard]] char Peek() const { return FPos < FText.size() ? FText[FPos] : '\0'; }
  // Advances without checking; it is only called after Peek has matched a character.
  void Skip() { ++FPos; }

 private:
  std::string_view FText;
  size_t FPos = 0;
};

// Needs exact widths (4-2-2 for the date, 2:2 and an optional :2 for the time) and rejects
// anything left over. Date-only text such as "2024-03-05" gives midnight. A zone is accepted only
// after a time, so "2024-03-05Z" fails at the separator.
bool TryReadIsoDateTime(std::string_view text, TIsoDateTime& out) {
  // Reset first, so a failed read never leaves a zone flag or offset from an earlier use of `out`.
  out = TIsoDateTime{};
  TDateTimeParts& p = out.Parts;
  TIsoReader r(text);
  if (!r.Digits(4, p.Year) || !r.Take('-') || !r.Digits(2, p.Month) || !r.Take('-') ||
      !r.Digits(2, p.Day))
    return false;
  p.Hour = p.Minute = p.Second = p.Millisecond = 0;
  if (!r.AtEnd()) {
    // The date and time may be split by 'T', 't' or a blank.
    if (!r.Take('T') && !r.Take('t') && !r.Take(' ')) return false;
    if (!r.Digits(2, p.Hour) || !r.Take(':') || !r.Digits(2, p.Minute)) return false;
    // Seconds are optional: "10:30Z" is valid and leaves Second at 0.
    if (r.Take(':')) {
      if (!r.Digits(2, p.Second)) return false;
      if (r.Peek() == '.' || r.Peek() == ',') {
        r.Skip();
        int digits = 0;
        int millis = 0;
        // Only the first three fraction digits count, and later ones are dropped without rounding:
        // ".1234567" gives 123.
        while (std::isdigit(static_cast<unsigned char>(r.Peek()))) {
          if (digits < 3) millis = millis * 10 + (r.Peek() - '0');
          ++digits;
          r.Skip();
        }
        if (digits == 0) return false;
        // Scales short fractions up to milliseconds: ".05" has 2 digits and millis 5, which
        // becomes 50; ".5" becomes 500.
        for (int i = digits; i < 3; ++i) millis *= 10;
        p.Millisecond = millis;
      }
    }
    if (r.Take('Z') || r.Take('z')) {
      out.HasZone = true;
    } else if (r.Peek() == '+' || r.Peek() == '-') {
      const int sign = r.Peek() == '-' ? -1 : 1;
      r.Skip();
      int hours = 0;
      int minutes = 0;
      if (!r.Digits(2, hours)) return false;
      // The colon in the offset is optional, so "+0300" and "+03:00" both give 180 and "-05:30"
      // gives -330.
      r.Take(':');
      if (!r.Digits(2, minutes)) return false;
      out.HasZone = true;
      out.OffsetMinutes = sign * (hours * 60 + minutes);
    }
  }
  // Trailing text fails the whole read, for example a second zone or a letter after the seconds.
  if (!r.AtEnd()) return false;
  // Digits accepts any two-digit month or day, so this encode rejects impossible dates such as
  // month 13; the encoded value itself is discarded.
  TDateTime check = 0;
  return TryEncodeDateTime(p, check);
}

// Local time of an ISO text: zoned text through the time-zone rules, plain text as it stands.
bool TryIsoToLocal(std::string_view text, TDateTime& value) {
  TIsoDateTime iso;
  if (!TryReadIsoDateTime(text, iso)) return false;
  TDateTime fields = 0;
  if (!TryEncodeDateTime(iso.Parts, fields)) return false;
  if (!iso.HasZone) {
    value = fields;
    return true;
  }
  // The written wall time minus its offset is the UTC instant. "10:00+03:00" is read as 07:00 UTC,
  // and that instant is then turned into the machine's local time.
  const auto instant = FromUtcDateTime(fields) - std::chrono::minutes(iso.OffsetMinutes);
  value = ToLocalDateTime(instant);
  return true;
}

// Looks at every entry of error.errors, not only the first. A body that does not parse, or has
// another shape, counts as no rate limit, so the 403 it came with stays final.
bool HasRateLimitReason(std::string_view body) {
  const std::optional<TJson> json = TryParseJson(body);
  if (!json || !json->is_object()) return false;
  const auto error = json->find("error");
  if (error == json->end() || !error->is_object()) return false;
  const auto errors = error->find("errors");
  if (errors == error->end() || !errors->is_array()) return false;
  for (const TJson& item : *errors) {
    if (!item.is_object() || !item.contains("reason")) continue;
    const std::string reason = JsonText(item["reason"]);
    if (reason == "rateLimitExceeded" || reason == "userRateLimitExceeded") return true;
  }
  return false;
}

}  // namespace

// --- pure helpers ----------------------------------------------------------------------------

TDateTime ParseDriveTime(std::string_view text) {
  // Blank or whitespace-only text gives 0, the same result as unreadable text.
  const std::string trimmed = Trim(text);
  if (trimmed.empty()) return 0;
  TDateTime value = 0;
  if (TryIsoToLocal(trimmed, value)) return value;

  // Oddly formed fractions or zones: drop both and read the rest as local time.
  std::string plain = trimmed;
  // Fallback example: "2024-03-05T10:30:00.Z" fails the strict read because the fraction has no
  // digits. Dropping the 'Z' and cutting at the '.' leaves "2024-03-05 10:30:00". That text is
  // then read as local time, so any zone the text had is lost here.
  if (!plain.empty() && (plain.back() == 'Z' || plain.back() == 'z')) plain.pop_back();
  if (const size_t t = plain.find('T'); t != std::string::npos) {
    std::string time = plain.substr(t + 1);
    // Cutting at the '.' also drops an offset written after a fraction, as in "10:30:00.+03:00";
    // an offset without a fraction stays in the text.
    if (const size_t dot = time.find('.'); dot != std::string::npos) time.resize(dot);
    plain = plain.substr(0, t) + " " + time;
    if (TryIsoToLocal(plain, value)) return value;
  }

  // The last attempt gives the original text, with its first 'T' made a blank, to the general
  // date-time parser.
  std::string spaced = trimmed;
  if (const size_t t = spaced.find('T'); t != std::string::npos) spaced[t] = ' ';
  if (TryParsePlanDateTime(spaced, value)) return value;
  return 0;
}

std::string NormalizeDrivePath(std::string_view path) {
  // Example: "\Reports\2024\" gives "Reports/2024". Inner repeated slashes are kept ("a//b" stays
  // as it is), and empty or all-slash input gives empty.
  std::string out = ReplaceAll(path, "\\", "/");
  const size_t first = out.find_first_not_of('/');
  if (first == std::string::npos) return {};
  const size_t last = out.find_last_not_of('/');
  return out.substr(first, last - first + 1);
}

// Example: "it's" becomes "it\'s" and "a\b" becomes "a\\b".
std::string EscapeDriveQueryLiteral(std::string_view text) {
  // Backslashes first, or the escape of each apostrophe would be doubled again.
  return ReplaceAll(ReplaceAll(text, "\\", "\\\\"), "'", "\\'");
}

// Example: parent "P1" and name "O'Neil" give 'P1' in parents and name='O\'Neil' with the folder
// MIME type and trashed=false. Both values are escaped, so neither can close its quote early.
std::string BuildSubFolderQuery(std::string_view parentFolderID, std::string_view folderName) {
  return "'" + EscapeDriveQueryLiteral(parentFolderID) + "' in parents and name='" +
         EscapeDriveQueryLiteral(folderName) + "' and mimeType='" +
         std::string(kDriveFolderMimeType) + "' and trashed=false";
}

TDriveAnswerKind ClassifyDriveAnswer(int status, std::string_view body) {
  // A 401 is never retried as a plain repeat. Execute renews the token only for authorized calls
  // and otherwise returns the answer as it stands.
  if (status == 401) return TDriveAnswerKind::RenewToken;
  return IsRetryableAnswer(status, body) ? TDriveAnswerKind::Retry : TDriveAnswerKind::Final;
}

std::chrono::milliseconds DriveRetryDelay(const TDriveRetryPolicy& policy, int retry,
                                          double jitter) {
  using std::chrono::milliseconds;
  // With the defaults (base 1000, max 32000), retry 1 waits 1000 ms, retry 2 waits 2000 ms and
  // retry 6 waits 32000 ms. Retry 7 would give 64000, which is capped to 32000. The loop stops
  // doubling once the cap is reached, so a large retry number cannot overflow. A negative base
  // counts as 0.
  const long long base = std::max<long long>(0, policy.BaseDelay.count());
  long long delay = base;
  for (int i = 1; i < retry && delay < policy.MaxDelay.count(); ++i) delay *= 2;
  delay = std::min<long long>(delay, policy.MaxDelay.count());
  const double part = std::clamp(jitter, 0.0, 1.0);
  // The random part is at most base-1, so it stays below one BaseDelay even for a jitter of 1.0.
  // Example: retry 3 with jitter 0.25 gives 4000 + 250 = 4250 ms.
  return milliseconds(delay + std::min<long long>(static_cast<long long>(part * base), base - 1));
}

bool MayRetryDriveRequest(const TDriveRetryPolicy& policy, int sendsMade,
                          std::chrono::milliseconds elapsed, std::chrono::milliseconds delay) {
  // Both limits must hold. With the defaults, no seventh send is made. With 170 s elapsed and a 16
  // s wait, 186 s exceeds 180 s and the request stops.
  return sendsMade < policy.MaxAttempts && elapsed + delay <= policy.MaxTotal;
}

std::string PickMultipartBoundary(const std::vector<std::string_view>& parts,
                                  const std::function<std::string()>& randomHex) {
  // Draws until no part contains the candidate. With no parts, the first draw is returned. The
  // loop ends only when randomHex yields a value that does not clash.
  for (;;) {
    const std::string boundary = std::string(kMultipartBoundaryPrefix) + "_" + randomHex();
    bool clash = false;
    for (const std::string_view part : parts) {
      if (part.find(boundary) != std::string_view::npos) {
        clash = true;
        break;
      }
    }
    if (!clash) return boundary;
  }
}

bool IsRetryableStatus(int status) {
  // 408 is a request time-out, 429 is too many requests, and 5xx are server errors.
  return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

bool IsRetryableAnswer(int status, std::string_view body) {
  // The body is parsed only for a 403; every other status is decided by its number alone.
  return IsRetryableStatus(status) || (status == 403 && HasRateLimitReason(body));
}

// Unlike HasRateLimitReason, this returns the reason of the first entry that has one, whatever
// that reason is.
std::string DriveErrorReason(std::string_view body) {
  const std::optional<TJson> json = TryParseJson(body);
  if (!json || !json->is_object()) return {};
  const auto error = json->find("error");
  if (error == json->end() || !error->is_object()) return {};
  const auto errors = error->find("errors");
  if (errors == error->end() || !errors->is_array()) return {};
  for (const TJson& item : *errors)
    if (item.is_object() && item.contains("reason")) return JsonText(item["reason"]);
  return {};
}

bool TryParseUploadRange(std::string_view range, std::int64_t& nextOffset) {
  // The last '-' is used. "bytes=0-524287" gives 524288. "bytes=0-" has nothing readable after the
  // dash, so `last` stays -1 and the result is 0, meaning the upload starts from the first byte.
  const size_t dash = range.rfind('-');
  if (dash == std::string_view::npos) return false;
  // Only digits follow the last "-"; anything unreadable counts as "nothing kept".
  long long last = -1;
  if (!TryParseInt64(Trim(range.substr(dash + 1)), last)) last = -1;
  nextOffset = last + 1;
  return true;
}

std::string BuildUploadMetadata(const std::string& fileName, const std::string& parentFolderID) {
  TJson metadata = TJson::object();
  metadata["name"] = fileName;
  // With an empty parent the "parents" key is left out entirely, not written as an empty array.
  if (!parentFolderID.empty()) metadata["parents"] = TJson::array({parentFolderID});
  return WriteStoredJson(metadata);
}

namespace drive_internal {

// Goes through JsonText, so a quoted number such as "12345" and a plain number read the same.
// Anything unreadable gives 0, which matches the documented "0 when not a number".
std::int64_t Int64Of(const TJson& value) {
  long long number = 0;
  return TryParseInt64(JsonText(value), number) ? number : 0;
}

// A non-object item gives an empty record, and a missing key keeps its default (Size 0,
// ModifiedTime 0). RelativePath and LocalMD5 are never set here.
TDriveFileInfo FileInfoFromJson(const TJson& item) {
  TDriveFileInfo info;
  if (!item.is_object()) return info;
  if (item.contains("id")) info.FileID = JsonText(item["id"]);
  if (item.contains("name")) info.Name = JsonText(item["name"]);
  if (item.contains("mimeType")) info.MimeType = JsonText(item["mimeType"]);
  if (item.contains("size")) info.Size = Int64Of(item["size"]);
  if (item.contains("md5Checksum")) info.MD5 = JsonText(item["md5Checksum"]);
  if (item.contains("modifiedTime"))
    info.ModifiedTime = ParseDriveTime(JsonText(item["modifiedTime"]));
  return info;
}

// Reads only id, name, size and md5Checksum, so MimeType and ModifiedTime stay empty. A body that
// is not a JSON object gives an empty FileID, which marks failure.
TDriveFileInfo UploadResultFromBody(const std::string& body) {
  TDriveFileInfo info;
  const std::optional<TJson> json = TryParseJson(body);
  if (!json || !json->is_object()) return info;
  if (json->contains("id")) info.FileID = JsonText((*json)["id"]);
  if (json->contains("name")) info.Name = JsonText((*json)["name"]);
  if (json->contains("size")) info.Size = Int64Of((*json)["size"]);
  if (json->contains("md5Checksum")) info.MD5 = JsonText((*json)["md5Checksum"]);
  return info;
}

// True only for a JSON object with a top-level "error" key; text that does not parse counts as no
// error body.
bool IsErrorBody(const std::string& body) {
  const std::optional<TJson> json = TryParseJson(body);
  return json && json->is_object() && json->contains("error");
}

// URL-encodes the ID so it can stand as one path segment.
std::string PathSegment(const std::string& id) {
  return UrlEncode(id);
}

namespace {

// What reading one page gave: refused, enough (the caller found what it sought), or the token
// of the next page (empty on the last).
enum class TPageOutcome { Refused, Enough, Read };
using TPageReader = std::function<TPageOutcome(const std::string& body, std::string& nextToken)>;

// Reads pages until one has no token. The token is appended with "&pageToken=", so `url` must
// already carry a query string. `restarts` counts across the whole call and is never reset, so at
// most kDriveListRestarts restarts are made in total.
bool ReadPages(const std::function<THttpResponse(const std::string&)>& get, const std::string& url,
               const TPageReader& readPage, const std::function<void()>& onRestart,
               std::string& error) {
  int restarts = 0;
  std::string pageToken;
  for (;;) {
    const bool withToken = !pageToken.empty();
    THttpResponse response;
    try {
      // An exception from `get` becomes error text and a false result, not a retry or a rethrow.
      // Only std::exception types are caught.
      response = get(withToken ? url + "&pageToken=" + UrlEncode(pageToken) : url);
    } catch (const std::exception& e) {
      error = std::string(ExceptionClassName(e)) + ": " + e.what();
      return false;
    }
    // Page one went through with the same request but for the token, so this 400 is about the
    // token: Drive wants the listing read again from its start.
    if (response.Status == 400 && withToken) {
      // With kDriveListRestarts at 2, the third refused token ends the call, and the message
      // counts 3 refusals.
      if (restarts == kDriveListRestarts) {
        error = "sayfa belirteci " + std::to_string(restarts + 1) +
                " kez reddedildi: HTTP 400: " + response.Body;
        return false;
      }
      ++restarts;
      LogWarnFmt("Drive sayfa belirtecini reddetti, liste bastan okunuyor (%d/%d)", restarts,
                 kDriveListRestarts);
      // Lets the caller drop entries gathered from earlier pages, since page one will deliver them
      // again.
      onRestart();
      // An empty token makes the next request the bare `url`, that is, page one.
      pageToken.clear();
      continue;
    }
    // An error status or body says nothing about the listing's content: never read it as empty.
    if (response.Status != 200) {
      error = "HTTP " + std::to_string(response.Status) + ": " + response.Body;
      return false;
    }
    // Drive may answer a short or even empty page before the end: only a page without a token
    // says "no more".
    switch (readPage(response.Body, pageToken)) {
      case TPageOutcome::Refused:
        error = "gecersiz yanit: " + response.Body;
        return false;
      case TPageOutcome::Enough:
        return true;
      case TPageOutcome::Read:
        if (pageToken.empty()) return true;
        break;
    }
  }
}

}  // namespace

bool ReadListPages(const std::function<THttpResponse(const std::string&)>& get,
                   const std::string& url, const std::string& itemsKey,
                   const std::function<bool(const TJson& items)>& onItems,
                   const std::function<void()>& onRestart, std::string& error) {
  // A missing items key passes an empty array and still counts as a page read. An items value that
  // is not an array is refused. An onItems result of false stops reading with success (Enough).
  const auto readPage = [&](const std::string& body, std::string& nextToken) {
    const std::optional<TJson> json = TryParseJson(body);
    if (!json || !json->is_object() || json->contains("error")) return TPageOutcome::Refused;
    // Static so the reference handed to onItems never points at a temporary.
    static const TJson kNoItems = TJson::array();
    const auto items = json->find(itemsKey);
    if (items != json->end() && !items->is_array()) return TPageOutcome::Refused;
    if (!onItems(items == json->end() ? kNoItems : *items)) return TPageOutcome::Enough;
    // Without "nextPageToken" the token becomes empty, which ReadPages reads as the last page.
    nextToken = json->contains("nextPageToken") ? JsonText((*json)["nextPageToken"]) : "";
    return TPageOutcome::Read;
  };
  return ReadPages(get, url, readPage, onRestart, error);
}

bool ReadFileListPages(const std::function<THttpResponse(const std::string&)>& get,
                       const std::string& url,
                       const std::function<void(std::vector<TFileListEntry>&)>& onEntries,
                       const std::function<void()>& onRestart, std::string& error) {
  // Never returns Enough, so every page is read. Entries are passed by non-const reference, so the
  // callback may move them out.
  const auto readPage = [&](const std::string& body, std::string& nextToken) {
    TFileListPage page;
    if (!ParseFileListPage(body, page)) return TPageOutcome::Refused;
    onEntries(page.Files);
    nextToken = std::move(page.NextPageToken);
    return TPageOutcome::Read;
  };
  return ReadPages(get, url, readPage, onRestart, error);
}

// Reads files of up to 64 KiB only, so a large error download is not loaded whole just to classify
// it. A file that is missing, unreadable or too large gives empty text.
std::string SmallFileText(const std::filesystem::path& file) {
  std::error_code error;
  const auto size = std::filesystem::file_size(file, error);
  if (error || size > 64 * 1024) return {};
  try {
    return ReadFileBytes(file);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace drive_internal

// --- TGoogleDrive -----------------------------------------------------------------------------

TGoogleDrive::TGoogleDrive(TGoogleAuth& auth, TGoogleDriveOptions options)
    : FAuth(auth),
      FApiUrl(WithoutTrailingSlash(options.FApiUrl.empty()
                                       ? TAppConfig::Instance().GetEndpoints().GoogleApiURL
                                       : options.FApiUrl)),
      FClock(options.FClock != nullptr ? *options.FClock : SystemClock()),
      FSleeper(options.FSleeper != nullptr ? *options.FSleeper : RealSleeper()),
      FTransport(options.FTransport),
      FRetry(options.FRetry),
      FJitter(std::move(options.FJitter)) {
  // Without a supplied transport the object owns an HTTP client, and FTransport points into it for
  // the object's whole life.
  if (FTransport == nullptr) {
    FHttpClient = std::make_unique<THttpClient>();
    FTransport = FHttpClient.get();
  }
}

TGoogleDrive::~TGoogleDrive() = default;

std::string TGoogleDrive::AuthorizationHeaderValue() {
  // Asked before every request, so an expiring token is refreshed between requests.
  return "Bearer " + FAuth.GetValidToken();
}

// Authorization comes first, and Content-Type is added only when given. Every call asks the auth
// object for a currently valid token.
THttpHeaders TGoogleDrive::BuildHeaders(const std::string& contentType) {
  THttpHeaders headers{{"Authorization", AuthorizationHeaderValue()}};
  if (!contentType.empty()) headers.emplace_back("Content-Type", contentType);
  return headers;
}

void TGoogleDrive::NotifyUser(const std::string& text) const {
  FAuth.NotifyUser(text);
}

// A supplied jitter function wins. Otherwise the state is seeded lazily, once, from random bytes.
double TGoogleDrive::NextJitter() {
  if (FJitter) return FJitter();
  // splitmix64 over a random seed: the waits only need to differ between processes.
  if (FJitterState == 0) {
    const std::string seed = RandomBytes(sizeof(std::uint64_t));
    for (const char c : seed) FJitterState = (FJitterState << 8) | static_cast<unsigned char>(c);
    // Setting the low bit keeps the state nonzero, so the seeding above runs only on the first
    // call.
    FJitterState |= 1u;
  }
  std::uint64_t z = (FJitterState += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  // The top 53 bits divided by 2^53 give a value in [0, 1), the range DriveRetryDelay expects.
  return static_cast<double>(z >> 11) / 9007199254740992.0;  // 2^53
}

THttpResponse TGoogleDrive::Execute(TDriveCall& call) {
  THttpRequest& request = call.Request;
  // The retry budget is measured from before the first send, so time spent in sends and waits
  // counts toward MaxTotal.
  const auto start = FClock.UtcNow();
  int sends = 0;
  bool renewed = false;
  for (;;) {
    if (call.Authorize) {
      const std::string authorization = AuthorizationHeaderValue();
      bool set = false;
      // Every header named Authorization, compared without case, gets the new value, so a token
      // renewed between attempts reaches the repeat. The header is added at the front only when
      // none exists.
      for (auto& [name, value] : request.Headers) {
        if (SameText(name, "Authorization")) {
          value = authorization;
          set = true;
        }
      }
      if (!set) request.Headers.insert(request.Headers.begin(), {"Authorization", authorization});
    }

    // `sends` includes this attempt and becomes the retry number, so the first wait is one
    // BaseDelay.
    ++sends;
    THttpResponse response;
    std::exception_ptr lost;
    std::string failure;
    try {
      // Only EHttpError is caught and retried; any other exception leaves Execute at once.
      response = FTransport->Send(request);
    } catch (const EHttpError& e) {
      lost = std::current_exception();
      failure = e.what();
    }

    if (!lost) {
      // A download's error answer is in its ".part" file; a rate limit is told by its body.
      const TDriveAnswerKind kind = ClassifyDriveAnswer(
          response.Status, request.ResponseFile.empty() || response.Status < 400
                               ? response.Body
                               : drive_internal::SmallFileText(request.ResponseFile));
      // A 401 on a call without authorization is neither RenewToken-handled nor Retry, so it is
      // returned by the check below.
      if (kind == TDriveAnswerKind::RenewToken && call.Authorize) {
        // Revoked, worn out or refused after a clock change: one renewal, then the answer stands.
        if (renewed) return response;
        renewed = true;
        LogWarnFmt("Drive erisim anahtarini reddetti (HTTP 401, %s), anahtar yenileniyor",
                   call.What);
        if (!FAuth.RenewRejectedToken()) return response;
        // Example: send 1 gets a 401, the token is renewed, `sends` drops back to 0, and the
        // repeat counts as send 1 again.
        --sends;  // the renewal is not a failed attempt of the request
        continue;
      }
      if (kind != TDriveAnswerKind::Retry) return response;
      failure = "HTTP " + std::to_string(response.Status);
    }

    // A lost answer and a retryable status share the same wait and budget check.
    const auto delay = DriveRetryDelay(FRetry, sends, NextJitter());
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(FClock.UtcNow() - start);
    if (!MayRetryDriveRequest(FRetry, sends, elapsed, delay)) {
      LogErrorFmt("Drive istegi %d denemede basarisiz (%s): %s", sends, call.What, failure);
      // Rethrows the caught exception object, so the caller sees the original EHttpError type.
      if (lost) std::rethrow_exception(lost);
      return response;
    }
    LogWarnFmt("Drive istegi tekrarlanacak (%s, deneme %d, bekleme %d ms): %s", call.What, sends,
               static_cast<long long>(delay.count()), failure);
    // The wait comes before Recover, so the check runs after the server has had time to finish a
    // lost attempt.
    FSleeper.Sleep(delay);
    // Only an attempt without an answer, or one the server failed on, may have taken effect; a
    // rate limit says it did not.
    if (call.Recover && (lost || response.Status >= 500)) {
      THttpResponse found;
      // A found answer is returned as the request's result and the resend is skipped; otherwise
      // the loop sends again.
      if (call.Recover(found)) return found;
    }
  }
}

// Authorized, with no Recover, so a lost answer is simply sent again within the retry budget.
THttpResponse TGoogleDrive::Get(const std::string& url, const std::string& what) {
  TDriveCall call;
  call.Request.Method = "GET";
  call.Request.Url = url;
  call.What = what;
  return Execute(call);
}

}  // namespace brevanto
