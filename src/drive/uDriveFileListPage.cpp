// A page of a Drive file listing read straight into records: building a document tree of a
// thousand entries and reading it back costs several times more than the records themselves,
// and an unchanged folder run reads little else.
//
// The outcome is that of parsing the page into a document and reading each entry with
// FileInfoFromJson: the same fields, texts of numbers and booleans, the last of repeated keys,
// and the same pages refused.

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/Files.h"
#include "common/Json.h"
#include "common/Strings.h"
#include "drive/uGoogleDriveInternal.h"

namespace brevanto::drive_internal {
namespace {

class TFileListReader final {
 public:
  explicit TFileListReader(TFileListPage& page) : FPage(page) {}

  [[nodiscard]] bool Valid() const {
    return FTopIsObject && !FHasError && !FFilesNotArray;
  }

  // The value handlers; each scalar arrives as the text JsonText would give it.
  bool null() { return Scalar(std::string()); }
  bool boolean(bool value) { return Scalar(value ? "true" : "false"); }
  bool number_integer(TJson::number_integer_t value) { return Scalar(std::to_string(value)); }
  bool number_unsigned(TJson::number_unsigned_t value) { return Scalar(std::to_string(value)); }
  bool number_float(TJson::number_float_t value, const std::string& /*lexeme*/) {
    return Scalar(TJson(value).dump());
  }
  bool string(std::string& value) { return Scalar(std::move(value)); }
  bool binary(TJson::binary_t& /*value*/) { return Scalar(std::string()); }
  bool start_object(std::size_t /*elements*/) { return Open(true); }
  bool end_object() { return Close(); }
  bool start_array(std::size_t /*elements*/) { return Open(false); }
  bool end_array() { return Close(); }
  bool key(std::string& name) {
    FKey = std::move(name);
    return true;
  }
  template <typename TException>
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const TException& /*error*/) {
    return false;
  }

 private:
  enum class TFrame { Top, Files, Entry, Parents, Skip };

  TFileListEntry& Current() { return FPage.Files.back(); }

  // A text field of an entry: JsonText of an object or array is empty.
  void SetField(std::string text) {
    TDriveFileInfo& info = Current().Info;
    if (FKey == "id") {
      info.FileID = std::move(text);
    } else if (FKey == "name") {
      info.Name = std::move(text);
    } else if (FKey == "mimeType") {
      info.MimeType = std::move(text);
    } else if (FKey == "md5Checksum") {
      info.MD5 = std::move(text);
    } else if (FKey == "size") {
      long long number = 0;
      info.Size = TryParseInt64(text, number) ? number : 0;
    } else if (FKey == "modifiedTime") {
      info.ModifiedTime = ParseDriveTime(text);
    } else if (FKey == "parents") {
      // Not an array: as if there were none.
      Current().HasParents = false;
      Current().Parents.clear();
    }
  }

  void SetTopLevel(std::string text, bool isArray) {
    if (FKey == "error") {
      FHasError = true;
    } else if (FKey == "files") {
      // The last "files" counts, as in a document.
      FPage.Files.clear();
      FFilesNotArray = !isArray;
    } else if (FKey == "nextPageToken") {
      FPage.NextPageToken = std::move(text);
    }
  }

  bool Scalar(std::string text) {
    if (FStack.empty()) return true;  // a page that is no object: refused by Valid
    switch (FStack.back()) {
      case TFrame::Top:
        SetTopLevel(std::move(text), false);
        break;
      case TFrame::Files:
        FPage.Files.emplace_back();  // an entry that is no object has no fields
        break;
      case TFrame::Entry:
        SetField(std::move(text));
        break;
      case TFrame::Parents:
        Current().Parents.push_back(std::move(text));
        break;
      case TFrame::Skip:
        break;
    }
    return true;
  }

  bool Open(bool isObject) {
    // Nesting past the limit refuses the page, as the document parser does.
    if (FStack.size() > static_cast<std::size_t>(kMaxJsonDepth)) return false;
    if (FStack.empty()) {
      FTopIsObject = isObject;
      FStack.push_back(isObject ? TFrame::Top : TFrame::Skip);
      return true;
    }
    TFrame next = TFrame::Skip;
    switch (FStack.back()) {
      case TFrame::Top:
        SetTopLevel(std::string(), !isObject);
        if (FKey == "files" && !isObject) next = TFrame::Files;
        break;
      case TFrame::Files:
        FPage.Files.emplace_back();
        if (isObject) next = TFrame::Entry;
        break;
      case TFrame::Entry:
        if (FKey == "parents" && !isObject) {
          Current().HasParents = true;
          Current().Parents.clear();
          next = TFrame::Parents;
        } else {
          SetField(std::string());
        }
        break;
      case TFrame::Parents:
        Current().Parents.emplace_back();
        break;
      case TFrame::Skip:
        break;
    }
    FStack.push_back(next);
    return true;
  }

  bool Close() {
    FStack.pop_back();
    return true;
  }

  TFileListPage& FPage;
  std::vector<TFrame> FStack;
  std::string FKey;
  bool FTopIsObject = false;
  bool FHasError = false;
  bool FFilesNotArray = false;
};

}  // namespace

bool ParseFileListPage(std::string_view body, TFileListPage& page) {
  page = TFileListPage{};
  const std::string_view text = StripUtf8Bom(body);
  TFileListReader reader(page);
  bool parsed = false;
  try {
    parsed = TJson::sax_parse(text.begin(), text.end(), &reader);
  } catch (const std::exception&) {
    parsed = false;
  }
  if (parsed && reader.Valid()) return true;
  page = TFileListPage{};
  return false;
}

}  // namespace brevanto::drive_internal
