// The core's relay between two loopback TCP connections: splice(2) when
// both ends are plain sockets, a copy through a buffer otherwise.
// Bytes/s is the throughput of one relayed connection; the whole-process
// comparison with other proxies is bench/proxy_throughput.sh.

#include <benchmark/benchmark.h>

#include <thread>

#include "internal/proxycore/adapter/relay.h"

namespace {

using namespace ostrel::proxycore;
using asio::ip::tcp;

// Hides the socket under it, so the relay copies.
class Opaque final : public adapter::WrapperStream {
 public:
  using WrapperStream::WrapperStream;
  adapter::Stream* Inner() override { return nullptr; }
};

std::pair<tcp::socket, tcp::socket> Pair(asio::io_context& io) {
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket c(io), s(io);
  c.connect(a.local_endpoint());
  a.accept(s);
  return {std::move(c), std::move(s)};
}

void BM_Relay(benchmark::State& state) {
  const bool splice = state.range(0) == 1;
  constexpr std::size_t kBytes = 256u << 20;
  for (auto _ : state) {
    asio::io_context io;
    auto [client_app, client_side] = Pair(io);
    auto [remote_side, remote_app] = Pair(io);
    adapter::StreamPtr client = std::make_unique<adapter::TcpStream>(std::move(client_side));
    adapter::StreamPtr remote = std::make_unique<adapter::TcpStream>(std::move(remote_side));
    if (!splice) {
      client = std::make_unique<Opaque>(std::move(client));
      remote = std::make_unique<Opaque>(std::move(remote));
    }
    asio::co_spawn(io, adapter::Relay(*client, *remote), asio::detached);
    std::thread sender([s = std::move(remote_app)]() mutable {
      std::vector<char> buf(1 << 20, 'x');
      boost::system::error_code ec;
      for (std::size_t left = kBytes; left > 0 && !ec;) {
        std::size_t n = std::min(left, buf.size());
        asio::write(s, asio::buffer(buf.data(), n), ec);
        left -= n;
      }
      s.close(ec);
    });
    std::thread receiver([s = std::move(client_app)]() mutable {
      std::vector<char> buf(1 << 20);
      boost::system::error_code ec;
      s.shutdown(tcp::socket::shutdown_send, ec);
      while (!ec) s.read_some(asio::buffer(buf), ec);
    });
    io.run();
    sender.join();
    receiver.join();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kBytes));
  state.SetLabel(splice ? "splice" : "copy");
}
BENCHMARK(BM_Relay)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
