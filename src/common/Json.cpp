/*
 * Writes TJson values in the stored compact form and reads JSON text with a nesting limit.
 * AppendValue walks a value recursively and sends every object key and string through
 * AppendString, which decodes UTF-8 with NextUtf8CodePoint and escapes everything outside 32..127
 * as UTF-16 units. TryParseJson strips a byte-order mark, then parses with a callback that aborts
 * through TDepthExceeded. JsonText flattens scalars to plain text.
 */
#include "common/Json.h"

#include <cstdint>
#include <cstdio>

#include "common/Files.h"
#include "common/Strings.h"

namespace brevanto {
namespace {

// Thrown from the parse callback to abandon parsing; TryParseJson catches it and gives nullopt.
struct TDepthExceeded {};

void AppendEscapedUnit(std::string& out, unsigned int unit) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\u%04x", unit);
  out.append(buffer);
}

void AppendString(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    char32_t code = NextUtf8CodePoint(text, i);
    // NextUtf8CodePoint moves one byte on a malformed sequence, so every bad byte becomes its own
    // U+FFFD.
    if (code == kInvalidCodePoint) code = 0xFFFD;
    if (code == '"') {
      out.append("\\\"");
    } else if (code == '\\') {
      out.append("\\\\");
    } else if (code >= 32 && code <= 127) {
      out.push_back(static_cast<char>(code));
    } else if (code > 0xFFFF) {
      // Worked case: U+1F600 gives v = 0xF600, high unit 0xD800 + 0x3D = 0xD83D, low unit 0xDC00 +
      // 0x200 = 0xDE00.
      const char32_t v = code - 0x10000;
      AppendEscapedUnit(out, static_cast<unsigned int>(0xD800 + (v >> 10)));
      AppendEscapedUnit(out, static_cast<unsigned int>(0xDC00 + (v & 0x3FF)));
    } else {
      AppendEscapedUnit(out, static_cast<unsigned int>(code));
    }
  }
  out.push_back('"');
}

void AppendValue(std::string& out, const TJson& value) {
  switch (value.type()) {
    case TJson::value_t::object: {
      out.push_back('{');
      bool first = true;
      // ordered_json yields members in insertion order, so keys are written in the order they were
      // stored.
      for (const auto& [key, member] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        AppendString(out, key);
        out.push_back(':');
        AppendValue(out, member);
      }
      out.push_back('}');
      break;
    }
    case TJson::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        AppendValue(out, element);
      }
      out.push_back(']');
      break;
    }
    case TJson::value_t::string:
      AppendString(out, value.get_ref<const std::string&>());
      break;
    default:
      // Numbers, booleans and null have no characters to escape.
      out.append(value.dump());
      break;
  }
}

}  // namespace

std::string WriteStoredJson(const TJson& value) {
  std::string out;
  AppendValue(out, value);
  return out;
}

std::optional<TJson> TryParseJson(std::string_view text) {
  const std::string_view body = StripUtf8Bom(text);
  try {
    TJson parsed = TJson::parse(
        body.begin(), body.end(),
        [](int depth, TJson::parse_event_t event, TJson&) {
          // Only the start of an object or array is checked, so the text is refused as soon as a
          // container opens past kMaxJsonDepth.
          if (depth > kMaxJsonDepth && (event == TJson::parse_event_t::object_start ||
                                        event == TJson::parse_event_t::array_start)) {
            throw TDepthExceeded{};
          }
          return true;
        },
        /*allow_exceptions=*/false);
    // With exceptions off, a syntax error yields a discarded value instead of throwing; the
    // std::exception handler below turns any other library exception into nullopt too.
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
  } catch (const TDepthExceeded&) {
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string JsonText(const TJson& value) {
  switch (value.type()) {
    case TJson::value_t::string:
      // A copy of the string's content, without quotes or escapes.
      return value.get_ref<const std::string&>();
    case TJson::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case TJson::value_t::number_integer:
    case TJson::value_t::number_unsigned:
    case TJson::value_t::number_float:
      return value.dump();
    default:
      return {};
  }
}

}  // namespace brevanto
