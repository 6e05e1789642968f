/*
 * Implements a scripted tun device in which every member takes one mutex and every change notifies
 * one condition variable, so blocked Reads and the Wait helpers recheck their predicates. Reads
 * pop scripted steps in push order, and Writes record packets and pop scripted results.
 */
#include "support/fake_tun.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace maro::testing {

void FakeTun::PushRead(Bytes packet) {
  std::lock_guard lock(mutex_);
  reads_.emplace_back(std::move(packet));
  changed_.notify_all();
}

void FakeTun::PushReadError(Error error) {
  std::lock_guard lock(mutex_);
  reads_.emplace_back(std::move(error));
  changed_.notify_all();
}

void FakeTun::PushReadException(std::exception_ptr exception) {
  std::lock_guard lock(mutex_);
  reads_.emplace_back(std::move(exception));
  changed_.notify_all();
}

void FakeTun::PushWriteResult(Result<std::size_t> result) {
  std::lock_guard lock(mutex_);
  write_results_.push_back(std::move(result));
}

void FakeTun::SetCloseResult(Status result) {
  std::lock_guard lock(mutex_);
  close_result_ = std::move(result);
}

Status FakeTun::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  ++close_count_;
  changed_.notify_all();
  return close_result_;
}

Result<std::size_t> FakeTun::Read(std::span<std::uint8_t> buffer) {
  std::unique_lock lock(mutex_);
  // Counting this reader before it waits lets WaitUntilIdle see that a Read is parked with nothing
  // left to take.
  ++blocked_readers_;
  changed_.notify_all();
  // Close takes priority over queued steps: once the device is closed, steps still queued are
  // never served.
  changed_.wait(lock, [&] { return closed_ || !reads_.empty(); });
  --blocked_readers_;
  if (closed_) return std::unexpected(ClosedError());
  ReadStep step = std::move(reads_.front());
  reads_.pop_front();
  changed_.notify_all();
  if (auto* error = std::get_if<Error>(&step)) return std::unexpected(std::move(*error));
  if (auto* exception = std::get_if<std::exception_ptr>(&step)) {
    lock.unlock();
    std::rethrow_exception(*exception);
  }
  const Bytes& packet = std::get<Bytes>(step);
  // A 1500-byte packet read into a 1000-byte buffer copies 1000 bytes and still returns 1500, so
  // callers can see the truncation.
  const std::size_t copied = std::min(packet.size(), buffer.size());
  if (copied > 0) std::memcpy(buffer.data(), packet.data(), copied);
  return packet.size();
}

Result<std::size_t> FakeTun::Write(std::span<const std::uint8_t> packet) {
  std::lock_guard lock(mutex_);
  // The packet is recorded before the closed check, so Writes() also lists packets written after
  // Close.
  writes_.emplace_back(packet.begin(), packet.end());
  changed_.notify_all();
  if (closed_) return std::unexpected(ClosedError());
  // With no scripted result left, the whole packet is accepted.
  if (write_results_.empty()) return packet.size();
  Result<std::size_t> result = std::move(write_results_.front());
  write_results_.pop_front();
  return result;
}

std::vector<FakeTun::Bytes> FakeTun::Writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

int FakeTun::CloseCount() const {
  std::lock_guard lock(mutex_);
  return close_count_;
}

bool FakeTun::WaitForWrites(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return writes_.size() >= n; });
}

bool FakeTun::WaitUntilIdle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Both conditions must hold together, so before any Read has started this waits out the timeout
  // even when the queue is empty.
  return changed_.wait_for(lock, timeout, [&] { return reads_.empty() && blocked_readers_ > 0; });
}

}  // namespace maro::testing
