/*
 * Models the service's JSON tree. Writes are parsed and checked key by key, then normalized before
 * TRtdbTree::Set stores them; reads are filtered by a parsed query and rendered back as text.
 * ParseRtdbWrite first refuses text that is not JSON. FirstInvalidKey then rescans the raw text so
 * the error names the line and column of the first refused key. NormalizeAt turns arrays into
 * index-keyed objects, resolves server values and drops nulls. RtdbKeyLess orders keys for both
 * rendering and queries, and TPushIdGenerator makes ids that sort by time.
 */
#include "Rtdb.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace brevanto::devcloud {

namespace {

// Depth grows by one per nested object or array; NormalizeAt refuses anything deeper with a 400.
constexpr int kMaxDepth = 32;  // nesting limit of the service
// Counted in bytes, not characters.
constexpr std::size_t kMaxKeyBytes = 768;
// NormalizeAt uses this bound to decide between integer and floating storage.
constexpr double kMaxExactInteger = 9007199254740992.0;  // 2^53

const std::string kInvalidJson = "Invalid data; couldn't parse JSON object, array, or value.";
const std::string kInvalidPath = "Invalid path: Invalid token in path";

// Besides the six punctuation characters, control bytes below 32 and DEL are refused; bytes of 128
// and above are allowed.
bool IsForbiddenKeyChar(unsigned char c) {
  return c == '.' || c == '$' || c == '#' || c == '[' || c == ']' || c == '/' || c < 32 || c == 127;
}

// Keys the service reads as 32-bit integers: ^-?0*\d{1,10}$ within the int32 range.
std::optional<long long> TryParseIntKey(const std::string& key) {
  std::size_t i = 0;
  bool negative = false;
  if (i < key.size() && key[i] == '-') {
    negative = true;
    ++i;
  }
  std::size_t zeros = 0;
  while (i + zeros < key.size() && key[i + zeros] == '0') ++zeros;
  const std::size_t digitsStart = i;
  const std::size_t digits = key.size() - digitsStart;
  if (digits == 0) return std::nullopt;
  for (std::size_t j = digitsStart; j < key.size(); ++j) {
    if (key[j] < '0' || key[j] > '9') return std::nullopt;
  }
  // \d{1,10} after the zeros; the zeros may also be the digits themselves.
  const std::size_t significant = digits - std::min(zeros, digits - 1);
  if (significant > 10) return std::nullopt;
  long long value = 0;
  for (std::size_t j = digitsStart; j < key.size(); ++j) value = value * 10 + (key[j] - '0');
  if (negative) value = -value;
  // "2147483648" passes the digit count but falls outside the range, so it counts as an ordinary
  // string key.
  if (value < -2147483648LL || value > 2147483647LL) return std::nullopt;
  return value;
}

// Canonical indices only: "0", or a digit string of at most 10 characters with no leading zero, so
// "01" and "-1" are not indices.
bool IsArrayIndexKey(const std::string& key) {
  if (key.empty() || key.size() > 10) return false;
  if (key == "0") return true;
  if (key[0] < '1' || key[0] > '9') return false;
  return std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct TKeyHit {
  int FLine = 1;
  int FColumn = 1;
};

// Accepts a multi-path key such as "users/ann/name": every non-empty segment must be a valid key
// and at least one must exist, so "/" and "//" are refused.
bool IsValidPathKey(std::string_view key) {
  if (key.empty()) return false;
  bool any = false;
  std::size_t start = 0;
  while (start <= key.size()) {
    const auto slash = key.find('/', start);
    const auto segment =
        key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!segment.empty()) {
      if (!IsValidRtdbKey(segment)) return false;
      any = true;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return any;
}

// These keys pass the check despite the '.', because NormalizeAt treats them specially.
bool IsSpecialKey(std::string_view key) {
  return key == ".sv" || key == ".value" || key == ".priority";
}

// Finds the first object key of the text that the service refuses, with its line and column.
std::optional<TKeyHit> FirstInvalidKey(std::string_view text, bool pathKeys) {
  // Open brackets seen so far; a string counts as a key only when the innermost bracket is '{' and
  // a colon follows the string.
  std::vector<char> stack;
  int line = 1;
  int column = 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The string is consumed whole here, so brackets inside it never touch the stack.
    if (c == '"') {
      const TKeyHit start{line, column};
      std::string value;
      std::size_t j = i + 1;
      for (; j < text.size() && text[j] != '"'; ++j) {
        // Escapes are decoded only far enough to test the key's characters; an escaped "\/"
        // becomes '/', which is refused.
        if (text[j] == '\\' && j + 1 < text.size()) {
          const char e = text[++j];
          switch (e) {
            case 'n':
              value += '\n';
              break;
            case 't':
              value += '\t';
              break;
            case 'r':
              value += '\r';
              break;
            case 'b':
              value += '\b';
              break;
            case 'f':
              value += '\f';
              break;
            case 'u': {
              unsigned code = 0;
              if (j + 4 < text.size()) {
                std::from_chars(text.data() + j + 1, text.data() + j + 5, code, 16);
                j += 4;
              }
              if (code < 0x80) {
                value += static_cast<char>(code);
              } else {
                value += "\xC2\xA0";  // any non-ASCII stands in; only the forbidden set matters
              }
              break;
            }
            default:
              value += e;
          }
        } else {
          value += text[j];
        }
      }
      // Column moves past the whole quoted string, both quotes included; the reported position
      // stays at the opening quote.
      column += static_cast<int>(j - i + 1);
      std::size_t k = j + 1;
      while (k < text.size() &&
             (text[k] == ' ' || text[k] == '\t' || text[k] == '\r' || text[k] == '\n')) {
        ++k;
      }
      // Example: in {"a.b":1} the '{' takes column 1 and the quote sits at 1:2; "a.b" contains
      // '.', so the error reads "couldn't parse key beginning at 1:2".
      if (!stack.empty() && stack.back() == '{' && k < text.size() && text[k] == ':') {
        const bool topLevel = stack.size() == 1;
        bool valid = IsValidRtdbKey(value) || IsSpecialKey(value);
        // Only first-level keys of a multi-path update may contain '/'; nested keys must be plain
        // keys.
        if (!valid && topLevel && pathKeys) valid = IsValidPathKey(value);
        if (!valid) return start;
      }
      i = j;
      continue;
    }
    if (c == '{' || c == '[') stack.push_back(c);
    if ((c == '}' || c == ']') && !stack.empty()) stack.pop_back();
    if (c == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return std::nullopt;
}

std::string InvalidKeyText(const TKeyHit& hit) {
  return "Invalid data; couldn't parse key beginning at " + std::to_string(hit.FLine) + ":" +
         std::to_string(hit.FColumn) + ". Key value can't be empty or contain $ # [ ] / or .";
}

// Converts a parsed value to its stored form; a null result means nothing is stored.
nlohmann::json NormalizeAt(const nlohmann::json& value, TMillis now, int depth) {
  if (depth > kMaxDepth) throw ERtdbError(400, "Invalid data; data is too deep");
  switch (value.type()) {
    case nlohmann::json::value_t::number_float: {
      const double d = value.get<double>();
      // 3.0 becomes the integer 3; 3.5, infinities and integral values beyond 2^53 stay floating.
      if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) <= kMaxExactInteger) {
        return static_cast<std::int64_t>(d);
      }
      return value;
    }
    case nlohmann::json::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      // Unsigned values above 2^53 become doubles; smaller ones become signed integers.
      if (static_cast<double>(u) > kMaxExactInteger) return static_cast<double>(u);
      return static_cast<std::int64_t>(u);
    }
    case nlohmann::json::value_t::number_integer: {
      const auto i = value.get<std::int64_t>();
      if (std::fabs(static_cast<double>(i)) > kMaxExactInteger) return static_cast<double>(i);
      return value;
    }
    case nlohmann::json::value_t::array: {
      // Arrays become objects keyed by index with nulls skipped, e.g. [1,null,3] becomes
      // {"0":1,"2":3}.
      nlohmann::json out = nlohmann::json::object();
      for (std::size_t i = 0; i < value.size(); ++i) {
        auto child = NormalizeAt(value[i], now, depth + 1);
        if (!child.is_null()) out[std::to_string(i)] = std::move(child);
      }
      // A container left with no children collapses to null, so empty containers are never
      // returned.
      return out.empty() ? nlohmann::json() : out;
    }
    case nlohmann::json::value_t::object: {
      // A server value replaces the whole object whatever its siblings: {".sv":"timestamp"}
      // becomes `now`, and any other ".sv" content is a 400.
      if (value.contains(".sv")) {
        const auto& sv = value[".sv"];
        if (sv.is_string() && sv.get<std::string>() == "timestamp") return now;
        throw ERtdbError(400, "Invalid data; unknown server value");
      }
      // ".value" is unwrapped at the same depth, so the wrapper does not count toward the limit,
      // and its siblings are discarded.
      if (value.contains(".value")) return NormalizeAt(value[".value"], now, depth);
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [key, child] : value.items()) {
        if (key == ".priority") continue;
        // Reports 1:1 because no source text is at hand here; ParseRtdbWrite has already refused
        // bad keys found in the text, with their real position.
        if (!IsValidRtdbKey(key)) {
          throw ERtdbError(400,
                           "Invalid data; couldn't parse key beginning at 1:1. Key value "
                           "can't be empty or contain $ # [ ] / or .");
        }
        auto normalized = NormalizeAt(child, now, depth + 1);
        if (!normalized.is_null()) out[key] = std::move(normalized);
      }
      return out.empty() ? nlohmann::json() : out;
    }
    default:
      return value;
  }
}

void AppendIndent(std::string& out, int level) {
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

// Scalars go through dump; objects are written either as arrays or with their keys in RtdbKeyLess
// order.
void RenderAt(const nlohmann::json& value, bool pretty, int level, std::string& out) {
  if (!value.is_object()) {
    // The replace handler writes U+FFFD for invalid UTF-8 instead of throwing.
    out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return;
  }
  std::vector<std::string> keys;
  keys.reserve(value.size());
  for (const auto& item : value.items()) keys.push_back(item.key());
  // Index-keyed objects come back as arrays when the largest index is below twice the count.
  bool asArray = !keys.empty();
  long long maxIndex = -1;
  for (const auto& key : keys) {
    if (!IsArrayIndexKey(key)) {
      asArray = false;
      break;
    }
    maxIndex = std::max(maxIndex, std::stoll(key));
  }
  // Example: keys "0" and "2" give maxIndex 2 < 4, so the output is [a,null,c]; keys "0" and "5"
  // give 5 >= 4 and stay an object.
  if (asArray && maxIndex >= 2 * static_cast<long long>(keys.size())) asArray = false;
  if (asArray) {
    // Pretty arrays stay on one line with spaces inside the brackets, e.g. "[ 1, null, 3 ]".
    out += pretty ? "[ " : "[";
    for (long long i = 0; i <= maxIndex; ++i) {
      if (i > 0) out += pretty ? ", " : ",";
      const auto it = value.find(std::to_string(i));
      if (it == value.end()) {
        out += "null";
      } else {
        RenderAt(*it, pretty, level, out);
      }
    }
    out += pretty ? " ]" : "]";
    return;
  }
  // Integer-like keys come first in numeric order, then the rest byte-wise: "2", "10", "a".
  std::sort(keys.begin(), keys.end(), RtdbKeyLess);
  out += '{';
  bool first = true;
  for (const auto& key : keys) {
    if (!first) out += ',';
    first = false;
    if (pretty) {
      out += '\n';
      AppendIndent(out, level + 1);
    }
    // Keys are escaped by the JSON library, so quotes and control characters come out as escapes.
    out += nlohmann::json(key).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += pretty ? " : " : ":";
    RenderAt(value[key], pretty, level + 1, out);
  }
  if (pretty) {
    out += '\n';
    AppendIndent(out, level);
  }
  out += '}';
}

// Rank of a value in the service's ordering: null, false, true, numbers, strings, objects.
int TypeRank(const nlohmann::json& v) {
  if (v.is_null()) return 0;
  if (v.is_boolean()) return v.get<bool>() ? 2 : 1;
  if (v.is_number()) return 3;
  if (v.is_string()) return 4;
  // Objects and arrays share this rank and compare equal among themselves.
  return 5;
}

// Three-way comparison: numbers by double value, strings byte-wise; two nulls, two equal booleans
// or two objects tie at 0.
int CompareOrderValues(const nlohmann::json& a, const nlohmann::json& b) {
  const int ra = TypeRank(a);
  const int rb = TypeRank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  if (ra == 3) {
    const double da = a.get<double>();
    const double db = b.get<double>();
    return da < db ? -1 : (da > db ? 1 : 0);
  }
  if (ra == 4) {
    const auto& sa = a.get_ref<const std::string&>();
    const auto& sb = b.get_ref<const std::string&>();
    return sa < sb ? -1 : (sa > sb ? 1 : 0);
  }
  return 0;
}

int CompareKeys(const std::string& a, const std::string& b) {
  if (RtdbKeyLess(a, b)) return -1;
  if (RtdbKeyLess(b, a)) return 1;
  return 0;
}

// Follows the order path into a child; a missing step or a scalar on the way yields a shared
// static null, which ranks below every other value.
const nlohmann::json& ChildAt(const nlohmann::json& node, const TRtdbPath& path) {
  static const nlohmann::json kNull;
  const nlohmann::json* current = &node;
  for (const auto& segment : path) {
    if (!current->is_object()) return kNull;
    const auto it = current->find(segment);
    if (it == current->end()) return kNull;
    current = &*it;
  }
  return *current;
}

// Accepts only a JSON scalar: startAt=5 and startAt="b" pass, while an object or array is a 400.
nlohmann::json ParseConstraint(const std::string& name, const std::string& text) {
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || parsed.is_object() || parsed.is_array()) {
    throw ERtdbError(400, name + " must be a valid JSON value");
  }
  return parsed;
}

}  // namespace

// Each key, and each path segment, must be 1 to 768 bytes with none of the forbidden bytes.
bool IsValidRtdbKey(std::string_view key) {
  if (key.empty() || key.size() > kMaxKeyBytes) return false;
  return std::none_of(key.begin(), key.end(),
                      [](char c) { return IsForbiddenKeyChar(static_cast<unsigned char>(c)); });
}

// Empty segments are skipped, so "/a//b/" gives {"a","b"}, and "" or "/" give the root; a bad
// segment throws the 400 path error.
TRtdbPath SplitRtdbPath(std::string_view path) {
  TRtdbPath out;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto segment = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!segment.empty()) {
      if (!IsValidRtdbKey(segment)) throw ERtdbError(400, kInvalidPath);
      out.emplace_back(segment);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// {"a","b"} becomes "/a/b" and the root becomes "/".
std::string JoinRtdbPath(const TRtdbPath& path) {
  std::string out;
  for (const auto& segment : path) out += "/" + segment;
  return out.empty() ? "/" : out;
}

// Integer-like keys sort before all others and by value; two spellings of one number, such as "7"
// and "007", put the shorter first; other keys compare byte-wise.
bool RtdbKeyLess(const std::string& a, const std::string& b) {
  if (a == b) return false;
  const auto ia = TryParseIntKey(a);
  const auto ib = TryParseIntKey(b);
  if (ia && ib) {
    if (*ia == *ib) return a.size() < b.size();
    return *ia < *ib;
  }
  if (ia) return true;
  if (ib) return false;
  return a < b;
}

nlohmann::json NormalizeRtdbValue(const nlohmann::json& value, TMillis now) {
  return NormalizeAt(value, now, 0);
}

// With pathKeys set, the body is a multi-path update whose top-level keys are paths.
nlohmann::json ParseRtdbWrite(std::string_view text, TMillis now, bool pathKeys) {
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded()) throw ERtdbError(400, kInvalidJson);
  // Runs only after parsing succeeded, so the text it scans is valid JSON and its error can point
  // at a position.
  if (const auto hit = FirstInvalidKey(text, pathKeys)) {
    throw ERtdbError(400, InvalidKeyText(*hit));
  }
  if (!pathKeys) return NormalizeAt(parsed, now, 0);
  if (!parsed.is_object()) throw ERtdbError(400, kInvalidJson);
  // Multi-path update: keep the nulls, they delete their location.
  nlohmann::json out = nlohmann::json::object();
  // Each child starts at depth 1, counting the wrapping update object.
  for (const auto& [key, child] : parsed.items()) out[key] = NormalizeAt(child, now, 1);
  return out;
}

std::string RenderRtdb(const nlohmann::json& value, bool pretty) {
  std::string out;
  RenderAt(value, pretty, 0, out);
  return out;
}

// Example: "bad" gives {, a newline, two spaces, "error" : "bad", a newline, } and a final
// newline.
std::string RtdbErrorBody(const std::string& text) {
  return "{\n  \"error\" : " + nlohmann::json(text).dump() + "\n}\n";
}

// Every filter or limit needs orderBy, and shallow excludes all of them.
TRtdbQuery ParseRtdbQuery(const std::multimap<std::string, std::string>& params) {
  TRtdbQuery query;
  bool anyFilter = false;
  if (const auto it = params.find("shallow"); it != params.end()) {
    // Only the exact text "true" turns shallow on.
    query.FShallow = it->second == "true";
  }
  if (const auto it = params.find("orderBy"); it != params.end()) {
    // orderBy must be a JSON string, so it arrives quoted, e.g. orderBy="height" or
    // orderBy="$key"; a bare word is refused.
    auto parsed = nlohmann::json::parse(it->second, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_string()) {
      throw ERtdbError(400, "orderBy must be a valid JSON encoded path");
    }
    query.FOrderBy = parsed.get<std::string>();
    anyFilter = true;
  }
  const std::pair<const char*, std::optional<nlohmann::json>*> constraints[] = {
      {"startAt", &query.FStartAt}, {"endAt", &query.FEndAt}, {"equalTo", &query.FEqualTo}};
  for (const auto& [name, slot] : constraints) {
    if (const auto it = params.find(name); it != params.end()) {
      *slot = ParseConstraint(name, it->second);
      anyFilter = true;
    }
  }
  const std::pair<const char*, std::optional<long long>*> limits[] = {
      {"limitToFirst", &query.FLimitToFirst}, {"limitToLast", &query.FLimitToLast}};
  for (const auto& [name, slot] : limits) {
    if (const auto it = params.find(name); it != params.end()) {
      long long n = 0;
      const auto& text = it->second;
      const auto result = std::from_chars(text.data(), text.data() + text.size(), n);
      // The whole text must be a non-negative integer: "0" and "3" pass, while "-1", "3x" and an
      // empty value are refused.
      if (result.ec != std::errc() || result.ptr != text.data() + text.size() || n < 0) {
        throw ERtdbError(400, std::string(name) + " must be a positive integer");
      }
      *slot = n;
      anyFilter = true;
    }
  }
  // These checks run after every parameter is read, so the message does not depend on parameter
  // order.
  if (query.FShallow && anyFilter) {
    throw ERtdbError(400, "Mixing 'shallow' and querying parameters is not supported");
  }
  if (anyFilter && !query.FOrderBy) {
    throw ERtdbError(400, "orderBy must be defined when other query parameters are defined");
  }
  if (query.FLimitToFirst && query.FLimitToLast) {
    throw ERtdbError(400, "Can't set both limitToFirst and limitToLast");
  }
  return query;
}

// ParseRtdbQuery refuses any filter without orderBy, so orderBy alone tells whether the query
// filters.
bool HasFilter(const TRtdbQuery& query) {
  return query.FOrderBy.has_value();
}

// Shallow answers mark each child as true. Otherwise entries are sorted by order value then key,
// the bounds keep a range, and the limits trim from the front or back.
nlohmann::json ApplyRtdbQuery(const nlohmann::json& node, const TRtdbQuery& query) {
  if (query.FShallow) {
    if (!node.is_object()) return node;
    nlohmann::json out = nlohmann::json::object();
    for (const auto& item : node.items()) out[item.key()] = true;
    return out;
  }
  if (!query.FOrderBy || !node.is_object()) return node;
  const std::string& orderBy = *query.FOrderBy;
  // "$priority" orders by key, the same as "$key".
  const bool byKey = orderBy == "$key" || orderBy == "$priority";
  const bool byValue = orderBy == "$value";
  // Any other orderBy is a child path, split and checked like a request path, so a bad segment is
  // a 400.
  const TRtdbPath childPath = (byKey || byValue) ? TRtdbPath{} : SplitRtdbPath(orderBy);

  struct TEntry {
    std::string FKey;
    const nlohmann::json* FValue;
    const nlohmann::json* FOrder;
  };
  std::vector<TEntry> entries;
  for (const auto& item : node.items()) {
    const auto& value = item.value();
    const nlohmann::json* order = &value;
    if (!byKey && !byValue) order = &ChildAt(value, childPath);
    entries.push_back({item.key(), &value, order});
  }
  // Ties on the order value fall back to key order, and keys are unique, so the sort never depends
  // on input order.
  auto compareEntry = [&](const TEntry& a, const TEntry& b) {
    if (!byKey) {
      const int c = CompareOrderValues(*a.FOrder, *b.FOrder);
      if (c != 0) return c < 0;
    }
    return RtdbKeyLess(a.FKey, b.FKey);
  };
  std::sort(entries.begin(), entries.end(), compareEntry);

  auto compareToBound = [&](const TEntry& entry, const nlohmann::json& bound) {
    if (byKey) {
      // A key bound that is not a string is compared by its JSON text, so startAt=5 compares
      // against the key "5".
      const std::string boundKey = bound.is_string() ? bound.get<std::string>() : bound.dump();
      return CompareKeys(entry.FKey, boundKey);
    }
    return CompareOrderValues(*entry.FOrder, bound);
  };
  std::vector<TEntry> kept;
  for (const auto& entry : entries) {
    // Bounds are inclusive: entries equal to startAt or endAt are kept.
    if (query.FEqualTo && compareToBound(entry, *query.FEqualTo) != 0) continue;
    if (query.FStartAt && compareToBound(entry, *query.FStartAt) < 0) continue;
    if (query.FEndAt && compareToBound(entry, *query.FEndAt) > 0) continue;
    kept.push_back(entry);
  }
  // Limits apply after the bounds; limitToLast keeps the last n of the sorted range.
  if (query.FLimitToFirst && kept.size() > static_cast<std::size_t>(*query.FLimitToFirst)) {
    kept.resize(static_cast<std::size_t>(*query.FLimitToFirst));
  }
  if (query.FLimitToLast && kept.size() > static_cast<std::size_t>(*query.FLimitToLast)) {
    kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(*query.FLimitToLast));
  }
  // The result is a plain object, so its member order follows the keys; the sort only decided
  // which entries the bounds and limits keep.
  nlohmann::json out = nlohmann::json::object();
  for (const auto& entry : kept) out[entry.FKey] = *entry.FValue;
  return out;
}

// Returns nullptr both for a missing location and for a stored null.
const nlohmann::json* TRtdbTree::Find(const TRtdbPath& path) const {
  const nlohmann::json* current = &FRoot;
  for (const auto& segment : path) {
    if (!current->is_object()) return nullptr;
    const auto it = current->find(segment);
    if (it == current->end()) return nullptr;
    current = &*it;
  }
  return current->is_null() ? nullptr : current;
}

namespace {

// Writes value at path[index..], creating objects on the way; on return it removes children left
// null or empty, so deleting a last leaf prunes every ancestor that empties.
void SetAt(nlohmann::json& node, const TRtdbPath& path, std::size_t index, nlohmann::json& value) {
  if (index == path.size()) {
    node = std::move(value);
    return;
  }
  if (!node.is_object()) {
    // Writing null below a scalar or missing node has nothing to delete, so nothing is created.
    if (value.is_null()) return;
    node = nlohmann::json::object();
  }
  // operator[] inserts a null child when the key is absent; the check after the recursion removes
  // it again if it stays null.
  auto& child = node[path[index]];
  SetAt(child, path, index + 1, value);
  if (child.is_null() || (child.is_object() && child.empty())) node.erase(path[index]);
  // Example: Set(["a","b"], null) on {"a":{"b":1}} erases "b", turns "a" into null and erases it,
  // leaving the root null.
  if (node.empty()) node = nullptr;
}

}  // namespace

void TRtdbTree::Set(const TRtdbPath& path, nlohmann::json value) {
  SetAt(FRoot, path, 0, value);
}

// Builds a 20-character id: 8 characters of time and 12 of randomness from a 64-character alphabet
// in ascending byte order, so ids compare byte-wise by time.
std::string TPushIdGenerator::Next(TMillis now) {
  static constexpr char kPushChars[] =
      "-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";
  // Ids from the same millisecond increment the previous random part instead of drawing anew, so
  // they keep increasing.
  const bool sameTime = now == FLastTime;
  FLastTime = now;
  std::string id(20, ' ');
  TMillis t = now;
  // Time digits are written most significant first, in base 64.
  for (int i = 7; i >= 0; --i) {
    id[static_cast<std::size_t>(i)] = kPushChars[t % 64];
    t /= 64;
  }
  if (!sameTime) {
    // Each drawn character is mapped back to its alphabet index so later calls can increment the
    // part.
    const std::string random = RandomToken(12, kPushChars);
    for (std::size_t i = 0; i < 12; ++i) {
      FLastRandom[i] = static_cast<int>(std::string_view(kPushChars).find(random[i]));
    }
  } else {
    // Adds one to the 12 digits as a base-64 number: trailing 63s roll over to 0 and carry into
    // the digit to their left.
    int i = 11;
    for (; i >= 0 && FLastRandom[static_cast<std::size_t>(i)] == 63; --i) {
      FLastRandom[static_cast<std::size_t>(i)] = 0;
    }
    if (i >= 0) ++FLastRandom[static_cast<std::size_t>(i)];
  }
  for (std::size_t i = 0; i < 12; ++i) id[8 + i] = kPushChars[FLastRandom[i]];
  return id;
}

}  // namespace brevanto::devcloud
