#pragma once

// The remembered TDE state of every SQL Server database this machine backs up:
// "tdebaseline.json" in the configuration folder, one entry per server and database.
//
// The file is read and rewritten whole under a lock shared by both programs, and replaced in one
// step, so the service and the desktop program never lose each other's entries. A file that
// cannot be read as a JSON object is moved aside (name + ".corrupt"), never overwritten: an empty
// baseline would accept every database's current state, a changed certificate included. While
// the moved-aside file exists every check reports the damage, until a person has looked at it
// and deleted it (or put it back).

#include <filesystem>
#include <string>
#include <string_view>

#include "common/Clock.h"

namespace brevanto {

enum class TTdeBaselineResult {
  tbrRecorded = 0,            // no entry existed; the current state is now the reference
  tbrUnchanged = 1,           // same thumbprint as stored (case ignored)
  tbrNewlyEncrypted = 2,      // stored "NONE", now a thumbprint; file not changed
  tbrCertificateChanged = 3,  // two different thumbprints; file not changed
  tbrEncryptionRemoved = 4,   // stored a thumbprint, now "NONE"; accepted at once
  tbrBaselineDamaged = 5,     // the file is damaged (moved aside) or unreadable; nothing known
  tbrHeaderAnomaly = 6,       // an earlier backup header contradicted the entry; file not changed
};

inline constexpr std::string_view kTdeBaselineFileName = "tdebaseline.json";
inline constexpr std::string_view kTdeNone = "NONE";

[[nodiscard]] std::filesystem::path GetTdeBaselinePath(const std::filesystem::path& configDir);
// Lower case of trimmed server + "|" + trimmed database.
[[nodiscard]] std::string MakeTdeBaselineKey(std::string_view server, std::string_view database);
// Trimmed, upper case; empty becomes "NONE".
[[nodiscard]] std::string NormalizeTdeThumbprint(std::string_view text);

// What a check found besides its outcome.
struct TTdeBaselineDetail final {
  std::string Previous;          // stored normalised thumbprint, when an entry existed
  std::string HeaderThumbprint;  // tbrHeaderAnomaly: the thumbprint the header carried
  std::string HeaderSeenAt;      // tbrHeaderAnomaly: when it was seen
};

class TTdeBaselineStore final {
 public:
  explicit TTdeBaselineStore(std::filesystem::path configDir, const IClock& clock = SystemClock());

  [[nodiscard]] const std::filesystem::path& FilePath() const { return FFilePath; }
  // Where a damaged file is moved.
  [[nodiscard]] std::filesystem::path DamagedFilePath() const;

  [[nodiscard]] TTdeBaselineResult CheckTdeBaseline(std::string_view server,
                                                    std::string_view database,
                                                    std::string_view thumbprint,
                                                    TTdeBaselineDetail& detail);

  // Keeps a header anomaly in the database's entry: later checks answer tbrHeaderAnomaly until
  // the file is deleted. `currentThumbprint` makes the entry when there is none.
  void RecordHeaderAnomaly(std::string_view server, std::string_view database,
                           std::string_view currentThumbprint, std::string_view headerThumbprint);

 private:
  std::filesystem::path FConfigDir;
  std::filesystem::path FFilePath;
  const IClock& FClock;
};

}  // namespace brevanto
