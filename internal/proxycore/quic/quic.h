#ifndef OSTREL_INTERNAL_PROXYCORE_QUIC_QUIC_H_
#define OSTREL_INTERNAL_PROXYCORE_QUIC_QUIC_H_

// QUIC connections on ngtcp2 with TLS 1.3 from GnuTLS, driven by one
// executor: a UDP socket, a timer set from ngtcp2's expiry, bidirectional
// streams as adapter::Stream (flow control, half-close) and RFC 9221
// datagrams.
//
// Threading: a Connection and its streams belong to the executor they were
// made on; every call must be made there. Waits inside stream reads and
// writes end with operation_aborted when the caller's coroutine is
// cancelled (WithTimeout).
//
// Applications that drive streams themselves (HTTP/3 through nghttp3) attach
// an App: it gets the data of every stream that is not an adapter::Stream
// and supplies data for the streams it writes.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/failure/error.h"
#include "internal/proxycore/adapter/async.h"
#include "internal/proxycore/adapter/log.h"
#include "internal/proxycore/adapter/packet.h"
#include "internal/proxycore/adapter/stream.h"
#include "internal/proxycore/quic/signal.h"

namespace ostrel::proxycore::quic {

using Bytes = std::vector<std::uint8_t>;

enum class Congestion { kCubic, kBbr, kReno };

struct ClientOptions {
  std::string server_name;         // SNI and the name the certificate must carry
  std::vector<std::string> alpn;   // at least one
  bool insecure = false;           // no certificate verification
  std::string ca_file;             // PEM trust anchors; "" (and no ca_pem) = the system store
  std::string ca_pem;              // the same as text
  std::chrono::milliseconds handshake_timeout{10000};
  std::chrono::milliseconds idle_timeout{30000};
  std::chrono::milliseconds keep_alive{10000};  // 0 = none
  std::uint64_t stream_window = 8u << 20;
  std::uint64_t connection_window = 20u << 20;
  std::uint64_t max_datagram_frame = 1200;      // 0 = no datagrams
  Congestion congestion = Congestion::kCubic;
  // Keep the server's session ticket and, on the next dial, resume with it
  // and send early data (0-RTT): Dial then returns before the handshake has
  // completed. When the server rejects the early data, the streams opened
  // meanwhile are sent again on new stream ids (not those of an App).
  bool zero_rtt = false;
};

struct ServerOptions {
  std::string cert_file, key_file;
  std::vector<std::string> alpn;
  std::chrono::milliseconds idle_timeout{30000};
  std::uint64_t stream_window = 8u << 20;
  std::uint64_t connection_window = 20u << 20;
  std::uint64_t max_datagram_frame = 1200;
  bool zero_rtt = false;  // issue session tickets and accept early data
};

// Wraps every UDP datagram on the way out and unwraps it on the way in
// (obfuscation). Open returns false to drop a datagram.
class PacketFilter {
 public:
  virtual ~PacketFilter() = default;
  // Turns `pkt` (a QUIC packet) into what goes on the wire.
  virtual void Seal(Bytes& pkt) = 0;
  // Turns a received datagram back into a QUIC packet in place.
  virtual bool Open(Bytes& datagram) = 0;
};

// A piece of data to send (the layout of ngtcp2_vec and nghttp3_vec).
struct Vec {
  std::uint8_t* base;
  std::size_t len;
};

// Streams driven by an application protocol (see above).
class App {
 public:
  virtual ~App() = default;
  virtual void OnStreamData(std::int64_t id, std::span<const std::uint8_t> data, bool fin) = 0;
  virtual void OnStreamAcked(std::int64_t id, std::uint64_t n) = 0;
  virtual void OnStreamClose(std::int64_t id, std::uint64_t app_error) = 0;
  virtual void OnStreamReset(std::int64_t id) = 0;
  // Data to write: fills `vec` (up to `cap` entries) and sets `id` (-1:
  // nothing) and `fin`; returns the number of entries. The data stays
  // pending until Written, so a Pull may also just look.
  virtual int Pull(std::int64_t& id, bool& fin, Vec* vec, int cap) = 0;
  // `n` bytes of the pulled data of `id` went into a packet.
  virtual void Written(std::int64_t id, std::size_t n) = 0;
  // Flow control stopped `id`; Unblocked when credit came.
  virtual void Blocked(std::int64_t id) = 0;
  virtual void Unblocked(std::int64_t id) = 0;
  // The server turned the early data away: the stack forgot every stream
  // opened so far, the App's included.
  virtual void EarlyDataRejected() {}
  // Whether a stream the peer opened belongs to the App (else it becomes an
  // adapter::Stream for AcceptStream).
  virtual bool WantsStream(std::int64_t id) = 0;
};

class Connection;
struct ServerState;
struct Callbacks;
using ConnectionPtr = std::shared_ptr<Connection>;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects to `server` and completes the handshake within
  // options.handshake_timeout. Failures: "quic handshake with <addr>: timed
  // out" (code "timeout"), "... certificate error: <why>" (code "tls"),
  // "... connection closed ..." with the peer's code.
  // With `via` (a detour's packet connection) the packets go through it to
  // `server` instead of through a socket of the connection's own.
  static Awaitable<failure::Result<ConnectionPtr>> Dial(Executor ex, asio::ip::udp::endpoint server,
                                                        ClientOptions options,
                                                        std::shared_ptr<PacketFilter> filter = nullptr,
                                                        std::shared_ptr<adapter::PacketConn> via = nullptr);

  Executor GetExecutor() { return timer_.get_executor(); }
  // Connections of this process not yet freed, client and server (for
  // tests: a dial given up on leaves none behind).
  static std::size_t Live();

  // Whether new streams may be opened (handshake done or early data on,
  // not closing).
  bool Alive() const { return (handshake_done_ || early_) && !closed_; }
  bool HandshakeDone() const { return handshake_done_; }
  // Waits for the handshake (at once when it is done); fails with the
  // reason once the connection ended.
  Awaitable<failure::Status> WaitHandshake();
  // After the handshake: whether early data went (client) or came (server)
  // and was accepted.
  bool EarlyDataAccepted() const;
  // Why the connection ended (empty message while it is alive).
  const failure::Error& CloseError() const { return close_error_; }
  // Closes with an application error code (0x100 is a normal close).
  void Close(std::uint64_t app_error = 0, std::string_view reason = {});
  // Waits until the connection has ended.
  Awaitable<void> WaitClosed();

  // A new stream; waits for stream credit from the peer. A unidirectional
  // one only writes (reads see the end at once).
  Awaitable<failure::Result<adapter::StreamPtr>> OpenStream(bool bidi = true);
  // The next stream the peer opened, bidirectional or unidirectional (a
  // unidirectional one only reads); fails once the connection ended.
  Awaitable<failure::Result<adapter::StreamPtr>> AcceptStream();

  // Stream ids for an App; the App owns their data.
  failure::Result<std::int64_t> OpenAppStream(bool bidi);
  // On a server, the streams early data opened before that the App wants
  // go over to it.
  void SetApp(App* app);
  // Call after the App has new data to write.
  void ScheduleFlush();
  // Sends what a ScheduleFlush queued at once: for a caller about to wait
  // for the answer to it. Not from inside the App's callbacks.
  void FlushNow();
  // Consumed `n` bytes of an App stream (returns flow-control credit).
  void ExtendStream(std::int64_t id, std::size_t n);

  // TLS keying material export (RFC 5705 / RFC 8446 section 7.5).
  failure::Result<Bytes> ExportKeyingMaterial(std::span<const std::uint8_t> label,
                                              std::span<const std::uint8_t> context, std::size_t n) const;

  // Datagrams. The largest payload that fits one datagram now (0 when the
  // peer takes none).
  std::size_t MaxDatagramPayload() const;
  // Queues one datagram; false when it is larger than MaxDatagramPayload()
  // or the connection ended.
  bool SendDatagram(std::span<const std::uint8_t> data);
  // Called for every received datagram.
  void SetDatagramHandler(std::function<void(std::span<const std::uint8_t>)> handler) {
    datagram_handler_ = std::move(handler);
  }

  // Sends from a fresh local port from now on, still reading the old socket
  // until the next move (the peer sees an address change). `server` is the
  // new destination; the QUIC stack keeps its one path.
  failure::Status MoveSocket(asio::ip::udp::endpoint server);

  // Internals shared with the stream and server code.
  struct Impl;
  class QuicStream;

 private:
  friend struct Impl;
  friend struct Callbacks;
  friend struct ServerState;
  explicit Connection(Executor ex);

  void StartLoops();
  Awaitable<void> ReadLoop(std::shared_ptr<asio::ip::udp::socket> sock);
  Awaitable<void> ViaReadLoop();
  Awaitable<void> ViaWriteLoop();
  void AfterPackets(int packets);
  void FlushAfterPackets(int packets);
  // Resumes the readers of woken_ on this thread.
  void WakeReaders();
  void Credited(std::size_t n);
  bool OnlyAcksDue();
  Awaitable<void> TimerLoop();
  void OnPacket(Bytes& pkt, const asio::ip::udp::endpoint& from);
  // `again`: an expiry the packets sent leave already passed is handled
  // here, and what it brings sent, rather than by a turn of the timer.
  void Flush(bool again = true);
  // The stack's expiry, handled; false once the connection failed on it.
  bool HandleExpiry();
  void ArmTimer();
  void ArmTimer(asio::steady_timer::time_point at);
  // When the stack next wants its timer (max: never).
  asio::steady_timer::time_point Expiry() const;
  void Fail(failure::Error e);
  void SendPacket(const std::uint8_t* data, std::size_t n);
  void WakeAll();
  void Retire();
  void ResendEarlyStreams();

  std::unique_ptr<Impl> impl_;
  std::shared_ptr<asio::ip::udp::socket> socket_, old_socket_;
  std::shared_ptr<adapter::PacketConn> via_;
  std::deque<Bytes> via_out_;
  bool via_writing_ = false;
  asio::ip::udp::endpoint remote_;
  asio::steady_timer timer_;
  Signal closed_signal_, accept_signal_, credit_signal_;
  std::vector<std::int64_t> woken_;  // streams whose readers the packets being read woke
  std::shared_ptr<PacketFilter> filter_;
  App* app_ = nullptr;
  std::function<void(std::span<const std::uint8_t>)> datagram_handler_;
  bool handshake_done_ = false, closed_ = false, flush_posted_ = false, server_ = false, ping_after_move_ = false;
  bool early_ = false;  // resumed: streams may go out in early data
  asio::steady_timer::time_point ack_hold_{};  // a lone acknowledgement waits until then
  std::size_t held_credit_ = 0;                 // window handed back meanwhile
  bool ack_owed_ = false;         // the held acknowledgement has not gone with a packet yet
  bool hold_arm_posted_ = false;  // its timer is set after the readers' turns
  std::uint64_t keep_alive_ = 0;  // ngtcp2 duration
  failure::Error close_error_;
  std::deque<adapter::StreamPtr> accepted_;
  std::deque<Bytes> datagrams_out_;
};

// A QUIC server on one UDP socket for tests and peers: every client
// connection it accepts goes to `on_connection` on the socket's executor.
class Server {
 public:
  static failure::Result<std::unique_ptr<Server>> Listen(Executor ex, asio::ip::udp::endpoint at,
                                                         ServerOptions options,
                                                         std::function<void(ConnectionPtr)> on_connection,
                                                         std::shared_ptr<PacketFilter> filter = nullptr);
  ~Server();
  std::uint16_t port() const;
  void Close();


 private:
  Server() = default;
  std::shared_ptr<ServerState> state_;
};

// Waits for `conn` to end and logs once why, unless `ours()` says we closed
// it. An idle timeout is routine (debug): the next dial makes a new one.
Awaitable<void> LogWhenClosed(ConnectionPtr conn, adapter::Logger log, std::function<bool()> ours);

}  // namespace ostrel::proxycore::quic

#endif  // OSTREL_INTERNAL_PROXYCORE_QUIC_QUIC_H_
