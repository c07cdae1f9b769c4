/*
 * Tests QuoteWindowsArgument and BuildWindowsCommandLine. Each quoted form is checked against a
 * table, and each built line is split back with a local reimplementation of the Windows splitting
 * rules. Every case must round-trip alone and also together in one argument vector. A program path
 * with spaces must stay one word, and a call with no arguments must add nothing after it.
 */
#include "common/CommandLine.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace brevanto {
namespace {

// The splitting rules of the Microsoft C runtime and CommandLineToArgvW, written from their
// documentation, to read our command lines back: the program name up to the next quote (or
// blank), then arguments separated by blanks; quotes group, 2n backslashes before a quote give n
// and the quote groups, 2n+1 give n and a literal quote, other backslashes are literal.
std::vector<std::string> SplitWindowsCommandLine(std::string_view line) {
  // The program name follows its own rule. It ends at the closing quote, and backslashes in it are
  // not escapes, so a quoted "C:\Program Files\x.exe" keeps its backslashes.
  std::size_t i = 0;
  if (i < line.size() && line[i] == '"') {
    const std::size_t close = line.find('"', 1);
    // With no closing quote, the rest of the line becomes the program name and no arguments are
    // left.
    i = close == std::string_view::npos ? line.size() : close + 1;
  } else {
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
  }
  std::vector<std::string> arguments;
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    // Blanks after the last argument end the loop here without producing an empty argument; only a
    // quoted "" yields one.
    if (i >= line.size()) break;
    std::string argument;
    bool inQuotes = false;
    while (i < line.size()) {
      const char c = line[i];
      if (!inQuotes && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        std::size_t count = 0;
        while (i < line.size() && line[i] == '\\') {
          ++count;
          ++i;
        }
        // Worked example: three backslashes followed by a quote give count 3, so one backslash and
        // a literal quote are added and the quote is consumed. Two backslashes give count 2, so
        // one backslash is added and the quote stays for the next round, where it toggles
        // inQuotes.
        if (i < line.size() && line[i] == '"') {
          argument.append(count / 2, '\\');
          if (count % 2 == 1) {
            argument += '"';
            ++i;
          }
        } else {
          argument.append(count, '\\');
        }
        // No ++i here, because the backslash loop has already moved i past the run.
        continue;
      }
      if (c == '"') {
        // Quotes never reach the argument; they only switch whether blanks separate arguments. For
        // example, a"b c" yields the single argument ab c.
        inQuotes = !inQuotes;
      } else {
        argument += c;
      }
      ++i;
    }
    arguments.push_back(argument);
  }
  return arguments;
}

struct TQuoteCase {
  const char* why;
  const char* argument;
  const char* quoted;
};

// Each row holds the reason shown on a failure, the raw argument, and the exact quoted form
// expected from QuoteWindowsArgument.
constexpr std::array kQuoteCases{
    TQuoteCase{"plain word stays as it is", "plain", "plain"},
    TQuoteCase{"empty argument needs quotes or it vanishes", "", R"("")"},
    TQuoteCase{"space", "two words", R"("two words")"},
    TQuoteCase{"tab", "a\tb", "\"a\tb\""},
    TQuoteCase{"newline", "a\nb", "\"a\nb\""},
    TQuoteCase{"embedded quote", R"(say "hi")", R"("say \"hi\"")"},
    TQuoteCase{"lone quote", R"(")", R"("\"")"},
    TQuoteCase{"backslashes without blanks are literal", R"(C:\dir\file)", R"(C:\dir\file)"},
    TQuoteCase{"trailing backslash before the closing quote", R"(C:\My Dir\)", R"("C:\My Dir\\")"},
    TQuoteCase{"two trailing backslashes", R"(a b\\)", R"("a b\\\\")"},
    TQuoteCase{"backslash before a quote", R"(a\"b)", R"("a\\\"b")"},
    TQuoteCase{"two backslashes before a quote", R"(a\\"b)", R"("a\\\\\"b")"},
    TQuoteCase{"backslash inside, not before a quote", R"(a\b c)", R"("a\b c")"},
    TQuoteCase{"shell characters mean nothing here", "$(id);*|&<>", "$(id);*|&<>"},
    TQuoteCase{"UTF-8 passes byte for byte",
               "\xC5\x9F"
               "ifre \xC4\xB0\xC3\xA7"
               "erik \xF0\x9F\x94\x91",
               "\"\xC5\x9F"
               "ifre \xC4\xB0\xC3\xA7"
               "erik \xF0\x9F\x94\x91\""},
};

TEST(CommandLine, QuotesEachArgumentSoTheSplittingRulesGiveItBack) {
  for (const TQuoteCase& c : kQuoteCases) {
    EXPECT_EQ(QuoteWindowsArgument(c.argument), c.quoted) << c.why;
    // The program path contains a space, so the splitter's program-name rule is exercised each
    // time before the argument itself.
    const std::string line = BuildWindowsCommandLine(R"(C:\Program Files\x.exe)", {c.argument});
    EXPECT_EQ(SplitWindowsCommandLine(line), std::vector<std::string>{c.argument}) << c.why;
  }
}

TEST(CommandLine, WholeVectorRoundTripsInOrder) {
  std::vector<std::string> arguments;
  for (const TQuoteCase& c : kQuoteCases) arguments.emplace_back(c.argument);
  // A second empty argument and a UNC path ending in a backslash are added after the table, to
  // check order and neighbouring empty arguments.
  arguments.emplace_back("");
  arguments.emplace_back(R"(\\server\share\)");
  const std::string line = BuildWindowsCommandLine(R"(C:\Tools\rar.exe)", arguments);
  EXPECT_EQ(SplitWindowsCommandLine(line), arguments);
  EXPECT_TRUE(line.starts_with(R"("C:\Tools\rar.exe" )")) << line;
}

TEST(CommandLine, ProgramWithSpacesIsOneWordAndNoArgumentsAddNothing) {
  EXPECT_EQ(BuildWindowsCommandLine(R"(C:\Program Files\Brevanto\a.exe)", {}),
            R"("C:\Program Files\Brevanto\a.exe")");
  // With no arguments, the built line holds only the program, and splitting it yields an empty
  // vector.
  EXPECT_TRUE(SplitWindowsCommandLine(BuildWindowsCommandLine("a.exe", {})).empty());
}

}  // namespace
}  // namespace brevanto
