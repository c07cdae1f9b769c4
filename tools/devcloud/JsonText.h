#pragma once

// JSON written straight into a string, byte for byte as nlohmann's dump() writes it (compact,
// or pretty with two-space indents), so a large answer need not be built as a tree first.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace brevanto::devcloud {

class TJsonTextWriter final {
 public:
  // `pretty`: as dump(2), else as dump().
  TJsonTextWriter(std::string& out, bool pretty) : FOut(out), FPretty(pretty) {}

  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  // The member name; the value follows.
  void Key(std::string_view key);
  void String(std::string_view text);
  void Bool(bool value);
  // Any other value, dumped by nlohmann at the current depth.
  void Value(const nlohmann::ordered_json& value);

 private:
  std::string& FOut;
  const bool FPretty;
  std::vector<bool> FOpenHasItems;  // per open container: has it an element yet
  bool FAfterKey = false;

  void Open(char bracket);
  void Close(char bracket);
  // Separator and indent before an element (not before a member's value).
  void BeforeValue();
  void Indent(std::size_t depth);
};

}  // namespace brevanto::devcloud
