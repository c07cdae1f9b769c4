/*
 * Keeps, in one JSON file in the configuration folder, a reference TDE thumbprint for each server
 * and database, and compares each backup's current thumbprint against it. Each public operation
 * takes the named lock in that folder and refuses to work while the moved-aside damaged file
 * exists. It then loads the whole root object through LoadRoot, changes at most one entry and
 * writes the root back through SaveRoot. CheckTdeBaseline records a first state and accepts an
 * unchanged thumbprint or removed encryption. A new or changed certificate and any stored header
 * anomaly are left unsaved, so they are reported again on every run. RecordHeaderAnomaly writes
 * the anomaly into the entry so that later checks stop at it.
 */
#include "engine/uTdeBaselineStore.h"

#include <chrono>
#include <exception>
#include <optional>
#include <system_error>

#include "common/Errors.h"
#include "common/Files.h"
#include "common/Json.h"
#include "common/Strings.h"
#include "foundation/uLogger.h"
#include "platform/NamedLock.h"

namespace brevanto {
namespace {

// CheckTdeBaseline and RecordHeaderAnomaly both take a lock of this name in the configuration
// folder, so their read, change and rewrite cycles on the file do not interleave.
constexpr std::string_view kLockName = "BrevantoTdeBaseline";
// Past the wait the check goes ahead unguarded: the file is still replaced in one step, only a
// concurrent writer's entry could be lost.
constexpr std::chrono::milliseconds kLockWait{5000};

// Damaged covers both a file that could not be read and one that was moved aside; every caller
// stops without writing in either case.
enum class TLoad { Loaded, Damaged };

// The root object; a missing file gives an empty one. A file that is not a JSON object is
// moved aside; one that cannot be read at all is left where it is.
TLoad LoadRoot(const std::filesystem::path& file, const std::filesystem::path& damaged,
               TJson& root) {
  root = TJson::object();
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    // When the existence test itself fails, the code goes on and tries to read the file, so a
    // failed read counts as damage rather than as an empty baseline that would accept anything.
    if (!ec) return TLoad::Loaded;
  }
  std::string bytes;
  try {
    bytes = ReadFileBytes(file);
  } catch (const std::exception& e) {
    LogException("TDE baseline dosyasi okunamadi: " + PathToUtf8(file), &e);
    return TLoad::Damaged;
  }
  std::optional<TJson> parsed = TryParseJson(bytes);
  if (parsed && parsed->is_object()) {
    root = std::move(*parsed);
    return TLoad::Loaded;
  }
  // After a successful move, the next call finds DamagedFilePath and answers tbrBaselineDamaged
  // until a person removes it. If the move fails, the file stays, and the next call parses it,
  // fails and tries the move again.
  std::filesystem::rename(file, damaged, ec);
  if (ec) {
    LogErrorFmt("Bozuk TDE baseline dosyasi kenara alinamadi: %s (%s)", PathToUtf8(file),
                ec.message());
  } else {
    LogErrorFmt("TDE baseline dosyasi bozuk; %s olarak kenara alindi.", PathToUtf8(damaged));
  }
  return TLoad::Damaged;
}

void SaveRoot(const std::filesystem::path& configDir, const std::filesystem::path& file,
              const TJson& root) {
  // Creates the folder for the first save on a new machine; the write then replaces the file in
  // one step.
  std::filesystem::create_directories(configDir);
  WriteUtf8FileAtomic(file, WriteStoredJson(root));
}

// Replaces a member so that it moves to the end of its object, as the stored files always did.
void Replace(TJson& object, const std::string& key, const std::string& value) {
  object.erase(key);
  object[key] = value;
}

}  // namespace

std::filesystem::path GetTdeBaselinePath(const std::filesystem::path& configDir) {
  return configDir / std::string(kTdeBaselineFileName);
}

std::string MakeTdeBaselineKey(std::string_view server, std::string_view database) {
  // Example: " SRV01 " and "Sales" give "srv01|sales", so spacing or case differences in either
  // name map to the same entry.
  return LowerAscii(Trim(server) + "|" + Trim(database));
}

std::string NormalizeTdeThumbprint(std::string_view text) {
  std::string value = UpperAscii(Trim(text));
  // Example: " ab12 " becomes "AB12", while "" or "  " becomes "NONE", so an unencrypted database
  // is compared as the literal "NONE".
  if (value.empty()) value = std::string(kTdeNone);
  return value;
}

TTdeBaselineStore::TTdeBaselineStore(std::filesystem::path configDir, const IClock& clock)
    : FConfigDir(std::move(configDir)), FFilePath(GetTdeBaselinePath(FConfigDir)), FClock(clock) {}

std::filesystem::path TTdeBaselineStore::DamagedFilePath() const {
  std::filesystem::path damaged = FFilePath;
  // Appends to the file name itself: tdebaseline.json becomes tdebaseline.json.corrupt.
  damaged += ".corrupt";
  return damaged;
}

TTdeBaselineResult TTdeBaselineStore::CheckTdeBaseline(std::string_view server,
                                                       std::string_view database,
                                                       std::string_view thumbprint,
                                                       TTdeBaselineDetail& detail) {
  detail = {};
  const std::string current = NormalizeTdeThumbprint(thumbprint);
  TNamedLock named(std::string(kLockName), FConfigDir);
  const TNamedLockGuard guard(named, kLockWait);

  std::error_code ec;
  // Checked before loading: otherwise a fresh file written after the move would be trusted while
  // the damaged one is still waiting for a person.
  if (std::filesystem::exists(DamagedFilePath(), ec)) return TTdeBaselineResult::tbrBaselineDamaged;
  TJson root;
  if (LoadRoot(FFilePath, DamagedFilePath(), root) == TLoad::Damaged)
    return TTdeBaselineResult::tbrBaselineDamaged;

  const std::string key = MakeTdeBaselineKey(server, database);
  const std::string now = FormatPlanDateTime(FClock.Now());
  auto it = root.find(key);
  if (it != root.end() && it->is_object()) {
    TJson& entry = *it;
    // Stored and current values are normalised the same way, so the comparisons below are like
    // with like.
    detail.Previous = NormalizeTdeThumbprint(JsonText(entry.value("thumbprint", TJson())));
    const std::string header = Trim(JsonText(entry.value("headerThumbprint", TJson())));
    // A recorded anomaly overrides every comparison, and nothing is saved, so lastCheckedAt stays
    // at its earlier value.
    if (!header.empty()) {
      detail.HeaderThumbprint = header;
      detail.HeaderSeenAt = JsonText(entry.value("headerAnomalyAt", TJson()));
      return TTdeBaselineResult::tbrHeaderAnomaly;
    }
    if (SameText(detail.Previous, current)) {
      Replace(entry, "lastCheckedAt", now);
      SaveRoot(FConfigDir, FFilePath, root);
      return TTdeBaselineResult::tbrUnchanged;
    }
    // Example: stored "AB12" and current "CD34". The entry is not updated, so the change is
    // reported again on every run until the file is dealt with.
    if (detail.Previous != kTdeNone && current != kTdeNone)
      return TTdeBaselineResult::tbrCertificateChanged;
    // Stored thumbprint, current "NONE": this is written to the file, so the next run with "NONE"
    // answers tbrUnchanged.
    if (detail.Previous != kTdeNone) {
      Replace(entry, "thumbprint", std::string(kTdeNone));
      Replace(entry, "lastCheckedAt", now);
      SaveRoot(FConfigDir, FFilePath, root);
      return TTdeBaselineResult::tbrEncryptionRemoved;
    }
    // Stored "NONE", current thumbprint: not saved, so it is reported on every run.
    return TTdeBaselineResult::tbrNewlyEncrypted;
  }
  // A member of the right name that is not an object is no entry: it is replaced.
  root.erase(key);
  // First sight of this database: its current state, "NONE" included, becomes the reference.
  TJson entry = TJson::object();
  entry["thumbprint"] = current;
  entry["firstSeenAt"] = now;
  entry["lastCheckedAt"] = now;
  root[key] = std::move(entry);
  SaveRoot(FConfigDir, FFilePath, root);
  return TTdeBaselineResult::tbrRecorded;
}

void TTdeBaselineStore::RecordHeaderAnomaly(std::string_view server, std::string_view database,
                                            std::string_view currentThumbprint,
                                            std::string_view headerThumbprint) {
  TNamedLock named(std::string(kLockName), FConfigDir);
  const TNamedLockGuard guard(named, kLockWait);
  std::error_code ec;
  if (std::filesystem::exists(DamagedFilePath(), ec)) return;  // already reported every run
  TJson root;
  // Nothing is recorded over a damaged file; the damage itself is what later checks report.
  if (LoadRoot(FFilePath, DamagedFilePath(), root) == TLoad::Damaged) return;
  const std::string key = MakeTdeBaselineKey(server, database);
  const std::string now = FormatPlanDateTime(FClock.Now());
  auto it = root.find(key);
  if (it == root.end() || !it->is_object()) {
    root.erase(key);
    TJson entry = TJson::object();
    entry["thumbprint"] = NormalizeTdeThumbprint(currentThumbprint);
    entry["firstSeenAt"] = now;
    entry["lastCheckedAt"] = now;
    root[key] = std::move(entry);
    // Looked up again because the earlier iterator pointed at the end or at the member that was
    // just erased.
    it = root.find(key);
  }
  // Normalised, so even an empty header thumbprint is stored as "NONE", which is non-empty;
  // CheckTdeBaseline then still stops at the anomaly.
  Replace(*it, "headerThumbprint", NormalizeTdeThumbprint(headerThumbprint));
  Replace(*it, "headerAnomalyAt", now);
  SaveRoot(FConfigDir, FFilePath, root);
}

}  // namespace brevanto
