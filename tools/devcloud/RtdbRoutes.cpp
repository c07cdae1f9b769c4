// Realtime Database REST: GET/PUT/POST/PATCH/DELETE on <path>.json, `auth` checked against the
// ID tokens Identity Toolkit issued, the service's output forms and query parameters.

#include "Routes.h"

namespace brevanto::devcloud {

namespace {

constexpr const char* kRtdbJsonType = "application/json; charset=utf-8";
constexpr std::size_t kMaxWriteBytes = std::size_t{256} << 20;  // one REST write ≤ 256 MB

void SendRtdbError(TCall& call, int status, const std::string& text) {
  call.SendText(status, RtdbErrorBody(text), kRtdbJsonType);
}

std::string EtagOf(const nlohmann::json* node) {
  const std::string rendered = node == nullptr ? "null" : RenderRtdb(*node, false);
  return Base64Encode(Sha256(rendered)).substr(0, 28);
}

// Outcome of the auth check: empty when the request may go on, else the 401 text.
std::string CheckAccessLocked(TCloudState& state, TCall& call) {
  bool authenticated = false;
  if (call.HasParam("auth")) {
    switch (state.CheckIdTokenLocked(call.Param("auth"))) {
      case TTokenCheck::Malformed:
        return "Could not parse auth token.";
      case TTokenCheck::Expired:
        return "Auth token is expired";
      case TTokenCheck::Valid:
        authenticated = true;
        break;
      default:
        break;
    }
  } else if (call.HasParam("access_token")) {
    authenticated =
        state.CheckAccessTokenLocked(call.Param("access_token"), nullptr) == TTokenCheck::Valid;
  }
  if (call.FRejectToken) authenticated = false;
  switch (state.FOptions.FDirectoryRules) {
    case TDirectoryRules::Open:
      return {};
    case TDirectoryRules::AuthRequired:
      return authenticated ? std::string() : "Permission denied";
    case TDirectoryRules::DenyAll:
      return "Permission denied";
  }
  return "Permission denied";
}

bool PrintSilent(const TCall& call) {
  return call.Param("print") == "silent";
}
bool PrintPretty(const TCall& call) {
  return call.Param("print") == "pretty";
}

void SendValue(TCall& call, const nlohmann::json& value) {
  if (PrintSilent(call)) {
    call.SendEmpty(204);
    return;
  }
  call.SendText(200, RenderRtdb(value, PrintPretty(call)), kRtdbJsonType);
}

void Get(TCloudState& state, TCall& call, const TRtdbPath& path) {
  std::multimap<std::string, std::string> params(call.Req.params.begin(), call.Req.params.end());
  const TRtdbQuery query = ParseRtdbQuery(params);
  std::lock_guard lock(state.FMutex);
  if (query.FOrderBy && *query.FOrderBy != "$key" && *query.FOrderBy != "$priority" &&
      state.FOptions.FDirectoryRequireIndex) {
    const std::string child = *query.FOrderBy == "$value" ? ".value" : *query.FOrderBy;
    const std::string where = JoinRtdbPath(path);
    const auto it = state.FIndexes.find(where);
    if (it == state.FIndexes.end() || !it->second.count(child)) {
      throw ERtdbError(400, "Index not defined, add \".indexOn\": \"" + child + "\", for path \"" +
                                where + "\", to the rules");
    }
  }
  const nlohmann::json* node = state.FDirectory.Find(path);
  if (call.Header("X-Firebase-ETag") == "true") call.SetHeader("ETag", EtagOf(node));
  const nlohmann::json value = node == nullptr ? nlohmann::json() : ApplyRtdbQuery(*node, query);
  SendValue(call, value);
}

// if-match on PUT and DELETE: the write goes ahead only when the node is unchanged.
bool EtagMatchesLocked(TCloudState& state, TCall& call, const TRtdbPath& path) {
  if (!call.HasHeader("if-match")) return true;
  const nlohmann::json* node = state.FDirectory.Find(path);
  const std::string current = EtagOf(node);
  if (call.Header("if-match") == current) return true;
  call.SetHeader("ETag", current);
  call.SendText(412, RenderRtdb(node == nullptr ? nlohmann::json() : *node, false), kRtdbJsonType);
  return false;
}

void Write(TCloudState& state, TCall& call, const std::string& method, const TRtdbPath& path,
           const std::string& body) {
  const TMillis now = state.NowMs();
  std::lock_guard lock(state.FMutex);
  if (method == "DELETE") {
    if (!EtagMatchesLocked(state, call, path)) return;
    state.FDirectory.Set(path, nullptr);
    state.SaveLocked();
    SendValue(call, nullptr);
    return;
  }
  if (method == "PUT") {
    nlohmann::json value = ParseRtdbWrite(body, now, false);
    if (!EtagMatchesLocked(state, call, path)) return;
    state.FDirectory.Set(path, value);
    state.SaveLocked();
    SendValue(call, value);
    return;
  }
  if (method == "POST") {
    nlohmann::json value = ParseRtdbWrite(body, now, false);
    const std::string name = state.FPushIds.Next(now);
    TRtdbPath child = path;
    child.push_back(name);
    state.FDirectory.Set(child, value);
    state.SaveLocked();
    SendValue(call, nlohmann::json{{"name", name}});
    return;
  }
  // PATCH: every key names a child (or a deeper path); others stay untouched.
  const nlohmann::json update = ParseRtdbWrite(body, now, true);
  std::vector<std::pair<TRtdbPath, const nlohmann::json*>> writes;
  for (const auto& [key, value] : update.items()) {
    TRtdbPath target = path;
    for (auto& segment : SplitRtdbPath(key)) target.push_back(std::move(segment));
    writes.emplace_back(std::move(target), &value);
  }
  for (std::size_t i = 0; i < writes.size(); ++i) {
    for (std::size_t j = 0; j < writes.size(); ++j) {
      if (i == j) continue;
      const auto& a = writes[i].first;
      const auto& b = writes[j].first;
      if (a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin())) {
        throw ERtdbError(400, "Invalid data; path overlap in multi-location update");
      }
    }
  }
  for (const auto& [target, value] : writes) state.FDirectory.Set(target, *value);
  state.SaveLocked();
  SendValue(call, update);
}

}  // namespace

void HandleDirectory(TCloudState& state, TCall& call, const std::string& subPath) {
  std::string method = call.Method();
  if (method == "POST") {
    std::string override = call.Header("X-HTTP-Method-Override");
    if (override.empty()) override = call.Param("x-http-method-override");
    if (!override.empty())
      method = AsciiLower(override) == "patch"    ? "PATCH"
               : AsciiLower(override) == "put"    ? "PUT"
               : AsciiLower(override) == "delete" ? "DELETE"
               : AsciiLower(override) == "get"    ? "GET"
                                                  : method;
  }
  std::string body;
  try {
    body = call.ReadBody(kMaxWriteBytes);
  } catch (const EBodyTooLarge&) {
    SendRtdbError(call, 413, "Payload too large");
    return;
  }
  const std::string suffix = ".json";
  if (subPath.size() < suffix.size() ||
      subPath.compare(subPath.size() - suffix.size(), suffix.size(), suffix) != 0) {
    SendRtdbError(call, 404, "Not Found");
    return;
  }
  try {
    const TRtdbPath path = SplitRtdbPath(subPath.substr(0, subPath.size() - suffix.size()));
    {
      std::lock_guard lock(state.FMutex);
      const std::string denied = CheckAccessLocked(state, call);
      if (!denied.empty()) {
        SendRtdbError(call, 401, denied);
        return;
      }
    }
    if (method == "GET") {
      Get(state, call, path);
    } else if (method == "PUT" || method == "POST" || method == "PATCH" || method == "DELETE") {
      Write(state, call, method, path, body);
    } else {
      SendRtdbError(call, 405, "Method not allowed");
    }
  } catch (const ERtdbError& e) {
    SendRtdbError(call, e.Status(), e.what());
  }
}

}  // namespace brevanto::devcloud
