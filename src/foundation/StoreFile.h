#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/DateTime.h"
#include "common/Json.h"

namespace brevanto {

// Clear text of a store file kept protected as one value ("backupplans.json",
// "planactivity.json"). False with an empty text when the file is missing, or when it cannot be
// unprotected: then it is moved aside to its name + ".corrupt" (an older such file is replaced).
// A plain file of an earlier release is rewritten protected at once. Read errors raise.
[[nodiscard]] bool ReadProtectedStore(const std::filesystem::path& file, std::string& clearText);

// Protects the clear text as one value and replaces the file atomically (UTF-8 with BOM).
void WriteProtectedStore(const std::filesystem::path& file, std::string_view clearText);

// Reads members of a stored object the way earlier releases wrote them: every value by its text.
class TStoredObjectReader final {
 public:
  explicit TStoredObjectReader(const TJson& object) : FObject(object) {}

  [[nodiscard]] bool Has(const char* key) const { return FObject.contains(key); }
  [[nodiscard]] std::string Text(const char* key) const;
  // True exactly when the text is "true" in any letter case.
  [[nodiscard]] bool Boolean(const char* key) const;
  // The decimal value, or the fallback when missing or not a whole number.
  [[nodiscard]] int Integer(const char* key, int fallback) const;
  // Fixed form, then regional; 0 when missing or unreadable.
  [[nodiscard]] TDateTime DateTime(const char* key) const;

 private:
  const TJson& FObject;
};

}  // namespace brevanto
