#pragma once

#include <stdexcept>
#include <string>

namespace brevanto {

// The common exception of the system: its message is the Turkish text the user sees.
class EBrevantoError : public std::runtime_error {
 public:
  explicit EBrevantoError(const std::string& message) : std::runtime_error(message) {}
  // Name written by LogException between the context and the message.
  [[nodiscard]] virtual const char* ClassName() const noexcept { return "EBrevantoError"; }
};

// A file could not be opened, read or written; IsFileLockError looks for this one.
class EFileStreamError final : public EBrevantoError {
 public:
  explicit EFileStreamError(const std::string& message) : EBrevantoError(message) {}
  [[nodiscard]] const char* ClassName() const noexcept override { return "EFileStreamError"; }
};

// Transport-level HTTP failure (no answer, time-out, TLS, connection dropped).
class EHttpError final : public EBrevantoError {
 public:
  explicit EHttpError(const std::string& message) : EBrevantoError(message) {}
  [[nodiscard]] const char* ClassName() const noexcept override { return "EHttpError"; }
};

// Class name of any exception for the log: ours report their own, others a generic one.
[[nodiscard]] inline const char* ExceptionClassName(const std::exception& e) noexcept {
  if (const auto* own = dynamic_cast<const EBrevantoError*>(&e)) return own->ClassName();
  return "Exception";
}

}  // namespace brevanto
