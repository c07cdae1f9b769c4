#pragma once

// Drive's search expressions (the `q` parameter) and partial responses (the `fields` parameter).
// Pure logic: parsing, evaluation against a file's properties, masking a JSON resource.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Util.h"

namespace brevanto::devcloud {

// Refusal of a q or fields text: Drive answers 400 with this message and location.
class EDriveParamError final : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a q expression can ask about one file.
struct TQueryFile {
  std::string FName;
  std::string FMimeType;
  std::vector<std::string> FParents;
  bool FTrashed = false;
  bool FStarred = false;
  TMillis FModifiedMs = 0;
  TMillis FCreatedMs = 0;
  std::string FOwnerEmail;
  std::string FDescription;
};

struct TQueryOptions {
  bool FNameIgnoreCase = true;
  std::string FRootId;     // the alias 'root' stands for this folder
  std::string FUserEmail;  // 'me' stands for this user
};

class TDriveQuery final {
 public:
  // Throws EDriveParamError("Invalid Value") for anything outside the supported grammar.
  static TDriveQuery Parse(std::string_view text);
  [[nodiscard]] bool Matches(const TQueryFile& file, const TQueryOptions& options) const;
  // Folders one of which every match must have as a parent ('X' in parents at the top of an
  // 'and' chain, or an 'or' of such terms), so a listing can read only their children; empty
  // when the query does not restrict the parents.
  [[nodiscard]] std::vector<std::string> RequiredParents(const TQueryOptions& options) const;
  [[nodiscard]] bool Empty() const { return FRoot == nullptr; }

  struct TNode;

 private:
  std::shared_ptr<const TNode> FRoot;
};

// Reads a string literal body the way Drive does: \' is an apostrophe, \\ a backslash.
[[nodiscard]] std::string UnescapeQueryLiteral(std::string_view body);

// The resources a fields mask is checked against.
enum class TDriveSchema { File, FileList, About, Revision, RevisionList, None };

class TFieldMask final {
 public:
  // Empty text means "no mask". Throws EDriveParamError("Invalid field selection <name>").
  static TFieldMask Parse(std::string_view text, TDriveSchema schema);
  [[nodiscard]] bool Empty() const { return FAll == false && FChildren.empty(); }
  [[nodiscard]] bool Selects(const std::string& name) const;
  [[nodiscard]] nlohmann::ordered_json Apply(const nlohmann::ordered_json& value) const;
  // The keys this mask keeps of the objects in `child` (the entries of "files", say); nothing
  // when it keeps them whole. Lets a listing build only what it will send.
  [[nodiscard]] std::optional<std::set<std::string, std::less<>>> KeysOf(
      const std::string& child) const;
  // Whether it keeps a value whole: no mask at all, a leaf, or a bare '*'.
  [[nodiscard]] bool KeepsWhole() const { return Empty() || (FAll && FChildren.empty()); }
  // Member `key` of an object this mask applies to: false when dropped, else `sub` is the mask
  // its value goes through (nullptr: kept whole). What Apply does, one member at a time.
  [[nodiscard]] bool Member(std::string_view key, const TFieldMask*& sub) const;

 private:
  bool FAll = false;  // the whole value (a leaf of the mask, or '*')
  std::map<std::string, TFieldMask, std::less<>> FChildren;

  void Validate(TDriveSchema schema) const;
  friend class TFieldMaskParser;
};

}  // namespace brevanto::devcloud
