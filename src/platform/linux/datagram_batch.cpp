/*
 * Moves datagrams in and out of a socket in batches of up to kDatagramBatch per system call,
 * building one message header and one single-part buffer per datagram on the stack. Sending walks
 * the span chunk by chunk and stores each accepted length in sent, while receiving makes one
 * non-blocking pass and fills size and cut.
 */
#include "platform/datagram_batch.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include "platform/linux/unique_fd.h"

namespace maro::platform {
namespace {

using linux_impl::ErrorText;

int Fd(NativeSocket socket) {
  return static_cast<int>(socket);
}

}  // namespace

// sendmmsg stops at the first datagram the system refuses and reports the ones before it; the
// refused one then fails a call of its own, which gives its error. A full send buffer (EAGAIN)
// is waited for, up to timeout from the first wait of this call, and the batch resumes where
// it stopped.
BatchSent SendDatagrams(NativeSocket socket, std::span<OutgoingDatagram> datagrams,
                        std::chrono::milliseconds timeout) {
  // Refilled for each chunk, so a span longer than kDatagramBatch takes several calls.
  mmsghdr headers[kDatagramBatch];
  iovec parts[kDatagramBatch];
  std::size_t done = 0;
  // Set at the first EAGAIN only, so timeout bounds the whole call's waiting, not each single
  // wait.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  while (done < datagrams.size()) {
    const std::size_t count = std::min(datagrams.size() - done, kDatagramBatch);
    for (std::size_t i = 0; i < count; ++i) {
      const auto& data = datagrams[done + i].data;
      parts[i].iov_base = const_cast<char*>(data.data());
      parts[i].iov_len = data.size();
      // A zeroed header has no msg_name, so each datagram goes to the socket's connected peer.
      headers[i] = mmsghdr{};
      headers[i].msg_hdr.msg_iov = &parts[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::sendmmsg(Fd(socket), headers, static_cast<unsigned>(count), MSG_NOSIGNAL);
    if (n > 0) {
      // Example: count 3 and n 2 mark two datagrams done; the third one starts the next call.
      for (int i = 0; i < n; ++i) datagrams[done + i].sent = headers[i].msg_len;
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return {done, Fail("send: no datagram taken")};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return {done, Fail("send: " + ErrorText(errno))};
    }
    const auto now = std::chrono::steady_clock::now();
    if (!deadline) deadline = now + timeout;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(*deadline - now);
    // Once left is used up or the wait is not Ready, the batch ends with the EAGAIN text.
    if (left.count() <= 0 || WaitWritable(socket, left) != WaitResult::Ready) {
      return {done, Fail("send: " + ErrorText(EAGAIN))};
    }
  }
  return {done, {}};
}

// Only the first kDatagramBatch entries are used; a result of 0 means nothing was waiting.
Result<std::size_t> ReceiveDatagrams(NativeSocket socket, std::span<IncomingDatagram> datagrams) {
  mmsghdr headers[kDatagramBatch];
  iovec parts[kDatagramBatch];
  const std::size_t count = std::min(datagrams.size(), kDatagramBatch);
  for (std::size_t i = 0; i < count; ++i) {
    parts[i].iov_base = datagrams[i].buffer.data();
    parts[i].iov_len = datagrams[i].buffer.size();
    headers[i] = mmsghdr{};
    headers[i].msg_hdr.msg_iov = &parts[i];
    headers[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    const int n =
        ::recvmmsg(Fd(socket), headers, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
    if (n >= 0) {
      for (int i = 0; i < n; ++i) {
        auto& datagram = datagrams[static_cast<std::size_t>(i)];
        // MSG_TRUNC marks a datagram larger than its buffer, whose excess bytes are lost.
        datagram.cut = (headers[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
        datagram.size = std::min<std::size_t>(headers[i].msg_len, datagram.buffer.size());
      }
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
    return Fail("recvmmsg: " + ErrorText(errno));
  }
}

}  // namespace maro::platform
