#pragma once

// Shared by the engine's flows: the text of an exception that reached the edge of a public
// operation.

#include <exception>
#include <filesystem>
#include <new>
#include <string>

#include "common/Errors.h"

namespace brevanto {

// The text a person sees for an exception that reached the edge of a run.
inline std::string ExceptionText(const std::exception& e) {
  if (dynamic_cast<const EBrevantoError*>(&e) != nullptr) return e.what();
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr)
    return "Bellek yetersiz; islem tamamlanamadi.";
  if (const auto* fs = dynamic_cast<const std::filesystem::filesystem_error*>(&e))
    return std::string("Dosya sistemi hatasi: ") + fs->what();
  return std::string("Beklenmeyen hata: ") + e.what();
}

}  // namespace brevanto
