// The device's identity (identifier and client secret, kept in the registry across runs), the
// controller values other local components read from the same key, the firmware and board
// serial numbers, and the request signature that proves the identity to the controller.
#pragma once

#include <string>
#include <utility>

#include "common/result.h"

namespace maro::platform {
class ProcessRunner;
class Registry;
}  // namespace maro::platform

namespace maro::engine {

struct EngineState;

// The identity's key under HKEY_LOCAL_MACHINE.
inline constexpr const char* kDeviceIdentityKey = "SOFTWARE\\sdp";

// Reads "device_id" and "client_secret" into DeviceID and ClientSecret; when the key or either
// value can't be read, makes a new identity for both (GenDeviceID). False: no identity.
bool GetDeviceID(EngineState& state, platform::Registry& registry);

// Makes a new identity (a version 1 UUID for DeviceID, a version 4 UUID for ClientSecret, each as
// 32 lower-case hexadecimal digits) and stores it in a key only SYSTEM and Administrators may
// use. Failing to store it is not an error: the engine runs with it in memory.
bool GenDeviceID(EngineState& state, platform::Registry& registry);

// Writes the controller's address, domain, port and address kind into the existing key.
void SetThreatInfo(const EngineState& state, platform::Registry& registry);

// The firmware serial number and the board serial number, as `wmic` reports them.
std::pair<std::string, std::string> GetBaseId(platform::ProcessRunner& runner);
// `wmic a get serialnumber`'s output past the column title, without its last two bytes and
// without line feeds; empty when wmic fails or says too little.
std::string GetBaseBoardID(platform::ProcessRunner& runner, const std::string& a);

// MD5 of "client_secret=<ClientSecret>&device_id=<DeviceID>&nonce=<nonce>", lower-case hex.
Result<std::string> RequestSignature(const std::string& client_secret, const std::string& device_id,
                                     const std::string& nonce);

}  // namespace maro::engine
