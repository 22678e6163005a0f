#include "internal/proxycore/quic/quic.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "internal/failure/try.h"
#include "internal/proxycore/adapter/errors.h"
#include "internal/proxycore/quic/udp_io.h"
#include "internal/strfmt/format.h"

namespace ostrel::proxycore::quic {

namespace {

using udp = asio::ip::udp;

static_assert(sizeof(Vec) == sizeof(ngtcp2_vec) && offsetof(Vec, len) == offsetof(ngtcp2_vec, len));

constexpr std::size_t kScidLen = 18;
constexpr std::size_t kMaxPacket = 1452;
// Unacknowledged bytes a stream may hold before WriteAll waits.
constexpr std::uint64_t kSendBuffer = 2u << 20;
// How long an acknowledgement of a lone packet may wait for other data to
// go with; well within the delay the transport parameters allow (25 ms).
constexpr auto kLoneAckHold = std::chrono::milliseconds(1);
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:%DISABLE_TLS13_COMPAT_MODE";

ngtcp2_tstamp Now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

ngtcp2_duration Nanos(std::chrono::milliseconds d) { return static_cast<ngtcp2_duration>(d.count()) * 1000000u; }

// Settings and transport parameters both ends share; the caller adds what is
// its own (handshake timeout and congestion on the client, original_dcid on
// the server).
template <typename O>
void InitLimits(const O& o, std::uint64_t streams_bidi, ngtcp2_settings& settings, ngtcp2_transport_params& params) {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = Now();
  // An acknowledgement owed goes with the next packet we write (an answer,
  // say) rather than after the stack's own short delay in a packet of its
  // own; when nothing is written, the lone-packet hold decides.
  settings.ack_thresh = 1;
  settings.max_window = o.connection_window;
  settings.max_stream_window = o.stream_window;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = streams_bidi;
  params.initial_max_streams_uni = 16;
  params.initial_max_stream_data_bidi_local = o.stream_window;
  params.initial_max_stream_data_bidi_remote = o.stream_window;
  params.initial_max_stream_data_uni = o.stream_window;
  params.initial_max_data = o.connection_window;
  params.max_idle_timeout = Nanos(o.idle_timeout);
  params.max_datagram_frame_size = o.max_datagram_frame;
}

void Random(std::uint8_t* dest, std::size_t n) { gnutls_rnd(GNUTLS_RND_RANDOM, dest, n); }

void RandCb(std::uint8_t* dest, std::size_t n, const ngtcp2_rand_ctx*) { Random(dest, n); }

// Whether the caller cancelled the coroutine (a deadline around it), from
// `co_await asio::this_coro::cancellation_state`. Not a coroutine itself:
// once cancelled, awaiting one throws instead of running it.
bool Cancelled(const asio::cancellation_state& cs) { return cs.cancelled() != asio::cancellation_type::none; }

std::string Hex(std::uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

failure::Error Closed(std::string message) { return adapter::CodedError(adapter::kErrClosed, std::move(message)); }

// One read from `sock` (a datagram or a coalesced run of them): each packet
// goes to `on_packet(pkt)` with the sender in `from`. Returns the packets
// read, or -1 once nothing is queued.
template <class OnPacket>
int ReadPackets(udp::socket& sock, Bytes& buf, Bytes& pkt, udp::endpoint& from, OnPacket on_packet) {
  socklen_t len = static_cast<socklen_t>(from.capacity());
  std::size_t segment = 0;
  long n = ReceiveCoalesced(sock.native_handle(), buf.data(), buf.size(), from.data(), len, segment);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : 0;  // else an ICMP error, now read
  from.resize(len);
  if (segment == 0) segment = static_cast<std::size_t>(n);
  int packets = 0;
  for (std::size_t off = 0; off < static_cast<std::size_t>(n); off += segment) {
    pkt.assign(buf.begin() + static_cast<std::ptrdiff_t>(off),
               buf.begin() + static_cast<std::ptrdiff_t>(std::min(off + segment, static_cast<std::size_t>(n))));
    on_packet(pkt);
    ++packets;
  }
  return packets;
}

// Large socket buffers and coalesced receives for a QUIC socket.
void TuneSocket(udp::socket& sock) {
  ErrorCode ec;
  sock.set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
  sock.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
  EnableGro(sock.native_handle());
}

ErrorCode ResetCode() { return asio::error::connection_reset; }

// What a client connection reads its socket into. Filled and emptied
// between two waits, so one per thread serves every connection; taken anew
// after each wait (a coroutine may resume on another thread).
[[gnu::noinline]] Bytes& ReadBuffer() {
  thread_local Bytes buf(kMaxCoalesced);
  return buf;
}

}  // namespace

namespace {

// What a client keeps of a server to resume with it: the TLS session data
// (with the ticket) and the transport parameters early data must respect.
struct Resumption {
  Bytes session;
  ngtcp2_transport_params params;
};

// The latest resumption per server; each is used once (every connection
// brings a ticket of its own).
class ResumptionStore {
 public:
  void Put(const std::string& key, Resumption r) {
    std::lock_guard lock(mu_);
    if (entries_.size() >= 256 && !entries_.count(key)) entries_.erase(entries_.begin());
    entries_[key] = std::move(r);
  }
  std::optional<Resumption> Take(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    Resumption r = std::move(it->second);
    entries_.erase(it);
    return r;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Resumption> entries_;
};

ResumptionStore& Resumptions() {
  static auto* store = new ResumptionStore;
  return *store;
}

using Credentials = std::shared_ptr<gnutls_certificate_credentials_st>;

enum class TrustFailure { kNone, kSetup, kFile, kPem };

// Client credentials shared by every connection dialled with the same
// trust anchors while any of them lives. The system store alone is some
// 150 certificates, which each of a group test's thousands of dials would
// otherwise parse and hold. GnuTLS lets sessions share credentials that
// are no longer changed.
Credentials ClientCredentials(const ClientOptions& o, TrustFailure& failure) {
  std::string key;
  if (o.insecure && o.ca_file.empty() && o.ca_pem.empty()) {
    key = "none";
  } else if (!o.ca_file.empty()) {
    // A file that changes makes new credentials; holders keep the old.
    struct stat st {};
    if (::stat(o.ca_file.c_str(), &st) != 0) {
      failure = TrustFailure::kFile;
      return nullptr;
    }
    key = strfmt::Sprintf("file\n%s\n%d.%d\n%d", o.ca_file, static_cast<long long>(st.st_mtim.tv_sec),
                          static_cast<long long>(st.st_mtim.tv_nsec), static_cast<long long>(st.st_size));
  } else if (!o.ca_pem.empty()) {
    key = "pem\n" + o.ca_pem;
  } else {
    key = "system";
  }
  static std::mutex mu;
  static auto* shared = new std::map<std::string, std::weak_ptr<gnutls_certificate_credentials_st>>;
  std::lock_guard lock(mu);
  if (auto it = shared->find(key); it != shared->end()) {
    if (auto c = it->second.lock()) return c;
  }
  gnutls_certificate_credentials_t raw = nullptr;
  if (gnutls_certificate_allocate_credentials(&raw) != 0) {
    failure = TrustFailure::kSetup;
    return nullptr;
  }
  Credentials cred(raw, gnutls_certificate_free_credentials);
  if (!o.ca_file.empty()) {
    if (gnutls_certificate_set_x509_trust_file(raw, o.ca_file.c_str(), GNUTLS_X509_FMT_PEM) <= 0) {
      failure = TrustFailure::kFile;
      return nullptr;
    }
  } else if (!o.ca_pem.empty()) {
    std::string pem = o.ca_pem;
    gnutls_datum_t d{reinterpret_cast<unsigned char*>(pem.data()), static_cast<unsigned>(pem.size())};
    if (gnutls_certificate_set_x509_trust_mem(raw, &d, GNUTLS_X509_FMT_PEM) <= 0) {
      failure = TrustFailure::kPem;
      return nullptr;
    }
  } else if (!o.insecure) {
    gnutls_certificate_set_x509_system_trust(raw);
  }
  // Drop the entries whose credentials are gone, so the map stays small.
  std::erase_if(*shared, [](const auto& e) { return e.second.expired(); });
  (*shared)[key] = cred;
  return cred;
}

// The parameters early data may rely on (the rest is the peer's to change).
ngtcp2_transport_params EarlyParams(const ngtcp2_transport_params& p) {
  ngtcp2_transport_params e;
  ngtcp2_transport_params_default(&e);
  e.initial_max_stream_data_bidi_local = p.initial_max_stream_data_bidi_local;
  e.initial_max_stream_data_bidi_remote = p.initial_max_stream_data_bidi_remote;
  e.initial_max_stream_data_uni = p.initial_max_stream_data_uni;
  e.initial_max_data = p.initial_max_data;
  e.initial_max_streams_bidi = p.initial_max_streams_bidi;
  e.initial_max_streams_uni = p.initial_max_streams_uni;
  e.active_connection_id_limit = p.active_connection_id_limit;
  e.max_datagram_frame_size = p.max_datagram_frame_size;
  e.max_idle_timeout = p.max_idle_timeout;
  e.max_udp_payload_size = p.max_udp_payload_size;
  return e;
}

}  // namespace

// The streams of one kind the peer may open, handed back as its streams
// close: in one MAX_STREAMS per half of the initial limit while more than
// a quarter of it is left, and at once when less is (long-lived streams
// hold the rest).
class StreamCredit {
 public:
  void Init(std::uint64_t limit) {
    limit_ = limit;
    batch_ = std::max<std::uint64_t>(1, limit / 2);
  }
  // The peer opened stream number `n` (the stream id without its type bits).
  void Opened(std::uint64_t n) { opened_ = std::max(opened_, n + 1); }
  // A peer's stream closed; returns how many streams to grant now.
  std::uint64_t Closed() {
    ++owed_;
    if (owed_ < batch_ && limit_ - std::min(limit_, opened_) > batch_ / 2) return 0;
    const std::uint64_t n = owed_;
    owed_ = 0;
    limit_ += n;
    return n;
  }

 private:
  std::uint64_t limit_ = 0, opened_ = 0, owed_ = 0, batch_ = 1;
};

struct Connection::Impl {
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  std::shared_ptr<gnutls_certificate_credentials_st> cred;  // outlives the session
  ngtcp2_crypto_conn_ref ref{};
  ngtcp2_path_storage path{};  // the path the stack knows
  std::unordered_map<std::int64_t, std::shared_ptr<QuicStream>> streams;
  std::unordered_set<std::int64_t> seen_remote;
  StreamCredit bidi_credit, uni_credit;  // for the peer's streams
  std::deque<std::int64_t> ready;         // streams that may have data to send
  std::unordered_set<std::int64_t> blocked, app_blocked;
  std::function<void(const ngtcp2_cid&)> on_cid;  // servers route by connection id
  std::function<void()> on_handshake;              // servers hand the connection over
  std::string peer;                         // for messages
  std::string verify_name;                  // GnuTLS keeps a pointer to it
  std::string resume_key;                   // where tickets go; "" = none kept
  bool early_rejected = false;              // early data to send again
  std::unique_ptr<asio::steady_timer> handshake_timer;

  // What the peer may open, from our transport parameters.
  void InitCredit(const ngtcp2_transport_params& params) {
    bidi_credit.Init(params.initial_max_streams_bidi);
    uni_credit.Init(params.initial_max_streams_uni);
  }

  // The packets of the current flush. One per thread: a flush never
  // waits, so no two connections fill it at once, and a connection holds
  // no 64 KiB of its own. On the heap, made by a thread's first flush:
  // static thread storage is zeroed in every thread of the process.
  static SendBatch& Batch() {
    thread_local auto batch = std::make_unique<SendBatch>();
    return *batch;
  }

  // Queues a packet of `c` for SendQueued.
  static void Queue(Connection& c, const std::uint8_t* data, std::size_t n) {
    if (c.via_) {
      // Bounded like a socket buffer: loss recovery resends what is dropped.
      if (c.via_out_.size() >= 256) return;
      c.via_out_.emplace_back(data, data + n);
      if (c.filter_) c.filter_->Seal(c.via_out_.back());
      return;
    }
    if (c.filter_) {
      Bytes b(data, data + n);
      c.filter_->Seal(b);
      Batch().Add(c.socket_->native_handle(), c.remote_.data(), static_cast<socklen_t>(c.remote_.size()),
                         b.data(), b.size());
      return;
    }
    Batch().Add(c.socket_->native_handle(), c.remote_.data(), static_cast<socklen_t>(c.remote_.size()), data,
                       n);
  }
  static void SendQueued(Connection& c) {
    if (c.via_) {
      if (!c.via_writing_ && !c.via_out_.empty()) {
        c.via_writing_ = true;
        asio::co_spawn(c.GetExecutor(), c.ViaWriteLoop(), asio::detached);
      }
      return;
    }
    Batch().Send(c.socket_->native_handle(), c.remote_.data(), static_cast<socklen_t>(c.remote_.size()));
  }

  ~Impl() {
    if (conn) ngtcp2_conn_del(conn);
    if (session) gnutls_deinit(session);
  }
};

// One bidirectional stream as adapter::Stream.
// The state of one bidirectional stream; the connection holds it while
// the stack knows the stream, the application through a StreamHandle.
class Connection::QuicStream {
 public:
  QuicStream(Connection* c, std::int64_t id)
      : c_(c), id_(id), read_signal_(c->GetExecutor()), write_signal_(c->GetExecutor()) {}

  static std::shared_ptr<QuicStream> Make(Connection* c, std::int64_t id) {
    auto s = std::make_shared<QuicStream>(c, id);
    if (!ngtcp2_is_bidi_stream(id)) {
      // One direction only: the other is over from the start.
      bool local = c->impl_->conn && ngtcp2_conn_is_local_stream(c->impl_->conn, id);
      if (local) {
        s->rx_fin_ = true;
      } else {
        s->fin_wanted_ = s->fin_sent_ = true;
      }
    }
    c->impl_->streams[id] = s;
    if (c->impl_->conn) ngtcp2_conn_set_stream_user_data(c->impl_->conn, id, s.get());
    return s;
  }

  Awaitable<adapter::IoResult> ReadSome(asio::mutable_buffer buf) {
    for (;;) {
      if (closed_) co_return adapter::IoResult{asio::error::operation_aborted};
      if (rx_pos_ < rx_.size()) {
        std::size_t n = std::min(buf.size(), rx_.size() - rx_pos_);
        std::memcpy(buf.data(), rx_.data() + rx_pos_, n);
        rx_pos_ += n;
        if (rx_pos_ == rx_.size()) {
          rx_.clear();
          rx_pos_ = 0;
        }
        Credit(n);
        co_return adapter::IoResult{{}, n};
      }
      if (rx_fin_) co_return adapter::IoResult{asio::error::eof};
      if (error_) co_return adapter::IoResult{error_};
      // What was written goes out before the reader waits, not a turn later.
      c_->FlushNow();
      if (closed_ || error_ || rx_pos_ < rx_.size() || rx_fin_) continue;
      co_await read_signal_.Wait();
      if (Cancelled(co_await asio::this_coro::cancellation_state)) {
        co_return adapter::IoResult{asio::error::operation_aborted};
      }
    }
  }

  Awaitable<ErrorCode> WriteAll(asio::const_buffer data) {
    if (closed_) co_return asio::error::operation_aborted;
    if (error_) co_return error_;
    if (fin_wanted_) co_return asio::error::shut_down;
    if (data.size() == 0) co_return ErrorCode{};
    const auto* p = static_cast<const std::uint8_t*>(data.data());
    chunks_.emplace_back(p, p + data.size());
    end_ += data.size();
    MarkReady();
    while (!closed_ && !error_ && end_ - acked_ > kSendBuffer) {
      co_await write_signal_.Wait();
      if (Cancelled(co_await asio::this_coro::cancellation_state)) co_return asio::error::operation_aborted;
    }
    if (closed_) co_return asio::error::operation_aborted;
    co_return error_;
  }

  void ShutdownWrite() {
    if (fin_wanted_ || closed_) return;
    fin_wanted_ = true;
    MarkReady();
  }

  // The application let go. After a clean half-close the data still queued
  // goes out (the stack drops the stream once it is acknowledged); otherwise
  // the stream is reset.
  void Release() {
    if (closed_) return;
    closed_ = true;
    read_signal_.Notify();
    write_signal_.Notify();
    if (detached_) return;
    if (fin_wanted_ && !error_ && !c_->closed_) {
      Credit(rx_.size() - rx_pos_);
      rx_.clear();
      rx_pos_ = 0;
      if (!rx_fin_) {
        ngtcp2_conn_shutdown_stream_read(c_->impl_->conn, id_, 0);
        c_->ack_hold_ = {};
      }
      c_->ScheduleFlush();
      return;
    }
    Detach(true);
  }

  // --- called by the connection ---
  void OnData(const std::uint8_t* data, std::size_t n, bool fin) {
    if (fin) rx_fin_ = true;
    if (closed_) {
      Credit(n);
      return;
    }
    rx_.insert(rx_.end(), data, data + n);
    // Resumed once the packets are read (WakeReaders), not a turn later.
    if (read_signal_.Waiting()) c_->woken_.push_back(id_);
  }
  void WakeReader() { read_signal_.NotifyNow(); }
  void OnAcked(std::uint64_t n) {
    acked_ += n;
    while (!chunks_.empty() && base_ + chunks_.front().size() <= acked_) {
      base_ += chunks_.front().size();
      chunks_.pop_front();
      if (send_idx_ > 0) --send_idx_;
    }
    write_signal_.Notify();
  }
  // The stream ended in the stack (closed, reset, or the connection ended).
  void OnGone(ErrorCode ec) {
    if (!error_ && ec) error_ = ec;
    if ((!rx_fin_ || !fin_sent_) && !error_) error_ = ResetCode();
    read_signal_.Notify();
    write_signal_.Notify();
    Detach(false);
  }
  void OnReset() {
    error_ = ResetCode();
    read_signal_.Notify();
    write_signal_.Notify();
  }
  void OnStopSending() {
    if (!error_) error_ = asio::error::broken_pipe;
    write_signal_.Notify();
  }
  // The server rejected the early data the stream went out in: all of it
  // goes again on the new stream `id` (nothing of it can have been
  // acknowledged).
  void Restart(std::int64_t id) {
    id_ = id;
    sent_ = base_;
    send_idx_ = 0;
    fin_sent_ = false;
  }
  bool HasToSend() const { return !detached_ && ((sent_ < end_) || (fin_wanted_ && !fin_sent_)); }
  int Fill(ngtcp2_vec* vec, int cap, bool& fin) {
    int n = 0;
    std::uint64_t off = base_;
    for (std::size_t i = 0; i < send_idx_; ++i) off += chunks_[i].size();
    std::size_t in = static_cast<std::size_t>(sent_ - off);
    for (std::size_t i = send_idx_; i < chunks_.size() && n < cap; ++i) {
      vec[n].base = chunks_[i].data() + in;
      vec[n].len = chunks_[i].size() - in;
      in = 0;
      ++n;
    }
    fin = fin_wanted_ && n == static_cast<int>(chunks_.size() - send_idx_);
    return n;
  }
  void Advance(std::size_t n, bool fin) {
    sent_ += n;
    std::uint64_t off = base_;
    for (std::size_t i = 0; i < send_idx_; ++i) off += chunks_[i].size();
    while (send_idx_ < chunks_.size() && off + chunks_[send_idx_].size() <= sent_) {
      off += chunks_[send_idx_].size();
      ++send_idx_;
    }
    if (fin && sent_ == end_) fin_sent_ = true;
  }
  std::int64_t id() const { return id_; }

  // An App takes the stream over: what came so far goes to `data`, and the
  // stream lets go of the stack.
  void HandOver(Bytes& data, bool& fin) {
    data.assign(rx_.begin() + static_cast<std::ptrdiff_t>(rx_pos_), rx_.end());
    fin = rx_fin_;
    rx_.clear();
    rx_pos_ = 0;
    closed_ = true;
    Detach(false);
  }

 private:
  void Credit(std::size_t n) {
    if (n == 0 || detached_ || c_->closed_) return;
    ngtcp2_conn_extend_max_stream_offset(c_->impl_->conn, id_, n);
    ngtcp2_conn_extend_max_offset(c_->impl_->conn, n);
    c_->Credited(n);
    c_->ScheduleFlush();
  }
  void MarkReady() {
    if (detached_) return;
    c_->impl_->ready.push_back(id_);
    c_->ScheduleFlush();
  }
  void Detach(bool reset) {
    if (detached_) return;
    detached_ = true;
    auto& impl = *c_->impl_;
    if (impl.conn && !c_->closed_) {
      ngtcp2_conn_set_stream_user_data(impl.conn, id_, nullptr);
      if (reset) {
        ngtcp2_conn_shutdown_stream(impl.conn, id_, 0);
        c_->ack_hold_ = {};
        Credit(rx_.size() - rx_pos_);
        c_->ScheduleFlush();
      }
    }
    // Freed later: this may run inside the stream's own calls.
    auto it = impl.streams.find(id_);
    if (it != impl.streams.end()) {
      asio::post(c_->GetExecutor(), [keep = std::move(it->second)] {});
      impl.streams.erase(it);
    }
  }

  Connection* c_;
  std::int64_t id_;
  Signal read_signal_, write_signal_;
  Bytes rx_;
  std::size_t rx_pos_ = 0;
  bool rx_fin_ = false, fin_wanted_ = false, fin_sent_ = false, closed_ = false, detached_ = false;
  ErrorCode error_;
  std::deque<Bytes> chunks_;
  std::size_t send_idx_ = 0;  // first chunk with unsent bytes
  std::uint64_t base_ = 0, sent_ = 0, end_ = 0, acked_ = 0;
};

namespace {

// What the application holds: keeps the connection alive.
class StreamHandle final : public adapter::Stream {
 public:
  StreamHandle(ConnectionPtr c, std::shared_ptr<Connection::QuicStream> s) : c_(std::move(c)), s_(std::move(s)) {}
  ~StreamHandle() override { s_->Release(); }
  Executor GetExecutor() override { return c_->GetExecutor(); }
  Awaitable<adapter::IoResult> ReadSome(asio::mutable_buffer buf) override {
    auto s = s_;
    co_return co_await s->ReadSome(buf);
  }
  Awaitable<ErrorCode> WriteAll(asio::const_buffer data) override {
    auto s = s_;
    co_return co_await s->WriteAll(data);
  }
  void ShutdownWrite() override { s_->ShutdownWrite(); }
  void Close() override { s_->Release(); }
  Connection::QuicStream* stream() const { return s_.get(); }

 private:
  ConnectionPtr c_;
  std::shared_ptr<Connection::QuicStream> s_;
};

adapter::StreamPtr NewHandle(Connection& c, std::int64_t id) {
  return std::make_unique<StreamHandle>(c.shared_from_this(), Connection::QuicStream::Make(&c, id));
}

}  // namespace

namespace {

Connection::QuicStream* StreamOf(void* stream_user_data) {
  return static_cast<Connection::QuicStream*>(stream_user_data);
}

}  // namespace

// --- ngtcp2 callbacks ---

struct Callbacks {
  static Connection& C(void* user_data) { return *static_cast<Connection*>(user_data); }

  static int HandshakeCompleted(ngtcp2_conn*, void* ud) {
    auto& c = C(ud);
    c.handshake_done_ = true;
    c.ScheduleFlush();  // what completes the handshake on our side
    c.credit_signal_.Notify();
    if (auto f = std::move(c.impl_->on_handshake)) f();
    return 0;
  }
  static int RecvStreamData(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                            const std::uint8_t* data, std::size_t n, void* ud, void* sud) {
    auto& c = C(ud);
    bool fin = flags & NGTCP2_STREAM_DATA_FLAG_FIN;
    if (auto* s = StreamOf(sud)) {
      s->OnData(data, n, fin);
      return 0;
    }
    if (c.app_ && (ngtcp2_conn_is_local_stream(conn, id) ? c.impl_->streams.count(id) == 0 : c.app_->WantsStream(id))) {
      c.app_->OnStreamData(id, {data, n}, fin);
      return 0;
    }
    if (!ngtcp2_conn_is_local_stream(conn, id) && c.impl_->seen_remote.insert(id).second) {
      auto s = NewHandle(c, id);
      c.impl_->streams[id]->OnData(data, n, fin);
      c.accepted_.push_back(std::move(s));
      c.accept_signal_.Notify();
      return 0;
    }
    // A stream nobody reads any more: give the credit back.
    ngtcp2_conn_extend_max_stream_offset(conn, id, n);
    ngtcp2_conn_extend_max_offset(conn, n);
    return 0;
  }
  static int StreamOpen(ngtcp2_conn* conn, std::int64_t id, void* ud) {
    auto& c = C(ud);
    auto& credit = ngtcp2_is_bidi_stream(id) ? c.impl_->bidi_credit : c.impl_->uni_credit;
    credit.Opened(static_cast<std::uint64_t>(id) >> 2);
    if (c.app_ && c.app_->WantsStream(id)) return 0;
    if (!c.impl_->seen_remote.insert(id).second) return 0;
    (void)conn;
    c.accepted_.push_back(NewHandle(c, id));
    c.accept_signal_.Notify();
    return 0;
  }
  static int AckedStreamData(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t n, void* ud, void* sud) {
    auto& c = C(ud);
    if (auto* s = StreamOf(sud)) {
      s->OnAcked(n);
    } else if (c.app_) {
      c.app_->OnStreamAcked(id, n);
    }
    return 0;
  }
  static int StreamClose(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t app_error, void* ud,
                         void* sud) {
    auto& c = C(ud);
    // The peer may open more in their place.
    if (!ngtcp2_conn_is_local_stream(conn, id)) {
      if (ngtcp2_is_bidi_stream(id)) {
        if (auto n = c.impl_->bidi_credit.Closed()) ngtcp2_conn_extend_max_streams_bidi(conn, n);
      } else if (auto n = c.impl_->uni_credit.Closed()) {
        ngtcp2_conn_extend_max_streams_uni(conn, n);
      }
    }
    if (auto* s = StreamOf(sud)) {
      s->OnGone({});
    } else if (c.app_) {
      c.app_->OnStreamClose(id, (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) ? app_error : 0);
    }
    return 0;
  }
  static int StreamReset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* ud, void* sud) {
    auto& c = C(ud);
    if (auto* s = StreamOf(sud)) {
      s->OnReset();
    } else if (c.app_) {
      c.app_->OnStreamReset(id);
    }
    return 0;
  }
  static int StreamStopSending(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void* sud) {
    auto& c = C(ud);
    if (auto* s = StreamOf(sud)) {
      s->OnStopSending();
    } else if (c.app_) {
      c.app_->OnStreamReset(id);
    }
    return 0;
  }
  static int ExtendMaxStreams(ngtcp2_conn*, std::uint64_t, void* ud) {
    C(ud).credit_signal_.Notify();
    return 0;
  }
  static int ExtendMaxStreamData(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void* sud) {
    auto& c = C(ud);
    if (StreamOf(sud)) {
      c.impl_->blocked.erase(id);
      c.impl_->ready.push_back(id);
    } else if (c.app_ && c.impl_->app_blocked.erase(id)) {
      c.app_->Unblocked(id);
    }
    return 0;
  }
  static int RecvDatagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t n, void* ud) {
    auto& c = C(ud);
    if (c.datagram_handler_) c.datagram_handler_({data, n});
    return 0;
  }
  static int EarlyDataRejected(ngtcp2_conn*, void* ud) {
    C(ud).impl_->early_rejected = true;
    return 0;
  }
  static int NewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* ud) {
    Random(cid->data, len);
    cid->datalen = len;
    Random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    auto& c = C(ud);
    if (c.impl_->on_cid) c.impl_->on_cid(*cid);
    return 0;
  }

  static ngtcp2_callbacks Make(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
      cb.early_data_rejected = EarlyDataRejected;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = RandCb;
    cb.get_new_connection_id = NewConnectionId;
    cb.handshake_completed = HandshakeCompleted;
    cb.recv_stream_data = RecvStreamData;
    cb.stream_open = StreamOpen;
    cb.acked_stream_data_offset = AckedStreamData;
    cb.stream_close = StreamClose;
    cb.stream_reset = StreamReset;
    cb.stream_stop_sending = StreamStopSending;
    cb.extend_max_local_streams_bidi = ExtendMaxStreams;
    cb.extend_max_stream_data = ExtendMaxStreamData;
    cb.recv_datagram = RecvDatagram;
    return cb;
  }
};

namespace {

ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Connection::Impl*>(ref->user_data)->conn; }

failure::Status SetAlpn(gnutls_session_t session, const std::vector<std::string>& alpn) {
  std::vector<gnutls_datum_t> d;
  for (const auto& a : alpn) {
    d.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), static_cast<unsigned>(a.size())});
  }
  if (!d.empty() && gnutls_alpn_set_protocols(session, d.data(), static_cast<unsigned>(d.size()),
                                              GNUTLS_ALPN_MANDATORY) != 0) {
    return failure::Fail("quic: bad alpn list");
  }
  return {};
}

bool IsIp(const std::string& name) {
  ErrorCode ec;
  (void)asio::ip::make_address(name, ec);
  return !ec;
}

// Tickets are kept per server address, name, ALPN list and way of checking
// its certificate (a resumed session shows none), not per port: a server
// reached over hopping ports is one server.
std::string ResumeKey(const asio::ip::address& address, const std::string& name, const ClientOptions& o) {
  std::string key = strfmt::Sprintf("%s|%s|%d|%s|%d", address.to_string(), name, o.insecure ? 1 : 0, o.ca_file,
                                    std::hash<std::string>{}(o.ca_pem));
  for (const auto& a : o.alpn) key += "|" + a;
  return key;
}

// A session ticket came: keep it with the server's transport parameters.
int OnTicket(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* impl = static_cast<Connection::Impl*>(ref->user_data);
  if (impl->resume_key.empty() || !impl->conn) return 0;
  const ngtcp2_transport_params* params = ngtcp2_conn_get_remote_transport_params(impl->conn);
  gnutls_datum_t data{};
  if (!params || gnutls_session_get_data2(session, &data) != 0) return 0;
  Resumption r{Bytes(data.data, data.data + data.size), EarlyParams(*params)};
  gnutls_free(data.data);
  Resumptions().Put(impl->resume_key, std::move(r));
  return 0;
}

std::atomic<std::size_t> live_connections{0};

}  // namespace

std::size_t Connection::Live() { return live_connections.load(); }

Connection::Connection(Executor ex)
    : impl_(std::make_unique<Impl>()), timer_(ex), closed_signal_(ex), accept_signal_(ex), credit_signal_(ex) {
  impl_->ref.get_conn = GetConn;
  impl_->ref.user_data = impl_.get();
  ++live_connections;
}

Connection::~Connection() {
  --live_connections;
  // Streams hold the connection, so none is left here.
  accepted_.clear();
}

Awaitable<failure::Result<ConnectionPtr>> Connection::Dial(Executor ex, udp::endpoint server, ClientOptions o,
                                                           std::shared_ptr<PacketFilter> filter,
                                                           std::shared_ptr<adapter::PacketConn> via) {
  ConnectionPtr c(new Connection(ex));
  c->filter_ = std::move(filter);
  c->remote_ = server;
  c->impl_->peer = strfmt::Sprintf("%s:%d", server.address().to_string(), server.port());
  std::string what = "quic handshake with " + c->impl_->peer;

  ErrorCode ec;
  // Through a detour the local address is the detour's business; the stack
  // only needs one that stays the same.
  udp::endpoint local(server.protocol(), 0);
  if (via) {
    c->via_ = std::move(via);
  } else {
    auto sock = std::make_shared<udp::socket>(ex);
    sock->open(server.protocol(), ec);
    if (!ec) sock->non_blocking(true, ec);
    if (!ec) sock->connect(server, ec);
    if (ec) co_return failure::Fail(adapter::OpError("dial", "udp", c->impl_->peer, "connect", ec));
    TuneSocket(*sock);
    c->socket_ = sock;
    local = sock->local_endpoint(ec);
  }

  // TLS.
  auto& impl = *c->impl_;
  TrustFailure trust = TrustFailure::kNone;
  impl.cred = ClientCredentials(o, trust);
  switch (trust) {
    case TrustFailure::kNone:
      break;
    case TrustFailure::kSetup:
      co_return failure::Fail(what + ": tls setup failed");
    case TrustFailure::kFile:
      co_return failure::Fail(strfmt::Sprintf("%s: cannot read certificate authorities from %q", what, o.ca_file));
    case TrustFailure::kPem:
      co_return failure::Fail(what + ": cannot read the certificate authorities");
  }
  if (gnutls_init(&impl.session, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA) != 0 ||
      ngtcp2_crypto_gnutls_configure_client_session(impl.session) != 0 ||
      gnutls_priority_set_direct(impl.session, kPriority, nullptr) != 0 ||
      gnutls_credentials_set(impl.session, GNUTLS_CRD_CERTIFICATE, impl.cred.get()) != 0) {
    co_return failure::Fail(what + ": tls setup failed");
  }
  gnutls_session_set_ptr(impl.session, &impl.ref);
  if (auto s = SetAlpn(impl.session, o.alpn); !s) co_return std::unexpected(s.error());
  std::string name = o.server_name.empty() ? server.address().to_string() : o.server_name;
  if (!IsIp(name)) gnutls_server_name_set(impl.session, GNUTLS_NAME_DNS, name.data(), name.size());
  impl.verify_name = name;
  if (!o.insecure) gnutls_session_set_verify_cert(impl.session, impl.verify_name.c_str(), 0);
  std::optional<Resumption> resume;
  if (o.zero_rtt) {
    impl.resume_key = ResumeKey(server.address(), name, o);
    gnutls_handshake_set_hook_function(impl.session, GNUTLS_HANDSHAKE_NEW_SESSION_TICKET, GNUTLS_HOOK_POST, OnTicket);
    resume = Resumptions().Take(impl.resume_key);
    if (resume && gnutls_session_set_data(impl.session, resume->session.data(), resume->session.size()) != 0) {
      resume.reset();
    }
  }

  // QUIC.
  ngtcp2_path_storage_init(&impl.path, reinterpret_cast<const ngtcp2_sockaddr*>(local.data()), local.size(),
                           reinterpret_cast<const ngtcp2_sockaddr*>(server.data()), server.size(), nullptr);
  ngtcp2_cid dcid, scid;
  dcid.datalen = kScidLen;
  Random(dcid.data, dcid.datalen);
  scid.datalen = kScidLen;
  Random(scid.data, scid.datalen);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  InitLimits(o, 0, settings, params);
  impl.InitCredit(params);
  settings.handshake_timeout = Nanos(o.handshake_timeout);
  settings.cc_algo = o.congestion == Congestion::kBbr    ? NGTCP2_CC_ALGO_BBR
                     : o.congestion == Congestion::kReno ? NGTCP2_CC_ALGO_RENO
                                                         : NGTCP2_CC_ALGO_CUBIC;
  auto cb = Callbacks::Make(false);
  if (ngtcp2_conn_client_new(&impl.conn, &dcid, &scid, &impl.path.path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                             &params, nullptr, c.get()) != 0) {
    co_return failure::Fail(what + ": cannot create the connection");
  }
  ngtcp2_conn_set_tls_native_handle(impl.conn, impl.session);
  if (resume) ngtcp2_conn_set_early_remote_transport_params(impl.conn, &resume->params);
  c->keep_alive_ = o.keep_alive.count() > 0 ? Nanos(o.keep_alive) : 0;
  ngtcp2_conn_set_keep_alive_timeout(impl.conn, c->keep_alive_);

  impl.handshake_timer = std::make_unique<asio::steady_timer>(ex, o.handshake_timeout);
  std::weak_ptr<Connection> weak = c;
  impl.handshake_timer->async_wait([weak, what](ErrorCode e) {
    auto c = weak.lock();
    if (e || !c || c->handshake_done_ || c->closed_) return;
    c->Fail(adapter::CodedError(adapter::kErrTimeout, what + ": timed out"));
  });

  c->StartLoops();
  if (resume) {
    // Streams may go out in early data now, in the first flight when the
    // caller opens them at once; the handshake completes underneath (its
    // deadline still runs).
    c->early_ = true;
    c->ScheduleFlush();
    co_return c;
  }
  c->Flush();
  while (!c->handshake_done_ && !c->closed_) {
    // Checked before each wait too: the caller may have given up before
    // the first one, and a wait begun once cancelled throws.
    if (Cancelled(co_await asio::this_coro::cancellation_state)) {
      // The caller gave up: the connection goes now, not at its deadline.
      c->Close(0x100);
      co_return failure::Fail(adapter::CodedError(adapter::kErrCanceled, what + ": canceled"));
    }
    co_await c->credit_signal_.Wait();
  }
  impl.handshake_timer->cancel();
  if (c->closed_) {
    failure::Error e = c->close_error_;
    if (e.message.rfind("quic handshake", 0) != 0) e = e.Wrap(what);
    co_return failure::Fail(std::move(e));
  }
  co_return c;
}

void Connection::StartLoops() {
  // A server's packets come from its listening socket's loop.
  if (via_) {
    asio::co_spawn(GetExecutor(), ViaReadLoop(), asio::detached);
  } else if (!server_) {
    asio::co_spawn(GetExecutor(), ReadLoop(socket_), asio::detached);
  }
  asio::co_spawn(GetExecutor(), TimerLoop(), asio::detached);
}

Awaitable<void> Connection::ReadLoop(std::shared_ptr<udp::socket> sock) {
  auto self = shared_from_this();
  Bytes pkt;
  udp::endpoint from;
  while (!closed_) {
    auto [ec] = co_await sock->async_wait(udp::socket::wait_read, kUseAwaitable);
    if (closed_) break;
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
    if (ec) continue;
    // Drain what is queued before writing (ICMP errors on a connected
    // socket are read and passed over: the stack retries).
    Bytes& buf = ReadBuffer();
    int packets = 0;
    while (packets < 64 && !closed_) {
      int got = ReadPackets(*sock, buf, pkt, from, [&](Bytes& p) {
        if (!closed_) OnPacket(p, from);
      });
      if (got < 0) break;
      packets += std::max(got, 1);
    }
    AfterPackets(packets);
  }
}

void Connection::AfterPackets(int packets) {
  if (closed_) return;
  for (auto id : impl_->blocked) impl_->ready.push_back(id);
  impl_->blocked.clear();
  if (app_) {
    auto ids = std::move(impl_->app_blocked);
    impl_->app_blocked.clear();
    for (auto id : ids) app_->Unblocked(id);
  }
  FlushAfterPackets(packets);
}

// After the readers the packets woke, so that their answers go out with
// the acknowledgement. The acknowledgement of one lone packet, with nothing
// else due, waits a little for a packet to ride on (the next query, say) or
// for the timer, rather than keep the reader of an answer waiting behind a
// send of its own; a second packet meanwhile is acknowledged at once. The
// timer is set after the turns the readers started, and only if nothing
// sent meanwhile took the acknowledgement along: setting it can cost more
// than the rest of a small answer's path.
void Connection::FlushAfterPackets(int packets) {
  const auto now = std::chrono::steady_clock::now();
  if (packets == 1 && ack_hold_ <= now && OnlyAcksDue()) {
    ack_hold_ = now + kLoneAckHold;
    held_credit_ = 0;
    ack_owed_ = true;
    hold_arm_posted_ = true;
    WakeReaders();
    asio::post(GetExecutor(), [self = shared_from_this()] {
      self->hold_arm_posted_ = false;
      if (self->ack_owed_) self->ArmTimer(std::max(self->Expiry(), self->ack_hold_));
    });
    return;
  }
  ack_hold_ = {};
  ScheduleFlush();
  WakeReaders();
}

void Connection::WakeReaders() {
  if (woken_.empty()) return;
  auto ids = std::move(woken_);
  woken_.clear();
  for (auto id : ids) {
    auto it = impl_->streams.find(id);
    if (it == impl_->streams.end()) continue;
    auto keep = it->second;  // the reader may let go of it
    keep->WakeReader();
  }
}

// More than a lone answer read: the peer may be waiting for the window.
void Connection::Credited(std::size_t n) {
  held_credit_ += n;
  if (held_credit_ > 2 * kMaxPacket) ack_hold_ = {};
}

bool Connection::OnlyAcksDue() {
  if (closed_ || !handshake_done_ || early_ || !datagrams_out_.empty() || !impl_->blocked.empty()) return false;
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(impl_->conn, &st);
  if (st.bytes_in_flight != 0) return false;  // losses may need sending again
  for (auto id : impl_->ready) {
    auto it = impl_->streams.find(id);
    if (it != impl_->streams.end() && it->second->HasToSend()) return false;
  }
  if (app_) {
    // Pull only looks: the data stays the App's until Written.
    std::int64_t id = -1;
    bool fin = false;
    Vec vec[1];
    app_->Pull(id, fin, vec, 1);
    if (id >= 0) return false;
  }
  return true;
}

Awaitable<void> Connection::ViaReadLoop() {
  auto self = shared_from_this();
  auto via = via_;
  Bytes buf(kMaxCoalesced), pkt;
  while (!closed_) {
    adapter::PacketResult r = co_await via->ReadFrom(asio::buffer(buf));
    if (closed_) break;
    if (r.ec) {
      Fail(adapter::OpError("read", "udp", impl_->peer, "", r.ec));
      break;
    }
    pkt.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
    OnPacket(pkt, remote_);
    AfterPackets(1);
  }
}

Awaitable<void> Connection::ViaWriteLoop() {
  auto self = shared_from_this();
  auto via = via_;
  const adapter::Destination to = adapter::FromEndpoint(remote_);
  // Runs on after a close, so that the closing packet still leaves.
  while (!via_out_.empty()) {
    Bytes pkt = std::move(via_out_.front());
    via_out_.pop_front();
    ErrorCode ec = co_await via->WriteTo(asio::buffer(pkt), to);
    if (ec && !closed_) Fail(adapter::OpError("write", "udp", impl_->peer, "", ec));
    if (ec) via_out_.clear();
  }
  via_writing_ = false;
  if (closed_) via->Close();
}

void Connection::OnPacket(Bytes& pkt, const udp::endpoint& from) {
  // A client takes packets from its server's address only (any port: it
  // may be hopping).
  if (!server_ && from.address() != remote_.address()) return;
  if (filter_ && !filter_->Open(pkt)) return;
  ngtcp2_path path = impl_->path.path;
  if (server_) {
    remote_ = from;
    path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(const_cast<udp::endpoint&>(from).data());
    path.remote.addrlen = static_cast<ngtcp2_socklen>(from.size());
  }
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(impl_->conn, &path, &pi, pkt.data(), pkt.size(), Now());
  if (early_ && handshake_done_) {
    // Settled. A server that did not take the early data dropped it; the
    // stack forgets what it sent then (the new transport parameters hold).
    early_ = false;
    if (!EarlyDataAccepted() && !ngtcp2_conn_get_early_data_rejected(impl_->conn)) {
      ngtcp2_conn_early_data_rejected(impl_->conn);
      impl_->early_rejected = true;
    }
  }
  if (impl_->early_rejected) {
    impl_->early_rejected = false;
    ResendEarlyStreams();
  }
  if (rv == 0) return;
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error ce;
    ngtcp2_conn_get_connection_close_error(impl_->conn, &ce);
    std::string reason(reinterpret_cast<const char*>(ce.reason), ce.reasonlen);
    std::string kind = ce.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ? "application" : "transport";
    std::string msg = strfmt::Sprintf("quic connection closed by %s with %s error %s", server_ ? "client" : "server",
                                      kind, Hex(ce.error_code));
    if (!reason.empty()) msg += ": " + reason;
    // A TLS alert arrives as a transport error 0x100 + alert.
    if (ce.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT && ce.error_code >= 0x100 &&
        ce.error_code < 0x200) {
      auto alert = static_cast<gnutls_alert_description_t>(ce.error_code - 0x100);
      const char* name = gnutls_alert_get_strname(alert);
      if (name) msg += strfmt::Sprintf(" (tls alert: %s)", name);
    }
    Fail(Closed(msg));
    return;
  }
  if (rv == NGTCP2_ERR_CRYPTO) {
    unsigned status = gnutls_session_get_verify_cert_status(impl_->session);
    std::string msg;
    if (status != 0) {
      gnutls_datum_t out{};
      gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0);
      msg = strfmt::Sprintf("certificate error: %s", std::string(reinterpret_cast<char*>(out.data), out.size));
      gnutls_free(out.data);
    } else {
      int liberr = ngtcp2_conn_get_tls_error(impl_->conn);
      msg = strfmt::Sprintf("tls error: %s", liberr ? gnutls_strerror(liberr) : "handshake failed");
    }
    // Tell the peer before giving up.
    ngtcp2_connection_close_error ce;
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ce, ngtcp2_conn_get_tls_alert(impl_->conn),
                                                               nullptr, 0);
    std::uint8_t buf[kMaxPacket];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info opi;
    auto n = ngtcp2_conn_write_connection_close(impl_->conn, &ps.path, &opi, buf, sizeof buf, &ce, Now());
    if (n > 0) SendPacket(buf, static_cast<std::size_t>(n));
    Fail(adapter::CodedError(adapter::kErrTLS, msg));
    return;
  }
  if (ngtcp2_err_is_fatal(rv) || rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_RETRY ||
      rv == NGTCP2_ERR_VERSION_NEGOTIATION || rv == NGTCP2_ERR_CLOSING) {
    Fail(adapter::CodedError(adapter::kErrProtocol, strfmt::Sprintf("quic: %s", ngtcp2_strerror(rv))));
  }
}

Awaitable<void> Connection::TimerLoop() {
  auto self = shared_from_this();
  ArmTimer();
  while (!closed_) {
    auto [ec] = co_await timer_.async_wait(kUseAwaitable);
    if (closed_) break;
    if (ec) continue;  // re-armed
    // The timer is only ever moved earlier (ArmTimer): once the stack's
    // expiry has moved later meanwhile, it waits on for that.
    if (const auto due = Expiry(); due > std::chrono::steady_clock::now()) {
      timer_.expires_at(due);
      continue;
    }
    if (ack_hold_ > std::chrono::steady_clock::now() && OnlyAcksDue()) {
      timer_.expires_at(ack_hold_);
      continue;
    }
    if (!HandleExpiry()) break;
    Flush();
    if (ping_after_move_) {
      ping_after_move_ = false;
      ngtcp2_conn_set_keep_alive_timeout(impl_->conn, keep_alive_);
    }
    if (closed_) break;
    timer_.expires_at(Expiry());
    if (timer_.expiry() <= std::chrono::steady_clock::now()) {
      // Nothing re-armed it into the future: try again in a moment.
      timer_.expires_after(std::chrono::milliseconds(1));
    }
  }
}

bool Connection::HandleExpiry() {
  int rv = ngtcp2_conn_handle_expiry(impl_->conn, Now());
  if (rv == 0) return true;
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    Fail(adapter::CodedError(adapter::kErrTimeout, "quic connection idle timeout"));
  } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    Fail(adapter::CodedError(adapter::kErrTimeout, "quic handshake with " + impl_->peer + ": timed out"));
  } else {
    Fail(adapter::CodedError(adapter::kErrProtocol, strfmt::Sprintf("quic: %s", ngtcp2_strerror(rv))));
  }
  return false;
}

asio::steady_timer::time_point Connection::Expiry() const {
  ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(impl_->conn);
  return exp == UINT64_MAX ? asio::steady_timer::time_point::max()
                           : asio::steady_timer::time_point(std::chrono::duration_cast<asio::steady_timer::duration>(
                                 std::chrono::nanoseconds(static_cast<std::int64_t>(exp))));
}

// Moving a waited-on timer wakes its waiter once, and the stack's expiry
// changes with nearly every packet: the timer moves only when the expiry
// comes earlier, and a wake before the expiry waits on (TimerLoop).
void Connection::ArmTimer() { ArmTimer(Expiry()); }

void Connection::ArmTimer(asio::steady_timer::time_point at) {
  if (!closed_ && at < timer_.expiry()) timer_.expires_at(at);
}

void Connection::SetApp(App* app) {
  app_ = app;
  if (!app_ || !server_ || !impl_->conn) return;
  // Early data may have opened streams before the App came; those it wants
  // are its own, with what they carried.
  std::map<std::int64_t, QuicStream*> early;
  for (auto& [id, s] : impl_->streams) {
    if (!ngtcp2_conn_is_local_stream(impl_->conn, id) && app_->WantsStream(id)) early[id] = s.get();
  }
  for (auto [id, s] : early) {
    Bytes data;
    bool fin = false;
    s->HandOver(data, fin);  // first: the handle's release then leaves the stack alone
    std::erase_if(accepted_, [s](const adapter::StreamPtr& h) {
      auto* handle = dynamic_cast<StreamHandle*>(h.get());
      return handle && handle->stream() == s;
    });
    app_->OnStreamData(id, data, fin);
  }
}

void Connection::ScheduleFlush() {
  if (flush_posted_ || closed_) return;
  flush_posted_ = true;
  asio::post(GetExecutor(), [self = shared_from_this()] {
    self->flush_posted_ = false;
    self->Flush();
  });
}

void Connection::FlushNow() {
  if (flush_posted_) Flush();  // the posted turn finds little left
}

void Connection::SendPacket(const std::uint8_t* data, std::size_t n) {
  Impl::SendQueued(*this);
  Impl::Queue(*this, data, n);
  Impl::SendQueued(*this);
}

void Connection::Flush(bool again) {
  if (closed_ || !impl_->conn) return;
  if (ack_hold_ > std::chrono::steady_clock::now() && OnlyAcksDue()) {
    // Or it goes with the next packet.
    if (!hold_arm_posted_) ArmTimer(std::max(Expiry(), ack_hold_));
    return;
  }
  auto& impl = *impl_;
  std::uint8_t buf[kMaxPacket];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  ngtcp2_tstamp ts = Now();
  std::size_t max_udp = std::min<std::size_t>(kMaxPacket, ngtcp2_conn_get_path_max_tx_udp_payload_size(impl.conn));
  std::size_t quantum = ngtcp2_conn_get_send_quantum(impl.conn);
  std::size_t max_packets = std::max<std::size_t>(1, quantum / max_udp);
  std::size_t packets = 0;
  bool paced = false;
  for (;;) {
    std::int64_t sid = -1;
    bool fin = false;
    ngtcp2_vec vec[16];
    int nvec = 0;
    QuicStream* s = nullptr;
    bool from_app = false;
    if (app_) {
      nvec = app_->Pull(sid, fin, reinterpret_cast<Vec*>(vec), 16);
      from_app = sid >= 0;
    }
    if (sid < 0) {
      while (!impl.ready.empty()) {
        auto it = impl.streams.find(impl.ready.front());
        if (it != impl.streams.end() && it->second->HasToSend() && !impl.blocked.count(it->first)) {
          s = it->second.get();
          break;
        }
        impl.ready.pop_front();
      }
      if (s) {
        sid = s->id();
        nvec = s->Fill(vec, 16, fin);
      }
    }
    if (sid < 0 && !datagrams_out_.empty()) {
      int accepted = 0;
      ngtcp2_vec dv{datagrams_out_.front().data(), datagrams_out_.front().size()};
      auto n = ngtcp2_conn_writev_datagram(impl.conn, &ps.path, &pi, buf, max_udp, &accepted,
                                           NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &dv, 1, ts);
      if (accepted || n == NGTCP2_ERR_INVALID_ARGUMENT) datagrams_out_.pop_front();
      if (n == NGTCP2_ERR_WRITE_MORE || n == NGTCP2_ERR_INVALID_ARGUMENT) continue;
      if (n < 0) {
        Fail(adapter::CodedError(adapter::kErrProtocol, strfmt::Sprintf("quic: %s", ngtcp2_strerror(int(n)))));
        return;
      }
      if (n == 0) break;
      Impl::Queue(*this, buf, static_cast<std::size_t>(n));
      if (++packets >= max_packets) {
        paced = true;
        break;
      }
      continue;
    }
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    ngtcp2_ssize ndatalen = -1;
    auto n = ngtcp2_conn_writev_stream(impl.conn, &ps.path, &pi, buf, max_udp, &ndatalen, flags, sid, vec,
                                       static_cast<std::size_t>(nvec), ts);
    if (n < 0) {
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
          n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (from_app) {
          impl.app_blocked.insert(sid);
          app_->Blocked(sid);
        } else if (s) {
          impl.blocked.insert(sid);
          impl.ready.pop_front();
        }
        continue;
      }
      if (n == NGTCP2_ERR_WRITE_MORE) {
        if (from_app) {
          app_->Written(sid, static_cast<std::size_t>(ndatalen));
        } else if (s) {
          s->Advance(static_cast<std::size_t>(ndatalen), fin);
        }
        continue;
      }
      Fail(adapter::CodedError(adapter::kErrProtocol, strfmt::Sprintf("quic: %s", ngtcp2_strerror(int(n)))));
      return;
    }
    if (ndatalen >= 0) {
      if (from_app) {
        app_->Written(sid, static_cast<std::size_t>(ndatalen));
      } else if (s) {
        s->Advance(static_cast<std::size_t>(ndatalen), fin);
      }
    }
    if (n == 0) break;
    Impl::Queue(*this, buf, static_cast<std::size_t>(n));
    if (++packets >= max_packets) {
      // Paced: the timer brings the next batch.
      paced = true;
      break;
    }
  }
  if (packets > 0) ack_owed_ = false;
  Impl::SendQueued(*this);
  ngtcp2_conn_update_pkt_tx_time(impl.conn, ts);
  // Mostly the pacing slot of a packet that just left, passed at once.
  if (again && !paced && packets > 0 && Expiry() <= std::chrono::steady_clock::now()) {
    if (HandleExpiry()) Flush(false);
    return;
  }
  ArmTimer();
}

void Connection::WakeAll() {
  credit_signal_.Notify();
  accept_signal_.Notify();
  closed_signal_.Notify();
  auto streams = impl_->streams;
  for (auto& [id, s] : streams) s->OnGone(ResetCode());
}

void Connection::Fail(failure::Error e) {
  if (closed_) return;
  closed_ = true;
  close_error_ = std::move(e);
  Impl::Batch().Clear();  // the socket may close: nothing queued may follow
  timer_.cancel();
  if (impl_->handshake_timer) impl_->handshake_timer->cancel();
  WakeAll();
  ErrorCode ec;
  if (via_) {
    if (!via_writing_) via_->Close();
  } else if (!server_) {
    socket_->close(ec);
    if (old_socket_) old_socket_->close(ec);
  }
  Retire();
}

void Connection::Retire() {
  // Drop the streams nobody accepted; they hold the connection.
  auto pending = std::move(accepted_);
  accepted_.clear();
  pending.clear();
}

void Connection::Close(std::uint64_t app_error, std::string_view reason) {
  if (closed_) return;
  if (impl_->conn && !ngtcp2_conn_is_in_closing_period(impl_->conn) &&
      !ngtcp2_conn_is_in_draining_period(impl_->conn)) {
    ngtcp2_connection_close_error ce;
    ngtcp2_connection_close_error_set_application_error(&ce, app_error,
                                                       reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                       reason.size());
    std::uint8_t buf[kMaxPacket];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi;
    auto n = ngtcp2_conn_write_connection_close(impl_->conn, &ps.path, &pi, buf, sizeof buf, &ce, Now());
    if (n > 0) SendPacket(buf, static_cast<std::size_t>(n));
  }
  Fail(adapter::CodedError(adapter::kErrCanceled, "quic connection closed"));
}

void Connection::ResendEarlyStreams() {
  auto& impl = *impl_;
  // The stack forgot the streams opened in early data; they open again, in
  // their order, with what they had queued.
  std::map<std::int64_t, std::shared_ptr<QuicStream>> early;
  for (auto& [id, s] : impl.streams) {
    if (ngtcp2_conn_is_local_stream(impl.conn, id)) early[id] = s;
  }
  for (auto& [id, s] : early) impl.streams.erase(id);
  impl.blocked.clear();
  impl.ready.clear();
  for (auto& [old_id, s] : early) {
    std::int64_t id = -1;
    int rv = ngtcp2_is_bidi_stream(old_id) ? ngtcp2_conn_open_bidi_stream(impl.conn, &id, s.get())
                                           : ngtcp2_conn_open_uni_stream(impl.conn, &id, s.get());
    if (rv != 0) {
      s->OnGone(ResetCode());
      continue;
    }
    s->Restart(id);
    impl.streams[id] = s;
    impl.ready.push_back(id);
  }
  if (app_) app_->EarlyDataRejected();
  ScheduleFlush();
}

Awaitable<failure::Status> Connection::WaitHandshake() {
  auto self = shared_from_this();
  while (!handshake_done_ && !closed_) co_await credit_signal_.Wait();
  if (!handshake_done_) co_return failure::Fail(close_error_);
  co_return failure::Status{};
}

bool Connection::EarlyDataAccepted() const {
  return handshake_done_ && (gnutls_session_get_flags(impl_->session) & GNUTLS_SFLAGS_EARLY_DATA) != 0;
}

Awaitable<void> Connection::WaitClosed() {
  auto self = shared_from_this();
  while (!closed_) co_await closed_signal_.Wait();
}

Awaitable<failure::Result<adapter::StreamPtr>> Connection::OpenStream(bool bidi) {
  auto self = shared_from_this();
  for (;;) {
    if (closed_) co_return failure::Fail(close_error_);
    std::int64_t id = -1;
    int rv = bidi ? ngtcp2_conn_open_bidi_stream(impl_->conn, &id, nullptr)
                  : ngtcp2_conn_open_uni_stream(impl_->conn, &id, nullptr);
    if (rv == 0) {
      adapter::StreamPtr s = NewHandle(*this, id);
      co_return s;
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
      co_return failure::Fail(adapter::CodedError(adapter::kErrProtocol,
                                                  strfmt::Sprintf("quic: open stream: %s", ngtcp2_strerror(rv))));
    }
    co_await credit_signal_.Wait();
  }
}

Awaitable<failure::Result<adapter::StreamPtr>> Connection::AcceptStream() {
  auto self = shared_from_this();
  for (;;) {
    if (!accepted_.empty()) {
      auto s = std::move(accepted_.front());
      accepted_.pop_front();
      co_return s;
    }
    if (closed_) co_return failure::Fail(close_error_);
    co_await accept_signal_.Wait();
  }
}

failure::Result<std::int64_t> Connection::OpenAppStream(bool bidi) {
  if (closed_) return failure::Fail(close_error_);
  std::int64_t id = -1;
  int rv = bidi ? ngtcp2_conn_open_bidi_stream(impl_->conn, &id, nullptr)
                : ngtcp2_conn_open_uni_stream(impl_->conn, &id, nullptr);
  if (rv != 0) return failure::Fail(strfmt::Sprintf("quic: open stream: %s", ngtcp2_strerror(rv)));
  return id;
}


void Connection::ExtendStream(std::int64_t id, std::size_t n) {
  if (closed_) return;
  ngtcp2_conn_extend_max_stream_offset(impl_->conn, id, n);
  ngtcp2_conn_extend_max_offset(impl_->conn, n);
  Credited(n);
  ScheduleFlush();
}

failure::Result<Bytes> Connection::ExportKeyingMaterial(std::span<const std::uint8_t> label,
                                                       std::span<const std::uint8_t> context, std::size_t n) const {
  if (!handshake_done_) return failure::Fail("quic: keying material before the handshake");
  Bytes out(n);
  if (gnutls_prf_rfc5705(impl_->session, label.size(), reinterpret_cast<const char*>(label.data()), context.size(),
                         reinterpret_cast<const char*>(context.data()), n, reinterpret_cast<char*>(out.data())) != 0) {
    return failure::Fail("quic: keying material export failed");
  }
  return out;
}

std::size_t Connection::MaxDatagramPayload() const {
  if (closed_ || !handshake_done_) return 0;
  const ngtcp2_transport_params* p = ngtcp2_conn_get_remote_transport_params(impl_->conn);
  if (!p || p->max_datagram_frame_size <= 3) return 0;
  std::size_t udp_max = std::min<std::size_t>(kMaxPacket, ngtcp2_conn_get_path_max_tx_udp_payload_size(impl_->conn));
  // Short header (1 + dcid + 4), AEAD tag 16, frame type and length 3.
  std::size_t overhead = 1 + ngtcp2_conn_get_dcid(impl_->conn)->datalen + 4 + 16 + 3;
  std::size_t by_path = udp_max > overhead ? udp_max - overhead : 0;
  return std::min<std::size_t>(by_path, p->max_datagram_frame_size - 3);
}

bool Connection::SendDatagram(std::span<const std::uint8_t> data) {
  if (closed_ || data.size() > MaxDatagramPayload()) return false;
  if (datagrams_out_.size() >= 1024) return false;  // the peer is not keeping up; UDP may drop
  datagrams_out_.emplace_back(data.begin(), data.end());
  ScheduleFlush();
  return true;
}

failure::Status Connection::MoveSocket(udp::endpoint server) {
  if (server_ || closed_ || via_) return failure::Fail("quic: cannot move this connection");
  ErrorCode ec;
  auto sock = std::make_shared<udp::socket>(GetExecutor());
  sock->open(server.protocol(), ec);
  if (!ec) sock->non_blocking(true, ec);
  if (!ec) sock->bind(udp::endpoint(server.protocol(), 0), ec);
  if (ec) return failure::Fail(adapter::OpError("listen", "udp", "", "bind", ec));
  TuneSocket(*sock);
  if (old_socket_) old_socket_->close(ec);
  old_socket_ = socket_;
  socket_ = sock;
  remote_ = server;
  asio::co_spawn(GetExecutor(), ReadLoop(socket_), asio::detached);
  // A PING right away tells the peer the new address even when we have
  // nothing to send (it would keep answering the old port otherwise).
  ngtcp2_conn_set_keep_alive_timeout(impl_->conn, 1);
  ping_after_move_ = true;
  ArmTimer();
  return {};
}


// --- server ---

struct ServerState : std::enable_shared_from_this<ServerState> {
  Executor ex;
  udp::socket socket;
  ServerOptions options;
  std::function<void(ConnectionPtr)> on_connection;
  std::shared_ptr<PacketFilter> filter;
  gnutls_certificate_credentials_t cred = nullptr;
  std::unordered_map<std::string, std::weak_ptr<Connection>> by_cid;
  bool closed = false;
  // Early data: the key that seals tickets, and the client hellos seen
  // within the replay window.
  gnutls_datum_t ticket_key{};
  gnutls_anti_replay_t anti_replay = nullptr;
  std::unordered_set<std::string> hellos;

  explicit ServerState(Executor e) : ex(e), socket(e) {}
  ~ServerState() {
    if (cred) gnutls_certificate_free_credentials(cred);
    if (anti_replay) gnutls_anti_replay_deinit(anti_replay);
    if (ticket_key.data) gnutls_free(ticket_key.data);
  }

  failure::Status EnableEarlyData() {
    if (gnutls_session_ticket_key_generate(&ticket_key) != 0 || gnutls_anti_replay_init(&anti_replay) != 0) {
      return failure::Fail("quic server: cannot set up session tickets");
    }
    gnutls_anti_replay_set_ptr(anti_replay, this);
    gnutls_anti_replay_set_add_function(anti_replay, [](void* self, time_t, const gnutls_datum_t* key,
                                                        const gnutls_datum_t*) -> int {
      auto* st = static_cast<ServerState*>(self);
      if (st->hellos.size() > 100000) st->hellos.clear();  // GnuTLS's time window still applies
      bool fresh = st->hellos.insert(Key(key->data, key->size)).second;
      return fresh ? 0 : GNUTLS_E_DB_ENTRY_EXISTS;
    });
    return {};
  }

  static std::string Key(const std::uint8_t* d, std::size_t n) { return {reinterpret_cast<const char*>(d), n}; }

  Awaitable<void> Loop() {
    auto self = shared_from_this();
    Bytes buf(kMaxCoalesced), pkt, clear;
    udp::endpoint from;
    std::vector<std::pair<ConnectionPtr, int>> touched;  // and their packets
    while (!closed) {
      auto [ec] = co_await socket.async_wait(udp::socket::wait_read, kUseAwaitable);
      if (closed || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
      if (ec) continue;
      // Drain what is queued, then write once per connection (after the
      // readers these packets woke).
      for (int packets = 0; packets < 64 && !closed;) {
        int got = ReadPackets(socket, buf, pkt, from, [&](Bytes& p) { Route(p, clear, from, touched); });
        if (got < 0) break;
        packets += std::max(got, 1);
      }
      for (auto& [c, packets] : touched) c->FlushAfterPackets(packets);
      touched.clear();
    }
  }

  void Route(Bytes& pkt, Bytes& clear, const udp::endpoint& from,
             std::vector<std::pair<ConnectionPtr, int>>& touched) {
    clear = pkt;
    if (filter && !filter->Open(clear)) return;
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, clear.data(), clear.size(), kScidLen) != 0) return;
    auto it = by_cid.find(Key(vc.dcid, vc.dcidlen));
    ConnectionPtr c = it == by_cid.end() ? nullptr : it->second.lock();
    if (!c) {
      c = Accept(clear, from);
      if (!c) return;
    }
    c->OnPacket(pkt, from);
    auto t = std::find_if(touched.begin(), touched.end(), [&](const auto& e) { return e.first == c; });
    if (t == touched.end()) {
      touched.emplace_back(std::move(c), 1);
    } else {
      ++t->second;
    }
  }

  ConnectionPtr Accept(const Bytes& pkt, const udp::endpoint& from) {
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, pkt.data(), pkt.size()) != 0) return nullptr;
    ConnectionPtr c(new Connection(ex));
    c->server_ = true;
    c->filter_ = filter;
    c->remote_ = from;
    auto& impl = *c->impl_;
    // Sends go out of the listening socket.
    c->socket_ = std::shared_ptr<udp::socket>(shared_from_this(), &socket);
    if (gnutls_init(&impl.session, GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA) != 0 ||
        ngtcp2_crypto_gnutls_configure_server_session(impl.session) != 0 ||
        gnutls_priority_set_direct(impl.session, kPriority, nullptr) != 0 ||
        gnutls_credentials_set(impl.session, GNUTLS_CRD_CERTIFICATE, cred) != 0 ||
        !SetAlpn(impl.session, options.alpn)) {
      return nullptr;
    }
    if (options.zero_rtt) {
      // QUIC carries early data in its own packets: the TLS limit must be
      // the largest value.
      if (gnutls_session_ticket_enable_server(impl.session, &ticket_key) != 0 ||
          gnutls_record_set_max_early_data_size(impl.session, 0xffffffffu) != 0) {
        return nullptr;
      }
      gnutls_anti_replay_enable(impl.session, anti_replay);
    }
    gnutls_session_set_ptr(impl.session, &impl.ref);
    ErrorCode ec;
    udp::endpoint local = socket.local_endpoint(ec);
    ngtcp2_path_storage_init(&impl.path, reinterpret_cast<const ngtcp2_sockaddr*>(local.data()), local.size(),
                             reinterpret_cast<const ngtcp2_sockaddr*>(from.data()), from.size(), nullptr);
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    InitLimits(options, 1024, settings, params);
    impl.InitCredit(params);
    // This ngtcp2 aborts on a packet from a new path while a path-MTU probe
    // is out, and clients that hop ports make new paths all the time.
    settings.no_pmtud = 1;
    params.original_dcid = hd.dcid;
    ngtcp2_cid scid;
    scid.datalen = kScidLen;
    Random(scid.data, scid.datalen);
    std::weak_ptr<ServerState> weak = shared_from_this();
    std::weak_ptr<Connection> wc = c;
    impl.on_cid = [weak, wc](const ngtcp2_cid& cid) {
      if (auto s = weak.lock()) s->by_cid[Key(cid.data, cid.datalen)] = wc;
    };
    auto cb = Callbacks::Make(true);
    if (ngtcp2_conn_server_new(&impl.conn, &hd.scid, &scid, &impl.path.path, hd.version, &cb, &settings, &params,
                               nullptr, c.get()) != 0) {
      return nullptr;
    }
    ngtcp2_conn_set_tls_native_handle(impl.conn, impl.session);
    by_cid[Key(scid.data, scid.datalen)] = c;
    by_cid[Key(hd.dcid.data, hd.dcid.datalen)] = c;
    c->StartLoops();
    // Handed over when the handshake completes, before any stream or
    // datagram of the connection is read.
    impl.on_handshake = [wc, self = shared_from_this()] {
      if (auto c = wc.lock(); c && self->on_connection) self->on_connection(c);
    };
    return c;
  }
};

failure::Result<std::unique_ptr<Server>> Server::Listen(Executor ex, udp::endpoint at, ServerOptions options,
                                                        std::function<void(ConnectionPtr)> on_connection,
                                                        std::shared_ptr<PacketFilter> filter) {
  auto st = std::make_shared<ServerState>(ex);
  ErrorCode ec;
  st->socket.open(at.protocol(), ec);
  if (!ec) st->socket.bind(at, ec);
  if (!ec) st->socket.non_blocking(true, ec);
  if (ec) return failure::Fail(adapter::OpError("listen", "udp", at.address().to_string(), "bind", ec));
  TuneSocket(st->socket);
  if (gnutls_certificate_allocate_credentials(&st->cred) != 0 ||
      gnutls_certificate_set_x509_key_file(st->cred, options.cert_file.c_str(), options.key_file.c_str(),
                                           GNUTLS_X509_FMT_PEM) != 0) {
    return failure::Fail("quic server: cannot load the certificate and key");
  }
  if (options.zero_rtt) {
    OSTREL_RETURN_IF_ERROR(st->EnableEarlyData());
  }
  st->options = std::move(options);
  st->on_connection = std::move(on_connection);
  st->filter = std::move(filter);
  asio::co_spawn(ex, st->Loop(), asio::detached);
  std::unique_ptr<Server> s(new Server());
  s->state_ = std::move(st);
  return s;
}

Server::~Server() { Close(); }

std::uint16_t Server::port() const {
  ErrorCode ec;
  return state_->socket.local_endpoint(ec).port();
}

void Server::Close() {
  if (!state_ || state_->closed) return;
  auto st = state_;
  asio::post(st->ex, [st] {
    st->closed = true;
    for (auto& [k, w] : st->by_cid) {
      if (auto c = w.lock()) c->Close(0x100);
    }
    st->by_cid.clear();
    ErrorCode ec;
    st->socket.close(ec);
  });
}

Awaitable<void> LogWhenClosed(ConnectionPtr conn, adapter::Logger log, std::function<bool()> ours) {
  co_await conn->WaitClosed();
  if (ours()) co_return;
  bool idle = conn->CloseError().Is(adapter::kErrTimeout);
  log.Log(idle ? adapter::Level::kDebug : adapter::Level::kWarn, conn->CloseError().message);
}

}  // namespace ostrel::proxycore::quic
