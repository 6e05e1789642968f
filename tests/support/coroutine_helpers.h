// Small helpers for tests that drive Asio coroutines on a loopback connection.
#pragma once

#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <functional>
#include <system_error>
#include <vector>

#include "common/bytes.h"

namespace maro::testing {

// Runs the coroutines on one io_context until all are done (at most 10 s).
inline void RunAll(asio::io_context& io,
                   std::vector<std::function<asio::awaitable<void>()>> tasks) {
  for (auto& task : tasks) asio::co_spawn(io, task(), asio::detached);
  io.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(io.stopped()) << "test coroutines did not finish in time";
}

// Exactly n bytes, or nothing when the stream ends or fails first.
inline asio::awaitable<Bytes> ReadN(asio::ip::tcp::socket& s, std::size_t n) {
  Bytes data(n);
  std::error_code ec;
  co_await asio::async_read(s, asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) data.clear();
  co_return data;
}

// Writes all of data; a failure shows in what the peer reads.
inline asio::awaitable<void> Write(asio::ip::tcp::socket& s, const Bytes& data) {
  std::error_code ec;
  co_await asio::async_write(s, asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace maro::testing
