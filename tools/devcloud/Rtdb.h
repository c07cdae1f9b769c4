#pragma once

// The data model of the emulated Realtime Database: a JSON tree with the service's key rules,
// write normalisation (arrays become index-keyed objects, nulls and empty objects vanish),
// the service's output forms (integer keys first, index-keyed objects back as arrays) and the
// ordering and filtering query parameters. Pure logic, no HTTP.

#include <array>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Util.h"

namespace brevanto::devcloud {

// A request the database refuses; Text goes into {"error" : Text}.
class ERtdbError final : public std::runtime_error {
 public:
  ERtdbError(int status, const std::string& text) : std::runtime_error(text), FStatus(status) {}
  [[nodiscard]] int Status() const { return FStatus; }

 private:
  int FStatus;
};

using TRtdbPath = std::vector<std::string>;

// Splits "a/b/c" (leading, trailing and doubled slashes ignored) and checks every segment.
[[nodiscard]] TRtdbPath SplitRtdbPath(std::string_view path);
[[nodiscard]] std::string JoinRtdbPath(const TRtdbPath& path);
[[nodiscard]] bool IsValidRtdbKey(std::string_view key);

// Key order of the service: 32-bit integer keys first (numerically, shorter first on ties),
// then the others in plain string order.
[[nodiscard]] bool RtdbKeyLess(const std::string& a, const std::string& b);

// Parses a write body and brings it to stored form. `pathKeys` allows '/' inside the
// top-level keys (PATCH multi-path updates). Throws ERtdbError with the service's texts.
[[nodiscard]] nlohmann::json ParseRtdbWrite(std::string_view text, TMillis now, bool pathKeys);
// Stored form of a value that is already parsed (seed, in-process writes).
[[nodiscard]] nlohmann::json NormalizeRtdbValue(const nlohmann::json& value, TMillis now);

// Renders a stored value the way the service answers: compact, or pretty ("key" : value).
[[nodiscard]] std::string RenderRtdb(const nlohmann::json& value, bool pretty);
// {"error" : text}, pretty as the service sends it.
[[nodiscard]] std::string RtdbErrorBody(const std::string& text);

struct TRtdbQuery {
  std::optional<std::string> FOrderBy;  // "$key", "$value", "$priority" or a child path
  std::optional<nlohmann::json> FStartAt, FEndAt, FEqualTo;
  std::optional<long long> FLimitToFirst, FLimitToLast;
  bool FShallow = false;
};

// Reads the query parameters of a GET (already URL-decoded). Throws ERtdbError 400.
[[nodiscard]] TRtdbQuery ParseRtdbQuery(const std::multimap<std::string, std::string>& params);
[[nodiscard]] bool HasFilter(const TRtdbQuery& query);
// Applies ordering filters and shallow to the node value.
[[nodiscard]] nlohmann::json ApplyRtdbQuery(const nlohmann::json& node, const TRtdbQuery& query);

class TRtdbTree final {
 public:
  [[nodiscard]] const nlohmann::json* Find(const TRtdbPath& path) const;
  // Replaces the node; a null value deletes it and parents left empty disappear.
  void Set(const TRtdbPath& path, nlohmann::json value);
  [[nodiscard]] const nlohmann::json& Root() const { return FRoot; }
  void ReplaceRoot(nlohmann::json root) { FRoot = std::move(root); }

 private:
  nlohmann::json FRoot;  // null when empty
};

// Push IDs: 8 characters of time, 12 random ones incremented within one millisecond.
class TPushIdGenerator final {
 public:
  [[nodiscard]] std::string Next(TMillis now);

 private:
  TMillis FLastTime = -1;
  std::array<int, 12> FLastRandom{};
};

}  // namespace brevanto::devcloud
