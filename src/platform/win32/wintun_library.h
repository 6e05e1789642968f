// wintun.dll for Windows: where it is looked for and how its functions are bound to the table
// the Wintun device uses.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tun/wintun_api.h"

namespace maro::platform::win32_impl {

// The places wintun.dll is taken from, in order: the program's own directory, then the system
// directory. Nothing else is ever searched (not the current directory, not PATH).
std::vector<std::string> WintunCandidates();

// The library at path (absolute) with every function of the table bound by name. Throws
// WintunUnavailable when the library can't be loaded or lacks one of the functions.
std::shared_ptr<tun::WintunApi> LoadWintunAt(const std::string& path);

}  // namespace maro::platform::win32_impl
