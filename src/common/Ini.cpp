#include "common/Ini.h"

#include <vector>

#include "common/Files.h"
#include "common/Strings.h"

namespace brevanto {
namespace {

constexpr std::string_view kProtectedValuePrefix = "dpapi:";

std::vector<std::string> SplitLines(std::string_view content) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

// Section name of a header line, or false when the line is no header.
bool TryGetSectionName(std::string_view line, std::string& name) {
  const std::string trimmed = Trim(line);
  if (trimmed.size() < 2 || trimmed.front() != '[' || trimmed.back() != ']') return false;
  name = trimmed.substr(1, trimmed.size() - 2);
  return true;
}

bool IsKeyLine(std::string_view line, std::string_view key) {
  return line.size() > key.size() && line[key.size()] == '=' && StartsText(key, line);
}

bool IsBase64Letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Base64 letters followed by one or two "=": the padded last line of a wrapped value.
bool IsPaddedBase64Line(std::string_view trimmed) {
  size_t letters = 0;
  while (letters < trimmed.size() && IsBase64Letter(trimmed[letters])) ++letters;
  const size_t padding = trimmed.size() - letters;
  return letters > 0 && (padding == 1 || padding == 2) &&
         trimmed.find_first_not_of('=', letters) == std::string_view::npos;
}

size_t Base64Length(std::string_view text) {
  size_t count = 0;
  for (const char c : text) count += c != ' ' && c != '\t';
  return count;
}

// Number of lines after the key line at `keyLine` that belong to its value.
size_t ContinuationLines(const std::vector<std::string>& lines, size_t keyLine,
                         std::string_view firstValue, TIniContinuation continuation) {
  const bool paddingMayContinue = continuation == TIniContinuation::WithBase64Padding &&
                                  firstValue.starts_with(kProtectedValuePrefix);
  size_t base64Length =
      paddingMayContinue ? Base64Length(firstValue.substr(kProtectedValuePrefix.size())) : 0;
  size_t count = 0;
  for (size_t j = keyLine + 1; j < lines.size(); ++j) {
    const std::string trimmed = Trim(lines[j]);
    std::string ignored;
    if (trimmed.empty() || TryGetSectionName(trimmed, ignored)) break;
    if (trimmed.find('=') == std::string::npos) {
      base64Length += Base64Length(trimmed);
      ++count;
      continue;
    }
    // A padded line completes the Base64 to whole groups of four and ends it: the line after it
    // is never part of the value. (An empty key line "ClientID=" after a one-line value fails the
    // count; "Enabled=" may pass it, and readers then fall back to the reading without padding.)
    if (paddingMayContinue && IsPaddedBase64Line(trimmed) &&
        (base64Length + trimmed.size()) % 4 == 0) {
      ++count;
    }
    break;
  }
  return count;
}

}  // namespace

std::string FindIniValue(std::string_view content, std::string_view section, std::string_view key,
                         TIniContinuation continuation) {
  const std::vector<std::string> lines = SplitLines(StripUtf8Bom(content));
  bool inSection = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string name;
    if (TryGetSectionName(lines[i], name)) {
      inSection = SameText(name, section);
      continue;
    }
    if (!inSection || !IsKeyLine(lines[i], key)) continue;
    std::string value = lines[i].substr(key.size() + 1);
    const size_t more = ContinuationLines(lines, i, value, continuation);
    for (size_t j = i + 1; j <= i + more; ++j) value += Trim(lines[j]);
    return value;
  }
  return {};
}

std::string ReplaceIniValue(std::string_view content, std::string_view section,
                            std::string_view key, std::string_view value) {
  const bool hadBom = content.substr(0, kUtf8Bom.size()) == kUtf8Bom;
  std::vector<std::string> lines = SplitLines(StripUtf8Bom(content));
  const std::string newLine = std::string(key) + "=" + std::string(value);

  bool inSection = false;
  bool sectionFound = false;
  size_t insertAt = lines.size();
  bool done = false;
  for (size_t i = 0; i < lines.size() && !done; ++i) {
    std::string name;
    if (TryGetSectionName(lines[i], name)) {
      if (inSection) break;  // end of the wanted section: the key was not in it
      inSection = SameText(name, section);
      if (inSection) {
        sectionFound = true;
        insertAt = i + 1;
      }
      continue;
    }
    if (!inSection) continue;
    if (!Trim(lines[i]).empty()) insertAt = i + 1;
    if (IsKeyLine(lines[i], key)) {
      const size_t more = ContinuationLines(lines, i, lines[i].substr(key.size() + 1),
                                            TIniContinuation::WithBase64Padding);
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i + 1),
                  lines.begin() + static_cast<std::ptrdiff_t>(i + 1 + more));
      lines[i] = newLine;
      done = true;
    }
  }
  if (!done) {
    if (sectionFound) {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insertAt), newLine);
    } else {
      if (!lines.empty() && !Trim(lines.back()).empty()) lines.emplace_back();
      lines.push_back("[" + std::string(section) + "]");
      lines.push_back(newLine);
    }
  }

  std::string out = hadBom ? std::string(kUtf8Bom) : std::string();
  for (const std::string& line : lines) out += line + "\r\n";
  return out;
}

}  // namespace brevanto
