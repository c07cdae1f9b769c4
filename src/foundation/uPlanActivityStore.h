#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Clock.h"
#include "common/DateTime.h"
#include "foundation/uBackupPlans.h"

namespace brevanto {

struct TPlanActivityEvent {
  TDateTime Timestamp = 0;
  std::string Title;
  std::string Details;
  // Bytes of the backup a finished run produced, on its closing event; unknown (absent) on
  // every other event and in files written before runs recorded it.
  std::optional<std::int64_t> BackupSize;
};

// What a plan is doing now and did last; the desktop program reads it to show live progress.
struct TPlanActivitySnapshot {
  std::string PlanID;
  std::string PlanName;
  std::string DatabaseName;
  bool IsRunning = false;
  std::string CurrentStage;
  std::string CurrentState;  // "running", "success" or "failed"
  TDateTime LastStartedAt = 0;
  TDateTime LastUpdatedAt = 0;
  TDateTime LastCompletedAt = 0;
  TDateTime LastSuccessAt = 0;
  std::string LastMessage;
  std::string ActiveFile;
  std::string LastBackupFile;
  bool UploadCompleted = false;
  std::vector<TPlanActivityEvent> RecentEvents;  // oldest first
};

inline constexpr size_t kMaxPlanActivityEvents = 18;

// Snapshots of the store's clear JSON text: empty when it is not a JSON array; raises
// EBrevantoError when an element is not an object.
[[nodiscard]] std::vector<TPlanActivitySnapshot> ParsePlanActivitiesJson(std::string_view json);

// "planactivity.json" of one configuration directory, protected as one value. A write reads,
// changes and replaces the whole file under a lock shared by both programs, so two writers never
// lose each other's snapshots.
//
// A change may also be held: it is written together with the next write of the same store object
// (one read-change-replace instead of two), or when the object goes, whichever comes first. A
// run holds only where the next write follows at once (the start of a run and the engine's
// closing stage before the runner's end), so no reader misses a state that lasts.
class TPlanActivityStore final {
 public:
  explicit TPlanActivityStore(std::filesystem::path configDir, const IClock& clock = SystemClock());
  ~TPlanActivityStore();
  TPlanActivityStore(const TPlanActivityStore&) = delete;
  TPlanActivityStore& operator=(const TPlanActivityStore&) = delete;
  TPlanActivityStore(TPlanActivityStore&&) noexcept;

  [[nodiscard]] const std::filesystem::path& FilePath() const { return FFilePath; }

  // All snapshots in file order; empty when missing, not a JSON array, or unreadable (then
  // moved aside to ".corrupt"). Raises when an element is not an object.
  [[nodiscard]] std::vector<TPlanActivitySnapshot> LoadPlanActivities() const;
  [[nodiscard]] bool TryGetPlanActivity(std::string_view planId,
                                        TPlanActivitySnapshot& snapshot) const;

  void BeginPlanActivity(const TBackupPlan& plan) const;
  void UpdatePlanActivityStage(const TBackupPlan& plan, std::string_view stage,
                               std::string_view message, bool uploadDone,
                               std::string_view activeFile) const;
  // backupSize: bytes of what the run produced, kept on the closing event; nullopt: unknown.
  void FinishPlanActivity(const TBackupPlan& plan, bool success, std::string_view message,
                          bool uploadCompleted, std::string_view backupFile,
                          std::optional<std::int64_t> backupSize = std::nullopt) const;

  // As BeginPlanActivity and UpdatePlanActivityStage, held for the next write (the times are
  // those of the call).
  void HoldPlanActivityBegin(const TBackupPlan& plan) const;
  void HoldPlanActivityStage(const TBackupPlan& plan, std::string_view stage,
                             std::string_view message, bool uploadDone,
                             std::string_view activeFile) const;
  // Writes what is held, if anything.
  void WriteHeldPlanActivity() const;

 private:
  using TChange = std::function<TPlanActivityEvent(TPlanActivitySnapshot&, TDateTime)>;
  struct THeldChange {
    TBackupPlan Plan;
    TDateTime At = 0;
    TChange Change;
  };
  struct THeld {
    std::mutex Mutex;
    std::vector<THeldChange> Changes;
  };
  void Hold(const TBackupPlan& plan, TChange change) const;
  // Applies what is held and then the change (if any) to the plans' snapshots (a new one when
  // there is none), adds the events and stores the list, all under the store lock.
  void StorePlanActivity(const TBackupPlan* plan, const TChange& change) const;
  void WriteList(const std::vector<TPlanActivitySnapshot>& snapshots) const;

  std::filesystem::path FConfigDir;
  std::filesystem::path FFilePath;
  const IClock& FClock;
  std::unique_ptr<THeld> FHeld;
};

void AddPlanActivityEvent(TPlanActivitySnapshot& snapshot, TDateTime when, std::string_view title,
                          std::string_view details);

// The store of the program's configuration directory.
[[nodiscard]] std::vector<TPlanActivitySnapshot> LoadPlanActivities();
[[nodiscard]] bool TryGetPlanActivity(std::string_view planId, TPlanActivitySnapshot& snapshot);
void BeginPlanActivity(const TBackupPlan& plan);
void UpdatePlanActivityStage(const TBackupPlan& plan, std::string_view stage,
                             std::string_view message, bool uploadDone,
                             std::string_view activeFile);
void FinishPlanActivity(const TBackupPlan& plan, bool success, std::string_view message,
                        bool uploadCompleted, std::string_view backupFile,
                        std::optional<std::int64_t> backupSize = std::nullopt);

}  // namespace brevanto
