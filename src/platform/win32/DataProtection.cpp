#include "platform/DataProtection.h"

// windows.h first: the other Win32 headers depend on its types.
#include <windows.h>

#include <wincrypt.h>

#include <limits>

#include "common/Errors.h"
#include "platform/win32/WinText.h"

namespace brevanto {

namespace {

// Shown by tools that list protected blobs; it plays no part in unprotecting (24 characters).
constexpr const wchar_t* kDescription = L"Brevanto protected value";

// The API takes non-const pointers but does not write through them; an empty span still gets a
// valid address.
DATA_BLOB MakeBlob(std::span<const std::uint8_t> bytes) {
  static BYTE empty = 0;
  DATA_BLOB blob{};
  blob.cbData = static_cast<DWORD>(bytes.size());
  blob.pbData = bytes.empty() ? &empty : const_cast<BYTE*>(bytes.data());
  return blob;
}

bool FitsDword(std::size_t size) {
  return size <= std::numeric_limits<DWORD>::max();
}

struct TLocalBlob final {
  DATA_BLOB FBlob{};
  ~TLocalBlob() {
    if (FBlob.pbData) {
      SecureZeroMemory(FBlob.pbData, FBlob.cbData);
      LocalFree(FBlob.pbData);
    }
  }
};

}  // namespace

std::vector<std::uint8_t> ProtectData(std::span<const std::uint8_t> plain,
                                      std::span<const std::uint8_t> entropy) {
  if (!FitsDword(plain.size()) || !FitsDword(entropy.size()))
    throw EBrevantoError(win32::SystemErrorText(ERROR_INVALID_PARAMETER));
  DATA_BLOB in = MakeBlob(plain);
  DATA_BLOB salt = MakeBlob(entropy);
  TLocalBlob out;
  if (!CryptProtectData(&in, kDescription, entropy.empty() ? nullptr : &salt, nullptr, nullptr,
                        CRYPTPROTECT_LOCAL_MACHINE, &out.FBlob))
    throw EBrevantoError(win32::SystemErrorText(GetLastError()));
  return std::vector<std::uint8_t>(out.FBlob.pbData, out.FBlob.pbData + out.FBlob.cbData);
}

std::optional<std::vector<std::uint8_t>> UnprotectData(std::span<const std::uint8_t> blob,
                                                       std::span<const std::uint8_t> entropy) {
  if (blob.empty() || !FitsDword(blob.size()) || !FitsDword(entropy.size())) return std::nullopt;
  DATA_BLOB in = MakeBlob(blob);
  DATA_BLOB salt = MakeBlob(entropy);
  TLocalBlob out;
  if (!CryptUnprotectData(&in, nullptr, entropy.empty() ? nullptr : &salt, nullptr, nullptr,
                          CRYPTPROTECT_LOCAL_MACHINE, &out.FBlob))
    return std::nullopt;
  if (out.FBlob.cbData == 0) return std::vector<std::uint8_t>{};
  return std::vector<std::uint8_t>(out.FBlob.pbData, out.FBlob.pbData + out.FBlob.cbData);
}

}  // namespace brevanto
