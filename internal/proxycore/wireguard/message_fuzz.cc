// Datagrams from the network on any bytes. The input is a list of
// datagrams, each after its length (2 bytes, big-endian), given to a
// device that has sent an initiation. Handshake messages get a valid mac1
// first and a zero receiver index becomes the device's own, so that they
// reach the handshake code. The message codec also reads the whole input
// alone.

#include "internal/fuzz/fuzz.h"
#include "internal/proxycore/wireguard/device.h"

using namespace ostrel;
namespace wg = ostrel::proxycore::wireguard;

namespace {

// The keys the seeds were made with.
wg::Key Fixed(std::uint8_t fill) {
  wg::Key k;
  k.fill(fill);
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return k;
}

const wg::TimePoint kNow = wg::TimePoint() + std::chrono::hours(1);
const auto kWall = std::chrono::system_clock::time_point() + std::chrono::hours(24 * 365 * 50);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const wg::Identity self = wg::Identity::FromPrivate(Fixed(1));
  static const wg::Identity peer = wg::Identity::FromPrivate(Fixed(2));
  const wg::ByteView in(data, size);

  if (auto h = wg::ParseMessageHeader(in)) {
    const std::size_t want = h->type == wg::kInitiation ? wg::kInitiationSize
                             : h->type == wg::kResponse ? wg::kResponseSize
                             : h->type == wg::kCookieReply ? wg::kCookieReplySize
                                                           : size;
    fuzz::Check(size == want && size >= wg::kTransportHeaderSize && in[0] == h->type, "a header fits its type's size");
  }
  if (auto init = wg::ConsumeInitiation(self, in)) fuzz::Check(size == wg::kInitiationSize, "initiation size");
  (void)wg::OpenCookieReply(peer.public_key, in, wg::Mac16{});

  wg::DeviceConfig config;
  config.private_key = self.private_key;
  wg::PeerConfig p;
  p.public_key = peer.public_key;
  p.endpoint = wg::UdpEndpoint(boost::asio::ip::make_address("192.0.2.2"), 51820);
  p.allowed_ips = {*netaddr::Prefix::Parse("10.0.0.0/8"), *netaddr::Prefix::Parse("fd00::/8")};
  config.peers.push_back(p);
  std::uint32_t our_index = 0;
  wg::Device::Output out;
  out.send = [&](const wg::UdpEndpoint&, wg::ByteView d) {
    auto h = wg::ParseMessageHeader(d);
    fuzz::Check(h.has_value(), "the device sends whole messages");
    if (h->type == wg::kInitiation) our_index = h->sender;
  };
  out.deliver = [&](wg::ByteView packet) {
    fuzz::Check(wg::ParseIpHeader(packet).length == packet.size(), "a delivered packet is one IP packet");
  };
  out.wall = [] { return kWall; };
  wg::Device device(std::move(config), std::move(out));
  // A packet for the peer starts a handshake: the device now has an index
  // for responses and cookie replies.
  std::uint8_t packet[20] = {0x45, 0, 0, 20, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 2, 10, 0, 0, 1};
  device.SendPacket(wg::ByteView(packet, sizeof packet), kNow);

  const wg::UdpEndpoint from(boost::asio::ip::make_address("192.0.2.2"), 51820);
  wg::ByteView rest = in;
  while (rest.size() >= 2) {
    std::size_t n = std::min<std::size_t>(std::size_t(rest[0]) << 8 | rest[1], rest.size() - 2);
    wg::Bytes d(rest.begin() + 2, rest.begin() + 2 + static_cast<std::ptrdiff_t>(n));
    rest = rest.subspan(2 + n);
    if (auto h = wg::ParseMessageHeader(d)) {
      d[1] = d[2] = d[3] = 0;  // as the device reads them
      std::size_t at = h->type == wg::kResponse ? 8 : 4;
      if (h->type != wg::kInitiation && h->receiver == 0) wg::WriteLE32(&d[at], our_index);
      if (h->type == wg::kInitiation || h->type == wg::kResponse) wg::WriteMacs(d, self.public_key, std::nullopt);
    }
    device.Receive(d, from, kNow);
  }
  return 0;
}
