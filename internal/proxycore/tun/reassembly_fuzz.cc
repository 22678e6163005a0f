// IP fragments from the TUN device: the input is cut into packets (two
// length bytes before each) that go to one reassembler with small bounds;
// what comes out is one whole packet, and the bounds hold.

#include <algorithm>
#include <vector>

#include "internal/fuzz/fuzz.h"
#include "internal/proxycore/tun/reassembly.h"

using namespace ostrel;
using namespace ostrel::proxycore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tun::Reassembler::Limits limits;
  limits.per_source = 8192;
  limits.total = 16384;
  limits.datagrams = 8;
  auto now = tun::Reassembler::Clock::time_point{};
  tun::Reassembler r(limits, [&now] { return now; });
  std::size_t at = 0;
  while (at + 2 <= size) {
    std::size_t n = static_cast<std::size_t>((data[at] << 8) | data[at + 1]);
    at += 2;
    n = std::min(n, size - at);
    std::vector<std::uint8_t> packet(data + at, data + at + n);
    at += n;
    if (!packet.empty() && packet[0] == 0xee) now += std::chrono::seconds(31);
    auto whole = r.Add(packet);
    if (whole) {
      fuzz::Check(!tun::Reassembler::IsFragment(*whole), "a whole datagram is no fragment");
      fuzz::Check(whole->size() <= 65535 + 40, "no datagram past the IP limit");
    }
    fuzz::Check(r.held() <= limits.total && r.pending() <= limits.datagrams, "the bounds hold");
  }
  return 0;
}
