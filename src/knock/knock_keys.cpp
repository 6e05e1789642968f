/*
 * Reads the two knock settings from the device identity's registry key and applies quick checks to
 * each before returning them.
 */
#include "knock/knock_keys.h"

#include "posture/device_identity.h"
#include "platform/registry.h"

namespace maro::knock {

Result<KnockKeys> ReadKnockKeys(const platform::Registry& registry) {
  const std::string context = "knock keys";
  auto key = registry.OpenKey(posture::kDeviceIdentityKey, platform::KeyAccess::Read);
  if (!key) return Fail(key.error(), context);
  KnockKeys keys;
  auto knock_key = (*key)->GetString("knock_key");
  if (!knock_key) return Fail(knock_key.error(), context);
  // size() counts bytes, so 32 multibyte characters fail; the error gives the size but never the
  // value.
  if (knock_key->size() != 32) {
    return Fail(context + ": knock_key must be 32 characters, it has " +
                std::to_string(knock_key->size()));
  }
  keys.KnockKey = std::move(*knock_key);
  auto public_key = (*key)->GetString("knock_public_key");
  if (!public_key) return Fail(public_key.error(), context);
  // Only the two markers are searched for, so a block with a bad body passes here.
  if (public_key->find("-----BEGIN PUBLIC KEY-----") == std::string::npos ||
      public_key->find("-----END PUBLIC KEY-----") == std::string::npos) {
    return Fail(context + ": knock_public_key is not a PEM block of type PUBLIC KEY");
  }
  keys.KnockPublicKey = std::move(*public_key);
  return keys;
}

}  // namespace maro::knock
