#include "internal/proxycore/h2transport/h2transport.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <random>

#include "internal/failure/try.h"
#include "internal/proxycore/adapter/errors.h"
#include "internal/proxycore/adapter/options.h"
#include "internal/proxycore/h2transport/grpc.h"
#include "internal/proxycore/tls/tls.h"
#include "internal/strfmt/format.h"

namespace ostrel::proxycore::h2transport {
namespace {

using adapter::IoResult;
using adapter::Stream;
using adapter::StreamPtr;

constexpr int kStatusBase = 1000;
constexpr int kGRPCBase = 2000;

// Receive windows: the stream's and the connection's (one stream each).
constexpr std::int32_t kStreamWindow = 1 << 20;
constexpr std::int32_t kConnectionWindow = 2 << 20;
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kSendBatch = 64 * 1024;

ErrorCode GRPCStatusError(int code) { return ErrorCode(kGRPCBase + std::max(code, 0), ErrorCategory()); }

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "h2transport"; }
  std::string message(int v) const override {
    if (v >= kGRPCBase) return "gRPC status " + std::to_string(v - kGRPCBase);
    if (v >= kStatusBase) return "unexpected HTTP status " + std::to_string(v - kStatusBase);
    switch (static_cast<Errc>(v)) {
      case Errc::kReset:
        return "stream reset by the server";
      case Errc::kProtocol:
        return "HTTP/2 protocol error";
      case Errc::kClosed:
        return "connection closed before the stream ended";
      case Errc::kBadContentType:
        return "response is not application/grpc";
    }
    return "h2transport error " + std::to_string(v);
  }
};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Wakes the coroutines that wait on it; all of them run on one executor.
class Signal {
 public:
  explicit Signal(Executor ex) : timer_(std::move(ex), asio::steady_timer::time_point::max()) {}
  // Waits for the next Notify(). False when the waiting operation itself
  // was cancelled.
  Awaitable<bool> Wait() {
    co_await timer_.async_wait(kUseAwaitable);
    auto cs = co_await asio::this_coro::cancellation_state;
    co_return cs.cancelled() == asio::cancellation_type::none;
  }
  void Notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

struct Request {
  bool grpc = false;
  std::vector<std::pair<std::string, std::string>> headers;  // pseudo-headers first
};

// One HTTP/2 client connection carrying one stream. Shared by the stream
// object and the two loops that move frames; everything runs on the
// connection's executor.
class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(StreamPtr conn, bool grpc)
      : conn_(std::move(conn)),
        grpc_(grpc),
        readable_(conn_->GetExecutor()),
        drained_(conn_->GetExecutor()),
        kick_(conn_->GetExecutor()) {}
  ~Core() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  failure::Status Open(const Request& req);
  void Start() {
    auto self = shared_from_this();
    asio::co_spawn(conn_->GetExecutor(), ReadLoop(self), asio::detached);
    asio::co_spawn(conn_->GetExecutor(), WriteLoop(self), asio::detached);
  }

  Awaitable<IoResult> Read(asio::mutable_buffer buf);
  Awaitable<ErrorCode> Write(asio::const_buffer data);
  void ShutdownWrite() {
    if (closed_ || tx_eof_) return;
    tx_eof_ = true;
    nghttp2_session_resume_data(session_, stream_id_);
    kick_.Notify();
  }
  void Close() {
    if (closed_) return;
    closed_ = true;
    conn_->Close();
    readable_.Notify();
    drained_.Notify();
    kick_.Notify();
  }
  Stream& conn() { return *conn_; }

 private:
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnDataChunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                         void* user);
  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user);
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* user);

  static Awaitable<void> ReadLoop(std::shared_ptr<Core> self);
  static Awaitable<void> WriteLoop(std::shared_ptr<Core> self);

  // The connection failed: every later read and write fails with `ec`
  // (reads only once the bytes received before are taken).
  void Fail(ErrorCode ec) {
    if (!read_error_ && !rx_eof_) read_error_ = ec;
    if (!write_error_) write_error_ = ec;
    conn_->Close();
    readable_.Notify();
    drained_.Notify();
  }
  void EndOfBody();
  void Consume(std::size_t n) {
    if (n > 0 && session_ != nullptr) nghttp2_session_consume(session_, stream_id_, n);
  }

  StreamPtr conn_;
  bool grpc_;
  nghttp2_session* session_ = nullptr;
  std::int32_t stream_id_ = -1;
  bool closed_ = false;

  // Response.
  int status_ = 0;
  bool response_ = false;  // final response headers seen
  bool accepted_ = false;  // ... and they were fine: body bytes count
  std::string content_type_;
  std::string grpc_status_;
  HunkDecoder decoder_;

  // Received body bytes not yet read.
  std::string rx_;
  std::size_t rx_pos_ = 0;
  bool rx_eof_ = false;
  ErrorCode read_error_;
  std::size_t pending_consume_ = 0;  // framing and dropped bytes to hand back to the window

  // Body bytes (framed for grpc) waiting for DATA frames.
  std::string tx_;
  std::size_t tx_pos_ = 0;
  bool tx_eof_ = false;
  ErrorCode write_error_;

  Signal readable_;  // rx_ grew, or the read side ended
  Signal drained_;   // tx_ emptied, or the write side failed
  Signal kick_;      // the session may have frames to send
};

failure::Status Core::Open(const Request& req) {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return failure::Fail("h2: out of memory");
  nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnStreamClose);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_auto_window_update(opt, 1);
  int rv = nghttp2_session_client_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return failure::Fail(std::string("h2: ") + nghttp2_strerror(rv));

  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
  };
  rv = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  if (rv == 0) rv = nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  if (rv != 0) return failure::Fail(std::string("h2: ") + nghttp2_strerror(rv));

  std::vector<nghttp2_nv> nva;
  nva.reserve(req.headers.size());
  for (const auto& [name, value] : req.headers) {
    nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                             reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                             value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider body{};
  body.read_callback = ReadBody;
  stream_id_ = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &body, this);
  if (stream_id_ < 0) return failure::Fail(std::string("h2: ") + nghttp2_strerror(stream_id_));
  return {};
}

int Core::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                   const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* c = static_cast<Core*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->hd.stream_id != c->stream_id_) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (!c->response_ && n == ":status") {
    int s = 0;
    std::from_chars(v.data(), v.data() + v.size(), s);
    c->status_ = s;
  } else if (n == "content-type") {
    c->content_type_ = Lower(v);
  } else if (n == "grpc-status") {
    c->grpc_status_ = std::string(v);
  }
  return 0;
}

int Core::OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* c = static_cast<Core*>(user);
  if (frame->hd.stream_id != c->stream_id_) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS && !c->response_ && c->status_ >= 200) {
    c->response_ = true;
    if (c->status_ != 200) {
      c->read_error_ = HTTPStatusError(c->status_);
    } else if (c->grpc_ && !c->content_type_.starts_with("application/grpc")) {
      c->read_error_ = MakeError(Errc::kBadContentType);
    } else {
      c->accepted_ = true;
    }
    if (!c->accepted_) {
      nghttp2_submit_rst_stream(c->session_, NGHTTP2_FLAG_NONE, c->stream_id_, NGHTTP2_CANCEL);
      if (!c->write_error_) c->write_error_ = c->read_error_;
      c->drained_.Notify();
    }
  }
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    c->EndOfBody();
  }
  return 0;
}

void Core::EndOfBody() {
  if (rx_eof_ || read_error_) return;
  if (!response_) {
    read_error_ = MakeError(Errc::kProtocol);
    return;
  }
  if (grpc_) {
    int code = 0;
    if (!grpc_status_.empty()) {
      auto [p, ec] = std::from_chars(grpc_status_.data(), grpc_status_.data() + grpc_status_.size(), code);
      if (ec != std::errc() || p != grpc_status_.data() + grpc_status_.size()) code = 2;  // unknown
    }
    if (code != 0) {
      read_error_ = GRPCStatusError(code);
      return;
    }
    if (!decoder_.AtBoundary()) {
      read_error_ = MakeError(Errc::kProtocol);
      return;
    }
  }
  rx_eof_ = true;
}

int Core::OnDataChunk(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                      void* user) {
  auto* c = static_cast<Core*>(user);
  if (stream_id != c->stream_id_) {
    nghttp2_session_consume_connection(session, len);
    return 0;
  }
  std::string_view in(reinterpret_cast<const char*>(data), len);
  if (!c->accepted_ || c->read_error_) {
    c->pending_consume_ += len;
    return 0;
  }
  if (!c->grpc_) {
    c->rx_.append(in);
    return 0;
  }
  std::size_t before = c->rx_.size();
  if (!c->decoder_.Feed(in, c->rx_)) {
    c->read_error_ = MakeError(Errc::kProtocol);
    c->rx_.resize(before);
    c->pending_consume_ += len;
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_PROTOCOL_ERROR);
    return 0;
  }
  c->pending_consume_ += len - (c->rx_.size() - before);
  return 0;
}

int Core::OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user) {
  auto* c = static_cast<Core*>(user);
  if (stream_id != c->stream_id_) return 0;
  if (!c->rx_eof_ && !c->read_error_) c->read_error_ = MakeError(error_code == 0 ? Errc::kProtocol : Errc::kReset);
  if (!c->write_error_ && !(c->tx_eof_ && c->tx_.empty())) {
    c->write_error_ = error_code == 0 ? ErrorCode(asio::error::broken_pipe) : MakeError(Errc::kReset);
  }
  c->drained_.Notify();
  return 0;
}

ssize_t Core::ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                       nghttp2_data_source*, void* user) {
  auto* c = static_cast<Core*>(user);
  std::size_t avail = c->tx_.size() - c->tx_pos_;
  if (avail == 0) {
    if (c->tx_eof_) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    return NGHTTP2_ERR_DEFERRED;
  }
  std::size_t n = std::min(avail, length);
  std::memcpy(buf, c->tx_.data() + c->tx_pos_, n);
  c->tx_pos_ += n;
  if (c->tx_pos_ == c->tx_.size()) {
    c->tx_.clear();
    c->tx_pos_ = 0;
    c->drained_.Notify();
  }
  return static_cast<ssize_t>(n);
}

Awaitable<void> Core::ReadLoop(std::shared_ptr<Core> self) {
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kReadChunk]);
  for (;;) {
    IoResult r = co_await self->conn_->ReadSome(asio::buffer(buf.get(), kReadChunk));
    if (self->closed_) co_return;
    if (r.ec) {
      self->Fail(r.ec == asio::error::eof ? MakeError(Errc::kClosed) : r.ec);
      co_return;
    }
    ssize_t rv = nghttp2_session_mem_recv(self->session_, buf.get(), r.n);
    if (rv < 0) {
      self->Fail(MakeError(Errc::kProtocol));
      co_return;
    }
    if (self->pending_consume_ > 0) {
      self->Consume(self->pending_consume_);
      self->pending_consume_ = 0;
    }
    self->readable_.Notify();
    self->kick_.Notify();
  }
}

Awaitable<void> Core::WriteLoop(std::shared_ptr<Core> self) {
  std::string out;
  for (;;) {
    if (self->closed_) co_return;
    out.clear();
    while (out.size() < kSendBatch) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(self->session_, &data);
      if (n < 0) {
        self->Fail(MakeError(Errc::kProtocol));
        co_return;
      }
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (!out.empty()) {
      ErrorCode ec = co_await self->conn_->WriteAll(asio::buffer(out));
      if (self->closed_) co_return;
      if (ec) {
        self->Fail(ec);
        co_return;
      }
      continue;
    }
    co_await self->kick_.Wait();
  }
}

Awaitable<IoResult> Core::Read(asio::mutable_buffer buf) {
  auto self = shared_from_this();
  for (;;) {
    if (closed_) co_return IoResult{asio::error::operation_aborted, 0};
    if (rx_pos_ < rx_.size()) {
      std::size_t n = std::min(buf.size(), rx_.size() - rx_pos_);
      std::memcpy(buf.data(), rx_.data() + rx_pos_, n);
      rx_pos_ += n;
      if (rx_pos_ == rx_.size()) {
        rx_.clear();
        rx_pos_ = 0;
      }
      Consume(n);
      kick_.Notify();
      co_return IoResult{{}, n};
    }
    if (read_error_) co_return IoResult{read_error_, 0};
    if (rx_eof_) co_return IoResult{asio::error::eof, 0};
    if (!co_await readable_.Wait()) co_return IoResult{asio::error::operation_aborted, 0};
  }
}

Awaitable<ErrorCode> Core::Write(asio::const_buffer data) {
  auto self = shared_from_this();
  if (closed_) co_return asio::error::operation_aborted;
  if (write_error_) co_return write_error_;
  if (tx_eof_) co_return asio::error::shut_down;
  if (data.size() == 0) co_return ErrorCode{};
  std::string_view bytes(static_cast<const char*>(data.data()), data.size());
  if (grpc_) {
    AppendHunk(tx_, bytes);
  } else {
    tx_.append(bytes);
  }
  nghttp2_session_resume_data(session_, stream_id_);
  kick_.Notify();
  while (!tx_.empty()) {
    if (closed_) co_return asio::error::operation_aborted;
    if (write_error_) co_return write_error_;
    if (!co_await drained_.Wait()) co_return asio::error::operation_aborted;
  }
  co_return ErrorCode{};
}

class H2Stream final : public Stream {
 public:
  explicit H2Stream(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~H2Stream() override { core_->Close(); }

  Executor GetExecutor() override { return core_->conn().GetExecutor(); }
  Awaitable<IoResult> ReadSome(asio::mutable_buffer buf) override { return core_->Read(buf); }
  Awaitable<ErrorCode> WriteAll(asio::const_buffer data) override { return core_->Write(data); }
  void ShutdownWrite() override { core_->ShutdownWrite(); }
  void Close() override { core_->Close(); }
  adapter::Destination LocalAddress() const override { return core_->conn().LocalAddress(); }
  adapter::Destination RemoteAddress() const override { return core_->conn().RemoteAddress(); }

 private:
  std::shared_ptr<Core> core_;
};

std::string Authority(const Options& o, const Peer& peer) {
  if (o.type == "http" && !o.hosts.empty()) {
    if (o.hosts.size() == 1) return o.hosts.front();
    thread_local std::mt19937 rng{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, o.hosts.size() - 1);
    return o.hosts[pick(rng)];
  }
  for (const auto& [name, value] : o.headers) {
    if (Lower(name) == "host" && !value.empty()) return value;
  }
  std::string host = peer.host.find(':') != std::string::npos ? "[" + peer.host + "]" : peer.host;
  std::uint16_t default_port = peer.tls ? 443 : 80;
  if (peer.port != 0 && peer.port != default_port) host += ":" + std::to_string(peer.port);
  return host;
}

Request BuildRequest(const Options& o, const Peer& peer) {
  Request r;
  r.grpc = o.type == "grpc";
  std::string scheme = peer.tls ? "https" : "http";
  if (r.grpc) {
    r.headers = {{":method", "POST"},
                 {":scheme", scheme},
                 {":path", "/" + o.service_name + "/Tun"},
                 {":authority", Authority(o, peer)},
                 {"content-type", "application/grpc"},
                 {"te", "trailers"}};
    return r;
  }
  r.headers = {{":method", "PUT"},
               {":scheme", scheme},
               {":path", o.path.empty() ? std::string("/") : o.path},
               {":authority", Authority(o, peer)}};
  for (const auto& [name, value] : o.headers) {
    std::string n = Lower(name);
    if (n == "host" || n.empty() || n.front() == ':') continue;
    r.headers.emplace_back(std::move(n), value);
  }
  return r;
}

struct TypeField {
  std::string type;
  static constexpr auto kFields = std::tuple{tree::Omitempty("type", &TypeField::type)};
};

struct GrpcFields {
  std::string type;
  std::string service_name;
  static constexpr auto kFields =
      std::tuple{tree::Omitempty("type", &GrpcFields::type), tree::Omitempty("service_name", &GrpcFields::service_name)};
};

struct HttpFields {
  std::string type;
  adapter::TextList host;
  std::string path;
  std::map<std::string, std::string> headers;
  static constexpr auto kFields =
      std::tuple{tree::Omitempty("type", &HttpFields::type), tree::Omitempty("host", &HttpFields::host),
                 tree::Omitempty("path", &HttpFields::path), tree::Omitempty("headers", &HttpFields::headers)};
};

}  // namespace

const boost::system::error_category& ErrorCategory() {
  static const Category category;
  return category;
}

ErrorCode MakeError(Errc e) { return ErrorCode(static_cast<int>(e), ErrorCategory()); }
ErrorCode HTTPStatusError(int status) { return ErrorCode(kStatusBase + std::clamp(status, 0, 999), ErrorCategory()); }

bool Serves(std::string_view type) { return type == "http" || type == "grpc"; }

failure::Result<Options> DecodeOptions(const tree::Tree& object, std::string_view path) {
  if (!object.is_object()) return failure::Fail(std::string(path) + ": expected an object");
  TypeField t;
  OSTREL_RETURN_IF_ERROR(tree::DecodeInto(object, t, {}, path));
  Options o;
  o.type = t.type;
  if (o.type == "grpc") {
    OSTREL_TRY_ASSIGN(auto f, adapter::DecodeStrict<GrpcFields>(object, path));
    o.service_name = std::move(f.service_name);
    return o;
  }
  if (o.type != "http") {
    return failure::Fail(adapter::KeyPath(path, "type") + ": " + strfmt::Sprintf("unknown transport type %q", o.type));
  }
  OSTREL_TRY_ASSIGN(auto f, adapter::DecodeStrict<HttpFields>(object, path));
  for (auto& h : f.host.items) {
    if (!h.empty()) o.hosts.push_back(std::move(h));
  }
  o.path = std::move(f.path);
  o.headers.assign(f.headers.begin(), f.headers.end());
  return o;
}

Awaitable<failure::Result<StreamPtr>> DialTransport(const Options& options, StreamPtr conn, const Peer& peer) {
  if (!Serves(options.type)) {
    co_return failure::Fail(strfmt::Sprintf("unknown transport type %q", options.type));
  }
  // A TLS server that chose another protocol would not understand HTTP/2.
  if (std::string alpn = tls::NegotiatedAlpn(conn.get()); !alpn.empty() && alpn != kALPN) {
    conn->Close();
    co_return failure::Fail(adapter::CodedError(
        adapter::kErrProtocol, strfmt::Sprintf("%s transport: the server chose ALPN %q, not h2", options.type, alpn)));
  }
  auto core = std::make_shared<Core>(std::move(conn), options.type == "grpc");
  if (auto s = core->Open(BuildRequest(options, peer)); !s) {
    core->Close();
    co_return std::unexpected(s.error());
  }
  core->Start();
  co_return std::make_unique<H2Stream>(std::move(core));
}

Awaitable<failure::Result<StreamPtr>> DialTransport(const tree::Tree& transport_options, StreamPtr conn,
                                                    const Peer& peer) {
  auto o = DecodeOptions(transport_options, "transport");
  if (!o) {
    conn->Close();
    co_return std::unexpected(o.error());
  }
  co_return co_await DialTransport(*o, std::move(conn), peer);
}

}  // namespace ostrel::proxycore::h2transport
