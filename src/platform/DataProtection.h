#pragma once

// Machine-bound protection of secret bytes: what one program on this machine protects, any
// program on the same machine (the desktop user and the service account alike) can unprotect,
// and no other machine can.
//
// Windows: the data protection API with local-machine scope.
// POSIX: AES-256-GCM with a key derived (HKDF-SHA256) from a 32-byte machine secret, the
// machine id (/etc/machine-id when readable) and the entropy. The secret is created on first
// use with mode 0600 as /var/lib/brevanto/machine.key, or in the user's state folder
// (~/.local/state/brevanto/machine.key) when the machine folder cannot be written; the variable
// BREVANTO_MACHINE_KEY_FILE names a secret file that replaces both. Blob layout: version byte
// (1), 12-byte random nonce, ciphertext, 16-byte tag.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace brevanto {

// Environment variable naming the machine secret file (POSIX); tests point it into their folder.
inline constexpr const char* kMachineKeyFileVariable = "BREVANTO_MACHINE_KEY_FILE";

// Protects bytes (empty ones too). Every call gives a different blob. Raises EBrevantoError with
// the system's wording when protection is impossible; callers put their own text in front.
[[nodiscard]] std::vector<std::uint8_t> ProtectData(std::span<const std::uint8_t> plain,
                                                    std::span<const std::uint8_t> entropy = {});

// The protected bytes, or nullopt for a blob of another machine, a damaged or truncated blob,
// or the wrong entropy. Never creates the machine secret.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> UnprotectData(
    std::span<const std::uint8_t> blob, std::span<const std::uint8_t> entropy = {});

}  // namespace brevanto
