/*
 * Runs handshakes, key rotation and keepalives for each peer. An outgoing IP packet picks its peer
 * by prefix and is sealed with that peer's current keypair, or waits in the peer's queue until a
 * handshake completes and flushes it. Incoming datagrams find their peer through the shared map of
 * local indices, except initiations, which are matched by public key. An index belongs to the
 * handshake in flight or to a keypair slot, so whatever discards one of these must erase its index
 * too. Tick has to be called regularly, since nothing else retries a handshake or sends a due
 * keepalive.
 */
#include "internal/proxycore/wireguard/device.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "internal/b64/b64.h"

namespace ostrel::proxycore::wireguard {
namespace {

constexpr std::size_t kMaxQueue = 256;
constexpr auto kJitterMax = std::chrono::milliseconds(334);

std::string KeyName(const Key& k) {
  return b64::Encode(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

// TAI64N is big-endian, so byte order is time order. An equal timestamp is not after, which is
// what stops a repeated initiation.
bool TimestampAfter(const Timestamp& a, const Timestamp& b) { return std::memcmp(a.data(), b.data(), 12) > 0; }

std::string EndpointText(const UdpEndpoint& e) {
  auto a = e.address();
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(e.port());
}

}  // namespace

PacketAddrs ParseIpHeader(ByteView p) {
  PacketAddrs out;
  if (p.empty()) return out;
  int version = p[0] >> 4;
  if (version == 4 && p.size() >= 20) {
    out.length = std::size_t(p[2]) << 8 | p[3];
    // The total length covers at least the header the IHL field gives.
    std::size_t header = std::size_t(p[0] & 15) * 4;
    if (header < 20 || out.length < header) return PacketAddrs{};
    out.source = netaddr::Addr::V4({p[12], p[13], p[14], p[15]});
    out.destination = netaddr::Addr::V4({p[16], p[17], p[18], p[19]});
  } else if (version == 6 && p.size() >= 40) {
    // The IPv6 field leaves out the fixed 40-byte header: a payload length of 8 gives 48.
    out.length = 40 + (std::size_t(p[4]) << 8 | p[5]);
    std::array<std::uint8_t, 16> s{}, d{};
    std::memcpy(s.data(), &p[8], 16);
    std::memcpy(d.data(), &p[24], 16);
    out.source = netaddr::Addr::V6(s);
    out.destination = netaddr::Addr::V6(d);
  }
  // The buffer may be longer than the header says, because of padding, but not shorter. The length
  // is still 0 here for other versions and for packets too short for their header.
  if (out.length > p.size() || out.length == 0) return PacketAddrs{};
  return out;
}

Device::Device(DeviceConfig config, Output out)
    : self_(Identity::FromPrivate(config.private_key)), mtu_(config.mtu), out_(std::move(out)) {
  for (std::size_t i = 0; i < config.peers.size(); ++i) {
    // indices_ holds raw Peer pointers; allocating each peer by itself keeps them valid wherever
    // the vector moves its elements.
    auto p = std::make_unique<Peer>();
    p->config = std::move(config.peers[i]);
    p->number = i;
    peers_.push_back(std::move(p));
  }
}

bool Device::HasSession(std::size_t peer) const {
  const Peer& p = *peers_.at(peer);
  // Tells that keys exist, not that they may still send: an expired keypair counts until it is
  // replaced or Tick drops it.
  return p.current != nullptr;
}
UdpEndpoint Device::PeerEndpoint(std::size_t peer) const { return peers_.at(peer)->config.endpoint; }
std::size_t Device::Handshakes(std::size_t peer) const { return peers_.at(peer)->handshakes; }

std::uint32_t Device::NewIndex() {
  for (;;) {
    std::uint32_t i = randombytes_random();
    // The index is not reserved here; the caller has to enter it in indices_ before another one is
    // drawn.
    if (i != 0 && !indices_.contains(i)) return i;
  }
}

Device::Peer* Device::Route(const netaddr::Addr& dest) {
  Peer* best = nullptr;
  // Starts below 0 so that a /0 prefix can match. Between prefixes of equal length the peer
  // configured first wins.
  int best_bits = -1;
  for (auto& p : peers_) {
    for (const auto& pre : p->config.allowed_ips) {
      if (pre.addr().BitLen() == dest.BitLen() && pre.Bits() > best_bits && pre.Contains(dest)) {
        best = p.get();
        best_bits = pre.Bits();
      }
    }
  }
  return best;
}

bool Device::Usable(const Keypair* kp, TimePoint now) const {
  return kp != nullptr && now - kp->created < kRejectAfterTime && kp->send_counter < kRejectAfterMessages;
}

void Device::SendPacket(ByteView packet, TimePoint now) {
  PacketAddrs a = ParseIpHeader(packet);
  if (!a.destination.IsValid()) return;
  Peer* p = Route(a.destination);
  if (p == nullptr) return;
  Keypair* kp = p->current.get();
  if (!Usable(kp, now)) {
    // A full queue gives up its oldest packet, so the 256 latest ones wait for the handshake.
    if (p->queue.size() >= kMaxQueue) p->queue.pop_front();
    p->queue.emplace_back(packet.begin(), packet.end());
    if (!p->handshake) StartHandshake(*p, now);
    return;
  }
  SendTransport(*p, *kp, packet, now);
  if (!p->unanswered_since) p->unanswered_since = now;
  // The packet has already gone out on the old keys, which work until 180 s. Only the side that
  // initiated the session renews it here, so that both ends do not start a handshake at the same
  // time.
  if (kp->initiator && !p->handshake &&
      (now - kp->created >= kRekeyAfterTime || kp->send_counter >= kRekeyAfterMessages)) {
    StartHandshake(*p, now);
  }
}

void Device::SendTransport(Peer& p, Keypair& kp, ByteView packet, TimePoint now) {
  Bytes msg = SealTransport(kp, packet, mtu_);
  SendDatagram(p, msg, now);
}

void Device::SendDatagram(Peer& p, std::span<std::uint8_t> msg, TimePoint now) {
  // Comes after the message is complete, MACs included; Receive zeroes these bytes again before it
  // checks mac1.
  std::memcpy(&msg[1], p.config.reserved.data(), 3);
  p.last_sent = now;
  p.keepalive_owed = false;
  if (out_.send) out_.send(p.config.endpoint, msg);
}

void Device::StartHandshake(Peer& p, TimePoint now) {
  // Marks the start of the whole attempt. Retries call SendInitiation directly and leave it alone,
  // so the 90 s limit runs from the first initiation.
  p.attempt_started = now;
  SendInitiation(p, now);
}

void Device::SendInitiation(Peer& p, TimePoint now) {
  // Each retry gets a new index and new handshake state, so a late response to an earlier
  // initiation no longer finds its peer.
  if (p.handshake) indices_.erase(p.handshake->local_index);
  p.handshake.emplace();
  std::uint32_t index = NewIndex();
  indices_[index] = &p;
  std::optional<Mac16> cookie;
  if (p.cookie && now - p.cookie_received < kCookieLifetime) cookie = p.cookie;
  auto m = CreateInitiation(self_, p.config.public_key, p.config.pre_shared_key, index, Tai64n(out_.wall()), cookie,
                            *p.handshake);
  p.last_mac1 = p.handshake->mac1;
  p.handshake_sent = now;
  // The bound is exclusive: 0 to 333 ms are added, and the retry falls 5.000 to 5.333 s from now.
  auto jitter = std::chrono::milliseconds(randombytes_uniform(kJitterMax.count()));
  p.retry_at = now + kRekeyTimeout + jitter;
  SendDatagram(p, m, now);
}

// A confirmed keypair, from a response to our initiation, becomes current at once, and the old
// current stays as previous for packets still under way. An unconfirmed one, made when we respond,
// waits in next while sending goes on with current, since the initiator has not yet shown that it
// holds the keys. Slots are emptied through DropIndex before they are overwritten, or their
// indices would stay in the map.
void Device::InstallKeypair(Peer& p, std::unique_ptr<Keypair> kp, bool confirmed) {
  if (confirmed) {
    DropIndex(p.previous);
    if (p.next) {
      DropIndex(p.next);
    }
    p.previous = std::move(p.current);
    p.current = std::move(kp);
  } else {
    DropIndex(p.next);
    p.next = std::move(kp);
  }
  p.rekey_on_receive_done = false;
}

void Device::DropIndex(std::unique_ptr<Keypair>& kp) {
  if (kp) indices_.erase(kp->local_index);
  kp.reset();
}

void Device::Flush(Peer& p, TimePoint now) {
  Keypair* kp = p.current.get();
  if (!Usable(kp, now)) return;
  if (p.queue.empty()) {
    // Confirms the new keys to a responder waiting for our first packet.
    if (kp->initiator) SendTransport(p, *kp, {}, now);
    return;
  }
  while (!p.queue.empty()) {
    Bytes packet = std::move(p.queue.front());
    p.queue.pop_front();
    SendTransport(p, *kp, packet, now);
  }
  if (!p.unanswered_since) p.unanswered_since = now;
}

void Device::Receive(std::span<std::uint8_t> d, const UdpEndpoint& from, TimePoint now) {
  auto h = ParseMessageHeader(d);
  if (!h) return;
  // Reserved bytes carry nothing we read; some peers fill them.
  d[1] = d[2] = d[3] = 0;
  switch (h->type) {
    case kInitiation:
      if (CheckMac1(d, self_.public_key)) OnInitiation(d, from, now);
      break;
    case kResponse:
      if (CheckMac1(d, self_.public_key)) OnResponse(d, *h, from, now);
      break;
    case kCookieReply:
      OnCookieReply(d, *h, now);
      break;
    case kTransport:
      OnTransport(d, *h, from, now);
      break;
  }
}

void Device::OnInitiation(std::span<std::uint8_t> msg, const UdpEndpoint& from, TimePoint now) {
  auto init = ConsumeInitiation(self_, msg);
  if (!init) return;
  Peer* p = nullptr;
  for (auto& q : peers_) {
    if (sodium_memcmp(q->config.public_key.data(), init->peer_static.data(), 32) == 0) p = q.get();
  }
  if (p == nullptr) {
    Log("handshake initiation from " + EndpointText(from) + " with unknown key " + KeyName(init->peer_static) +
        " dropped");
    return;
  }
  if (!TimestampAfter(init->timestamp, p->last_timestamp)) return;  // replayed
  p->last_timestamp = init->timestamp;
  std::uint32_t index = NewIndex();
  std::optional<Mac16> cookie;
  if (p->cookie && now - p->cookie_received < kCookieLifetime) cookie = p->cookie;
  Response r = CreateResponse(*init, p->config.pre_shared_key, index, cookie, now);
  auto kp = std::make_unique<Keypair>(std::move(r.keypair));
  indices_[index] = p;
  InstallKeypair(*p, std::move(kp), false);
  // Moved only after the initiation has authenticated, and before the send below, which goes to
  // this endpoint.
  p->config.endpoint = from;
  p->last_received = now;
  SendDatagram(*p, r.message, now);
}

void Device::OnResponse(std::span<std::uint8_t> msg, const MessageHeader& h, const UdpEndpoint& from, TimePoint now) {
  std::uint32_t receiver = h.receiver;
  auto it = indices_.find(receiver);
  if (it == indices_.end()) return;
  Peer& p = *it->second;
  // The index may by now belong to a keypair instead of a handshake; a second copy of a response
  // ends here.
  if (!p.handshake || p.handshake->local_index != receiver) return;
  auto kp = ConsumeResponse(self_, p.config.public_key, p.config.pre_shared_key, *p.handshake, msg, now);
  if (!kp) {
    Log("handshake response from " + EndpointText(from) + " does not authenticate (wrong keys?)");
    return;
  }
  sodium_memzero(p.handshake->ephemeral_private.data(), 32);
  // The index stays in indices_, because the new keypair goes on receiving under it.
  p.handshake.reset();
  InstallKeypair(p, std::make_unique<Keypair>(std::move(*kp)), true);
  p.config.endpoint = from;
  p.last_received = now;
  p.last_handshake = now;
  p.unanswered_since.reset();
  ++p.handshakes;
  if (p.handshakes == 1 || p.warned_unanswered) Log("handshake with peer " + EndpointText(from) + " completed");
  p.warned_unanswered = false;
  Flush(p, now);
}

void Device::OnCookieReply(std::span<std::uint8_t> msg, const MessageHeader& h, TimePoint now) {
  std::uint32_t receiver = h.receiver;
  auto it = indices_.find(receiver);
  if (it == indices_.end()) return;
  Peer& p = *it->second;
  // Opens only with the mac1 of the latest initiation, so a reply to an earlier one is dropped.
  auto cookie = OpenCookieReply(p.config.public_key, msg, p.last_mac1);
  if (!cookie) return;
  p.cookie = cookie;
  // The next retry carries it as mac2; nothing is resent now.
  p.cookie_received = now;
}

void Device::OnTransport(std::span<std::uint8_t> msg, const MessageHeader& h, const UdpEndpoint& from,
                         TimePoint now) {
  std::uint32_t receiver = h.receiver;
  auto it = indices_.find(receiver);
  if (it == indices_.end()) return;
  Peer& p = *it->second;
  Keypair* kp = nullptr;
  bool is_next = false;
  // The map gives only the peer; the slot is found here. Previous is included so that packets
  // sealed before a key change still open.
  for (Keypair* k : {p.current.get(), p.previous.get(), p.next.get()}) {
    if (k != nullptr && k->local_index == receiver) kp = k;
  }
  if (kp == nullptr || now - kp->created >= kRejectAfterTime) return;
  is_next = kp == p.next.get();
  auto plain = OpenTransport(*kp, msg);
  if (!plain) return;
  if (is_next) {
    // Key confirmation: the responder's new keypair becomes current.
    auto k = std::move(p.next);
    DropIndex(p.previous);
    p.previous = std::move(p.current);
    p.current = std::move(k);
    p.last_handshake = now;
    ++p.handshakes;
    if (p.handshakes == 1) Log("handshake with peer " + EndpointText(from) + " completed");
    Flush(p, now);
  }
  p.config.endpoint = from;  // roaming
  p.last_received = now;
  p.unanswered_since.reset();
  // Renews a session that mostly receives and so may not reach the check in SendPacket: from 180 -
  // 10 - 5 = 165 s on, once for each keypair installed.
  if (p.current && p.current->initiator && !p.handshake && !p.rekey_on_receive_done &&
      now - p.current->created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
    p.rekey_on_receive_done = true;
    StartHandshake(p, now);
  }
  if (plain->empty()) return;  // keepalive
  PacketAddrs a = ParseIpHeader(*plain);
  if (!a.source.IsValid()) return;
  bool allowed = false;
  for (const auto& pre : p.config.allowed_ips) {
    if (pre.addr().BitLen() == a.source.BitLen() && pre.Contains(a.source)) allowed = true;
  }
  if (!allowed) return;
  // Only data from an allowed source calls for a keepalive. If empty packets did too, two idle
  // peers would answer each other without end.
  p.last_data_received = now;
  p.keepalive_owed = true;
  if (out_.deliver) out_.deliver(plain->first(a.length));
}

void Device::Tick(TimePoint now) {
  for (auto& pp : peers_) {
    Peer& p = *pp;
    if (p.handshake && now >= p.retry_at) {
      // Giving up also empties the queue; the next outgoing packet starts a fresh attempt.
      if (now - p.attempt_started >= kRekeyAttemptTime) {
        Log("handshake with peer " + EndpointText(p.config.endpoint) + " did not complete after " +
            std::to_string(kRekeyAttemptTime.count()) + " seconds; giving up");
        indices_.erase(p.handshake->local_index);
        p.handshake.reset();
        p.queue.clear();
      } else {
        if (!p.warned_unanswered) {
          p.warned_unanswered = true;
          Log("handshake with peer " + EndpointText(p.config.endpoint) + " not answered within " +
              std::to_string(kRekeyTimeout.count()) +
              " seconds (wrong private_key or public_key, or the peer is unreachable); retrying");
        }
        SendInitiation(p, now);
      }
    }
    // Shows the peer that its data arrived when we had nothing to send for 10 s; anything sent in
    // the meantime has cleared the flag.
    if (p.keepalive_owed && now - p.last_data_received >= kKeepaliveTimeout && Usable(p.current.get(), now)) {
      SendTransport(p, *p.current, {}, now);
    }
    // Data went out 15 s ago and nothing authentic came back, so the session may be dead at the
    // other end. Clearing the mark keeps this from firing again until more data is sent.
    if (p.unanswered_since && now - *p.unanswered_since >= kKeepaliveTimeout + kRekeyTimeout && !p.handshake) {
      p.unanswered_since.reset();
      StartHandshake(p, now);
    }
    // last_sent starts at the clock's epoch, so normally the first tick already finds the interval
    // over and opens a session without any traffic.
    if (p.config.persistent_keepalive.count() > 0 && now - p.last_sent >= p.config.persistent_keepalive) {
      if (Usable(p.current.get(), now)) {
        SendTransport(p, *p.current, {}, now);
      } else if (!p.handshake) {
        StartHandshake(p, now);
      }
    }
    // Old key material goes.
    for (auto* slot : {&p.previous, &p.next, &p.current}) {
      // Keys are refused from 180 s on but kept until 540 s; DropIndex then frees the slot
      // together with its index.
      if (*slot && now - (*slot)->created >= 3 * kRejectAfterTime) DropIndex(*slot);
    }
  }
}

TimePoint Device::NextTick(TimePoint now) const {
  TimePoint next = now + std::chrono::seconds(1);
  for (const auto& p : peers_) {
    // Only handshake retries need finer timing than the one-second step; the other timers may fire
    // up to a second late.
    if (p->handshake) next = std::min(next, p->retry_at);
  }
  // An overdue retry gives now, not a time in the past.
  return std::max(next, now);
}

}  // namespace ostrel::proxycore::wireguard
