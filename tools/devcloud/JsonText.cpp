#include "JsonText.h"

namespace brevanto::devcloud {

namespace {

// Printable ASCII without '"' or '\': written as it is. Anything else goes through nlohmann,
// which escapes control characters and refuses invalid UTF-8 exactly as dump() does.
bool IsPlain(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7E || c == '"' || c == '\\') return false;
  }
  return true;
}

void AppendQuoted(std::string& out, std::string_view text) {
  if (IsPlain(text)) {
    out += '"';
    out += text;
    out += '"';
  } else {
    out += nlohmann::ordered_json(std::string(text)).dump();
  }
}

}  // namespace

void TJsonTextWriter::Indent(std::size_t depth) {
  FOut += '\n';
  FOut.append(depth * 2, ' ');
}

void TJsonTextWriter::BeforeValue() {
  if (FAfterKey) {
    FAfterKey = false;
    return;
  }
  if (FOpenHasItems.empty()) return;
  if (FOpenHasItems.back()) FOut += ',';
  FOpenHasItems.back() = true;
  if (FPretty) Indent(FOpenHasItems.size());
}

void TJsonTextWriter::Open(char bracket) {
  BeforeValue();
  FOut += bracket;
  FOpenHasItems.push_back(false);
}

void TJsonTextWriter::Close(char bracket) {
  const bool hadItems = FOpenHasItems.back();
  FOpenHasItems.pop_back();
  if (FPretty && hadItems) Indent(FOpenHasItems.size());
  FOut += bracket;
}

void TJsonTextWriter::Key(std::string_view key) {
  BeforeValue();
  AppendQuoted(FOut, key);
  FOut += FPretty ? ": " : ":";
  FAfterKey = true;
}

void TJsonTextWriter::String(std::string_view text) {
  BeforeValue();
  AppendQuoted(FOut, text);
}

void TJsonTextWriter::Bool(bool value) {
  BeforeValue();
  FOut += value ? "true" : "false";
}

void TJsonTextWriter::Value(const nlohmann::ordered_json& value) {
  BeforeValue();
  if (!FPretty) {
    FOut += value.dump();
    return;
  }
  // dump(2) indents from column 0; its lines move right by our depth. A JSON text has no raw
  // line breaks inside strings, so every '\n' starts a line.
  const std::string text = value.dump(2);
  const std::string indent(FOpenHasItems.size() * 2, ' ');
  for (const char c : text) {
    FOut += c;
    if (c == '\n') FOut += indent;
  }
}

}  // namespace brevanto::devcloud
