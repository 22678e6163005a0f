// DNS over HTTPS: POST of the query as application/dns-message, over
// HTTP/2 (nghttp2) when the server's TLS offers "h2", else HTTP/1.1.

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "internal/failure/try.h"
#include "internal/netaddr/addr.h"
#include "internal/proxycore/adapter/errors.h"
#include "internal/proxycore/tls/tls.h"
#include "internal/proxycore/dns/transport.h"
#include "internal/strfmt/format.h"

namespace ostrel::proxycore::dns {

namespace {

using failure::Result;

// Carries each DNS query as one HTTP POST and returns the DNS message from the reply body. The
// transport zeroes the query's ID and hands it to the base class's session handling; its Connect
// override resolves, dials and does the TLS handshake, and the negotiated ALPN picks the session
// class. A session owns its stream and runs one exchange at a time, because the state of the
// current request lives in its fields. It counts as reusable only after an exchange that ended
// well, and the transport must be started before it can connect, since the TLS client is made
// there.
constexpr std::size_t kMaxBody = 65535;
constexpr const char* kMediaType = "application/dns-message";

// Wraps a message in the protocol error kind, for replies that arrive but make no sense; failed
// reads and writes use adapter::OpError instead.
failure::Error ProtocolError(std::string message) {
  return failure::Error{std::string(adapter::kErrProtocol), std::move(message), {}};
}

// --- HTTP/2 ---

class H2Session final : public Session {
 public:
  H2Session(adapter::StreamPtr s, std::string authority, std::string path)
      : s_(std::move(s)), authority_(std::move(authority)), path_(std::move(path)) {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(cb, &H2Session::OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &H2Session::OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &H2Session::OnClose);
    nghttp2_session_client_new(&ng_, cb, this);
    // The session took its own copy of the callback table, so the table can go now.
    nghttp2_session_callbacks_del(cb);
    // This only queues the SETTINGS frame; it leaves with the connection preface when the first
    // Exchange drains the output.
    nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2Session() override {
    nghttp2_session_del(ng_);
    s_->Close();
  }
  Executor GetExecutor() override { return s_->GetExecutor(); }
  // Beyond a good last exchange, nghttp2 must still want input; it stops wanting it once the
  // connection is finished, for example after a GOAWAY with no stream left.
  bool Reusable() const override { return ok_ && nghttp2_session_want_read(ng_) != 0; }

  Awaitable<Result<Bytes>> Exchange(Bytes query) override {
    // Cleared first and set again only at the very end, so that every early return leaves the
    // session unfit for reuse.
    ok_ = false;
    body_ = std::move(query);
    sent_ = 0;
    status_ = 0;
    reply_.clear();
    closed_ = false;
    too_big_ = false;
    std::string length = std::to_string(body_.size());
    // The casts only satisfy the C struct. Without the NO_COPY flags nghttp2 copies names and
    // values while submitting, so the local strings need not outlive that call. HTTP/2 requires
    // the lower-case names.
    auto nv = [](const char* name, const std::string& value) {
      return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name)),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), std::strlen(name), value.size(),
                        NGHTTP2_NV_FLAG_NONE};
    };
    const std::string method = "POST", scheme = "https", type = kMediaType;
    nghttp2_nv headers[] = {nv(":method", method),      nv(":scheme", scheme),     nv(":authority", authority_),
                            nv(":path", path_),         nv("content-type", type), nv("accept", type),
                            nv("content-length", length)};
    nghttp2_data_provider data;
    data.source.ptr = this;
    data.read_callback = &H2Session::ReadBody;
    // Submitting queues the request and returns its stream id at once, so stream_ is set before
    // any callback can compare against it.
    stream_ = nghttp2_submit_request(ng_, nullptr, headers, std::size(headers), &data, this);
    if (stream_ < 0) co_return std::unexpected(ProtocolError(std::string("http2: ") + nghttp2_strerror(stream_)));
    std::array<std::uint8_t, 16 * 1024> buf;
    for (;;) {
      // Drain all output before reading: besides the request, this sends what nghttp2 queued in
      // answer to input, such as SETTINGS and PING acknowledgements or window updates. Waiting for
      // input first could leave both sides waiting. The memory behind out is valid only until the
      // next mem_send, hence the completed write before the loop goes round.
      for (;;) {
        const std::uint8_t* out = nullptr;
        ssize_t n = nghttp2_session_mem_send(ng_, &out);
        if (n < 0) co_return std::unexpected(ProtocolError(std::string("http2: ") + nghttp2_strerror(static_cast<int>(n))));
        if (n == 0) break;
        if (ErrorCode ec = co_await s_->WriteAll(asio::buffer(out, static_cast<std::size_t>(n))); ec) {
          co_return std::unexpected(adapter::OpError("write", "tcp", s_->RemoteAddress().String(), "", ec));
        }
      }
      // Tested after the drain, so that frames queued by the last input are written before the
      // exchange ends.
      if (closed_) break;
      if (nghttp2_session_want_read(ng_) == 0) co_return std::unexpected(ProtocolError("http2: the server closed the session"));
      adapter::IoResult r = co_await s_->ReadSome(asio::buffer(buf));
      if (r.ec) co_return std::unexpected(adapter::OpError("read", "tcp", s_->RemoteAddress().String(), "", r.ec));
      // OnHeader, OnData and OnClose run inside this call, so closed_ may have changed when the
      // loop comes back to the top.
      ssize_t used = nghttp2_session_mem_recv(ng_, buf.data(), r.n);
      if (used < 0) co_return std::unexpected(ProtocolError(std::string("http2: ") + nghttp2_strerror(static_cast<int>(used))));
    }
    if (stream_error_ != 0) {
      co_return std::unexpected(ProtocolError(strfmt::Sprintf("http2: stream reset (%s)", nghttp2_http2_strerror(stream_error_))));
    }
    if (status_ != 200) co_return std::unexpected(ProtocolError(strfmt::Sprintf("https: HTTP status %d", status_)));
    // The caller goes on to read the ID and the response flag, so a reply shorter than a DNS
    // header must stop here.
    if (too_big_ || reply_.size() < kHeaderSize) co_return std::unexpected(ProtocolError("https: bad DNS message in the reply"));
    ok_ = true;
    co_return std::move(reply_);
  }

 private:
  // Gives nghttp2 the next piece of body_, at most length bytes. The end flag goes with the last
  // piece: a 40-byte query offered a 16384-byte buffer is copied whole, sent_ becomes 40, and the
  // flag is set in the same call.
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* user) {
    auto* self = static_cast<H2Session*>(user);
    std::size_t n = std::min(length, self->body_.size() - self->sent_);
    std::memcpy(buf, self->body_.data() + self->sent_, n);
    self->sent_ += n;
    if (self->sent_ == self->body_.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = static_cast<H2Session*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->hd.stream_id != self->stream_) return 0;
    if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
      // Starting from 0 each time lets a final status replace an interim one: 103 followed by 200
      // gives 200. The digits build up as 2, 20, 200.
      self->status_ = 0;
      for (std::size_t i = 0; i < valuelen; ++i) {
        if (value[i] >= '0' && value[i] <= '9') self->status_ = self->status_ * 10 + (value[i] - '0');
      }
    }
    return 0;
  }
  static int OnData(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len, void* user) {
    auto* self = static_cast<H2Session*>(user);
    if (stream_id != self->stream_) return 0;
    if (self->reply_.size() + len > kMaxBody) {
      // The excess is dropped but the session keeps running; Exchange reports the error once the
      // stream closes. Returning nonzero would instead fail the whole mem_recv call.
      self->too_big_ = true;
      return 0;
    }
    self->reply_.insert(self->reply_.end(), data, data + len);
    return 0;
  }
  static int OnClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user) {
    auto* self = static_cast<H2Session*>(user);
    if (stream_id != self->stream_) return 0;
    self->closed_ = true;
    // An error code of 0 is a normal end; Exchange turns any other into a stream reset error.
    self->stream_error_ = error_code;
    return 0;
  }

  adapter::StreamPtr s_;
  std::string authority_, path_;
  nghttp2_session* ng_ = nullptr;
  Bytes body_;
  std::size_t sent_ = 0;
  // -1 matches no real stream, so callbacks ignore stream events until a request is submitted.
  int32_t stream_ = -1;
  int status_ = 0;
  Bytes reply_;
  bool closed_ = false;
  bool too_big_ = false;
  uint32_t stream_error_ = 0;
  bool ok_ = false;
};

// --- HTTP/1.1 ---

class H1Session final : public Session {
 public:
  H1Session(adapter::StreamPtr s, std::string authority, std::string path)
      : s_(std::move(s)), authority_(std::move(authority)), path_(std::move(path)) {}
  ~H1Session() override { s_->Close(); }
  Executor GetExecutor() override { return s_->GetExecutor(); }
  bool Reusable() const override { return keep_; }

  Awaitable<Result<Bytes>> Exchange(Bytes query) override {
    keep_ = false;
    std::string head = strfmt::Sprintf(
        "POST %s HTTP/1.1\r\nHost: %s\r\nContent-Type: %s\r\nAccept: %s\r\nContent-Length: %d\r\n\r\n", path_,
        authority_, kMediaType, kMediaType, query.size());
    Bytes req(head.begin(), head.end());
    req.insert(req.end(), query.begin(), query.end());
    if (ErrorCode ec = co_await s_->WriteAll(asio::buffer(req)); ec) {
      co_return std::unexpected(adapter::OpError("write", "tcp", s_->RemoteAddress().String(), "", ec));
    }
    // Headers.
    std::size_t end = std::string::npos;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      // Checked before each read, so buf_ can pass 16 KiB by at most one Fill.
      if (buf_.size() > 16 * 1024) co_return std::unexpected(ProtocolError("https: reply headers too long"));
      if (auto s = co_await Fill(); !s) co_return std::unexpected(s.error());
    }
    std::string headers = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    int status = 0;
    // 12 is the length of "HTTP/1.1 200", the shortest status line that holds a code; the number
    // is then read after the first space.
    if (headers.size() < 12 || headers.compare(0, 5, "HTTP/") != 0) co_return std::unexpected(ProtocolError("https: bad reply"));
    status = std::atoi(headers.c_str() + headers.find(' ') + 1);
    // -1 means no Content-Length was seen, which is different from a length of 0.
    long length = -1;
    bool chunked = false;
    // HTTP/1.0 closes by default, and no header below sets this back to false.
    bool close = headers.compare(0, 8, "HTTP/1.0") == 0;
    std::size_t pos = headers.find("\r\n");
    while (pos != std::string::npos) {
      std::size_t next = headers.find("\r\n", pos + 2);
      // pos stands on the CRLF before the line, so the first pass already skips the status line.
      // The last line has no CRLF of its own, because the blank line was cut off, and runs to the
      // end.
      std::string line = headers.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      pos = next;
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string lower = value;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      if (name == "content-length") length = std::atol(value.c_str());
      if (name == "transfer-encoding" && lower.find("chunked") != std::string::npos) chunked = true;
      if (name == "connection" && lower.find("close") != std::string::npos) close = true;
    }
    Bytes body;
    // Chunked coding is tested first and so wins over a Content-Length in the same reply.
    if (chunked) {
      for (;;) {
        std::size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos) {
          if (auto s = co_await Fill(); !s) co_return std::unexpected(s.error());
        }
        // The size is hexadecimal and strtol stops at the first other character, so an extension
        // is ignored: "1a4;x" gives 420.
        long size = std::strtol(buf_.c_str(), nullptr, 16);
        buf_.erase(0, eol + 2);
        // Checked before waiting for the data: with 65000 bytes collected, a chunk of 600 is
        // refused, as 65600 exceeds 65535.
        if (size < 0 || body.size() + static_cast<std::size_t>(size) > kMaxBody) {
          co_return std::unexpected(ProtocolError("https: reply too long"));
        }
        // The 2 extra bytes are the CRLF after the chunk's data; for the closing chunk of size 0
        // they are the CRLF that ends the body.
        while (buf_.size() < static_cast<std::size_t>(size) + 2) {
          if (auto s = co_await Fill(); !s) co_return std::unexpected(s.error());
        }
        body.insert(body.end(), buf_.begin(), buf_.begin() + size);
        buf_.erase(0, static_cast<std::size_t>(size) + 2);
        if (size == 0) break;
      }
    } else if (length >= 0) {
      if (static_cast<std::size_t>(length) > kMaxBody) co_return std::unexpected(ProtocolError("https: reply too long"));
      while (buf_.size() < static_cast<std::size_t>(length)) {
        if (auto s = co_await Fill(); !s) co_return std::unexpected(s.error());
      }
      body.assign(buf_.begin(), buf_.begin() + length);
      buf_.erase(0, static_cast<std::size_t>(length));
    } else {
      // With neither framing header the body runs until the connection ends, so a failed Fill is
      // the expected finish here and not an error.
      close = true;
      for (;;) {
        auto s = co_await Fill();
        if (!s) break;
        if (buf_.size() > kMaxBody) co_return std::unexpected(ProtocolError("https: reply too long"));
      }
      body.assign(buf_.begin(), buf_.end());
      buf_.clear();
    }
    if (status != 200) co_return std::unexpected(ProtocolError(strfmt::Sprintf("https: HTTP status %d", status)));
    if (body.size() < kHeaderSize) co_return std::unexpected(ProtocolError("https: bad DNS message in the reply"));
    keep_ = !close;
    co_return body;
  }

 private:
  Awaitable<failure::Status> Fill() {
    std::array<char, 8192> chunk;
    adapter::IoResult r = co_await s_->ReadSome(asio::buffer(chunk));
    if (r.ec) co_return std::unexpected(adapter::OpError("read", "tcp", s_->RemoteAddress().String(), "", r.ec));
    buf_.append(chunk.data(), r.n);
    co_return failure::Status{};
  }

  adapter::StreamPtr s_;
  std::string authority_, path_;
  // Bytes received but not yet parsed. It outlives an exchange, so anything read past one reply is
  // where the next one starts parsing.
  std::string buf_;
  bool keep_ = false;
};

class HTTPSTransport final : public SessionTransport {
 public:
  HTTPSTransport(adapter::Context& ctx, adapter::Logger logger, ServerOptions o)
      : SessionTransport(ctx, std::move(logger), std::move(o)) {
    std::string host = options_.server;
    // A colon means an IPv6 address, which needs brackets in an authority: "2001:db8::1" with port
    // 8443 becomes "[2001:db8::1]:8443". The port must be filled in by now, since a 0 would be
    // written out as ":0".
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    authority_ = options_.server_port == 443 ? host : host + ":" + std::to_string(options_.server_port);
  }

  failure::Status Start(adapter::StartStage stage, adapter::StartScope& scope) override {
    if (auto s = Transport::Start(stage, scope); !s) return s;
    if (stage != adapter::StartStage::kInitialize) return {};
    // An absent "tls" object decodes as an empty one, giving the defaults; the key path makes
    // errors point at, say, "dns.servers[1].tls".
    OSTREL_TRY_ASSIGN(auto o, tls::DecodeClientOptions(options_.tls.is_null() ? tree::Tree::object() : options_.tls,
                                                       options_.key_path + ".tls"));
    // Applies only when the document sets no ALPN; a list given there is kept as it is.
    if (o.alpn.empty()) o.alpn = {"h2", "http/1.1"};
    auto c = tls::Client::New(o, options_.server);
    if (!c) return std::unexpected(c.error().Wrap(strfmt::Sprintf("dns server %q", options_.tag)));
    tls_ = std::move(*c);
    return {};
  }

  Awaitable<Result<Bytes>> Exchange(Executor ex, std::span<const std::uint8_t> query) override {
    // ID 0, as DNS over HTTPS asks, so that HTTP caches see equal queries.
    Bytes q(query.begin(), query.end());
    std::uint16_t id = ID(q);
    SetID(q, 0);
    auto r = co_await SessionTransport::Exchange(ex, q);
    if (!r) co_return r;
    // The ID sent was 0, so a proper answer carries 0 too; the caller's own ID is put back only
    // after this check.
    if (ID(*r) != 0 || !IsResponse(*r)) co_return std::unexpected(ProtocolError("https: reply does not answer the query"));
    SetID(*r, id);
    co_return r;
  }

 protected:
  Awaitable<Result<std::unique_ptr<Session>>> Connect(Executor ex) override {
    auto addrs = co_await ServerAddresses(ex);
    if (!addrs) co_return std::unexpected(addrs.error());
    // Only the first resolved address is tried; a failed dial is returned without going on to the
    // others.
    auto s = co_await DialTCP(ex, adapter::Destination::FromIP(addrs->front(), options_.server_port));
    if (!s) co_return std::unexpected(s.error());
    auto t = co_await tls_->Handshake(std::move(*s));
    if (!t) co_return std::unexpected(t.error());
    std::string alpn = tls::NegotiatedAlpn(t->get());
    if (alpn == "h2") co_return std::unique_ptr<Session>(std::make_unique<H2Session>(std::move(*t), authority_, options_.path));
    // Any other ALPN result, including none at all, falls back to HTTP/1.1.
    co_return std::unique_ptr<Session>(std::make_unique<H1Session>(std::move(*t), authority_, options_.path));
  }

 private:
  std::shared_ptr<tls::Client> tls_;
  std::string authority_;
};

}  // namespace

adapter::DNSTransportPtr NewHTTPSTransport(adapter::Context& ctx, adapter::Logger logger, ServerOptions o) {
  return std::make_unique<HTTPSTransport>(ctx, std::move(logger), std::move(o));
}

}  // namespace ostrel::proxycore::dns
