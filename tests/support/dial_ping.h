// Dials through a gateway dialer, sends "ping" and reads up to four bytes of answer: what the
// dialer tests use to show that a stream reaches an echo service.
#pragma once

#include <asio.hpp>
#include <string>

#include "proxy/protocol/dialer.h"

namespace maro::testing {

struct DialOutcome {
  proxy::protocol::DialResult result;
  std::string echoed;
};

inline asio::awaitable<void> DialAndPing(proxy::protocol::Dialer& dialer, std::string addr,
                                         DialOutcome& out) {
  out.result = co_await dialer.Dial("tcp", addr);
  if (!out.result.stream) co_return;
  co_await out.result.stream->WriteAll(AsBytes("ping"));
  Bytes buf(16);
  std::size_t got = 0;
  for (int i = 0; i < 10 && got < 4; ++i) {
    const proxy::protocol::IoResult read =
        co_await out.result.stream->ReadSome(std::span(buf).subspan(got));
    if (read.error) break;
    got += read.bytes;
  }
  out.echoed.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got));
  out.result.stream->Close();
}

}  // namespace maro::testing
