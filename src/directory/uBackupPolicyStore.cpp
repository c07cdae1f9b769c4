/*
 * Parses backup policies from the directory and decides which file names they let through. A mask
 * is decoded and case-folded into tokens once by ParseMask, and a name is folded the same way by
 * DecodeFolded, so MatchTokens only compares code points. TPolicyFilter keeps the parsed exclude
 * and include lists for one policy; PolicyMaskMatches and PolicyAllowsFile parse again on every
 * call. LoadBackupPolicy reads one policy node through an authenticated Firebase client and keeps
 * the last one loaded in the context's TPolicyCache; LoadAccountBackupPolicy first looks up the
 * signed-in account's policy id.
 */
#include "directory/uBackupPolicyStore.h"

#include <optional>
#include <utility>

#include "common/Json.h"
#include "common/Strings.h"
#include "directory/uDirectoryJson.h"
#include "directory/uFirebaseAccountStore.h"
#include "directory/uFirebaseClient.h"
#include "directory/uFirebaseServiceAuth.h"

namespace brevanto {
namespace {

// The single cache entry: a hit needs the same key as well as a fresh age, so loading another
// policy replaces it.
struct TCachedPolicy {
  std::string FKey;
  TBackupPolicy FPolicy;
};

struct TPolicyCache final {
  TTimedCache<TCachedPolicy> FLast;
  void Clear() { FLast.Clear(); }
};

// --- Mask matching -------------------------------------------------------------------------

// Simple case folding: ASCII, Latin-1, Latin Extended-A (Turkish ğ ş ç ö ü among them); the
// Turkish dotted capital I and dotless i fold to "i" so that either spelling matches.
char32_t FoldCase(char32_t c) {
  // Each branch maps an upper-case letter to its lower-case partner, e.g. 'A' (0x41) becomes 0x61
  // and 0xC0 becomes 0xE0; 0xD7 is left out of the Latin-1 block.
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  // Must stay before the next test, whose range covers 0x130 and 0x131 and would turn 0x130 into
  // 0x131 instead of "i".
  if (c == 0x130 || c == 0x131) return 'i';
  // In these blocks capitals sit at even code points with the small letter one above, so setting
  // bit 0 folds: 0x11E becomes 0x11F, and 0x11F stays.
  if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return c | 1;
  // Here the capitals are the odd code points: 0x139 becomes 0x13A, and an even (small) letter is
  // returned unchanged.
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c + 1 : c;
  if (c == 0x178) return 0xFF;
  return c;
}

enum class TMaskTokenKind { Literal, One, Star, Set };

struct TMaskToken {
  TMaskTokenKind Kind = TMaskTokenKind::Literal;
  char32_t Char = 0;  // folded
  bool Negate = false;
  std::vector<std::pair<char32_t, char32_t>> Ranges;  // folded ends

  // `folded`: a character of the name already passed through FoldCase.
  [[nodiscard]] bool Matches(char32_t folded) const {
    switch (Kind) {
      case TMaskTokenKind::One:
        return true;
      case TMaskTokenKind::Literal:
        // An undecodable byte never equals a literal.
        return folded != kInvalidCodePoint && folded == Char;
      case TMaskTokenKind::Set: {
        bool inSet = false;
        if (folded != kInvalidCodePoint) {
          for (const auto& [low, high] : Ranges) {
            if (folded >= low && folded <= high) {
              inSet = true;
              break;
            }
          }
        }
        // An undecodable character is in no set, so "[!a]" matches it while "[a]" does not.
        return inSet != Negate;
      }
      case TMaskTokenKind::Star:
        // A star is never matched per character; MatchTokens handles it by backtracking.
        return false;
    }
    return false;
  }
};

std::vector<char32_t> Decode(std::string_view text) {
  std::vector<char32_t> out;
  size_t index = 0;
  while (index < text.size()) out.push_back(NextUtf8CodePoint(text, index));
  return out;
}

// The name's characters folded once, into a buffer the caller reuses: a policy checks every file
// of a tree against each of its masks.
void DecodeFolded(std::string_view text, std::vector<char32_t>& out) {
  out.clear();
  size_t index = 0;
  while (index < text.size()) out.push_back(FoldCase(NextUtf8CodePoint(text, index)));
}

std::optional<std::vector<TMaskToken>> ParseMask(std::string_view mask) {
  if (!IsValidUtf8(mask)) return std::nullopt;
  const std::vector<char32_t> chars = Decode(mask);
  std::vector<TMaskToken> tokens;
  for (size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    TMaskToken token;
    if (c == '*') {
      // Runs of stars collapse into one: "**" behaves as "*" and keeps backtracking linear.
      if (!tokens.empty() && tokens.back().Kind == TMaskTokenKind::Star) continue;
      token.Kind = TMaskTokenKind::Star;
    } else if (c == '?') {
      token.Kind = TMaskTokenKind::One;
    } else if (c == '[') {
      token.Kind = TMaskTokenKind::Set;
      // "]" right after "[" or "[!" closes the set at once, which leaves no ranges and makes the
      // mask invalid.
      size_t j = i + 1;
      if (j < chars.size() && chars[j] == '!') {
        token.Negate = true;
        ++j;
      }
      bool closed = false;
      while (j < chars.size()) {
        if (chars[j] == ']') {
          closed = true;
          break;
        }
        char32_t low = chars[j];
        char32_t high = low;
        // A "-" counts as a range only between two members; in "[a-]" the "-" is an ordinary
        // member because the next character is "]".
        if (j + 2 < chars.size() && chars[j + 1] == '-' && chars[j + 2] != ']') {
          high = chars[j + 2];
          j += 3;
        } else {
          j += 1;
        }
        // Both ends are folded, so "[A-Z]" is stored as ('a','z') and compared with the folded
        // name.
        token.Ranges.emplace_back(FoldCase(low), FoldCase(high));
      }
      if (!closed || token.Ranges.empty()) return std::nullopt;
      // i now points at the "]"; the loop's ++i resumes after the set.
      i = j;
    } else {
      token.Char = FoldCase(c);
    }
    tokens.push_back(std::move(token));
  }
  return tokens;
}

// Greedy matching with one backtrack point, the last star seen. Example: "*.txt" against "a.txt":
// the star is taken at i=0, "." fails on "a", so the star swallows "a" and t, i restart at 1, 1;
// the rest matches and t ends at the token count.
bool MatchTokens(const std::vector<TMaskToken>& tokens, const std::vector<char32_t>& name) {
  size_t t = 0;
  size_t i = 0;
  size_t starToken = std::string::npos;
  size_t starName = 0;
  while (i < name.size()) {
    if (t < tokens.size() && tokens[t].Kind == TMaskTokenKind::Star) {
      starToken = t++;
      starName = i;
    } else if (t < tokens.size() && tokens[t].Matches(name[i])) {
      ++t;
      ++i;
    } else if (starToken != std::string::npos) {
      // Let the last star take one more character and try again from there.
      t = starToken + 1;
      i = ++starName;
    } else {
      return false;
    }
  }
  while (t < tokens.size() && tokens[t].Kind == TMaskTokenKind::Star) ++t;
  return t == tokens.size();
}

// The masks of a list. Entries that are not strings, and a list that is a single value, are no
// masks: they are counted (an include list made only of them must still let nothing through) and
// never matched. An exclude list keeps
// the text of a number or a Boolean: leaving out more never widens a policy.
std::vector<std::string> ReadPatternList(const TJson& policy, const char* key, bool exclude,
                                         int& ignored) {
  std::vector<std::string> out;
  ignored = 0;
  const auto it = policy.find(key);
  // A missing or null key gives an empty list with nothing ignored, which later means every name
  // is included.
  if (it == policy.end() || it->is_null()) return out;
  if (!(it->is_array() || it->is_object())) {
    // A list given as one value is no list of masks: an include rule still stands.
    ++ignored;
    return out;
  }
  // An object's values are walked like an array's.
  for (const auto& entry : *it) {
    if (!entry.is_string() && !(exclude && (entry.is_number() || entry.is_boolean()))) {
      ++ignored;
      continue;
    }
    std::string text = Trim(JsonText(entry));
    // An entry that trims to empty is dropped without being counted, so it neither adds a mask nor
    // closes an include list.
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

}  // namespace

std::string SanitizePolicyKey(std::string_view id) {
  // The inner Trim runs before the replacement so that surrounding spaces are removed instead of
  // becoming "_".
  return Trim(ReplaceKeyCharacters(Trim(id)));
}

bool IsValidPolicyMask(std::string_view mask) {
  return ParseMask(mask).has_value();
}

// Unlike TPolicyFilter::Allows, the whole string given is matched; no folder part is cut off.
bool PolicyMaskMatches(std::string_view fileName, std::string_view mask) {
  const auto tokens = ParseMask(mask);
  if (!tokens) return false;
  std::vector<char32_t> name;
  DecodeFolded(fileName, name);
  return MatchTokens(*tokens, name);
}

bool PolicyAllowsFile(const TBackupPolicy& policy, std::string_view filePath) {
  return TPolicyFilter(policy).Allows(filePath);
}

// A malformed mask stays in its list as nothing: it matches no name.
struct TPolicyFilter::TMasks {
  std::vector<std::optional<std::vector<TMaskToken>>> Exclude;
  std::vector<std::optional<std::vector<TMaskToken>>> Include;
  bool EveryNameIncluded = false;
};

TPolicyFilter::TPolicyFilter(const TBackupPolicy& policy) : FMasks(std::make_unique<TMasks>()) {
  // The optional is kept even when empty, so a malformed mask holds its place and simply matches
  // nothing.
  for (const auto& mask : policy.ExcludePatterns) FMasks->Exclude.push_back(ParseMask(mask));
  for (const auto& mask : policy.IncludePatterns) FMasks->Include.push_back(ParseMask(mask));
  // Example: no include list gives true; an include list of [5] gives IgnoredIncludeEntries 1, so
  // false, and with no masks in Include nothing passes.
  FMasks->EveryNameIncluded = policy.IncludePatterns.empty() && policy.IgnoredIncludeEntries == 0;
}

TPolicyFilter::~TPolicyFilter() = default;

bool TPolicyFilter::Allows(std::string_view filePath) const {
  std::string_view name = filePath;
  // Only the part after the last "/" or "\" is judged, so masks never see folder names.
  if (const auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  // One decode buffer per thread, reused across calls; Allows is const and may run on several
  // threads at once.
  thread_local std::vector<char32_t> chars;
  DecodeFolded(name, chars);
  const auto matches = [&](const std::optional<std::vector<TMaskToken>>& tokens) {
    return tokens.has_value() && MatchTokens(*tokens, chars);
  };
  // Exclusion is checked first and wins over any include mask.
  for (const auto& tokens : FMasks->Exclude)
    if (matches(tokens)) return false;
  if (FMasks->EveryNameIncluded) return true;
  for (const auto& tokens : FMasks->Include)
    if (matches(tokens)) return true;
  return false;
}

bool LoadBackupPolicy(std::string_view policyId, TBackupPolicy& policy, std::string& errorText,
                      TDirectoryContext& context) {
  policy = {};
  errorText.clear();
  const std::string key = SanitizePolicyKey(policyId);
  if (key.empty()) {
    errorText = "Politika kimligi bos.";
    return false;
  }
  auto& cache = context.Cache<TPolicyCache>().FLast;
  TCachedPolicy cached;
  // Only a successful load is ever stored, so an error is never served from the cache.
  if (cache.TryGet(context.Clock(), kPolicyCacheWindow, cached) && SameText(cached.FKey, key)) {
    policy = cached.FPolicy;
    return true;
  }
  try {
    std::unique_ptr<TFirebaseManager> manager;
    if (!TFirebaseServiceAuth::GetAuthenticatedManager(manager, errorText, context)) return false;
    const std::string body = manager->Client().Get(DirectoryChildPath(kPoliciesNode, {key}));
    EnsureDirectoryAnswer(manager->Client(), body, context);
    if (IsNullAnswer(body)) {
      // Error texts quote the id as given, not the sanitized key.
      errorText = "Yedekleme politikasi Firebase'de bulunamadi: " + std::string(policyId);
      return false;
    }
    const auto node = ParseDirectoryJson(body);
    if (!node || !node->is_object()) {
      errorText = "Yedekleme politikasi verisi okunamadi: " + std::string(policyId);
      return false;
    }
    TBackupPolicy loaded;
    loaded.PolicyId = key;
    const auto name = node->find("Ad");
    loaded.Name = name == node->end() ? std::string() : Trim(JsonText(*name));
    // A policy without a usable "Ad" is named by its key.
    if (loaded.Name.empty()) loaded.Name = key;
    const auto description = node->find("Aciklama");
    if (description != node->end()) loaded.Description = JsonText(*description);
    // Exclude entries that were not taken are counted but discarded: they cannot narrow what is
    // left out.
    int ignoredExcludes = 0;
    loaded.IncludePatterns =
        ReadPatternList(*node, "DahilListesi", false, loaded.IgnoredIncludeEntries);
    loaded.ExcludePatterns = ReadPatternList(*node, "HaricListesi", true, ignoredExcludes);
    cache.Store(context.Clock(), {key, loaded});
    policy = std::move(loaded);
    return true;
  } catch (const std::exception& e) {
    policy = {};
    errorText = std::string("Yedekleme politikasi okunurken hata: ") + e.what();
    return false;
  }
}

bool LoadAccountBackupPolicy(TBackupPolicy& policy, bool& assigned, std::string& errorText,
                             TDirectoryContext& context) {
  policy = {};
  assigned = false;
  errorText.clear();
  try {
    TFirebaseManagedAccount account;
    if (!GetSignedInAccount(account, errorText, context)) return false;
    const std::string id = Trim(account.BackupPolicyId);
    // No policy id: success with assigned still false and the policy empty.
    if (id.empty()) return true;
    assigned = true;
    return LoadBackupPolicy(id, policy, errorText, context);
  } catch (const std::exception& e) {
    errorText = std::string("Yedekleme politikasi okunurken hata: ") + e.what();
    return false;
  }
}

}  // namespace brevanto
