/*
 * Supplies the relay set used when no relay is built in: each TCP handler logs the destination and
 * closes the application's connection, while the UDP and DNS handlers log and drop their input.
 */
#include "proxy/relays.h"

#include "common/log.h"

namespace maro::proxy {

namespace {

asio::awaitable<void> NoTcpRelay(std::shared_ptr<Context>, asio::ip::tcp::socket c, std::string,
                                 std::string, std::string realRemoteAddr) {
  logging::Error("ProxyTCP: no relay is available in this build; closing the flow to ",
                 realRemoteAddr);
  // Close errors are ignored because the flow is given up either way.
  std::error_code ignored;
  c.close(ignored);
  co_return;
}

asio::awaitable<void> NoRawTcpRelay(std::shared_ptr<Context>, asio::ip::tcp::socket c,
                                    std::string realRemoteAddr) {
  logging::Error("ProxyRawTCP: no relay is available in this build; closing the flow to ",
                 realRemoteAddr);
  std::error_code ignored;
  c.close(ignored);
  co_return;
}

// Plain function, not a coroutine: the packet is freed when its unique_ptr parameter goes out of
// scope.
void NoUdpRelay(std::shared_ptr<Context>, std::unique_ptr<netstack::OwnedPacket>, std::string,
                tun::ReadWriterTun&) {
  logging::Error("ProxyUDP: no relay is available in this build; dropping the packet");
}

asio::awaitable<void> NoDnsRelay(std::shared_ptr<Context>, std::shared_ptr<asio::ip::udp::socket>,
                                 asio::ip::udp::endpoint, std::vector<std::uint8_t>, std::string) {
  logging::Error("ProxyDNS: no relay is available in this build; dropping the query");
  co_return;
}

}  // namespace

RelaySet DefaultRelays() {
  // The last two members are value-initialized, left empty.
  return RelaySet{NoTcpRelay, NoRawTcpRelay, NoUdpRelay, NoDnsRelay, {}, {}};
}

}  // namespace maro::proxy
