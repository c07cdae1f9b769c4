#include "directory/uDirectoryContext.h"

#include <vector>

#include "common/Strings.h"

namespace brevanto {

TDirectoryContext::TDirectoryContext(const TAppConfig& config, TDirectoryOptions options)
    : FConfig(config), FOptions(std::move(options)) {
  if (FOptions.FClock == nullptr) FOptions.FClock = &SystemClock();
  if (FOptions.FSleeper == nullptr) FOptions.FSleeper = &RealSleeper();
}

TDirectoryContext& TDirectoryContext::Default() {
  static TDirectoryContext context(TAppConfig::Instance());
  return context;
}

std::unique_ptr<IHttpTransport> TDirectoryContext::NewTransport() const {
  if (FOptions.FTransportFactory) {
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
}

void TDirectoryContext::NoteSignedInCustomer(std::string_view login) {
  const std::string customer = Trim(login);
  {
    std::lock_guard lock(FCustomerMutex);
    if (FCustomerNoted && FCustomer == customer) return;
    FCustomerNoted = true;
    FCustomer = customer;
  }
  ClearCustomerCaches();
}

}  // namespace brevanto
