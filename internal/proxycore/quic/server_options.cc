#include "internal/proxycore/quic/server_options.h"

#include "internal/failure/try.h"
#include "internal/proxycore/adapter/resolver.h"
#include "internal/proxycore/quic/tls_options.h"
#include "internal/strfmt/format.h"
#include "internal/tree/record.h"

namespace ostrel::proxycore::quic {

using adapter::KeyPath;

namespace {

struct ServerFields {
  std::string server;
  std::uint16_t server_port = 0;
  std::vector<std::string> server_ports;
  adapter::DurationText hop_interval, connect_timeout;
  tree::Tree tls, domain_resolver;
  std::string detour, domain_strategy;
  static constexpr auto kFields = std::tuple{
      tree::Omitempty("server", &ServerFields::server),
      tree::Omitempty("server_port", &ServerFields::server_port),
      tree::Omitempty("server_ports", &ServerFields::server_ports),
      tree::Omitempty("hop_interval", &ServerFields::hop_interval),
      tree::Omitempty("tls", &ServerFields::tls),
      tree::Omitempty("detour", &ServerFields::detour),
      tree::Omitempty("connect_timeout", &ServerFields::connect_timeout),
      tree::Omitempty("domain_strategy", &ServerFields::domain_strategy),
      tree::Omitempty("domain_resolver", &ServerFields::domain_resolver)};
};

}  // namespace

failure::Result<std::vector<std::uint16_t>> ExpandPorts(const std::vector<std::string>& ranges,
                                                        std::string_view path) {
  std::vector<bool> seen(65536);
  std::vector<std::uint16_t> out;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    std::string key = KeyPath(path, i);
    const std::string& r = ranges[i];
    auto colon = r.find(':');
    auto num = [](std::string_view s) -> std::optional<std::uint32_t> {
      if (s.empty() || s.size() > 5) return std::nullopt;
      std::uint32_t v = 0;
      for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
      }
      return v;
    };
    auto lo = num(std::string_view(r).substr(0, colon));
    auto hi = colon == std::string::npos ? lo : num(std::string_view(r).substr(colon + 1));
    if (!lo || !hi || *lo == 0 || *hi > 65535 || *lo > *hi) {
      return failure::Fail(strfmt::Sprintf("%s: not a port range %q", key, r));
    }
    for (std::uint32_t p = *lo; p <= *hi; ++p) {
      if (!seen[p]) out.push_back(static_cast<std::uint16_t>(p));
      seen[p] = true;
    }
  }
  return out;
}

failure::Status ReadServer(const tree::Tree& object, std::string_view path, const ServerRules& rules, ServerTarget& out,
                           ClientOptions& quic) {
  ServerFields f;
  OSTREL_RETURN_IF_ERROR(tree::DecodeInto(object, f, {}, path));
  if (!rules.hops) {
    f.server_ports.clear();
    f.hop_interval = {};
  }
  if (f.server.empty()) return failure::Fail(KeyPath(path, "server") + ": missing");
  if (f.server_port == 0 && f.server_ports.empty()) return failure::Fail(KeyPath(path, "server_port") + ": missing");
  if (!f.detour.empty()) {
    return failure::Fail(KeyPath(path, "detour") + ": " + std::string(rules.protocol) +
                         " runs over QUIC and cannot go through a detour");
  }
  if (!f.domain_strategy.empty()) {
    if (auto s = adapter::ParseDomainStrategy(f.domain_strategy); !s) {
      return failure::Fail(KeyPath(path, "domain_strategy") + ": " + s.error().message);
    }
  }
  out.server = f.server;
  out.server_port = f.server_port;
  out.domain_strategy = f.domain_strategy;
  if (!f.server_ports.empty()) {
    OSTREL_TRY_ASSIGN(auto ports, ExpandPorts(f.server_ports, KeyPath(path, "server_ports")));
    out.hop_ports = std::move(ports);
  }
  if (f.hop_interval.value.count() > 0) {
    if (f.hop_interval.value < rules.min_hop) {
      return failure::Fail(strfmt::Sprintf("%s: must be at least %ds", KeyPath(path, "hop_interval"),
                                           static_cast<int>(rules.min_hop.count())));
    }
    out.hop_interval = f.hop_interval.value;
  }
  if (f.connect_timeout.value.count() > 0) {
    quic.handshake_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(f.connect_timeout.value);
  }
  return ApplyTls(f.tls, KeyPath(path, "tls"), out.server, quic);
}

}  // namespace ostrel::proxycore::quic
