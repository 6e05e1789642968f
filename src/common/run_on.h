// Runs a blocking call on another executor (a worker pool) and resumes the awaiting coroutine on
// its own executor, so slow work never holds an I/O thread.
//
// A call may outlast its caller: a data plane that stops never waits for a knock or an HTTPS
// request in flight, and its io_context goes while the call still runs. So:
//   - the call owns everything it touches: capture by value, or things that live as long as the
//     process (the engine's bridge), never the caller's frame or object;
//   - the caller is resumed only while its io_context lives. When the io_context is destroyed
//     first, the waiting coroutine is destroyed with it (as every other pending operation of that
//     context is), and the call's result is dropped when it arrives.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "common/context.h"

namespace maro {

namespace detail {

// The calls of one io_context whose results are still on their way back. Shared by the
// context's service and the calls, so a call that ends late finds it closed instead of freed.
class PendingCalls {
 public:
  // A call waiting for its result: how to resume the caller (posts onto the caller's executor)
  // and the caller's executor, kept so that the context counts the call as outstanding work.
  struct Waiter {
    std::move_only_function<void(std::exception_ptr, void*)> resume;
    asio::any_io_executor work;
  };

  // Registers a waiter and returns its number; 0 (and the waiter is dropped at once) when the
  // context is gone.
  std::uint64_t Add(Waiter waiter);
  // Hands the result to waiter number id, if the context still lives; result points at the
  // call's value (or is null for a call without one).
  void Complete(std::uint64_t id, std::exception_ptr error, void* result);
  // The context is shutting down, or its owner stops its tasks: every waiter is dropped
  // (destroying the waiting coroutines through the context, which is still whole), and later
  // completions and calls are ignored until Reopen.
  void Close();
  void Reopen();

 private:
  std::mutex mutex_;
  bool closed_ = false;
  std::uint64_t last_id_ = 0;
  std::unordered_map<std::uint64_t, Waiter> waiters_;
};

class PendingCallsService : public asio::execution_context::service {
 public:
  using key_type = PendingCallsService;
  inline static asio::execution_context::id id;

  explicit PendingCallsService(asio::execution_context& context)
      : asio::execution_context::service(context), calls(std::make_shared<PendingCalls>()) {}
  void shutdown() override { calls->Close(); }

  const std::shared_ptr<PendingCalls> calls;
};

// How a call's end reaches the awaiting coroutine: an exception, and the result if there is one.
template <class R>
struct CompletionOf {
  using type = void(std::exception_ptr, R);
};
template <>
struct CompletionOf<void> {
  using type = void(std::exception_ptr);
};

// One call's result, owned by the call while it runs.
template <class R>
struct CallResult {
  R value{};
};
template <>
struct CallResult<void> {};

}  // namespace detail

// The pending calls of the io_context behind executor; made on first use. A data plane makes it
// as soon as it makes its io_context, so it is shut down after the services its coroutines use.
inline const std::shared_ptr<detail::PendingCalls>& PendingCallsOf(asio::execution_context& ctx) {
  return asio::use_service<detail::PendingCallsService>(ctx).calls;
}

// Workers for blocking calls that live as long as the process: a call still running when its
// caller goes is cut loose, never waited for (a knock waits up to 5 s, an HTTPS request 10 s).
inline constexpr std::size_t kProcessWorkerCount = 64;
asio::thread_pool& ProcessWorkers();

namespace detail {

// A call, where it runs, and its result, on the heap from the start: nothing of it stays in a
// coroutine frame that the call could outlive.
template <class Fn, class R>
struct WorkerCall {
  asio::any_io_executor executor;
  Fn fn;
  CallResult<R> result;
};

// What starts the call once the awaiting coroutine has suspended. It is a by-value parameter of
// Asio's initiating coroutine, and GCC 12 may copy such parameters bit by bit and destroy them
// twice; so it holds nothing but a plain pointer, and the call is adopted when it starts.
template <class Fn, class R>
struct RunOnInitiation {
  WorkerCall<Fn, R>* adopt;

  template <class Handler>
  void operator()(Handler handler) const {
    std::shared_ptr<WorkerCall<Fn, R>> call(adopt);
    const auto caller = asio::get_associated_executor(handler);
    auto calls = PendingCallsOf(asio::query(caller, asio::execution::context));
    PendingCalls::Waiter waiter;
    waiter.work = asio::prefer(caller, asio::execution::outstanding_work.tracked);
    waiter.resume = [caller, handler = std::move(handler)](std::exception_ptr error,
                                                           void* value) mutable {
      if constexpr (std::is_void_v<R>) {
        asio::post(caller, [handler = std::move(handler), error]() mutable {
          std::move(handler)(error);
        });
      } else {
        asio::post(caller, [handler = std::move(handler), error,
                            value = std::move(*static_cast<R*>(value))]() mutable {
          std::move(handler)(error, std::move(value));
        });
      }
    };
    const std::uint64_t id = calls->Add(std::move(waiter));
    if (id == 0) return;
    const auto executor = call->executor;
    asio::post(executor, [calls = std::move(calls), id, call = std::move(call)] {
      std::exception_ptr error;
      try {
        if constexpr (std::is_void_v<R>) {
          call->fn();
        } else {
          call->result.value = call->fn();
        }
      } catch (...) {
        error = std::current_exception();
      }
      if constexpr (std::is_void_v<R>) {
        calls->Complete(id, error, nullptr);
      } else {
        calls->Complete(id, error, &call->result.value);
      }
    });
  }
};

}  // namespace detail

// The returned awaitable is meant to be awaited at once (co_await RunOn(...)); one that is never
// awaited leaks its call. In a coroutine, hand fn over as a named object, not as a lambda written
// inside the co_await: GCC 12 mishandles class-type temporaries (a closure holding a string, say)
// that live across a suspension, copying them bit by bit and destroying them twice.
template <class F>
auto RunOn(const asio::any_io_executor& executor, F&& f)
    -> asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> {
  using Fn = std::decay_t<F>;
  using R = std::invoke_result_t<Fn&>;
  static_assert(std::is_void_v<R> || std::is_default_constructible_v<R>,
                "a call's result is made empty when the call throws");
  using Signature = typename detail::CompletionOf<R>::type;
  const detail::RunOnInitiation<Fn, R> initiation{
      new detail::WorkerCall<Fn, R>{executor, std::forward<F>(f), {}}};
  return asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(initiation,
                                                                        asio::use_awaitable);
}

// The calls a component hands to other threads, so that it stops acting when it stops: a call
// that has not begun when the component closes its calls is skipped (an empty result, never
// seen by a caller that still waits, since the component closes only once its callers are
// gone), and Close waits, up to a limit, for those already running. Calls tracked after Close
// belong to the component's next run.
class CallsInFlight {
 public:
  CallsInFlight() = default;
  CallsInFlight(const CallsInFlight&) = delete;
  CallsInFlight& operator=(const CallsInFlight&) = delete;

  // fn, run only while the component's current run lasts. The result owns what fn owns and the
  // tracking state, so it may outlive the component.
  template <class Fn>
  auto Track(Fn fn) {
    using R = std::invoke_result_t<Fn&>;
    return [state = state_, run = state_->Current(), fn = std::move(fn)]() mutable -> R {
      if (!state->Enter(run)) return R();
      const Running running(state.get());
      return fn();
    };
  }

  // Ends the current run: calls that have not begun are skipped from now on, and this waits up to
  // limit for the running ones to return. False when one still runs at the limit.
  bool Close(std::chrono::milliseconds limit);

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable idle;
    std::uint64_t run = 0;
    std::size_t running = 0;

    std::uint64_t Current();
    bool Enter(std::uint64_t of);
    void Leave();
  };
  struct Running {
    explicit Running(State* running) : state(running) {}
    ~Running() { state->Leave(); }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    State* const state;
  };

  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The blocking counterpart for plain threads (the UDP consumer): runs fn on executor and waits
// for its result, or until ctx is cancelled, whichever comes first. On cancellation the answer is
// empty, the call runs on and its result is dropped, so fn owns what it touches as for RunOn. An
// exception from fn is rethrown here.
template <class Fn>
auto CallAndWait(const std::shared_ptr<Context>& ctx, asio::any_io_executor executor, Fn fn)
    -> std::optional<std::invoke_result_t<Fn&>> {
  using R = std::invoke_result_t<Fn&>;
  static_assert(!std::is_void_v<R>, "give the call a result, true for done");
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::optional<R> value;
    std::exception_ptr error;
  };
  auto state = std::make_shared<State>();
  asio::post(executor, [state, fn = std::move(fn)]() mutable {
    std::optional<R> value;
    std::exception_ptr error;
    try {
      value.emplace(fn());
    } catch (...) {
      error = std::current_exception();
    }
    const std::lock_guard lock(state->mutex);
    state->value = std::move(value);
    state->error = error;
    state->done = true;
    state->cv.notify_all();
  });
  CallbackRegistration cancelled;
  if (ctx) {
    cancelled = ctx->OnCancel([state] {
      const std::lock_guard lock(state->mutex);
      state->cv.notify_all();
    });
  }
  std::unique_lock lock(state->mutex);
  state->cv.wait(lock, [&] { return state->done || (ctx && ctx->Done()); });
  if (!state->done) return std::nullopt;
  if (state->error) std::rethrow_exception(state->error);
  return std::move(state->value);
}

}  // namespace maro
