/*
 * Checks the hash, encoding and random-id helpers against fixed expected outputs. The cases cover
 * one-shot, streaming and file forms of MD5, SHA-256 with base64url, strict base64 decoding, URL
 * and form encoding, and the shape and distinctness of GUIDs and tokens.
 */
#include <gtest/gtest.h>

#include <array>
#include <regex>
#include <set>

#include "common/Crypto.h"
#include "common/Errors.h"
#include "support/TestSupport.h"

namespace brevanto {
namespace {

TEST(Crypto, Md5KnownValuesAndStreaming) {
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("The quick brown fox jumps over the lazy dog"),
            "9e107d9d372bb6826bd81d3542a419d6");
  TMd5 md5;
  md5.Update("The quick brown ");
  md5.Update("fox jumps over the lazy dog");
  // Two Update calls whose pieces add up to the sentence must give the same digest as hashing it
  // in one go.
  EXPECT_EQ(md5.FinalHex(), "9e107d9d372bb6826bd81d3542a419d6");

  testing::TTempDir dir;
  // Larger than one read block, so the streaming path is exercised.
  const std::string content(3 * 1024 * 1024 + 7, 'x');
  testing::WriteTextFile(dir / "f.bin", content);
  EXPECT_EQ(Md5FileHex(dir / "f.bin"), Md5Hex(content));
  // A missing file throws EFileStreamError rather than returning the hash of an empty input.
  EXPECT_THROW((void)Md5FileHex(dir / "missing"), EFileStreamError);
}

TEST(Crypto, Sha256AndBase64Url) {
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // PKCE example verifier and challenge.
  EXPECT_EQ(Base64UrlEncode(Sha256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk")),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Crypto, Base64DecodeIsStrict) {
  struct Case {
    const char* text;
    bool ok;
    const char* bytes;
  };
  // The rejected rows cover a length that is not a multiple of four, a blank or a newline, padding
  // in the wrong place or too much of it, and '-' from the URL alphabet.
  constexpr std::array kCases{Case{"", true, ""},        Case{"Zm9v", true, "foo"},
                              Case{"Zm8=", true, "fo"},  Case{"Zg==", true, "f"},
                              Case{"Zm9", false, ""},    Case{"Zm 9v", false, ""},
                              Case{"Zm9v\n", false, ""}, Case{"Z===", false, ""},
                              Case{"Zm=v", false, ""},   Case{"Zm9-", false, ""}};
  for (const Case& c : kCases) {
    // bytes starts non-empty, so decoding "" successfully proves that the output is replaced, not
    // appended to. The contents are not checked for the rejected rows.
    std::string bytes = "unchanged";
    EXPECT_EQ(TryBase64Decode(c.text, bytes), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(bytes, c.bytes) << c.text;
    }
  }
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
}

TEST(Crypto, UrlAndFormEncoding) {
  // A space becomes %20, not +; '/', '?', '=' and '&' are escaped, and '~' passes through.
  EXPECT_EQ(UrlEncode("a b/c?d=e&f~g"), "a%20b%2Fc%3Fd%3De%26f~g");
  EXPECT_EQ(UrlEncode("\xC5\x9F"), "%C5%9F");
  EXPECT_EQ(FormEncode({{"grant_type", "refresh_token"}, {"refresh_token", "1//a+b"}}),
            "grant_type=refresh_token&refresh_token=1%2F%2Fa%2Bb");
}

TEST(Crypto, GuidsAndTokens) {
  // The pattern demands uppercase hex in braces, version digit 4, and a variant digit of 8, 9, A
  // or B.
  const std::regex guid(
      R"(\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\})");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string id = NewGuid();
    EXPECT_TRUE(std::regex_match(id, guid)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
  // A token of 64 characters drawn from a three-letter alphabet must use no other character.
  const std::string token = RandomToken(64, "abc");
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("abc"), std::string::npos);
}

}  // namespace
}  // namespace brevanto
