/*
 * Builds the context that directory operations share and the per-thread run scopes that reuse
 * directory answers. The constructor fills in the real clock and sleeper when the options give
 * none; Cache hands out one object per cache type, and ClearCustomerCaches empties those with a
 * Clear. Each thread keeps its open TDirectoryRunScope objects as a linked stack, innermost first,
 * so lookups and ForgetAll walk only that thread's scopes.
 */
#include "directory/uDirectoryContext.h"

#include <vector>

#include "common/Strings.h"

namespace brevanto {
namespace {

// Head of this thread's scope stack; scopes must be destroyed in reverse order of creation, as
// each destructor restores its outer one.
thread_local TDirectoryRunScope* tInnermostScope = nullptr;

}  // namespace

TDirectoryContext::TDirectoryContext(const TAppConfig& config, TDirectoryOptions options)
    : FConfig(config), FOptions(std::move(options)) {
  if (FOptions.FClock == nullptr) FOptions.FClock = &SystemClock();
  if (FOptions.FSleeper == nullptr) FOptions.FSleeper = &RealSleeper();
}

TDirectoryContext& TDirectoryContext::Default() {
  // Built on first call and shared by every caller afterwards.
  static TDirectoryContext context(TAppConfig::Instance());
  return context;
}

std::unique_ptr<IHttpTransport> TDirectoryContext::NewTransport() const {
  if (FOptions.FTransportFactory) {
    // A factory that returns nullptr falls back to the default client.
    if (auto transport = FOptions.FTransportFactory()) return transport;
  }
  return std::make_unique<THttpClient>();
}

void TDirectoryContext::ResetCaches() {
  std::lock_guard lock(FCacheMutex);
  FCaches.clear();
}

void TDirectoryContext::ClearCustomerCaches() {
  std::vector<std::function<void()>> clears;
  {
    std::lock_guard lock(FCacheMutex);
    for (const auto& [type, slot] : FCaches) {
      if (slot.FClear) clears.push_back(slot.FClear);
    }
  }
  // Outside the map's lock: a Clear takes the cache's own lock.
  for (const auto& clear : clears) clear();
  // Scopes of other threads are not reached; only this thread's answers are forgotten.
  TDirectoryRunScope::ForgetAll(*this);
}

TDirectoryRunScope::TDirectoryRunScope(TDirectoryContext& context)
    : FContext(context), FOuter(tInnermostScope) {
  tInnermostScope = this;
}

TDirectoryRunScope::~TDirectoryRunScope() {
  tInnermostScope = FOuter;
}

TDirectoryRunScope* TDirectoryRunScope::Current(const TDirectoryContext& context) {
  for (TDirectoryRunScope* scope = tInnermostScope; scope != nullptr; scope = scope->FOuter) {
    if (&scope->FContext == &context) return scope;
  }
  return nullptr;
}

void TDirectoryRunScope::ForgetAll(const TDirectoryContext& context) {
  for (TDirectoryRunScope* scope = tInnermostScope; scope != nullptr; scope = scope->FOuter) {
    if (&scope->FContext == &context) scope->Forget();
  }
}

bool TDirectoryRunScope::TryGetAnswer(const std::string& path, std::string& body) const {
  const auto it = FAnswers.find(path);
  if (it == FAnswers.end()) return false;
  body = it->second;
  return true;
}

void TDirectoryRunScope::StoreAnswer(const std::string& path, std::string body) {
  FAnswers[path] = std::move(body);
}

void TDirectoryContext::NoteSignedInCustomer(std::string_view login) {
  const std::string customer = Trim(login);
  {
    std::lock_guard lock(FCustomerMutex);
    // The first call always clears, even with an empty login, because FCustomerNoted starts false.
    if (FCustomerNoted && FCustomer == customer) return;
    FCustomerNoted = true;
    FCustomer = customer;
  }
  // Called after the customer lock is released, so the cache clears never run under it.
  ClearCustomerCaches();
}

}  // namespace brevanto
