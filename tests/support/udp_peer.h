// A UDP peer for tests of code that sends a datagram and waits for one answer.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <asio.hpp>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace maro::testing {

// A UDP peer on loopback that records what it gets and answers with the reply set at the time,
// or stays silent; a delay makes it a slow peer. It runs until the test ends.
class LoopbackPeer {
  using udp = asio::ip::udp;
  using Bytes = std::vector<std::uint8_t>;

 public:
  explicit LoopbackPeer(const asio::ip::address& address, std::uint16_t port = 0)
      : socket_(io_, udp::endpoint(address, port)) {
    Receive();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LoopbackPeer() {
    io_.stop();
    thread_.join();
  }
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  std::uint16_t port() const { return socket_.local_endpoint().port(); }
  void Answer(std::optional<Bytes> reply) {
    const std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }
  // Answers this long after each datagram instead of at once.
  void Delay(std::chrono::milliseconds delay) {
    const std::lock_guard lock(mutex_);
    delay_ = delay;
  }
  std::vector<Bytes> Received() const {
    const std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void Receive() {
    socket_.async_receive_from(
        asio::buffer(buffer_), from_, [this](const std::error_code& error, std::size_t n) {
          if (error) return;
          std::optional<Bytes> reply;
          std::chrono::milliseconds delay{0};
          {
            const std::lock_guard lock(mutex_);
            received_.emplace_back(buffer_.begin(), buffer_.begin() + static_cast<long>(n));
            reply = reply_;
            delay = delay_;
          }
          if (reply && delay.count() > 0) {
            auto timer = std::make_shared<asio::steady_timer>(io_, delay);
            auto answer = std::make_shared<Bytes>(std::move(*reply));
            timer->async_wait([this, timer, answer, to = from_](const std::error_code& waited) {
              std::error_code ignored;
              if (!waited) socket_.send_to(asio::buffer(*answer), to, 0, ignored);
            });
          } else if (reply) {
            std::error_code ignored;
            socket_.send_to(asio::buffer(*reply), from_, 0, ignored);
          }
          Receive();
        });
  }

  asio::io_context io_;
  udp::socket socket_;
  udp::endpoint from_;
  std::array<std::uint8_t, 65536> buffer_{};
  mutable std::mutex mutex_;
  std::optional<Bytes> reply_;
  std::chrono::milliseconds delay_{0};
  std::vector<Bytes> received_;
  std::thread thread_;
};

}  // namespace maro::testing
