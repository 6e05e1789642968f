// A one-shot signal: fired once, observed by any number of waiters and callbacks. The engine's
// `quit` is one; every cancellable context is built on one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace maro {

namespace detail {
struct SignalState;
}  // namespace detail

// The handle of a callback registered with OnFire / OnCancel. Destroying it (or Reset) removes
// the callback. If the callback is running on another thread at that moment, Reset waits until
// it has returned, so whatever the callback touches may be freed right afterwards. Resetting from
// inside the callback itself does not wait. A handle may outlive its signal.
class CallbackRegistration {
 public:
  CallbackRegistration() = default;
  ~CallbackRegistration() { Reset(); }
  CallbackRegistration(CallbackRegistration&& other) noexcept;
  CallbackRegistration& operator=(CallbackRegistration&& other) noexcept;
  CallbackRegistration(const CallbackRegistration&) = delete;
  CallbackRegistration& operator=(const CallbackRegistration&) = delete;

  void Reset();
  // True while the handle still refers to a callback that has not been removed by Reset.
  bool active() const noexcept { return id_ != 0; }

 private:
  friend class OneShotSignal;
  CallbackRegistration(std::weak_ptr<detail::SignalState> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}

  std::weak_ptr<detail::SignalState> state_;
  std::uint64_t id_ = 0;
};

class OneShotSignal {
 public:
  OneShotSignal();
  ~OneShotSignal() = default;
  OneShotSignal(const OneShotSignal&) = delete;
  OneShotSignal& operator=(const OneShotSignal&) = delete;

  // Fires the signal: wakes every waiter, then runs the registered callbacks on this thread, in
  // the order they were registered. Only the first call fires; it returns true, later ones false
  // (and return at once, even while the first call is still running callbacks).
  bool Fire();
  bool Fired() const;
  // Blocks until fired.
  void Wait() const;
  // Blocks until fired or until timeout has passed; true when fired.
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  // Runs callback once when the signal fires, or right now on this thread if it already has.
  // Keep the handle as long as the callback should stay registered.
  [[nodiscard]] CallbackRegistration OnFire(std::function<void()> callback) const;

 private:
  std::shared_ptr<detail::SignalState> state_;
};

}  // namespace maro
