// Sends our ClientHello of a fingerprint to a listener on 127.0.0.1, as the
// real client does, for comparing it with a browser's (browser_hellos.py):
//   ostrel_utls_hellos FINGERPRINT PORT COUNT [SERVER_NAME]
// Each connection runs the handshake until the listener closes it.

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include "internal/proxycore/utls/client.h"

namespace asio = boost::asio;
using namespace ostrel::proxycore;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: " << argv[0] << " FINGERPRINT PORT COUNT [SERVER_NAME]\n";
    return 2;
  }
  utls::Config cfg;
  cfg.fingerprint = argv[1];
  cfg.server_name = argc > 4 ? argv[4] : "example.test";
  cfg.insecure = true;
  cfg.timeout = std::chrono::seconds(5);
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[2]));
  const int count = std::atoi(argv[3]);
  asio::io_context io;
  int sent = 0;
  asio::co_spawn(io, [&]() -> Awaitable<void> {
    for (int i = 0; i < count; ++i) {
      asio::ip::tcp::socket s(io);
      auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, kUseAwaitable);
      if (ec) co_return;
      (void)co_await utls::Handshake(cfg, std::make_unique<adapter::TcpStream>(std::move(s)));
      ++sent;
    }
  }, asio::detached);
  io.run();
  std::cout << sent << " hellos\n";
  return sent == count ? 0 : 1;
}
