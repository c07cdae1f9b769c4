#pragma once

#include <fmt/printf.h>

#include <string>
#include <string_view>

namespace brevanto {

// printf-style formatting of the documented patterns ("%d veritabani yedeklendi, %d hata.").
// libfmt checks argument kinds at run time and never reads past the arguments given.
template <typename... Args>
[[nodiscard]] std::string Format(std::string_view pattern, const Args&... args) {
  try {
    return fmt::sprintf(pattern, args...);
  } catch (const std::exception&) {
    // A pattern that does not fit its arguments is a programming error; keep the text readable.
    return std::string(pattern);
  }
}

}  // namespace brevanto
