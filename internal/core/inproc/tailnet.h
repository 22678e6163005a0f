#ifndef OSTREL_INTERNAL_CORE_INPROC_TAILNET_H_
#define OSTREL_INTERNAL_CORE_INPROC_TAILNET_H_

// Direct routes into a tailnet (100.64.0.0/10, fd7a:115c:a1e0::/48) past
// the proxy, for a platform that binds connections to its Tailscale
// interface (TailnetBindings):
//   "ostrel-tailscale-direct"  tailnet addresses through the binding; the
//                              other addresses of a name that resolved to
//                              both kinds go to the ordinary "DIRECT"
//   "ostrel-tailscale-dns"     queries to 100.100.100.100 through the binding
// Without bindings (Linux, both programs) every use fails with a "currently
// supported on macOS only" text.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "internal/failure/error.h"
#include "internal/netaddr/addr.h"
#include "internal/proxycore/adapter/component.h"
#include "internal/proxycore/adapter/context.h"
#include "internal/proxycore/adapter/outbound.h"
#include "internal/proxycore/adapter/packet.h"
#include "internal/proxycore/adapter/registry.h"
#include "internal/proxycore/adapter/stream.h"
#include "internal/tree/tree.h"

namespace ostrel::core::inproc {

// What a platform supplies to reach the tailnet.
class TailnetBindings {
 public:
  virtual ~TailnetBindings() = default;
  // A TCP connection over the Tailscale interface.
  virtual proxycore::Awaitable<failure::Result<proxycore::adapter::StreamPtr>> DialTailnet(
      proxycore::adapter::ConnContext& ctx, const netaddr::Addr& addr, std::uint16_t port) = 0;
  // A packet connection over the Tailscale interface for `addr`.
  virtual proxycore::Awaitable<failure::Result<proxycore::adapter::PacketConnPtr>> ListenTailnet(
      proxycore::adapter::ConnContext& ctx, const netaddr::Addr& addr) = 0;
  // A connection to the tailnet resolver at "host:port": a stream for
  // "tcp", a packet connection (datagrams to that address) for "udp".
  virtual proxycore::Awaitable<failure::Result<proxycore::adapter::StreamPtr>> DialTailscaleDNSStream(
      proxycore::Executor ex, const std::string& address) = 0;
  virtual proxycore::Awaitable<failure::Result<proxycore::adapter::PacketConnPtr>> DialTailscaleDNSPacket(
      proxycore::Executor ex, const std::string& address) = 0;
};

// In 100.64.0.0/10 or fd7a:115c:a1e0::/48 (IPv4-mapped read as IPv4);
// false for an invalid address.
bool IsTailnetAddress(const netaddr::Addr& addr);

struct TailscaleDirectOptions {
  std::string resolve;  // "", "direct" or "policy"
};
struct TailscaleDNSOptions {
  std::string server;
  std::uint16_t server_port = 0;
  std::string network;
};

failure::Result<TailscaleDirectOptions> DecodeTailscaleDirectOptions(const tree::Tree& o, std::string_view path);
failure::Result<TailscaleDNSOptions> DecodeTailscaleDNSOptions(const tree::Tree& o, std::string_view path);

// The plain outbound: tailnet addresses through the binding, a mixed
// route's other addresses through "DIRECT".
class TailscaleDirect : public proxycore::adapter::OutboundBase {
 public:
  TailscaleDirect(proxycore::adapter::Context& ctx, std::string tag, TailnetBindings* bindings);

  proxycore::Awaitable<failure::Result<proxycore::adapter::StreamPtr>> DialStream(
      proxycore::adapter::ConnContext& ctx, const proxycore::adapter::Destination& dest) override;
  proxycore::Awaitable<failure::Result<proxycore::adapter::PacketConnPtr>> ListenPacket(
      proxycore::adapter::ConnContext& ctx, const proxycore::adapter::Destination& dest) override;

  // The ordinary DIRECT outbound, when the route chose this outbound for
  // a name whose resolved addresses mix tailnet and other addresses and
  // `dest` is one of the others; else the failed check's text.
  failure::Result<proxycore::adapter::Outbound*> MixedDirect(const proxycore::adapter::ConnContext& ctx,
                                                             proxycore::adapter::Network network,
                                                             const proxycore::adapter::Destination& dest) const;

 protected:
  proxycore::adapter::Context& ctx_;
  TailnetBindings* bindings_;
};

// Makes the outbound for the options; "unknown deferred Tailscale DIRECT
// resolver" for a "resolve" other than "", "direct" and "policy".
failure::Result<proxycore::adapter::OutboundPtr> NewTailscaleDirect(proxycore::adapter::Context& ctx,
                                                                     const std::string& tag,
                                                                     const TailscaleDirectOptions& options,
                                                                     TailnetBindings* bindings);

// Datagrams to and from one tailnet address only.
class TailnetPacketConn final : public proxycore::adapter::WrapperPacketConn {
 public:
  TailnetPacketConn(proxycore::adapter::PacketConnPtr inner, netaddr::Addr target);
  proxycore::Awaitable<proxycore::adapter::PacketResult> ReadFrom(proxycore::asio::mutable_buffer buf) override;
  // Elsewhere than `target`: TailnetDestinationChanged(), nothing sent.
  proxycore::Awaitable<proxycore::ErrorCode> WriteTo(proxycore::asio::const_buffer data,
                                                     const proxycore::adapter::Destination& to) override;
  // It filters, so relays must not pass it by.
  proxycore::adapter::PacketConn* Inner() override { return nullptr; }
  const netaddr::Addr& target() const { return target_; }

 private:
  netaddr::Addr target_;
};

// "Tailscale UDP packet destination changed".
proxycore::ErrorCode TailnetDestinationChanged();

// Waits and limits of the DNS transport; fields so tests need not wait.
struct TailscaleDNSLimits {
  std::chrono::steady_clock::duration exchange = std::chrono::seconds(5);
};

class TailscaleDNS final : public proxycore::adapter::DNSTransport {
 public:
  // "external Tailscale DNS requires UDP or TCP Quad100" unless the server
  // is 100.100.100.100 and the network "udp" or "tcp".
  static failure::Result<std::unique_ptr<TailscaleDNS>> New(std::string tag, const TailscaleDNSOptions& options,
                                                            TailnetBindings* bindings,
                                                            TailscaleDNSLimits limits = {});

  const std::string& Type() const override { return type_; }
  const std::string& Tag() const override { return tag_; }
  failure::Status Start(proxycore::adapter::StartStage stage, proxycore::adapter::StartScope& scope) override;
  // Cancels every exchange; later ones fail at once.
  failure::Status Close() override;
  // Cancels every exchange; the transport stays usable.
  void Reset();

  proxycore::Awaitable<failure::Result<std::vector<std::uint8_t>>> Exchange(
      proxycore::Executor executor, std::span<const std::uint8_t> query) override;

  const std::string& address() const { return address_; }
  std::size_t Active() const;

  struct Attempt;

 private:
  TailscaleDNS(std::string tag, std::string address, std::string network, TailnetBindings* bindings,
               TailscaleDNSLimits limits);
  proxycore::Awaitable<failure::Result<std::vector<std::uint8_t>>> ExchangeOver(
      std::shared_ptr<Attempt> attempt, proxycore::Executor ex, bool tcp, std::span<const std::uint8_t> query);
  void CancelAllLocked();

  std::string type_ = "ostrel-tailscale-dns";
  std::string tag_;
  std::string address_;
  std::string network_;
  TailnetBindings* bindings_;
  TailscaleDNSLimits limits_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, std::shared_ptr<Attempt>> active_;
};

// Register "ostrel-tailscale-direct" and "ostrel-tailscale-dns";
// `bindings` may be null (every use then fails).
void RegisterTailnet(proxycore::adapter::Registries& registries, TailnetBindings* bindings);
void RegisterTailnetDNS(proxycore::adapter::Registries& registries, TailnetBindings* bindings);

}  // namespace ostrel::core::inproc

#endif  // OSTREL_INTERNAL_CORE_INPROC_TAILNET_H_
