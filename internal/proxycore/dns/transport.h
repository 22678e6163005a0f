#ifndef OSTREL_INTERNAL_PROXYCORE_DNS_TRANSPORT_H_
#define OSTREL_INTERNAL_PROXYCORE_DNS_TRANSPORT_H_

// The core's DNS server types, as DNS transports of the registry:
//   "udp", "tcp"    plain DNS ("server", "server_port" 53)
//   "tls"           DNS over TLS (port 853, "tls" options)
//   "https"         DNS over HTTPS (port 443, "path" default "/dns-query";
//                   HTTP/2 when the server offers it, else HTTP/1.1)
//   "local"         the servers of the system's resolver configuration
//   "dhcp"          the servers the network's DHCP lease gave ("interface"
//                   picks the lease; default the interface of the default route)
//   "fakeip"        answers from "inet4_range" / "inet6_range" (fakeip.h)
//   "quic"          DNS over QUIC (port 853, "tls" options; ALPN "doq")
//   "h3"            DNS over HTTP/3 (port 443, "path" default "/dns-query")
// Every type but "fakeip" takes "detour" (the outbound to reach the server
// through) and "domain_resolver" (the DNS server, and options, that
// resolve a server given by name).

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/failure/error.h"
#include "internal/netaddr/addr.h"
#include "internal/proxycore/adapter/component.h"
#include "internal/proxycore/adapter/context.h"
#include "internal/proxycore/adapter/dialer.h"
#include "internal/proxycore/adapter/log.h"
#include "internal/proxycore/adapter/registry.h"
#include "internal/proxycore/dns/hostsfile.h"
#include "internal/proxycore/dns/message.h"
#include "internal/tree/record.h"
#include "internal/tree/tree.h"

namespace ostrel::proxycore::dns {

class Router;

// A DNS server object of the document.
struct ServerOptions {
  std::string type;
  std::string tag;
  std::string server;
  std::uint16_t server_port = 0;  // 0: the type's port
  std::string path;
  std::string detour;
  std::string inet4_range;
  std::string inet6_range;
  std::string interface_name;
  tree::Tree tls;  // the "tls" object, or null
  // "domain_resolver": a server tag, or an object with options.
  std::string resolver;
  std::optional<std::string> resolver_strategy;
  bool resolver_disable_cache = false;
  bool resolver_disable_optimistic_cache = false;
  std::string key_path;  // "dns.servers[1]"
};

failure::Result<ServerOptions> DecodeServerOptions(const tree::Tree& object, std::string_view path);

// A "domain_resolver" value: a server tag, or an object with "server",
// "strategy" (checked), "disable_cache" and "disable_optimistic_cache".
struct ResolverChoice {
  std::string server;
  std::optional<std::string> strategy;
  bool disable_cache = false;
  bool disable_optimistic_cache = false;
  static constexpr auto kFields =
      std::tuple{tree::Omitempty("server", &ResolverChoice::server),
                 tree::Omitempty("strategy", &ResolverChoice::strategy),
                 tree::Omitempty("disable_cache", &ResolverChoice::disable_cache),
                 tree::Omitempty("disable_optimistic_cache", &ResolverChoice::disable_optimistic_cache)};
};

failure::Result<ResolverChoice> DecodeResolverChoice(const tree::Tree& value, const std::string& path);

// The types above, one function each (a later registration of a name, such
// as the program's own "local", replaces the core's).
void RegisterUdpTransport(adapter::Registries& registries);
void RegisterTcpTransport(adapter::Registries& registries);
void RegisterTlsTransport(adapter::Registries& registries);
void RegisterHttpsTransport(adapter::Registries& registries);
void RegisterQuicTransport(adapter::Registries& registries);
void RegisterH3Transport(adapter::Registries& registries);
void RegisterLocalTransport(adapter::Registries& registries);
void RegisterDhcpTransport(adapter::Registries& registries);
void RegisterFakeIPTransport(adapter::Registries& registries);

// A "local" transport reading `files`; the DNS router uses one when the
// document names no server.
adapter::DNSTransportPtr NewLocalTransport(adapter::Context& ctx, adapter::Logger logger, std::string tag,
                                           SystemFiles files = {});

// How long one exchange with a server may take, connection included.
inline constexpr std::chrono::seconds kExchangeTimeout{5};

// The common part of the core's transports.
class Transport : public adapter::DNSTransport {
 public:
  Transport(adapter::Context& ctx, adapter::Logger logger, ServerOptions options);
  ~Transport() override;

  const std::string& Type() const override { return options_.type; }
  const std::string& Tag() const override { return options_.tag; }
  std::vector<std::string> Dependencies() const override;
  failure::Status Start(adapter::StartStage stage, adapter::StartScope& scope) override;
  failure::Status Close() override;

  // Called by the DNS router that uses this transport, before the start.
  virtual void Attach(Router& router) { router_ = &router; }
  const ServerOptions& options() const { return options_; }

 protected:
  // The server's addresses: the IP itself, or the name resolved through
  // "domain_resolver" (the system's resolver when none is given).
  Awaitable<failure::Result<std::vector<netaddr::Addr>>> ServerAddresses(Executor ex);
  // One query over UDP to `dest`; a truncated reply is asked again over TCP.
  Awaitable<failure::Result<Bytes>> ExchangeUDP(Executor ex, adapter::Destination dest, Bytes query);
  // One query over a new TCP connection to `dest`.
  Awaitable<failure::Result<Bytes>> ExchangeTCP(Executor ex, adapter::Destination dest, Bytes query);
  Awaitable<failure::Result<adapter::StreamPtr>> DialTCP(Executor ex, const adapter::Destination& dest);

  adapter::Context& ctx_;
  adapter::Logger log_;
  ServerOptions options_;
  Router* router_ = nullptr;
  std::unique_ptr<adapter::Dialer> dialer_;
};

// A connection that carries one exchange at a time and may carry more.
class Session {
 public:
  virtual ~Session() = default;
  virtual Executor GetExecutor() = 0;
  virtual Awaitable<failure::Result<Bytes>> Exchange(Bytes query) = 0;
  virtual bool Reusable() const = 0;
};

// Transports over connections (tcp, tls, https): idle connections are kept
// per worker for the next query.
class SessionTransport : public Transport {
 public:
  using Transport::Transport;
  Awaitable<failure::Result<Bytes>> Exchange(Executor executor, std::span<const std::uint8_t> query) override;
  failure::Status Close() override;

 protected:
  virtual Awaitable<failure::Result<std::unique_ptr<Session>>> Connect(Executor ex) = 0;

 private:
  struct Idle {
    std::unique_ptr<Session> session;
    std::chrono::steady_clock::time_point since;
  };
  std::unique_ptr<Session> TakeIdle(const Executor& ex);
  void PutIdle(std::unique_ptr<Session> s);

  static constexpr std::size_t kMaxIdle = 8;
  static constexpr std::chrono::seconds kIdleFor{30};
  std::mutex mu_;
  std::vector<Idle> idle_;
};

// Reads the name servers of a resolv.conf file (port 53); 127.0.0.1 when
// it names none.
std::vector<adapter::Destination> ReadResolvConf(const std::string& path);

// The DNS servers a DHCP lease gave for `interface_name` ("" = the
// interface of the default route), looked up under `root` ("/" normally):
// the leases of systemd-networkd, NetworkManager and dhclient.
failure::Result<std::vector<netaddr::Addr>> FindDHCPServers(const std::string& root, std::string interface_name);

}  // namespace ostrel::proxycore::dns

#endif  // OSTREL_INTERNAL_PROXYCORE_DNS_TRANSPORT_H_
