// Feeds arbitrary bytes to the reading of the outside scripts' result files: the stored-JSON
// reader (byte-order mark skipped) and the value access through JsonText. A result may be
// refused, never crash; what was read writes in the stored form and reads back to the same
// stored text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/Json.h"

namespace {

using namespace brevanto;

void Visit(const TJson& value, int depth) {
  (void)JsonText(value);
  if (depth > kMaxJsonDepth + 1) std::abort();  // the reader refuses deeper nesting
  if (value.is_object()) {
    for (const auto& [name, member] : value.items()) {
      (void)name;
      Visit(member, depth + 1);
    }
  } else if (value.is_array()) {
    for (const auto& element : value) Visit(element, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = TryParseJson(text);
  if (!parsed) return 0;
  Visit(*parsed, 0);
  if (parsed->is_object()) {
    // How a result is read: named members of one object, each through JsonText.
    for (const char* name : {"success", "message", "backupFilePath", "databases", "tdeThumbprint",
                             "bakTdeThumbprint", "consistent", "gbakVersion"}) {
      const auto it = parsed->find(name);
      if (it != parsed->end()) (void)JsonText(*it);
    }
  }
  // Non-finite numbers have no JSON form and come back as null; the stored text is stable from
  // the first writing on.
  const std::string stored = WriteStoredJson(*parsed);
  const auto reread = TryParseJson(stored);
  if (!reread || WriteStoredJson(*reread) != stored) std::abort();
  return 0;
}
