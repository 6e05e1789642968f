// The application UDP datagram built in one buffer that is kept between datagrams: the session
// id, the header and payload encrypted under the access token, and the digest over the session id,
// the cipher text and the token. The bytes are those of protocol::AppUDPDatagram; the difference
// is that nothing is allocated per datagram (the cipher and digest contexts and the output buffer
// are reused, the header and the payload are encrypted where they lie, and the digest is taken
// over the datagram in place).
#pragma once

#include <cstdint>
#include <memory>

#include "common/bytes.h"
#include "common/result.h"
#include "proxy/protocol/messages.h"

namespace maro::proxy::udp {

namespace detail {
// A cipher and a digest context kept between datagrams.
struct CipherContexts;
}  // namespace detail

class DatagramSealer {
 public:
  DatagramSealer();
  ~DatagramSealer();
  DatagramSealer(const DatagramSealer&) = delete;
  DatagramSealer& operator=(const DatagramSealer&) = delete;

  // The datagram, valid until the next call. Fails like AesCBCEncrypt for a token of a length
  // other than 16, 24 or 32 bytes ("crypto/aes: invalid key size N").
  Result<ByteView> Seal(const protocol::SessionId& session, ByteView appToken, ByteView header,
                        ByteView payload);
  // The same datagram written into out at offset at (out grows when it is too short, and keeps
  // its bytes before at): its length. For several datagrams sealed one after the other into one
  // buffer and sent together.
  Result<std::size_t> SealInto(Bytes& out, std::size_t at, const protocol::SessionId& session,
                               ByteView appToken, ByteView header, ByteView payload);
  // The length of a sealed datagram with a header and a payload of these sizes.
  static std::size_t SealedSize(std::size_t header, std::size_t payload);

 private:
  std::unique_ptr<detail::CipherContexts> contexts_;
  Bytes out_;
};

// The other way: a gateway's replies checked and decrypted with contexts kept between replies
// (protocol::ParseGatewayReplyInto with an opener and a GatewayReply kept by the reader gives
// ParseGatewayReply's results without allocating per reply, nor looking the algorithms up again).
class ReplyOpener final : public protocol::ReplyCrypto {
 public:
  ReplyOpener();
  ~ReplyOpener() override;
  ReplyOpener(const ReplyOpener&) = delete;
  ReplyOpener& operator=(const ReplyOpener&) = delete;

  Result<Sha256Digest> Digest(ByteView data, ByteView token) override;
  Status Decrypt(ByteView crypted, ByteView key, Bytes& plain) override;

 private:
  std::unique_ptr<detail::CipherContexts> contexts_;
};

}  // namespace maro::proxy::udp
