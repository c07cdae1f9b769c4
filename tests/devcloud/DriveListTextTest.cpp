// A listing page written straight to text against the same page built as JSON, masked and
// dumped: the two must agree byte for byte, compact and pretty, for every kind of mask.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devcloud/Drive.h"
#include "devcloud/JsonText.h"
#include "devcloud/State.h"

namespace brevanto::devcloud {
namespace {

// The tests check that FileListTextLocked, which writes a file-list page straight to text, gives
// exactly the bytes you get by building the same page as an ordered_json tree, applying the parsed
// TFieldMask and dumping it. The fixture builds a small drive whose records need escaping, hold
// non-ASCII names, carry properties and have large, small or empty content. The main test runs
// every mask with compact and pretty output, with and without a page token, and with the full or
// an empty file list. Two further tests check that both paths throw the same type_error on a bad
// name, and that TJsonTextWriter matches dump for nested containers.
constexpr const char* kOwner = "owner@devcloud.test";

// What SendMasked and SendJson answer for the page built as one JSON tree.
std::string GeneralAnswer(const TCloudState& state, const std::vector<const TFileRec*>& files,
                          const std::optional<std::string>& token, const std::string& fields,
                          bool pretty) {
  // ordered_json keeps keys in insertion order, so the reference page has kind, nextPageToken,
  // incompleteSearch, files in that order; plain nlohmann::json would sort the keys instead.
  nlohmann::ordered_json list;
  list["kind"] = "drive#fileList";
  // The nextPageToken key exists only when a token is passed, so both token cases change the shape
  // of the page.
  if (token) list["nextPageToken"] = *token;
  list["incompleteSearch"] = false;
  list["files"] = nlohmann::ordered_json::array();
  for (const TFileRec* file : files) list["files"].push_back(FileResourceLocked(state, *file));
  const auto mask = TFieldMask::Parse(fields, TDriveSchema::FileList);
  // An empty mask, which the "" case produces, skips Apply and returns the whole list.
  const auto masked = mask.Empty() ? list : mask.Apply(list);
  // Pretty output uses a two-space indent plus a trailing newline, and compact output has no
  // newline, so the direct writer must reproduce both exactly.
  return pretty ? masked.dump(2) + "\n" : masked.dump();
}

class DriveListTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string root = FState.EnsureUserLocked(kOwner).FRootId;
    // The embedded double quotes force string escaping in the name.
    TFileRec& folder = FState.CreateFileLocked(kOwner, "Yedek \"2024\"", kFolderMime, root);
    folder.FTrashed = true;  // its children are trashed through it
    folder.FTrashedMs = 1714558830123;
    TFileRec& plain = FState.CreateFileLocked(kOwner, "db.tar.gz", "application/gzip", root);
    FState.AddRevisionFromBytesLocked(plain, "hello", "application/gzip");
    plain.FProperties = {{"a", "1"}, {"b", "two"}};
    plain.FAppProperties = {{"brevanto", "yes"}};
    // A newline, a tab and a backslash each need their own escape sequence.
    plain.FDescription = "line one\nline two\t\\ tab";
    // This file sits inside the trashed folder and has a UTF-8 name that must pass through
    // unescaped.
    TFileRec& odd = FState.CreateFileLocked(kOwner, "çalışma ğüş.txt", "text/plain", folder.FId);
    FState.AddRevisionFromBytesLocked(odd, std::string(3000, 'x'), "text/plain");
    odd.FStarred = true;
    odd.FOriginalFilename = "C:\\yedek\\\x01ctl";
    TFileRec& noDot = FState.CreateFileLocked(kOwner, "README", "text/plain", root);
    // Empty content gives a zero-size revision.
    FState.AddRevisionFromBytesLocked(noDot, "", "text/plain");
    // Only records with at least one parent are kept, in the iteration order of FState.FFiles, and
    // both answers use that same order.
    for (const auto& [id, file] : FState.FFiles)
      if (!file.FParents.empty()) FFiles.push_back(&file);
  }

  TClock FClock;
  // FClock is declared before FState, so it is constructed first and can be handed to the state.
  TCloudState FState{TDevCloudOptions{}, FClock};
  std::vector<const TFileRec*> FFiles;
};

TEST_F(DriveListTextTest, DirectTextEqualsTheMaskedTreeForEveryMask) {
  const std::vector<std::string> masks = {
      "",  // no mask: everything
      "kind,nextPageToken,incompleteSearch,files(kind,id,name,mimeType)",
      "nextPageToken,files(id,name,size,md5Checksum,mimeType,modifiedTime,parents)",
      "*",
      "files",
      "files(*)",
      "files/id,files/name",
      "*,files(id)",
      "nextPageToken",
      "kind,incompleteSearch",
      "files(id,owners(emailAddress,displayName),lastModifyingUser/me)",
      "files(owners,lastModifyingUser,spaces,parents(id))",
      "files(properties/a,appProperties)",
      "files(properties(nosuch),appProperties/brevanto)",
      "files(id,trashed,explicitlyTrashed,trashedTime,starred,description)",
      "files(originalFilename,fileExtension,fullFileExtension,quotaBytesUsed,headRevisionId)",
      "files(version,webViewLink,viewedByMe,createdTime,modifiedByMeTime,modifiedByMe,shared)",
      "files(*,owners(emailAddress))",
      " files ( id , name ) , nextPageToken ",
  };
  const std::vector<std::optional<std::string>> tokens = {std::nullopt, "tok-1"};
  for (const auto& fields : masks) {
    // The mask is parsed once per fields string for the direct writer, while GeneralAnswer parses
    // the same string again on its own.
    const auto mask = TFieldMask::Parse(fields, TDriveSchema::FileList);
    for (const bool pretty : {false, true}) {
      for (const auto& token : tokens) {
        // The empty case checks that an empty "files" array is written the same way on both paths.
        for (const bool empty : {false, true}) {
          const std::vector<const TFileRec*> files =
              empty ? std::vector<const TFileRec*>() : FFiles;
          const std::string expected = GeneralAnswer(FState, files, token, fields, pretty);
          EXPECT_EQ(FileListTextLocked(FState, files, token, mask, pretty), expected)
              << "fields '" << fields << "' pretty " << pretty << " token " << token.has_value()
              << " empty " << empty;
        }
      }
    }
  }
}

TEST_F(DriveListTextTest, InvalidUtf8IsRefusedLikeTheTreeDump) {
  // dump throws type_error on a string that is not valid UTF-8, and the direct writer is expected
  // to throw the same exception type rather than write the bytes out.
  TFileRec& broken = FState.CreateFileLocked(kOwner, std::string("bad\xC3("), "text/plain",
                                             FState.FindUserLocked(kOwner)->FRootId);
  const std::vector<const TFileRec*> files = {&broken};
  const auto mask = TFieldMask::Parse("files(name)", TDriveSchema::FileList);
  EXPECT_THROW((void)GeneralAnswer(FState, files, std::nullopt, "files(name)", false),
               nlohmann::json::type_error);
  EXPECT_THROW((void)FileListTextLocked(FState, files, std::nullopt, mask, false),
               nlohmann::json::type_error);
}

TEST(JsonTextWriterTest, NestedContainersMatchDump) {
  const nlohmann::ordered_json value = {
      {"a", nlohmann::ordered_json::array()},
      {"b", nlohmann::ordered_json::object()},
      {"c", {{"d", {1, "x", true}}, {"e", nullptr}}},
      {"q\"uote", "back\\slash\x7f"},
  };
  for (const bool pretty : {false, true}) {
    std::string out;
    TJsonTextWriter writer(out, pretty);
    // The writer has to place commas and indentation correctly across an empty object, a nested
    // object holding an empty array, and a trailing scalar.
    writer.BeginArray();
    writer.BeginObject();
    writer.EndObject();
    writer.BeginObject();
    writer.Key("a");
    writer.BeginArray();
    writer.EndArray();
    writer.Key("v");
    writer.Value(value);
    writer.Key("s");
    writer.String("k\"ey");
    writer.EndObject();
    writer.Bool(false);
    writer.EndArray();
    const nlohmann::ordered_json expected = nlohmann::ordered_json::array(
        {nlohmann::ordered_json::object(),
         {{"a", nlohmann::ordered_json::array()}, {"v", value}, {"s", "k\"ey"}},
         false});
    // The writer's output is compared with dump(2) directly, with no trailing newline added.
    EXPECT_EQ(out, pretty ? expected.dump(2) : expected.dump()) << "pretty " << pretty;
  }
}

}  // namespace
}  // namespace brevanto::devcloud
