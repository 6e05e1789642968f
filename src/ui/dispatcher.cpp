#include "ui/dispatcher.h"

#include <string_view>
#include <utility>

#include "common/json.h"
#include "common/log.h"
#include "common/redact.h"

namespace maro::ui {
namespace {

constexpr const char* kUnknownError = "Unknown error";

DataResToUI Response(std::string action, std::int32_t error, std::string description) {
  DataResToUI res;
  res.Action = std::move(action);
  res.Error = error;
  res.ErrorDescription = std::move(description);
  return res;
}

DataResToUI Failed(std::string action) {
  return Response(std::move(action), http::kUiErrorOther, kUnknownError);
}

// An untrusted text as a log line may show it: quoted, its control characters escaped, so it
// can't end the line or forge another one.
std::string Quoted(std::string_view text) {
  std::string quoted;
  AppendJsonString(quoted, text);
  return quoted;
}

}  // namespace

Dispatcher::Dispatcher(DispatcherInputs inputs, DispatcherEnvironment environment)
    : in_(inputs), env_(std::move(environment)) {}

bool Dispatcher::HttpHandler(const nlohmann::json& req, std::string& resp) {
  auto decoded = DecodeDataReqFromUI(req);
  if (!decoded) {
    logging::Error(decoded.error());
    DataResToUI res = Response("", http::kUiErrorOther, "Json Error");
    auto text = ToJson(res);
    resp = text ? std::move(*text) : std::string();
    return true;
  }
  const DataReqFromUI& request = *decoded;

  if (request.Action != "alive") {
    // Any local process can reach this line before its token is checked: it shows the request
    // with its secrets masked and no more than a few KiB of it.
    logging::Error("Req data from ui:", RequestLogText(req));
  }

  if (!TokenEquals(request.Token, in_.ui.LocalToken.Get())) {
    resp = Answer(request, Response("", http::kUiErrorOther, "Invalid Token"));
    return true;
  }

  const std::string& action = request.Action;
  if (action == "knockc" || action == "knockm") {
    // Held until the answer is written and logged, so knock actions answer one at a time.
    const std::lock_guard lock(in_.knockMutex);
    resp = Answer(request, KnockController(request));
    return true;
  }

  DataResToUI res;
  if (action == "alive") {
    res = Response("alive", 0, "Engine is alive");
  } else if (action == "quit") {
    res = Quit();
  } else if (action == "login") {
    if (env_.Login) env_.Login(request.Data);
    res = Response("login", 0, "Successfully obtained application information");
  } else if (action == "gateway") {
    res = Response("gateway", 0, "Get gateway success");
  } else if (action == "signature") {
    res = Signature(request);
  } else if (action == "stopproxy") {
    res = StopProxy();
  } else if (action == "startproxy") {
    res = StartProxy(request);
  } else if (action == "warning_res") {
    if (env_.WarningState) env_.WarningState(request.Data.AccessToken);
    res = Response("warning_res", 0, "Change Warn");
  }
  // Any other action gets the untouched answer.
  resp = Answer(request, res);
  return true;
}

std::string Dispatcher::Answer(const DataReqFromUI& req, const DataResToUI& res) {
  auto text = ToJson(res);
  if (!text) {  // texts and integers always encode; kept for the writer's contract
    logging::Error("Res to ui: ", text.error());
    return std::string();
  }
  if (req.Action != "alive") logging::Error("Res to ui:", RedactForLog(*text));
  return std::move(*text);
}

DataResToUI Dispatcher::KnockController(const DataReqFromUI& req) {
  const std::string& target = req.Data.Controller;
  const knock::ControllerAddress current = in_.controller.controller.Get();

  Result<knock::ControllerAddress> next =
      env_.ControllerFor ? env_.ControllerFor(target, current)
                         : Result<knock::ControllerAddress>(Fail("no resolver"));
  if (!next) {
    // Only a name can fail. Nothing changes: keeping the new name beside the old address would
    // send the controller's requests to a host that does not resolve while the knocks still go
    // to the old address.
    logging::Error("controller ", Quoted(target), " can't be resolved: ",
                   Quoted(next.error().message()));
    return Response("knockc", http::kUiErrorBadParameter, "Parameter error");
  }

  // Another address than the one held before, the very first one included.
  const bool changed = next->SAGCIP != current.SAGCIP;
  in_.controller.controller.Set(*next);
  if (changed && !current.SAGCIP.empty() && env_.UpLoadWhenIpChange) {
    // Published first, so the upload knocks the new address.
    env_.UpLoadWhenIpChange();
  }

  if (!env_.SAGCKnock || !env_.SAGCKnock(next->SAGCIP)) return Failed("knockc");

  const std::int32_t port = in_.controller.SAGCPort.load();
  if (changed && env_.SetThreatInfo) {
    posture::ThreatInfo info;
    info.ip = next->SAGCIP;
    info.domain = next->SAGCDomain;
    info.port = port;
    info.is_domain = next->IsDomain;
    info.is_ip6 = next->SAGIP6;
    env_.SetThreatInfo(info);
  }
  DataResToUI res = Response("knockc", 0, "Knock controller successfully");
  res.Data.Expire = kKnockExpire;
  res.Data.DestPort = port;
  return res;
}

DataResToUI Dispatcher::StartProxy(const DataReqFromUI& req) {
  in_.modes.proxyType.store(req.Type);
  if (req.Type == 1 && in_.policy.login.Snapshot()->GlabalGateways.empty()) {
    if (env_.PostError) env_.PostError(kNoGlobalGatewayText);
    return Failed("startproxy");
  }
  if (!env_.StartProxy || !env_.StartProxy()) return Failed("startproxy");
  DataResToUI res = Response("startproxy", 0, "Start proxy successfully");
  res.Special = in_.policy.isBanProxy.load() ? 1 : 0;
  return res;
}

DataResToUI Dispatcher::StopProxy() {
  if (!env_.StopProxy || !env_.StopProxy()) return Failed("stopproxy");
  return Response("stopproxy", 0, "Stop proxy successfully");
}

DataResToUI Dispatcher::Signature(const DataReqFromUI& req) {
  const std::string deviceId = in_.identity.DeviceID.Get();
  auto signature =
      posture::RequestSignature(in_.identity.ClientSecret.Get(), deviceId, req.Data.Nonce);
  if (!signature) {
    logging::Error("signature: ", signature.error());
    return Failed("signature");
  }
  DataResToUI res = Response("signature", 0, "Signature obtained successfully");
  res.Data.Signature = std::move(*signature);
  res.Data.DeviceId = deviceId;
  return res;
}

void Dispatcher::EndEngine() {
  if (env_.StopProxy) (void)env_.StopProxy();  // its result doesn't matter: the engine ends
  if (env_.Close) env_.Close();
}

DataResToUI Dispatcher::Quit() {
  EndEngine();
  return DataResToUI{};
}

}  // namespace maro::ui
