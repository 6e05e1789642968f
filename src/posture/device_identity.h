// The device's identity (identifier and client secret, kept in the registry across runs), the
// controller values other local components read from the same key, the firmware and board
// serial numbers, and the request signature that proves the identity to the controller.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "common/result.h"
#include "common/shared_value.h"

namespace maro::platform {
class ProcessRunner;
class Registry;
}  // namespace maro::platform

namespace maro::posture {

// Who this device is to the controller. Set at start-up, before any task reads it.
struct DeviceIdentity {
  SharedText DeviceID;
  SharedText ClientSecret;
};

// The controller values kept in the identity's key for other local components.
struct ThreatInfo {
  std::string ip;
  std::string domain;
  std::int32_t port = 0;
  bool is_domain = false;
  bool is_ip6 = false;
};

// The identity's key under HKEY_LOCAL_MACHINE.
inline constexpr const char* kDeviceIdentityKey = "SOFTWARE\\sdp";

// Reads "device_id" and "client_secret" into DeviceID and ClientSecret; when the key or either
// value can't be read, makes a new identity for both (GenDeviceID). False: no identity.
bool GetDeviceID(DeviceIdentity& state, platform::Registry& registry);

// Makes a new identity (a version 1 UUID for DeviceID, a version 4 UUID for ClientSecret, each as
// 32 lower-case hexadecimal digits) and stores it in a key only SYSTEM and Administrators may
// use. Failing to store it is not an error: the engine runs with it in memory.
bool GenDeviceID(DeviceIdentity& state, platform::Registry& registry);

// Writes the controller's address, domain, port and address kind into the existing key.
void SetThreatInfo(platform::Registry& registry, const ThreatInfo& info);

// How long one `wmic` run may take before it is killed and its serial number taken as empty.
inline constexpr std::chrono::milliseconds kWmicTimeout{30000};

// The firmware serial number and the board serial number, as `wmic` reports them.
std::pair<std::string, std::string> GetBaseId(platform::ProcessRunner& runner,
                                              std::chrono::milliseconds timeout = kWmicTimeout);
// `wmic a get serialnumber`'s output past the column title, without its last two bytes and
// without line feeds; empty when wmic fails, says too little or runs past timeout (killed).
std::string GetBaseBoardID(platform::ProcessRunner& runner, const std::string& a,
                           std::chrono::milliseconds timeout = kWmicTimeout);

// MD5 of "client_secret=<ClientSecret>&device_id=<DeviceID>&nonce=<nonce>", lower-case hex.
Result<std::string> RequestSignature(const std::string& client_secret, const std::string& device_id,
                                     const std::string& nonce);

}  // namespace maro::posture
