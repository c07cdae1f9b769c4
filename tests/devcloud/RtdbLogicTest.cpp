// The database's data rules without a socket: key order, array rendering, write normalisation,
// key and path validation, query parameters, push IDs.

#include <gtest/gtest.h>

#include <array>
#include <string_view>

#include "devcloud/Rtdb.h"

namespace brevanto::devcloud {
namespace {

constexpr TMillis kNow = 1714558830123;  // 2024-05-01T10:20:30.123Z

// Parses as a plain write (false: no multi-path keys) at kNow and renders compactly; most cases
// below check this round trip.
std::string Rendered(std::string_view written) {
  return RenderRtdb(ParseRtdbWrite(written, kNow, false), false);
}

TEST(RtdbRenderTest, StoredFormsComeBackAsTheServiceRendersThem) {
  struct TCase {
    std::string_view FWritten;
    std::string_view FRendered;
  };
  // Integer keys render as an array, with missing slots as null: {"0":"a","2":"c"} gives
  // ["a",null,"c"]. {"1":"b"} still becomes an array while {"5":"x"} stays an object, so the count
  // of would-be null slots decides, not the keys alone. Leading zeros or any non-integer key keep
  // the object form. Integer keys sort numerically, "9" before "10", ahead of other keys. Null, {}
  // and [] members are dropped, and a branch left empty by that collapses to null.
  constexpr std::array kCases = {
      TCase{R"({"0":"a","1":"b"})", R"(["a","b"])"},
      TCase{R"({"0":"a","2":"c"})", R"(["a",null,"c"])"},
      TCase{R"({"1":"b"})", R"([null,"b"])"},
      TCase{R"({"5":"x"})", R"({"5":"x"})"},
      TCase{R"({"01":"x","02":"y"})", R"({"01":"x","02":"y"})"},
      TCase{R"({"0":"a","-Nx":"b"})", R"({"0":"a","-Nx":"b"})"},
      TCase{R"(["a","b"])", R"(["a","b"])"},
      TCase{R"(["a",null,"c"])", R"(["a",null,"c"])"},
      TCase{R"({"10":1,"9":2,"a":3})", R"({"9":2,"10":1,"a":3})"},
      TCase{R"({"b":1,"a":2,"-1":3,"B":4})", R"({"-1":3,"B":4,"a":2,"b":1})"},
      TCase{R"({"x":1.0,"y":2.5})", R"({"x":1,"y":2.5})"},
      TCase{R"({"keep":true,"gone":null,"empty":{},"list":[]})", R"({"keep":true})"},
      TCase{R"({"a":{"b":{}}})", "null"},
      TCase{R"("text")", R"("text")"},
      TCase{"null", "null"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Rendered(c.FWritten), c.FRendered) << "written: " << c.FWritten;
  }
}

TEST(RtdbRenderTest, ServerTimestampBecomesMilliseconds) {
  // The .sv timestamp placeholder is replaced by the kNow passed to ParseRtdbWrite.
  EXPECT_EQ(Rendered(R"({"at":{".sv":"timestamp"}})"), R"({"at":1714558830123})");
}

TEST(RtdbRenderTest, PrettyFormUsesSpacedColons) {
  const auto value = ParseRtdbWrite(R"({"a":1,"b":{"c":"x"}})", kNow, false);
  // Pretty output indents by two spaces and writes " : " between key and value; the error body
  // adds a trailing newline.
  EXPECT_EQ(RenderRtdb(value, true), "{\n  \"a\" : 1,\n  \"b\" : {\n    \"c\" : \"x\"\n  }\n}");
  EXPECT_EQ(RtdbErrorBody("Permission denied"), "{\n  \"error\" : \"Permission denied\"\n}\n");
}

TEST(RtdbWriteTest, RefusedBodiesCarryTheServiceTexts) {
  struct TCase {
    std::string_view FBody;
    std::string_view FText;
  };
  constexpr std::array kCases = {
      TCase{"{not json", "Invalid data; couldn't parse JSON object, array, or value."},
      TCase{R"({"a.b":1})",
            "Invalid data; couldn't parse key beginning at 1:2. Key value can't be empty or "
            "contain $ # [ ] / or ."},
      TCase{R"({"ok":{"bad$":1}})",
            "Invalid data; couldn't parse key beginning at 1:8. Key value can't be empty or "
            "contain $ # [ ] / or ."},
      TCase{"{\n  \"x\": {\n    \"\": 1}}",
            "Invalid data; couldn't parse key beginning at 3:5. Key value can't be empty or "
            "contain $ # [ ] / or ."},
      TCase{R"({"a/b":1})",
            "Invalid data; couldn't parse key beginning at 1:2. Key value can't be empty or "
            "contain $ # [ ] / or ."},
  };
  for (const auto& c : kCases) {
    // Reaching ADD_FAILURE means the body was accepted; a refusal must be an ERtdbError with
    // status 400 and the exact text.
    try {
      (void)ParseRtdbWrite(c.FBody, kNow, false);
      ADD_FAILURE() << "accepted: " << c.FBody;
    } catch (const ERtdbError& e) {
      EXPECT_EQ(e.Status(), 400) << c.FBody;
      EXPECT_EQ(std::string_view(e.what()), c.FText) << c.FBody;
    }
  }
}

TEST(RtdbWriteTest, MultiPathKeysAreAllowedOnlyAtTheTopOfAnUpdate) {
  // With the update flag, top-level keys may be slash paths, and a null is kept as a value, unlike
  // a plain write, which drops nulls.
  const auto update = ParseRtdbWrite(R"({"a/b":1,"c":null})", kNow, true);
  EXPECT_EQ(update.at("a/b"), 1);
  EXPECT_TRUE(update.at("c").is_null());
  // Slash keys below the top level are refused, and so is an array body, even for an update.
  EXPECT_THROW((void)ParseRtdbWrite(R"({"a":{"b/c":1}})", kNow, true), ERtdbError);
  EXPECT_THROW((void)ParseRtdbWrite(R"([1,2])", kNow, true), ERtdbError);
}

TEST(RtdbPathTest, SegmentsAreCheckedLikeKeys) {
  // Empty segments from leading, trailing or doubled slashes are dropped; a segment with a
  // forbidden character throws.
  EXPECT_EQ(SplitRtdbPath("/a//b/"), (TRtdbPath{"a", "b"}));
  EXPECT_TRUE(SplitRtdbPath("").empty());
  constexpr std::array kBad = {"a.b", "a/$x", "x#", "[y]"};
  for (const char* path : kBad) {
    EXPECT_THROW((void)SplitRtdbPath(path), ERtdbError) << path;
  }
}

TEST(RtdbTreeTest, DeletingTheLastChildRemovesEmptyParents) {
  TRtdbTree tree;
  tree.Set({"a", "b", "c"}, 1);
  tree.Set({"a", "d"}, 2);
  // Setting null deletes c; b then holds nothing and goes too, while a survives through d.
  tree.Set({"a", "b", "c"}, nullptr);
  EXPECT_EQ(RenderRtdb(tree.Root(), false), R"({"a":{"d":2}})");
  tree.Set({"a", "d"}, nullptr);
  // Removing d empties a, so the whole tree becomes null and Find on a returns nullptr.
  EXPECT_TRUE(tree.Root().is_null());
  EXPECT_EQ(tree.Find({"a"}), nullptr);
}

TEST(RtdbQueryTest, OrderingFiltersAndLimits) {
  const auto node = ParseRtdbWrite(
      R"({"k1":{"Email":"b@x","n":2},"k2":{"Email":"a@x","n":1},"k3":{"n":3},"k4":{"Email":"c@x"}})",
      kNow, false);
  struct TCase {
    std::multimap<std::string, std::string> FParams;
    std::string_view FResult;
  };
  // Parameter values are JSON-encoded, so "\"Email\"" names a child. A child without the
  // ordered-by value is treated as lower than any value here: endAt a@x keeps k3, which has no
  // Email, and startAt 2 on n drops k4, which has no n. shallow replaces each child with true.
  const std::array kCases = {
      TCase{{{"orderBy", "\"Email\""}, {"equalTo", "\"a@x\""}}, R"({"k2":{"Email":"a@x","n":1}})"},
      TCase{{{"orderBy", "\"n\""}, {"startAt", "2"}},
            R"({"k1":{"Email":"b@x","n":2},"k3":{"n":3}})"},
      TCase{{{"orderBy", "\"$key\""}, {"limitToFirst", "1"}}, R"({"k1":{"Email":"b@x","n":2}})"},
      TCase{{{"orderBy", "\"$key\""}, {"limitToLast", "1"}}, R"({"k4":{"Email":"c@x"}})"},
      TCase{{{"orderBy", "\"Email\""}, {"endAt", "\"a@x\""}},
            R"({"k2":{"Email":"a@x","n":1},"k3":{"n":3}})"},
      TCase{{{"shallow", "true"}}, R"({"k1":true,"k2":true,"k3":true,"k4":true})"},
  };
  for (const auto& c : kCases) {
    const auto query = ParseRtdbQuery(c.FParams);
    EXPECT_EQ(RenderRtdb(ApplyRtdbQuery(node, query), false), c.FResult)
        << "first parameter: " << c.FParams.begin()->first;
  }
}

TEST(RtdbQueryTest, RefusedParameterCombinations) {
  struct TCase {
    std::multimap<std::string, std::string> FParams;
    std::string_view FText;
  };
  // Rows in order: a filter without orderBy, shallow mixed with orderBy, and an orderBy that is
  // not JSON-quoted.
  const std::array kCases = {
      TCase{{{"equalTo", "\"x\""}},
            "orderBy must be defined when other query parameters are defined"},
      TCase{{{"shallow", "true"}, {"orderBy", "\"$key\""}},
            "Mixing 'shallow' and querying parameters is not supported"},
      TCase{{{"orderBy", "Email"}}, "orderBy must be a valid JSON encoded path"},
  };
  for (const auto& c : kCases) {
    try {
      (void)ParseRtdbQuery(c.FParams);
      ADD_FAILURE() << "accepted: " << c.FText;
    } catch (const ERtdbError& e) {
      EXPECT_EQ(std::string_view(e.what()), c.FText);
    }
  }
}

TEST(RtdbPushIdTest, IdsSortByCreationEvenWithinOneMillisecond) {
  TPushIdGenerator ids;
  // Every ID is 20 characters long.
  std::string previous = ids.Next(kNow);
  EXPECT_EQ(previous.size(), 20U);
  for (int i = 0; i < 200; ++i) {
    // i / 50 holds the time still for 50 steps, so kNow is shared by 51 IDs (the first plus steps
    // 0 to 49), and the rest use kNow+1 to kNow+3. Each ID must still sort strictly after the one
    // before it and be a valid key.
    const std::string next = ids.Next(kNow + i / 50);
    EXPECT_LT(previous, next) << "step " << i;
    EXPECT_TRUE(IsValidRtdbKey(next)) << next;
    previous = next;
  }
}

}  // namespace
}  // namespace brevanto::devcloud
