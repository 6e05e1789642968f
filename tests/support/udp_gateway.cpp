/*
 * Plays the gateway side of the UDP relay on one socket that the test thread drives itself.
 * Receive runs io_ until a datagram arrives or the timeout passes and remembers its sender in
 * peer_, which Reply then targets. Open verifies, decrypts and parses an engine datagram. Data and
 * Status build the gateway's replies.
 */
#include "support/udp_gateway.h"

#include "common/crypto.h"

namespace maro::testing {

namespace pp = proxy::protocol;

UdpGateway::UdpGateway(const std::string& address)
    : socket_(io_, asio::ip::udp::endpoint(asio::ip::make_address(address), 0)) {}

std::optional<Bytes> UdpGateway::Receive(std::chrono::milliseconds timeout) {
  std::optional<Bytes> got;
  // Larger than any UDP payload, so a received datagram is never truncated.
  Bytes buffer(70000);
  socket_.async_receive_from(asio::buffer(buffer), peer_,
                             [&](const std::error_code& error, std::size_t n) {
                               if (error) return;
                               buffer.resize(n);
                               got = buffer;
                             });
  io_.restart();
  // Returns early once the single pending receive completes, since io_ then has no work left.
  io_.run_for(timeout);
  if (!got) {
    // Let the cancelled receive finish before its buffer goes.
    socket_.cancel();
    io_.restart();
    io_.run();
  }
  return got;
}

void UdpGateway::Reply(const Bytes& datagram) {
  socket_.send_to(asio::buffer(datagram), peer_);
}

Result<UdpGateway::Opened> UdpGateway::Open(const Bytes& datagram, const std::string& token) {
  if (datagram.size() < pp::kMinDataReplySize) return Fail("datagram too short");
  const ByteView all(datagram);
  // The trailing kDigestSize bytes are the digest, and everything before them is what it covers.
  const ByteView signedPart = all.first(all.size() - pp::kDigestSize);
  Bytes hashed(signedPart.begin(), signedPart.end());
  hashed.insert(hashed.end(), token.begin(), token.end());
  const auto digest = Sha256(hashed);
  if (!digest || !std::equal(digest->begin(), digest->end(), all.last(pp::kDigestSize).begin())) {
    return Fail("digest mismatch");
  }
  // The ciphertext starts after the session id, and the token's bytes serve as the key.
  const auto plain = AesCBCDecrypt(signedPart.subspan(pp::kSessionIdSize), AsBytes(token));
  if (!plain) return Fail(plain.error(), "decrypt");
  auto header = pp::ReadHeader(*plain);
  if (!header) return Fail(header.error(), "header");
  if (!header->source || !header->destination) return Fail("header without endpoints");
  Opened opened;
  std::copy_n(datagram.begin(), pp::kSessionIdSize, opened.session.begin());
  // The payload is whatever plaintext follows the header->length bytes of header.
  opened.payload.assign(plain->begin() + static_cast<std::ptrdiff_t>(header->length), plain->end());
  opened.header = std::move(*header);
  return opened;
}

Bytes UdpGateway::Data(const pp::SessionId& session, const std::string& token, std::uint8_t family,
                       const pp::Endpoint& source, const pp::Endpoint& destination,
                       const Bytes& payload) {
  const auto header = pp::FormatHeader(family, source, destination);
  return *pp::AppUDPDatagram(session, AsBytes(token), *header, payload);
}

Bytes UdpGateway::Status(const pp::SessionId& session, std::uint16_t code) {
  Bytes datagram(session.begin(), session.end());
  // Big-endian: code 0x0102 appends 0x01 and then 0x02 after the session id.
  datagram.push_back(static_cast<std::uint8_t>(code >> 8));
  datagram.push_back(static_cast<std::uint8_t>(code & 0xFF));
  return datagram;
}

}  // namespace maro::testing
