#include "posture/device_identity.h"

#include <algorithm>

#include "common/crypto.h"
#include "common/log.h"
#include "common/uuid.h"
#include "platform/process.h"
#include "platform/registry.h"

namespace maro::posture {

namespace {

// The column title "SerialNumber" that leads wmic's answer.
constexpr std::size_t kWmicTitleLength = 12;

}  // namespace

bool GetDeviceID(DeviceIdentity& state, platform::Registry& registry) {
  auto key = registry.OpenKey(kDeviceIdentityKey, platform::KeyAccess::ReadWrite);
  if (!key) {
    logging::Error(key.error());
    return GenDeviceID(state, registry);
  }
  auto device_id = (*key)->GetString("device_id");
  if (!device_id) logging::Error(device_id.error());
  state.DeviceID.Set(device_id.value_or(""));
  auto client_secret = (*key)->GetString("client_secret");
  if (!client_secret) logging::Error(client_secret.error());
  state.ClientSecret.Set(client_secret.value_or(""));
  key->reset();
  if (device_id && client_secret) return true;
  // One value missing or unreadable: both are made anew, never just one.
  return GenDeviceID(state, registry);
}

bool GenDeviceID(DeviceIdentity& state, platform::Registry& registry) {
  const auto device_id = NewUuidV1();
  if (!device_id) {
    logging::Error(device_id.error());
    return false;
  }
  state.DeviceID.Set(device_id->ToHex());
  const auto client_secret = NewUuidV4();
  if (!client_secret) {
    logging::Error(client_secret.error());
    return false;
  }
  state.ClientSecret.Set(client_secret->ToHex());
  // Only SYSTEM and Administrators may use the key: it holds the client secret.
  auto key = registry.CreateKey(kDeviceIdentityKey, true);
  if (!key) return true;  // not stored: the next start makes another identity
  static_cast<void>((*key)->SetString("device_id", state.DeviceID.Get()));
  static_cast<void>((*key)->SetString("client_secret", state.ClientSecret.Get()));
  return true;
}

void SetThreatInfo(platform::Registry& registry, const ThreatInfo& info) {
  auto key = registry.OpenKey(kDeviceIdentityKey, platform::KeyAccess::ReadWrite);
  if (!key) {
    logging::Error(key.error());
    return;
  }
  platform::RegistryKey& k = **key;
  static_cast<void>(k.SetString("ip", info.ip));
  static_cast<void>(k.SetString("domain", info.domain));
  static_cast<void>(k.SetDword("port", static_cast<std::uint32_t>(info.port)));
  static_cast<void>(k.SetDword("is_domain", info.is_domain ? 1u : 0u));
  static_cast<void>(k.SetDword("is_ip6", info.is_ip6 ? 1u : 0u));
}

std::pair<std::string, std::string> GetBaseId(platform::ProcessRunner& runner,
                                              std::chrono::milliseconds timeout) {
  return {GetBaseBoardID(runner, "bios", timeout), GetBaseBoardID(runner, "baseboard", timeout)};
}

std::string GetBaseBoardID(platform::ProcessRunner& runner, const std::string& a,
                           std::chrono::milliseconds timeout) {
  // Bounded: a hung wmic would otherwise hold up every posture report after it.
  const auto result = runner.RunWithCombinedOutputFor("wmic", {a, "get", "serialnumber"}, timeout);
  if (!result) {
    // A missing or failing wmic is an ordinary answer (no serial numbers); one that had to be
    // killed is worth a line for whoever looks after the machine.
    if (result.error().message().find(": timed out after ") != std::string::npos) {
      logging::Error(result.error());
    }
    return {};
  }
  if (result->exit_code != 0) return {};
  const std::string& output = result->output;
  if (output.size() < kWmicTitleLength + 2) return {};
  std::string serial = output.substr(kWmicTitleLength, output.size() - kWmicTitleLength - 2);
  std::erase(serial, '\n');
  return serial;
}

Result<std::string> RequestSignature(const std::string& client_secret, const std::string& device_id,
                                     const std::string& nonce) {
  return MD5("client_secret=" + client_secret + "&device_id=" + device_id + "&nonce=" + nonce);
}

}  // namespace maro::posture
