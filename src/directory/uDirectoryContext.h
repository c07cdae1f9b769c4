#pragma once
// What every directory operation runs with: the configuration (config directory, Endpoints
// section, Google client), the clock of the caches, the sleeper of the file retries, the HTTP
// transport, and the caches themselves.
//
// The caches are process-wide in the programs: the free functions of the stores default to
// TDirectoryContext::Default(). Tests create a context of their own, so every test starts with
// empty caches and its own clock, whatever ran before it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "common/Clock.h"
#include "common/Http.h"
#include "foundation/uAppConfig.h"

namespace brevanto {

using THttpTransportFactory = std::function<std::unique_ptr<IHttpTransport>()>;
// Copies the signed-in account's Google tokens into the local cache (the token pool's sync).
using TTokenSyncFunction = std::function<bool(std::string& error)>;

struct TDirectoryOptions final {
  // nullptr: SystemClock() / RealSleeper().
  IClock* FClock = nullptr;
  ISleeper* FSleeper = nullptr;
  // Makes the transport of every new directory or sign-in client; empty: a THttpClient.
  THttpTransportFactory FTransportFactory;
  // The cross-process lock of the saved sign-in is waited for this long, then the operation goes
  // on without it.
  std::chrono::milliseconds FSignInLockWait{5000};
  // Longest directory answer read. The database allows answers of 256 MB; our nodes are a few
  // hundred KiB, and a hostile one must not exhaust memory.
  std::uint64_t FMaxResponseBytes = 64ull * 1024 * 1024;
  // The directory answers small requests in well under a second; a minute without a byte
  // means it is stuck.
  std::chrono::milliseconds FResponseTimeout{60000};
  std::chrono::milliseconds FConnectTimeout{15000};
  // Replaces the token pool's sync after a sign-in; empty: SyncCentralGoogleToken.
  TTokenSyncFunction FTokenSync;
};

class TDirectoryContext final {
 public:
  // The configuration must outlive the context.
  explicit TDirectoryContext(const TAppConfig& config, TDirectoryOptions options = {});
  TDirectoryContext(const TDirectoryContext&) = delete;
  TDirectoryContext& operator=(const TDirectoryContext&) = delete;

  // The process-wide context of the programs: TAppConfig::Instance(), the real clock, sleeper
  // and libcurl.
  [[nodiscard]] static TDirectoryContext& Default();

  [[nodiscard]] const TAppConfig& Config() const { return FConfig; }
  [[nodiscard]] const IClock& Clock() const { return *FOptions.FClock; }
  [[nodiscard]] ISleeper& Sleeper() const { return *FOptions.FSleeper; }
  [[nodiscard]] const TDirectoryOptions& Options() const { return FOptions; }
  [[nodiscard]] std::unique_ptr<IHttpTransport> NewTransport() const;

  // The cache object of one store, created empty on first use. Each cache type guards its own
  // fields; the context only hands out the one instance.
  // A cache type with a Clear() is emptied by ClearCustomerCaches.
  template <typename TCache>
  [[nodiscard]] TCache& Cache() {
    std::lock_guard lock(FCacheMutex);
    auto& slot = FCaches[std::type_index(typeid(TCache))];
    if (!slot.FObject) {
      auto object = std::make_shared<TCache>();
      if constexpr (requires(TCache & cache) { cache.Clear(); }) {
        slot.FClear = [raw = object.get()] { raw->Clear(); };
      }
      slot.FObject = std::move(object);
    }
    return *static_cast<TCache*>(slot.FObject.get());
  }

  // Forgets every cache of this context (files are left alone). Not while operations run.
  void ResetCaches();
  // Empties the caches that hold what one customer saw (accounts, token pool, policy, mail
  // settings); safe while operations run, they read the directory again.
  void ClearCustomerCaches();
  // Called with the login of every saved sign-in read or written (empty after a sign-out): when
  // it differs from the last one, the caches are emptied, so that nothing read for one customer
  // serves the next.
  void NoteSignedInCustomer(std::string_view login);

 private:
  struct TCacheSlot {
    std::shared_ptr<void> FObject;
    std::function<void()> FClear;
  };

  const TAppConfig& FConfig;
  TDirectoryOptions FOptions;
  std::mutex FCacheMutex;
  std::unordered_map<std::type_index, TCacheSlot> FCaches;
  std::mutex FCustomerMutex;
  bool FCustomerNoted = false;
  std::string FCustomer;
};

// Within one run of a plan the account record is read by several steps (the Google client, the
// Drive folder, the policy, the restore information, the run report, the mail); while a scope
// is open on a thread, the directory's answer to one read serves the later ones of that thread
// and context. It lives as long as the scope: the next run reads the directory again. Writes to
// a record, and a change of the signed-in customer, forget what the scope holds.
class TDirectoryRunScope final {
 public:
  explicit TDirectoryRunScope(TDirectoryContext& context);
  ~TDirectoryRunScope();
  TDirectoryRunScope(const TDirectoryRunScope&) = delete;
  TDirectoryRunScope& operator=(const TDirectoryRunScope&) = delete;

  // The innermost scope of this thread for the context, or nullptr.
  [[nodiscard]] static TDirectoryRunScope* Current(const TDirectoryContext& context);

  [[nodiscard]] bool TryGetAnswer(const std::string& path, std::string& body) const;
  void StoreAnswer(const std::string& path, std::string body);
  void Forget() { FAnswers.clear(); }
  // Forgets what every scope of this thread holds for the context.
  static void ForgetAll(const TDirectoryContext& context);

 private:
  const TDirectoryContext& FContext;
  TDirectoryRunScope* FOuter;
  std::unordered_map<std::string, std::string> FAnswers;
};

// A cached value with the moment it was stored: fresh while younger than the window.
template <typename T>
struct TTimedCache final {
  std::mutex FMutex;
  bool FSet = false;
  std::chrono::system_clock::time_point FStoredAt{};
  T FValue{};

  [[nodiscard]] bool TryGet(const IClock& clock, std::chrono::seconds window, T& value) {
    std::lock_guard lock(FMutex);
    if (!FSet) return false;
    const auto age = clock.UtcNow() - FStoredAt;
    // A clock set back makes the age negative: that entry cannot be trusted either.
    if (age < std::chrono::seconds(0) || age >= window) return false;
    value = FValue;
    return true;
  }
  void Store(const IClock& clock, T value) {
    std::lock_guard lock(FMutex);
    FValue = std::move(value);
    FStoredAt = clock.UtcNow();
    FSet = true;
  }
  void Clear() {
    std::lock_guard lock(FMutex);
    FSet = false;
    FValue = T{};
  }
};

}  // namespace brevanto
