#pragma once

// Machine-bound protection of secret bytes: what one program on this machine protects, any
// program on the same machine (the desktop user and the service account alike) can unprotect,
// and no other machine can.
//
// Windows: the data protection API with local-machine scope.
// POSIX: AES-256-GCM with a key derived (HKDF-SHA256) from a 32-byte machine secret, the
// machine id (/etc/machine-id when readable) and the entropy. The secret is
// /var/lib/brevanto/machine.key, which the install step creates 0640 root:brevanto so that the
// service (root) and the desktop program of every member of the group "brevanto" share it. When
// it is missing it is created on first use: 0600, or 0640 when its folder is setgid (the group
// passes on). Only when the machine folder does not exist at all (no install step ran; a
// program run from a build tree) does the user's state folder serve instead
// (~/.local/state/brevanto/machine.key). The
// variable BREVANTO_MACHINE_KEY_FILE names a secret file that replaces both. A secret that exists
// but this account may not read raises EMachineKeyAccessError naming the group; it is never a
// reason to use or create another one. Blob layout: version byte (1), 12-byte random nonce,
// ciphertext, 16-byte tag.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/Errors.h"

namespace brevanto {

// The machine secret exists but this account may not read it. The message (Turkish) names the
// file and the group the account must join.
class EMachineKeyAccessError final : public EBrevantoError {
 public:
  explicit EMachineKeyAccessError(const std::string& message) : EBrevantoError(message) {}
  [[nodiscard]] const char* ClassName() const noexcept override { return "EMachineKeyAccessError"; }
};

// Environment variable naming the machine secret file (POSIX); tests point it into their folder.
inline constexpr const char* kMachineKeyFileVariable = "BREVANTO_MACHINE_KEY_FILE";

// Protects bytes (empty ones too). Every call gives a different blob. Raises EBrevantoError with
// the system's wording when protection is impossible (EMachineKeyAccessError when the secret
// may not be read); callers put their own text in front.
[[nodiscard]] std::vector<std::uint8_t> ProtectData(std::span<const std::uint8_t> plain,
                                                    std::span<const std::uint8_t> entropy = {});

// The protected bytes, or nullopt for a blob of another machine, a damaged or truncated blob,
// or the wrong entropy. Never creates the machine secret. Raises EMachineKeyAccessError when no
// readable secret opens the blob and a secret exists that this account may not read.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> UnprotectData(
    std::span<const std::uint8_t> blob, std::span<const std::uint8_t> entropy = {});

}  // namespace brevanto
