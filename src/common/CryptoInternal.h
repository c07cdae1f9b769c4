#pragma once

// Shared by the portable part of Crypto and its per-OS back end (OpenSSL, or CNG on Windows).

#include <string>
#include <string_view>

namespace brevanto {

[[nodiscard]] std::string HexLower(std::string_view bytes);

}  // namespace brevanto
