// An adapter for tests: reads are scripted (packets or errors, served in order), writes are
// recorded. Read blocks while nothing is scripted, until more is scripted or Close is called;
// after Close every Read and Write fails with the closed error, as a real device does. Safe to
// use from several threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <span>
#include <variant>
#include <vector>

#include "common/result.h"
#include "tun/device.h"

namespace maro::testing {

class FakeTun final : public tun::ReadWriterTun {
 public:
  using Bytes = std::vector<std::uint8_t>;

  // The next Read copies as much of packet as fits and returns packet.size(), like a device
  // whose packet was larger than the caller's buffer.
  void PushRead(Bytes packet);
  // The next Read fails with error (the device stays open).
  void PushReadError(Error error);
  // The next Read throws exception (a failure deep in the reading path, such as bad_alloc).
  void PushReadException(std::exception_ptr exception);
  // The next Write returns result instead of accepting the whole packet.
  void PushWriteResult(Result<std::size_t> result);
  // What Close returns (after closing all the same).
  void SetCloseResult(Status result);

  Status Close() override;
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override;
  Result<std::size_t> Write(std::span<const std::uint8_t> packet) override;

  // Every packet handed to Write, in order, whatever the write returned.
  std::vector<Bytes> Writes() const;
  int CloseCount() const;
  // Waits until Write was called at least n times; false on timeout.
  bool WaitForWrites(std::size_t n, std::chrono::milliseconds timeout) const;
  // Waits until every scripted read was taken and a reader is blocked waiting for more.
  bool WaitUntilIdle(std::chrono::milliseconds timeout) const;

 private:
  using ReadStep = std::variant<Bytes, Error, std::exception_ptr>;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<ReadStep> reads_;
  std::deque<Result<std::size_t>> write_results_;
  std::vector<Bytes> writes_;
  Status close_result_;
  bool closed_ = false;
  int close_count_ = 0;
  int blocked_readers_ = 0;
};

}  // namespace maro::testing
