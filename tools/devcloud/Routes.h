#pragma once

// Entry points of the OAuth, Identity Toolkit and database routes, and the error bodies each
// service sends for an injected status.

#include <string>

#include "Call.h"
#include "DevCloud.h"
#include "State.h"

namespace brevanto::devcloud {

enum class TService { OAuth, Drive, Identity, Directory, Releases, None };

void HandleOAuth(TCloudState& state, TCall& call, const std::string& subPath);
void HandleIdentity(TCloudState& state, TCall& call, const std::string& subPath);
void HandleDirectory(TCloudState& state, TCall& call, const std::string& subPath);

// Answers an injected status with FBody, or with the service's own error body.
void SendFaultAnswer(TCloudState& state, TCall& call, TService service, const TFault& fault);

}  // namespace brevanto::devcloud
