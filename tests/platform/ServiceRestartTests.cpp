// The restart after a self-update: the start follows the completed stop, never a pending one.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "platform/ServiceRestart.h"
#include "support/TestSupport.h"

namespace brevanto {
namespace {

using namespace std::chrono_literals;
using S = TServiceRunState;

// A service manager that answers the queries from a script (the last answer repeats) and
// records every step with the state it was taken in.
class TScriptedSteps final : public IServiceRestartSteps {
 public:
  // The script must hold at least one state, since Query indexes it with size() - 1.
  explicit TScriptedSteps(std::vector<S> states) : FStates(std::move(states)) {}
  bool Query(S& state, std::string& error) override {
    FCalls.push_back("query");
    // FQueries counts every call from 0, failing ones too; the default -1 never matches, and
    // FQueryFailsAt = 2 makes the third Query fail.
    if (FQueryFailsAt == FQueries++) {
      error = "sorgu hatasi";
      return false;
    }
    // FNext past the end clamps to the last entry, so {Running, StopPending} answers StopPending
    // for as long as it is asked.
    state = FStates[std::min(FNext, FStates.size() - 1)];
    FLast = state;
    ++FNext;
    return true;
  }
  bool RequestStop(std::string& error) override {
    FCalls.push_back("stop");
    if (!FStopFails) return true;
    error = "durdurma reddedildi";
    return false;
  }
  bool Start(std::string& error) override {
    // FLast is the state the latest successful Query answered, so the record shows whether the
    // start came right after a look that said Stopped.
    FCalls.push_back(FLast == S::Stopped ? "start" : "start while not stopped");
    if (!FStartFails) return true;
    error = "baslatma reddedildi";
    return false;
  }

  std::vector<S> FStates;
  size_t FNext = 0;
  S FLast = S::Other;
  int FQueries = 0;
  int FQueryFailsAt = -1;
  bool FStopFails = false;
  bool FStartFails = false;
  std::vector<std::string> FCalls;
};

TEST(ServiceRestart, StartsOnlyAfterTheStopHasCompleted) {
  struct TCase {
    const char* Name;
    std::vector<S> States;
    std::vector<std::string> Calls;
    size_t Waits;
  };
  // In the first case the first look says Running, so a stop is requested; the waiting looks then
  // see StopPending, StopPending, Stopped, sleeping 500 ms after each of the first two, which
  // gives two waits. Already stopped still takes a second look but no wait; StopPending at first
  // skips the stop request; Other is handled like Running.
  const std::vector<TCase> cases = {
      {"running, stops after two looks",
       {S::Running, S::StopPending, S::StopPending, S::Stopped},
       {"query", "stop", "query", "query", "query", "start"},
       2},
      {"already stopped", {S::Stopped}, {"query", "query", "start"}, 0},
      {"already stopping: no second stop",
       {S::StopPending, S::StopPending, S::Stopped},
       {"query", "query", "query", "start"},
       1},
      {"paused counts as running", {S::Other, S::Stopped}, {"query", "stop", "query", "start"}, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TScriptedSteps steps(c.States);
    testing::TRecordingSleeper sleeper;
    std::string error;
    EXPECT_TRUE(RestartAfterStop(steps, sleeper, 500ms, 10s, error)) << error;
    EXPECT_EQ(steps.FCalls, c.Calls);
    EXPECT_EQ(sleeper.Waits(), std::vector<std::chrono::milliseconds>(c.Waits, 500ms));
  }
}

TEST(ServiceRestart, AStopThatNeverCompletesStartsNothing) {
  TScriptedSteps steps({S::Running, S::StopPending});
  testing::TRecordingSleeper sleeper;
  std::string error;
  // With 1 s steps and a 5 s bound the script answers StopPending forever, so five sleeps are
  // recorded and the call gives up without a start.
  EXPECT_FALSE(RestartAfterStop(steps, sleeper, 1s, 5s, error));
  EXPECT_EQ(error, "Servis durdurulamadi; yeniden baslatilmadi.");
  EXPECT_EQ(sleeper.Waits().size(), 5u) << "waited the bound, in steps";
  EXPECT_EQ(std::count(steps.FCalls.begin(), steps.FCalls.end(), "stop"), 1);
  EXPECT_EQ(steps.FCalls.back(), "query") << "no start";
}

TEST(ServiceRestart, FailuresEndWithoutAStart) {
  {
    SCOPED_TRACE("not installed");
    TScriptedSteps steps({S::NotInstalled});
    testing::TRecordingSleeper sleeper;
    std::string error;
    EXPECT_FALSE(RestartAfterStop(steps, sleeper, 1s, 5s, error));
    EXPECT_EQ(error, "Servis kurulu degil.");
    EXPECT_EQ(steps.FCalls, (std::vector<std::string>{"query"}));
  }
  {
    SCOPED_TRACE("stop refused while still running");
    // The stop's own error is returned when the look after the refusal still says Running.
    TScriptedSteps steps({S::Running});
    steps.FStopFails = true;
    testing::TRecordingSleeper sleeper;
    std::string error;
    EXPECT_FALSE(RestartAfterStop(steps, sleeper, 1s, 5s, error));
    EXPECT_EQ(error, "durdurma reddedildi");
    EXPECT_EQ(steps.FCalls, (std::vector<std::string>{"query", "stop", "query"}));
  }
  {
    SCOPED_TRACE("stop refused because it had stopped meanwhile: the restart goes on");
    // The refused stop is not final here: the next look says Stopped, so the start follows and the
    // call succeeds.
    TScriptedSteps steps({S::Running, S::Stopped});
    steps.FStopFails = true;
    testing::TRecordingSleeper sleeper;
    std::string error;
    EXPECT_TRUE(RestartAfterStop(steps, sleeper, 1s, 5s, error)) << error;
    EXPECT_EQ(steps.FCalls.back(), "start");
  }
  {
    SCOPED_TRACE("query fails while waiting");
    TScriptedSteps steps({S::Running, S::StopPending});
    // Queries 0 and 1 answer Running and StopPending; query 2, the second look while waiting,
    // fails, and its error ends the restart.
    steps.FQueryFailsAt = 2;
    testing::TRecordingSleeper sleeper;
    std::string error;
    EXPECT_FALSE(RestartAfterStop(steps, sleeper, 1s, 5s, error));
    EXPECT_EQ(error, "sorgu hatasi");
    EXPECT_EQ(steps.FCalls.back(), "query");
  }
  {
    SCOPED_TRACE("start refused");
    // Already stopped, so the start is reached and its refusal is the error returned.
    TScriptedSteps steps({S::Stopped});
    steps.FStartFails = true;
    testing::TRecordingSleeper sleeper;
    std::string error;
    EXPECT_FALSE(RestartAfterStop(steps, sleeper, 1s, 5s, error));
    EXPECT_EQ(error, "baslatma reddedildi");
  }
}

}  // namespace
}  // namespace brevanto
