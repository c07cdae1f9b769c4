/*
 * Stands in for the HTTP layer in tests. Each Send, under the shared mutex, logs the request and
 * then returns the oldest queued answer, or throws EHttpError when the queue is empty. Every
 * transport built from one TShared sees the same queue and log, so a test can inspect them after
 * the owner is gone.
 */
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "common/Errors.h"
#include "common/Http.h"

namespace brevanto::testing {

// Answers from a script and records every request; an empty script raises like a dead server.
class TFakeTransport final : public IHttpTransport {
 public:
  struct TShared {
    std::mutex FMutex;
    std::vector<THttpRequest> FRequests;
    std::deque<THttpResponse> FAnswers;
  };

  explicit TFakeTransport(std::shared_ptr<TShared> shared) : FShared(std::move(shared)) {}

  THttpResponse Send(const THttpRequest& request) override {
    std::lock_guard lock(FShared->FMutex);
    FShared->FRequests.push_back(request);
    if (FShared->FAnswers.empty()) throw EHttpError("baglanti kurulamadi");
    THttpResponse answer = FShared->FAnswers.front();
    FShared->FAnswers.pop_front();
    return answer;
  }

 private:
  std::shared_ptr<TShared> FShared;
};

inline THttpResponse Answer(int status, std::string body) {
  THttpResponse response;
  response.Status = status;
  response.Body = std::move(body);
  return response;
}

}  // namespace brevanto::testing
