// The program's "--service-op" command line through the backend: which parameters ask for an
// operation, what the backend is asked to do, the box that shows the outcome and the exit code.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "desktop/DesktopBackend.h"
#include "desktop/FakeDesktopBackend.h"

namespace brevanto {
namespace {

struct TBox {
  bool Success = false;
  std::string Caption;
  std::string Text;
};

struct TOutcome {
  std::optional<int> ExitCode;
  std::vector<TBox> Boxes;
};

TOutcome RunCommandLine(const std::vector<std::string>& parameters, IDesktopBackend& backend) {
  TOutcome outcome;
  outcome.ExitCode = RunServiceCommandLine(
      parameters, backend, [&](bool success, const std::string& caption, const std::string& text) {
        outcome.Boxes.push_back({success, caption, text});
      });
  return outcome;
}

TEST(ServiceCommandLine, ParametersVerbsBoxesAndExitCodes) {
  struct TCase {
    std::vector<std::string> Parameters;
    bool OperationOk;
    std::string OperationText;
    std::vector<std::string> Verbs;  // what the backend was asked, in order
    std::optional<int> ExitCode;     // nullopt: the program starts as usual
    std::string BoxText;             // empty: no box
  };
  const std::vector<TCase> cases{
      {{"--service-op", "START"}, true, "", {"START"}, 0, "Servis islemi tamamlandi."},
      {{"-x", "--SERVICE-OP", " stop "}, true, "", {"stop"}, 0, "Servis islemi tamamlandi."},
      // The first one counts.
      {{"--service-op", "install", "--service-op", "uninstall"},
       true,
       "",
       {"install"},
       0,
       "Servis islemi tamamlandi."},
      {{"--service-op", "uninstall"},
       false,
       "Servis kurulu degil: BrevantoBackupService.service",
       {"uninstall"},
       1,
       "Servis kurulu degil: BrevantoBackupService.service"},
      {{"--service-op", "start"}, false, "", {"start"}, 1, "Servis islemi tamamlanamadi."},
      // No operation asked for: the program starts, nothing runs, no box.
      {{}, true, "", {}, std::nullopt, ""},
      {{"--service-op"}, true, "", {}, std::nullopt, ""},
      {{"start", "--service-op"}, true, "", {}, std::nullopt, ""},
      {{"--service-op", "   "}, true, "", {}, std::nullopt, ""},
      {{"--service-opx", "start"}, true, "", {}, std::nullopt, ""},
  };
  for (const TCase& c : cases) {
    const std::string label =
        c.Parameters.empty() ? "(none)" : c.Parameters.front() + " ... " + c.Parameters.back();
    testing::TFakeDesktopBackend backend;
    backend.FServiceOperationOk = c.OperationOk;
    backend.FServiceOperationText = c.OperationText;
    const TOutcome outcome = RunCommandLine(c.Parameters, backend);
    EXPECT_EQ(outcome.ExitCode, c.ExitCode) << label;
    EXPECT_EQ(backend.FServiceVerbs, c.Verbs) << label;
    if (c.BoxText.empty()) {
      EXPECT_TRUE(outcome.Boxes.empty()) << label;
      continue;
    }
    ASSERT_EQ(outcome.Boxes.size(), 1u) << label;
    EXPECT_EQ(outcome.Boxes[0].Success, c.OperationOk) << label;
    EXPECT_EQ(outcome.Boxes[0].Caption, "Kora Cloud Backup Service") << label;
    EXPECT_EQ(outcome.Boxes[0].Text, c.BoxText) << label;
  }
}

// The real backend refuses a verb that is none of the four before anything reaches the system.
TEST(ServiceCommandLine, TheRealBackendRefusesAnUnknownVerb) {
  TDesktopBackend backend;
  const TOutcome outcome = RunCommandLine({"--service-op", "pause"}, backend);
  EXPECT_EQ(outcome.ExitCode, 1);
  ASSERT_EQ(outcome.Boxes.size(), 1u);
  EXPECT_FALSE(outcome.Boxes[0].Success);
  EXPECT_EQ(outcome.Boxes[0].Text, "Bilinmeyen servis islemi: pause");
}

}  // namespace
}  // namespace brevanto
