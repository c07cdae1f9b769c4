#include "foundation/uPlanRunHistory.h"

#include <chrono>
#include <mutex>

#include "common/Files.h"
#include "common/Json.h"
#include "common/Strings.h"
#include "foundation/StoreFile.h"
#include "foundation/uLogger.h"
#include "platform/NamedLock.h"

namespace brevanto {
namespace {

constexpr std::chrono::milliseconds kLockWait{5000};

// Serializes writers inside this process; the named lock does it between the two programs.
std::mutex gHistoryMutex;

// {"<plan ID>": [runs, oldest first], ...}; anything else reads as empty.
TJson LoadDocument(const std::filesystem::path& file) {
  std::string text;
  if (!ReadProtectedStore(file, text)) return TJson::object();
  std::optional<TJson> document = TryParseJson(text);
  if (!document || !document->is_object()) {
    LogWarnFmt("Calisma gecmisi okunamadi, bos sayiliyor: %s", PathToUtf8(file));
    return TJson::object();
  }
  return std::move(*document);
}

// The plan's list in the document, its ID matched as the other stores match it.
TJson* FindPlan(TJson& document, std::string_view planId) {
  for (auto& [key, runs] : document.items())
    if (SameText(key, planId)) return &runs;
  return nullptr;
}

TJson RunToJson(const TPlanRunRecord& run) {
  TJson out = TJson::object();
  out["StartedAt"] = FormatStoredDateTime(run.StartedAt);
  out["FinishedAt"] = FormatStoredDateTime(run.FinishedAt);
  out["Success"] = run.Success ? "true" : "false";
  if (run.BackupSize) out["BackupSize"] = std::to_string(*run.BackupSize);
  out["Message"] = run.Message;
  return out;
}

std::optional<TPlanRunRecord> RunFromJson(const TJson& item) {
  if (!item.is_object()) return std::nullopt;
  const TStoredObjectReader r(item);
  TPlanRunRecord run;
  run.StartedAt = r.DateTime("StartedAt");
  run.FinishedAt = r.DateTime("FinishedAt");
  if (run.StartedAt == 0) return std::nullopt;  // no run without a start
  run.Success = r.Boolean("Success");
  long long size = 0;
  if (r.Has("BackupSize") && TryParseInt64(Trim(r.Text("BackupSize")), size) && size >= 0)
    run.BackupSize = static_cast<std::int64_t>(size);
  run.Message = r.Text("Message");
  return run;
}

}  // namespace

TPlanRunHistoryStore::TPlanRunHistoryStore(std::filesystem::path configDir)
    : FConfigDir(std::move(configDir)) {}

std::vector<TPlanRunRecord> TPlanRunHistoryStore::LoadRuns(std::string_view planId) const {
  TJson document = LoadDocument(FConfigDir / kPlanRunHistoryFileName);
  const TJson* runs = FindPlan(document, planId);
  std::vector<TPlanRunRecord> out;
  if (runs == nullptr || !runs->is_array()) return out;
  for (const TJson& item : *runs)
    if (auto run = RunFromJson(item)) out.push_back(std::move(*run));
  return out;
}

void TPlanRunHistoryStore::AddRun(std::string_view planId, const TPlanRunRecord& run) const {
  std::lock_guard processLock(gHistoryMutex);
  TNamedLock named("BrevantoPlanRunHistory", FConfigDir);
  // Past the wait the write goes ahead: the history must never hold up the end of a run.
  const TNamedLockGuard guard(named, kLockWait);
  const std::filesystem::path file = FConfigDir / kPlanRunHistoryFileName;
  TJson document = LoadDocument(file);
  TJson* runs = FindPlan(document, planId);
  if (runs == nullptr || !runs->is_array()) {
    document[std::string(planId)] = TJson::array();
    runs = FindPlan(document, planId);
  }
  runs->push_back(RunToJson(run));
  while (runs->size() > kMaxPlanRunRecords) runs->erase(runs->begin());
  WriteProtectedStore(file, WriteStoredJson(document));
}

}  // namespace brevanto
