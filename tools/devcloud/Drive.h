#pragma once

// Drive v3 routes (metadata, listing, downloads, revisions, about) and uploads, plus the
// helpers they share: Google's error envelope, bearer-token checks, resource rendering.

#include <optional>
#include <set>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "Call.h"
#include "DriveQuery.h"
#include "State.h"

namespace brevanto::devcloud {

struct TDriveError {
  int FStatus = 400;
  std::string FReason = "badRequest";
  std::string FMessage = "Bad Request";
  std::string FDomain = "global";
  std::string FLocation;
  std::string FLocationType;
  std::string FStatusText;  // e.g. UNAUTHENTICATED; omitted when empty
};

// The error Drive sends for a status and (optional) reason, with its usual message and domain.
[[nodiscard]] TDriveError DriveErrorFor(int status, const std::string& reason = {});
[[nodiscard]] TDriveError NotFoundError(const std::string& fileId);
[[nodiscard]] nlohmann::ordered_json DriveErrorJson(const TDriveError& error);
void SendDriveError(TCall& call, const TDriveError& error, bool pretty);

[[nodiscard]] bool WantPretty(const TCloudState& state, const TCall& call);

// The caller's Drive user (lower-case e-mail) from its bearer token, or nullopt after the 401
// answer has been sent. Takes the state lock itself.
[[nodiscard]] std::optional<std::string> AuthenticateDrive(TCloudState& state, TCall& call);

// Trashed directly or through a trashed ancestor folder.
[[nodiscard]] bool IsTrashedLocked(const TCloudState& state, const TFileRec& file);
// `keys`, when given, names the only top-level fields wanted (a listing's mask); the rest is
// not built.
[[nodiscard]] nlohmann::ordered_json FileResourceLocked(
    const TCloudState& state, const TFileRec& file,
    const std::set<std::string, std::less<>>* keys = nullptr);
[[nodiscard]] nlohmann::ordered_json RevisionResource(const TCloudState& state,
                                                      const TFileRec& file,
                                                      const TRevisionRec& revision);
// A listing page as SendMasked would answer the drive#fileList of `files` through `mask`, but
// written straight to text (`pretty` as the answer's prettyPrint, ending in a line break).
[[nodiscard]] std::string FileListTextLocked(const TCloudState& state,
                                             std::span<const TFileRec* const> files,
                                             const std::optional<std::string>& nextPageToken,
                                             const TFieldMask& mask, bool pretty);
// The 400 answer to a selection TFieldMask::Parse refused.
void SendFieldsError(TCall& call, const EDriveParamError& e, bool pretty);
// Applies `fields` (nullopt: the default selection) and answers, or 400 for a bad selection.
void SendMasked(TCall& call, const nlohmann::ordered_json& resource,
                const std::optional<std::string>& fields, TDriveSchema schema,
                const char* defaultFields, bool pretty, int status = 200);
[[nodiscard]] std::optional<std::string> FieldsParam(const TCall& call);

// Applies the writable members of a metadata body to `file`; sends 403 fieldNotWritable or
// 400 and returns false for members Drive refuses.
bool ApplyMetadataLocked(TCall& call, TFileRec& file, const nlohmann::json& body, bool creating,
                         bool pretty);
// Parses a JSON object body (empty = {}); sends 400 parseError and returns false otherwise.
bool ParseBodyObject(TCall& call, nlohmann::json& out, bool pretty);
// A parent for a new or moved item: own folder, else 404 / 400 is sent and false returned.
bool CheckParentLocked(TCloudState& state, TCall& call, const std::string& email,
                       const std::string& parentId, bool pretty);

inline constexpr const char* kDefaultFileFields = "kind,id,name,mimeType";

void HandleDrive(TCloudState& state, TCall& call, const std::string& subPath);
void HandleUpload(TCloudState& state, TCall& call, const std::string& subPath);

}  // namespace brevanto::devcloud
