#ifndef OSTREL_INTERNAL_PROXYCORE_WIRE_XUDP_H_
#define OSTREL_INTERNAL_PROXYCORE_WIRE_XUDP_H_

// UDP in multiplexing frames ("packet_encoding" "xudp" of vmess and vless):
// the stream carries frames of
//   [metadata length (2)][session id (2) | status (1) | option (1) | ...]
//   [data length (2)][data]       (when option has the data bit)
// The first frame opens the session (status "new", network UDP, the
// destination as port then address, an 8-byte global id), later ones keep
// it and name each packet's destination. Every datagram is one frame.

#include "internal/proxycore/adapter/packet.h"
#include "internal/proxycore/adapter/stream.h"

namespace ostrel::proxycore::wire {

// The destination a stream for XUDP is opened to.
inline constexpr std::string_view kMuxAddress = "v1.mux.cool";

adapter::PacketConnPtr NewXudpPacketConn(adapter::StreamPtr stream, adapter::Destination dest);

// A packet connection for protocols that carry one datagram per read and
// write of `stream` toward the fixed destination `dest` (VMess UDP).
adapter::PacketConnPtr NewStreamPacketConn(adapter::StreamPtr stream, adapter::Destination dest);

}  // namespace ostrel::proxycore::wire

#endif  // OSTREL_INTERNAL_PROXYCORE_WIRE_XUDP_H_
