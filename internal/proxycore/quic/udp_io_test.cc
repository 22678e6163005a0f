/*
 * Sends runs of patterned packets through a SendBatch over loopback and checks that the receiver
 * gets the same packets back. PacketOf builds a packet from its index, so the expected bytes can
 * be made again after the receive instead of being kept. Drain undoes any coalescing by cutting
 * each read at the reported segment size.
 */
#include "internal/proxycore/quic/udp_io.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/proxycore/adapter/async.h"

namespace ostrel::proxycore::quic {
namespace {

using udp = asio::ip::udp;

// Packet `i` of a run: its size in bytes, filled with a pattern of its own.
std::vector<std::uint8_t> PacketOf(std::size_t i, std::size_t size) {
  std::vector<std::uint8_t> p(size);
  // Neighbouring packets differ by 31 at every offset, so a swap or a shifted boundary shows up.
  // The byte wraps at 256, and indexes below 256 still give distinct patterns.
  for (std::size_t k = 0; k < size; ++k) p[k] = static_cast<std::uint8_t>(i * 31 + k);
  return p;
}

// Everything queued on `sock` within a short wait, split into packets.
std::vector<std::vector<std::uint8_t>> Drain(udp::socket& sock, std::size_t want) {
  std::vector<std::vector<std::uint8_t>> got;
  std::vector<std::uint8_t> buf(kMaxCoalesced);
  while (got.size() < want) {
    pollfd pfd{sock.native_handle(), POLLIN, 0};
    // A lost packet ends the loop after two seconds without data, and the caller sees a short
    // count instead of a hang.
    if (poll(&pfd, 1, 2000) <= 0) break;
    udp::endpoint from;
    socklen_t len = static_cast<socklen_t>(from.capacity());
    std::size_t segment = 0;
    long n = ReceiveCoalesced(sock.native_handle(), buf.data(), buf.size(), from.data(), len, segment);
    if (n < 0) continue;
    from.resize(len);
    EXPECT_EQ(from.address().to_string(), "127.0.0.1");
    // For the sizes 1452, 1452, 1452, 77 read as one run, n is 4433 and the cuts fall at 1452,
    // 2904 and 4356, leaving 77 bytes for the last packet.
    for (std::size_t off = 0; off < static_cast<std::size_t>(n); off += segment) {
      std::size_t end = std::min(off + segment, static_cast<std::size_t>(n));
      got.emplace_back(buf.begin() + static_cast<std::ptrdiff_t>(off), buf.begin() + static_cast<std::ptrdiff_t>(end));
    }
  }
  return got;
}

// Runs of packets through one SendBatch (sent at the end, as a flush
// does) arrive whole, in order and with their own sizes, whether the
// receiver coalesces or not.
TEST(UdpBatch, PacketsArriveWholeAndInOrder) {
  // The last two cases reach different limits of a batch: 44 packets of 1452 bytes fit in
  // kMaxBatch, so 100 go as 44, 44 and 12, while 150 small ones go as 64, 64 and 22.
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
  } cases[] = {
      {"one packet", {1200}},
      {"equal sizes", std::vector<std::size_t>(20, 1452)},
      {"short last", {1452, 1452, 1452, 77}},
      {"short in the middle ends a batch", {1452, 1452, 300, 1452, 1452}},
      {"larger one starts a batch", {600, 600, 1452, 1452}},
      {"more than a buffer holds", std::vector<std::size_t>(100, 1452)},
      {"more than the segment limit", std::vector<std::size_t>(150, 200)},
  };
  asio::io_context io;
  for (bool gro : {true, false}) {
    for (const auto& c : cases) {
      udp::socket rx(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      udp::socket tx(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      // Nothing reads until the whole run is sent, so the socket has to hold all of it, up to
      // 145200 payload bytes.
      rx.set_option(asio::socket_base::receive_buffer_size(4 << 20));
      if (gro) EnableGro(rx.native_handle());
      udp::endpoint to = rx.local_endpoint();
      auto batch = std::make_unique<SendBatch>();
      for (std::size_t i = 0; i < c.sizes.size(); ++i) {
        auto p = PacketOf(i, c.sizes[i]);
        batch->Add(tx.native_handle(), to.data(), static_cast<socklen_t>(to.size()), p.data(), p.size());
      }
      batch->Send(tx.native_handle(), to.data(), static_cast<socklen_t>(to.size()));
      auto got = Drain(rx, c.sizes.size());
      std::string name = std::string(c.name) + (gro ? " (coalesced)" : "");
      ASSERT_EQ(got.size(), c.sizes.size()) << name;
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_TRUE(got[i] == PacketOf(i, c.sizes[i])) << name << ": packet " << i << " of " << got[i].size();
      }
    }
  }
}

}  // namespace
}  // namespace ostrel::proxycore::quic
