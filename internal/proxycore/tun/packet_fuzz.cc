// Packets from the TUN device: the header reader, and rewriting what it
// accepts (the rewritten packet reads back with the new addresses and
// checksums that add up).

#include <vector>

#include "internal/fuzz/fuzz.h"
#include "internal/proxycore/tun/packet.h"

using namespace ostrel;
using namespace ostrel::proxycore;

namespace {

// One's complement has two zeros; either form checks the same.
bool SameSum(unsigned a, unsigned b) { return a == b || (a == 0 && b == 0xffff) || (a == 0xffff && b == 0); }

unsigned Stored(const std::vector<std::uint8_t>& p, const tun::PacketInfo& i) {
  const std::size_t at = i.l4 + (i.protocol == tun::kProtoTCP ? 16 : 6);
  return static_cast<unsigned>((p[at] << 8) | p[at + 1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> p(data, data + size);
  auto info = tun::ParsePacket(p);
  if (!info) return 0;
  fuzz::Check(info->l4 <= info->payload && info->payload <= info->end && info->end <= size, "offsets in order");
  const bool v4 = info->version == 4;
  const auto src = v4 ? netaddr::Addr::V4({172, 19, 0, 2}) : *netaddr::Addr::Parse("fdfe:dcba:9876::2");
  const auto dst = v4 ? netaddr::Addr::V4({172, 19, 0, 1}) : *netaddr::Addr::Parse("fdfe:dcba:9876::1");
  const bool had_sum = Stored(p, *info) != 0 && SameSum(tun::TransportChecksum(p, *info), Stored(p, *info));
  tun::Rewrite(p, *info, src, 1024, dst, 65535);
  auto again = tun::ParsePacket(p);
  fuzz::Check(again.has_value(), "a rewritten packet reads");
  fuzz::Check(again->src == src && again->dst == dst && again->sport == 1024 && again->dport == 65535,
              "the new addresses and ports");
  if (had_sum) fuzz::Check(SameSum(tun::TransportChecksum(p, *again), Stored(p, *again)), "a right checksum stays right");
  return 0;
}
