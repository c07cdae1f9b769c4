#include "platform/Environment.h"

#include <windows.h>

#include <string>

#include "common/Errors.h"
#include "platform/win32/WinText.h"

// windows.h maps GetComputerName onto GetComputerNameW; ours is a different function.
#undef GetComputerName

namespace brevanto {

namespace {

std::wstring EnvironmentValueW(const std::wstring& name) {
  DWORD size = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  // The value may change between the two calls; retry until it fits.
  for (;;) {
    const DWORD written = GetEnvironmentVariableW(name.c_str(), value.data(), size);
    if (written == 0) return {};
    if (written < size) {
      value.resize(written);
      return value;
    }
    size = written;
    value.assign(size, L'\0');
  }
}

std::filesystem::path FolderFromEnvironment(const wchar_t* name) {
  return std::filesystem::path(EnvironmentValueW(name));
}

}  // namespace

std::string GetEnvironmentValue(const std::string& name) {
  return win32::Narrow(EnvironmentValueW(win32::Widen(name)));
}

void SetEnvironmentValue(const std::string& name, const std::string& value) {
  const std::wstring wideValue = win32::Widen(value);
  // An empty value would delete the variable through the null pointer path; pass L"" instead.
  if (!SetEnvironmentVariableW(win32::Widen(name).c_str(), wideValue.c_str()))
    throw EBrevantoError(win32::SystemErrorText(GetLastError()));
}

void UnsetEnvironmentValue(const std::string& name) {
  if (!SetEnvironmentVariableW(win32::Widen(name).c_str(), nullptr) &&
      GetLastError() != ERROR_ENVVAR_NOT_FOUND)
    throw EBrevantoError(win32::SystemErrorText(GetLastError()));
}

std::filesystem::path GetProgramFilePath() {
  // Long paths may exceed MAX_PATH; grow until the name fits.
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= 32768) return {};
    buffer.resize(buffer.size() * 2);
  }
}

std::filesystem::path GetProgramDataDir() {
  return FolderFromEnvironment(L"PROGRAMDATA");
}

std::filesystem::path GetAppDataDir() {
  return FolderFromEnvironment(L"APPDATA");
}

std::filesystem::path GetUserStateDir() {
  return FolderFromEnvironment(L"LOCALAPPDATA");
}

std::filesystem::path GetMachineStateDir() {
  auto programData = GetProgramDataDir();
  return programData.empty() ? programData : programData / L"Brevanto";
}

// The installer lets the user choose the folder; the "config" folder beside the programs is
// what both of them resolve, so there is no fixed installed folder to recognise.
std::filesystem::path GetInstalledProgramDir() {
  return {};
}

std::filesystem::path GetMachineConfigDir() {
  return {};
}

std::filesystem::path GetPrivateTempDir() {
  // The user's temp folder is already private to the user's profile.
  wchar_t buffer[MAX_PATH + 1] = {};
  const DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
  if (length == 0 || length > MAX_PATH)
    throw EBrevantoError(win32::SystemErrorText(GetLastError()));
  return std::filesystem::path(std::wstring(buffer, length));
}

std::string GetComputerName() {
  if (auto name = EnvironmentValueW(L"COMPUTERNAME"); !name.empty()) return win32::Narrow(name);
  wchar_t buffer[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(buffer, &size)) return {};
  return win32::Narrow(std::wstring(buffer, size));
}

}  // namespace brevanto
