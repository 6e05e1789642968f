// Where the Wintun function table comes from: wintun.dll, loaded from the program's own directory
// or the Windows system directory and nowhere else.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "tun/wintun_api.h"

namespace maro::platform {

// wintun.dll can't be loaded, or lacks one of the functions the device uses. Creating the
// device fails by this exception rather than by an error result; adapter bring-up catches it.
class WintunUnavailable : public std::runtime_error {
 public:
  explicit WintunUnavailable(const std::string& what) : std::runtime_error(what) {}
};

// Loads wintun.dll and binds its functions. Throws WintunUnavailable.
std::shared_ptr<tun::WintunApi> LoadWintun();

}  // namespace maro::platform
