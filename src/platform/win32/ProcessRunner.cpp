/*
 * Starts one child program on Windows and waits for it. RunChecked validates the request, opens
 * the standard handles, builds an environment block and a command line, and starts the child
 * suspended so it can join a kill-on-close job before it runs. WaitForChild then polls the
 * process, the stop flag and the deadline in short slices; a time-out or stop ends the whole job.
 * Failures come back as text in the result's Error, and Run turns any exception into such a text.
 * THandle and TAttributeList release their Win32 resources on every exit path.
 */
#include "platform/ProcessRunner.h"

#include <windows.h>

#include <algorithm>
#include <exception>
#include <string_view>
#include <utility>

#include "common/CommandLine.h"
#include "platform/win32/WinText.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;
using TClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Upper bound between two looks at the stop flag; the header promises 100 ms.
constexpr auto kPollInterval = 50ms;

// Owns one kernel handle. INVALID_HANDLE_VALUE, the failure value of CreateFileW, is stored as
// null, so Valid() covers both failure values Win32 uses.
class THandle final {
 public:
  THandle() = default;
  explicit THandle(HANDLE handle) : FHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  ~THandle() { Reset(); }
  THandle(THandle&& other) noexcept : FHandle(std::exchange(other.FHandle, nullptr)) {}
  // The self-check keeps `x = std::move(x)` from closing the handle it is about to keep.
  THandle& operator=(THandle&& other) noexcept {
    if (this != &other) {
      Reset();
      FHandle = std::exchange(other.FHandle, nullptr);
    }
    return *this;
  }
  THandle(const THandle&) = delete;
  THandle& operator=(const THandle&) = delete;

  [[nodiscard]] HANDLE Get() const { return FHandle; }
  [[nodiscard]] bool Valid() const { return FHandle != nullptr; }
  void Reset() {
    if (FHandle != nullptr) CloseHandle(FHandle);
    FHandle = nullptr;
  }

 private:
  HANDLE FHandle = nullptr;
};

// The first call only reports the bytes needed for `count` attributes and fails on purpose; the
// second builds the list inside FBuffer. FList stays null when the second fails, which callers
// check through Get().
class TAttributeList final {
 public:
  explicit TAttributeList(DWORD count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    FBuffer.resize(size);
    FList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(FBuffer.data());
    if (!InitializeProcThreadAttributeList(FList, count, 0, &size)) FList = nullptr;
  }
  ~TAttributeList() {
    if (FList != nullptr) DeleteProcThreadAttributeList(FList);
  }
  TAttributeList(const TAttributeList&) = delete;
  TAttributeList& operator=(const TAttributeList&) = delete;
  [[nodiscard]] LPPROC_THREAD_ATTRIBUTE_LIST Get() const { return FList; }

 private:
  std::vector<unsigned char> FBuffer;
  LPPROC_THREAD_ATTRIBUTE_LIST FList = nullptr;
};

[[nodiscard]] std::string LastErrorText() {
  return win32::SystemErrorText(GetLastError());
}

// path::string() would use the ANSI code page; our text is UTF-8.
[[nodiscard]] std::string Utf8(const fs::path& path) {
  return win32::Narrow(path.wstring());
}

// Inheritable, so it can become the child's standard handle; the attribute list below keeps every
// other inheritable handle of ours out of the child.
[[nodiscard]] THandle OpenStdHandle(const fs::path& path, bool write, std::string& error) {
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // An empty path means no file: NUL, opened as an existing device, gives empty input or swallows
  // output.
  const bool discard = path.empty();
  // CREATE_ALWAYS truncates an existing output file, so each run starts it empty.
  THandle handle(CreateFileW(discard ? L"NUL" : path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, &security,
                             discard ? OPEN_EXISTING : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                             nullptr));
  if (!handle.Valid())
    error =
        "cannot create '" + (discard ? std::string("NUL") : Utf8(path)) + "': " + LastErrorText();
  return handle;
}

// Two handles name the same file when volume serial and file index agree. So "out.txt" and
// ".\OUT.TXT" match here though they differ as paths; any query failure gives false.
[[nodiscard]] bool SameFile(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION first{};
  BY_HANDLE_FILE_INFORMATION second{};
  return GetFileInformationByHandle(a, &first) && GetFileInformationByHandle(b, &second) &&
         first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
         first.nFileIndexHigh == second.nFileIndexHigh &&
         first.nFileIndexLow == second.nFileIndexLow;
}

[[nodiscard]] std::wstring_view EntryName(std::wstring_view entry) {
  // Names of the hidden per-drive entries ("=C:=C:\dir") start with '='.
  const auto equals = entry.find(L'=', 1);
  return entry.substr(0, equals);
}

[[nodiscard]] bool SameName(std::wstring_view a, std::wstring_view b) {
  // An ordinal comparison with case ignored (TRUE), so "Path" and "PATH" are one name.
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// Ours, with the request's variables added or put in place of same-named ones (names compare
// without case, as Windows does), sorted by name as the block must be.
[[nodiscard]] std::wstring BuildEnvironmentBlock(
    const std::map<std::string, std::string>& additions) {
  std::vector<std::wstring> added;
  for (const auto& [name, value] : additions) added.push_back(win32::Widen(name + "=" + value));
  std::vector<std::wstring> entries;
  if (LPWCH block = GetEnvironmentStringsW(); block != nullptr) {
    for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
      const std::wstring_view text(entry);
      // An inherited entry is dropped when any added name equals its name, so adding TEMP=D:\t
      // removes the inherited Temp and the added value wins.
      const bool replaced = std::any_of(added.begin(), added.end(), [&](const std::wstring& a) {
        return SameName(EntryName(a), EntryName(text));
      });
      if (!replaced) entries.emplace_back(text);
    }
    FreeEnvironmentStringsW(block);
  }
  entries.insert(entries.end(), added.begin(), added.end());
  // stable_sort keeps entries with equal names in their current order.
  std::stable_sort(
      entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
        const auto na = EntryName(a);
        const auto nb = EntryName(b);
        return CompareStringOrdinal(na.data(), static_cast<int>(na.size()), nb.data(),
                                    static_cast<int>(nb.size()), TRUE) == CSTR_LESS_THAN;
      });
  std::wstring result;
  for (const std::wstring& entry : entries) {
    result += entry;
    result += L'\0';
  }
  // An empty block still needs its two terminators.
  if (result.empty()) result += L'\0';
  // Each entry ends with NUL and the block with one more; a block with no entries is two NULs.
  result += L'\0';
  return result;
}

// Returns the first problem as text, or an empty string when the request may start. An '=' in a
// name, or a NUL anywhere, would cut or split an entry of the block or the command line.
[[nodiscard]] std::string CheckRequest(const TProcessRequest& request) {
  if (request.Program.empty()) return "no program given";
  for (const auto& [name, value] : request.Environment)
    if (name.empty() || name.find('=') != std::string::npos ||
        name.find('\0') != std::string::npos || value.find('\0') != std::string::npos)
      return "invalid environment variable '" + name + "'";
  for (const std::string& argument : request.Arguments)
    if (argument.find('\0') != std::string::npos) return "an argument holds a NUL character";
  if (!request.WorkingDirectory.empty()) {
    std::error_code ec;
    if (!fs::is_directory(request.WorkingDirectory, ec))
      return "working folder '" + Utf8(request.WorkingDirectory) + "' does not exist";
  }
  return {};
}

enum class EWaitEnd { Exited, Deadline, StopRequested };

// Waits in slices of at most kPollInterval, cut to what is left before the deadline, and checks
// the stop flag and then the deadline after each slice. With 120 ms left, slices of 50, 50 and 20
// ms end in Deadline unless the process exits first.
EWaitEnd WaitForChild(HANDLE process, std::optional<TClock::time_point> deadline,
                      const std::atomic<bool>* stop) {
  for (;;) {
    auto slice = std::chrono::milliseconds(kPollInterval);
    if (deadline) {
      const auto remaining =
          std::chrono::ceil<std::chrono::milliseconds>(*deadline - TClock::now());
      slice = std::clamp<std::chrono::milliseconds>(remaining, 0ms, kPollInterval);
    }
    if (WaitForSingleObject(process, static_cast<DWORD>(slice.count())) != WAIT_TIMEOUT)
      return EWaitEnd::Exited;
    if (stop != nullptr && stop->load()) return EWaitEnd::StopRequested;
    if (deadline && TClock::now() >= *deadline) return EWaitEnd::Deadline;
  }
}

TProcessResult RunChecked(const TProcessRequest& request) {
  TProcessResult result;
  result.Error = CheckRequest(request);
  if (!result.Error.empty()) return result;

  // A bare name is looked up by the system (program folder, system folders, PATH); anything else
  // is started as the file it names.
  const bool bareName = !request.Program.has_parent_path();
  std::error_code ec;
  // A path with a folder part is made absolute against the current folder, not against
  // WorkingDirectory.
  const fs::path program = bareName ? request.Program : fs::absolute(request.Program, ec);
  if (ec) {
    result.Error = "cannot start '" + Utf8(request.Program) + "': " + ec.message();
    return result;
  }

  // Standard input is always NUL, so the child reads nothing from us.
  THandle input = OpenStdHandle({}, false, result.Error);
  if (!input.Valid()) return result;
  THandle output = OpenStdHandle(request.StdOutFile, true, result.Error);
  if (!output.Valid()) return result;
  // The same file for both streams must be one open file: two would each write from offset 0
  // over the other's output.
  THandle error;
  // An empty StdErrFile discards errors even when StdOutFile is set; with both empty, one NUL
  // handle serves both. Otherwise equal paths after lexical normalization share the output handle,
  // and SameFile catches spellings that differ as text.
  const bool errIsOut = request.StdErrFile.empty() ? request.StdOutFile.empty()
                                                   : request.StdErrFile.lexically_normal() ==
                                                         request.StdOutFile.lexically_normal();
  if (!errIsOut) {
    error = OpenStdHandle(request.StdErrFile, true, result.Error);
    if (!error.Valid()) return result;
    if (!request.StdOutFile.empty() && !request.StdErrFile.empty() &&
        SameFile(output.Get(), error.Get()))
      error.Reset();
  }
  const HANDLE errorHandle = error.Valid() ? error.Get() : output.Get();

  std::vector<HANDLE> inherited{input.Get(), output.Get()};
  // The error handle is added only when it differs from output, so the list holds no handle twice.
  if (errorHandle != output.Get()) inherited.push_back(errorHandle);
  // One slot, for PROC_THREAD_ATTRIBUTE_HANDLE_LIST alone.
  TAttributeList attributes(1);
  if (attributes.Get() == nullptr ||
      !UpdateProcThreadAttribute(attributes.Get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                 inherited.data(), inherited.size() * sizeof(HANDLE), nullptr,
                                 nullptr)) {
    result.Error = "cannot prepare the start of '" + Utf8(program) + "': " + LastErrorText();
    return result;
  }

  STARTUPINFOEXW startup{};
  // cb must be the size of the extended structure for EXTENDED_STARTUPINFO_PRESENT to take the
  // attribute list.
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.Get();
  startup.StartupInfo.hStdOutput = output.Get();
  startup.StartupInfo.hStdError = errorHandle;
  startup.lpAttributeList = attributes.Get();

  // Killing the job on close reaches everything the child started, and nothing outlives us.
  THandle job(CreateJobObjectW(nullptr, nullptr));
  // Without JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE, closing `job` would leave its processes running.
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!job.Valid() || !SetInformationJobObject(job.Get(), JobObjectExtendedLimitInformation,
                                               &limits, sizeof(limits))) {
    result.Error = "cannot prepare the start of '" + Utf8(program) + "': " + LastErrorText();
    return result;
  }

  // CreateProcessW may write into the command line, hence a mutable std::wstring passed through
  // data().
  std::wstring commandLine =
      win32::Widen(BuildWindowsCommandLine(Utf8(program), request.Arguments));
  std::wstring environment = BuildEnvironmentBlock(request.Environment);
  // For a bare name the application name stays null, so CreateProcessW searches for the first
  // token of the command line.
  const std::wstring applicationName = bareName ? std::wstring() : program.wstring();
  const std::wstring workingDirectory = request.WorkingDirectory.wstring();

  PROCESS_INFORMATION info{};
  // Suspended until it is in the job, so nothing it starts can escape the job.
  if (!CreateProcessW(
          bareName ? nullptr : applicationName.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
          CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED |
              EXTENDED_STARTUPINFO_PRESENT,
          environment.data(), workingDirectory.empty() ? nullptr : workingDirectory.c_str(),
          &startup.StartupInfo, &info)) {
    result.Error = "cannot start '" + Utf8(program) + "': " + LastErrorText();
    return result;
  }
  THandle process(info.hProcess);
  THandle thread(info.hThread);
  // The child holds its own copies now.
  input.Reset();
  output.Reset();
  error.Reset();

  // When joining the job or resuming fails, the child is ended and waited for, so it never runs
  // outside the job.
  if (!AssignProcessToJobObject(job.Get(), process.Get()) ||
      ResumeThread(thread.Get()) == static_cast<DWORD>(-1)) {
    result.Error = "cannot start '" + Utf8(program) + "': " + LastErrorText();
    TerminateProcess(process.Get(), 1);
    WaitForSingleObject(process.Get(), INFINITE);
    return result;
  }
  result.Started = true;

  std::optional<TClock::time_point> deadline;
  // A negative Timeout counts as 0: the first slice is 0 ms, and a child that has not finished by
  // then is ended at once.
  if (request.Timeout) deadline = TClock::now() + std::max(*request.Timeout, 0ms);
  switch (WaitForChild(process.Get(), deadline, request.StopRequested)) {
    case EWaitEnd::Exited:
      break;
    case EWaitEnd::Deadline:
      result.TimedOut = true;
      break;
    case EWaitEnd::StopRequested:
      result.Stopped = true;
      break;
  }
  // ExitCode is not set in these cases; TimedOut or Stopped says why the child ended.
  if (result.TimedOut || result.Stopped) {
    // Console programs without a window get no polite stop we could send; the job ends them all.
    TerminateJobObject(job.Get(), 1);
    WaitForSingleObject(process.Get(), INFINITE);
    return result;
  }
  DWORD code = 0;
  // ExitCode is set only when GetExitCodeProcess succeeds; a code of 0x80000000 or more becomes
  // negative in the cast.
  if (GetExitCodeProcess(process.Get(), &code)) result.ExitCode = static_cast<int>(code);
  // Closing the job ends whatever the program left running, as on the other systems.
  return result;
}

}  // namespace

// Exceptions from RunChecked become the result's Error, with Started left as RunChecked had not
// set it.
TProcessResult TProcessRunner::Run(const TProcessRequest& request) {
  try {
    return RunChecked(request);
  } catch (const std::exception& e) {
    // Text that cannot be widened (invalid UTF-8) and the like: the program was not started.
    TProcessResult result;
    result.Error = e.what();
    return result;
  }
}

// One runner shared by all callers, built on first use; the local static is initialized once even
// with several threads.
IProcessRunner& DefaultProcessRunner() {
  static TProcessRunner runner;
  return runner;
}

}  // namespace brevanto
