#ifndef OSTREL_INTERNAL_PROXYCORE_WIREGUARD_DEVICE_H_
#define OSTREL_INTERNAL_PROXYCORE_WIREGUARD_DEVICE_H_

// A WireGuard device without I/O: peers with their handshakes, keypairs,
// timers and endpoints. The owner feeds it IP packets to send, datagrams
// received from the network and the passing of time (every call takes
// `now`, so tests drive the timers); it answers through the Output
// callbacks. Not thread-safe: one thread drives it.

#include <array>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/netaddr/addr.h"
#include "internal/proxycore/wireguard/noise.h"

namespace ostrel::proxycore::wireguard {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using UdpEndpoint = boost::asio::ip::udp::endpoint;

inline constexpr std::chrono::seconds kRekeyAfterTime{120};
inline constexpr std::chrono::seconds kRejectAfterTime{180};
inline constexpr std::chrono::seconds kRekeyAttemptTime{90};
inline constexpr std::chrono::seconds kRekeyTimeout{5};
inline constexpr std::chrono::seconds kKeepaliveTimeout{10};
inline constexpr std::chrono::seconds kCookieLifetime{120};

struct PeerConfig {
  Key public_key{};
  Key pre_shared_key{};  // zero when none
  UdpEndpoint endpoint;
  std::vector<netaddr::Prefix> allowed_ips;
  std::array<std::uint8_t, 3> reserved{};  // written over bytes 1..3 of every message
  std::chrono::seconds persistent_keepalive{0};
};

struct DeviceConfig {
  Key private_key{};
  std::vector<PeerConfig> peers;
  std::size_t mtu = 1420;
};

class Device {
 public:
  struct Output {
    // A datagram for the peer's endpoint.
    std::function<void(const UdpEndpoint& to, ByteView datagram)> send;
    // A decrypted IP packet from a peer, already checked against its
    // allowed IPs.
    std::function<void(ByteView packet)> deliver;
    // Handshake events worth a log line.
    std::function<void(std::string line)> log;
    // Wall-clock time for handshake timestamps.
    std::function<std::chrono::system_clock::time_point()> wall = [] { return std::chrono::system_clock::now(); };
  };

  Device(DeviceConfig config, Output out);

  // An IP packet from the inner stack: routed to the peer whose allowed
  // IPs hold its destination (longest prefix), sent now or queued until a
  // handshake completes.
  void SendPacket(ByteView packet, TimePoint now);
  // A datagram from the network (decrypted in place).
  void Receive(std::span<std::uint8_t> datagram, const UdpEndpoint& from, TimePoint now);
  // Runs the timers that are due.
  void Tick(TimePoint now);
  // When Tick next has work (at most a second away).
  TimePoint NextTick(TimePoint now) const;

  // The peer's endpoint once its host name is resolved.
  void SetPeerEndpoint(std::size_t peer, const UdpEndpoint& e) { peers_.at(peer)->config.endpoint = e; }

  // Test and status hooks.
  std::size_t PeerCount() const { return peers_.size(); }
  bool HasSession(std::size_t peer) const;
  UdpEndpoint PeerEndpoint(std::size_t peer) const;
  std::size_t Handshakes(std::size_t peer) const;
  const Identity& identity() const { return self_; }

 private:
  struct Peer {
    PeerConfig config;
    std::size_t number = 0;
    // Handshake in flight (ours as initiator).
    std::optional<InitiatorHandshake> handshake;
    TimePoint handshake_sent{};
    TimePoint attempt_started{};
    TimePoint retry_at{};
    bool warned_unanswered = false;
    // Keys: current, previous, and next (a responder's keypair awaiting
    // its first packet).
    std::unique_ptr<Keypair> current, previous, next;
    std::optional<Mac16> cookie;
    TimePoint cookie_received{};
    Mac16 last_mac1{};
    Timestamp last_timestamp{};
    std::deque<Bytes> queue;
    TimePoint last_sent{}, last_received{}, last_data_received{};
    std::optional<TimePoint> unanswered_since;  // first data sent since the last receive
    bool keepalive_owed = false;                // data received, nothing sent since
    bool rekey_on_receive_done = false;
    TimePoint last_handshake{};
    std::size_t handshakes = 0;
  };

  Peer* Route(const netaddr::Addr& dest);
  void StartHandshake(Peer& p, TimePoint now);
  void SendInitiation(Peer& p, TimePoint now);
  void SendTransport(Peer& p, Keypair& kp, ByteView packet, TimePoint now);
  void SendDatagram(Peer& p, std::span<std::uint8_t> msg, TimePoint now);
  void Flush(Peer& p, TimePoint now);
  bool Usable(const Keypair* kp, TimePoint now) const;
  void InstallKeypair(Peer& p, std::unique_ptr<Keypair> kp, bool confirmed);
  void DropIndex(std::unique_ptr<Keypair>& kp);
  std::uint32_t NewIndex();
  void OnInitiation(std::span<std::uint8_t> msg, const UdpEndpoint& from, TimePoint now);
  void OnResponse(std::span<std::uint8_t> msg, const MessageHeader& h, const UdpEndpoint& from, TimePoint now);
  void OnCookieReply(std::span<std::uint8_t> msg, const MessageHeader& h, TimePoint now);
  void OnTransport(std::span<std::uint8_t> msg, const MessageHeader& h, const UdpEndpoint& from, TimePoint now);
  void Log(std::string line) {
    if (out_.log) out_.log(std::move(line));
  }

  Identity self_;
  std::size_t mtu_;
  Output out_;
  std::vector<std::unique_ptr<Peer>> peers_;
  // Local index -> peer (handshakes and keypairs alike).
  std::unordered_map<std::uint32_t, Peer*> indices_;
};

// The inner packet's source and destination (IPv4 or IPv6); invalid when
// the packet is neither.
struct PacketAddrs {
  netaddr::Addr source, destination;
  std::size_t length = 0;  // from the header; the bytes past it are padding
};
PacketAddrs ParseIpHeader(ByteView packet);

}  // namespace ostrel::proxycore::wireguard

#endif  // OSTREL_INTERNAL_PROXYCORE_WIREGUARD_DEVICE_H_
