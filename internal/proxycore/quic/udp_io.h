#ifndef OSTREL_INTERNAL_PROXYCORE_QUIC_UDP_IO_H_
#define OSTREL_INTERNAL_PROXYCORE_QUIC_UDP_IO_H_

// Batched UDP for the QUIC connections. The packets of one flush leave in
// one sendmsg with UDP_SEGMENT (the kernel cuts them apart), and a socket
// with UDP_GRO on receives runs of same-sized packets as one buffer that
// ReceiveCoalesced hands back with the segment size. Where the kernel or
// the device refuses segmentation, packets go one by one.

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace ostrel::proxycore::quic {

// The largest run of packets a coalesced receive may return.
inline constexpr std::size_t kMaxCoalesced = 65535;
// What one segmented send may carry: the UDP payload limit over IPv4,
// with room to spare.
inline constexpr std::size_t kMaxBatch = 65000;

// Turns on coalesced receives; false where the kernel has none.
inline bool EnableGro(int fd) {
  int one = 1;
  return setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
}

// Reads one datagram, or one run of coalesced ones, without blocking.
// Returns its size (-1 with errno set on failure) and sets `segment` to the
// size of each packet in it (the last may be shorter).
// `from` holds `from_len` bytes; on return `from_len` is the sender's size.
inline long ReceiveCoalesced(int fd, std::uint8_t* buf, std::size_t cap, sockaddr* from, socklen_t& from_len,
                             std::size_t& segment) {
  iovec iov{buf, cap};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_name = from;
  msg.msg_namelen = from_len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  long n = recvmsg(fd, &msg, MSG_DONTWAIT);
  if (n < 0) return n;
  from_len = msg.msg_namelen;
  segment = static_cast<std::size_t>(n);
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(c), sizeof size);
      if (size > 0) segment = static_cast<std::size_t>(size);
    }
  }
  return n;
}

// Packets for one destination, sent together. Every packet but the last
// of a batch has the size of the first; a different one starts a new batch.
class SendBatch {
 public:
  // Adds a packet; sends the batch first when the packet cannot join it.
  void Add(int fd, const sockaddr* to, socklen_t to_len, const std::uint8_t* p, std::size_t n) {
    if (n == 0 || n > kMaxBatch) return;
    if (count_ > 0 && (n > segment_ || used_ + n > kMaxBatch || count_ >= kMaxSegments)) Send(fd, to, to_len);
    if (count_ == 0) segment_ = n;
    std::memcpy(buf_ + used_, p, n);
    used_ += n;
    ++count_;
    // A short packet ends the batch.
    if (n < segment_ || !gso_) Send(fd, to, to_len);
  }

  // Sends what is queued. A full socket buffer drops it: QUIC's loss
  // recovery resends.
  void Send(int fd, const sockaddr* to, socklen_t to_len) {
    if (count_ == 0) return;
    if (count_ == 1 || !gso_ || !SendSegmented(fd, to, to_len)) {
      for (std::size_t off = 0; off < used_; off += segment_) {
        std::size_t len = used_ - off < segment_ ? used_ - off : segment_;
        (void)sendto(fd, buf_ + off, len, MSG_DONTWAIT, to, to_len);
      }
    }
    Clear();
  }

  // Drops what is queued.
  void Clear() {
    used_ = 0;
    count_ = 0;
  }

 private:
  static constexpr int kMaxSegments = 64;

  // False (and no segmentation from now on) when the kernel refuses it.
  bool SendSegmented(int fd, const sockaddr* to, socklen_t to_len) {
    iovec iov{buf_, used_};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(to);
    msg.msg_namelen = to_len;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    auto seg = static_cast<std::uint16_t>(segment_);
    std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
    if (sendmsg(fd, &msg, MSG_DONTWAIT) >= 0) return true;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == ECONNREFUSED) return true;
    gso_ = false;
    return false;
  }

  std::uint8_t buf_[kMaxBatch];
  std::size_t used_ = 0, segment_ = 0;
  int count_ = 0;
  bool gso_ = true;
};

}  // namespace ostrel::proxycore::quic

#endif  // OSTREL_INTERNAL_PROXYCORE_QUIC_UDP_IO_H_
