// Wintun is a Windows driver: on Linux there is never a wintun.dll to load, so creating the
// Wintun device fails the way it does on a Windows machine without the library, and adapter
// bring-up goes on as it would there. (The Linux preferred adapter is a TUN device; see
// platform/adapter.h.)
#include "platform/wintun_loader.h"

namespace maro::platform {

std::shared_ptr<tun::WintunApi> LoadWintun() {
  throw WintunUnavailable("Unable to load library wintun.dll: Wintun is not available on Linux");
}

}  // namespace maro::platform
