#ifndef OSTREL_INTERNAL_PROXYCORE_TUN_NAT_H_
#define OSTREL_INTERNAL_PROXYCORE_TUN_NAT_H_

// The TCP address table of the system stack. A connection from the device
// (source S, destination D) is given a port P of its own; its packets go to
// the local listener as if they came from the fake peer at port P, and the
// listener's replies to port P go back as D to S. The listener looks up S
// and D by P when it accepts.
//
// Thread-safe: the packet loop and the accepting workers share it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/netaddr/addr.h"

namespace ostrel::proxycore::tun {

struct Flow {
  netaddr::Addr src;
  std::uint16_t sport = 0;
  netaddr::Addr dst;
  std::uint16_t dport = 0;
  friend bool operator==(const Flow&, const Flow&) = default;
};

// A flow's addresses and ports as a map key.
std::string FlowKey(const Flow& f);

class TcpNat {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // How long an entry lives: one never accepted (a SYN the listener did not
  // take), and one whose connection has ended (late FIN and ACK packets).
  static constexpr std::chrono::seconds kUnacceptedLife{60};
  static constexpr std::chrono::seconds kLinger{30};

  // Ports are handed out from [first, last], round-robin, so that a port
  // comes back as late as possible.
  TcpNat(std::uint16_t first, std::uint16_t last, Clock now);

  // The port of `flow`'s connection. Only a SYN (`open`) makes a new entry;
  // nullopt for a packet of an unknown connection or when every port is
  // taken.
  std::optional<std::uint16_t> Outgoing(const Flow& flow, bool open);
  // The connection behind `port`, for a reply from the listener.
  std::optional<Flow> Reply(std::uint16_t port);
  // The connection the listener accepted from `port`; it stays until
  // Release, however quiet.
  std::optional<Flow> Accept(std::uint16_t port);
  // The accepted connection has ended; the entry goes after kLinger.
  void Release(std::uint16_t port);
  // Drops entries whose time is up.
  void Expire();

  std::size_t size() const;

 private:
  struct Entry {
    Flow flow;
    std::string key;
    bool used = false;
    bool accepted = false;
    std::chrono::steady_clock::time_point until{};  // unaccepted or released: end of life
  };
  void Drop(Entry& e);

  const std::uint16_t first_, last_;
  Clock now_;
  mutable std::mutex mu_;
  std::vector<Entry> entries_;  // by port - first_
  std::unordered_map<std::string, std::uint16_t> by_flow_;
  std::uint32_t next_ = 0;
};

}  // namespace ostrel::proxycore::tun

#endif  // OSTREL_INTERNAL_PROXYCORE_TUN_NAT_H_
