#include "directory/uDirectoryContext.h"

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

}  // namespace brevanto
