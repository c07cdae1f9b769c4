// Drive's q expressions and fields masks without a socket.

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "devcloud/DriveQuery.h"

namespace brevanto::devcloud {
namespace {

TQueryFile File(std::string name, std::string mime = "application/octet-stream",
                bool trashed = false) {
  TQueryFile file;
  file.FName = std::move(name);
  file.FMimeType = std::move(mime);
  file.FParents = {"P1"};
  file.FTrashed = trashed;
  file.FModifiedMs = 1714558830123;  // 2024-05-01T10:20:30.123Z
  file.FOwnerEmail = "me@x.test";
  return file;
}

TEST(DriveQueryTest, ExpressionsTheClientsSend) {
  struct TCase {
    std::string_view FQuery;
    std::string_view FName;
    bool FTrashed;
    bool FMatches;
  };
  // The file's time is 10:20:30.123, so "> 10:20:30" holds and "< 10:20:30.123Z" fails because the
  // two are equal. An empty query matches even a trashed file, and 'REPORT.RAR' matches
  // 'report.rar' because these default options ignore case.
  constexpr std::array kCases = {
      TCase{"'P1' in parents and trashed=false", "a.bak", false, true},
      TCase{"'P1' in parents and trashed=false", "a.bak", true, false},
      TCase{"'P2' in parents", "a.bak", false, false},
      TCase{"name='O\\'Brien' and 'P1' in parents", "O'Brien", false, true},
      TCase{"name = 'quinn\\'s paper\\\\essay'", "quinn's paper\\essay", false, true},
      TCase{"name = 'C:\\\\yedek'", "C:\\yedek", false, true},
      TCase{"name='REPORT.RAR'", "report.rar", false, true},
      TCase{"name != 'a'", "b", false, true},
      TCase{"name contains 'port'", "Report.rar", false, true},
      TCase{"not trashed = true", "x", false, true},
      TCase{"NOT (name = 'x' OR name = 'y')", "z", false, true},
      TCase{"modifiedTime > '2024-05-01T10:20:30'", "x", false, true},
      TCase{"modifiedTime < '2024-05-01T10:20:30.123Z'", "x", false, false},
      TCase{"'me' in owners", "x", false, true},
      TCase{"", "anything", true, true},
  };
  TQueryOptions options;
  // This equals the owner set by File, so 'me' in owners resolves to it.
  options.FUserEmail = "me@x.test";
  for (const auto& c : kCases) {
    const auto query = TDriveQuery::Parse(c.FQuery);
    EXPECT_EQ(query.Matches(File(std::string(c.FName), "text/plain", c.FTrashed), options),
              c.FMatches)
        << "q: " << c.FQuery << " name: " << c.FName;
  }
}

TEST(DriveQueryTest, FolderMimeTypeAndRootAlias) {
  TQueryOptions options;
  // With this option, 'root' in parents means parent P1, which every File record has.
  options.FRootId = "P1";
  const auto query =
      TDriveQuery::Parse("'root' in parents and mimeType='application/vnd.google-apps.folder'");
  EXPECT_TRUE(query.Matches(File("f", "application/vnd.google-apps.folder"), options));
  EXPECT_FALSE(query.Matches(File("f", "application/zip"), options));
}

TEST(DriveQueryTest, ExactNameMatchingIsASwitch) {
  TQueryOptions options;
  // With case-insensitive naming turned off, the uppercase name no longer matches.
  options.FNameIgnoreCase = false;
  EXPECT_FALSE(TDriveQuery::Parse("name='REPORT.RAR'").Matches(File("report.rar"), options));
}

// The listing's pre-filter may only name folders one of which every match must be in.
TEST(DriveQueryTest, RequiredParentsOnlyWhereEveryMatchNeedsOne) {
  struct TCase {
    std::string_view FQuery;
    std::vector<std::string> FParents;
  };
  // A parent term joined by "and" fixes the folder; an "or" made only of parent terms gives its
  // folders in order of first appearance, without duplicates. An "or" with any other term, a
  // "not", or no parent term at all gives an empty list.
  const std::vector<TCase> cases = {
      {"'P1' in parents and trashed=false", {"P1"}},
      {"trashed=false and name='a' and 'P1' in parents", {"P1"}},
      {"'root' in parents", {"ROOT-ID"}},
      {"('P1' in parents or 'P2' in parents or 'P1' in parents) and trashed=false", {"P1", "P2"}},
      {"'P1' in parents or name='a'", {}},
      {"('P1' in parents or name='a') and trashed=false", {}},
      {"not 'P1' in parents", {}},
      {"name='a'", {}},
      {"", {}},
  };
  TQueryOptions options;
  options.FRootId = "ROOT-ID";
  // The 'root' alias is resolved to this id in the result.
  for (const TCase& c : cases)
    EXPECT_EQ(TDriveQuery::Parse(c.FQuery).RequiredParents(options), c.FParents) << c.FQuery;
}

TEST(DriveQueryTest, MalformedExpressionsAreRefused) {
  constexpr std::array kBad = {
      "name='O'Brien'",       // apostrophe not escaped: the literal ends early
      "name='unterminated",   //
      "'P1' in parents and",  //
      "(name = 'a'",          //
      "size > 10",            // not a searchable field here
      "trashed = maybe",      //
      "name > 'a'",           //
      "modifiedTime > 'yesterday'",
  };
  // Each bad query is refused by Parse itself, before any matching.
  for (const char* q : kBad) {
    EXPECT_THROW((void)TDriveQuery::Parse(q), EDriveParamError) << "q: " << q;
  }
}

TEST(FieldMaskTest, SelectionsKeepOnlyTheNamedFields) {
  // The second entry has no size or md5Checksum, so a mask naming them must not create those keys.
  const nlohmann::ordered_json list = {
      {"kind", "drive#fileList"},
      {"nextPageToken", "T"},
      {"files",
       {{{"kind", "drive#file"}, {"id", "1"}, {"name", "a"}, {"size", "3"}, {"md5Checksum", "m"}},
        {{"kind", "drive#file"}, {"id", "2"}, {"name", "folder"}}}}};
  struct TCase {
    std::string FFields;
    std::string FResult;
  };
  // In the second case, file "2" keeps only its id. The "*" case must reproduce the input
  // unchanged.
  const std::array kCases = {
      TCase{"files(id,name)", R"({"files":[{"id":"1","name":"a"},{"id":"2","name":"folder"}]})"},
      TCase{
          "nextPageToken,files(id,size,md5Checksum)",
          R"({"nextPageToken":"T","files":[{"id":"1","size":"3","md5Checksum":"m"},{"id":"2"}]})"},
      TCase{"files/id", R"({"files":[{"id":"1"},{"id":"2"}]})"},
      TCase{"kind", R"({"kind":"drive#fileList"})"},
      TCase{"*", list.dump()},
  };
  for (const auto& c : kCases) {
    const auto mask = TFieldMask::Parse(c.FFields, TDriveSchema::FileList);
    EXPECT_EQ(mask.Apply(list).dump(), c.FResult) << "fields: " << c.FFields;
  }
}

TEST(FieldMaskTest, UnknownFieldsAreRefused) {
  // The mask is refused for an unknown subfield, an unknown top-level field, or unbalanced
  // parentheses.
  constexpr std::array kBad = {"files(id,nosuch)", "bogus", "files(id", "files)"};
  for (const char* fields : kBad) {
    EXPECT_THROW((void)TFieldMask::Parse(fields, TDriveSchema::FileList), EDriveParamError)
        << fields;
  }
  // Field names are checked against the schema passed in: About accepts storageQuota and its
  // subfields.
  EXPECT_NO_THROW((void)TFieldMask::Parse("storageQuota(limit,usage)", TDriveSchema::About));
}

}  // namespace
// What a listing may leave unbuilt: only keys the mask drops from every entry.
TEST(DriveQueryTest, KeysOfTheEntriesAMaskKeeps) {
  using TKeys = std::optional<std::set<std::string, std::less<>>>;
  struct TCase {
    std::string_view FMask;
    TKeys FKeys;
  };
  // KeysOf("files") gives nullopt when every key of each entry is kept ("files", "*"). It gives an
  // empty set when the mask drops files entirely. A nested selection such as owners(...) counts as
  // its top key.
  const std::vector<TCase> cases = {
      {"files(id,name)", TKeys{{"id", "name"}}},
      {"nextPageToken,files(id,owners(emailAddress))", TKeys{{"id", "owners"}}},
      {"nextPageToken", TKeys{std::set<std::string, std::less<>>{}}},
      {"files", std::nullopt},
      {"files/id", TKeys{{"id"}}},
      {"*", std::nullopt},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(TFieldMask::Parse(c.FMask, TDriveSchema::FileList).KeysOf("files"), c.FKeys)
        << c.FMask;
}

}  // namespace brevanto::devcloud
