/*
 * Blocking TCP helpers for tests, built on asio with a fresh io_context per call or per
 * connection. The wait functions poll CanConnect every 5 ms until their deadline. RawConnection
 * keeps its socket, the received bytes and an end-of-stream flag in Impl. ReadResponse and
 * WaitClosed both pull data through Impl::ReadMore, so bytes beyond one response, or read while
 * waiting for a close, stay buffered for the next ReadResponse.
 */
#include "support/loopback.h"

#include <asio.hpp>
#include <cctype>
#include <thread>

namespace maro::testing {

using asio::ip::tcp;

// Binding port 0 lets the system pick a free port; the acceptor closes on return, so the port is
// only reported, not held.
int FreeLoopbackPort() {
  asio::io_context context;
  tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

bool CanConnect(int port, const std::string& host) {
  asio::io_context context;
  tcp::socket socket(context);
  std::error_code error;
  socket.connect(tcp::endpoint(asio::ip::make_address(host), static_cast<unsigned short>(port)),
                 error);
  return !error;
}

// The clock is checked before each try, so a zero timeout returns false without a single attempt.
bool WaitUntilAccepting(int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (CanConnect(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Unlike WaitUntilAccepting, this tries once before looking at the deadline, so a zero timeout
// still reports a refusal that is already there.
bool WaitUntilRefused(int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (!CanConnect(port)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

struct RawConnection::Impl {
  asio::io_context context;
  tcp::socket socket{context};
  std::string received;
  bool ended = false;

  // Reads once more into `received`; false when the deadline passed without data.
  bool ReadMore(std::chrono::steady_clock::time_point deadline) {
    if (ended) return false;
    char buffer[4096];
    bool done = false;
    socket.async_read_some(asio::buffer(buffer), [&](std::error_code error, std::size_t n) {
      done = true;
      if (error == asio::error::operation_aborted) return;
      if (error) {
        ended = true;
        return;
      }
      received.append(buffer, n);
    });
    // run_until leaves the context stopped once the previous read's work ran out, so it must be
    // restarted before each run.
    context.restart();
    context.run_until(deadline);
    // On timeout the pending read is cancelled and run to completion, so the handler, which writes
    // the stack buffer and the flags by reference, has finished before this frame returns.
    if (!done) {
      socket.cancel();
      context.restart();
      context.run();
      return false;
    }
    return !ended;
  }
};

RawConnection::RawConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RawConnection::~RawConnection() = default;

std::unique_ptr<RawConnection> RawConnection::Connect(int port, const std::string& host) {
  auto impl = std::make_unique<Impl>();
  std::error_code error;
  impl->socket.connect(
      tcp::endpoint(asio::ip::make_address(host), static_cast<unsigned short>(port)), error);
  if (error) return nullptr;
  return std::unique_ptr<RawConnection>(new RawConnection(std::move(impl)));
}

bool RawConnection::Send(std::string_view data) {
  std::error_code error;
  asio::write(impl_->socket, asio::buffer(data.data(), data.size()), error);
  return !error;
}

std::optional<std::string> RawConnection::ReadResponse(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::string& in = impl_->received;
    // The body size is known only once the whole head is in. Lower-casing lets Content-Length
    // match in any case; 15 is the length of "content-length:", and stoul skips the spaces after
    // it.
    if (const auto head_end = in.find("\r\n\r\n"); head_end != std::string::npos) {
      std::size_t length = 0;
      std::string head = in.substr(0, head_end);
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (const auto at = head.find("content-length:"); at != std::string::npos) {
        length = std::stoul(head.substr(at + 15));
      }
      // Example: a head ending at 38 with Content-Length 2 gives 38 + 4 + 2 = 44 bytes; anything
      // after them stays in received for the next call.
      const std::size_t total = head_end + 4 + length;
      if (in.size() >= total) {
        std::string response = in.substr(0, total);
        in.erase(0, total);
        return response;
      }
    }
    if (!impl_->ReadMore(deadline)) return std::nullopt;
  }
}

bool RawConnection::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!impl_->ended) {
    // ReadMore returns false both on timeout and at end of stream; only the timeout case, with
    // ended still false, is a failure.
    if (!impl_->ReadMore(deadline) && !impl_->ended) return false;
  }
  return true;
}

std::string HttpRequestText(std::string_view method, std::string_view path, std::string_view body) {
  std::string text(method);
  text += ' ';
  text += path;
  text +=
      " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\nContent-Type: "
      "application/json\r\nContent-Length: ";
  text += std::to_string(body.size());
  text += "\r\n\r\n";
  text += body;
  return text;
}

}  // namespace maro::testing
