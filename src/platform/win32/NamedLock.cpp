#include "platform/NamedLock.h"

// windows.h first: the other Win32 headers depend on its types.
#include <windows.h>

#include <sddl.h>

#include <string>

#include "platform/win32/WinText.h"

namespace brevanto {

namespace {

// Everyone (WD) gets full access, so the service account and the desktop user share the mutex.
constexpr const wchar_t* kEveryoneMayUse = L"D:(A;;GA;;;WD)";

std::wstring MutexBaseName(const std::string& name) {
  // A backslash would open another namespace inside the name.
  std::wstring wide = win32::Widen(name);
  for (auto& c : wide)
    if (c == L'\\') c = L'_';
  return wide;
}

HANDLE CreateEveryoneMutex(const std::wstring& fullName) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kEveryoneMayUse, SDDL_REVISION_1,
                                                            &descriptor, nullptr))
    return nullptr;
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof(attributes);
  attributes.lpSecurityDescriptor = descriptor;
  attributes.bInheritHandle = FALSE;
  HANDLE mutex = CreateMutexW(&attributes, FALSE, fullName.c_str());
  const DWORD error = GetLastError();
  LocalFree(descriptor);
  SetLastError(error);
  return mutex;
}

HANDLE OpenSharedMutex(const std::wstring& baseName) {
  const std::wstring globalName = L"Global\\" + baseName;
  if (HANDLE mutex = CreateEveryoneMutex(globalName)) return mutex;
  if (HANDLE mutex = CreateMutexW(nullptr, FALSE, globalName.c_str())) return mutex;
  // Created by another account whose descriptor does not let us create: waiting is enough.
  if (GetLastError() == ERROR_ACCESS_DENIED)
    if (HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, globalName.c_str())) return mutex;
  // No right to the global namespace: at least the programs of this session exclude each other.
  return CreateMutexW(nullptr, FALSE, (L"Local\\" + baseName).c_str());
}

}  // namespace

struct TNamedLock::TImpl final {
  std::string FName;
  HANDLE FMutex = nullptr;
  bool FHeld = false;
};

TNamedLock::TNamedLock(std::string name, std::filesystem::path /*lockDir*/)
    : FImpl(std::make_unique<TImpl>()) {
  FImpl->FName = std::move(name);
}

TNamedLock::~TNamedLock() {
  Unlock();
  if (FImpl->FMutex) CloseHandle(FImpl->FMutex);
}

bool TNamedLock::TryLock(std::chrono::milliseconds timeout) {
  if (FImpl->FHeld) return true;
  if (!FImpl->FMutex) FImpl->FMutex = OpenSharedMutex(MutexBaseName(FImpl->FName));
  if (!FImpl->FMutex) return false;
  const auto count = timeout.count();
  const DWORD wait = count <= 0                                  ? 0
                     : count >= static_cast<long long>(INFINITE) ? INFINITE - 1
                                                                 : static_cast<DWORD>(count);
  const DWORD result = WaitForSingleObject(FImpl->FMutex, wait);
  // WAIT_ABANDONED: the previous owner died holding it; we own it now.
  FImpl->FHeld = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
  return FImpl->FHeld;
}

void TNamedLock::Unlock() noexcept {
  if (!FImpl->FHeld) return;
  ReleaseMutex(FImpl->FMutex);
  FImpl->FHeld = false;
}

bool TNamedLock::IsLocked() const noexcept {
  return FImpl->FHeld;
}

const std::string& TNamedLock::Name() const noexcept {
  return FImpl->FName;
}

}  // namespace brevanto
