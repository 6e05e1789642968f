// The two copy directions of one TCP relay and the relay's waits on them, shared by the
// application relay and the global relay. Everything here lives on the relay's strand: the copy
// tasks record their end, the relay waits, drains and runs the reset check.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "common/context.h"
#include "common/log.h"

namespace maro::proxy {

// What one direction leaves behind: its byte count and, unless it ended by the end of its
// stream, what ended it.
struct Direction {
  std::int64_t written = 0;
  std::optional<std::string> error;
  bool done = false;
};

class RelayDirections {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RelayDirections(asio::any_io_executor strand)
      : strand_(strand), wake_(strand, Clock::time_point::max()) {}

  Direction client_to_server;
  Direction server_to_client;
  // The gateway ended its direction by the end of the stream without sending a byte.
  bool gateway_closed_silently = false;
  bool cancelled = false;

  // Lets a waiting relay look at the state again.
  void Wake() { wake_.cancel(); }

  // The completion of a copy task: an exception that escaped the copy (an allocation failure,
  // say) ends its direction all the same, with `what` as its error, so that the relay's waits on
  // both directions still come to an end.
  void Escaped(std::exception_ptr error, Direction& d, const char* what) {
    if (error && !d.done) {
      logging::Error(what);
      d.error = what;
      d.done = true;
    }
    Wake();
  }

  // Marks the relay cancelled (on the strand) once ctx is cancelled; `keepalive` holds the
  // relay until then. Keep the registration for as long as the relay waits.
  [[nodiscard]] CallbackRegistration WatchCancel(const Context& ctx,
                                                 std::shared_ptr<void> keepalive) {
    return ctx.OnCancel([this, keepalive = std::move(keepalive)] {
      asio::post(strand_, [this, keepalive] {
        cancelled = true;
        Wake();
      });
    });
  }

  // A failure, or a gateway that closed without answering: what is in flight gets a short
  // drain, then the relay ends.
  bool NeedsDrain() const {
    return client_to_server.error || server_to_client.error || gateway_closed_silently;
  }
  bool BothDone() const { return client_to_server.done && server_to_client.done; }

  // The byte counts each direction published.
  void Report() const {
    logging::Debugf("%d bytes written to client", server_to_client.written);
    logging::Debugf("%d bytes written to proxy server", client_to_server.written);
  }

  // Waits until both directions have ended by the end of their streams, or until there is a
  // reason to drain (a failure, a silent gateway, cancellation). True when directions are still
  // running, i.e. the caller drains.
  asio::awaitable<bool> WaitForEnds() {
    co_await WaitUntil(
        [this] { return cancelled || client_to_server.done || server_to_client.done; });
    if (!cancelled && !NeedsDrain()) {
      co_await WaitUntil([this] { return cancelled || NeedsDrain() || BothDone(); });
    }
    co_return !BothDone();
  }

  // Waits until pred() holds or the deadline has passed.
  template <class Pred>
  asio::awaitable<void> WaitUntil(Pred pred,
                                  Clock::time_point deadline = Clock::time_point::max()) {
    std::error_code woken;  // cancellation is how the relay is woken
    while (!pred() && Clock::now() < deadline) {
      wake_.expires_at(deadline);
      co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, woken));
    }
  }

  // Whether a gateway that ends its direction cleanly without sending a byte counts as a
  // refusal: it does for the application relay, whose gateways refuse that way; a global gateway
  // that closes cleanly has refused nothing.
  enum class SilentClose { kIsAReset, kIsNoReset };

  // Failures (or, where it counts, a gateway that closed without a byte) and nothing from the
  // gateway: the gateway may have refused the flow, so the engine re-checks its tokens. Logs why
  // and returns true.
  bool ResetSuspected(SilentClose silentClose) const {
    const bool silent = gateway_closed_silently && silentClose == SilentClose::kIsAReset;
    const bool failed = client_to_server.error || server_to_client.error;
    if ((!failed && !silent) || server_to_client.written != 0) return false;
    if (client_to_server.error) {
      logging::Error("connection reset? c -> s:", *client_to_server.error);
    }
    if (server_to_client.error) {
      logging::Error("connection reset? s -> c:", *server_to_client.error);
    } else if (silent) {
      logging::Error("connection reset? s -> c:", "closed by the gateway without an answer");
    }
    return true;
  }

 private:
  asio::any_io_executor strand_;
  asio::steady_timer wake_;
};

// Runs a relay with its two copy tasks on one strand of the caller's executor: they share the
// relay's state, and a TLS stream is not to be used from two threads at once.
template <class Relay>
asio::awaitable<void> RunOnStrand(std::shared_ptr<Relay> relay) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand, relay->Run(), asio::use_awaitable);
}

}  // namespace maro::proxy
