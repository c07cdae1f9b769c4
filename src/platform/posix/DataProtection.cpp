#include "platform/DataProtection.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "common/Errors.h"
#include "platform/Environment.h"
#include "platform/FileCreationMask.h"

namespace brevanto {

namespace {

constexpr std::uint8_t kBlobVersion = 1;
constexpr std::size_t kSecretSize = 32;
constexpr std::size_t kKeySize = 32;    // AES-256
constexpr std::size_t kNonceSize = 12;  // the GCM standard nonce
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kBlobOverhead = 1 + kNonceSize + kTagSize;
constexpr std::string_view kKdfSalt = "brevanto machine protection v1";
constexpr std::string_view kKdfInfo = "brevanto data key";
constexpr const char* kMachineIdFile = "/etc/machine-id";
constexpr const char* kSecretFileName = "machine.key";

struct TCipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
struct TPkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* ctx) const noexcept { EVP_PKEY_CTX_free(ctx); }
};
using TCipherCtx = std::unique_ptr<EVP_CIPHER_CTX, TCipherCtxDeleter>;
using TPkeyCtx = std::unique_ptr<EVP_PKEY_CTX, TPkeyCtxDeleter>;

// Key material that is wiped when it goes out of scope.
template <std::size_t N>
struct TSecretBytes final {
  std::array<std::uint8_t, N> FBytes{};
  TSecretBytes() = default;
  TSecretBytes(const TSecretBytes& other) : FBytes(other.FBytes) {}
  TSecretBytes& operator=(const TSecretBytes&) = delete;
  ~TSecretBytes() { OPENSSL_cleanse(FBytes.data(), FBytes.size()); }
};
using TMachineSecret = TSecretBytes<kSecretSize>;
using TDataKey = TSecretBytes<kKeySize>;

class TFd final {
 public:
  explicit TFd(int fd) : FFd(fd) {}
  ~TFd() { Reset(); }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  [[nodiscard]] int Get() const noexcept { return FFd; }
  int Reset() noexcept {
    const int result = FFd >= 0 ? close(FFd) : 0;
    FFd = -1;
    return result;
  }

 private:
  int FFd;
};

[[noreturn]] void ThrowOpenSslError(const char* what) {
  char text[256] = {};
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code != 0) ERR_error_string_n(code, text, sizeof(text));
  throw EBrevantoError(std::string(what) + (code != 0 ? std::string(": ") + text : std::string()));
}

std::string SystemText(int error, const std::filesystem::path& path) {
  return std::string(std::strerror(error)) + " (" + path.string() + ")";
}

void RandomBytes(std::uint8_t* out, std::size_t size) {
  if (RAND_bytes(out, static_cast<int>(size)) != 1) ThrowOpenSslError("RAND_bytes failed");
}

enum class TSecretState { Ready, Missing, NoAccess, Broken };

// What tells one version of a file from another without reading it: a file replaced, rewritten
// or given other permissions changes at least one of these.
struct TFileIdentity final {
  dev_t FDevice = 0;
  ino_t FInode = 0;
  off_t FSize = 0;
  timespec FModified{};
  timespec FChanged{};
  mode_t FMode = 0;
  uid_t FOwner = 0;
  gid_t FGroup = 0;

  static TFileIdentity Of(const struct stat& info) {
    return {info.st_dev,  info.st_ino,  info.st_size, info.st_mtim,
            info.st_ctim, info.st_mode, info.st_uid,  info.st_gid};
  }
  [[nodiscard]] bool operator==(const TFileIdentity& other) const {
    return FDevice == other.FDevice && FInode == other.FInode && FSize == other.FSize &&
           FModified.tv_sec == other.FModified.tv_sec &&
           FModified.tv_nsec == other.FModified.tv_nsec &&
           FChanged.tv_sec == other.FChanged.tv_sec && FChanged.tv_nsec == other.FChanged.tv_nsec &&
           FMode == other.FMode && FOwner == other.FOwner && FGroup == other.FGroup;
  }
};

std::optional<TFileIdentity> IdentityOfPath(const char* path) {
  struct stat info {};
  if (stat(path, &info) != 0) return std::nullopt;
  return TFileIdentity::Of(info);
}

struct TSecretRead final {
  TSecretState FState = TSecretState::Missing;
  TMachineSecret FSecret;
  std::string FError;
  TFileIdentity FIdentity;  // of the file the secret was read from (Ready only)
};

bool ReadAll(int fd, std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = read(fd, out + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t put = write(fd, data + done, size - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<std::size_t>(put);
  }
  return true;
}

TSecretRead ReadSecret(const std::filesystem::path& path) {
  TSecretRead result;
  TFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) {
    const int error = errno;
    result.FState = (error == ENOENT || error == ENOTDIR) ? TSecretState::Missing
                    : (error == EACCES || error == EPERM) ? TSecretState::NoAccess
                                                          : TSecretState::Broken;
    result.FError = SystemText(error, path);
    return result;
  }
  struct stat info {};
  if (fstat(fd.Get(), &info) != 0) {
    result.FState = TSecretState::Broken;
    result.FError = SystemText(errno, path);
    return result;
  }
  if (!S_ISREG(info.st_mode) || info.st_size != static_cast<off_t>(kSecretSize) ||
      !ReadAll(fd.Get(), result.FSecret.FBytes.data(), kSecretSize)) {
    result.FState = TSecretState::Broken;
    result.FError = "Machine key file is not a " + std::to_string(kSecretSize) + "-byte file (" +
                    path.string() + ")";
    return result;
  }
  result.FIdentity = TFileIdentity::Of(info);
  result.FState = TSecretState::Ready;
  return result;
}

// Creates the secret file unless another process got there first; either way the secret on disk
// afterwards is read back, so racing processes all end up with the winner's secret. The new
// secret is written completely under a private temporary name and only then linked to the final
// name: link() never replaces an existing file, and readers never see a half-written one.
TSecretRead CreateSecret(const std::filesystem::path& path) {
  TSecretRead failed;
  failed.FState = TSecretState::Broken;
  const auto folder = path.parent_path();
  std::error_code ec;
  if (!folder.empty()) std::filesystem::create_directories(folder, ec);

  std::array<std::uint8_t, 8> tag{};
  RandomBytes(tag.data(), tag.size());
  std::string suffix = "." + std::to_string(getpid()) + ".";
  for (auto byte : tag) {
    suffix += "0123456789abcdef"[byte >> 4];
    suffix += "0123456789abcdef"[byte & 15];
  }
  auto temp = path;
  temp += suffix;

  TFd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.Get() < 0) {
    failed.FError = SystemText(errno, temp);
    return failed;
  }
  TMachineSecret secret;
  RandomBytes(secret.FBytes.data(), secret.FBytes.size());
  // Regardless of the umask: 0600, only the owner may read the secret; 0640 in a setgid folder
  // (the installed /var/lib/brevanto, group "brevanto"), whose group the file takes, so the
  // desktop program of a group member reads what the service protects.
  struct stat folderInfo {};
  const bool sharedFolder = stat(folder.empty() ? "." : folder.c_str(), &folderInfo) == 0 &&
                            (folderInfo.st_mode & S_ISGID) != 0;
  const bool written = fchmod(fd.Get(), sharedFolder ? 0640 : 0600) == 0 &&
                       WriteAll(fd.Get(), secret.FBytes.data(), secret.FBytes.size()) &&
                       fsync(fd.Get()) == 0;
  const int writeError = errno;
  if (fd.Reset() != 0 || !written) {
    failed.FError = SystemText(written ? errno : writeError, temp);
    unlink(temp.c_str());
    return failed;
  }
  const bool linked = link(temp.c_str(), path.c_str()) == 0;
  const int linkError = errno;
  unlink(temp.c_str());
  if (!linked && linkError != EEXIST) {
    failed.FError = SystemText(linkError, path);
    return failed;
  }
  if (linked && !folder.empty()) {
    TFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Get() >= 0) fsync(dir.Get());
  }
  return ReadSecret(path);
}

std::vector<std::filesystem::path> SecretCandidates() {
  if (auto chosen = GetEnvironmentValue(kMachineKeyFileVariable); !chosen.empty())
    return {std::filesystem::path(chosen)};
  const auto machineDir = GetMachineStateDir();
  std::vector<std::filesystem::path> candidates{machineDir / kSecretFileName};
  // Once the install step made the machine folder, the secret lives there and nowhere else: a
  // desktop user who cannot create it there must not start a key of their own, which the
  // service could not read. The user's folder serves programs run from a build tree only.
  std::error_code ec;
  if (std::filesystem::exists(machineDir, ec) || ec) return candidates;
  if (auto userState = GetUserStateDir(); !userState.empty())
    candidates.push_back(userState / "brevanto" / kSecretFileName);
  return candidates;
}

[[noreturn]] void ThrowNoAccess(const std::filesystem::path& path) {
  throw EMachineKeyAccessError("Makine anahtari okunamadi: " + path.string() +
                               " dosyasina erisim izni yok. Bu programi calistiran hesap '" +
                               kSharedGroupName + "' grubuna eklenmeli (ornek: sudo usermod -aG " +
                               kSharedGroupName + " <kullanici>) ve oturum yeniden acilmali.");
}

// The secret used for protecting: the first readable candidate, else a new one in the first
// candidate folder that can be written. A candidate that exists but is damaged, or that this
// account may not read (not a member of the group), stops the search: silently starting a
// second secret would orphan everything protected with the first, and the other program would
// move the stores it can no longer read aside.
TMachineSecret SecretForProtect() {
  const auto candidates = SecretCandidates();
  for (const auto& path : candidates) {
    auto read = ReadSecret(path);
    if (read.FState == TSecretState::Ready) return read.FSecret;
    if (read.FState == TSecretState::NoAccess) ThrowNoAccess(path);
    if (read.FState == TSecretState::Broken) throw EBrevantoError(read.FError);
  }
  std::string lastError;
  for (const auto& path : candidates) {
    auto created = CreateSecret(path);
    if (created.FState == TSecretState::Ready) return created.FSecret;
    lastError = created.FError;
  }
  throw EBrevantoError(lastError);
}

std::string ReadMachineId() {
  std::ifstream in(kMachineIdFile, std::ios::binary);
  std::string id;
  if (in) std::getline(in, id);
  while (!id.empty() && (id.back() == ' ' || id.back() == '\r' || id.back() == '\t')) id.pop_back();
  return id;
}

// The machine id file is read again only when it is another file than the one read last.
struct TMachineIdCache final {
  std::mutex FMutex;
  std::optional<TFileIdentity> FIdentity;
  std::string FId;
};

TMachineIdCache& MachineIdCache() {
  static TMachineIdCache cache;
  return cache;
}

std::string MachineId() {
  const auto before = IdentityOfPath(kMachineIdFile);
  auto& cache = MachineIdCache();
  {
    std::lock_guard lock(cache.FMutex);
    if (before && cache.FIdentity == before) return cache.FId;
  }
  std::string id = ReadMachineId();
  // Kept only when the file did not change while it was read.
  if (before && IdentityOfPath(kMachineIdFile) == before) {
    std::lock_guard lock(cache.FMutex);
    cache.FIdentity = before;
    cache.FId = id;
  }
  return id;
}

TDataKey DeriveKey(const TMachineSecret& secret, const std::string& machineId,
                   std::span<const std::uint8_t> entropy) {
  // Entropy of any length goes into the info through its digest (HKDF info has a size cap).
  std::array<std::uint8_t, 32> entropyDigest{};
  unsigned int digestSize = 0;
  if (EVP_Digest(entropy.data(), entropy.size(), entropyDigest.data(), &digestSize, EVP_sha256(),
                 nullptr) != 1)
    ThrowOpenSslError("SHA-256 failed");

  std::vector<std::uint8_t> ikm(secret.FBytes.begin(), secret.FBytes.end());
  ikm.insert(ikm.end(), machineId.begin(), machineId.end());
  std::vector<std::uint8_t> info(kKdfInfo.begin(), kKdfInfo.end());
  info.insert(info.end(), entropyDigest.begin(), entropyDigest.end());

  TDataKey key;
  std::size_t keySize = key.FBytes.size();
  TPkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  const bool ok =
      ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
      EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) == 1 &&
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(),
                                  reinterpret_cast<const unsigned char*>(kKdfSalt.data()),
                                  static_cast<int>(kKdfSalt.size())) == 1 &&
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), ikm.data(), static_cast<int>(ikm.size())) == 1 &&
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), info.data(), static_cast<int>(info.size())) == 1 &&
      EVP_PKEY_derive(ctx.get(), key.FBytes.data(), &keySize) == 1 && keySize == kKeySize;
  OPENSSL_cleanse(ikm.data(), ikm.size());
  if (!ok) ThrowOpenSslError("HKDF failed");
  return key;
}

// Unprotecting is frequent (every protected setting, every saved token) and the secret and the
// machine id hardly ever change, so the derived keys are kept for the process, each under the
// identity of the secret file it came from, the machine id and the digest of the entropy. A
// secret file that is replaced, rewritten or re-permissioned is another identity and is read
// afresh; a kept key that no longer opens a blob is never the last word either (see
// UnprotectData). Protecting always reads the secret afresh: a blob must never be sealed with a
// secret the file no longer holds.
struct TKeyCacheEntry final {
  std::string FPath;
  TFileIdentity FSecretIdentity;
  std::string FMachineId;
  std::array<std::uint8_t, 32> FEntropyDigest{};
  TDataKey FKey;
};

struct TKeyCache final {
  static constexpr std::size_t kLimit = 16;
  std::mutex FMutex;
  std::vector<std::unique_ptr<TKeyCacheEntry>> FEntries;
};

TKeyCache& KeyCache() {
  static TKeyCache cache;
  return cache;
}

std::array<std::uint8_t, 32> EntropyDigest(std::span<const std::uint8_t> entropy) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int size = 0;
  if (EVP_Digest(entropy.data(), entropy.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1)
    ThrowOpenSslError("SHA-256 failed");
  return digest;
}

std::optional<TDataKey> CachedKey(const std::string& path, const TFileIdentity& identity,
                                  const std::string& machineId,
                                  const std::array<std::uint8_t, 32>& entropyDigest) {
  auto& cache = KeyCache();
  std::lock_guard lock(cache.FMutex);
  for (const auto& entry : cache.FEntries) {
    if (entry->FPath == path && entry->FSecretIdentity == identity &&
        entry->FMachineId == machineId && entry->FEntropyDigest == entropyDigest)
      return entry->FKey;
  }
  return std::nullopt;
}

void StoreKey(const std::string& path, const TFileIdentity& identity, const std::string& machineId,
              const std::array<std::uint8_t, 32>& entropyDigest, const TDataKey& key) {
  auto entry = std::make_unique<TKeyCacheEntry>();
  entry->FPath = path;
  entry->FSecretIdentity = identity;
  entry->FMachineId = machineId;
  entry->FEntropyDigest = entropyDigest;
  entry->FKey.FBytes = key.FBytes;
  auto& cache = KeyCache();
  std::lock_guard lock(cache.FMutex);
  // Whatever was kept for this file and entropy before belongs to an older version of it.
  std::erase_if(cache.FEntries, [&](const auto& old) {
    return old->FPath == path && old->FEntropyDigest == entropyDigest;
  });
  if (cache.FEntries.size() >= TKeyCache::kLimit) cache.FEntries.erase(cache.FEntries.begin());
  cache.FEntries.push_back(std::move(entry));
}

std::optional<std::vector<std::uint8_t>> Decrypt(const TDataKey& key,
                                                 std::span<const std::uint8_t> blob) {
  const auto nonce = blob.subspan(1, kNonceSize);
  const auto cipher = blob.subspan(1 + kNonceSize, blob.size() - kBlobOverhead);
  const auto tag = blob.subspan(blob.size() - kTagSize);
  TCipherCtx ctx(EVP_CIPHER_CTX_new());
  std::vector<std::uint8_t> plain(cipher.size() + 16);
  int outSize = 0;
  int finalSize = 0;
  int aadSize = 0;
  const bool ok =
      ctx &&
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.FBytes.data(), nonce.data()) ==
          1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &aadSize, blob.data(), 1) == 1 &&
      (cipher.empty() || EVP_DecryptUpdate(ctx.get(), plain.data(), &outSize, cipher.data(),
                                           static_cast<int>(cipher.size())) == 1) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          const_cast<std::uint8_t*>(tag.data())) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + outSize, &finalSize) == 1;
  ERR_clear_error();
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  plain.resize(static_cast<std::size_t>(outSize + finalSize));
  return plain;
}

}  // namespace

std::vector<std::uint8_t> ProtectData(std::span<const std::uint8_t> plain,
                                      std::span<const std::uint8_t> entropy) {
  if (plain.size() > static_cast<std::size_t>(INT_MAX) - kBlobOverhead)
    throw EBrevantoError("Data too large to protect");
  const TDataKey key = DeriveKey(SecretForProtect(), MachineId(), entropy);

  std::vector<std::uint8_t> blob(kBlobOverhead + plain.size());
  blob[0] = kBlobVersion;
  RandomBytes(blob.data() + 1, kNonceSize);
  std::uint8_t* cipher = blob.data() + 1 + kNonceSize;
  std::uint8_t* tag = blob.data() + blob.size() - kTagSize;

  TCipherCtx ctx(EVP_CIPHER_CTX_new());
  int outSize = 0;
  int finalSize = 0;
  int aadSize = 0;
  // The version byte is authenticated too, so a blob cannot be replayed under another layout.
  const bool ok =
      ctx &&
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.FBytes.data(),
                         blob.data() + 1) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &aadSize, blob.data(), 1) == 1 &&
      (plain.empty() || EVP_EncryptUpdate(ctx.get(), cipher, &outSize, plain.data(),
                                          static_cast<int>(plain.size())) == 1) &&
      EVP_EncryptFinal_ex(ctx.get(), cipher + outSize, &finalSize) == 1 &&
      static_cast<std::size_t>(outSize + finalSize) == plain.size() &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) == 1;
  if (!ok) ThrowOpenSslError("AES-256-GCM encryption failed");
  return blob;
}

std::optional<std::vector<std::uint8_t>> UnprotectData(std::span<const std::uint8_t> blob,
                                                       std::span<const std::uint8_t> entropy) {
  if (blob.size() < kBlobOverhead || blob[0] != kBlobVersion) return std::nullopt;
  std::optional<std::filesystem::path> unreadable;
  try {
    const std::string machineId = MachineId();
    const auto entropyDigest = EntropyDigest(entropy);
    // Every readable secret is tried: a blob written while the machine folder was writable (or
    // not) stays readable, and the GCM tag tells a wrong secret apart from the right one.
    for (const auto& path : SecretCandidates()) {
      const std::string name = path.string();
      if (const auto identity = IdentityOfPath(name.c_str())) {
        if (const auto key = CachedKey(name, *identity, machineId, entropyDigest)) {
          if (auto plain = Decrypt(*key, blob)) return plain;
          // Not the key of this blob, or the file changed within the same timestamp: the file
          // itself decides below.
        }
      }
      const auto read = ReadSecret(path);
      if (read.FState == TSecretState::NoAccess && !unreadable) unreadable = path;
      if (read.FState != TSecretState::Ready) continue;
      const TDataKey key = DeriveKey(read.FSecret, machineId, entropy);
      StoreKey(name, read.FIdentity, machineId, entropyDigest, key);
      if (auto plain = Decrypt(key, blob)) return plain;
    }
  } catch (const EBrevantoError&) {
    // A failing key derivation is "cannot unprotect" to the caller.
  }
  // The blob may well be ours, protected with the secret we may not read: "damaged" would make
  // the caller move a good store aside.
  if (unreadable) ThrowNoAccess(*unreadable);
  return std::nullopt;
}

}  // namespace brevanto
