#pragma once
// Backup policies of the directory ("YedeklemePolitikalari"): which files a folder plan uploads.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "directory/uDirectoryContext.h"

namespace brevanto {

inline constexpr std::string_view kPoliciesNode = "YedeklemePolitikalari";
inline constexpr std::chrono::seconds kPolicyCacheWindow{120};

struct TBackupPolicy {
  std::string PolicyId;  // the directory key, after SanitizePolicyKey
  std::string Name;
  std::string Description;
  std::vector<std::string> IncludePatterns;
  std::vector<std::string> ExcludePatterns;
  // Include entries that were not strings: no mask, but the include list was given, so a file
  // still has to match one of IncludePatterns (with none, nothing passes).
  int IgnoredIncludeEntries = 0;

  [[nodiscard]] bool HasRules() const {
    return !IncludePatterns.empty() || !ExcludePatterns.empty() || IgnoredIncludeEntries > 0;
  }
};

// Trimmed; "#", "$", ".", "/", "[", "\", "]" and white space become "_"; trimmed.
[[nodiscard]] std::string SanitizePolicyKey(std::string_view id);

// The policy at "YedeklemePolitikalari/" + key; the last one read is kept for 120 seconds.
// Never raises.
[[nodiscard]] bool LoadBackupPolicy(std::string_view policyId, TBackupPolicy& policy,
                                    std::string& errorText,
                                    TDirectoryContext& context = TDirectoryContext::Default());
// The policy of the signed-in account. True with Assigned false when the account has none.
// Never raises.
[[nodiscard]] bool LoadAccountBackupPolicy(
    TBackupPolicy& policy, bool& assigned, std::string& errorText,
    TDirectoryContext& context = TDirectoryContext::Default());

// File-name mask: "*" any run of characters, "?" exactly one, "[...]" one character of the set
// (ranges "a-z", "!" first negates); letters match regardless of case; the mask covers the whole
// name. A malformed mask (an unclosed or empty bracket set, invalid UTF-8) matches nothing.
[[nodiscard]] bool PolicyMaskMatches(std::string_view fileName, std::string_view mask);
// Whether the mask is well-formed (what PolicyMaskMatches refuses silently).
[[nodiscard]] bool IsValidPolicyMask(std::string_view mask);
// Judged on the file name alone: an exclude mask that matches leaves it out; otherwise an empty
// include list lets it through, else one include mask must match (an include list of entries that
// were no strings lets nothing through).
[[nodiscard]] bool PolicyAllowsFile(const TBackupPolicy& policy, std::string_view filePath);

// The same judgement for many files: the policy's masks are parsed once, not once per file.
class TPolicyFilter final {
 public:
  explicit TPolicyFilter(const TBackupPolicy& policy);
  ~TPolicyFilter();
  TPolicyFilter(const TPolicyFilter&) = delete;
  TPolicyFilter& operator=(const TPolicyFilter&) = delete;

  [[nodiscard]] bool Allows(std::string_view filePath) const;

 private:
  struct TMasks;
  std::unique_ptr<TMasks> FMasks;
};

}  // namespace brevanto
