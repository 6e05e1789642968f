#include "common/signal.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace maro {

namespace detail {

struct SignalState {
  std::mutex mutex;
  std::condition_variable fired_cv;     // waiters of the signal
  std::condition_variable callback_cv;  // Reset waiting for a running callback
  bool fired = false;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;  // ordered by registration
  std::uint64_t running_id = 0;
  std::thread::id running_thread;

  // Runs the callbacks one by one; each is taken out under the lock, so a concurrent Reset
  // either removes it before it runs or waits for it to finish.
  void RunCallbacks() {
    for (;;) {
      std::function<void()> callback;
      {
        const std::lock_guard lock(mutex);
        if (callbacks.empty()) return;
        auto node = callbacks.extract(callbacks.begin());
        running_id = node.key();
        running_thread = std::this_thread::get_id();
        callback = std::move(node.mapped());
      }
      // Clears the running mark even if the callback throws, so no Reset waits forever.
      struct Done {
        SignalState* state;
        ~Done() {
          {
            const std::lock_guard lock(state->mutex);
            state->running_id = 0;
            state->running_thread = {};
          }
          state->callback_cv.notify_all();
        }
      } done{this};
      callback();
    }
  }

  void Remove(std::uint64_t id) {
    std::unique_lock lock(mutex);
    if (callbacks.erase(id) > 0) return;
    if (running_thread == std::this_thread::get_id()) return;
    callback_cv.wait(lock, [&] { return running_id != id; });
  }
};

}  // namespace detail

CallbackRegistration::CallbackRegistration(CallbackRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CallbackRegistration& CallbackRegistration::operator=(CallbackRegistration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void CallbackRegistration::Reset() {
  const std::uint64_t id = std::exchange(id_, 0);
  const auto state = std::exchange(state_, {}).lock();
  if (id != 0 && state) state->Remove(id);
}

OneShotSignal::OneShotSignal() : state_(std::make_shared<detail::SignalState>()) {}

bool OneShotSignal::Fire() {
  {
    const std::lock_guard lock(state_->mutex);
    if (state_->fired) return false;
    state_->fired = true;
  }
  state_->fired_cv.notify_all();
  state_->RunCallbacks();
  return true;
}

bool OneShotSignal::Fired() const {
  const std::lock_guard lock(state_->mutex);
  return state_->fired;
}

void OneShotSignal::Wait() const {
  std::unique_lock lock(state_->mutex);
  state_->fired_cv.wait(lock, [&] { return state_->fired; });
}

bool OneShotSignal::WaitFor(std::chrono::nanoseconds timeout) const {
  // A deadline past a century would overflow the clock's arithmetic; it means "forever" anyway.
  constexpr std::chrono::nanoseconds kLongest = std::chrono::hours(24 * 365 * 100);
  timeout = std::min(timeout, kLongest);
  std::unique_lock lock(state_->mutex);
  return state_->fired_cv.wait_for(lock, timeout, [&] { return state_->fired; });
}

CallbackRegistration OneShotSignal::OnFire(std::function<void()> callback) const {
  {
    std::unique_lock lock(state_->mutex);
    if (!state_->fired) {
      const std::uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(callback));
      return CallbackRegistration(state_, id);
    }
  }
  callback();
  return {};
}

}  // namespace maro
