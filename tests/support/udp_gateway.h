// A gateway of the application UDP relay for tests, on a loopback UDP socket: receives the
// engine's datagrams, opens them the way a gateway does, and answers with datagrams of its own.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "common/bytes.h"
#include "common/result.h"
#include "proxy/protocol/header.h"
#include "proxy/protocol/messages.h"

namespace maro::testing {

class UdpGateway {
 public:
  // One datagram of the engine, checked and decrypted.
  struct Opened {
    proxy::protocol::SessionId session{};
    proxy::protocol::Header header;
    Bytes payload;
  };

  explicit UdpGateway(const std::string& address = "127.0.0.1");

  int port() const { return socket_.local_endpoint().port(); }
  // The next datagram, waiting at most timeout; nothing when none came.
  std::optional<Bytes> Receive(std::chrono::milliseconds timeout);
  // Sends to where the last received datagram came from.
  void Reply(const Bytes& datagram);
  asio::ip::udp::endpoint peer() const { return peer_; }

  // Checks the digest (SHA-256 over everything before it and the token), decrypts and reads the
  // header. Errors name the failing step.
  static Result<Opened> Open(const Bytes& datagram, const std::string& token);
  // A data reply: session, envelope(header of `family` from source to destination + payload),
  // digest.
  static Bytes Data(const proxy::protocol::SessionId& session, const std::string& token,
                    std::uint8_t family, const proxy::protocol::Endpoint& source,
                    const proxy::protocol::Endpoint& destination, const Bytes& payload);
  // A status reply: session and the big-endian code.
  static Bytes Status(const proxy::protocol::SessionId& session, std::uint16_t code);

 private:
  asio::io_context io_;
  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint peer_;
};

}  // namespace maro::testing
