#pragma once

#include <string>
#include <string_view>

namespace brevanto {

// Prefix of a protected value; anything else is a plain value of an earlier release.
inline constexpr std::string_view kProtectedPrefix = "dpapi:";

// "dpapi:" + Base64 of the machine-bound protection of the UTF-8 text; empty stays empty.
// Raises EBrevantoError "Gizli bilgi sifrelenemedi: ..." when the protection itself fails.
[[nodiscard]] std::string ProtectString(std::string_view text);

// Plain text passes through; a protected value from another machine or damaged gives false.
// Raises EMachineKeyAccessError (platform/DataProtection.h) when this machine's secret exists
// but this account may not read it: the value may be perfectly good, so no caller may treat it
// as damaged (and move a store aside).
[[nodiscard]] bool TryUnprotectString(std::string_view text, std::string& plain);

// As TryUnprotectString; raises EBrevantoError "Gizli bilgi okunamadi: Veri gecersiz" on false.
[[nodiscard]] std::string UnprotectString(std::string_view text);

// Case-sensitive test for the "dpapi:" prefix.
[[nodiscard]] bool IsProtectedString(std::string_view text);

}  // namespace brevanto
