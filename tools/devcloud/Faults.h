#pragma once

// Scripted faults and the request journal, shared by the in-process API and the control endpoint.

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "DevCloud.h"

namespace brevanto::devcloud {

[[nodiscard]] std::string FaultKindName(TFaultKind kind);
[[nodiscard]] std::optional<TFaultKind> FaultKindFromName(const std::string& name);
// Reads a fault from the control endpoint's JSON; throws std::invalid_argument.
[[nodiscard]] TFault FaultFromJson(const nlohmann::json& json);
[[nodiscard]] nlohmann::ordered_json FaultToJson(const TFault& fault, int id);
[[nodiscard]] nlohmann::ordered_json JournalEntryToJson(const TJournalEntry& entry);

class TFaultBook final {
 public:
  int Add(const TFault& fault);
  void Clear();
  // The first rule matching the request, consumed by one; nullopt when none applies.
  [[nodiscard]] std::optional<TFault> Take(const std::string& method, const std::string& path,
                                           const std::string& query);
  [[nodiscard]] nlohmann::ordered_json ListJson() const;

  void Record(TJournalEntry entry);
  [[nodiscard]] std::vector<TJournalEntry> Journal() const;
  void ClearJournal();

 private:
  struct TRule {
    int FId = 0;
    TFault FFault;
    int FSkipped = 0;
  };
  mutable std::mutex FMutex;
  std::vector<TRule> FRules;
  int FNextId = 1;
  std::deque<TJournalEntry> FJournal;
};

}  // namespace brevanto::devcloud
