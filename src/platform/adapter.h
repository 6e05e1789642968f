// The virtual adapters: the preferred one (Wintun on Windows, a TUN device on Linux) and the
// TAP fallback (TAP-Windows in TUN mode on Windows, a TUN device named after the connection on
// Linux), each opened ready for the data plane, plus the adapter's IPv4 interface settings that
// bring-up touches.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/result.h"
#include "tun/device.h"

namespace maro::platform {

// The members of the adapter's IPv4 interface entry that bring-up reads and writes back.
struct IpInterfaceEntry {
  std::uint32_t InterfaceIndex = 0;
  std::uint32_t NlMtu = 0;
};

// The preferred adapter, up and ready for packets.
class PreferredAdapter : public tun::ReadWriterTun {
 public:
  // A short human-readable description for the log.
  virtual std::string Description() const = 0;
  // Reads the adapter's IPv4 interface entry.
  virtual Result<IpInterfaceEntry> GetIpv4InterfaceEntry() = 0;
  // Writes an entry read by GetIpv4InterfaceEntry back, with the changes made to it.
  virtual Status SetIpv4InterfaceEntry(const IpInterfaceEntry& entry) = 0;
};

// How to open the TAP adapter.
struct TapSettings {
  std::string componentId;    // the driver's hardware identifier, "tap0901"
  std::string interfaceName;  // the connection's visible name; empty: the first such adapter
  std::string network;        // address and prefix given to the adapter, "12.0.0.1/24"
};

class AdapterFactory {
 public:
  virtual ~AdapterFactory() = default;
  // Creates the preferred adapter called name. May throw when the adapter's own library is
  // missing (Wintun: wintun.dll); bring-up catches that.
  virtual Result<std::unique_ptr<PreferredAdapter>> CreatePreferred(const std::string& name,
                                                                    std::int32_t mtu) = 0;
  // Opens the TAP adapter in TUN mode (IP packets, no Ethernet headers) with settings.network.
  virtual Result<std::unique_ptr<tun::ReadWriterTun>> OpenTap(const TapSettings& settings) = 0;
};

// This system's adapters. On Linux both are TUN devices (/dev/net/tun, no packet information):
//   - the preferred one is named as asked and set up; its IPv4 interface entry is the device's
//     index and MTU;
//   - the TAP one is named after settings.interfaceName, or after settings.componentId when
//     that is empty (Linux has no adapter list to take "the first one" from), and gets
//     settings.network as its address and netmask before it is set up.
AdapterFactory& SystemAdapterFactory();

}  // namespace maro::platform
