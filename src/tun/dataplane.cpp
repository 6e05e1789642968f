#include "tun/dataplane.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "common/bounded_queue.h"
#include "common/context.h"
#include "common/log.h"
#include "common/run_on.h"
#include "common/signal.h"
#include "netstack/converter.h"
#include "netstack/listeners.h"

namespace maro::tunmain {

namespace {

using UdpQueue = BoundedQueue<std::unique_ptr<netstack::OwnedPacket>>;

// How long stopping waits for the listeners to close their sockets after cancellation.
constexpr std::chrono::milliseconds kListenerCloseTime{500};

// Everything one call of Convert runs besides the converter itself.
class Runner {
 public:
  Runner(tun::ReadWriterTun& file, DataPlane& plane)
      : file_(file),
        plane_(plane),
        queue_(std::make_shared<UdpQueue>(kUdpQueueCapacity)),
        pool_(static_cast<std::size_t>(plane.settings().worker_threads)) {
    auto cancellable = Context::WithCancel(nullptr);
    ctx_ = cancellable.context;
    cancel_ = cancellable.cancel;
  }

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
        plane_.shared());
    cancel_();
    Stop();
    return result;
  }

 private:
  void OnNewUdp(std::unique_ptr<netstack::OwnedPacket> pkt) {
    logging::Debug("got udp pkt");
    if (queue_->TryPush(std::move(pkt))) {
      logging::Debug("udp pkt done");
    } else {
      logging::Error("ignore udp pkt for channel is full");
    }
  }

  void StartUdpConsumer() {
    consumer_ = std::thread([this] {
      while (auto pkt = queue_->Pop()) {
        plane_.relays().ProxyUDP(ctx_, std::move(*pkt), plane_.settings().proxy_server(), file_);
      }
    });
  }

  void StartListeners() {
    Spawn(SelectTcpPort());
    for (const std::uint16_t port : plane_.settings().dns_ports) Spawn(ListenDns(port));
  }

  // Listeners are counted, so that stopping can let them close their sockets themselves.
  void Spawn(asio::awaitable<void> listener) {
    listeners_running_.fetch_add(1);
    asio::co_spawn(asio::make_strand(io_), std::move(listener), [this](std::exception_ptr) {
      if (listeners_running_.fetch_sub(1) == 1) listeners_done_.Fire();
    });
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
    dispatch.transparent_dst = [this](std::string srcip, std::int32_t srcport) {
      return RunOn(pool_.get_executor(), [this, srcip = std::move(srcip), srcport] {
        return plane_.bridge().bridgefn()->GetTransparentDstAddr(srcip, srcport);
      });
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

  // After the converter has returned: the listeners close on the cancelled context; relays still
  // running are stopped with the io_context, and the UDP consumer finishes its packet in hand.
  // The relays' own tasks (the UDP relay's listeners, which write into the adapter) end before
  // Convert returns, so none of them outlives the adapter.
  void Stop() {
    listeners_done_.WaitFor(kListenerCloseTime);
    queue_->Close();
    if (consumer_.joinable()) consumer_.join();
    if (plane_.relays().Stop) plane_.relays().Stop();
    io_.stop();
    for (auto& thread : io_threads_) thread.join();
    pool_.join();
  }

  tun::ReadWriterTun& file_;
  DataPlane& plane_;
  std::shared_ptr<Context> ctx_;
  CancelFunc cancel_;
  std::shared_ptr<UdpQueue> queue_;
  asio::io_context io_;
  asio::thread_pool pool_;
  std::vector<std::thread> io_threads_;
  std::thread consumer_;
  std::atomic<int> listeners_running_{0};
  OneShotSignal listeners_done_;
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
