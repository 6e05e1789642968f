#include "tun/dataplane.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/bounded_queue.h"
#include "common/context.h"
#include "common/log.h"
#include "common/log_limit.h"
#include "common/run_on.h"
#include "common/signal.h"
#include "netstack/converter.h"
#include "netstack/listeners.h"

namespace maro::tunmain {

namespace {

using UdpQueue = BoundedQueue<std::unique_ptr<netstack::OwnedPacket>>;

// How long the converter waits at most for room in the full UDP queue before it drops.
constexpr std::chrono::microseconds kUdpRoomWait{5000};
// How long after the last TCP segment the converter counts TCP as moving (and never waits).
constexpr std::chrono::milliseconds kTcpQuietTime{1000};
// How long stopping waits for the listeners to close their sockets after cancellation.
constexpr std::chrono::milliseconds kListenerCloseTime{500};
// How long a listener that failed by an exception rests before it is started again.
constexpr std::chrono::milliseconds kListenerRestartPause{1000};

// Everything one call of Convert runs besides the converter itself. Whatever it starts ends
// before it is destroyed, also when starting or converting throws: the exception then leaves
// Convert for the adapter's exception guard, never with threads still running.
class Runner {
 public:
  Runner(tun::ReadWriterTun& file, DataPlane& plane)
      : file_(file),
        plane_(plane),
        queue_(std::make_shared<UdpQueue>(kUdpQueueCapacity)),
        policy_(plane.settings().policy_executor ? plane.settings().policy_executor
                                                 : ProcessWorkers().get_executor()) {
    auto cancellable = Context::WithCancel(nullptr);
    ctx_ = cancellable.context;
    cancel_ = cancellable.cancel;
  }
  ~Runner() { Stop(); }
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  Status Run() {
    const auto quit_watcher = plane_.bridge().quit().OnFire([this] {
      logging::Debug("closed by bridge");
      cancel_();
    });
    StartUdpConsumer();
    StartListeners();
    StartIoThreads();

    auto result = netstack::Convert(
        ctx_, file_,
        [this](std::unique_ptr<netstack::OwnedPacket> pkt) { OnNewUdp(std::move(pkt)); },
        plane_.shared(), [this](std::uint64_t tcp_segments) { return RoomForUdp(tcp_segments); });
    Stop();
    return result;
  }

 private:
  // The converter asks before it copies a datagram or hands it over: a datagram that the full
  // queue would only drop costs its read and nothing more. While only UDP is moving and the
  // consumer is taking packets, the converter waits for room rather than reading on: reading and
  // dropping at the adapter's full speed takes the CPU that the consumer and the relay need, and
  // under overload delivered less and less. The adapter's own queue drops instead, at no cost to
  // us. The wait is short and bounded, and it is never taken while TCP segments are coming (they
  // would wait behind the datagrams in the adapter's queue, or be dropped there): then datagrams
  // are dropped at once, as they are once a wait has run out (the consumer is stuck, in a bridge
  // call say) until the queue has room again.
  bool RoomForUdp(std::uint64_t tcp_segments) {
    logging::Debug("got udp pkt");
    if (queue_->WaitForRoom(std::chrono::nanoseconds::zero())) {
      udp_wait_ran_out_ = false;
      return true;
    }
    if (!udp_wait_ran_out_ && !TcpMoving(tcp_segments)) {
      if (queue_->WaitForRoom(kUdpRoomWait)) return true;
      udp_wait_ran_out_ = true;
    }
    ChannelFull();
    return false;
  }

  // Whether the converter has read a TCP segment lately; looked at only while the queue is full.
  bool TcpMoving(std::uint64_t tcp_segments) {
    const auto now = std::chrono::steady_clock::now();
    if (tcp_segments != tcp_segments_seen_) {
      tcp_segments_seen_ = tcp_segments;
      tcp_seen_at_ = now;
    }
    return now - tcp_seen_at_ < kTcpQuietTime;
  }

  void OnNewUdp(std::unique_ptr<netstack::OwnedPacket> pkt) {
    // The room was there (one producer); only a closing queue refuses.
    if (queue_->TryPush(std::move(pkt))) {
      logging::Debug("udp pkt done");
    } else {
      ChannelFull();
    }
  }

  // Under overload, the first line and then a count a second; what is still counted when the
  // data plane stops is written then.
  void ChannelFull() {
    channel_full_(logging::DefaultLogger(),
                  [] { logging::Error("ignore udp pkt for channel is full"); });
  }

  // The consumer takes every packet that waits (up to kUdpBatch) at once and hands them to the
  // relay's batch entry when it has one, else one by one. One packet's failure (an exception
  // from the relay or the bridge) costs that packet only; the batch entry keeps that itself, and
  // an exception out of it costs the packets of its batch.
  void StartUdpConsumer() {
    consumer_ = std::thread([this] {
      std::vector<std::unique_ptr<netstack::OwnedPacket>> batch;
      batch.reserve(kUdpBatch);
      const auto& relays = plane_.relays();
      while (queue_->PopMany(batch, kUdpBatch) > 0) {
        if (relays.ProxyUDPBatch) {
          Guarded(batch.size(), [&] {
            relays.ProxyUDPBatch(ctx_, batch, plane_.settings().proxy_server(), file_);
          });
        } else {
          for (auto& pkt : batch) {
            Guarded(1, [&] {
              relays.ProxyUDP(ctx_, std::move(pkt), plane_.settings().proxy_server(), file_);
            });
          }
        }
        batch.clear();
      }
    });
  }

  template <class Fn>
  static void Guarded(std::size_t packets, Fn fn) {
    const auto dropped = [packets] {
      return packets == 1 ? std::string("; packet dropped")
                          : "; " + std::to_string(packets) + " packets dropped";
    };
    try {
      fn();
    } catch (const std::exception& error) {
      logging::Error("udp relay: ", error.what(), dropped());
    } catch (...) {
      logging::Error("udp relay: unknown exception", dropped());
    }
  }

  void StartListeners() {
    Spawn([this] { return SelectTcpPort(); }, "tcp listener");
    for (const std::uint16_t port : plane_.settings().dns_ports) {
      Spawn([this, port] { return ListenDns(port); }, "dns listener on port " + std::to_string(port));
    }
  }

  // Listeners are counted, so that stopping can let them close their sockets themselves. A
  // listener that ends by an exception is logged and started again after a pause, unless the
  // data plane is stopping: without it, its flows would have nowhere to go.
  void Spawn(std::function<asio::awaitable<void>()> make, std::string name) {
    listeners_running_.fetch_add(1);
    auto listener = make();
    asio::co_spawn(
        asio::make_strand(io_), std::move(listener),
        [this, make = std::move(make), name = std::move(name)](std::exception_ptr error) mutable {
          const bool again = error && !ctx_->Done();
          if (error) logging::Error(name, " ended: ", ExceptionText(error));
          if (again) {
            auto pause = std::make_shared<asio::steady_timer>(io_, kListenerRestartPause);
            pause->async_wait([this, pause, make = std::move(make),
                               name = std::move(name)](const std::error_code&) mutable {
              if (!ctx_->Done()) {
                logging::Info("starting ", name, " again");
                Spawn(std::move(make), std::move(name));
              }
              if (listeners_running_.fetch_sub(1) == 1) listeners_done_.Fire();
            });
            return;
          }
          if (listeners_running_.fetch_sub(1) == 1) listeners_done_.Fire();
        });
  }

  static std::string ExceptionText(const std::exception_ptr& error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& caught) {
      return caught.what();
    } catch (...) {
      return "unknown exception";
    }
  }

  void StartIoThreads() {
    for (int i = 0; i < plane_.settings().io_threads; ++i) {
      io_threads_.emplace_back([this] { io_.run(); });
    }
  }

  // The listener moves one port down only when its port can't be bound (in use, say). When it
  // ends for another reason (its socket broke, the system was short of descriptors), it listens
  // on the same port again after a short pause: the converter redirects to that port, and live
  // flows keep matching. It stops once the data plane is cancelled.
  asio::awaitable<void> SelectTcpPort() {
    auto& port = plane_.shared().TUN_TCP_PORT;
    for (std::uint16_t p = port.load(); p > 1 && !ctx_->Done();) {
      port.store(p);
      logging::Debug("selecting port ", p);
      auto listened = co_await netstack::ListenTCP(ctx_, p, Dispatch());
      if (ctx_->Done()) break;
      if (listened) continue;
      logging::Error(listened.error().error);
      if (listened.error().port_unusable) {
        --p;
        continue;
      }
      asio::steady_timer pause(co_await asio::this_coro::executor, netstack::kAcceptRetryPause);
      std::error_code ignored;
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }

  asio::awaitable<void> ListenDns(std::uint16_t port) {
    auto listened = co_await netstack::ListenUDP(
        ctx_, port,
        [this](std::shared_ptr<asio::ip::udp::socket> conn, asio::ip::udp::endpoint from,
               std::vector<std::uint8_t> data) {
          asio::co_spawn(io_,
                         plane_.relays().ProxyDNS(ctx_, std::move(conn), from, std::move(data),
                                                  plane_.settings().proxy_server()),
                         asio::detached);
        });
    if (!listened) logging::Error(listened.error());
  }

  netstack::TcpDispatch Dispatch() {
    netstack::TcpDispatch dispatch;
    dispatch.conn_executor = io_.get_executor();
    dispatch.port_map = &plane_.shared().PortMap;
    // The call may outlive this data plane: it holds the engine's bridge, not the data plane.
    dispatch.transparent_dst = [this](std::string srcip, std::int32_t srcport) {
      return RunOn(policy_, [bridgefn = plane_.bridge().bridgefn(), srcip = std::move(srcip),
                             srcport] { return bridgefn->GetTransparentDstAddr(srcip, srcport); });
    };
    dispatch.onNewConn = [this](asio::ip::tcp::socket conn, std::string addr) {
      return OnNewConn(std::move(conn), std::move(addr));
    };
    return dispatch;
  }

  asio::awaitable<void> OnNewConn(asio::ip::tcp::socket conn, std::string addr) {
    std::error_code error;
    const auto local = conn.local_endpoint(error);
    const std::string local_text =
        error ? std::string() : netstack::EndpointText(local.address(), local.port());
    if (CameThroughAdapter(local_text)) {
      co_await plane_.relays().ProxyTCP(ctx_, std::move(conn), plane_.settings().proxy_type(),
                                        plane_.settings().proxy_server(), std::move(addr));
      co_return;
    }
    logging::Debugf("new raw connection from %s %s", local_text, addr);
    co_await plane_.relays().ProxyRawTCP(ctx_, std::move(conn), std::move(addr));
  }

  // After the converter has returned (or anything failed): the listeners close on the cancelled
  // context; relays still running are stopped with the io_context, and the UDP consumer finishes
  // or gives up its packet in hand (a bridge call in flight is not waited for). The relays' own
  // tasks (the UDP relay's listeners, which write into the adapter) end before Convert returns,
  // so none of them outlives the adapter. Coroutines still waiting for a bridge call are
  // destroyed with the io_context; the call's late result is dropped (common/run_on.h).
  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    cancel_();
    if (listeners_running_.load() > 0) listeners_done_.WaitFor(kListenerCloseTime);
    queue_->Close();
    channel_full_.Flush(logging::DefaultLogger());
    if (consumer_.joinable()) consumer_.join();
    if (plane_.relays().Stop) plane_.relays().Stop();
    io_.stop();
    for (auto& thread : io_threads_) {
      if (thread.joinable()) thread.join();
    }
  }

  tun::ReadWriterTun& file_;
  DataPlane& plane_;
  std::shared_ptr<Context> ctx_;
  CancelFunc cancel_;
  std::shared_ptr<UdpQueue> queue_;
  asio::io_context io_;
  asio::any_io_executor policy_;
  std::vector<std::thread> io_threads_;
  std::thread consumer_;
  // The converter's thread only.
  bool udp_wait_ran_out_ = false;
  std::uint64_t tcp_segments_seen_ = 0;
  std::chrono::steady_clock::time_point tcp_seen_at_{};
  logging::LimitedLine channel_full_{"ignore udp pkt for channel is full"};
  std::atomic<int> listeners_running_{0};
  OneShotSignal listeners_done_;
  bool stopped_ = false;
};

}  // namespace

DataPlane::DataPlane(netstack::ConverterShared& shared, bridge::Bridge& bridge,
                     proxy::RelaySet relays, Settings settings)
    : shared_(shared),
      bridge_(bridge),
      relays_(std::move(relays)),
      settings_(std::move(settings)) {}

bool CameThroughAdapter(const std::string& local_address) {
  for (const char* marker : {"13.0.0.1", "d00:1", "12.0.0.1", "c00:1"}) {
    if (local_address.find(marker) != std::string::npos) return true;
  }
  return false;
}

Status Convert(tun::ReadWriterTun& file, DataPlane& plane) {
  Runner runner(file, plane);
  return runner.Run();
}

}  // namespace maro::tunmain
