// The knock settings shared with the controller and the gateways. They are deployment settings,
// never built in: the installer (or the lab) writes them into the device identity's key as the
// strings "knock_key" and "knock_public_key".
#pragma once

#include <string>

#include "common/result.h"

namespace maro::platform {
class Registry;
}

namespace maro::knock {

struct KnockKeys {
  // 32 ASCII characters: the AES-256 key; its first 16 bytes are the CBC IV.
  std::string KnockKey;
  // The RSA public key as a PEM block of type "PUBLIC KEY".
  std::string KnockPublicKey;
};

// Reads both values. A missing key or value, a key that is not 32 bytes long or a public key
// that is not a "PUBLIC KEY" PEM block is an error that names the value; the key's content is
// never part of an error text.
Result<KnockKeys> ReadKnockKeys(const platform::Registry& registry);

}  // namespace maro::knock
