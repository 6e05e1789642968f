/*
 * Builds, seals, sends and reads single-datagram knocks. Knock runs the chain: the keys are
 * checked, the client secret is RSA-encrypted and Base64-encoded, and the plaintext is laid out
 * from a fresh nonce, the millisecond time and the kind's items. It is then encrypted with its MD5
 * appended, sent once over UDP, and one reply is awaited, decrypted and parsed into SPA. The only
 * state shared across calls is KnockState's time_out counter, guarded by time_out_mutex and
 * touched only for controller knocks.
 */
#include "knock/knock.h"

#include <algorithm>
#include <asio.hpp>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "common/address.h"
#include "common/crypto.h"
#include "common/datagram.h"
#include "common/encoding.h"
#include "common/json_read.h"
#include "common/log.h"
#include "common/random.h"
#include "knock/knock_state.h"
#include "http/ui_posts.h"
#include "proxy/protocol/udp_text.h"

namespace maro::knock {

namespace {

using asio::ip::udp;

constexpr std::size_t kKnockKeyLength = 32;
// The largest value one length byte can state; BuildKnockPack refuses longer values rather than
// truncate them.
constexpr std::size_t kMaxItemValue = 255;
constexpr std::size_t kNonceLength = 8;
// Three silent controller knocks in a row make one report to the UI.
constexpr std::int32_t kSilentKnocksReported = 3;

using proxy::protocol::UdpConnText;

// Wall-clock time, so a clock set before 1970 yields a negative value, which BuildKnockPack
// refuses.
std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An integer member as Go reads it into an int: null leaves 0, anything but a whole number is
// refused.
std::int64_t IntegerMember(const nlohmann::json& j, const char* key) {
  // A missing key and an explicit null both give 0; integers of either sign are accepted, while
  // floats such as 1.5, strings and booleans throw with the member name in the text.
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  throw std::runtime_error(std::string("json: cannot unmarshal ") + it->type_name() +
                           " into Go struct field SPA." + key + " of type int");
}

// A connected UDP socket to addr:port: over IPv6 when addr holds a ":", else over whatever the
// address or name resolves to first.
Status Dial(udp::socket& socket, asio::io_context& io, std::string_view addr, std::uint16_t port) {
  const std::string host(addr);
  // A ':' in addr, as in fe80::1, forces IPv6 resolution; names and dotted quads resolve with no
  // family restriction, and the first result is used.
  const bool v6 = host.find(':') != std::string::npos;
  const std::string target = JoinHostPort(host, port);
  udp::resolver resolver(io);
  std::error_code error;
  const auto results = v6 ? resolver.resolve(udp::v6(), host, std::to_string(port), error)
                          : resolver.resolve(host, std::to_string(port), error);
  // Resolution, empty-result, open and connect failures all carry the same "dial udp" prefix with
  // the joined target.
  if (error) return Fail("dial udp " + target + ": " + error.message());
  if (results.empty()) return Fail("dial udp " + target + ": no address");
  const udp::endpoint server = results.begin()->endpoint();
  socket.open(server.protocol(), error);
  if (!error) socket.connect(server, error);
  if (error) return Fail("dial udp " + target + ": " + error.message());
  return {};
}

// The first datagram within the deadline.
Result<Bytes> ReceiveOne(udp::socket& socket, asio::io_context& io,
                         std::chrono::milliseconds deadline) {
  // A longer reply is cut to kKnockReplyBuffer bytes.
  Bytes reply(kDatagramReadBuffer);
  std::size_t received = 0;
  // Always overwritten before io.run returns, because the receive handler runs either with data or
  // with operation_aborted after the timer cancels the socket.
  std::error_code readError = asio::error::operation_aborted;
  bool timedOut = false;
  asio::steady_timer timer(io, deadline);
  // Receive and timer each cancel the other, so io.run returns once both handlers have run; the
  // io_context is fresh for each SendUDP call, so run needs no restart.
  socket.async_receive(asio::buffer(reply), [&](const std::error_code& error, std::size_t n) {
    readError = error;
    received = n;
    timer.cancel();
  });
  timer.async_wait([&](const std::error_code& error) {
    if (error) return;
    timedOut = true;
    std::error_code ignored;
    socket.cancel(ignored);
  });
  io.run();
  // A datagram that arrived together with the deadline still counts.
  if (!readError) {
    // If received is above kKnockReplyBuffer, say 1500, only the first 1024 bytes are kept; a
    // 48-byte reply is trimmed to 48.
    reply.resize(std::min(received, kKnockReplyBuffer));
    return reply;
  }
  if (timedOut) return Fail("read udp " + UdpConnText(socket) + ": i/o timeout");
  return Fail("read udp " + UdpConnText(socket) + ": " + readError.message());
}

// Counts a silent controller knock; every third in a row is reported to the UI once.
void CountSilentKnock(KnockState& state, const http::UiEndpoint& ui,
                      const http::HttpPostFn& HttpPost) {
  // The increment, the threshold test and the reset all run under time_out_mutex, the same lock
  // SendUDP takes to zero the count after a reply.
  const std::lock_guard lock(state.time_out_mutex);
  ++state.time_out;
  // Example: silent knocks make the count 1, 2, then 3, which logs, resets to 0 and posts once; a
  // reply in between restarts the count from 0.
  if (state.time_out < kSilentKnocksReported) return;
  logging::Error("Knock SAG Error:", state.time_out);
  state.time_out = 0;
  // Best effort: the reply is ignored, and a failed post is only HttpPost's own log line.
  if (!HttpPost) return;
  HttpPost(http::UiUrl(ui.ViewPort.load(), http::kUiPathToken),
           http::KnockTimeoutBody(ui.LocalToken.Get()));
}

}  // namespace

void from_json(const nlohmann::json& j, SPA& spa) {
  // Resetting first means a null document or absent members leave both fields at 0 rather than any
  // earlier values.
  spa = SPA{};
  if (j.is_null()) return;
  if (!j.is_object())
    throw std::runtime_error(std::string("json: cannot unmarshal ") + j.type_name() +
                             " into Go value of type SPA");
  spa.DestPort = IntegerMember(j, "dest_port");
  spa.Expire = IntegerMember(j, "exp");
}

Status CheckKnockKeys(const KnockKeys& keys) {
  // Checks run in order and the first failure is returned, so an empty key reports "missing"
  // rather than a length of 0.
  if (keys.KnockKey.empty()) return Fail("knock keys: \"knock_key\" is missing");
  if (keys.KnockKey.size() != kKnockKeyLength)
    return Fail("knock keys: \"knock_key\" must be 32 characters, not " +
                std::to_string(keys.KnockKey.size()));
  if (keys.KnockPublicKey.empty()) return Fail("knock keys: \"knock_public_key\" is missing");
  // Encrypting one byte parses the key: no PEM block, no SubjectPublicKeyInfo, not RSA.
  if (auto probe = RsaEncrypt(AsBytes("k"), keys.KnockPublicKey); !probe)
    return Fail(probe.error(), "knock keys: \"knock_public_key\"");
  return {};
}

std::vector<KnockItem> SAGCKnockItems(std::string_view ip, std::string_view deviceId) {
  return {{kTagAddress, std::string(ip)},
          {kTagTransport, "tcp"},
          {kTagDeviceId, std::string(deviceId)}};
}

std::vector<KnockItem> SAGAKnockItems(int proto, std::string_view ip, std::string_view port,
                                      std::string_view deviceId, std::string_view authSession,
                                      std::string_view accessToken, std::string_view clientID,
                                      std::string_view priGateway) {
  return {{kTagAddress, std::string(ip)},
          {kTagTransport, proto == 2 ? "tcp" : "udp"},
          {kTagPort, std::string(port)},
          {kTagDeviceId, std::string(deviceId)},
          {kTagAuthSession, std::string(authSession)},
          {kTagAccessToken, std::string(accessToken)},
          {kTagClientId, std::string(clientID)},
          {kTagPrivateGateway, std::string(priGateway)}};
}

std::vector<KnockItem> GlobalKnockItems(std::string_view ip, std::string_view port,
                                        std::string_view deviceId, std::string_view authSession,
                                        std::string_view priGateway) {
  // Unlike SAGA, port comes before transport here; each kind's item order is part of its layout
  // and is kept as written.
  return {{kTagAddress, std::string(ip)},
          {kTagPort, std::string(port)},
          {kTagTransport, "tcp"},
          {kTagDeviceId, std::string(deviceId)},
          {kTagAuthSession, std::string(authSession)},
          {kTagPrivateGateway, std::string(priGateway)}};
}

std::vector<KnockItem> DNSKnockItems(std::string_view ip, std::string_view deviceId) {
  return {{kTagAddress, std::string(ip)},
          {kTagTransport, "udp"},
          {kTagDeviceId, std::string(deviceId)}};
}

Result<std::string> EncodeSecret(std::string_view clientSecret, std::string_view publicKey) {
  // For a 1024-bit key the ciphertext is 128 bytes and its Base64 172 characters, within the
  // 255-byte item limit; a ciphertext above 189 bytes encodes to 256 or more characters and
  // BuildKnockPack would refuse it.
  auto encrypted = RsaEncrypt(AsBytes(clientSecret), publicKey);
  if (!encrypted) return std::unexpected(encrypted.error());
  return Base64Encode(*encrypted);
}

Result<Bytes> BuildKnockPack(KnockKind kind, std::string_view nonce, std::int64_t unixMillis,
                             std::span<const KnockItem> items, std::string_view encodeSecret) {
  // A negative time would put a '-' among the digits, so it is refused.
  if (unixMillis < 0) return Fail("knock: time before 1970");
  Bytes knockPack;
  knockPack.push_back(static_cast<std::uint8_t>(kind));
  const auto append = [&knockPack](std::string_view text) {
    const ByteView bytes = AsBytes(text);
    knockPack.insert(knockPack.end(), bytes.begin(), bytes.end());
  };
  append(nonce);
  append(std::to_string(unixMillis));
  const auto appendItem = [&](std::uint8_t tag, std::string_view value) -> Status {
    // The length byte can't say more; a cut value would open the wrong target or none.
    if (value.size() > kMaxItemValue)
      return Fail("knock item " + HexByteText(tag) + ": value of " + std::to_string(value.size()) +
                  " bytes is longer than 255");
    knockPack.push_back(tag);
    knockPack.push_back(static_cast<std::uint8_t>(value.size()));
    append(value);
    return {};
  };
  for (const auto& item : items) {
    if (auto st = appendItem(item.tag, item.value); !st) return std::unexpected(st.error());
  }
  if (auto st = appendItem(kTagSecret, encodeSecret); !st) return std::unexpected(st.error());
  return knockPack;
}

Result<Bytes> SealKnock(ByteView knockPack, std::string_view knockKey) {
  // The digest is taken over the plaintext, not the ciphertext, and appended after the ciphertext:
  // a 48-byte ciphertext becomes 80 bytes with the 32 hex characters.
  auto md5str = MD5(knockPack);
  if (!md5str) return std::unexpected(md5str.error());
  auto pack = AesEncrypt(knockPack, AsBytes(knockKey));
  if (!pack) return std::unexpected(pack.error());
  const ByteView digest = AsBytes(*md5str);
  pack->insert(pack->end(), digest.begin(), digest.end());
  return pack;
}

Result<SPA> OpenKnockReply(ByteView reply, std::string_view knockKey) {
  auto plain = AesDecrypt(reply, AsBytes(knockKey));
  // Decryption and JSON failures both get the "knock reply" context; a reply that parses but lacks
  // members yields zeros from from_json.
  if (!plain) return Fail(plain.error(), "knock reply");
  auto spa = DecodeJson<SPA>(AsText(*plain));
  if (!spa) return Fail(spa.error(), "knock reply");
  return spa;
}

Result<Bytes> SendUDP(KnockState& state, const http::UiEndpoint& ui, ByteView data, std::string_view addr, int flag,
                      const http::HttpPostFn& HttpPost, const SendUdpOptions& options) {
  asio::io_context io;
  udp::socket socket(io);
  // A dial failure returns before the send, so it never counts as a silent controller knock.
  if (auto dialed = Dial(socket, io, addr, options.port); !dialed)
    return std::unexpected(dialed.error());
  // A lost write shows up as a missing reply.
  std::error_code ignored;
  socket.send(asio::buffer(data.data(), data.size()), 0, ignored);

  auto reply = ReceiveOne(socket, io, options.deadline);
  if (!reply) {
    // Any receive failure, whether timeout or socket error, counts as silence for a controller
    // knock; other kinds leave the counter alone.
    if (flag == 1) CountSilentKnock(state, ui, HttpPost);
    return reply;
  }
  if (flag == 1) {
    // Any reply resets the silent count, even one that later fails to decrypt.
    const std::lock_guard lock(state.time_out_mutex);
    state.time_out = 0;
  }
  return reply;
}

Result<SPA> Knock(KnockState& state, const http::UiEndpoint& ui, KnockKind kind, std::span<const KnockItem> items,
                  std::string_view addr, std::string_view clientSecret, const KnockKeys& keys,
                  const http::HttpPostFn& HttpPost, const SendUdpOptions& options) {
  // Putting every step in one lambda gives each early return a single exit, where the error is
  // logged exactly once.
  const auto attempt = [&]() -> Result<SPA> {
    if (auto st = CheckKnockKeys(keys); !st) return std::unexpected(st.error());
    auto nonce = RandStr(kNonceLength);
    if (!nonce) return std::unexpected(nonce.error());
    auto encodeSecret = EncodeSecret(clientSecret, keys.KnockPublicKey);
    if (!encodeSecret) return std::unexpected(encodeSecret.error());
    auto knockPack = BuildKnockPack(kind, *nonce, NowMillis(), items, *encodeSecret);
    if (!knockPack) return std::unexpected(knockPack.error());
    auto pack = SealKnock(*knockPack, keys.KnockKey);
    if (!pack) return std::unexpected(pack.error());
    const int flag = kind == KnockKind::SAGC ? 1 : 0;
    auto reply = SendUDP(state, ui, *pack, addr, flag, HttpPost, options);
    if (!reply) return std::unexpected(reply.error());
    return OpenKnockReply(*reply, keys.KnockKey);
  };
  auto spa = attempt();
  if (!spa) logging::Error(spa.error());
  return spa;
}

}  // namespace maro::knock
