/*
 * Strips a leading UTF-8 byte-order mark, and turns paths into UTF-8 text and back by copying the
 * bytes of their u8string form.
 */
#include "common/Files.h"

namespace brevanto {

std::string_view StripUtf8Bom(std::string_view text) {
  return text.substr(0, kUtf8Bom.size()) == kUtf8Bom ? text.substr(kUtf8Bom.size()) : text;
}

std::string PathToUtf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::filesystem::path Utf8ToPath(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace brevanto
