// Feeds arbitrary clear text to the activity store's parser: it may refuse the text, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/Errors.h"
#include "foundation/uPlanActivityStore.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    (void)brevanto::ParsePlanActivitiesJson(text);
  } catch (const brevanto::EBrevantoError&) {
    // A damaged record is a documented refusal.
  }
  return 0;
}
