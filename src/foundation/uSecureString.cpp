/*
 * Turns secret text into a "dpapi:"-prefixed Base64 of a machine-bound blob and back, letting
 * unprefixed plain values pass through; UnprotectString is TryUnprotectString that raises on
 * false.
 */
#include "foundation/uSecureString.h"

#include <cstdint>
#include <span>

#include "common/Crypto.h"
#include "common/Errors.h"
#include "platform/DataProtection.h"

namespace brevanto {
namespace {

// A view over the text's own bytes with no copy; valid only while that text lives.
std::span<const std::uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string ProtectString(std::string_view text) {
  // Empty input stays empty, with no prefix.
  if (text.empty()) return {};
  std::vector<std::uint8_t> blob;
  try {
    blob = ProtectData(AsBytes(text));
  } catch (const std::exception& e) {
    throw EBrevantoError(std::string("Gizli bilgi sifrelenemedi: ") + e.what());
  }
  const std::string_view raw(reinterpret_cast<const char*>(blob.data()), blob.size());
  return std::string(kProtectedPrefix) + Base64Encode(raw);
}

bool TryUnprotectString(std::string_view text, std::string& plain) {
  if (text.empty()) {
    plain.clear();
    return true;
  }
  if (!IsProtectedString(text)) {
    plain = std::string(text);
    return true;
  }
  // Values wrapped over several lines or indented by hand still count.
  std::string encoded;
  for (const char c : text.substr(kProtectedPrefix.size())) {
    if (c != '\r' && c != '\n' && c != ' ' && c != '\t') encoded.push_back(c);
  }
  std::string blob;
  // A prefix followed by nothing, or by bad Base64, reads as damaged.
  if (!TryBase64Decode(encoded, blob) || blob.empty()) return false;
  const auto result = UnprotectData(AsBytes(blob));
  // Only a nullopt maps to false; EMachineKeyAccessError from UnprotectData is not caught here.
  if (!result) return false;
  plain.assign(reinterpret_cast<const char*>(result->data()), result->size());
  return true;
}

std::string UnprotectString(std::string_view text) {
  std::string plain;
  if (!TryUnprotectString(text, plain))
    throw EBrevantoError("Gizli bilgi okunamadi: Veri gecersiz");
  return plain;
}

bool IsProtectedString(std::string_view text) {
  return text.starts_with(kProtectedPrefix);
}

}  // namespace brevanto
