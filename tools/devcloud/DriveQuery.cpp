/*
 * Parses Drive `q` search expressions into a tree and tests files against it, and parses `fields`
 * selections into a nested TFieldMask that is checked against the resource schemas and then
 * applied to JSON. Tokenize splits query text into words, quoted strings, operators and
 * parentheses. TParser builds Or/And/Not/term nodes by recursive descent, and Evaluate walks that
 * tree for each TQueryFile. RequiredParents reads from the same tree a set of parent IDs that
 * every match must include at least one of. TFieldMaskParser fills a TFieldMask from comma lists,
 * slash paths and parenthesised sub-lists, and KeysOf, Member and Apply read it afterwards. Every
 * syntax error and every unknown name throws EDriveParamError.
 */
#include "DriveQuery.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace brevanto::devcloud {

namespace {

// The one message for every query syntax error, whatever the cause.
const char* const kInvalidQuery = "Invalid Value";

// End is appended once after the last real token, so Peek at the end of the input reads End
// instead of stepping past the vector.
enum class TTokenKind { Word, String, Operator, Open, Close, End };

struct TToken {
  TTokenKind FKind = TTokenKind::End;
  std::string FText;  // word (as written), decoded string, or operator
};

// Example: `name = 'it\'s'` gives Word "name", Operator "=", String "it's", End. Spaces, tabs and
// line breaks only separate tokens.
std::vector<TToken> Tokenize(std::string_view text) {
  std::vector<TToken> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
    } else if (c == '(') {
      tokens.push_back({TTokenKind::Open, "("});
      ++i;
    } else if (c == ')') {
      tokens.push_back({TTokenKind::Close, ")"});
      ++i;
    } else if (c == '\'') {
      // Scans for the closing quote. A backslash skips the character after it, so an escaped quote
      // does not end the string.
      std::size_t j = i + 1;
      bool closed = false;
      for (; j < text.size(); ++j) {
        if (text[j] == '\\') {
          // A backslash as the last character leaves `closed` false, so the string counts as
          // unterminated and is rejected.
          if (j + 1 >= text.size()) break;
          ++j;
          continue;
        }
        if (text[j] == '\'') {
          closed = true;
          break;
        }
      }
      if (!closed) throw EDriveParamError(kInvalidQuery);
      tokens.push_back({TTokenKind::String, UnescapeQueryLiteral(text.substr(i + 1, j - i - 1))});
      i = j + 1;
    } else if (c == '=' || c == '!' || c == '<' || c == '>') {
      std::string op(1, c);
      if (i + 1 < text.size() && text[i + 1] == '=') op += '=';
      if (op == "!") throw EDriveParamError(kInvalidQuery);
      tokens.push_back({TTokenKind::Operator, op});
      i += op.size();
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
      std::size_t j = i;
      while (j < text.size() &&
             (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '_' ||
              text[j] == '.' || text[j] == '-' || text[j] == ':')) {
        ++j;
      }
      tokens.push_back({TTokenKind::Word, std::string(text.substr(i, j - i))});
      i = j;
    } else {
      throw EDriveParamError(kInvalidQuery);
    }
  }
  tokens.push_back({TTokenKind::End, ""});
  return tokens;
}

}  // namespace

// Or and And nodes hold exactly two children and Not holds one. Leaf nodes use only the scalar
// fields that their kind needs.
struct TDriveQuery::TNode {
  enum class TKind { Or, And, Not, InCollection, Compare, Contains, SharedWithMe };
  TKind FKind = TKind::Compare;
  std::vector<std::shared_ptr<const TNode>> FChildren;
  std::string FField;       // name, mimeType, trashed, ... or the collection after 'in'
  std::string FOperator;    // =, !=, <, <=, >, >=
  std::string FValue;       // literal text
  bool FBoolValue = false;  // for boolean fields
  TMillis FTimeValue = 0;   // for time fields
};

namespace {

using TNode = TDriveQuery::TNode;
using TNodePtr = std::shared_ptr<const TNode>;

// Keywords (and, or, not, in, contains) are matched ignoring ASCII case, so "AND" and "Or" are
// accepted too.
bool IsKeyword(const TToken& token, std::string_view word) {
  return token.FKind == TTokenKind::Word && SameTextAscii(token.FText, word);
}

// Binding from loosest to tightest is or, and, not, then a parenthesised group or a single term.
// Example: "not a and b or c" parses as Or(And(Not a, b), c).
class TParser final {
 public:
  explicit TParser(std::vector<TToken> tokens) : FTokens(std::move(tokens)) {}

  // Leftover tokens after a complete expression are refused, e.g. "trashed = false )".
  TNodePtr ParseAll() {
    auto node = ParseOr();
    if (Peek().FKind != TTokenKind::End) throw EDriveParamError(kInvalidQuery);
    return node;
  }

 private:
  std::vector<TToken> FTokens;
  std::size_t FPos = 0;

  const TToken& Peek() const { return FTokens[FPos]; }
  TToken Take() { return FTokens[FPos++]; }

  // Repeated operators build a left-deep tree: "a or b or c" becomes Or(Or(a, b), c).
  TNodePtr ParseOr() {
    auto left = ParseAnd();
    while (IsKeyword(Peek(), "or")) {
      Take();
      auto node = std::make_shared<TNode>();
      node->FKind = TNode::TKind::Or;
      node->FChildren = {left, ParseAnd()};
      left = node;
    }
    return left;
  }

  TNodePtr ParseAnd() {
    auto left = ParseUnary();
    while (IsKeyword(Peek(), "and")) {
      Take();
      auto node = std::make_shared<TNode>();
      node->FKind = TNode::TKind::And;
      node->FChildren = {left, ParseUnary()};
      left = node;
    }
    return left;
  }

  // `not` applies only to the unary that follows it, so "not a and b" negates a alone.
  TNodePtr ParseUnary() {
    if (IsKeyword(Peek(), "not")) {
      Take();
      auto node = std::make_shared<TNode>();
      node->FKind = TNode::TKind::Not;
      node->FChildren = {ParseUnary()};
      return node;
    }
    if (Peek().FKind == TTokenKind::Open) {
      Take();
      auto inner = ParseOr();
      // A group must end in ')'. A missing one finds End or another token here and throws.
      if (Take().FKind != TTokenKind::Close) throw EDriveParamError(kInvalidQuery);
      return inner;
    }
    return ParseTerm();
  }

  // A term has one of three forms: 'value' in <collection>, a bare sharedWithMe, or <field>
  // contains|<op> <value>.
  TNodePtr ParseTerm() {
    auto node = std::make_shared<TNode>();
    const TToken first = Take();
    if (first.FKind == TTokenKind::String) {
      // 'value' in parents | owners | writers | readers
      if (!IsKeyword(Take(), "in")) throw EDriveParamError(kInvalidQuery);
      const TToken collection = Take();
      // Collection names must match exactly, even though the keyword `in` itself ignores case.
      static const std::set<std::string> kCollections = {"parents", "owners", "writers", "readers"};
      if (collection.FKind != TTokenKind::Word || !kCollections.count(collection.FText)) {
        throw EDriveParamError(kInvalidQuery);
      }
      node->FKind = TNode::TKind::InCollection;
      node->FField = collection.FText;
      node->FValue = first.FText;
      return node;
    }
    if (first.FKind != TTokenKind::Word) throw EDriveParamError(kInvalidQuery);
    const std::string& field = first.FText;
    // sharedWithMe with no operator after it is a whole term. With an operator it is parsed as a
    // boolean comparison further down.
    if (field == "sharedWithMe" && Peek().FKind != TTokenKind::Operator) {
      node->FKind = TNode::TKind::SharedWithMe;
      return node;
    }
    node->FField = field;
    // contains needs a quoted string and is allowed only on name, mimeType and fullText.
    if (IsKeyword(Peek(), "contains")) {
      Take();
      const TToken value = Take();
      if (value.FKind != TTokenKind::String ||
          (field != "name" && field != "mimeType" && field != "fullText")) {
        throw EDriveParamError(kInvalidQuery);
      }
      node->FKind = TNode::TKind::Contains;
      node->FValue = value.FText;
      return node;
    }
    const TToken op = Take();
    if (op.FKind != TTokenKind::Operator) throw EDriveParamError(kInvalidQuery);
    const TToken value = Take();
    node->FKind = TNode::TKind::Compare;
    node->FOperator = op.FText;
    // Text fields take only = and !=, and only with a quoted value.
    if (field == "name" || field == "mimeType") {
      if (value.FKind != TTokenKind::String || (op.FText != "=" && op.FText != "!=")) {
        throw EDriveParamError(kInvalidQuery);
      }
      node->FValue = value.FText;
    } else if (field == "trashed" || field == "starred" || field == "sharedWithMe") {
      if (value.FKind != TTokenKind::Word || (op.FText != "=" && op.FText != "!=")) {
        throw EDriveParamError(kInvalidQuery);
      }
      if (SameTextAscii(value.FText, "true")) {
        node->FBoolValue = true;
      } else if (!SameTextAscii(value.FText, "false")) {
        throw EDriveParamError(kInvalidQuery);
      }
    } else if (field == "modifiedTime" || field == "createdTime" || field == "viewedByMeTime") {
      const auto time =
          value.FKind == TTokenKind::String ? ParseRfc3339(value.FText) : std::nullopt;
      if (!time) throw EDriveParamError(kInvalidQuery);
      node->FTimeValue = *time;
    } else {
      throw EDriveParamError(kInvalidQuery);
    }
    return node;
  }
};

// Anything not matched before the last line is treated as >=.
bool CompareTimes(TMillis a, const std::string& op, TMillis b) {
  if (op == "=") return a == b;
  if (op == "!=") return a != b;
  if (op == "<") return a < b;
  if (op == "<=") return a <= b;
  if (op == ">") return a > b;
  return a >= b;
}

// Folds both sides to ASCII lower case before searching. An empty needle matches every haystack.
bool ContainsIgnoreCase(const std::string& haystack, const std::string& needle) {
  return AsciiLower(haystack).find(AsciiLower(needle)) != std::string::npos;
}

// And and Or short-circuit, so the right child is skipped once the left one decides the result.
bool Evaluate(const TNode& node, const TQueryFile& file, const TQueryOptions& options) {
  switch (node.FKind) {
    case TNode::TKind::Or:
      return Evaluate(*node.FChildren[0], file, options) ||
             Evaluate(*node.FChildren[1], file, options);
    case TNode::TKind::And:
      return Evaluate(*node.FChildren[0], file, options) &&
             Evaluate(*node.FChildren[1], file, options);
    case TNode::TKind::Not:
      return !Evaluate(*node.FChildren[0], file, options);
    case TNode::TKind::SharedWithMe:
      return false;  // every file here belongs to the caller
    // For parents, the alias 'root' becomes options.FRootId. For owners, writers and readers, 'me'
    // becomes the caller's e-mail, and each compares against the single owner e-mail ignoring
    // case.
    case TNode::TKind::InCollection: {
      if (node.FField == "parents") {
        const std::string& id = node.FValue == "root" ? options.FRootId : node.FValue;
        return std::find(file.FParents.begin(), file.FParents.end(), id) != file.FParents.end();
      }
      const std::string& who = node.FValue == "me" ? options.FUserEmail : node.FValue;
      return SameTextAscii(who, file.FOwnerEmail);
    }
    // For contains, name ignores case, mimeType is a case-sensitive substring, and fullText
    // searches the name and the description.
    case TNode::TKind::Contains:
      if (node.FField == "name") return ContainsIgnoreCase(file.FName, node.FValue);
      if (node.FField == "mimeType") return file.FMimeType.find(node.FValue) != std::string::npos;
      return ContainsIgnoreCase(file.FName, node.FValue) ||
             ContainsIgnoreCase(file.FDescription, node.FValue);
    // Equality is computed first and then negated for !=. Example: `trashed != true` on an
    // untrashed file gives equal = false, so the result is true.
    case TNode::TKind::Compare: {
      bool equal = false;
      if (node.FField == "name") {
        equal = options.FNameIgnoreCase ? SameTextAscii(file.FName, node.FValue)
                                        : file.FName == node.FValue;
      } else if (node.FField == "mimeType") {
        equal = file.FMimeType == node.FValue;
      } else if (node.FField == "trashed") {
        equal = file.FTrashed == node.FBoolValue;
      } else if (node.FField == "starred") {
        equal = file.FStarred == node.FBoolValue;
      } else if (node.FField == "sharedWithMe") {
        // `sharedWithMe = true` never matches and `sharedWithMe = false` always matches.
        equal = !node.FBoolValue;
      } else {
        // Time comparisons return directly. Every time field other than createdTime,
        // viewedByMeTime included, is compared against the modified time.
        const TMillis value = node.FField == "createdTime" ? file.FCreatedMs : file.FModifiedMs;
        return CompareTimes(value, node.FOperator, node.FTimeValue);
      }
      return node.FOperator == "=" ? equal : !equal;
    }
  }
  return false;
}

// Property names of the resources, from the Drive v3 discovery document.
const std::set<std::string>& SchemaFields(TDriveSchema schema) {
  // Function-local statics, built once on first use and returned by reference.
  static const std::set<std::string> kFile = {"appProperties",
                                              "capabilities",
                                              "contentHints",
                                              "contentRestrictions",
                                              "copyRequiresWriterPermission",
                                              "createdTime",
                                              "description",
                                              "driveId",
                                              "explicitlyTrashed",
                                              "exportLinks",
                                              "fileExtension",
                                              "folderColorRgb",
                                              "fullFileExtension",
                                              "hasAugmentedPermissions",
                                              "hasThumbnail",
                                              "headRevisionId",
                                              "iconLink",
                                              "id",
                                              "imageMediaMetadata",
                                              "isAppAuthorized",
                                              "kind",
                                              "lastModifyingUser",
                                              "linkShareMetadata",
                                              "md5Checksum",
                                              "mimeType",
                                              "modifiedByMe",
                                              "modifiedByMeTime",
                                              "modifiedTime",
                                              "name",
                                              "originalFilename",
                                              "ownedByMe",
                                              "owners",
                                              "parents",
                                              "permissionIds",
                                              "permissions",
                                              "properties",
                                              "quotaBytesUsed",
                                              "resourceKey",
                                              "sha1Checksum",
                                              "sha256Checksum",
                                              "shared",
                                              "sharedWithMeTime",
                                              "sharingUser",
                                              "shortcutDetails",
                                              "size",
                                              "spaces",
                                              "starred",
                                              "teamDriveId",
                                              "thumbnailLink",
                                              "thumbnailVersion",
                                              "trashed",
                                              "trashedTime",
                                              "trashingUser",
                                              "version",
                                              "videoMediaMetadata",
                                              "viewedByMe",
                                              "viewedByMeTime",
                                              "viewersCanCopyContent",
                                              "webContentLink",
                                              "webViewLink",
                                              "writersCanShare"};
  static const std::set<std::string> kFileList = {"files", "incompleteSearch", "kind",
                                                  "nextPageToken"};
  static const std::set<std::string> kAbout = {"appInstalled",
                                               "canCreateDrives",
                                               "canCreateTeamDrives",
                                               "driveThemes",
                                               "exportFormats",
                                               "folderColorPalette",
                                               "importFormats",
                                               "kind",
                                               "maxImportSizes",
                                               "maxUploadSize",
                                               "storageQuota",
                                               "teamDriveThemes",
                                               "user"};
  static const std::set<std::string> kRevision = {"exportLinks",
                                                  "id",
                                                  "keepForever",
                                                  "kind",
                                                  "lastModifyingUser",
                                                  "md5Checksum",
                                                  "mimeType",
                                                  "modifiedTime",
                                                  "originalFilename",
                                                  "publishAuto",
                                                  "published",
                                                  "publishedLink",
                                                  "publishedOutsideDomain",
                                                  "size"};
  static const std::set<std::string> kRevisionList = {"kind", "nextPageToken", "revisions"};
  static const std::set<std::string> kNone;
  switch (schema) {
    case TDriveSchema::File:
      return kFile;
    case TDriveSchema::FileList:
      return kFileList;
    case TDriveSchema::About:
      return kAbout;
    case TDriveSchema::Revision:
      return kRevision;
    case TDriveSchema::RevisionList:
      return kRevisionList;
    // None maps to an empty set, but Validate returns before consulting it, so names below a
    // schema-less field are never checked.
    case TDriveSchema::None:
      return kNone;
  }
  return kNone;
}

// Only a list's files or revisions member descends into a known schema. Selections below any other
// member go unchecked.
TDriveSchema ChildSchema(TDriveSchema schema, const std::string& field) {
  if (schema == TDriveSchema::FileList && field == "files") return TDriveSchema::File;
  if (schema == TDriveSchema::RevisionList && field == "revisions") return TDriveSchema::Revision;
  return TDriveSchema::None;
}

}  // namespace

// A backslash is dropped and the next character is kept literally, so `a\\b` becomes `a\b`. A
// trailing lone backslash is kept as is.
std::string UnescapeQueryLiteral(std::string_view body) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\\' && i + 1 < body.size()) {
      out += body[++i];
    } else {
      out += body[i];
    }
  }
  return out;
}

// A blank or whitespace-only query leaves FRoot null, and Matches then accepts every file.
TDriveQuery TDriveQuery::Parse(std::string_view text) {
  TDriveQuery query;
  if (Trim(text).empty()) return query;
  TParser parser(Tokenize(text));
  query.FRoot = parser.ParseAll();
  return query;
}

bool TDriveQuery::Matches(const TQueryFile& file, const TQueryOptions& options) const {
  return FRoot == nullptr || Evaluate(*FRoot, file, options);
}

namespace {

// And takes the left side's set if it has one, otherwise the right side's, because either conjunct
// alone already restricts matches. Or unions both sides only when both restrict. Example: "'A' in
// parents or 'B' in parents" gives {A, B}, while "'A' in parents or trashed = true" gives none.
// Not nodes and other leaves give none.
std::vector<std::string> RequiredParentsOf(const TNode& node, const TQueryOptions& options) {
  if (node.FKind == TNode::TKind::InCollection && node.FField == "parents")
    return {node.FValue == "root" ? options.FRootId : node.FValue};
  if (node.FKind == TNode::TKind::And) {
    std::vector<std::string> left = RequiredParentsOf(*node.FChildren[0], options);
    return !left.empty() ? left : RequiredParentsOf(*node.FChildren[1], options);
  }
  if (node.FKind == TNode::TKind::Or) {
    // Only when both sides restrict the parents does the whole.
    std::vector<std::string> left = RequiredParentsOf(*node.FChildren[0], options);
    const std::vector<std::string> right = RequiredParentsOf(*node.FChildren[1], options);
    if (left.empty() || right.empty()) return {};
    for (const auto& parent : right)
      if (std::find(left.begin(), left.end(), parent) == left.end()) left.push_back(parent);
    return left;
  }
  return {};
}

}  // namespace

std::vector<std::string> TDriveQuery::RequiredParents(const TQueryOptions& options) const {
  return FRoot == nullptr ? std::vector<std::string>() : RequiredParentsOf(*FRoot, options);
}

// Grammar: items separated by commas. An item is a slash path of names, optionally followed by a
// parenthesised list that restricts the last name. Example: "files(id,name),nextPageToken".
class TFieldMaskParser final {
 public:
  explicit TFieldMaskParser(std::string_view text) : FText(text) {}

  void ParseList(TFieldMask& into) {
    for (;;) {
      ParseItem(into);
      SkipSpaces();
      if (FPos < FText.size() && FText[FPos] == ',') {
        ++FPos;
        continue;
      }
      return;
    }
  }

  // Trailing spaces count as the end, so "id, name " is accepted.
  [[nodiscard]] bool AtEnd() {
    SkipSpaces();
    return FPos >= FText.size();
  }

 private:
  std::string_view FText;
  std::size_t FPos = 0;

  void SkipSpaces() {
    while (FPos < FText.size() && FText[FPos] == ' ') ++FPos;
  }

  // Names allow letters, digits, '_', '*', '@' and '.'. An empty name reports the rest of the text
  // from where it was expected.
  std::string ParseName() {
    SkipSpaces();
    const std::size_t start = FPos;
    while (FPos < FText.size() &&
           (std::isalnum(static_cast<unsigned char>(FText[FPos])) || FText[FPos] == '_' ||
            FText[FPos] == '*' || FText[FPos] == '@' || FText[FPos] == '.')) {
      ++FPos;
    }
    if (FPos == start) {
      throw EDriveParamError("Invalid field selection " + std::string(FText.substr(start)));
    }
    return std::string(FText.substr(start, FPos - start));
  }

  // Each slash step descends one level, so "files/id" selects id within files.
  void ParseItem(TFieldMask& into) {
    TFieldMask* node = &into;
    for (;;) {
      const std::string name = ParseName();
      if (name == "*") {
        node->FAll = true;
        return;
      }
      node = &node->FChildren[name];
      if (FPos < FText.size() && FText[FPos] == '/') {
        ++FPos;
        continue;
      }
      break;
    }
    SkipSpaces();
    // Repeated items merge: "files(id),files(name)" yields files{id,name}. If the member was
    // already selected whole, the sub-list is ignored.
    if (FPos < FText.size() && FText[FPos] == '(') {
      ++FPos;
      TFieldMask inner;
      ParseList(inner);
      SkipSpaces();
      if (FPos >= FText.size() || FText[FPos] != ')') {
        throw EDriveParamError("Invalid field selection " + std::string(FText));
      }
      ++FPos;
      if (!node->FAll || !node->FChildren.empty()) {
        node->FAll = node->FAll || inner.FAll;
        for (auto& [key, child] : inner.FChildren) node->FChildren[key] = child;
      }
    } else {
      // A name without parentheses keeps its whole subtree. In "files(id),files" the whole
      // selection wins, so the outcome does not depend on item order.
      node->FAll = true;
      node->FChildren.clear();
    }
  }
};

// Blank text gives a default mask and skips validation. Otherwise the whole text must be consumed
// before the names are checked.
TFieldMask TFieldMask::Parse(std::string_view text, TDriveSchema schema) {
  TFieldMask mask;
  if (Trim(text).empty()) return mask;
  TFieldMaskParser parser(text);
  parser.ParseList(mask);
  if (!parser.AtEnd()) throw EDriveParamError("Invalid field selection " + std::string(text));
  mask.Validate(schema);
  return mask;
}

// Recurses level by level. Example: "files(id,bogus)" on FileList passes `files`, then rejects
// `bogus` under the File schema.
void TFieldMask::Validate(TDriveSchema schema) const {
  if (schema == TDriveSchema::None) return;
  const auto& known = SchemaFields(schema);
  for (const auto& [name, child] : FChildren) {
    if (!known.count(name)) throw EDriveParamError("Invalid field selection " + name);
    child.Validate(ChildSchema(schema, name));
  }
}

bool TFieldMask::Selects(const std::string& name) const {
  return FAll || FChildren.count(name) > 0;
}

// Example: with "files(id,name)", KeysOf("files") gives {id, name}. With "nextPageToken" alone it
// gives an empty set, meaning drop files. nullopt means no restriction.
std::optional<std::set<std::string, std::less<>>> TFieldMask::KeysOf(
    const std::string& child) const {
  if (Empty() || (FAll && FChildren.empty())) return std::nullopt;
  const auto it = FChildren.find(child);
  if (it == FChildren.end()) return std::set<std::string, std::less<>>();  // dropped whole
  const TFieldMask& inner = it->second;
  if (inner.FAll) return std::nullopt;
  std::set<std::string, std::less<>> keys;
  for (const auto& [key, mask] : inner.FChildren) keys.insert(key);
  return keys;
}

// `sub` is set only when the key's own mask restricts further, so a kept key with a null `sub` is
// copied whole. Keys that are not named fall back to FAll.
bool TFieldMask::Member(std::string_view key, const TFieldMask*& sub) const {
  sub = nullptr;
  if (KeepsWhole()) return true;
  const auto it = FChildren.find(key);
  if (it != FChildren.end()) {
    if (!it->second.KeepsWhole()) sub = &it->second;
    return true;
  }
  return FAll;
}

// Arrays apply the same mask to each element, and scalars pass through. Example:
// {"kind":"x","files":[{"id":"1","name":"a"}]} with "files(id)" gives {"files":[{"id":"1"}]}.
nlohmann::ordered_json TFieldMask::Apply(const nlohmann::ordered_json& value) const {
  if (FAll && FChildren.empty()) return value;
  if (value.is_array()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& element : value) out.push_back(Apply(element));
    return out;
  }
  if (!value.is_object()) return value;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // Output keeps the input's key order. Named keys are masked recursively, and other keys are kept
  // only under FAll.
  for (const auto& [key, child] : value.items()) {
    const auto it = FChildren.find(key);
    if (it != FChildren.end()) {
      out[key] = it->second.Apply(child);
    } else if (FAll) {
      out[key] = child;
    }
  }
  return out;
}

}  // namespace brevanto::devcloud
