// Our own TLS client against OpenSSL's client in the same run, both
// against a local `openssl s_server`: full TLS 1.3 handshakes per second of
// client CPU (target: ours at least 0.8x), and client CPU seconds per GiB
// of a bulk download (target: ours at most 1.1x). And the cost of the
// X25519MLKEM768 share: handshakes with and without it, and ML-KEM-768 alone.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include "internal/proxycore/prototest/prototest.h"
#include "internal/proxycore/utls/client.h"
#include "internal/proxycore/utls/hello.h"
#include "internal/proxycore/utls/keccak.h"
#include "internal/proxycore/utls/mlkem.h"

namespace {

using namespace ostrel::proxycore;
using asio::ip::tcp;

struct Peer {
  prototest::TempDir dir;
  std::unique_ptr<prototest::Child> server;
  std::uint16_t port = 0;
  bool ok = false;

  static constexpr std::size_t kFile = 64u << 20;

  Peer() {
    const std::string d = dir.path().string();
    dir.Write("bulk.bin", std::string(kFile, 'x'));
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                      "-subj /CN=bench.test -keyout " + d + "/k.pem -out " + d + "/c.pem >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return;
    port = prototest::FreeTcpPort();
    server = std::make_unique<prototest::Child>(
        std::vector<std::string>{"sh", "-c",
                                 "cd " + d + " && exec openssl s_server -quiet -naccept 1000000 -accept 127.0.0.1:" +
                                     std::to_string(port) + " -cert c.pem -key k.pem -groups X25519 -no_ticket -WWW"},
        d + "/s_server.log");
    ok = server->WaitTcp(port);
  }
};

double CpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// Handshakes per client CPU second with our client ("chrome", or `table`).
double Ours(std::uint16_t port, int n, std::shared_ptr<const utls::Fingerprint> table = nullptr) {
  asio::io_context io;
  utls::Config cfg;
  cfg.server_name = "bench.test";
  cfg.fingerprint = "chrome";
  cfg.table = std::move(table);
  cfg.insecure = true;  // the same work as OpenSSL's client below: no chain check
  int done = 0;
  double start = CpuSeconds();
  asio::co_spawn(io, [&]() -> Awaitable<void> {
    for (int i = 0; i < n; ++i) {
      tcp::socket s(io);
      auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, kUseAwaitable);
      if (ec) co_return;
      auto r = co_await utls::Handshake(cfg, std::make_unique<adapter::TcpStream>(std::move(s)));
      if (!r) co_return;
      (*r)->Close();
      ++done;
    }
  }, asio::detached);
  io.run();
  double cpu = CpuSeconds() - start;
  return done == n && cpu > 0 ? n / cpu : 0;
}

// The same with OpenSSL's own client on a blocking socket.
double OpenSsl(std::uint16_t port, int n) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set1_groups_list(ctx.get(), "X25519");
  asio::io_context io;
  int done = 0;
  double start = CpuSeconds();
  for (int i = 0; i < n; ++i) {
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) break;
    SSL* ssl = SSL_new(ctx.get());
    SSL_set_fd(ssl, s.native_handle());
    SSL_set_tlsext_host_name(ssl, "bench.test");
    bool ok = SSL_connect(ssl) == 1;
    SSL_free(ssl);
    if (!ok) break;
    ++done;
  }
  double cpu = CpuSeconds() - start;
  return done == n && cpu > 0 ? n / cpu : 0;
}

constexpr char kGet[] = "GET /bulk.bin HTTP/1.0\r\n\r\n";

// Client CPU seconds per GiB downloaded with our client.
double OursBulk(std::uint16_t port) {
  asio::io_context io;
  utls::Config cfg;
  cfg.server_name = "bench.test";
  cfg.insecure = true;
  std::size_t got = 0;
  double start = CpuSeconds();
  asio::co_spawn(io, [&]() -> Awaitable<void> {
    tcp::socket s(io);
    auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, kUseAwaitable);
    if (ec) co_return;
    auto r = co_await utls::Handshake(cfg, std::make_unique<adapter::TcpStream>(std::move(s)));
    if (!r) co_return;
    if (co_await (*r)->WriteAll(asio::buffer(std::string_view(kGet)))) co_return;
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto n = co_await (*r)->ReadSome(asio::buffer(buf));
      if (n.ec) break;
      got += n.n;
    }
  }, asio::detached);
  io.run();
  double cpu = CpuSeconds() - start;
  return got >= Peer::kFile ? cpu / (static_cast<double>(got) / (1u << 30)) : 0;
}

double OpenSslBulk(std::uint16_t port) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return 0;
  std::size_t got = 0;
  double start = CpuSeconds();
  SSL* ssl = SSL_new(ctx.get());
  SSL_set_fd(ssl, s.native_handle());
  if (SSL_connect(ssl) == 1 && SSL_write(ssl, kGet, sizeof kGet - 1) > 0) {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  }
  SSL_free(ssl);
  double cpu = CpuSeconds() - start;
  return got >= Peer::kFile ? cpu / (static_cast<double>(got) / (1u << 30)) : 0;
}

void BM_UtlsHandshakes(benchmark::State& state) {
  Peer peer;
  if (!peer.ok) {
    state.SkipWithError("openssl s_server did not start");
    return;
  }
  constexpr int kHandshakes = 400;
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    Ours(peer.port, 20);  // warm both
    OpenSsl(peer.port, 20);
    theirs = OpenSsl(peer.port, kHandshakes);
    ours = Ours(peer.port, kHandshakes);
  }
  const double ratio = theirs > 0 ? ours / theirs : 0;
  state.counters["ours_per_cpu_s"] = ours;
  state.counters["openssl_per_cpu_s"] = theirs;
  state.counters["ratio"] = ratio;
  std::printf("TLS 1.3 full handshakes per client CPU second against openssl s_server: ours %.0f, OpenSSL's client "
              "%.0f, ratio %.2f (target >= 0.8): %s\n",
              ours, theirs, ratio, ratio >= 0.8 ? "PASS" : "FAIL");
}
BENCHMARK(BM_UtlsHandshakes)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UtlsBulk(benchmark::State& state) {
  Peer peer;
  if (!peer.ok) {
    state.SkipWithError("openssl s_server did not start");
    return;
  }
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    // Best of three each: the machine is shared.
    for (int i = 0; i < 3; ++i) {
      double t = OpenSslBulk(peer.port), o = OursBulk(peer.port);
      if (t > 0 && (theirs == 0 || t < theirs)) theirs = t;
      if (o > 0 && (ours == 0 || o < ours)) ours = o;
    }
  }
  const double ratio = theirs > 0 && ours > 0 ? ours / theirs : 0;
  state.counters["ours_cpu_s_per_gib"] = ours;
  state.counters["openssl_cpu_s_per_gib"] = theirs;
  state.counters["ratio"] = ratio;
  std::printf("TLS 1.3 bulk download from openssl s_server, client CPU seconds per GiB: ours %.3f, OpenSSL's client "
              "%.3f, ratio %.2f (target <= 1.1): %s\n",
              ours, theirs, ratio, ratio > 0 && ratio <= 1.1 ? "PASS" : "FAIL");
}
BENCHMARK(BM_UtlsBulk)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Our Chrome hello with and without its X25519MLKEM768 share (the server
// takes X25519 either way): what making the share costs a handshake.
void BM_UtlsHybridShareCost(benchmark::State& state) {
  Peer peer;
  if (!peer.ok) {
    state.SkipWithError("openssl s_server did not start");
    return;
  }
  auto plain = std::make_shared<utls::Fingerprint>(*utls::FingerprintFor("chrome"));
  plain->share_groups = {utls::kGreaseSlot, utls::kX25519};
  constexpr int kHandshakes = 400;
  double with = 0, without = 0;
  for (auto _ : state) {
    Ours(peer.port, 20);
    // Best of three each: the machine is shared.
    for (int i = 0; i < 3; ++i) {
      with = std::max(with, Ours(peer.port, kHandshakes));
      without = std::max(without, Ours(peer.port, kHandshakes, plain));
    }
  }
  state.counters["with_hybrid_per_cpu_s"] = with;
  state.counters["without_per_cpu_s"] = without;
  const double extra_ms = with > 0 && without > 0 ? 1000.0 / with - 1000.0 / without : 0;
  std::printf("TLS 1.3 handshakes per client CPU second against openssl s_server: with the X25519MLKEM768 share %.0f, "
              "without %.0f (%.3f ms more per handshake)\n",
              with, without, extra_ms);
}
BENCHMARK(BM_UtlsHybridShareCost)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The machine's load over the last minute beside a timing: the machine is
// shared, and a figure means little without it.
void ReportLoad(benchmark::State& state) {
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load1"] = load[0];
}

// The ML-KEM part of a hybrid handshake on the client: key generation and
// decapsulation (target: about 30 us on a quiet machine, well under 0.1 ms
// on a loaded one).
void BM_MlKem768ClientSide(benchmark::State& state) {
  auto server = utls::mlkem::GenerateKey();
  auto e = utls::mlkem::Encapsulate(server.encaps_key);
  for (auto _ : state) {
    auto k = utls::mlkem::GenerateKey();
    benchmark::DoNotOptimize(k.encaps_key.data());
    auto s = utls::mlkem::Decapsulate(server.decaps_key, e->ciphertext);
    benchmark::DoNotOptimize(s);
  }
  ReportLoad(state);
}
BENCHMARK(BM_MlKem768ClientSide)->Unit(benchmark::kMicrosecond);

void BM_MlKem768Encapsulate(benchmark::State& state) {
  auto k = utls::mlkem::GenerateKey();
  for (auto _ : state) {
    auto e = utls::mlkem::Encapsulate(k.encaps_key);
    benchmark::DoNotOptimize(e);
  }
  ReportLoad(state);
}
BENCHMARK(BM_MlKem768Encapsulate)->Unit(benchmark::kMicrosecond);

// H(ek) of ML-KEM (SHA3-256 of the 1,184-byte key): our sponge against
// OpenSSL's EVP with a kept context and a fetched digest.
void BM_Sha3_256OfKeyOurs(benchmark::State& state) {
  std::vector<std::uint8_t> ek(utls::mlkem::kEncapsKeySize, 0x5a);
  std::uint8_t h[32];
  for (auto _ : state) {
    utls::keccak::Sponge s(utls::keccak::kSha3_256Rate, utls::keccak::kSha3Domain);
    s.Absorb(ek).Squeeze(h, sizeof h);
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_Sha3_256OfKeyOurs)->Unit(benchmark::kMicrosecond);

void BM_Sha3_256OfKeyEvp(benchmark::State& state) {
  std::vector<std::uint8_t> ek(utls::mlkem::kEncapsKeySize, 0x5a);
  std::uint8_t h[32];
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, ek.data(), ek.size());
    EVP_DigestFinal_ex(ctx, h, nullptr);
    benchmark::DoNotOptimize(h);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
}
BENCHMARK(BM_Sha3_256OfKeyEvp)->Unit(benchmark::kMicrosecond);

}  // namespace
