#pragma once
// One backup run or download at a time in the desktop program: the main window and the settings
// window's "Simdi Calistir" ask the same gate, so neither starts a second run while one goes on.
// Used on the window thread.

#include <functional>
#include <string>
#include <utility>

namespace brevanto {

inline constexpr const char* kOperationRunningText = "Devam eden bir islem var.";

class TOperationGate final {
 public:
  // An operation the gate does not start itself (the main window's own run or download) also
  // counts as busy while this says so.
  void SetOtherwiseBusy(std::function<bool()> otherwiseBusy) {
    FOtherwiseBusy = std::move(otherwiseBusy);
  }
  // Marks the gate busy and says true when it was free; false (and nothing changes) otherwise.
  [[nodiscard]] bool TryBegin(std::string what) {
    if (IsBusy()) return false;
    FBusy = true;
    FWhat = std::move(what);
    return true;
  }
  void End() {
    FBusy = false;
    FWhat.clear();
  }
  [[nodiscard]] bool IsBusy() const { return FBusy || (FOtherwiseBusy && FOtherwiseBusy()); }
  [[nodiscard]] const std::string& What() const { return FWhat; }

 private:
  bool FBusy = false;
  std::string FWhat;
  std::function<bool()> FOtherwiseBusy;
};

}  // namespace brevanto
