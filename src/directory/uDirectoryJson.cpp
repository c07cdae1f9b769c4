/*
 * Turns directory answers into JSON values with a SAX handler that builds the tree itself, and
 * rewrites text into usable directory keys. ParseDirectoryJson strips a UTF-8 byte-order mark,
 * feeds the body to nlohmann's SAX parser with a TDomBuilder, and hands back the builder's root.
 * Any refused event or thrown exception becomes nullopt. TDomBuilder keeps a stack of pointers to
 * the open containers and a pointer to the member last named by a key, so each value event lands
 * in the right place. ReplaceKeyCharacters walks UTF-8 code points and maps forbidden ASCII and
 * white-space characters to underscores.
 */
#include "directory/uDirectoryJson.h"

#include <string>
#include <vector>

#include "common/Files.h"
#include "common/Strings.h"

namespace brevanto {
namespace {

class TDomBuilder final : public nlohmann::json_sax<TJson> {
 public:
  bool null() override { return Put(TJson()); }
  bool boolean(bool value) override { return Put(TJson(value)); }
  bool number_integer(number_integer_t value) override { return Put(TJson(value)); }
  bool number_unsigned(number_unsigned_t value) override { return Put(TJson(value)); }
  bool number_float(number_float_t value, const string_t&) override { return Put(TJson(value)); }
  bool string(string_t& value) override { return Put(TJson(std::move(value))); }
  // Binary values have no JSON text form; returning false would stop the parse, and the caller
  // would get nullopt.
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return Open(TJson::object()); }
  bool key(string_t& name) override {
    // The members live in a vector underneath; appending directly skips the linear search the
    // ordered map would make for every new name.
    auto& members = static_cast<std::vector<std::pair<const std::string, TJson>>&>(
        FStack.back()->get_ref<TJson::object_t&>());
    // The member starts as null, and FPending points at its value for the next value or container
    // event to fill through Slot. Only the innermost open container ever grows, so the pointers
    // held lower in FStack stay valid while they are used.
    members.emplace_back(std::move(name), TJson());
    FPending = &members.back().second;
    return true;
  }
  bool end_object() override {
    // Each end event matches a start event that pushed a pointer, so the stack is not empty here.
    FStack.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return Open(TJson::array()); }
  bool end_array() override {
    FStack.pop_back();
    return true;
  }
  // Returning false makes sax_parse return false rather than continue, which ParseDirectoryJson
  // maps to nullopt.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  // Receives the top-level value; ParseDirectoryJson moves it out after a successful parse.
  TJson FRoot;

 private:
  // Where the next value goes: the root, the end of the open array, or the member just named.
  TJson* Slot() {
    // Before any container opens, the value is the whole document.
    if (FStack.empty()) return &FRoot;
    TJson* top = FStack.back();
    // Array elements are appended as null and then filled in place; object members were already
    // appended by key, so only FPending is left.
    if (top->is_array()) {
      top->push_back(TJson());
      return &top->back();
    }
    // FPending is null only if no key has been seen yet; Put and Open then refuse the value.
    return FPending;
  }
  bool Put(TJson value) {
    TJson* slot = Slot();
    if (slot == nullptr) return false;
    *slot = std::move(value);
    return true;
  }
  bool Open(TJson container) {
    // The depth test comes before the container exists: once FStack holds kMaxJsonDepth pointers,
    // the next start event fails the whole parse.
    if (static_cast<int>(FStack.size()) >= kMaxJsonDepth) return false;
    TJson* slot = Slot();
    if (slot == nullptr) return false;
    *slot = std::move(container);
    // The slot's address stays on the stack, so later values go inside this container until its
    // end event pops it.
    FStack.push_back(slot);
    return true;
  }

  std::vector<TJson*> FStack;
  TJson* FPending = nullptr;
};

// ASCII TAB through CR, space, and the listed Unicode space and separator code points.
bool IsWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string ReplaceKeyCharacters(std::string_view text) {
  constexpr std::string_view kForbidden = "#$./[\\]";
  std::string out;
  out.reserve(text.size());
  size_t index = 0;
  while (index < text.size()) {
    const size_t start = index;
    // NextUtf8CodePoint moves index past one code point. A value of kInvalidCodePoint is not
    // tested as white space, and its bytes are copied as they stand unless they match a forbidden
    // character.
    const char32_t c = NextUtf8CodePoint(text, index);
    if (c < 0x80 && kForbidden.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back('_');
    } else if (c != kInvalidCodePoint && IsWhiteSpace(c)) {
      out.push_back('_');
    } else {
      // The original bytes are copied, which keeps multibyte sequences intact; for example "a.b c"
      // becomes "a_b_c".
      out.append(text.substr(start, index - start));
    }
  }
  return out;
}

std::optional<TJson> ParseDirectoryJson(std::string_view text) {
  const std::string_view body = StripUtf8Bom(text);
  TDomBuilder builder;
  try {
    // sax_parse returns false when the text is malformed or a builder event refuses, for example
    // when nesting is too deep.
    if (!TJson::sax_parse(body.begin(), body.end(), &builder)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return std::move(builder.FRoot);
}

bool IsNullAnswer(std::string_view body) {
  // The comparison comes after trimming and ignores case, so "  NULL\n" counts as no data.
  const std::string trimmed = Trim(body);
  return trimmed.empty() || SameText(trimmed, "null");
}

}  // namespace brevanto
