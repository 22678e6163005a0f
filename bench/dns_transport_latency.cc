// ostrel_dns_latency: query latency of the encrypted DNS server types on
// loopback, through the engine's DNS router with the cache off.
//
//   ostrel_dns_latency [QUERIES]
//
// "tls" and "https" ask unbound (Debian's package) with a test
// certificate; "quic" and "h3" ask the tests' DNS-over-QUIC and
// DNS-over-HTTP/3 server on the engine's QUIC layer (unbound here speaks
// neither). Every server answers "a.test" from local data. Each type gets
// a warm-up, then QUERIES (default 2,000) queries one after another on its
// kept connection; prints the median and 90th percentile. Targets: "quic"
// within 1.2x of "tls", "h3" within 1.2x of "https" (medians).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/proxycore/dns/message.h"
#include "internal/proxycore/dns/quic_server_test.h"
#include "internal/proxycore/instance/instance.h"
#include "internal/proxycore/prototest/prototest.h"

namespace {

using namespace ostrel;
using namespace ostrel::proxycore;
using Clock = std::chrono::steady_clock;

struct Figures {
  double median_us = 0, p90_us = 0;
};

failure::Result<Figures> Measure(const std::string& server, int queries) {
  const std::string doc = R"({"log": {"level": "error"}, "dns": {"servers": [)" + server + R"(], "final": "s"}})";
  const auto regs = instance::DefaultRegistries();
  auto opts = instance::Parse(regs, doc);
  if (!opts) return std::unexpected(opts.error());
  auto inst = instance::Instance::Create(regs, std::move(*opts));
  if (!inst) return std::unexpected(inst.error());
  if (auto s = (*inst)->Start(); !s) return std::unexpected(s.error());
  auto q = dns::BuildQuery("a.test", dns::kTypeA, 0x4242);
  if (!q) return std::unexpected(q.error());
  dns::ExchangeOptions o;
  o.disable_cache = true;
  std::vector<double> us;
  for (int i = 0; i < queries + 50; ++i) {
    const auto start = Clock::now();
    auto r = (*inst)->ExchangeDNS(*q, o, std::chrono::seconds(5));
    const auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (!r) return std::unexpected(r.error());
    if (dns::AnswerAddresses(*r).size() != 1) return failure::Fail("no address in the answer");
    if (i >= 50) us.push_back(took);
  }
  (void)(*inst)->Close();
  std::sort(us.begin(), us.end());
  return Figures{us[us.size() / 2], us[us.size() * 9 / 10]};
}

}  // namespace

int main(int argc, char** argv) {
  const int queries = argc > 1 ? std::atoi(argv[1]) : 2000;
  prototest::TempDir dir;
  prototest::Cert cert = prototest::MakeCert(dir);
  if (cert.cert_path.empty()) {
    std::fprintf(stderr, "openssl could not make a certificate\n");
    return 1;
  }
  const std::uint16_t tls_port = prototest::FreeUdpPort(), https_port = prototest::FreeUdpPort();
  std::string conf = prototest::UnboundConf(dir.path().string(), tls_port, {"a.test. 300 IN A 10.1.2.3"});
  const std::string extra = "  interface: 127.0.0.1@" + std::to_string(https_port) + "\n  tls-port: " +
                            std::to_string(tls_port) + "\n  https-port: " + std::to_string(https_port) +
                            "\n  tls-service-key: \"" + cert.key_path + "\"\n  tls-service-pem: \"" +
                            cert.cert_path + "\"\n";
  conf.insert(conf.find("remote-control:"), extra);
  prototest::Child unbound({"unbound", "-d", "-c", dir.Write("unbound.conf", conf)},
                           (dir.path() / "unbound.log").string());
  if (!unbound.WaitTcp(tls_port) || !unbound.WaitTcp(https_port)) {
    std::fprintf(stderr, "unbound did not start\n");
    return 1;
  }
  dns::testing::QuicDnsServer doq(cert, false), doh3(cert, true);

  const std::string trust = R"(, "tls": {"server_name": "proxy.test", "certificate_path": ")" + cert.cert_path + R"("})";
  auto server = [&](const char* type, std::uint16_t port, const char* path) {
    std::string s = std::string(R"({"type": ")") + type + R"(", "tag": "s", "server": "127.0.0.1", "server_port": )" +
                    std::to_string(port) + trust;
    if (path != nullptr) s += std::string(R"(, "path": ")") + path + "\"";
    return s + "}";
  };
  struct Row {
    const char* type;
    std::string server;
    Figures f;
  };
  std::vector<Row> rows = {{"tls", server("tls", tls_port, nullptr), {}},
                           {"quic", server("quic", doq.port(), nullptr), {}},
                           {"https", server("https", https_port, "/dns-query"), {}},
                           {"h3", server("h3", doh3.port(), nullptr), {}}};
  for (auto& row : rows) {
    auto f = Measure(row.server, queries);
    if (!f) {
      std::fprintf(stderr, "%s: %s\n", row.type, f.error().message.c_str());
      return 1;
    }
    row.f = *f;
    std::printf("%-6s median %7.1f us   p90 %7.1f us\n", row.type, f->median_us, f->p90_us);
  }
  const double quic_ratio = rows[1].f.median_us / rows[0].f.median_us;
  const double h3_ratio = rows[3].f.median_us / rows[2].f.median_us;
  std::printf("%s: quic / tls = %.2f (target 1.2)\n", quic_ratio <= 1.2 ? "PASS" : "FAIL", quic_ratio);
  std::printf("%s: h3 / https = %.2f (target 1.2)\n", h3_ratio <= 1.2 ? "PASS" : "FAIL", h3_ratio);
  return quic_ratio <= 1.2 && h3_ratio <= 1.2 ? 0 : 1;
}
