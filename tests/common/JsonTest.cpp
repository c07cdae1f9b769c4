#include <gtest/gtest.h>

#include <array>
#include <string>

#include "common/Json.h"

namespace brevanto {
namespace {

TEST(Json, StoredFormEscapesEverythingOutsidePrintableAscii) {
  struct Case {
    std::string value;
    std::string stored;
  };
  // Each case pairs a value with its exact stored text, quotes included.
  const std::array kCases{
      Case{"plain", R"("plain")"},
      Case{"a\"b\\c/d", R"("a\"b\\c/d")"},
      Case{"tab\tline\r\n", R"("tab\u0009line\u000d\u000a")"},
      Case{"Ba\xC5\x9F"
           "ar\xC4\xB1l\xC4\xB1",
           R"("Ba\u015far\u0131l\u0131")"},
      Case{"\xF0\x9F\x98\x80", R"("\ud83d\ude00")"},  // above U+FFFF: surrogate pair
      Case{"bad\xFF", R"("bad\ufffd")"},              // malformed byte is replaced, not fatal
      Case{std::string("nul\0x", 5), R"("nul\u0000x")"},
      Case{"\x7F", "\"\x7F\""},  // DEL is 127: kept
  };
  for (const Case& c : kCases) {
    // Wrapping the bare string checks escaping alone; the streamed value names the failing case.
    EXPECT_EQ(WriteStoredJson(TJson(c.value)), c.stored) << c.value;
  }
}

TEST(Json, StoredFormIsCompactAndKeepsKeyOrder) {
  TJson object = TJson::object();
  object["Zeta"] = 1;
  object["Alpha"] = true;
  // This key is inserted last and is written last, so keys are not sorted.
  object["\xC4\xB0sim"] = TJson::array({1.5, nullptr, "x"});
  EXPECT_EQ(WriteStoredJson(object), R"({"Zeta":1,"Alpha":true,"\u0130sim":[1.5,null,"x"]})");
}

TEST(Json, StoredFormRoundTripsThroughTheReader) {
  TJson object = TJson::object();
  object["text"] = "\xC3\xA7\xF0\x9F\x98\x80\n\"";
  // The reader parses the writer's own output. The check below needs every escape, the surrogate
  // pair too, to decode to the original bytes.
  const auto parsed = TryParseJson(WriteStoredJson(object));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ((*parsed)["text"], object["text"]);
}

TEST(Json, ReaderRejectsHostileInput) {
  std::string deep(100000, '[');
  const std::array<std::string, 6> kBad{
      "", "{", "[1,]", "\"\xFF\"", deep, "[" + std::string(kMaxJsonDepth + 5, '[')};
  for (const std::string& text : kBad) {
    EXPECT_FALSE(TryParseJson(text).has_value()) << text.substr(0, 20);
  }
}

TEST(Json, ReaderSkipsByteOrderMarkAndCopesWithHugeNumbers) {
  const auto parsed = TryParseJson("\xEF\xBB\xBF[123456789012345678901234567890]");
  ASSERT_TRUE(parsed.has_value());
  // A 30-digit integer does not fit a 64-bit integer, so it is kept as a floating-point number
  // instead of failing.
  EXPECT_TRUE((*parsed)[0].is_number_float());
  // A number past the double range is refused rather than read as infinity.
  EXPECT_FALSE(TryParseJson("[1e400]").has_value());
}

TEST(Json, TextFormOfValues) {
  EXPECT_EQ(JsonText(TJson("abc")), "abc");
  EXPECT_EQ(JsonText(TJson(60)), "60");
  EXPECT_EQ(JsonText(TJson(-3)), "-3");
  EXPECT_EQ(JsonText(TJson(true)), "true");
  // Null and objects have no text form and give an empty string.
  EXPECT_EQ(JsonText(TJson(nullptr)), "");
  EXPECT_EQ(JsonText(TJson::object()), "");
}

}  // namespace
}  // namespace brevanto
