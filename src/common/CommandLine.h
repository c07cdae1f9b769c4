#pragma once

// The Windows command line of an argument vector. A Windows program receives one string and
// splits it itself; programs built with the Microsoft C runtime and CommandLineToArgvW split it
// by the same documented rules, which these functions invert: the child sees exactly the
// arguments we meant, whatever spaces, quotes or backslashes they hold.
//
// Pure text (UTF-8 in, UTF-8 out), so the rules are tested on every platform; the Win32 process
// runner widens the result.

#include <string>
#include <string_view>
#include <vector>

namespace brevanto {

// One argument as the splitting rules read it back: unchanged when it has no blank and no quote
// (and is not empty); otherwise in quotes, with every quote escaped and backslashes doubled
// where they stand before a quote, the closing one included.
[[nodiscard]] std::string QuoteWindowsArgument(std::string_view argument);

// The program followed by its quoted arguments, separated by single spaces. The program name is
// read by a simpler rule (up to the next quote, no escapes), so it is put in quotes as it is; a
// Windows path cannot hold a quote.
[[nodiscard]] std::string BuildWindowsCommandLine(std::string_view program,
                                                  const std::vector<std::string>& arguments);

}  // namespace brevanto
