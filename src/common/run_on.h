// Runs a blocking call on another executor (a worker pool) and resumes the awaiting coroutine on
// its own executor, so slow work never holds an I/O thread.
#pragma once

#include <asio.hpp>
#include <utility>

namespace maro {

template <class Fn>
auto RunOn(asio::any_io_executor executor, Fn fn) -> asio::awaitable<decltype(fn())> {
  using R = decltype(fn());
  return asio::co_spawn(
      std::move(executor), [fn = std::move(fn)]() mutable -> asio::awaitable<R> { co_return fn(); },
      asio::use_awaitable);
}

}  // namespace maro
