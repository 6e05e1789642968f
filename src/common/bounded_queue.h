// A fixed-capacity queue between tasks, like a buffered Go channel: producers either give up
// at once when it is full (TryPush) or wait for room (Push); consumers wait for an item (Pop,
// PopFor). Close wakes everyone: pushes fail from then on, pops drain what is left and then
// return nothing.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace maro {

template <class T>
class BoundedQueue {
 public:
  // capacity must be at least 1; 0 is taken as 1.
  explicit BoundedQueue(std::size_t capacity) : slots_(std::max<std::size_t>(capacity, 1)) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Adds item unless the queue is full or closed; the item is moved from only on success.
  bool TryPush(T&& item) { return PushImpl(std::move(item), Wait::None, {}); }
  bool TryPush(const T& item) { return PushImpl(T(item), Wait::None, {}); }
  // Waits for room; false (item not moved from) when the queue is closed.
  bool Push(T&& item) { return PushImpl(std::move(item), Wait::Forever, {}); }
  bool Push(const T& item) { return PushImpl(T(item), Wait::Forever, {}); }
  // Waits for room at most timeout; false when it ran out or the queue is closed.
  bool PushFor(T&& item, std::chrono::nanoseconds timeout) {
    return PushImpl(std::move(item), Wait::Timed, timeout);
  }
  bool PushFor(const T& item, std::chrono::nanoseconds timeout) {
    return PushImpl(T(item), Wait::Timed, timeout);
  }

  // Waits at most timeout for room: true when there is room now (for a single producer, its next
  // TryPush then succeeds), false when the time ran out or the queue is closed. Lets a producer
  // look before it prepares an item that a full queue would only drop.
  bool WaitForRoom(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mutex_);
    const bool ready = WaitUntil(not_full_, lock, timeout > std::chrono::nanoseconds::zero()
                                                      ? Wait::Timed
                                                      : Wait::None,
                                 timeout, [&] { return closed_ || count_ < slots_.size(); });
    return ready && !closed_;
  }

  // The oldest item, waiting for one; nothing once the queue is closed and drained.
  std::optional<T> Pop() { return PopImpl(Wait::Forever, {}); }
  // The same, waiting at most timeout; nothing when it ran out or closed and drained.
  std::optional<T> PopFor(std::chrono::nanoseconds timeout) {
    return PopImpl(Wait::Timed, timeout);
  }
  std::optional<T> TryPop() { return PopImpl(Wait::None, {}); }
  // Waits for an item as Pop does, then takes it and every item behind it, up to max in all, in
  // order, appended to out: the count taken; 0 once the queue is closed and drained. One wake-up
  // for what piled up while the consumer was busy.
  std::size_t PopMany(std::vector<T>& out, std::size_t max) {
    std::size_t taken = 0;
    {
      std::unique_lock lock(mutex_);
      WaitUntil(not_empty_, lock, Wait::Forever, {}, [&] { return closed_ || count_ > 0; });
      while (count_ > 0 && taken < max) {
        out.push_back(std::move(*slots_[head_]));
        slots_[head_].reset();
        head_ = (head_ + 1) % slots_.size();
        --count_;
        ++taken;
      }
    }
    if (taken > 0) not_full_.notify_all();
    return taken;
  }

  void Close() {
    {
      const std::lock_guard lock(mutex_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool Closed() const {
    const std::lock_guard lock(mutex_);
    return closed_;
  }
  std::size_t Size() const {
    const std::lock_guard lock(mutex_);
    return count_;
  }
  std::size_t Capacity() const noexcept { return slots_.size(); }

 private:
  enum class Wait { None, Timed, Forever };

  // A deadline past a century would overflow the clock's arithmetic.
  static std::chrono::nanoseconds Clamp(std::chrono::nanoseconds timeout) {
    return std::min<std::chrono::nanoseconds>(timeout, std::chrono::hours(24 * 365 * 100));
  }

  template <class Ready>
  static bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Wait wait,
                        std::chrono::nanoseconds timeout, Ready ready) {
    switch (wait) {
      case Wait::None:
        return ready();
      case Wait::Timed:
        return cv.wait_for(lock, Clamp(timeout), ready);
      case Wait::Forever:
        cv.wait(lock, ready);
        return true;
    }
    return false;
  }

  // item is taken by rvalue reference so a failed push leaves the caller's object alone.
  bool PushImpl(T&& item, Wait wait, std::chrono::nanoseconds timeout) {
    {
      std::unique_lock lock(mutex_);
      const bool ready = WaitUntil(not_full_, lock, wait, timeout,
                                   [&] { return closed_ || count_ < slots_.size(); });
      if (!ready || closed_) return false;
      slots_[(head_ + count_) % slots_.size()].emplace(std::move(item));
      ++count_;
    }
    not_empty_.notify_one();
    return true;
  }

  std::optional<T> PopImpl(Wait wait, std::chrono::nanoseconds timeout) {
    std::optional<T> item;
    {
      std::unique_lock lock(mutex_);
      const bool ready =
          WaitUntil(not_empty_, lock, wait, timeout, [&] { return closed_ || count_ > 0; });
      if (!ready || count_ == 0) return std::nullopt;
      item = std::move(slots_[head_]);
      slots_[head_].reset();
      head_ = (head_ + 1) % slots_.size();
      --count_;
    }
    not_full_.notify_one();
    return item;
  }

  mutable std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::vector<std::optional<T>> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool closed_ = false;
};

}  // namespace maro
