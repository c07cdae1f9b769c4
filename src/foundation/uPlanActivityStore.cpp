/*
 * Keeps one activity snapshot per backup plan in the protected "planactivity.json" that both
 * programs read and write. Every write takes the in-process mutex and then the named lock. It
 * loads the whole list and applies any held changes and then the new change to the matching
 * snapshots, appending one event each. It then replaces the file. Held changes wait in a heap
 * block (FHeld) until the next write of the same store object or its destruction. The free
 * functions at the end build a fresh store for the configuration folder on each call.
 */
#include "foundation/uPlanActivityStore.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "common/Errors.h"
#include "common/Files.h"
#include "common/Json.h"
#include "common/Strings.h"
#include "foundation/StoreFile.h"
#include "foundation/uAppConfig.h"
#include "foundation/uSecureString.h"
#include "platform/NamedLock.h"

namespace brevanto {
namespace {

// How long a writer waits for the other program's named lock before going on without it.
constexpr std::chrono::milliseconds kLockWait{5000};

// Serializes writers inside this process; the named lock does it between the two programs.
std::mutex gActivityMutex;

// Written only on events whose size is known, so its absence is what marks the size as unknown.
constexpr const char* kBackupSizeKey = "BackupSize";

// A size written as text like every other value; absent, empty or not a count: unknown.
std::optional<std::int64_t> StoredSize(const TStoredObjectReader& event) {
  if (!event.Has(kBackupSizeKey)) return std::nullopt;
  long long value = 0;
  // For example, " 1048576 " trims and parses to 1048576, while "-5", "abc" or "" all give nullopt
  // instead of raising.
  if (!TryParseInt64(Trim(event.Text(kBackupSizeKey)), value) || value < 0) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

// Drops one oldest event when the list already holds kMaxPlanActivityEvents (18), so a list of 18
// stays at 18 after each add.
void AddEvent(TPlanActivitySnapshot& snapshot, TPlanActivityEvent event) {
  if (snapshot.RecentEvents.size() >= kMaxPlanActivityEvents) {
    snapshot.RecentEvents.erase(snapshot.RecentEvents.begin());
  }
  snapshot.RecentEvents.push_back(std::move(event));
}

TPlanActivitySnapshot SnapshotFromJson(const TJson& o) {
  // A non-object snapshot aborts the whole parse, unlike a damaged event below, which is skipped
  // alone.
  if (!o.is_object()) throw EBrevantoError("Plan aktiviteleri okunamadi: kayit gecersiz");
  const TStoredObjectReader r(o);
  TPlanActivitySnapshot s;
  s.PlanID = r.Text("PlanID");
  s.PlanName = r.Text("PlanName");
  s.DatabaseName = r.Text("DatabaseName");
  s.IsRunning = r.Boolean("IsRunning");
  s.CurrentStage = r.Text("CurrentStage");
  s.CurrentState = r.Text("CurrentState");
  s.LastStartedAt = r.DateTime("LastStartedAt");
  s.LastUpdatedAt = r.DateTime("LastUpdatedAt");
  s.LastCompletedAt = r.DateTime("LastCompletedAt");
  s.LastSuccessAt = r.DateTime("LastSuccessAt");
  s.LastMessage = r.Text("LastMessage");
  s.ActiveFile = r.Text("ActiveFile");
  s.LastBackupFile = r.Text("LastBackupFile");
  s.UploadCompleted = r.Boolean("UploadCompleted");
  // A missing or non-array "RecentEvents" leaves the list empty. Events are loaded without the cap
  // that AddEvent applies.
  const auto events = o.find("RecentEvents");
  if (events != o.end() && events->is_array()) {
    for (const TJson& e : *events) {
      if (!e.is_object()) continue;  // a damaged event costs only itself
      const TStoredObjectReader event(e);
      s.RecentEvents.push_back({event.DateTime("Timestamp"), event.Text("Title"),
                                event.Text("Details"), StoredSize(event)});
    }
  }
  return s;
}

TJson SnapshotToJson(const TPlanActivitySnapshot& s) {
  TJson o = TJson::object();
  o["PlanID"] = s.PlanID;
  o["PlanName"] = s.PlanName;
  o["DatabaseName"] = s.DatabaseName;
  o["IsRunning"] = s.IsRunning;
  o["CurrentStage"] = s.CurrentStage;
  o["CurrentState"] = s.CurrentState;
  // Dates go out as stored text, and SnapshotFromJson reads them back through the reader's
  // DateTime.
  o["LastStartedAt"] = FormatStoredDateTime(s.LastStartedAt);
  o["LastUpdatedAt"] = FormatStoredDateTime(s.LastUpdatedAt);
  o["LastCompletedAt"] = FormatStoredDateTime(s.LastCompletedAt);
  o["LastSuccessAt"] = FormatStoredDateTime(s.LastSuccessAt);
  o["LastMessage"] = s.LastMessage;
  o["ActiveFile"] = s.ActiveFile;
  o["LastBackupFile"] = s.LastBackupFile;
  o["UploadCompleted"] = s.UploadCompleted;
  TJson events = TJson::array();
  for (const TPlanActivityEvent& e : s.RecentEvents) {
    TJson event = TJson::object();
    event["Timestamp"] = FormatStoredDateTime(e.Timestamp);
    event["Title"] = e.Title;
    event["Details"] = e.Details;
    // Only where known, after the other keys: a reader of the older layout skips it.
    if (e.BackupSize) event[kBackupSizeKey] = std::to_string(*e.BackupSize);
    events.push_back(std::move(event));
  }
  o["RecentEvents"] = std::move(events);
  return o;
}

// A new object on every call, so nothing held by one free-function call carries over to the next.
TPlanActivityStore DefaultStore() {
  return TPlanActivityStore(TAppConfig::Instance().GetConfigDir());
}

}  // namespace

void AddPlanActivityEvent(TPlanActivitySnapshot& snapshot, TDateTime when, std::string_view title,
                          std::string_view details) {
  AddEvent(snapshot, {when, std::string(title), std::string(details), std::nullopt});
}

// FHeld lives on the heap so a move can transfer it and leave the source null, which the
// destructor checks. The clock is kept by reference and must outlive the store.
TPlanActivityStore::TPlanActivityStore(std::filesystem::path configDir, const IClock& clock)
    : FConfigDir(std::move(configDir)),
      FFilePath(FConfigDir / "planactivity.json"),
      FClock(clock),
      FHeld(std::make_unique<THeld>()) {}

TPlanActivityStore::TPlanActivityStore(TPlanActivityStore&&) noexcept = default;

TPlanActivityStore::~TPlanActivityStore() {
  if (!FHeld) return;  // moved from
  try {
    // Writes the changes still held, taking both locks. Any error is swallowed because a
    // destructor must not throw.
    WriteHeldPlanActivity();
  } catch (...) {
    // Best effort: the owner's last write, had it come, would have carried it.
  }
}

std::vector<TPlanActivitySnapshot> TPlanActivityStore::LoadPlanActivities() const {
  std::string json;
  // A false result means there is nothing usable to read, and it yields an empty list rather than
  // an error.
  if (!ReadProtectedStore(FFilePath, json)) return {};
  return ParsePlanActivitiesJson(json);
}

std::vector<TPlanActivitySnapshot> ParsePlanActivitiesJson(std::string_view json) {
  const std::optional<TJson> document = TryParseJson(json);
  if (!document || !document->is_array()) return {};
  std::vector<TPlanActivitySnapshot> snapshots;
  snapshots.reserve(document->size());
  for (const TJson& element : *document) snapshots.push_back(SnapshotFromJson(element));
  return snapshots;
}

bool TPlanActivityStore::TryGetPlanActivity(std::string_view planId,
                                            TPlanActivitySnapshot& snapshot) const {
  // Loads the whole file on each call. The first snapshot whose PlanID matches by SameText wins.
  for (TPlanActivitySnapshot& candidate : LoadPlanActivities()) {
    if (SameText(candidate.PlanID, planId)) {
      snapshot = std::move(candidate);
      return true;
    }
  }
  // On a miss the output is reset to a default snapshot, not left as the caller passed it.
  snapshot = TPlanActivitySnapshot{};
  return false;
}

void TPlanActivityStore::WriteList(const std::vector<TPlanActivitySnapshot>& snapshots) const {
  TJson array = TJson::array();
  for (const TPlanActivitySnapshot& s : snapshots) array.push_back(SnapshotToJson(s));
  WriteProtectedStore(FFilePath, WriteStoredJson(array));
}

void TPlanActivityStore::StorePlanActivity(const TBackupPlan* plan, const TChange& change) const {
  std::lock_guard processLock(gActivityMutex);
  TNamedLock named("BrevantoPlanActivity", FConfigDir);
  // Past the wait the write goes ahead unguarded, as earlier releases always did: a stage
  // update must not fail a backup because the other program hangs on to the lock.
  const TNamedLockGuard guard(named, kLockWait);

  // Swapped out under the held mutex, so Hold calls made during the slow file write land in the
  // fresh list and are neither lost nor applied twice.
  std::vector<THeldChange> held;
  {
    std::lock_guard heldLock(FHeld->Mutex);
    held.swap(FHeld->Changes);
  }
  // Nothing held and no new change: returns without reading or writing the file.
  if (held.empty() && plan == nullptr) return;
  try {
    // The snapshot is read under the lock, so a concurrent writer's change is never undone.
    std::vector<TPlanActivitySnapshot> snapshots = LoadPlanActivities();
    // Finds the plan's snapshot or appends an empty one, then refreshes its ID, name and source
    // text from the plan. The change sets the state and returns the event. The event's Timestamp
    // is overwritten with the change's time, so the 0 the changes put there is never stored.
    const auto apply = [&](const TBackupPlan& target, TDateTime now, const TChange& fn) {
      auto it = std::find_if(
          snapshots.begin(), snapshots.end(),
          [&](const TPlanActivitySnapshot& s) { return SameText(s.PlanID, target.ID); });
      if (it == snapshots.end()) it = snapshots.insert(snapshots.end(), TPlanActivitySnapshot{});
      TPlanActivitySnapshot& snapshot = *it;
      snapshot.PlanID = target.ID;
      snapshot.PlanName = target.Name;
      snapshot.DatabaseName = GetPlanSourceText(target);
      TPlanActivityEvent event = fn(snapshot, now);
      event.Timestamp = now;
      AddEvent(snapshot, std::move(event));
    };
    // Held changes go first, in the order they were held and with their own times, so events stay
    // oldest first ahead of the current change stamped with the clock now.
    for (const THeldChange& earlier : held) apply(earlier.Plan, earlier.At, earlier.Change);
    if (plan != nullptr) apply(*plan, FClock.Now(), change);
    WriteList(snapshots);
  } catch (...) {
    // Not written: what was held waits for the next write.
    std::lock_guard heldLock(FHeld->Mutex);
    // Put back at the front, ahead of anything held during the failed write, so the original order
    // survives for the retry.
    FHeld->Changes.insert(FHeld->Changes.begin(), std::make_move_iterator(held.begin()),
                          std::make_move_iterator(held.end()));
    throw;
  }
}

void TPlanActivityStore::Hold(const TBackupPlan& plan, TChange change) const {
  // The time is taken at the call, not when the change is finally written. The plan is copied into
  // the held entry.
  const TDateTime now = FClock.Now();
  std::lock_guard heldLock(FHeld->Mutex);
  FHeld->Changes.push_back({plan, now, std::move(change)});
}

void TPlanActivityStore::WriteHeldPlanActivity() const {
  {
    std::lock_guard heldLock(FHeld->Mutex);
    if (FHeld->Changes.empty()) return;
  }
  // Another thread may have taken the held list since the check; StorePlanActivity then finds it
  // empty and returns.
  StorePlanActivity(nullptr, {});
}

namespace {

// A new run clears the active file and the upload flag but keeps the last completion and success
// times.
TPlanActivityEvent BeginChange(TPlanActivitySnapshot& s, TDateTime now) {
  s.IsRunning = true;
  s.CurrentStage = "Hazirlaniyor";
  s.CurrentState = "running";
  s.LastStartedAt = now;
  s.LastUpdatedAt = now;
  s.LastMessage = "Plan calistirildi.";
  s.ActiveFile.clear();
  s.UploadCompleted = false;
  return TPlanActivityEvent{0, "Plan Basladi", "Plan calistirildi.", std::nullopt};
}

TPlanActivityEvent StageChange(TPlanActivitySnapshot& s, TDateTime now, std::string_view stage,
                               std::string_view message, bool uploadDone,
                               std::string_view activeFile) {
  s.IsRunning = true;
  s.CurrentStage = stage;
  s.CurrentState = "running";
  // Only a snapshot that never started gets a start time here, so a stage update does not move the
  // start of a running plan.
  if (s.LastStartedAt == 0) s.LastStartedAt = now;
  s.LastUpdatedAt = now;
  s.LastMessage = message;
  s.ActiveFile = activeFile;
  // Once true, the flag stays set through later stages until a begin or finish sets it anew.
  s.UploadCompleted = uploadDone || s.UploadCompleted;
  // Details fall back to the active file when no message is given.
  return TPlanActivityEvent{0, std::string(stage),
                            std::string(message.empty() ? activeFile : message), std::nullopt};
}

}  // namespace

void TPlanActivityStore::BeginPlanActivity(const TBackupPlan& plan) const {
  StorePlanActivity(&plan, BeginChange);
}

void TPlanActivityStore::HoldPlanActivityBegin(const TBackupPlan& plan) const {
  Hold(plan, BeginChange);
}

void TPlanActivityStore::UpdatePlanActivityStage(const TBackupPlan& plan, std::string_view stage,
                                                 std::string_view message, bool uploadDone,
                                                 std::string_view activeFile) const {
  // The view parameters are captured by reference, which works because StorePlanActivity runs the
  // change before returning.
  StorePlanActivity(&plan, [&](TPlanActivitySnapshot& s, TDateTime now) {
    return StageChange(s, now, stage, message, uploadDone, activeFile);
  });
}

void TPlanActivityStore::HoldPlanActivityStage(const TBackupPlan& plan, std::string_view stage,
                                               std::string_view message, bool uploadDone,
                                               std::string_view activeFile) const {
  // Copies the views into strings because a held change runs later, after the caller's buffers may
  // be gone.
  Hold(plan, [stage = std::string(stage), message = std::string(message), uploadDone,
              activeFile = std::string(activeFile)](TPlanActivitySnapshot& s, TDateTime now) {
    return StageChange(s, now, stage, message, uploadDone, activeFile);
  });
}

void TPlanActivityStore::FinishPlanActivity(const TBackupPlan& plan, bool success,
                                            std::string_view message, bool uploadCompleted,
                                            std::string_view backupFile,
                                            std::optional<std::int64_t> backupSize) const {
  StorePlanActivity(&plan, [&](TPlanActivitySnapshot& s, TDateTime now) {
    s.IsRunning = false;
    s.CurrentStage = success ? "Tamamlandi" : "Hata";
    s.CurrentState = success ? "success" : "failed";
    if (s.LastStartedAt == 0) s.LastStartedAt = now;
    s.LastUpdatedAt = now;
    s.LastCompletedAt = now;
    if (success) s.LastSuccessAt = now;
    s.LastMessage = message;
    // The closing event's file becomes both the active and the last backup file; LastSuccessAt
    // moves only on success.
    s.ActiveFile = backupFile;
    s.LastBackupFile = backupFile;
    s.UploadCompleted = uploadCompleted;
    return TPlanActivityEvent{0, s.CurrentStage, std::string(message), backupSize};
  });
}

// Each free function builds a store on TAppConfig's configuration folder and the system clock for
// this one call.
std::vector<TPlanActivitySnapshot> LoadPlanActivities() {
  return DefaultStore().LoadPlanActivities();
}

bool TryGetPlanActivity(std::string_view planId, TPlanActivitySnapshot& snapshot) {
  return DefaultStore().TryGetPlanActivity(planId, snapshot);
}

void BeginPlanActivity(const TBackupPlan& plan) {
  DefaultStore().BeginPlanActivity(plan);
}

void UpdatePlanActivityStage(const TBackupPlan& plan, std::string_view stage,
                             std::string_view message, bool uploadDone,
                             std::string_view activeFile) {
  DefaultStore().UpdatePlanActivityStage(plan, stage, message, uploadDone, activeFile);
}

void FinishPlanActivity(const TBackupPlan& plan, bool success, std::string_view message,
                        bool uploadCompleted, std::string_view backupFile,
                        std::optional<std::int64_t> backupSize) {
  DefaultStore().FinishPlanActivity(plan, success, message, uploadCompleted, backupFile,
                                    backupSize);
}

}  // namespace brevanto
