// A listing page read without a document tree gives what the document reading gives, for
// well-formed pages and hostile ones alike.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/Json.h"
#include "drive/uGoogleDriveInternal.h"

namespace brevanto {
namespace {

using drive_internal::FileInfoFromJson;
using drive_internal::ParseFileListPage;
using drive_internal::TFileListEntry;
using drive_internal::TFileListPage;

// The reference: the page parsed into a document and read the way the listings read it.
std::optional<TFileListPage> ReadThroughDocument(const std::string& body) {
  // Any body that TryParseJson rejects yields nullopt, so the reader under test must also refuse
  // it. That covers an empty body, a truncated one, trailing text, a trailing comma and bytes that
  // are not valid UTF-8.
  const std::optional<TJson> json = TryParseJson(body);
  // An "error" key refuses the page whatever its value, so {"files":[{"id":"a"}],"error":null} is
  // refused even though its files array is well-formed.
  if (!json || !json->is_object() || json->contains("error")) return std::nullopt;
  const auto items = json->find("files");
  // A missing "files" gives an empty page. A "files" that is present but not an array refuses the
  // page, whether it is an object, a string or null. With repeated keys, the value the document
  // keeps is the one that decides.
  if (items != json->end() && !items->is_array()) return std::nullopt;
  TFileListPage page;
  // Every array element becomes an entry, including 1, "two", null and nested arrays.
  // FileInfoFromJson decides what such a non-object entry holds.
  if (items != json->end())
    for (const TJson& item : *items) {
      TFileListEntry entry;
      entry.Info = FileInfoFromJson(item);
      // find is only called on objects, so a non-object entry gets no parents. HasParents is set
      // only for an array: "parents":"A" and {"0":"P"} leave it false, while [] sets it with no
      // names.
      const auto parents = item.is_object() ? item.find("parents") : item.end();
      if (parents != item.end() && parents->is_array()) {
        entry.HasParents = true;
        // Each element is passed through JsonText, whatever its type, so ["A",7,null] yields three
        // parents.
        for (const TJson& parent : *parents) entry.Parents.push_back(JsonText(parent));
      }
      page.Files.push_back(entry);
    }
  // A missing token becomes empty. A number, object or null token goes through JsonText like the
  // parents do.
  page.NextPageToken = json->contains("nextPageToken") ? JsonText((*json)["nextPageToken"]) : "";
  return page;
}

// Flattens a page into one string so that a single EXPECT_EQ compares every field of every entry
// in order. "parents:" and "no parents" keep an empty parents array distinct from an absent one.
std::string Describe(const TFileListPage& page) {
  std::string text = "token=" + page.NextPageToken;
  for (const TFileListEntry& entry : page.Files) {
    const TDriveFileInfo& info = entry.Info;
    text += "\n[" + info.FileID + "|" + info.Name + "|" + info.MimeType + "|" +
            std::to_string(info.Size) + "|" + info.MD5 + "|" + std::to_string(info.ModifiedTime) +
            "|" + (entry.HasParents ? "parents:" : "no parents");
    for (const std::string& parent : entry.Parents) text += parent + ",";
    text += "]";
  }
  return text;
}

// Nested(3) is "[[[]]]": depth opening brackets followed by as many closing ones, used to build
// deeply nested bodies.
std::string Nested(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

TEST(FileListPageTest, ReadsWhatTheDocumentReadingReadsHostilePagesIncluded) {
  // The nesting depths of 253 to 255, 200 and 300 sit around the parser's depth limit, and both
  // readings must agree on each side of it.
  const std::string bodies[] = {
      // well-formed
      R"({"files":[{"id":"a1","name":"x.txt","size":"12","md5Checksum":"0cc175b9c0f1b6a831c399e269772661","mimeType":"text/plain","modifiedTime":"2026-12-13T09:00:00.250Z","parents":["P1"]}],"nextPageToken":"t2"})",
      R"({"files":[]})",
      R"({})",
      R"({"nextPageToken":"only a token"})",
      "\xEF\xBB\xBF{\"files\":[{\"id\":\"bom\"}]}",
      // Turkish names and escapes
      R"({"files":[{"id":"t","name":"\u00c7al\u0131\u015fma \"plan\"\\1.txt","parents":["A","B"]}]})",
      // numbers, booleans and null where texts belong; sizes of every kind
      R"({"files":[{"id":123,"name":true,"size":4096,"md5Checksum":null,"mimeType":1.5,"modifiedTime":7}]})",
      R"({"files":[{"id":"big","size":"9223372036854775807"},{"id":"neg","size":-5},{"id":"f","size":12.0},{"id":"e","size":"1e3"},{"id":"u","size":18446744073709551615}]})",
      R"({"files":[{"id":"o","name":{"a":1},"size":[1,2],"md5Checksum":{},"parents":{"0":"P"}}]})",
      // entries that are no objects, nested values to skip
      R"({"files":[1,"two",null,[{"id":"inner"}],{"id":"real","extra":{"deep":[{"id":"not me"}]}}]})",
      // parents of every shape
      R"({"files":[{"id":"p","parents":["A",7,null,{"x":"y"},["B"],"C"]},{"id":"q","parents":"A"},{"id":"r","parents":[]}]})",
      // repeated keys: the last counts
      R"({"files":[{"id":"first","id":"second","parents":["A"],"parents":"B"}],"nextPageToken":"a","nextPageToken":"b"})",
      R"({"files":[{"id":"gone"}],"files":[{"id":"kept"}]})",
      R"({"files":[{"id":"gone"}],"files":null})",
      R"({"files":null,"files":[{"id":"back"}]})",
      // tokens that are not strings
      R"({"files":[],"nextPageToken":12345})",
      R"({"files":[],"nextPageToken":{"t":"x"}})",
      R"({"files":[],"nextPageToken":null})",
      // refused
      R"({"error":{"code":403,"message":"rateLimitExceeded"}})",
      R"({"files":[{"id":"a"}],"error":null})",
      R"({"files":{"id":"a"}})",
      R"({"files":"none"})",
      R"([{"id":"a"}])",
      R"("just text")",
      "",
      "{",
      R"({"files":[{"id":"a"}]} trailing)",
      R"({"files":[{"id":"a",}]})",
      "{\"files\":[{\"id\":\"\xff\xfe\"}]}",
      "{\"files\":[{\"id\":\"a\"}]}\x00",
      "{\"files\":" + Nested(200) + "}",
      "{\"files\":[{\"x\":" + Nested(300) + "}]}",
      "{\"files\":[{\"x\":" + Nested(255) + "}]}",
      "{\"files\":[{\"x\":" + Nested(254) + "}]}",
      "{\"files\":[{\"x\":" + Nested(253) + "}]}",
  };
  for (const std::string& body : bodies) {
    const std::optional<TFileListPage> expected = ReadThroughDocument(body);
    TFileListPage page;
    // The pre-filled token lets the test see that a refused page is cleared rather than left
    // partly filled.
    page.NextPageToken = "left over";
    const bool read = ParseFileListPage(body, page);
    // ASSERT stops the whole loop at the first body on which the two readings disagree about
    // success.
    ASSERT_EQ(read, expected.has_value()) << body;
    if (!read) {
      EXPECT_TRUE(page.Files.empty() && page.NextPageToken.empty()) << body;
      continue;
    }
    EXPECT_EQ(Describe(page), Describe(*expected)) << body;
  }
}

// 1000 generated entries check order and count at a size no literal body covers.
TEST(FileListPageTest, AThousandEntryPageKeepsEveryEntryInOrder) {
  TJson files = TJson::array();
  for (int i = 0; i < 1000; ++i)
    files.push_back({{"id", "id" + std::to_string(i)},
                     {"name", "dosya" + std::to_string(i) + ".txt"},
                     {"size", std::to_string(i * 7)},
                     {"md5Checksum", std::string(32, static_cast<char>('a' + i % 6))},
                     {"mimeType", "text/plain"},
                     {"parents", {"K" + std::to_string(i % 20)}}});
  const std::string body = TJson{{"files", files}, {"nextPageToken", "sonraki"}}.dump();
  TFileListPage page;
  ASSERT_TRUE(ParseFileListPage(body, page));
  ASSERT_EQ(page.Files.size(), 1000U);
  EXPECT_EQ(page.NextPageToken, "sonraki");
  EXPECT_EQ(Describe(page), Describe(*ReadThroughDocument(body)));
  EXPECT_EQ(page.Files[999].Info.Name, "dosya999.txt");
  // Entry 999 has its size written as the text "6993" (999 * 7), and it must come back as a
  // number.
  EXPECT_EQ(page.Files[999].Info.Size, 6993);
  // 999 % 20 is 19, so the only parent of the last entry is "K19".
  EXPECT_EQ(page.Files[999].Parents, std::vector<std::string>{"K19"});
}

}  // namespace
}  // namespace brevanto
