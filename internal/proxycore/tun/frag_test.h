/*
 * Splits a whole IP packet into fragments that each repeat the IP header, with lengths, offsets
 * and the more-fragments flag filled in. Both functions expect a complete, unfragmented packet and
 * a nonzero piece size in multiples of 8. A packet without payload yields no fragments.
 */
#ifndef OSTREL_INTERNAL_PROXYCORE_TUN_FRAG_TEST_H_
#define OSTREL_INTERNAL_PROXYCORE_TUN_FRAG_TEST_H_

// Cuts an IP packet into fragments as a sending host would (tests and the
// fuzz target's seeds).

#include <cstdint>
#include <cstring>
#include <vector>

namespace ostrel::proxycore::tun::testing {

using Bytes = std::vector<std::uint8_t>;

// IPv4 pieces of `piece` bytes (a multiple of 8) of the payload, with `id`.
inline std::vector<Bytes> Fragment4(const Bytes& p, std::size_t piece, std::uint16_t id) {
  // The low four bits count 32-bit words: 5 means a 20-byte header.
  const std::size_t ihl = static_cast<std::size_t>(p[0] & 0x0f) * 4;
  std::vector<Bytes> out;
  for (std::size_t off = 0; off + ihl < p.size(); off += piece) {
    const std::size_t n = std::min(piece, p.size() - ihl - off);
    Bytes f(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(ihl));
    f.insert(f.end(), p.begin() + static_cast<std::ptrdiff_t>(ihl + off),
             p.begin() + static_cast<std::ptrdiff_t>(ihl + off + n));
    const bool more = ihl + off + n < p.size();
    // The offset is stored in units of 8 bytes below the flag 0x2000. With 3000 bytes cut at 1200
    // the values are 0x2000, 0x2096 and 0x012c.
    const std::uint16_t frag = static_cast<std::uint16_t>((more ? 0x2000 : 0) | (off / 8));
    f[2] = static_cast<std::uint8_t>(f.size() >> 8);
    f[3] = static_cast<std::uint8_t>(f.size());
    f[4] = static_cast<std::uint8_t>(id >> 8);
    f[5] = static_cast<std::uint8_t>(id);
    f[6] = static_cast<std::uint8_t>(frag >> 8);
    f[7] = static_cast<std::uint8_t>(frag);
    // The checksum covers its own field, which must be zero while summing.
    f[10] = f[11] = 0;
    std::uint32_t acc = 0;
    for (std::size_t i = 0; i < ihl; i += 2) acc += static_cast<std::uint32_t>((f[i] << 8) | f[i + 1]);
    while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
    f[10] = static_cast<std::uint8_t>(~acc >> 8);
    f[11] = static_cast<std::uint8_t>(~acc);
    out.push_back(std::move(f));
  }
  return out;
}

// IPv6 pieces behind a fragment header.
inline std::vector<Bytes> Fragment6(const Bytes& p, std::size_t piece, std::uint32_t id) {
  std::vector<Bytes> out;
  for (std::size_t off = 0; off + 40 < p.size(); off += piece) {
    const std::size_t n = std::min(piece, p.size() - 40 - off);
    Bytes f(p.begin(), p.begin() + 40);
    const bool more = 40 + off + n < p.size();
    // The offset field sits above three low bits, so a byte offset divisible by 8 already has the
    // right form: 1200 with more to come gives 0x04b1.
    const std::uint16_t frag = static_cast<std::uint16_t>(off | (more ? 1 : 0));
    Bytes h = {p[6], 0, static_cast<std::uint8_t>(frag >> 8), static_cast<std::uint8_t>(frag),
               static_cast<std::uint8_t>(id >> 24), static_cast<std::uint8_t>(id >> 16),
               static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
    f.insert(f.end(), h.begin(), h.end());
    f.insert(f.end(), p.begin() + static_cast<std::ptrdiff_t>(40 + off),
             p.begin() + static_cast<std::ptrdiff_t>(40 + off + n));
    // 44 announces the fragment header, whose first byte has taken over the original next-header
    // value.
    f[6] = 44;
    // The length leaves out the fixed 40 bytes but includes the 8-byte fragment header: 1208 for a
    // piece of 1200.
    f[4] = static_cast<std::uint8_t>((f.size() - 40) >> 8);
    f[5] = static_cast<std::uint8_t>(f.size() - 40);
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace ostrel::proxycore::tun::testing

#endif  // OSTREL_INTERNAL_PROXYCORE_TUN_FRAG_TEST_H_
