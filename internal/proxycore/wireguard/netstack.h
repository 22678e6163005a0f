#ifndef OSTREL_INTERNAL_PROXYCORE_WIREGUARD_NETSTACK_H_
#define OSTREL_INTERNAL_PROXYCORE_WIREGUARD_NETSTACK_H_

// A userspace TCP/IP stack (lwIP) for tunnels: one network interface per
// endpoint, whose packets go to an output function instead of a device,
// and TCP streams and UDP sockets on it in the engine's Stream and
// PacketConn forms.
//
// Threading: lwIP keeps global state and is not thread-safe, so the whole
// process shares one lwIP core driven by one thread of its own (StackThread);
// every lwIP call runs there. Interface's methods marked "stack thread"
// must be called there; streams and packet connections belong to the
// executor they were opened for and hand work to the stack thread
// themselves.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "internal/failure/error.h"
#include "internal/netaddr/addr.h"
#include "internal/proxycore/adapter/async.h"
#include "internal/proxycore/adapter/packet.h"
#include "internal/proxycore/adapter/stream.h"
#include "internal/proxycore/wireguard/noise.h"

namespace ostrel::proxycore::wireguard {

using StackExecutor = asio::io_context::executor_type;

// The stack thread's executor (the thread and lwIP start on first use).
StackExecutor StackThread();

struct InterfaceConfig {
  std::vector<netaddr::Prefix> addresses;  // the interface's own addresses
  std::size_t mtu = 1420;
  // Every IP packet the stack sends (stack thread).
  std::function<void(ByteView packet)> output;
};

class Interface : public std::enable_shared_from_this<Interface> {
 public:
  // Stack thread. Fails on an address lwIP refuses.
  static failure::Result<std::shared_ptr<Interface>> Create(InterfaceConfig config);
  ~Interface();

  // An IP packet that arrived for the interface (stack thread).
  void Input(ByteView packet);
  // Resets every connection and takes the interface down (stack thread).
  void Shutdown();

  // A TCP connection to `ip`:`port` through the interface, for `owner`;
  // fails on refusal, a reset or after `timeout`. Any thread.
  Awaitable<failure::Result<adapter::StreamPtr>> DialTcp(Executor owner, netaddr::Addr ip, std::uint16_t port,
                                                         std::chrono::steady_clock::duration timeout);
  // An unconnected UDP socket on the interface, for `owner`. Host names in
  // WriteTo go through `resolve`. Any thread.
  using ResolveFn = std::function<Awaitable<failure::Result<netaddr::Addr>>(Executor, std::string host)>;
  failure::Result<adapter::PacketConnPtr> OpenUdp(Executor owner, ResolveFn resolve);

  bool HasFamily(bool v4) const;

  struct TcpConn;
  struct UdpConn;

 private:
  explicit Interface(InterfaceConfig config);
  struct Impl;
  std::unique_ptr<Impl> impl_;
  InterfaceConfig config_;
};

}  // namespace ostrel::proxycore::wireguard

#endif  // OSTREL_INTERNAL_PROXYCORE_WIREGUARD_NETSTACK_H_
