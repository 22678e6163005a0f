// IP packets from the peer on any bytes: the header parser on the input,
// then the input as the plaintext of a transport message through a live
// session into a device, which delivers only a whole packet from an
// address the peer may use.

#include "internal/fuzz/fuzz.h"
#include "internal/proxycore/wireguard/device.h"

using namespace ostrel;
namespace wg = ostrel::proxycore::wireguard;

namespace {

// Every handshake step and receive uses this one fixed time, so the session does not age between
// inputs.
const wg::TimePoint kNow = wg::TimePoint() + std::chrono::hours(1);

// Both ends of one tunnel: the device acts for self, while the peer's side is played by hand with
// `keys`. The callbacks capture `this`, so a Session must stay where it was built. `device` is
// declared after the buffers they write to and is therefore destroyed before them.
struct Session {
  wg::Identity self = wg::Identity::FromPrivate(wg::NewPrivateKey());
  wg::Identity peer = wg::Identity::FromPrivate(wg::NewPrivateKey());
  std::vector<netaddr::Prefix> allowed = {*netaddr::Prefix::Parse("10.0.0.0/8"), *netaddr::Prefix::Parse("fd00::/8")};
  wg::Bytes sent;
  std::optional<wg::Bytes> delivered;
  std::unique_ptr<wg::Device> device;
  wg::Keypair keys;  // the peer's

  Session() {
    wg::DeviceConfig config;
    config.private_key = self.private_key;
    config.mtu = 65535;
    wg::PeerConfig p;
    p.public_key = peer.public_key;
    p.endpoint = wg::UdpEndpoint(boost::asio::ip::make_address("192.0.2.2"), 51820);
    p.allowed_ips = allowed;
    config.peers.push_back(p);
    wg::Device::Output out;
    out.send = [this](const wg::UdpEndpoint&, wg::ByteView d) { sent.assign(d.begin(), d.end()); };
    out.deliver = [this](wg::ByteView packet) { delivered.emplace(packet.begin(), packet.end()); };
    device = std::make_unique<wg::Device>(std::move(config), std::move(out));
    wg::InitiatorHandshake st;
    auto init = wg::CreateInitiation(peer, self.public_key, wg::Key{}, 7, wg::Tai64n(std::chrono::system_clock::now()),
                                     std::nullopt, st);
    // The device's answer has to reach `sent` through the callback during this call, because the
    // next statement reads it as the handshake response.
    device->Receive(init, p.endpoint, kNow);
    auto kp = wg::ConsumeResponse(peer, self.public_key, wg::Key{}, st, sent, kNow);
    if (!kp) std::abort();
    keys = std::move(*kp);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built on the first input only; later inputs reuse the same session and keys instead of
  // repeating the handshake.
  static Session s;
  const wg::ByteView in(data, size);
  wg::PacketAddrs a = wg::ParseIpHeader(in);
  if (a.destination.IsValid()) {
    fuzz::Check(a.source.BitLen() == a.destination.BitLen(), "both addresses of one family");
    fuzz::Check(a.length <= size, "the packet lies within the input");
    // The low four bits of an IPv4 packet's first byte count 32-bit words: 0x45 gives 5 * 4 = 20
    // bytes. An IPv6 header is a fixed 40.
    const std::size_t header = a.source.Is4() ? std::size_t(in[0] & 15) * 4 : 40;
    fuzz::Check(header >= 20 && a.length >= header, "the packet holds its header", std::to_string(a.length));
  }

  // Otherwise a packet delivered for an earlier input would be compared with this one.
  s.delivered.reset();
  wg::Bytes msg = wg::SealTransport(s.keys, in, 65535);
  s.device->Receive(msg, wg::UdpEndpoint(boost::asio::ip::make_address("192.0.2.2"), 51820), kNow);
  fuzz::Check(s.device->HasSession(0), "the session holds");
  // A packet that is not delivered is no failure; only what comes out is checked.
  if (s.delivered) {
    // The device reads the padded plaintext: zeros up to a multiple of 16.
    wg::Bytes plain(in.begin(), in.end());
    // 21 bytes become (21 + 15) / 16 * 16 = 32, and 0 stays 0. A header may thus claim a length
    // that reaches into the zeros.
    plain.resize((plain.size() + 15) / 16 * 16, 0);
    wg::PacketAddrs p = wg::ParseIpHeader(plain);
    fuzz::Check(p.source.IsValid() && s.delivered->size() == p.length &&
                    std::equal(s.delivered->begin(), s.delivered->end(), plain.begin()),
                "the packet delivered is the header's length of the plaintext");
    bool allowed = false;
    for (const auto& q : s.allowed) allowed = allowed || (q.addr().BitLen() == p.source.BitLen() && q.Contains(p.source));
    fuzz::Check(allowed, "the source is one the peer may use");
  }
  return 0;
}
