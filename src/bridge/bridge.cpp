#include "bridge/bridge.h"

namespace maro::bridge {

Status WriteJson(JsonWriter& writer, const ProxyInfo& value) {
  return WriteObject(writer, "gw_ip", value.GWIp, "gw_port", value.GWPort, "app_token",
                     value.AppToken, "app_session_id", value.AppSessionId);
}

Status WriteJson(JsonWriter& writer, const TokenInfo& value) {
  return WriteObject(writer, "user_token", value.UserToken, "agent_id", value.AgentId, "user_name",
                     value.UserName, "gw_ip", value.RawIp, "gw_port", value.RawPort,
                     "controller_ip", value.ControllerIp, "controller_port", value.ControllerPort,
                     "nic_v4_ips", value.NicV4Ips, "nic_v6_ips", value.NicV6Ips);
}

void Bridge::SetBridge(std::shared_ptr<BridgeInf> fn) {
  fn_ = std::move(fn);
}

void Bridge::Close() {
  // hasQuit is claimed before firing, so a second Close (even a concurrent one) does nothing,
  // and quit's callbacks run outside any lock of ours: one of them may well end up here again.
  if (has_quit_.exchange(true)) return;
  quit_.Fire();
}

}  // namespace maro::bridge
