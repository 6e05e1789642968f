// The HTTP side of maroctl: one request to 127.0.0.1, bounded by one deadline for all of it.
#include <httplib.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "maroctl/maroctl.h"

namespace maro::maroctl {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kHost = "127.0.0.1";

// Ends the client's request once the deadline has passed, whatever phase it is in: the
// library's own time-outs apply to each read and write, so a peer that trickles its answer
// would outlast them. Stopping is repeated until the request has returned, because a stop that
// comes while the connection is still being made has no socket to shut yet.
class Watchdog {
 public:
  Watchdog(httplib::Client& client, Clock::time_point deadline)
      : client_(client), thread_([this, deadline] { Watch(deadline); }) {}
  ~Watchdog() {
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  bool fired() {
    const std::lock_guard lock(mutex_);
    return fired_;
  }

 private:
  void Watch(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (cv_.wait_until(lock, deadline, [this] { return done_; })) return;
    fired_ = true;
    while (!done_) {
      lock.unlock();
      client_.stop();
      lock.lock();
      cv_.wait_for(lock, 20ms, [this] { return done_; });
    }
  }

  httplib::Client& client_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

}  // namespace

std::expected<Answer, TransportFailure> Send(std::uint16_t port, const Request& request,
                                             std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  httplib::Client client(kHost, port);
  client.set_connection_timeout(timeout);
  // The watchdog ends the request at the deadline; these only keep each single wait bounded.
  client.set_read_timeout(timeout + 1s);
  client.set_write_timeout(timeout + 1s);
  client.set_keep_alive(false);
  client.set_follow_location(false);

  httplib::Request req;
  req.method = request.method;
  req.path = request.path;
  req.body = request.body;
  req.set_header("Content-Type", "application/json");
  Answer answer;
  bool too_large = false;
  req.content_receiver = [&answer, &too_large](const char* data, std::size_t size, std::uint64_t,
                                               std::uint64_t) {
    if (size > kMaxAnswerBody - answer.body.size()) {
      too_large = true;
      return false;
    }
    answer.body.append(data, size);
    return true;
  };

  httplib::Response res;
  httplib::Error error = httplib::Error::Success;
  bool sent = false;
  bool timed_out = false;
  {
    Watchdog watchdog(client, deadline);
    sent = client.send(req, res, error);
    timed_out = watchdog.fired();
  }
  if (too_large) return std::unexpected(TransportFailure{TransportFailure::Kind::TooLarge, ""});
  // A whole answer counts even when the deadline passed as it arrived.
  if (sent) {
    answer.status = res.status;
    return answer;
  }
  if (timed_out || error == httplib::Error::ConnectionTimeout) {
    return std::unexpected(TransportFailure{TransportFailure::Kind::TimedOut, ""});
  }
  switch (error) {
    case httplib::Error::Connection:
      return std::unexpected(TransportFailure{TransportFailure::Kind::Refused, ""});
    case httplib::Error::Read:
    case httplib::Error::Write:
      return std::unexpected(TransportFailure{TransportFailure::Kind::Closed, ""});
    default:
      return std::unexpected(
          TransportFailure{TransportFailure::Kind::Other, httplib::to_string(error)});
  }
}

bool StopsListening(std::uint16_t port, std::chrono::milliseconds within) {
  const auto deadline = Clock::now() + within;
  asio::io_context io;
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  for (;;) {
    asio::ip::tcp::socket socket(io);
    asio::error_code ec;
    socket.connect(endpoint, ec);
    if (ec == asio::error::connection_refused) return true;
    socket.close(ec);
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace maro::maroctl
