/*
 * Stores fault rules and a bounded journal of requests. FaultFromJson turns JSON into a TFault,
 * and TFaultBook::Add files it under a new id. Take compares the rules with a request's method,
 * path and query. Each match uses up one count, and the rule is removed when its count runs out.
 * Record appends journal entries, and Journal returns a snapshot of them. A single mutex guards
 * both the rules and the journal.
 */
#include "Faults.h"

#include <stdexcept>

#include "Util.h"

namespace brevanto::devcloud {

namespace {

// The journal keeps the newest entries only, so a long demo run cannot grow without bound.
constexpr std::size_t kJournalLimit = 100000;

struct TKindName {
  TFaultKind FKind;
  const char* FName;
};

// Both name conversions scan this table in a linear pass. FaultKindFromName compares names with
// SameTextAscii.
constexpr TKindName kKindNames[] = {
    {TFaultKind::Respond, "respond"},
    {TFaultKind::DropConnection, "drop"},
    {TFaultKind::Latency, "latency"},
    {TFaultKind::PartialChunk, "partialChunk"},
    {TFaultKind::ExpireSession, "expireSession"},
    {TFaultKind::RejectToken, "rejectToken"},
    {TFaultKind::ShortPage, "shortPage"},
    {TFaultKind::CorruptContent, "corruptContent"},
};

}  // namespace

// Returns the first header that matches. An empty result cannot tell a missing header apart from
// one with an empty value.
std::string TJournalEntry::Header(const std::string& name) const {
  for (const auto& [key, value] : FHeaders) {
    if (SameTextAscii(key, name)) return value;
  }
  return {};
}

std::string FaultKindName(TFaultKind kind) {
  for (const auto& entry : kKindNames) {
    if (entry.FKind == kind) return entry.FName;
  }
  // A kind that is not in the table is reported as "respond".
  return "respond";
}

std::optional<TFaultKind> FaultKindFromName(const std::string& name) {
  for (const auto& entry : kKindNames) {
    if (SameTextAscii(name, entry.FName)) return entry.FKind;
  }
  return std::nullopt;
}

// Missing keys take defaults: path "*", count 1, status 503, and empty or zero for the rest. A
// missing kind keeps the TFault default. Values of the wrong JSON type throw from nlohmann. The
// count check runs last, after the headers have been read.
TFault FaultFromJson(const nlohmann::json& json) {
  if (!json.is_object()) throw std::invalid_argument("a fault is a JSON object");
  TFault fault;
  if (json.contains("kind")) {
    const auto kind = FaultKindFromName(json.at("kind").get<std::string>());
    if (!kind) throw std::invalid_argument("unknown fault kind");
    fault.FKind = *kind;
  }
  fault.FMethod = json.value("method", std::string());
  fault.FPath = json.value("path", std::string("*"));
  fault.FQueryContains = json.value("queryContains", std::string());
  fault.FCount = json.value("count", 1);
  fault.FSkip = json.value("skip", 0);
  fault.FStatus = json.value("status", 503);
  fault.FBody = json.value("body", std::string());
  fault.FReason = json.value("reason", std::string());
  fault.FLatency = std::chrono::milliseconds(json.value("latencyMs", 0));
  fault.FDropAfterBytes = json.value("dropAfterBytes", std::int64_t{0});
  fault.FKeepBytes = json.value("keepBytes", std::int64_t{0});
  fault.FPageEntries = json.value("pageEntries", 0);
  if (fault.FPageEntries < 0) throw std::invalid_argument("pageEntries must not be negative");
  if (json.contains("headers")) {
    for (const auto& [key, value] : json.at("headers").items()) {
      fault.FHeaders.emplace_back(key, value.get<std::string>());
    }
  }
  if (fault.FCount < 1) throw std::invalid_argument("count must be at least 1");
  return fault;
}

// The body and the headers are not written, so this output cannot rebuild a complete fault through
// FaultFromJson.
nlohmann::ordered_json FaultToJson(const TFault& fault, int id) {
  nlohmann::ordered_json out;
  out["id"] = id;
  out["kind"] = FaultKindName(fault.FKind);
  out["method"] = fault.FMethod;
  out["path"] = fault.FPath;
  out["queryContains"] = fault.FQueryContains;
  out["count"] = fault.FCount;
  out["skip"] = fault.FSkip;
  out["status"] = fault.FStatus;
  out["reason"] = fault.FReason;
  out["latencyMs"] = fault.FLatency.count();
  out["dropAfterBytes"] = fault.FDropAfterBytes;
  out["keepBytes"] = fault.FKeepBytes;
  out["pageEntries"] = fault.FPageEntries;
  return out;
}

nlohmann::ordered_json JournalEntryToJson(const TJournalEntry& entry) {
  nlohmann::ordered_json out;
  out["method"] = entry.FMethod;
  out["path"] = entry.FPath;
  out["rawPath"] = entry.FRawPath;
  out["query"] = entry.FQuery;
  nlohmann::ordered_json headers = nlohmann::ordered_json::array();
  // Each header becomes a [name, value] pair, so order and repeated names are kept.
  for (const auto& [key, value] : entry.FHeaders) headers.push_back({key, value});
  out["headers"] = headers;
  out["bodySize"] = entry.FBodySize;
  out["status"] = entry.FStatus;
  out["fault"] = entry.FFault;
  out["time"] = FormatRfc3339(entry.FTimeMs);
  out["timeMs"] = entry.FTimeMs;
  return out;
}

int TFaultBook::Add(const TFault& fault) {
  std::lock_guard lock(FMutex);
  // Clear never resets FNextId, so an id is not handed out twice.
  const int id = FNextId++;
  FRules.push_back({id, fault, 0});
  return id;
}

void TFaultBook::Clear() {
  std::lock_guard lock(FMutex);
  FRules.clear();
}

// The first matching rule in insertion order wins. An empty method matches any method, and an
// empty path counts as "*". With skip 2 and count 1, the first two matching requests only raise
// FSkipped and go on to later rules. The third request takes the fault, and the rule is then
// erased.
std::optional<TFault> TFaultBook::Take(const std::string& method, const std::string& path,
                                       const std::string& query) {
  std::lock_guard lock(FMutex);
  for (auto it = FRules.begin(); it != FRules.end(); ++it) {
    const TFault& fault = it->FFault;
    if (!fault.FMethod.empty() && !SameTextAscii(fault.FMethod, method)) continue;
    if (!GlobMatch(fault.FPath.empty() ? "*" : fault.FPath, path)) continue;
    if (!fault.FQueryContains.empty() && query.find(fault.FQueryContains) == std::string::npos) {
      continue;
    }
    if (it->FSkipped < fault.FSkip) {
      ++it->FSkipped;
      continue;
    }
    // The fault is copied before the decrement and the erase, so the returned value keeps its own
    // count. Returning at once means the erased iterator is never used again.
    TFault taken = fault;
    if (--it->FFault.FCount <= 0) FRules.erase(it);
    return taken;
  }
  return std::nullopt;
}

nlohmann::ordered_json TFaultBook::ListJson() const {
  std::lock_guard lock(FMutex);
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& rule : FRules) out.push_back(FaultToJson(rule.FFault, rule.FId));
  return out;
}

void TFaultBook::Record(TJournalEntry entry) {
  std::lock_guard lock(FMutex);
  FJournal.push_back(std::move(entry));
  while (FJournal.size() > kJournalLimit) FJournal.pop_front();
}

std::vector<TJournalEntry> TFaultBook::Journal() const {
  std::lock_guard lock(FMutex);
  // Callers get a copy and can read it after the lock is released.
  return {FJournal.begin(), FJournal.end()};
}

void TFaultBook::ClearJournal() {
  std::lock_guard lock(FMutex);
  FJournal.clear();
}

}  // namespace brevanto::devcloud
