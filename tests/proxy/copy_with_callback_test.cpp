// CopyWithCallback: buffer sizes, transformed chunks and how a copy ends.
#include "proxy/global_relay.h"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace maro::proxy {
namespace {

using namespace std::chrono_literals;

// A stream for CopyWithCallback: reads come from `source` (at most the buffer's size each, the
// last chunk optionally together with the end), writes go to `sink` up to `capacity` bytes.
struct FakeStream {
  // Every completion is posted to this executor, so no handler runs inside the call that started
  // the operation.
  asio::any_io_executor executor{};
  Bytes source{};
  // The error a read reports once the source is used up.
  std::error_code end = asio::error::eof;
  // When true, the read that takes the last bytes also reports `end`. When false, a further
  // zero-byte read reports it.
  bool end_with_last_data = false;
  std::size_t offset = 0;
  // The size of each buffer offered to a read, used to check which buffer CopyWithCallback chose.
  std::vector<std::size_t> read_sizes{};
  Bytes sink{};
  // The total the sink may hold. Any write past it is cut short and reports only the bytes taken.
  std::size_t capacity = std::numeric_limits<std::size_t>::max();
  // When set, every write fails with this error and writes nothing.
  std::error_code write_error{};

  using executor_type = asio::any_io_executor;
  executor_type get_executor() { return executor; }

  // Only the first buffer of the sequence is filled. With 1500 bytes and a 1000-byte buffer, the
  // first read returns 1000 and the second returns 500. The second also reports `end` only if
  // end_with_last_data is set; otherwise a third read returns 0 bytes with `end`.
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer buffer) {
          read_sizes.push_back(buffer.size());
          const std::size_t n = std::min(buffer.size(), source.size() - offset);
          if (n > 0) std::memcpy(buffer.data(), source.data() + offset, n);
          offset += n;
          const bool at_end = offset == source.size() && (n == 0 || end_with_last_data);
          Complete(std::move(handler), at_end ? end : std::error_code(), n);
        },
        token, asio::mutable_buffer(*asio::buffer_sequence_begin(buffers)));
  }

  // Each piece is copied up to the remaining capacity, and the sum is reported. With capacity 5, a
  // 10-byte write reports 5 without an error, leaving CopyWithCallback to detect the short write.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, const Buffers& pieces) {
          if (write_error) return Complete(std::move(handler), write_error, 0);
          std::size_t n = 0;
          for (auto it = asio::buffer_sequence_begin(pieces);
               it != asio::buffer_sequence_end(pieces); ++it) {
            const asio::const_buffer piece(*it);
            const std::size_t take = std::min(piece.size(), capacity - sink.size());
            const auto* data = static_cast<const std::uint8_t*>(piece.data());
            sink.insert(sink.end(), data, data + take);
            n += take;
          }
          Complete(std::move(handler), {}, n);
        },
        token, buffers);
  }

  // Completion always goes through asio::post, never inline.
  template <class Handler>
  void Complete(Handler handler, std::error_code error, std::size_t n) {
    asio::post(executor, [handler = std::move(handler), error, n]() mutable {
      std::move(handler)(error, n);
    });
  }
};

// The bytes repeat every 251, which is not a power of two, so a chunk dropped, repeated or
// misplaced at a 1000- or 32768-byte boundary changes the sink.
Bytes Pattern(std::size_t n) {
  Bytes data(n);
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i % 251);
  return data;
}

struct CopyCase {
  const char* name;
  std::size_t source_size;
  std::size_t buffer_size;             // 0: CopyWithCallback's own
  std::optional<std::size_t> limit{};  // read through a LimitedReader
  std::size_t grow = 0;                // bytes the transform appends to every chunk
  bool fail_transform = false;
  std::size_t capacity = std::numeric_limits<std::size_t>::max();
  std::error_code read_end = asio::error::eof;
  bool end_with_last_data = false;
  std::error_code write_error{};
  // Expected:
  std::size_t read_size;  // size of the first read
  // The byte count CopyWithCallback reports. It is also checked against what the sink actually
  // holds.
  std::int64_t written;
  std::optional<std::string> error{};
};

class CopyWithCallbackTest : public ::testing::TestWithParam<CopyCase> {};

TEST_P(CopyWithCallbackTest, CopiesTransformedChunksAndEndsAsItShould) {
  const CopyCase& test = GetParam();
  asio::io_context io;
  FakeStream src{.executor = io.get_executor(),
                 .source = Pattern(test.source_size),
                 .end = test.read_end,
                 .end_with_last_data = test.end_with_last_data};
  FakeStream dst{.executor = io.get_executor()};
  dst.capacity = test.capacity;
  dst.write_error = test.write_error;
  // An empty vector when buffer_size is 0, which leaves the choice of buffer to CopyWithCallback.
  std::vector<std::uint8_t> own_buffer(test.buffer_size);
  // The transform either fails every chunk or returns it with `grow` bytes of 0xEE appended.
  const auto transform = [&](ByteView chunk) -> Result<Bytes> {
    if (test.fail_transform) return Fail("transform failed");
    Bytes out(chunk.begin(), chunk.end());
    out.insert(out.end(), test.grow, 0xEE);
    return out;
  };
  std::optional<CopyResult> result;
  const auto done = [&](std::exception_ptr, CopyResult copied) { result = copied; };
  if (test.limit) {
    LimitedReader<FakeStream> limited{src, *test.limit};
    asio::co_spawn(io, CopyWithCallback(dst, limited, own_buffer, transform), done);
    // A bounded run: a copy that never completes leaves result empty and fails the assertion
    // instead of hanging.
    io.run_for(5s);
  } else {
    asio::co_spawn(io, CopyWithCallback(dst, src, own_buffer, transform), done);
    io.run_for(5s);
  }
  ASSERT_TRUE(result) << "the copy did not end";
  EXPECT_EQ(result->written, test.written);
  EXPECT_EQ(static_cast<std::int64_t>(dst.sink.size()), test.written);
  if (test.error) {
    ASSERT_TRUE(result->error);
    EXPECT_EQ(result->error->message(), *test.error);
  } else {
    EXPECT_FALSE(result->error) << result->error->message();
  }
  if (test.read_size > 0) {
    ASSERT_FALSE(src.read_sizes.empty());
    EXPECT_EQ(src.read_sizes.front(), test.read_size);
  }
  // A byte-for-byte comparison is possible only when the copy finished, the transform added
  // nothing and no limit cut the source short.
  if (!test.error && test.grow == 0 && !test.limit) {
    EXPECT_EQ(dst.sink, src.source);
  }
}

// Used as a read's ending error and as a write failure, so the expected message can be compared
// with the reported one.
const std::error_code kReset = asio::error::connection_reset;
const std::error_code kBrokenPipe = asio::error::broken_pipe;

// Worked numbers. CountIsOfTransformedBytes reads 3000 bytes in three 1000-byte chunks, each grown
// by 7, so 3 × 1007 = 3021 bytes are written. ShortWrite has a sink of 5 bytes for 10, so 5 are
// written and the copy reports a short write. The two read-error cases still write the 3 bytes
// they received. WriteError and TransformFailure write 0. A limit of 10 makes the first read 10
// bytes.
INSTANTIATE_TEST_SUITE_P(CopyWithCallbackTable, CopyWithCallbackTest,
                         ::testing::Values(CopyCase{.name = "OwnBufferIs32KiB",
                                                    .source_size = 100000,
                                                    .buffer_size = 0,
                                                    .read_size = 32768,
                                                    .written = 100000},
                                           CopyCase{.name = "GivenBufferIsUsed",
                                                    .source_size = 5000,
                                                    .buffer_size = 1000,
                                                    .read_size = 1000,
                                                    .written = 5000},
                                           CopyCase{.name = "LimitedReaderSizesTheBuffer",
                                                    .source_size = 100,
                                                    .buffer_size = 0,
                                                    .limit = 10,
                                                    .read_size = 10,
                                                    .written = 10},
                                           CopyCase{.name = "CountIsOfTransformedBytes",
                                                    .source_size = 3000,
                                                    .buffer_size = 1000,
                                                    .grow = 7,
                                                    .read_size = 1000,
                                                    .written = 3021},
                                           CopyCase{.name = "DataArrivingWithTheEndIsWritten",
                                                    .source_size = 1500,
                                                    .buffer_size = 1000,
                                                    .end_with_last_data = true,
                                                    .read_size = 1000,
                                                    .written = 1500},
                                           CopyCase{.name = "ShortWrite",
                                                    .source_size = 10,
                                                    .buffer_size = 0,
                                                    .capacity = 5,
                                                    .read_size = 32768,
                                                    .written = 5,
                                                    .error = "short write"},
                                           CopyCase{.name = "ReadErrorAfterData",
                                                    .source_size = 3,
                                                    .buffer_size = 0,
                                                    .read_end = kReset,
                                                    .read_size = 32768,
                                                    .written = 3,
                                                    .error = kReset.message()},
                                           CopyCase{.name = "ReadErrorWithTheLastDataStillWritesIt",
                                                    .source_size = 3,
                                                    .buffer_size = 0,
                                                    .read_end = kReset,
                                                    .end_with_last_data = true,
                                                    .read_size = 32768,
                                                    .written = 3,
                                                    .error = kReset.message()},
                                           CopyCase{.name = "WriteError",
                                                    .source_size = 3,
                                                    .buffer_size = 0,
                                                    .write_error = kBrokenPipe,
                                                    .read_size = 32768,
                                                    .written = 0,
                                                    .error = kBrokenPipe.message()},
                                           CopyCase{.name = "TransformFailure",
                                                    .source_size = 3,
                                                    .buffer_size = 0,
                                                    .fail_transform = true,
                                                    .read_size = 32768,
                                                    .written = 0,
                                                    .error = "transform failed"}),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

// A reader limited to zero bytes ends the copy with nothing written and no error, without a single
// read reaching the source.
TEST(CopyWithCallbackLimitTest, EmptyLimitedReaderUsesAOneByteBuffer) {
  asio::io_context io;
  FakeStream src{.executor = io.get_executor(), .source = Pattern(10)};
  FakeStream dst{.executor = io.get_executor()};
  LimitedReader<FakeStream> limited{src, 0};
  std::optional<CopyResult> result;
  // The identity transform, returning the chunk as a ByteView rather than Bytes.
  asio::co_spawn(io, CopyWithCallback(dst, limited, {}, [](ByteView chunk) { return chunk; }),
                 [&](std::exception_ptr, CopyResult copied) { result = copied; });
  io.run_for(5s);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->written, 0);
  EXPECT_FALSE(result->error);
  EXPECT_TRUE(src.read_sizes.empty()) << "nothing is read past the limit";
}

// Between sockets, with no buffer given: the copy holds no buffer while its source is idle, and a
// framed chunk goes out as its header followed by the chunk, both counted.
TEST(CopyWithCallbackSocketTest, AnIdleCopyHoldsNoBufferAndFramedChunksKeepTheirHeaders) {
  using asio::ip::tcp;
  // Two loopback connections: writer feeds src, which the copy reads, and dst carries the copy's
  // output to reader.
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket writer(io), src(io), dst(io), reader(io);
  writer.connect(acceptor.local_endpoint());
  acceptor.accept(src);
  dst.connect(acceptor.local_endpoint());
  acceptor.accept(reader);
  // The global count of taken copy buffers before the copy starts, so later checks compare against
  // this baseline.
  const std::size_t takenBefore = CopyBuffer::TakenNow();

  // The header is two fixed bytes and the low byte of the chunk's size. For the 5-byte chunk
  // below, that header is F0 0D 05.
  const auto frame = [](ByteView chunk) {
    FramedChunk<3> framed{{0xF0, 0x0D, static_cast<std::uint8_t>(chunk.size() & 0xFF)}, chunk};
    return framed;
  };
  std::optional<CopyResult> result;
  asio::co_spawn(io, CopyWithCallback(dst, src, {}, frame),
                 [&](std::exception_ptr, CopyResult copied) { result = copied; });
  // With nothing sent yet, the copy is still waiting, and the taken count must not have grown.
  io.run_for(50ms);
  EXPECT_FALSE(result);
  EXPECT_EQ(CopyBuffer::TakenNow(), takenBefore) << "an idle copy holds a buffer";

  const Bytes sent = {1, 2, 3, 4, 5};
  asio::write(writer, asio::buffer(sent));
  // Eight bytes expected: the 3-byte header and the 5 data bytes.
  Bytes got(8);
  std::size_t have = 0;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (have < got.size() && std::chrono::steady_clock::now() < deadline) {
    io.run_for(10ms);
    std::error_code ignored;
    // Non-blocking, so that read_some returns at once when nothing has arrived, letting the loop
    // keep running the io_context until the 5s deadline.
    reader.non_blocking(true);
    have += reader.read_some(asio::buffer(got.data() + have, got.size() - have), ignored);
  }
  EXPECT_EQ(got, (Bytes{0xF0, 0x0D, 5, 1, 2, 3, 4, 5}));
  EXPECT_EQ(CopyBuffer::TakenNow(), takenBefore) << "the buffer outlived its chunk";

  // Shutting down the writer gives src an end of stream. The copy then ends without error, and its
  // count of 8 includes the header.
  writer.shutdown(tcp::socket::shutdown_send);
  io.run_for(2s);
  ASSERT_TRUE(result) << "the copy did not end at the end of its source";
  EXPECT_FALSE(result->error);
  EXPECT_EQ(result->written, 8);
}

}  // namespace
}  // namespace maro::proxy
