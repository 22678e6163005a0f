// ostrel_quic_peer: the Hysteria 2 or TUIC v5 server of the outbound tests
// as a program, the far end of bench/quic_throughput.sh, or the tests'
// DNS-over-QUIC or DNS-over-HTTP/3 server ("a.test" is 10.1.2.3, every
// other name NXDOMAIN). It listens on a free UDP port of 127.0.0.1, prints
// "port N" once it is up, relays every TCP request to 127.0.0.1 (or
// answers every query) and serves until SIGINT or SIGTERM. SIGUSR1 prints
// what it has seen so far:
//   connections <authenticated> requests <tcp requests or queries>
//
//   ostrel_quic_peer hysteria2 CERT KEY PASSWORD
//   ostrel_quic_peer tuic CERT KEY UUID PASSWORD
//   ostrel_quic_peer doq|doh3 CERT KEY

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "internal/proxycore/dns/quic_server_test.h"
#include "internal/proxycore/hysteria2/test_server.h"
#include "internal/proxycore/tuic/test_server.h"

namespace {

using namespace ostrel::proxycore;

int Usage() {
  std::fprintf(stderr,
               "usage: ostrel_quic_peer hysteria2 CERT KEY PASSWORD\n"
               "       ostrel_quic_peer tuic CERT KEY UUID PASSWORD\n"
               "       ostrel_quic_peer doq|doh3 CERT KEY\n");
  return 2;
}

// Waits for SIGINT/SIGTERM, printing `stats()` on every SIGUSR1.
template <class Stats>
void Serve(std::uint16_t port, Stats stats) {
  std::printf("port %u\n", port);
  std::fflush(stdout);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  for (;;) {
    int sig = 0;
    sigwait(&set, &sig);
    if (sig != SIGUSR1) break;
    auto [conns, requests] = stats();
    std::printf("connections %d requests %d\n", conns, requests);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return Usage();
  // Signals are taken by sigwait, never by the server's thread.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  std::string_view kind = argv[1];
  prototest::Cert cert{argv[2], argv[3]};
  try {
    if (kind == "doq" || kind == "doh3") {
      dns::testing::QuicDnsServer server(cert, kind == "doh3");
      Serve(server.port(), [&] { return std::pair{server.connections.load(), server.queries.load()}; });
      return 0;
    }
    if (argc < 5) return Usage();
    if (kind == "hysteria2") {
      hysteria2::TestServer server(cert, argv[4]);
      Serve(server.port(), [&] { return std::pair{server.auth_ok.load(), server.tcp_requests.load()}; });
      return 0;
    }
    if (kind == "tuic" && argc >= 6) {
      // The outbound's own decoder reads the UUID.
      ostrel::tree::Tree o = {{"server", "127.0.0.1"}, {"server_port", 1}, {"uuid", argv[4]}, {"password", argv[5]}};
      auto decoded = tuic::Decode(o, "peer");
      if (!decoded) {
        std::fprintf(stderr, "ostrel_quic_peer: %s\n", decoded.error().message.c_str());
        return 2;
      }
      tuic::TestServer server(cert, decoded->uuid, argv[5]);
      Serve(server.port(), [&] { return std::pair{server.auth_ok.load(), server.connects.load()}; });
      return 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ostrel_quic_peer: %s\n", e.what());
    return 1;
  }
  return Usage();
}
