// The global TCP relay: a connection diverted to the local listener in global mode goes to the
// current global gateway over plain TCP. The PROXY header travels encrypted in the opening
// message, every chunk from the client in a CRC frame keyed by the user token; the gateway's
// answer comes back unchanged.
#pragma once

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <system_error>
#include <type_traits>
#include <vector>

#include "bridge/bridge.h"
#include "common/bytes.h"
#include "common/result.h"
#include "platform/tcp_options.h"
#include "proxy/copy_buffers.h"
#include "proxy/protocol/dialer.h"
#include "proxy/relay_socket.h"
#include "proxy/relays.h"

namespace maro::proxy {

struct GlobalRelayOptions {
  // Where the bridge's blocking calls run, never on an I/O thread.
  asio::any_io_executor policy_executor;
  // Keep-alive on both connections of a flow (the production timings unless a test shortens
  // them).
  platform::KeepAlive keepAlive = RelayKeepAlive();
  // The longest the connection to the gateway may take to open. Cancelling the data plane's
  // context ends a pending connect at once.
  std::chrono::milliseconds connectTimeout = protocol::kHandshakeTimeout;
};

// ProxyRawTCP as the data plane calls it, asking `bridge` for the global gateway and the user's
// credentials.
ProxyRawTCPFn MakeProxyRawTCP(bridge::BridgeInf& bridge, GlobalRelayOptions options);

// The buffer CopyWithCallback uses when it is given none: a pooled copy buffer.
inline constexpr std::size_t kCopyWithCallbackBuffer = CopyBuffer::kSize;
static_assert(kCopyWithCallbackBuffer == 32 * 1024);

// A transformed chunk that goes out as a header of its own followed by the chunk as it was read,
// both in one gather write, without copying the chunk (the global relay's CRC frames).
template <std::size_t N>
struct FramedChunk {
  std::array<std::uint8_t, N> header;
  ByteView chunk;
};

// A stream that reads at most `remaining` more bytes from `stream`, then reports the end of the
// stream. CopyWithCallback sizes its own buffer by it.
template <class Stream>
struct LimitedReader {
  Stream& stream;
  std::size_t remaining;

  using executor_type = typename Stream::executor_type;
  executor_type get_executor() { return stream.get_executor(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer buffer) {
          auto ex = asio::get_associated_executor(handler, get_executor());
          if (remaining == 0) {
            asio::post(ex, [handler = std::move(handler)]() mutable {
              std::move(handler)(std::error_code(asio::error::eof), std::size_t{0});
            });
            return;
          }
          stream.async_read_some(
              asio::buffer(buffer, remaining),
              asio::bind_executor(ex, [this, handler = std::move(handler)](std::error_code error,
                                                                           std::size_t n) mutable {
                remaining -= n;
                std::move(handler)(error, n);
              }));
        },
        token, asio::mutable_buffer(*asio::buffer_sequence_begin(buffers)));
  }
};

// How a copy ended: the bytes written to the destination and, unless the source ended by the end
// of its stream, what ended it.
struct CopyResult {
  std::int64_t written = 0;
  std::optional<Error> error;
};

namespace detail {

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsFramed : std::false_type {};
template <std::size_t N>
struct IsFramed<FramedChunk<N>> : std::true_type {};
template <class T>
struct IsLimited : std::false_type {};
template <class Stream>
struct IsLimited<LimitedReader<Stream>> : std::true_type {};

// A source that can tell when it has something to read (a socket).
template <class Stream>
concept WaitsForReadable = requires(Stream& stream) {
  stream.async_wait(Stream::wait_read, asio::use_awaitable);
};
template <class T>
struct IsResult<std::expected<T, Error>> : std::true_type {};

template <class Stream>
std::size_t DefaultCopyBuffer(const Stream&) {
  return kCopyWithCallbackBuffer;
}
template <class Stream>
std::size_t DefaultCopyBuffer(const LimitedReader<Stream>& reader) {
  return std::max<std::size_t>(1, std::min(kCopyWithCallbackBuffer, reader.remaining));
}

// The bytes of a transformed chunk, whether the transform returned them plainly or in a Result.
template <class T>
const auto& ChunkBytes(const T& chunk) {
  if constexpr (IsResult<T>::value) {
    return *chunk;
  } else {
    return chunk;
  }
}

// What a chunk puts on the wire: its bytes, or a framed chunk's header and chunk.
template <class T>
auto WriteBuffers(const T& bytes) {
  if constexpr (IsFramed<T>::value) {
    return std::array<asio::const_buffer, 2>{asio::buffer(bytes.header),
                                             asio::buffer(bytes.chunk.data(), bytes.chunk.size())};
  } else {
    return asio::buffer(bytes.data(), bytes.size());
  }
}

}  // namespace detail

// Copies from `src` to `dst` until the end of `src`, passing every chunk read through `f` before
// writing it. `f` takes a ByteView and returns the bytes to write (anything with data() and
// size(), a FramedChunk, or a Result of such, whose error ends the copy). `buf` is the read
// buffer. When it is empty, a LimitedReader gets a buffer of its own of 32,768 bytes, or fewer
// when it has less left (at least 1); any other source is read into a pooled 32,768-byte copy
// buffer taken for one chunk at a time, and a source that can tell (a socket) is first waited on
// until it has something to read, so that an idle copy holds no buffer. The count is of the bytes
// written, i.e. of the transformed chunks (a framed chunk's header included). A write error ends
// the copy with that error, a write of fewer bytes than the chunk with "short write"; the end of
// `src` ends it without error, any other read error with that error.
template <class Dst, class Src, class F>
asio::awaitable<CopyResult> CopyWithCallback(Dst& dst, Src& src, std::span<std::uint8_t> buf, F f) {
  const bool pooled = buf.empty() && !detail::IsLimited<Src>::value;
  std::vector<std::uint8_t> own;
  if (buf.empty() && !pooled) {
    own.resize(detail::DefaultCopyBuffer(src));
    buf = own;
  }
  CopyResult result;
  for (;;) {
    std::error_code read_error;
    if constexpr (detail::WaitsForReadable<Src>) {
      if (pooled) {
        co_await src.async_wait(Src::wait_read,
                                asio::redirect_error(asio::use_awaitable, read_error));
      }
    }
    std::optional<CopyBuffer> taken;
    std::span<std::uint8_t> space = buf;
    if (pooled) space = taken.emplace().Span();
    std::size_t n = 0;
    if (!read_error) {
      n = co_await src.async_read_some(asio::buffer(space.data(), space.size()),
                                       asio::redirect_error(asio::use_awaitable, read_error));
    }
    if (n > 0) {
      auto chunk = f(ByteView(space.data(), n));
      if constexpr (detail::IsResult<decltype(chunk)>::value) {
        if (!chunk) {
          result.error = chunk.error();
          co_return result;
        }
      }
      const auto buffers = detail::WriteBuffers(detail::ChunkBytes(chunk));
      const std::size_t size = asio::buffer_size(buffers);
      std::error_code write_error;
      const std::size_t written = co_await asio::async_write(
          dst, buffers, asio::redirect_error(asio::use_awaitable, write_error));
      result.written += static_cast<std::int64_t>(written);
      if (write_error) {
        result.error = Error(write_error.message());
        co_return result;
      }
      if (written < size) {
        result.error = Error("short write");
        co_return result;
      }
    }
    if (read_error == asio::error::eof) co_return result;
    if (read_error) {
      result.error = Error(read_error.message());
      co_return result;
    }
  }
}

}  // namespace maro::proxy
