/*
 * Reads and writes single key=value entries in sectioned INI text. A value may go on over later
 * lines that hold no '=' and are no section header. WriteIniValue edits the line list and writes
 * it back in one step with CRLF endings, keeping a leading byte-order mark.
 */
#include "common/Ini.h"

#include <vector>

#include "common/Errors.h"
#include "common/Files.h"
#include "common/Strings.h"

namespace brevanto {
namespace {

// Splits on LF and drops one trailing CR; a final line break adds no empty line, so "a\r\nb\n"
// gives "a" and "b".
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
  // The key must be followed directly by '=', so "key = v" with a space does not match, and
  // neither does "keyx=v".
  return line.size() > key.size() && line[key.size()] == '=' && StartsText(key, line);
}

// For example, after "Path=C:\a" a line "  \b" continues it, while "x=1", "[S]" or an empty line
// ends the value.
bool IsContinuation(std::string_view line) {
  const std::string trimmed = Trim(line);
  std::string ignored;
  return !trimmed.empty() && !TryGetSectionName(trimmed, ignored) &&
         trimmed.find('=') == std::string::npos;
}

// The bytes as they are: FindIniValue drops the byte-order mark. Dropping it here as well would
// read a file that starts with two marks differently from the writer, which would then add a
// second section that the reader never reaches.
std::string LoadText(const std::filesystem::path& file) {
  std::error_code ec;
  // A missing file reads as empty, and so does one that cannot be read.
  if (!std::filesystem::exists(file, ec)) return {};
  try {
    return ReadFileBytes(file);
  } catch (const EFileStreamError&) {
    return {};
  }
}

}  // namespace

std::string FindIniValue(std::string_view content, std::string_view section, std::string_view key) {
  const std::vector<std::string> lines = SplitLines(StripUtf8Bom(content));
  bool inSection = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string name;
    if (TryGetSectionName(lines[i], name)) {
      inSection = SameText(name, section);
      continue;
    }
    if (!inSection || !IsKeyLine(lines[i], key)) continue;
    // The first line of the value is kept as written, spaces included; only continuation lines are
    // trimmed.
    std::string value = lines[i].substr(key.size() + 1);
    for (size_t j = i + 1; j < lines.size() && IsContinuation(lines[j]); ++j) {
      // Continuation lines are joined with nothing between them.
      value += Trim(lines[j]);
    }
    return value;
  }
  return {};
}

std::string ReadIniValue(const std::filesystem::path& file, std::string_view section,
                         std::string_view key) {
  return FindIniValue(LoadText(file), section, key);
}

void WriteIniValue(const std::filesystem::path& file, std::string_view section,
                   std::string_view key, std::string_view value) {
  std::string original;
  std::error_code ec;
  // Unlike reading, an existing file that cannot be read raises here, so it is never replaced by a
  // new file.
  if (std::filesystem::exists(file, ec)) original = ReadFileBytes(file);
  const bool hadBom = original.substr(0, kUtf8Bom.size()) == kUtf8Bom;
  std::vector<std::string> lines = SplitLines(StripUtf8Bom(original));
  const std::string newLine = std::string(key) + "=" + std::string(value);

  bool inSection = false;
  bool sectionFound = false;
  size_t insertAt = lines.size();
  bool done = false;
  for (size_t i = 0; i < lines.size() && !done; ++i) {
    std::string name;
    if (TryGetSectionName(lines[i], name)) {
      // The first matching section ends the search, so a later section with the same name is never
      // edited.
      if (inSection) break;  // end of the wanted section: the key was not in it
      inSection = SameText(name, section);
      if (inSection) {
        sectionFound = true;
        insertAt = i + 1;
      }
      continue;
    }
    if (!inSection) continue;
    // insertAt follows the last non-blank line, so a new key goes in before the blank lines that
    // separate sections.
    if (!Trim(lines[i]).empty()) insertAt = i + 1;
    if (IsKeyLine(lines[i], key)) {
      size_t end = i + 1;
      while (end < lines.size() && IsContinuation(lines[end])) ++end;
      // Removes the old value's continuation lines before the key line is replaced.
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i + 1),
                  lines.begin() + static_cast<std::ptrdiff_t>(end));
      lines[i] = newLine;
      done = true;
    }
  }
  if (!done) {
    if (sectionFound) {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insertAt), newLine);
    } else {
      // A blank line separates the new section from the text above it.
      if (!lines.empty() && !Trim(lines.back()).empty()) lines.emplace_back();
      lines.push_back("[" + std::string(section) + "]");
      lines.push_back(newLine);
    }
  }

  std::string out = hadBom ? std::string(kUtf8Bom) : std::string();
  // Every line gets CRLF, whatever line endings the file used before.
  for (const std::string& line : lines) out += line + "\r\n";
  WriteFileAtomic(file, out);
}

}  // namespace brevanto
