/*
 * Finds per-user and machine-wide folders, the program path and the host name on POSIX, and reads
 * and changes environment variables. The XDG config and state folders come from their variables
 * only when those are absolute. Otherwise they sit under the home folder, which comes from HOME or
 * else from the effective user's password entry. An empty path means no folder could be found.
 * GetPrivateTempDir creates a folder for each user ID under TMPDIR or /tmp, then checks its owner
 * and mode through an open descriptor before returning its name.
 */
#include "platform/Environment.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "common/Errors.h"

namespace brevanto {

namespace {

// XDG folders must be absolute; a relative value is to be ignored.
std::filesystem::path AbsoluteFromEnvironment(const char* name) {
  // An unset, empty or relative value gives an empty path, which the callers take as "not set".
  std::filesystem::path value = GetEnvironmentValue(name);
  return value.is_absolute() ? value : std::filesystem::path{};
}

std::filesystem::path HomeDir() {
  if (auto home = AbsoluteFromEnvironment("HOME"); !home.empty()) return home;
  // sysconf returns -1 when the size has no fixed limit, and then 16384 bytes are used.
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with found left null when the user has no entry, so both results are
  // checked.
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir)
    return found->pw_dir;
  return {};
}

// For example, with XDG_CONFIG_HOME unset and HOME=/home/u this gives /home/u/.config. With no
// home it gives an empty path, not a relative ".config".
std::filesystem::path XdgDir(const char* variable, const char* homeRelative) {
  if (auto dir = AbsoluteFromEnvironment(variable); !dir.empty()) return dir;
  auto home = HomeDir();
  return home.empty() ? home : home / homeRelative;
}

[[noreturn]] void ThrowSystemError(int error, const std::filesystem::path& path) {
  throw EBrevantoError(std::string(std::strerror(error)) + " (" + path.string() + ")");
}

// Owns one descriptor and closes it when it leaves scope, so each throw in GetPrivateTempDir still
// releases it. Copying is deleted so the descriptor is never closed twice.
class TFd final {
 public:
  explicit TFd(int fd) : FFd(fd) {}
  ~TFd() {
    if (FFd >= 0) close(FFd);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  [[nodiscard]] int Get() const noexcept { return FFd; }

 private:
  int FFd;
};

}  // namespace

std::string GetEnvironmentValue(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? std::string(value) : std::string();
}

void SetEnvironmentValue(const std::string& name, const std::string& value) {
  if (setenv(name.c_str(), value.c_str(), 1) != 0)
    throw EBrevantoError(std::string(std::strerror(errno)) + " (" + name + ")");
}

void UnsetEnvironmentValue(const std::string& name) {
  if (unsetenv(name.c_str()) != 0)
    throw EBrevantoError(std::string(std::strerror(errno)) + " (" + name + ")");
}

std::filesystem::path GetProgramFilePath() {
  std::error_code ec;
  // The link only exists where /proc is mounted (Linux). Otherwise the error gives an empty path.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path{} : path;
}

std::filesystem::path GetProgramDataDir() {
  return "/var/lib";
}

std::filesystem::path GetAppDataDir() {
  return XdgDir("XDG_CONFIG_HOME", ".config");
}

std::filesystem::path GetUserStateDir() {
  return XdgDir("XDG_STATE_HOME", ".local/state");
}

std::filesystem::path GetMachineStateDir() {
  return GetProgramDataDir() / "brevanto";
}

std::filesystem::path GetInstalledProgramDir() {
#ifdef BREVANTO_INSTALLED_PROGRAM_DIR
  return BREVANTO_INSTALLED_PROGRAM_DIR;
#else
  return {};
#endif
}

std::filesystem::path GetMachineConfigDir() {
  return GetMachineStateDir() / "config";
}

std::filesystem::path GetPrivateTempDir() {
  std::filesystem::path base = AbsoluteFromEnvironment("TMPDIR");
  if (base.empty()) base = "/tmp";
  const uid_t uid = geteuid();
  // For example, with TMPDIR unset and an effective user ID of 1000 this is /tmp/brevanto-1000.
  const auto dir = base / ("brevanto-" + std::to_string(uid));

  // EEXIST is accepted because an existing folder is then checked below, just like a new one.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) ThrowSystemError(errno, dir);
  // Checked through the opened folder, not the name, so nobody can swap it in between. In a
  // shared sticky /tmp a stranger may have planted the name first: we refuse it rather than use it.
  TFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.Get() < 0) {
    // O_NOFOLLOW makes a symbolic link fail with ELOOP, and O_DIRECTORY makes a plain file fail
    // with ENOTDIR.
    if (errno == ELOOP || errno == ENOTDIR)
      throw EBrevantoError("Not a private folder: " + dir.string());
    ThrowSystemError(errno, dir);
  }
  struct stat info {};
  if (fstat(fd.Get(), &info) != 0) ThrowSystemError(errno, dir);
  if (info.st_uid != uid) throw EBrevantoError("Folder owned by another user: " + dir.string());
  // The mask keeps the setuid, setgid and sticky bits too, so any extra bit leads to a reset to
  // exactly 0700.
  if ((info.st_mode & 07777) != 0700 && fchmod(fd.Get(), 0700) != 0) ThrowSystemError(errno, dir);
  return dir;
}

std::string GetComputerName() {
  // POSIX host names are at most 255 bytes (HOST_NAME_MAX on Linux is 64).
  char name[256] = {};
  // One byte is held back so the zeroed array always ends in a terminator, even if a long name is
  // cut short.
  if (gethostname(name, sizeof(name) - 1) != 0) return {};
  return name;
}

}  // namespace brevanto
