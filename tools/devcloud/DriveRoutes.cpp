/*
 * Answers the Drive v3 requests of a local emulation. HandleDrive authenticates the bearer token,
 * splits the path below /drive/v3 and dispatches to handlers for listing, creating, reading,
 * updating and deleting files, emptying the trash, about, and revisions. Handlers check their
 * parameters, work on TCloudState while holding its FMutex, save through SaveLocked after a
 * change, and mostly release the lock before sending. Refusals go through DriveErrorFor and
 * DriveErrorJson into Drive's error envelope, and resources pass through a TFieldMask built from
 * fields or a per-route default. A listing keeps its matches per query binding, pages through them
 * with tokens tied to that binding, and writes its text directly through EmitFileResourceLocked,
 * which also builds the JSON tree for single files so both renderings list the same members.
 */
#include <algorithm>
#include <charconv>
#include <string_view>
#include <unordered_map>

#include "Drive.h"
#include "JsonText.h"

namespace brevanto::devcloud {

namespace {

// Cap on revisions marked keepForever in one file. HandleRevision refuses to mark another once
// this many are already marked, and its error text states the same figure, so the two must change
// together.
constexpr std::size_t kMaxKeepForever = 200;  // keep-forever revisions per file
// Reported verbatim as about's maxUploadSize. It is held as text because the about resource
// carries its byte counts as decimal strings, as the quota members built with to_string show.
constexpr const char* kMaxUploadSize = "5242880000000";

// One row of kReasonTexts: the message and error domain that DriveErrorFor gives a reason it finds
// there.
struct TReasonText {
  const char* FReason;
  const char* FMessage;
  const char* FDomain;
};

// Looked up by exact reason text. A reason missing here keeps its own text as message and the
// "global" domain, and callers that need a specific wording overwrite FMessage afterwards. Every
// row is compared, so a repeated reason would take its last row.
constexpr TReasonText kReasonTexts[] = {
    {"storageQuotaExceeded", "The user's Drive storage quota has been exceeded.", "usageLimits"},
    {"userRateLimitExceeded", "User rate limit exceeded.", "usageLimits"},
    {"rateLimitExceeded", "Rate Limit Exceeded", "usageLimits"},
    {"dailyLimitExceeded", "Daily Limit Exceeded", "usageLimits"},
    // The daily upload cap; the text is not the service's confirmed one.
    {"uploadLimitExceeded", "The user has exceeded their daily upload limit.", "usageLimits"},
    {"backendError", "Backend Error", "global"},
    {"internalError", "Internal Error", "global"},
    {"authError", "Invalid Credentials", "global"},
    {"notFound", "Not Found", "global"},
    {"badRequest", "Bad Request", "global"},
    {"forbidden", "Forbidden", "global"},
    {"invalid", "Invalid Value", "global"},
};

// Accepts only a whole signed decimal number that fits in int64. "12" gives 12, while "", "12x", "
// 12", "+5" and a value past the int64 range give nullopt, because from_chars must consume every
// character without error.
std::optional<std::int64_t> ParseInt(const std::string& text) {
  std::int64_t value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// Splits on commas, runs each piece through Trim and keeps only the pieces that come out
// non-empty: "a, ,b," gives {"a","b"} and "" gives nothing. The <= bound lets the loop visit the
// piece after a trailing comma, where substr at the end yields an empty string.
std::vector<std::string> SplitComma(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    auto item =
        Trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!item.empty()) out.push_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// The drive#user shape used for about's user, owners and lastModifyingUser; "me" is set true for
// whichever user is passed.
nlohmann::ordered_json UserResource(const TDriveUserRec& user) {
  nlohmann::ordered_json out;
  out["kind"] = "drive#user";
  out["displayName"] = user.FDisplayName;
  out["me"] = true;
  out["permissionId"] = user.FPermissionId;
  out["emailAddress"] = user.FEmail;
  return out;
}

// A 400 "invalid" error naming the query parameter that was refused; the given message replaces
// the table's "Invalid Value".
TDriveError InvalidParam(const std::string& location, const std::string& message) {
  TDriveError error = DriveErrorFor(400, "invalid");
  error.FMessage = message;
  error.FLocation = location;
  error.FLocationType = "parameter";
  return error;
}

// Page tokens carry the offset and a digest of the query they belong to.
std::string MakePageToken(std::size_t offset, const std::string& binding) {
  // Example: offset 100 becomes {"o":100,"h":<16 hex digits>} in base64url. The digest is the
  // first 16 hex characters of SHA-256 over the binding, so ReadPageToken can tell whether a token
  // was issued for the same binding.
  const nlohmann::json token = {{"o", offset}, {"h", HexLower(Sha256(binding)).substr(0, 16)}};
  return Base64UrlEncode(token.dump());
}

// Gives nullopt for text that is not base64url, is not a JSON object, lacks an unsigned "o", or
// whose "h" differs from this binding's digest, so a token from another query, order, user or file
// is refused. The offset is not compared with the list length; callers clamp it.
std::optional<std::size_t> ReadPageToken(const std::string& text, const std::string& binding) {
  const auto decoded = Base64UrlDecode(text);
  if (!decoded) return std::nullopt;
  // Parsing without exceptions turns bad text into a discarded value, which fails the object test
  // below.
  const auto token = nlohmann::json::parse(*decoded, nullptr, false);
  if (!token.is_object() || !token.contains("o") || !token["o"].is_number_unsigned()) {
    return std::nullopt;
  }
  if (token.value("h", std::string()) != HexLower(Sha256(binding)).substr(0, 16)) {
    return std::nullopt;
  }
  return token["o"].get<std::size_t>();
}

// pageSize within [1, max]; Drive refuses values outside [1, 1000].
std::optional<std::size_t> ReadPageSize(TCall& call, std::size_t defaultSize, int maxPageSize,
                                        bool pretty) {
  // With no pageSize parameter, the handler's default is used.
  std::size_t size = defaultSize;
  if (call.HasParam("pageSize")) {
    const auto parsed = ParseInt(call.Param("pageSize"));
    // Drive's own limits are checked first and the error is sent here, so callers must return on
    // nullopt because the response is already written.
    if (!parsed || *parsed < 1 || *parsed > 1000) {
      SendDriveError(call,
                     InvalidParam("pageSize", "Invalid value '" + call.Param("pageSize") +
                                                  "'. Values must be within the range: [1, 1000]"),
                     pretty);
      return std::nullopt;
    }
    size = static_cast<std::size_t>(*parsed);
  }
  // The server option caps the result, and max(1, ...) keeps it at least 1: pageSize=500 with
  // FMaxPageSize 100 gives 100, and FMaxPageSize 0 gives 1.
  return std::min(size, static_cast<std::size_t>(std::max(1, maxPageSize)));
}

// End of the page starting at `offset`. A short-page fault cuts the page (to nothing at all
// when it says 0 entries), as Drive may before the real end of a list.
std::size_t PageEnd(const TCall& call, std::size_t count, std::size_t offset,
                    std::size_t pageSize) {
  // Example: 10 matches, offset 4 and page size 3 give end 7. A short-page fault of 0 gives end 4,
  // an empty page, and an end past count is cut to count.
  if (call.FShortPageEntries) pageSize = *call.FShortPageEntries;
  return std::min(count, offset + pageSize);
}

struct TOrderKey {
  std::string FKey;
  bool FDescending = false;
};

// Empty text yields no keys, leaving only the FSeq tie-break. "modifiedTime desc,name" gives
// modifiedTime descending, then name ascending. The key is the text before the first space,
// matched case-sensitively; the direction after it is trimmed and matched ignoring ASCII case. Any
// other direction or an unknown key refuses the whole text.
std::optional<std::vector<TOrderKey>> ParseOrderBy(const std::string& text) {
  static const std::set<std::string> kKeys = {"createdTime",    "folder",        "modifiedByMeTime",
                                              "modifiedTime",   "name",          "name_natural",
                                              "quotaBytesUsed", "recency",       "sharedWithMeTime",
                                              "starred",        "viewedByMeTime"};
  std::vector<TOrderKey> keys;
  for (const auto& item : SplitComma(text)) {
    TOrderKey key;
    const auto space = item.find(' ');
    key.FKey = item.substr(0, space);
    if (space != std::string::npos) {
      const auto direction = Trim(item.substr(space + 1));
      if (SameTextAscii(direction, "desc")) {
        key.FDescending = true;
      } else if (!SameTextAscii(direction, "asc")) {
        return std::nullopt;
      }
    }
    if (!kKeys.count(key.FKey)) return std::nullopt;
    keys.push_back(key);
  }
  return keys;
}

// Three-way comparison (-1, 0 or 1) for one sort key in the ascending sense; the caller flips it
// for desc.
int CompareByKey(const TFileRec& a, const TFileRec& b, const std::string& key) {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
  // Compares the negated folder flag, so folders, whose value is false, sort before files when
  // ascending.
  if (key == "folder") return cmp(!a.IsFolder(), !b.IsFolder());
  if (key == "createdTime") return cmp(a.FCreatedMs, b.FCreatedMs);
  // name_natural is compared exactly like name here, as plain ASCII-lowercased text, so "File10"
  // sorts before "file2".
  if (key == "name" || key == "name_natural") return cmp(AsciiLower(a.FName), AsciiLower(b.FName));
  if (key == "quotaBytesUsed") return cmp(a.QuotaBytes(), b.QuotaBytes());
  if (key == "starred") return cmp(a.FStarred, b.FStarred);
  // Every listed key without its own branch (recency, modifiedByMeTime, viewedByMeTime,
  // sharedWithMeTime and modifiedTime) compares modification times.
  return cmp(a.FModifiedMs, b.FModifiedMs);
}

}  // namespace

// Reads the request body once. An empty or whitespace-only body counts as an empty object, so a
// bodiless create or update proceeds. Text that is not JSON, or JSON that is not an object, gets
// 400 parseError sent and false returned, and the caller must stop.
bool ParseBodyObject(TCall& call, nlohmann::json& out, bool pretty) {
  const std::string body = call.ReadBody();
  if (Trim(body).empty()) {
    out = nlohmann::json::object();
    return true;
  }
  // Parsing without exceptions turns bad text into a discarded value, which the next test catches.
  out = nlohmann::json::parse(body, nullptr, false);
  if (out.is_discarded() || !out.is_object()) {
    TDriveError error = DriveErrorFor(400, "parseError");
    error.FMessage = "Parse Error";
    SendDriveError(call, error, pretty);
    return false;
  }
  return true;
}

static void SendNotWritable(TCall& call, bool pretty) {
  TDriveError error = DriveErrorFor(403, "fieldNotWritable");
  error.FMessage = "The resource body includes fields which are not directly writable.";
  SendDriveError(call, error, pretty);
}

// True when `ancestor` is `id` itself or is reached by repeatedly following each record's first
// parent from `id`. An unknown ID or a parentless record ends the walk with false, and the guard
// caps it at 10000 steps so a cycle in parent links cannot loop forever.
static bool IsAncestorLocked(TCloudState& state, const std::string& ancestor,
                             const std::string& id) {
  std::string current = id;
  for (int guard = 0; guard < 10000 && !current.empty(); ++guard) {
    if (current == ancestor) return true;
    const auto* file = state.FindFileLocked(current);
    if (file == nullptr || file->FParents.empty()) return false;
    current = file->FParents.front();
  }
  return false;
}

// Checks a parent for a new or moved item; sends the error and returns false when unusable.
bool CheckParentLocked(TCloudState& state, TCall& call, const std::string& email,
                       const std::string& parentId, bool pretty) {
  // Looks the parent up with OwnFileLocked for this user; nullptr gives a 404 naming the parent
  // ID. Callers afterwards store the found record's FId rather than the text they passed in.
  const auto* parent = state.OwnFileLocked(email, parentId);
  if (parent == nullptr) {
    SendDriveError(call, NotFoundError(parentId), pretty);
    return false;
  }
  if (!parent->IsFolder()) {
    TDriveError error = DriveErrorFor(400, "badRequest");
    error.FMessage = "The parent is not a folder: " + parentId + ".";  // text not confirmed
    SendDriveError(call, error, pretty);
    return false;
  }
  return true;
}

// Applies the writable metadata members of a create or update body.
bool ApplyMetadataLocked(TCall& call, TFileRec& file, const nlohmann::json& body, bool creating,
                         bool pretty) {
  // Keys a body may carry. Only name, description, mimeType, starred, trashed, originalFilename,
  // properties, appProperties and modifiedTime are read below; the others pass the check and
  // change nothing here.
  static const std::set<std::string> kWritable = {
      "name",           "description",     "mimeType",
      "trashed",        "starred",         "modifiedTime",
      "properties",     "appProperties",   "originalFilename",
      "viewedByMeTime", "writersCanShare", "copyRequiresWriterPermission",
      "folderColorRgb", "contentHints",    "contentRestrictions"};
  // Every key is checked before any member is written, so a refused key sends 403 fieldNotWritable
  // and leaves the record untouched. On create, parents, id, createdTime and kind are also let
  // through: CreateMetadataOnly reads parents itself, and the other three are not read.
  for (const auto& [key, value] : body.items()) {
    if (kWritable.count(key)) continue;
    if (creating && (key == "parents" || key == "id" || key == "createdTime" || key == "kind")) {
      continue;
    }
    SendNotWritable(call, pretty);
    return false;
  }
  // A member of the wrong JSON type is skipped without error: "name": 5 leaves the name as it was.
  if (body.contains("name") && body["name"].is_string()) file.FName = body["name"];
  if (body.contains("description") && body["description"].is_string()) {
    file.FDescription = body["description"];
  }
  // A folder keeps its MIME type, so an update cannot turn it into a file.
  if (body.contains("mimeType") && body["mimeType"].is_string() && !file.IsFolder()) {
    file.FMimeType = body["mimeType"];
  }
  if (body.contains("starred") && body["starred"].is_boolean()) file.FStarred = body["starred"];
  if (body.contains("trashed") && body["trashed"].is_boolean()) file.FTrashed = body["trashed"];
  if (body.contains("originalFilename") && body["originalFilename"].is_string()) {
    file.FOriginalFilename = body["originalFilename"];
  }
  // properties and appProperties merge into the existing bags. A null value deletes its key, a
  // string is stored as is, and any other JSON is stored as its dump text, so {"n": 3} stores "3"
  // and {"b": true} stores "true".
  for (const char* bag : {"properties", "appProperties"}) {
    if (!body.contains(bag) || !body[bag].is_object()) continue;
    auto& target = std::string(bag) == "properties" ? file.FProperties : file.FAppProperties;
    for (const auto& [key, value] : body[bag].items()) {
      if (value.is_null()) {
        target.erase(key);
      } else {
        target[key] = value.is_string() ? value.get<std::string>() : value.dump();
      }
    }
  }
  // A modifiedTime that is not an RFC 3339 string gets 400 after the earlier members were already
  // written to `file`. Callers pass a draft copy, so the failure leaves the stored record
  // unchanged.
  if (body.contains("modifiedTime")) {
    const auto ms = body["modifiedTime"].is_string()
                        ? ParseRfc3339(body["modifiedTime"].get<std::string>())
                        : std::nullopt;
    if (!ms) {
      SendDriveError(call, InvalidParam("modifiedTime", "Invalid value for modifiedTime"), pretty);
      return false;
    }
    file.FModifiedMs = *ms;
  }
  return true;
}

namespace {

// --- files ----------------------------------------------------------------------------------

// What a listing answers without a fields parameter.
constexpr const char* kListFields =
    "kind,nextPageToken,incompleteSearch,files(kind,id,name,mimeType)";

// The caller's files that `query` matches, in the listing's order.
std::vector<const TFileRec*> MatchingFilesLocked(TCloudState& state, const TDriveQuery& query,
                                                 const std::vector<TOrderKey>& orderBy,
                                                 const std::string& email) {
  // Builds the query options from the caller's record and the server's name-matching option, picks
  // candidates, tests each through a TQueryFile view, then sorts the matches. A missing user
  // record leaves the root alias empty.
  const auto* user = state.FindUserLocked(email);
  TQueryOptions options;
  options.FNameIgnoreCase = state.FOptions.FNameMatchIgnoreCase;
  options.FRootId = user != nullptr ? user->FRootId : std::string();
  options.FUserEmail = email;
  // A folder listing reads only that folder's children before the full match; other queries go
  // through every file.
  const std::vector<std::string> parents = query.RequiredParents(options);
  // When RequiredParents names folders, only their children are candidates; otherwise every stored
  // file is.
  std::vector<const TFileRec*> candidates;
  if (parents.empty()) {
    candidates.reserve(state.FFiles.size());
    for (const auto& [id, file] : state.FFiles) candidates.push_back(&file);
  } else {
    for (const auto& parent : parents) {
      const auto& children = state.ChildrenLocked(parent);
      candidates.insert(candidates.end(), children.begin(), children.end());
    }
    // A file in two of the folders is one match; the scan's order was by ID, which one folder's
    // children already have.
    if (parents.size() > 1) {
      std::sort(candidates.begin(), candidates.end(),
                [](const TFileRec* a, const TFileRec* b) { return a->FId < b->FId; });
    }
    // std::unique drops only adjacent repeats, which the sort above makes of any file reached
    // through two folders: children {x,y} of A and {y,z} of B become x,y,y,z, then x,y,z.
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  }
  // Trashed through an ancestor is one answer for all children of a folder.
  std::unordered_map<std::string_view, bool> trashedParents;
  // Caches per parent ID whether that parent or any ancestor is trashed: fifty children of one
  // folder call IsTrashedLocked once and read the cached answer 49 times. The keys are views of
  // the records' own parent strings, and the map lives only for this call. It reads
  // FParents.front(), so it must only see files that have a parent.
  const auto trashed = [&](const TFileRec& file) {
    if (file.FTrashed) return true;
    const auto [it, fresh] = trashedParents.try_emplace(file.FParents.front(), false);
    if (fresh) {
      const auto parent = state.FFiles.find(file.FParents.front());
      it->second = parent != state.FFiles.end() && IsTrashedLocked(state, parent->second);
    }
    return it->second;
  };
  std::vector<const TFileRec*> matches;
  // One view for all candidates: assigning into it reuses its strings' storage.
  TQueryFile view;
  for (const TFileRec* candidate : candidates) {
    const TFileRec& file = *candidate;
    // This test runs before trashed(), which reads the first parent. Files of other owners are
    // skipped here rather than by the query.
    if (file.FOwner != email || file.FParents.empty()) continue;  // the root is never listed
    view.FName = file.FName;
    view.FMimeType = file.FMimeType;
    view.FParents = file.FParents;
    view.FTrashed = trashed(file);
    view.FStarred = file.FStarred;
    view.FModifiedMs = file.FModifiedMs;
    view.FCreatedMs = file.FCreatedMs;
    view.FOwnerEmail = file.FOwner;
    view.FDescription = file.FDescription;
    // The view's FTrashed is true for a file under a trashed folder as well as for one trashed
    // itself, so the query sees the inherited state.
    if (query.Matches(view, options)) matches.push_back(&file);
  }
  // Order keys are tried in turn and the first that differs decides, reversed for desc; full ties
  // fall back to FSeq ascending.
  std::stable_sort(matches.begin(), matches.end(), [&](const TFileRec* a, const TFileRec* b) {
    for (const auto& key : orderBy) {
      const int c = CompareByKey(*a, *b, key.FKey);
      if (c != 0) return key.FDescending ? c > 0 : c < 0;
    }
    return a->FSeq < b->FSeq;
  });
  return matches;
}

void ListFiles(TCloudState& state, TCall& call, const std::string& email, bool pretty) {
  TDriveQuery query;
  try {
    // Parameters are checked in a fixed order (q, orderBy, pageSize, pageToken, fields), and the
    // first refusal is the one answered; none of this needs the lock.
    query = TDriveQuery::Parse(call.Param("q"));
  } catch (const EDriveParamError& e) {
    SendDriveError(call, InvalidParam("q", e.what()), pretty);
    return;
  }
  const auto orderBy = ParseOrderBy(call.Param("orderBy"));
  if (!orderBy) {
    SendDriveError(call, InvalidParam("orderBy", "Invalid Value"), pretty);
    return;
  }
  const auto pageSize = ReadPageSize(call, 100, state.FOptions.FMaxPageSize, pretty);
  if (!pageSize) return;
  // The binding ties page tokens and the kept match list to this q, orderBy and caller. pageSize
  // is not part of it, so a token may continue with another page size. Example: q "trashed =
  // false", no orderBy and caller x give "trashed = false\n\nx".
  const std::string binding = call.Param("q") + "\n" + call.Param("orderBy") + "\n" + email;
  std::size_t offset = 0;
  if (call.HasParam("pageToken")) {
    const auto read = ReadPageToken(call.Param("pageToken"), binding);
    if (!read) {
      SendDriveError(call, InvalidParam("pageToken", "Invalid Value"), pretty);
      return;
    }
    offset = *read;
  }
  TFieldMask mask;
  try {
    // Without a fields parameter the listing default kListFields is used, while fields= with empty
    // text parses to no mask.
    mask = TFieldMask::Parse(FieldsParam(call).value_or(kListFields), TDriveSchema::FileList);
  } catch (const EDriveParamError& e) {
    SendFieldsError(call, e, pretty);
    return;
  }
  std::string text;
  {
    std::lock_guard lock(state.FMutex);
    // A listing already kept for this binding is read instead of matching again. Otherwise the
    // matches are computed, kept and read back through the same call, so both paths use the kept
    // copy.
    const std::vector<const TFileRec*>* kept = state.ListingMatchesLocked(binding);
    if (kept == nullptr) {
      state.KeepListingMatchesLocked(binding, MatchingFilesLocked(state, query, *orderBy, email));
      kept = state.ListingMatchesLocked(binding);
    }
    const std::vector<const TFileRec*>& matches = *kept;
    const std::size_t end = PageEnd(call, matches.size(), offset, *pageSize);
    std::optional<std::string> nextPageToken;
    // A token is issued while matches remain, and also at the true end when a short-page fault is
    // set, as a service that cuts pages early would still offer one.
    if (end < matches.size() || call.FShortPageEntries) nextPageToken = MakePageToken(end, binding);
    // Written straight to text: a tree per entry, masked and dumped, cost more than the rest.
    const std::size_t begin = std::min(offset, end);
    text = FileListTextLocked(state, std::span(matches).subspan(begin, end - begin), nextPageToken,
                              mask, pretty);
  }
  // Sent after the lock is released; the text is complete by then.
  call.SendJsonText(200, std::move(text));
}

void CreateMetadataOnly(TCloudState& state, TCall& call, const std::string& email, bool pretty) {
  nlohmann::json body;
  if (!ParseBodyObject(call, body, pretty)) return;
  std::lock_guard lock(state.FMutex);
  // The caller's record exists, because AuthenticateDrive returned the email only after finding
  // the user. The new item goes to the root unless the body names a parent.
  std::string parentId = state.FindUserLocked(email)->FRootId;
  if (body.contains("parents")) {
    // Items here have at most one parent. A non-array or more than one entry gets 403
    // cannotAddParent, and an empty array keeps the root.
    if (!body["parents"].is_array() || body["parents"].size() > 1) {
      TDriveError error = DriveErrorFor(403, "cannotAddParent");
      error.FMessage = "Increasing the number of parents is not allowed.";
      SendDriveError(call, error, pretty);
      return;
    }
    if (body["parents"].size() == 1) parentId = body["parents"][0].get<std::string>();
  }
  if (!CheckParentLocked(state, call, email, parentId, pretty)) return;
  // The type defaults to application/octet-stream. This value, not the one ApplyMetadataLocked
  // writes into the draft, is what CreateFileLocked receives.
  const std::string mime = body.value("mimeType", std::string("application/octet-stream"));
  TFileRec draft;
  // A body without a name gives "Untitled".
  draft.FName = "Untitled";
  draft.FMimeType = mime;
  // Metadata goes to a draft first, so a refused key or a bad modifiedTime sends its error before
  // anything is created.
  if (!ApplyMetadataLocked(call, draft, body, true, pretty)) return;
  const std::string realParent = state.OwnFileLocked(email, parentId)->FId;
  TFileRec& file = state.CreateFileLocked(email, draft.FName, mime, realParent);
  const TMillis created = file.FCreatedMs;
  file.FDescription = draft.FDescription;
  file.FStarred = draft.FStarred;
  file.FTrashed = draft.FTrashed;
  file.FProperties = draft.FProperties;
  file.FAppProperties = draft.FAppProperties;
  // Without a client modifiedTime, the creation time is used.
  file.FModifiedMs = draft.FModifiedMs != 0 ? draft.FModifiedMs : created;
  if (!file.IsFolder()) {
    // A non-folder starts with one empty revision so that it has a head. The client's modifiedTime
    // is set again after adding it, so the stored value is the client's, whatever the revision
    // step wrote.
    state.AddRevisionFromBytesLocked(file, std::string(), mime);
    if (draft.FModifiedMs != 0) file.FModifiedMs = draft.FModifiedMs;
  }
  state.SaveLocked();
  SendMasked(call, FileResourceLocked(state, file), FieldsParam(call), TDriveSchema::File,
             kDefaultFileFields, pretty);
}

void GetFile(TCloudState& state, TCall& call, const std::string& email, const std::string& id,
             bool pretty) {
  // unique_lock lets the lock be dropped before sending. Everything the response needs is copied
  // out first, since the record may change once another request holds the lock.
  std::unique_lock lock(state.FMutex);
  const auto* file = state.OwnFileLocked(email, id);
  if (file == nullptr) {
    lock.unlock();
    SendDriveError(call, NotFoundError(id), pretty);
    return;
  }
  // alt=media streams the head revision's blob; folders and files without a head revision get 403
  // fileNotDownloadable.
  if (call.Param("alt") == "media") {
    const auto* head = file->Head();
    if (file->IsFolder() || head == nullptr) {
      TDriveError error = DriveErrorFor(403, "fileNotDownloadable");
      error.FMessage =
          "Only files with binary content can be downloaded. Use Export with Docs Editors files.";
      error.FLocation = "alt";
      error.FLocationType = "parameter";
      lock.unlock();
      SendDriveError(call, error, pretty);
      return;
    }
    const auto path = state.BlobPath(head->FBlob);
    const auto size = head->FSize;
    const auto mime = file->FMimeType;
    lock.unlock();
    call.SendFile(path, size, mime);
    return;
  }
  // Builds the whole resource; SendMasked applies fields or kDefaultFileFields outside the lock.
  const auto resource = FileResourceLocked(state, *file);
  lock.unlock();
  SendMasked(call, resource, FieldsParam(call), TDriveSchema::File, kDefaultFileFields, pretty);
}

void UpdateMetadata(TCloudState& state, TCall& call, const std::string& email,
                    const std::string& id, bool pretty) {
  nlohmann::json body;
  if (!ParseBodyObject(call, body, pretty)) return;
  std::lock_guard lock(state.FMutex);
  auto* file = state.OwnFileLocked(email, id);
  if (file == nullptr) {
    SendDriveError(call, NotFoundError(id), pretty);
    return;
  }
  // All changes go to a copy that replaces the record only after every check passes, so any
  // refusal below leaves the stored file unchanged.
  TFileRec draft = *file;
  // Records whether the client set modifiedTime, so a rename below keeps the client's value
  // instead of stamping now.
  const bool hadExplicitTime = body.contains("modifiedTime");
  if (!ApplyMetadataLocked(call, draft, body, false, pretty)) return;
  std::vector<std::string> parents = draft.FParents;
  // removeParents is applied first, then addParents. An ID that resolves is removed by its FId,
  // one that does not is removed as given, and one not among the parents changes nothing.
  for (const auto& remove : SplitComma(call.Param("removeParents"))) {
    const auto* parent = state.OwnFileLocked(email, remove);
    const std::string realId = parent != nullptr ? parent->FId : remove;
    parents.erase(std::remove(parents.begin(), parents.end(), realId), parents.end());
  }
  // Each added parent must be a folder of this caller and must not be the file itself or below it:
  // moving folder A into its child B finds A on B's parent chain and gives 400.
  for (const auto& add : SplitComma(call.Param("addParents"))) {
    if (!CheckParentLocked(state, call, email, add, pretty)) return;
    const std::string realId = state.OwnFileLocked(email, add)->FId;
    if (IsAncestorLocked(state, file->FId, realId)) {
      TDriveError error = DriveErrorFor(400, "badRequest");
      error.FMessage = "A folder cannot be moved into itself or its descendants.";  // not confirmed
      SendDriveError(call, error, pretty);
      return;
    }
    if (std::find(parents.begin(), parents.end(), realId) == parents.end()) {
      parents.push_back(realId);
    }
  }
  // Example: a file in A with addParents=B and no removeParents ends up with [A,B] and gets 403;
  // adding removeParents=A leaves [B] and succeeds.
  if (parents.size() > 1) {
    TDriveError error = DriveErrorFor(403, "cannotAddParent");
    error.FMessage = "Increasing the number of parents is not allowed.";
    SendDriveError(call, error, pretty);
    return;
  }
  // Changing the name or description stamps modifiedTime with now, unless the body set
  // modifiedTime itself.
  const bool renamed = draft.FName != file->FName || draft.FDescription != file->FDescription;
  draft.FParents = parents;
  // FTrashedMs is stamped only on the step from untrashed to trashed, so trashing an already
  // trashed file keeps the first time.
  if (draft.FTrashed && !file->FTrashed) draft.FTrashedMs = state.NowMs();
  if (renamed && !hadExplicitTime) draft.FModifiedMs = state.NowMs();
  // Every successful update raises the version, even one that changed nothing.
  ++draft.FVersion;
  *file = std::move(draft);
  state.SaveLocked();
  SendMasked(call, FileResourceLocked(state, *file), FieldsParam(call), TDriveSchema::File,
             kDefaultFileFields, pretty);
}

void DeleteFile(TCloudState& state, TCall& call, const std::string& email, const std::string& id,
                bool pretty) {
  std::lock_guard lock(state.FMutex);
  const auto* file = state.OwnFileLocked(email, id);
  if (file == nullptr) {
    SendDriveError(call, NotFoundError(id), pretty);
    return;
  }
  // A parentless record, such as the root, cannot be deleted and gets 403.
  if (file->FParents.empty()) {
    TDriveError error = DriveErrorFor(403, "insufficientFilePermissions");
    error.FMessage = "The user does not have sufficient permissions for this file.";
    SendDriveError(call, error, pretty);
    return;
  }
  state.DeleteFileLocked(file->FId);
  state.SaveLocked();
  call.SendEmpty(204);
}

void EmptyTrash(TCloudState& state, TCall& call, const std::string& email) {
  std::lock_guard lock(state.FMutex);
  // IDs are gathered first and deleted in a second pass, so FFiles is not changed while it is
  // being iterated. Only files whose own flag is set are collected, not those trashed only through
  // a folder. An empty trash still saves and answers 204.
  std::vector<std::string> doomed;
  for (const auto& [id, file] : state.FFiles) {
    if (file.FOwner == email && file.FTrashed) doomed.push_back(id);
  }
  for (const auto& id : doomed) state.DeleteFileLocked(id);
  state.SaveLocked();
  call.SendEmpty(204);
}

void GetAbout(TCloudState& state, TCall& call, const std::string& email, bool pretty) {
  // about needs an explicit fields parameter; without it nothing is built, and 400 required names
  // the parameter.
  if (!call.HasParam("fields")) {
    TDriveError error = DriveErrorFor(400, "required");
    error.FMessage = "The 'fields' parameter is required for this method.";
    error.FLocation = "fields";
    error.FLocationType = "parameter";
    SendDriveError(call, error, pretty);
    return;
  }
  nlohmann::ordered_json about;
  {
    std::lock_guard lock(state.FMutex);
    const auto* user = state.FindUserLocked(email);
    const auto usage = state.UsageLocked(email);
    about["kind"] = "drive#about";
    about["user"] = UserResource(*user);
    nlohmann::ordered_json quota;
    // limit appears only when the user has one. usage and usageInDrive report the same total, and
    // trash usage is reported separately.
    if (user->FLimit) quota["limit"] = std::to_string(*user->FLimit);
    quota["usage"] = std::to_string(usage.FUsage);
    quota["usageInDrive"] = std::to_string(usage.FUsage);
    quota["usageInDriveTrash"] = std::to_string(usage.FTrash);
    about["storageQuota"] = quota;
    about["maxUploadSize"] = kMaxUploadSize;
    about["appInstalled"] = false;
  }
  // fields is present by this point, so the empty default never applies.
  SendMasked(call, about, FieldsParam(call), TDriveSchema::About, "", pretty);
}

// --- revisions ------------------------------------------------------------------------------

TDriveError RevisionNotFound(const std::string& revisionId) {
  TDriveError error = DriveErrorFor(404, "notFound");
  error.FMessage = "Revision not found: " + revisionId + ".";  // text not confirmed
  error.FLocation = "revisionId";
  error.FLocationType = "parameter";
  return error;
}

// The file for a revision request; sends 404 or 403 and returns nullptr when unusable.
TFileRec* RevisionFileLocked(TCloudState& state, TCall& call, const std::string& email,
                             const std::string& fileId, bool pretty) {
  auto* file = state.OwnFileLocked(email, fileId);
  if (file == nullptr) {
    SendDriveError(call, NotFoundError(fileId), pretty);
    return nullptr;
  }
  // Folders have no revisions, so they get 403.
  if (file->IsFolder()) {
    TDriveError error = DriveErrorFor(403, "revisionsNotSupported");
    error.FMessage = "The file does not support revisions.";  // text not confirmed
    SendDriveError(call, error, pretty);
    return nullptr;
  }
  // PurgeRevisionsLocked runs before any revision is listed or looked up, so each revision request
  // sees the list as it leaves it.
  state.PurgeRevisionsLocked(*file);
  return file;
}

void ListRevisions(TCloudState& state, TCall& call, const std::string& email,
                   const std::string& fileId, bool pretty) {
  // The page size is checked before the lock; the default is 200.
  const auto pageSize = ReadPageSize(call, 200, state.FOptions.FMaxPageSize, pretty);
  if (!pageSize) return;
  nlohmann::ordered_json list;
  {
    std::unique_lock lock(state.FMutex);
    auto* file = RevisionFileLocked(state, call, email, fileId, pretty);
    if (file == nullptr) return;
    // The binding is per file, so a files.list token or one from another file's revisions is
    // refused.
    const std::string binding = "revisions\n" + file->FId;
    std::size_t offset = 0;
    if (call.HasParam("pageToken")) {
      const auto read = ReadPageToken(call.Param("pageToken"), binding);
      if (!read) {
        lock.unlock();
        SendDriveError(call, InvalidParam("pageToken", "Invalid Value"), pretty);
        return;
      }
      offset = *read;
    }
    list["kind"] = "drive#revisionList";
    // Revisions are returned in stored order; an offset past the end yields an empty list because
    // the loop is bounded by end.
    const std::size_t end = PageEnd(call, file->FRevisions.size(), offset, *pageSize);
    if (end < file->FRevisions.size() || call.FShortPageEntries)
      list["nextPageToken"] = MakePageToken(end, binding);
    list["revisions"] = nlohmann::ordered_json::array();
    for (std::size_t i = offset; i < end; ++i) {
      list["revisions"].push_back(RevisionResource(state, *file, file->FRevisions[i]));
    }
  }
  SendMasked(call, list, FieldsParam(call), TDriveSchema::RevisionList,
             "kind,nextPageToken,revisions(id,mimeType,kind,modifiedTime)", pretty);
}

void HandleRevision(TCloudState& state, TCall& call, const std::string& email,
                    const std::string& fileId, const std::string& revisionId, bool pretty) {
  const std::string method = call.Method();
  nlohmann::json body;
  // PATCH reads its body before the lock, so a parse error is sent without touching state.
  if (method == "PATCH" && !ParseBodyObject(call, body, pretty)) return;
  std::unique_lock lock(state.FMutex);
  auto* file = RevisionFileLocked(state, call, email, fileId, pretty);
  if (file == nullptr) return;
  // Revisions are matched by exact ID.
  auto it = std::find_if(file->FRevisions.begin(), file->FRevisions.end(),
                         [&](const TRevisionRec& r) { return r.FId == revisionId; });
  if (it == file->FRevisions.end()) {
    lock.unlock();
    SendDriveError(call, RevisionNotFound(revisionId), pretty);
    return;
  }
  if (method == "GET") {
    if (call.Param("alt") == "media") {
      const auto path = state.BlobPath(it->FBlob);
      const auto size = it->FSize;
      const auto mime = it->FMimeType;
      lock.unlock();
      call.SendFile(path, size, mime);
      return;
    }
    const auto resource = RevisionResource(state, *file, *it);
    lock.unlock();
    SendMasked(call, resource, FieldsParam(call), TDriveSchema::Revision,
               "id,mimeType,kind,modifiedTime", pretty);
    return;
  }
  if (method == "PATCH") {
    static const std::set<std::string> kWritable = {"keepForever", "published", "publishAuto",
                                                    "publishedOutsideDomain"};
    // Only these four keys pass. keepForever is applied; published, publishAuto and
    // publishedOutsideDomain change nothing, as RevisionResource reports published false.
    for (const auto& item : body.items()) {
      if (!kWritable.count(item.key())) {
        lock.unlock();
        SendNotWritable(call, pretty);
        return;
      }
    }
    if (body.contains("keepForever") && body["keepForever"].is_boolean()) {
      const bool keep = body["keepForever"];
      const auto kept = std::count_if(file->FRevisions.begin(), file->FRevisions.end(),
                                      [](const TRevisionRec& r) { return r.FKeepForever; });
      // Example: with 200 revisions already kept, marking another gets 403, while re-marking a
      // kept one or clearing a mark passes. The count covers every revision of the file.
      if (keep && !it->FKeepForever && static_cast<std::size_t>(kept) >= kMaxKeepForever) {
        TDriveError error = DriveErrorFor(403, "keepForeverLimitExceeded");  // reason not confirmed
        error.FMessage = "A file can have at most 200 revisions kept forever.";
        lock.unlock();
        SendDriveError(call, error, pretty);
        return;
      }
      it->FKeepForever = keep;
    }
    const auto resource = RevisionResource(state, *file, *it);
    // Saves even when nothing changed.
    state.SaveLocked();
    lock.unlock();
    SendMasked(call, resource, FieldsParam(call), TDriveSchema::Revision,
               "id,mimeType,kind,modifiedTime", pretty);
    return;
  }
  if (method == "DELETE") {
    // A file's single revision cannot be deleted and gets 400.
    if (file->FRevisions.size() == 1) {
      TDriveError error = DriveErrorFor(400, "cannotDeleteOnlyRevision");  // reason not confirmed
      error.FMessage = "The last remaining revision of a file cannot be deleted.";
      lock.unlock();
      SendDriveError(call, error, pretty);
      return;
    }
    state.RemoveRevisionBlob(*it);
    // The head is the last revision, and this is read before erase invalidates `it`. When the head
    // goes, the revision that becomes last has its FSupersededMs cleared.
    const bool wasHead = it + 1 == file->FRevisions.end();
    file->FRevisions.erase(it);
    if (wasHead) file->FRevisions.back().FSupersededMs = 0;
    state.SaveLocked();
    lock.unlock();
    call.SendEmpty(204);
    return;
  }
  // Other methods on a revision path get 404.
  lock.unlock();
  SendDriveError(call, DriveErrorFor(404, "notFound"), pretty);
}

}  // namespace

TDriveError DriveErrorFor(int status, const std::string& reason) {
  TDriveError error;
  error.FStatus = status;
  std::string effective = reason;
  // An empty reason is chosen from the status: 503 gives backendError, 418 gives badRequest and
  // 429 gives rateLimitExceeded.
  if (effective.empty()) {
    switch (status) {
      case 400:
        effective = "badRequest";
        break;
      case 401:
        effective = "authError";
        break;
      case 403:
        effective = "forbidden";
        break;
      case 404:
        effective = "notFound";
        break;
      case 429:
        effective = "rateLimitExceeded";
        break;
      case 500:
        effective = "internalError";
        break;
      default:
        effective = status >= 500 ? "backendError" : "badRequest";
    }
  }
  // The message defaults to the reason text and the domain to "global" until a table row is found:
  // 400 "parseError" keeps the message "parseError", which callers then replace.
  error.FReason = effective;
  error.FMessage = effective;
  error.FDomain = "global";
  for (const auto& text : kReasonTexts) {
    if (effective == text.FReason) {
      error.FMessage = text.FMessage;
      error.FDomain = text.FDomain;
    }
  }
  // For 429, the rate-limit reason gets this message instead of the table's, which other statuses
  // with that reason keep.
  if (status == 429 && effective == "rateLimitExceeded") {
    error.FMessage = "Resource has been exhausted (e.g. check quota).";
  }
  return error;
}

TDriveError NotFoundError(const std::string& fileId) {
  TDriveError error = DriveErrorFor(404, "notFound");
  error.FMessage = "File not found: " + fileId + ".";
  error.FLocation = "fileId";
  error.FLocationType = "parameter";
  return error;
}

// Builds Drive's error envelope {"error":{"code","message","errors":[one item],"status"}}.
// location and locationType appear only when a location is set, and status only when FStatusText
// is, as AuthenticateDrive sets it.
nlohmann::ordered_json DriveErrorJson(const TDriveError& error) {
  nlohmann::ordered_json item;
  item["message"] = error.FMessage;
  item["domain"] = error.FDomain;
  item["reason"] = error.FReason;
  if (!error.FLocation.empty()) {
    item["location"] = error.FLocation;
    item["locationType"] = error.FLocationType;
  }
  nlohmann::ordered_json inner;
  inner["code"] = error.FStatus;
  inner["message"] = error.FMessage;
  inner["errors"] = nlohmann::ordered_json::array({item});
  if (!error.FStatusText.empty()) inner["status"] = error.FStatusText;
  return {{"error", inner}};
}

void SendDriveError(TCall& call, const TDriveError& error, bool pretty) {
  call.SendJson(error.FStatus, DriveErrorJson(error), pretty);
}

bool WantPretty(const TCloudState& state, const TCall& call) {
  // Only the exact text "false" turns pretty printing off, so prettyPrint=0 or FALSE still prints
  // pretty. Without the parameter, the server option decides.
  if (call.HasParam("prettyPrint")) return call.Param("prettyPrint") != "false";
  return state.FOptions.FPrettyPrint;
}

std::optional<std::string> AuthenticateDrive(TCloudState& state, TCall& call) {
  const std::string header = call.Header("Authorization");
  std::string token;
  // The scheme is matched ignoring ASCII case, so "bearer abc" passes with token "abc". Any other
  // scheme gives Unknown without checking a token.
  const bool bearer = header.size() >= 7 && SameTextAscii(header.substr(0, 7), "Bearer ");
  if (bearer) token = Trim(header.substr(7));
  TTokenCheck check = TTokenCheck::Missing;
  std::string email;
  // No header stays Missing, which is answered with reason required; every other failure becomes
  // Unknown and is answered with authError.
  if (!header.empty()) {
    std::lock_guard lock(state.FMutex);
    check = bearer ? state.CheckAccessTokenLocked(token, &email) : TTokenCheck::Unknown;
    // CheckAccessTokenLocked's Missing is folded into Unknown because a header was present.
    if (check == TTokenCheck::Missing) check = TTokenCheck::Unknown;  // "Bearer " with no token
    // A valid token for a user no longer stored is refused, so handlers can rely on finding the
    // user record.
    if (check == TTokenCheck::Valid && state.FindUserLocked(email) == nullptr) {
      check = TTokenCheck::Unknown;
    }
  }
  // A reject-token fault turns a good token into an invalid-credentials answer.
  if (call.FRejectToken && check == TTokenCheck::Valid) check = TTokenCheck::Unknown;
  if (check == TTokenCheck::Valid) return email;
  TDriveError error = DriveErrorFor(401, check == TTokenCheck::Missing ? "required" : "authError");
  error.FLocation = "Authorization";
  error.FLocationType = "header";
  error.FStatusText = "UNAUTHENTICATED";
  if (check == TTokenCheck::Missing) {
    error.FMessage =
        "Request is missing required authentication credential. Expected OAuth 2 access token, "
        "login cookie or other valid authentication credential. See "
        "https://developers.google.com/identity/sign-in/web/devconsole-project.";
    // The top message stays long while the single errors entry gets the short text, patched in
    // after DriveErrorJson built both equal.
    nlohmann::ordered_json body = DriveErrorJson(error);
    body["error"]["errors"][0]["message"] = "Login Required.";
    call.SendJson(401, body, WantPretty(state, call));
  } else {
    error.FMessage =
        "Request had invalid authentication credentials. Expected OAuth 2 access token, login "
        "cookie or other valid authentication credential. See "
        "https://developers.google.com/identity/sign-in/web/devconsole-project.";
    nlohmann::ordered_json body = DriveErrorJson(error);
    body["error"]["errors"][0]["message"] = "Invalid Credentials";
    call.SendJson(401, body, WantPretty(state, call));
  }
  call.SetHeader("WWW-Authenticate",
                 "Bearer realm=\"https://accounts.google.com/\", error=\"invalid_token\"");
  return std::nullopt;
}

// True when the file or any record on its first-parent chain is trashed. A parent missing from
// FFiles ends the walk with false, and the guard stops a cyclic chain after 10000 steps.
bool IsTrashedLocked(const TCloudState& state, const TFileRec& file) {
  const TFileRec* current = &file;
  for (int guard = 0; guard < 10000; ++guard) {
    if (current->FTrashed) return true;
    if (current->FParents.empty()) return false;
    const auto it = state.FFiles.find(current->FParents.front());
    if (it == state.FFiles.end()) return false;
    current = &it->second;
  }
  return false;
}

namespace {

// One list of a file's members for both renderings: `sink` says which members it wants and
// takes them in this order, so a JSON tree and a text written directly cannot drift apart.
template <typename TSink>
void EmitFileResourceLocked(const TCloudState& state, const TFileRec& file, TSink& sink) {
  // Each member asks Want immediately before its Put. TFileTextSink depends on that pairing,
  // because Want sets the sub-mask the next PutJson uses.
  if (sink.Want("kind")) sink.PutString("kind", "drive#file");
  if (sink.Want("id")) sink.PutString("id", file.FId);
  if (sink.Want("name")) sink.PutString("name", file.FName);
  if (sink.Want("mimeType")) sink.PutString("mimeType", file.FMimeType);
  // An empty description, empty parents and empty property bags are left out rather than sent
  // empty.
  if (sink.Want("description") && !file.FDescription.empty())
    sink.PutString("description", file.FDescription);
  if (sink.Want("starred")) sink.PutBool("starred", file.FStarred);
  // trashed is inherited from any trashed ancestor, while explicitlyTrashed is only the file's own
  // flag.
  if (sink.Want("trashed")) sink.PutBool("trashed", IsTrashedLocked(state, file));
  if (sink.Want("explicitlyTrashed")) sink.PutBool("explicitlyTrashed", file.FTrashed);
  // trashedTime appears only for an explicitly trashed file whose time was stamped.
  if (sink.Want("trashedTime") && file.FTrashed && file.FTrashedMs != 0)
    sink.PutString("trashedTime", FormatRfc3339(file.FTrashedMs));
  if (sink.Want("parents") && !file.FParents.empty()) sink.PutStrings("parents", file.FParents);
  if (sink.Want("properties") && !file.FProperties.empty())
    sink.PutJson("properties", nlohmann::ordered_json(file.FProperties));
  if (sink.Want("appProperties") && !file.FAppProperties.empty())
    sink.PutJson("appProperties", nlohmann::ordered_json(file.FAppProperties));
  if (sink.Want("spaces")) sink.PutJson("spaces", nlohmann::ordered_json::array({"drive"}));
  // Numbers Drive carries as int64 (version, size, quotaBytesUsed) go out as decimal strings.
  if (sink.Want("version")) sink.PutString("version", std::to_string(file.FVersion));
  if (sink.Want("webViewLink"))
    sink.PutString("webViewLink",
                   "https://drive.google.com/file/d/" + file.FId + "/view?usp=drivesdk");
  if (sink.Want("viewedByMe")) sink.PutBool("viewedByMe", true);
  if (sink.Want("createdTime")) sink.PutString("createdTime", FormatRfc3339(file.FCreatedMs));
  if (sink.Want("modifiedTime")) sink.PutString("modifiedTime", FormatRfc3339(file.FModifiedMs));
  if (sink.Want("modifiedByMeTime"))
    sink.PutString("modifiedByMeTime", FormatRfc3339(file.FModifiedMs));
  if (sink.Want("modifiedByMe")) sink.PutBool("modifiedByMe", true);
  // owners and lastModifyingUser appear only when the owner's user record exists.
  if (const auto it = state.FUsers.find(file.FOwner); it != state.FUsers.end()) {
    if (sink.Want("owners"))
      sink.PutJson("owners", nlohmann::ordered_json::array({UserResource(it->second)}));
    if (sink.Want("lastModifyingUser")) sink.PutJson("lastModifyingUser", UserResource(it->second));
  }
  if (sink.Want("shared")) sink.PutBool("shared", false);
  if (sink.Want("ownedByMe")) sink.PutBool("ownedByMe", true);
  // Content members appear only for a non-folder with a head revision; otherwise quotaBytesUsed is
  // "0" and the rest are absent.
  if (const auto* head = file.Head(); head != nullptr && !file.IsFolder()) {
    // originalFilename falls back to the name when none was stored.
    if (sink.Want("originalFilename"))
      sink.PutString("originalFilename",
                     file.FOriginalFilename.empty() ? file.FName : file.FOriginalFilename);
    // Extensions: "a.tar.gz" gives fullFileExtension "tar.gz" (after the first dot) and
    // fileExtension "gz" (after the last). "notes." ends in its dot and gets neither, and
    // ".bashrc" gives "bashrc" for both.
    const auto dot = file.FName.rfind('.');
    if (dot != std::string::npos && dot + 1 < file.FName.size()) {
      if (sink.Want("fullFileExtension"))
        sink.PutString("fullFileExtension", file.FName.substr(file.FName.find('.') + 1));
      if (sink.Want("fileExtension")) sink.PutString("fileExtension", file.FName.substr(dot + 1));
    }
    if (sink.Want("md5Checksum")) sink.PutString("md5Checksum", head->FMd5);
    if (sink.Want("size")) sink.PutString("size", std::to_string(head->FSize));
    if (sink.Want("quotaBytesUsed"))
      sink.PutString("quotaBytesUsed", std::to_string(file.QuotaBytes()));
    if (sink.Want("headRevisionId")) sink.PutString("headRevisionId", head->FId);
  } else {
    if (sink.Want("quotaBytesUsed")) sink.PutString("quotaBytesUsed", "0");
  }
}

// Builds the resource as a JSON tree, only the members in `keys` when given.
class TFileJsonSink final {
 public:
  // A null keys pointer means every member. The set's transparent comparator lets Want look up a
  // string_view without building a string.
  explicit TFileJsonSink(const std::set<std::string, std::less<>>* keys) : FKeys(keys) {}
  nlohmann::ordered_json FOut;

  [[nodiscard]] bool Want(std::string_view key) const {
    return FKeys == nullptr || FKeys->count(key) > 0;
  }
  void PutString(const char* key, std::string_view value) { FOut[key] = value; }
  void PutBool(const char* key, bool value) { FOut[key] = value; }
  void PutStrings(const char* key, const std::vector<std::string>& value) { FOut[key] = value; }
  void PutJson(const char* key, nlohmann::ordered_json value) { FOut[key] = std::move(value); }

 private:
  const std::set<std::string, std::less<>>* FKeys;
};

// Writes the resource as text through a mask (nullptr: whole), as Apply and dump would.
class TFileTextSink final {
 public:
  TFileTextSink(TJsonTextWriter& writer, const TFieldMask* mask) : FWriter(writer), FMask(mask) {}

  // Resets FSub first, so a member without a sub-mask, or a dropped one, never inherits the
  // previous member's.
  [[nodiscard]] bool Want(std::string_view key) {
    FSub = nullptr;
    return FMask == nullptr || FMask->Member(key, FSub);
  }
  // A mask below a string leaves it as it is.
  void PutString(const char* key, std::string_view value) {
    FWriter.Key(key);
    FWriter.String(value);
  }
  void PutBool(const char* key, bool value) {
    FWriter.Key(key);
    FWriter.Bool(value);
  }
  void PutStrings(const char* key, const std::vector<std::string>& value) {
    FWriter.Key(key);
    FWriter.BeginArray();
    for (const auto& item : value) FWriter.String(item);
    FWriter.EndArray();
  }
  void PutJson(const char* key, const nlohmann::ordered_json& value) {
    FWriter.Key(key);
    // A mask below this member is applied to the JSON value before writing; nullptr writes the
    // value whole.
    FWriter.Value(FSub != nullptr ? FSub->Apply(value) : value);
  }

 private:
  TJsonTextWriter& FWriter;
  const TFieldMask* FMask;
  const TFieldMask* FSub = nullptr;  // the mask below the member Want last let through
};

}  // namespace

// With keys null every member is built and callers mask the tree afterwards; a key set lets a
// caller skip members it will not send.
nlohmann::ordered_json FileResourceLocked(const TCloudState& state, const TFileRec& file,
                                          const std::set<std::string, std::less<>>* keys) {
  TFileJsonSink sink(keys);
  EmitFileResourceLocked(state, file, sink);
  return std::move(sink.FOut);
}

std::string FileListTextLocked(const TCloudState& state, std::span<const TFileRec* const> files,
                               const std::optional<std::string>& nextPageToken,
                               const TFieldMask& mask, bool pretty) {
  // The reserve is a size guess per entry; larger output just grows the string.
  std::string out;
  out.reserve(128 + files.size() * (pretty ? 256 : 160));
  TJsonTextWriter writer(out, pretty);
  // Member fills `sub` with the mask for that member's value. Only the one for files is used, as
  // the mask each entry goes through.
  const TFieldMask* sub = nullptr;
  writer.BeginObject();
  if (mask.Member("kind", sub)) {
    writer.Key("kind");
    writer.String("drive#fileList");
  }
  // nextPageToken is tested first, so the mask is not consulted when there is no token.
  if (nextPageToken && mask.Member("nextPageToken", sub)) {
    writer.Key("nextPageToken");
    writer.String(*nextPageToken);
  }
  // incompleteSearch is written as false whenever the mask keeps it.
  if (mask.Member("incompleteSearch", sub)) {
    writer.Key("incompleteSearch");
    writer.Bool(false);
  }
  if (mask.Member("files", sub)) {
    writer.Key("files");
    writer.BeginArray();
    for (const TFileRec* file : files) {
      TFileTextSink sink(writer, sub);
      writer.BeginObject();
      EmitFileResourceLocked(state, *file, sink);
      writer.EndObject();
    }
    writer.EndArray();
  }
  writer.EndObject();
  if (pretty) out += '\n';
  return out;
}

// Every revision reports published false, and lastModifyingUser is the file's owner when that user
// exists; size is a decimal string.
nlohmann::ordered_json RevisionResource(const TCloudState& state, const TFileRec& file,
                                        const TRevisionRec& revision) {
  nlohmann::ordered_json out;
  out["kind"] = "drive#revision";
  out["id"] = revision.FId;
  out["mimeType"] = revision.FMimeType;
  out["modifiedTime"] = FormatRfc3339(revision.FModifiedMs);
  out["keepForever"] = revision.FKeepForever;
  out["published"] = false;
  if (const auto it = state.FUsers.find(file.FOwner); it != state.FUsers.end()) {
    out["lastModifyingUser"] = UserResource(it->second);
  }
  out["originalFilename"] = revision.FOriginalFilename;
  out["md5Checksum"] = revision.FMd5;
  out["size"] = std::to_string(revision.FSize);
  return out;
}

// Keeps an absent parameter apart from an empty one. Absent lets SendMasked use its defaults,
// while fields= is parsed as text meaning no mask, so the whole resource is sent.
std::optional<std::string> FieldsParam(const TCall& call) {
  if (!call.HasParam("fields")) return std::nullopt;
  return call.Param("fields");
}

void SendFieldsError(TCall& call, const EDriveParamError& e, bool pretty) {
  // Mask errors use reason invalidParameter, unlike the invalid reason of other query parameters,
  // and carry the parser's message.
  TDriveError error = DriveErrorFor(400, "invalidParameter");
  error.FMessage = e.what();
  error.FLocation = "fields";
  error.FLocationType = "parameter";
  SendDriveError(call, error, pretty);
}

void SendMasked(TCall& call, const nlohmann::ordered_json& resource,
                const std::optional<std::string>& fields, TDriveSchema schema,
                const char* defaultFields, bool pretty, int status) {
  // The mask is checked against the schema, and an error sends 400 instead of the resource. An
  // empty mask sends the resource as built.
  try {
    const auto mask = TFieldMask::Parse(fields ? *fields : std::string(defaultFields), schema);
    call.SendJson(status, mask.Empty() ? resource : mask.Apply(resource), pretty);
  } catch (const EDriveParamError& e) {
    SendFieldsError(call, e, pretty);
  }
}

void HandleDrive(TCloudState& state, TCall& call, const std::string& subPath) {
  // Pretty printing is settled before authentication, and no route runs without a valid caller.
  const bool pretty = WantPretty(state, call);
  const auto email = AuthenticateDrive(state, call);
  if (!email) return;
  const std::string& method = call.Method();
  // subPath below /drive/v3: "/files", "/files/{id}", "/files/{id}/revisions[/{rid}]", "/about"
  std::vector<std::string> parts;
  // Starts at 1 to skip the leading slash: "/files/abc/revisions" gives files, abc, revisions.
  // "/files/" gives files and an empty part, which no route takes, and "" gives no parts.
  for (std::size_t start = 1; start <= subPath.size();) {
    const auto slash = subPath.find('/', start);
    parts.push_back(
        subPath.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (parts.size() == 1 && parts[0] == "about" && method == "GET") {
    GetAbout(state, call, *email, pretty);
    return;
  }
  if (!parts.empty() && parts[0] == "files") {
    if (parts.size() == 1) {
      if (method == "GET") return ListFiles(state, call, *email, pretty);
      if (method == "POST") return CreateMetadataOnly(state, call, *email, pretty);
    } else if (parts.size() == 2 && !parts[1].empty()) {
      // trash is matched only for DELETE, so GET /files/trash reaches GetFile with the ID "trash".
      if (parts[1] == "trash" && method == "DELETE") return EmptyTrash(state, call, *email);
      if (method == "GET") return GetFile(state, call, *email, parts[1], pretty);
      if (method == "PATCH") return UpdateMetadata(state, call, *email, parts[1], pretty);
      if (method == "DELETE") return DeleteFile(state, call, *email, parts[1], pretty);
    } else if (parts.size() == 3 && parts[2] == "revisions" && method == "GET") {
      return ListRevisions(state, call, *email, parts[1], pretty);
    } else if (parts.size() == 4 && parts[2] == "revisions" && !parts[3].empty()) {
      return HandleRevision(state, call, *email, parts[1], parts[3], pretty);
    }
  }
  // Unknown paths, and methods a path does not serve, all end here with 404 notFound.
  SendDriveError(call, DriveErrorFor(404, "notFound"), pretty);
}

}  // namespace brevanto::devcloud
