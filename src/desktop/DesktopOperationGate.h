#pragma once
// One backup run or download at a time in the desktop program: the main window and the settings
// window's "Simdi Calistir" ask the same gate, so neither starts a second run while one goes on.
// Used on the window thread.

#include <string>
#include <utility>

namespace brevanto {

inline constexpr const char* kOperationRunningText = "Devam eden bir islem var.";

class TOperationGate final {
 public:
  // Marks the gate busy and says true when it was free; false (and nothing changes) otherwise.
  [[nodiscard]] bool TryBegin(std::string what) {
    if (FBusy) return false;
    FBusy = true;
    FWhat = std::move(what);
    return true;
  }
  void End() {
    FBusy = false;
    FWhat.clear();
  }
  [[nodiscard]] bool IsBusy() const { return FBusy; }
  [[nodiscard]] const std::string& What() const { return FWhat; }

 private:
  bool FBusy = false;
  std::string FWhat;
};

}  // namespace brevanto
