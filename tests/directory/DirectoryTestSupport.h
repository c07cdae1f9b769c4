#pragma once
// An emulated cloud on 127.0.0.1 and a directory context bound to a sandbox configuration that
// points at it, with a clock and a sleeper the test controls.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "devcloud/DevCloud.h"
#include "directory/uDirectoryContext.h"
#include "foundation/FoundationTestSupport.h"
#include "foundation/uAppConfig.h"
#include "support/TestSupport.h"

namespace brevanto::testing {

inline constexpr const char* kDirectoryEmail = "dizin@brevanto.io";
inline constexpr const char* kDirectoryPassword = "Dizin-Sifresi-1";

// How often the needle occurs in the text.
inline size_t CountOccurrences(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

class TDirectoryTest : public TFoundationTest {
 protected:
  TDirectoryTest() {
    FCloud.Start(0);
    FCloud.AddIdentityUser(kDirectoryEmail, kDirectoryPassword);
    WriteConfig(kDirectoryPassword);
    NewContext();
  }
  ~TDirectoryTest() override { FCloud.Stop(); }

  // config.ini of the sandbox: the emulator's addresses and the built-in identity.
  void WriteConfig(const std::string& password, const std::string& extra = {}) {
    WriteTextFile(FDir / "config.ini",
                  "[Endpoints]\n"
                  "IdentityToolkitURL=" +
                      FCloud.IdentityToolkitUrl() +
                      "\n"
                      "DirectoryURL=" +
                      FCloud.DirectoryUrl() +
                      "\n"
                      "DirectoryApiKey=" +
                      FCloud.ApiKey() +
                      "\n"
                      "DirectoryEmail=" +
                      std::string(kDirectoryEmail) +
                      "\n"
                      "DirectoryPassword=" +
                      password +
                      "\n"
                      "MailHost=mail.brevanto.test\n"
                      "MailUser=destek@brevanto.test\n"
                      "MailPassword=gizli1234\n" +
                      extra);
    FConfig = std::make_unique<TAppConfig>(FDir.Path(), FDir.Path() / "no-legacy");
  }

  // A fresh context: empty caches, as in a new process.
  TDirectoryContext& NewContext(TDirectoryOptions options = {}) {
    if (options.FClock == nullptr) options.FClock = &FClock;
    if (options.FSleeper == nullptr) options.FSleeper = &FSleeper;
    FContext = std::make_unique<TDirectoryContext>(*FConfig, std::move(options));
    return *FContext;
  }

  TDirectoryContext& Ctx() { return *FContext; }

  // Database requests (method and path) since the journal was last cleared; a path part is
  // matched against the path without the emulator's prefix.
  [[nodiscard]] int CountDirectoryRequests(const std::string& method,
                                           const std::string& nodePath) const {
    const std::string wanted = "/rtdb/" + nodePath + ".json";
    const auto journal = FCloud.Journal();
    return static_cast<int>(std::count_if(journal.begin(), journal.end(), [&](const auto& e) {
      return e.FMethod == method && e.FPath == wanted;
    }));
  }
  // Writes that reached the database over HTTP (the test's own WriteNode calls do not).
  [[nodiscard]] int CountWrites() const {
    const auto journal = FCloud.Journal();
    return static_cast<int>(std::count_if(journal.begin(), journal.end(), [](const auto& e) {
      return e.FPath.rfind("/rtdb/", 0) == 0 && e.FMethod != "GET";
    }));
  }
  [[nodiscard]] int CountSignIns() const {
    const auto journal = FCloud.Journal();
    return static_cast<int>(std::count_if(journal.begin(), journal.end(), [](const auto& e) {
      return e.FPath.find("accounts:signInWithPassword") != std::string::npos;
    }));
  }

  devcloud::TDevCloud FCloud;
  TManualClock FClock;
  TRecordingSleeper FSleeper;
  std::unique_ptr<TAppConfig> FConfig;
  std::unique_ptr<TDirectoryContext> FContext;
};

}  // namespace brevanto::testing
