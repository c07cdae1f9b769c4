/*
 * Keeps a store file protected on disk and reads stored JSON objects by text. ReadProtectedStore
 * strips a BOM, rewrites a plain file in protected form, and moves a file that cannot be
 * unprotected aside. TStoredObjectReader first turns each member into text, and Boolean, Integer
 * and DateTime then parse that text.
 */
#include "foundation/StoreFile.h"

#include "common/Files.h"
#include "common/Strings.h"
#include "foundation/uSecureString.h"

namespace brevanto {

bool ReadProtectedStore(const std::filesystem::path& file, std::string& clearText) {
  clearText.clear();
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return false;
  const std::string text(StripUtf8Bom(ReadFileBytes(file)));
  if (!text.empty() && !IsProtectedString(text)) WriteProtectedStore(file, text);
  if (!TryUnprotectString(text, clearText)) {
    std::filesystem::path corrupt = file;
    corrupt += ".corrupt";
    // An older ".corrupt" file is removed first so the rename can take its name. Errors of both
    // steps are swallowed through ec.
    std::filesystem::remove(corrupt, ec);
    std::filesystem::rename(file, corrupt, ec);
    clearText.clear();
    return false;
  }
  return true;
}

void WriteProtectedStore(const std::filesystem::path& file, std::string_view clearText) {
  WriteUtf8FileAtomic(file, ProtectString(clearText));
}

std::string TStoredObjectReader::Text(const char* key) const {
  const auto it = FObject.find(key);
  return it == FObject.end() ? std::string() : JsonText(*it);
}

bool TStoredObjectReader::Boolean(const char* key) const {
  return SameText(Text(key), "true");
}

int TStoredObjectReader::Integer(const char* key, int fallback) const {
  int value = 0;
  return TryParseInt(Text(key), value) ? value : fallback;
}

TDateTime TStoredObjectReader::DateTime(const char* key) const {
  TDateTime value = 0;
  return TryParsePlanDateTime(Text(key), value) ? value : 0;
}

}  // namespace brevanto
