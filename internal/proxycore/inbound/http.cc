// HTTP proxy: CONNECT tunnels and plain absolute-URI requests, with
// keep-alive and Basic proxy authentication.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <optional>

#include "internal/b64/b64.h"
#include "internal/netaddr/addr.h"
#include "internal/netaddr/url.h"
#include "internal/proxycore/adapter/errors.h"
#include "internal/proxycore/adapter/relay.h"
#include "internal/proxycore/inbound/server.h"

namespace ostrel::proxycore::inbound {
namespace {

using adapter::Destination;
using adapter::StreamPtr;

constexpr std::size_t kHeadLimit = 64 * 1024;

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool IContainsToken(std::string_view list, std::string_view token) {
  std::size_t at = 0;
  while (at <= list.size()) {
    std::size_t comma = list.find(',', at);
    std::string_view item = list.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (IEquals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  return false;
}

struct Head {
  std::string method, target, version;  // request: method target version; response: version code reason
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;

  const std::string* Get(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (IEquals(k, name)) return &v;
    }
    return nullptr;
  }
  bool HasToken(std::string_view name, std::string_view token) const {
    for (const auto& [k, v] : headers) {
      if (IEquals(k, name) && IContainsToken(v, token)) return true;
    }
    return false;
  }
  void Remove(std::string_view name) {
    std::erase_if(headers, [&](const auto& h) { return IEquals(h.first, name); });
  }
};

std::optional<Head> ParseHead(std::string_view text, bool request) {
  Head h;
  std::size_t eol = text.find("\r\n");
  if (eol == std::string_view::npos) return std::nullopt;
  std::string_view line = text.substr(0, eol);
  std::size_t s1 = line.find(' ');
  if (s1 == std::string_view::npos) return std::nullopt;
  std::size_t s2 = line.find(' ', s1 + 1);
  if (request) {
    if (s2 == std::string_view::npos) return std::nullopt;
    h.method = std::string(line.substr(0, s1));
    h.target = std::string(line.substr(s1 + 1, s2 - s1 - 1));
    h.version = std::string(line.substr(s2 + 1));
    if (h.version.rfind("HTTP/1.", 0) != 0 || h.method.empty() || h.target.empty()) return std::nullopt;
  } else {
    h.version = std::string(line.substr(0, s1));
    std::string_view code = line.substr(s1 + 1, s2 == std::string_view::npos ? 3 : s2 - s1 - 1);
    auto [p, ec] = std::from_chars(code.data(), code.data() + code.size(), h.status);
    if (ec != std::errc() || h.version.rfind("HTTP/", 0) != 0) return std::nullopt;
    h.target = s2 == std::string_view::npos ? std::string() : std::string(line.substr(s2 + 1));
  }
  std::size_t at = eol + 2;
  while (at < text.size()) {
    std::size_t e = text.find("\r\n", at);
    if (e == std::string_view::npos || e == at) break;
    std::string_view hl = text.substr(at, e - at);
    std::size_t colon = hl.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view v = hl.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    h.headers.emplace_back(std::string(hl.substr(0, colon)), std::string(v));
    at = e + 2;
  }
  return h;
}

std::string SimpleResponse(int code, std::string_view reason, bool close, std::string_view extra = {}) {
  std::string r = "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason) + "\r\n";
  r += extra;
  if (close) r += "Connection: close\r\n";
  r += "Content-Length: 0\r\n\r\n";
  return r;
}

std::string FailureResponse(const failure::Error& e) {
  if (e.code == adapter::kErrRejected) return SimpleResponse(403, "Forbidden", true);
  if (e.code == adapter::kErrTimeout) return SimpleResponse(504, "Gateway Timeout", true);
  return SimpleResponse(502, "Bad Gateway", true);
}

Awaitable<void> Send(adapter::Stream& s, std::string_view text) {
  (void)co_await WriteAnswer(s, asio::buffer(text.data(), text.size()));
}

// The client side of a CONNECT tunnel.
class ConnectReplyStream final : public ReplyOnHandshake {
 public:
  using ReplyOnHandshake::ReplyOnHandshake;

 private:
  std::string Answer(const failure::Error* failure) const override {
    return failure == nullptr ? std::string("HTTP/1.1 200 Connection established\r\n\r\n") : FailureResponse(*failure);
  }
};

// One upstream connection's view of the client of a plain-HTTP session:
// reads come from the session's reader, writes go to the client, and a
// failed dial answers the client with an error status. Closing it (as the
// tracker does, aborting) ends the upstream too: the session may be waiting on the
// upstream alone, and would not notice the client is gone until it speaks.
class ClientView final : public adapter::Stream {
 public:
  ClientView(adapter::Stream& client, Reader& reader) : client_(client), reader_(reader) {}
  Executor GetExecutor() override { return client_.GetExecutor(); }
  Awaitable<adapter::IoResult> ReadSome(asio::mutable_buffer buf) override { return reader_.ReadSome(buf); }
  Awaitable<ErrorCode> WriteAll(asio::const_buffer data) override { return client_.WriteAll(data); }
  void ShutdownWrite() override { client_.ShutdownWrite(); }
  void Close() override {
    client_.Close();
    if (remote_ != nullptr) remote_->Close();
  }
  void Abort() override {
    client_.Abort();
    if (remote_ != nullptr) remote_->Close();
  }
  // The upstream this view's connection dialed; nullptr before and after.
  void SetRemote(adapter::Stream* remote) { remote_ = remote; }
  Destination LocalAddress() const override { return client_.LocalAddress(); }
  Destination RemoteAddress() const override { return client_.RemoteAddress(); }
  Awaitable<void> HandshakeFailure(const failure::Error& e) override { co_await Send(client_, FailureResponse(e)); }

 private:
  adapter::Stream& client_;
  Reader& reader_;
  adapter::Stream* remote_ = nullptr;
};

enum class Framing { kNone, kLength, kChunked, kUntilClose };

struct Body {
  Framing framing = Framing::kNone;
  std::uint64_t length = 0;
};

std::optional<Body> RequestBody(const Head& h) {
  if (h.HasToken("Transfer-Encoding", "chunked")) return Body{Framing::kChunked, 0};
  if (const std::string* cl = h.Get("Content-Length")) {
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
    if (ec != std::errc() || p != cl->data() + cl->size()) return std::nullopt;
    return Body{n > 0 ? Framing::kLength : Framing::kNone, n};
  }
  return Body{};
}

std::optional<Body> ResponseBody(const Head& req, const Head& resp) {
  if (req.method == "HEAD" || (resp.status >= 100 && resp.status < 200) || resp.status == 204 ||
      resp.status == 304) {
    return Body{};
  }
  if (resp.HasToken("Transfer-Encoding", "chunked")) return Body{Framing::kChunked, 0};
  if (const std::string* cl = resp.Get("Content-Length")) {
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
    if (ec != std::errc() || p != cl->data() + cl->size()) return std::nullopt;
    return Body{n > 0 ? Framing::kLength : Framing::kNone, n};
  }
  return Body{Framing::kUntilClose, 0};
}

// Copies a message body from `src` to `dst`; `counted(n)` is told of the
// bytes taken from `src`.
template <class Counted>
Awaitable<ErrorCode> CopyBody(Reader& src, adapter::Stream& dst, Body body, Counted counted) {
  std::vector<std::byte> buf(32 * 1024);
  auto pass = [&](std::size_t n) -> Awaitable<ErrorCode> {
    // Moves n bytes verbatim.
    while (n > 0) {
      adapter::IoResult r = co_await src.ReadSome(asio::buffer(buf.data(), std::min(n, buf.size())));
      if (r.ec) co_return r.ec;
      counted(r.n);
      if (ErrorCode ec = co_await dst.WriteAll(asio::buffer(buf.data(), r.n))) co_return ec;
      n -= r.n;
    }
    co_return ErrorCode{};
  };
  auto line = [&]() -> Awaitable<failure::Result<std::string>> {
    // One CRLF-terminated line, passed on verbatim.
    for (;;) {
      std::string_view b = src.Buffered();
      auto at = b.find("\r\n");
      if (at != std::string_view::npos) {
        std::string l(b.substr(0, at + 2));
        src.Consume(at + 2);
        counted(l.size());
        if (ErrorCode ec = co_await dst.WriteAll(asio::buffer(l))) co_return failure::Fail(ec.message());
        co_return l;
      }
      if (b.size() > 8192) co_return failure::Fail("chunk line too long");
      if (ErrorCode ec = co_await src.Fill(b.size() + 1)) co_return failure::Fail(ec.message());
    }
  };
  switch (body.framing) {
    case Framing::kNone:
      co_return ErrorCode{};
    case Framing::kLength:
      co_return co_await pass(body.length);
    case Framing::kUntilClose:
      for (;;) {
        adapter::IoResult r = co_await src.ReadSome(asio::buffer(buf.data(), buf.size()));
        if (r.ec == asio::error::eof) co_return ErrorCode{};
        if (r.ec) co_return r.ec;
        counted(r.n);
        if (ErrorCode ec = co_await dst.WriteAll(asio::buffer(buf.data(), r.n))) co_return ec;
      }
    case Framing::kChunked:
      for (;;) {
        auto l = co_await line();
        if (!l) co_return ErrorCode(asio::error::invalid_argument);
        std::uint64_t size = 0;
        auto [p, ec] = std::from_chars(l->data(), l->data() + l->size(), size, 16);
        if (ec != std::errc()) co_return ErrorCode(asio::error::invalid_argument);
        if (size == 0) {
          // Trailers up to the empty line.
          for (;;) {
            auto t = co_await line();
            if (!t) co_return ErrorCode(asio::error::invalid_argument);
            if (*t == "\r\n") co_return ErrorCode{};
          }
        }
        if (ErrorCode e2 = co_await pass(size + 2)) co_return e2;
      }
  }
  co_return ErrorCode{};
}

std::string Serialize(const Head& h, bool request) {
  std::string out;
  if (request) {
    out = h.method + " " + h.target + " " + h.version + "\r\n";
  } else {
    out = h.version + " " + std::to_string(h.status) + (h.target.empty() ? "" : " " + h.target) + "\r\n";
  }
  for (const auto& [k, v] : h.headers) out += k + ": " + v + "\r\n";
  out += "\r\n";
  return out;
}

std::optional<std::string> BasicUser(const ServerConfig& cfg, const Head& h) {
  const std::string* auth = h.Get("Proxy-Authorization");
  if (auth == nullptr || auth->size() < 6 || !IEquals(std::string_view(*auth).substr(0, 6), "basic ")) {
    return std::nullopt;
  }
  auto raw = b64::Decode(std::string_view(*auth).substr(6), b64::Alphabet::kStd, true);
  if (!raw) return std::nullopt;
  std::string_view cred(*raw);
  auto colon = cred.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (!cfg.Authenticate(cred.substr(0, colon), cred.substr(colon + 1))) return std::nullopt;
  return std::string(cred.substr(0, colon));
}

adapter::Metadata HTTPMetadata(const ServerConfig& cfg, adapter::Stream& client, const std::string& user,
                             const Destination& d) {
  adapter::Metadata md = ClientMetadata(cfg, client);
  md.user = user;
  SetDestination(md, d);
  return md;
}

// An open upstream of a plain-HTTP session.
struct Upstream {
  std::string key;
  adapter::Router::Connected conn;
  std::unique_ptr<Reader> reader;  // over conn.remote
  ClientView* view = nullptr;      // under conn.client
};

}  // namespace

Awaitable<void> ServeHTTP(const ServerConfig& cfg, StreamPtr client, Reader& reader) {
  std::optional<Upstream> up;
  auto drop_upstream = [&] {
    if (up) {
      up->view->SetRemote(nullptr);
      up->conn.remote->Close();
      up.reset();
    }
  };
  for (bool first = true;; first = false) {
    // The caller started the deadline for the first head.
    if (!first) reader.StartDeadline(cfg.handshake_timeout);
    auto head_len = co_await reader.ReadHead(kHeadLimit);
    if (!head_len) {
      if (head_len.error().code == failure::kTooLarge) co_await Send(*client, SimpleResponse(431, "Request Header Fields Too Large", true));
      break;
    }
    std::string head_text(reader.Buffered().substr(0, *head_len));
    auto req = ParseHead(head_text, true);
    if (!req) {
      co_await Send(*client, SimpleResponse(400, "Bad Request", true));
      break;
    }
    reader.Consume(*head_len);
    reader.EndHandshake();
    bool client_close = req->HasToken("Connection", "close") || req->HasToken("Proxy-Connection", "close") ||
                        (req->version == "HTTP/1.0" && !req->HasToken("Connection", "keep-alive") &&
                         !req->HasToken("Proxy-Connection", "keep-alive"));
    std::string user;
    if (!cfg.users.empty()) {
      auto u = BasicUser(cfg, *req);
      if (!u) {
        auto body = RequestBody(*req);
        bool can_stay = body && body->framing == Framing::kNone && !client_close;
        co_await Send(*client, SimpleResponse(407, "Proxy Authentication Required", !can_stay,
                                              "Proxy-Authenticate: Basic realm=\"proxy\"\r\n"));
        if (!can_stay) break;
        continue;
      }
      user = *u;
    }

    if (req->method == "CONNECT") {
      drop_upstream();
      auto hp = netaddr::SplitHostPort(req->target);
      std::uint16_t port = 443;
      std::string host;
      if (hp) {
        host = hp->host;
        auto p = netaddr::ParsePort(hp->port);
        if (!p || *p == 0) {
          co_await Send(*client, SimpleResponse(400, "Bad Request", true));
          break;
        }
        port = *p;
      } else {
        host = req->target;
      }
      Destination d = Destination::FromHost(host, port);
      adapter::Metadata md = HTTPMetadata(cfg, *client, user, d);
      auto left = reader.TakeBuffered();
      StreamPtr s = std::move(client);
      if (!left.empty()) s = std::make_unique<adapter::PrefixedStream>(std::move(s), std::move(left));
      s = std::make_unique<ConnectReplyStream>(std::move(s));
      co_await cfg.router->RouteStream(std::move(s), std::move(md));
      co_return;
    }

    // A plain request: the target must be an absolute http URI.
    auto url = netaddr::ParseURLQuiet(req->target);
    if (!url || url->scheme != "http" || url->host.empty()) {
      co_await Send(*client, SimpleResponse(400, "Bad Request", true));
      break;
    }
    std::uint16_t port = 80;
    if (!url->Port().empty()) {
      auto p = netaddr::ParsePort(url->Port());
      if (!p || *p == 0) {
        co_await Send(*client, SimpleResponse(400, "Bad Request", true));
        break;
      }
      port = *p;
    }
    Destination d = Destination::FromHost(url->Hostname(), port);
    auto req_body = RequestBody(*req);
    if (!req_body) {
      co_await Send(*client, SimpleResponse(400, "Bad Request", true));
      break;
    }
    Head out = *req;
    out.target = url->EscapedPath().empty() ? "/" : url->EscapedPath();
    if (!url->raw_query.empty() || url->force_query) out.target += "?" + url->raw_query;
    out.Remove("Proxy-Connection");
    out.Remove("Proxy-Authorization");
    if (out.Get("Host") == nullptr) out.headers.emplace_back("Host", url->host);
    std::string out_head = Serialize(out, true);

    std::string key = d.String();
    if (up && up->key != key) drop_upstream();
    if (!up) {
      adapter::Metadata md = HTTPMetadata(cfg, *client, user, d);
      auto view = std::make_unique<ClientView>(*client, reader);
      ClientView* view_ptr = view.get();
      auto c = co_await cfg.router->ConnectStream(std::move(view), std::move(md),
                                                  asio::buffer(head_text.data(), head_text.size()));
      if (!c) break;  // the view answered the client
      up.emplace();
      up->key = key;
      up->conn = std::move(*c);
      up->reader = std::make_unique<Reader>(*up->conn.remote);
      up->view = view_ptr;
      view_ptr->SetRemote(up->conn.remote.get());
    }
    adapter::Stream& tracked = *up->conn.client;
    adapter::Stream& remote = *up->conn.remote;
    adapter::CountReadAll(tracked, head_text.size());
    if (co_await remote.WriteAll(asio::buffer(out_head))) break;
    if (co_await CopyBody(reader, remote, *req_body, [&](std::size_t n) { adapter::CountReadAll(tracked, n); })) break;

    // Responses: 1xx are passed on until the final one.
    bool done = false, broken = false;
    while (!done) {
      auto rlen = co_await up->reader->ReadHead(kHeadLimit);
      if (!rlen) {
        co_await Send(tracked, SimpleResponse(502, "Bad Gateway", true));
        broken = true;
        break;
      }
      std::string rtext(up->reader->Buffered().substr(0, *rlen));
      auto resp = ParseHead(rtext, false);
      if (!resp) {
        co_await Send(tracked, SimpleResponse(502, "Bad Gateway", true));
        broken = true;
        break;
      }
      up->reader->Consume(*rlen);
      if (co_await tracked.WriteAll(asio::buffer(rtext))) {
        broken = true;
        break;
      }
      if (resp->status == 101) {
        // Protocol switch (WebSocket): the connection becomes a tunnel.
        auto left = up->reader->TakeBuffered();
        if (!left.empty() && co_await tracked.WriteAll(asio::buffer(left.data(), left.size()))) {
          broken = true;
          break;
        }
        co_await adapter::Relay(tracked, remote);
        co_return;
      }
      if (resp->status >= 100 && resp->status < 200) continue;
      auto rb = ResponseBody(*req, *resp);
      if (!rb) {
        broken = true;
        break;
      }
      if (co_await CopyBody(*up->reader, tracked, *rb, [](std::size_t) {})) {
        broken = true;
        break;
      }
      bool server_close = rb->framing == Framing::kUntilClose || resp->HasToken("Connection", "close") ||
                          (resp->version == "HTTP/1.0" && !resp->HasToken("Connection", "keep-alive"));
      if (server_close) drop_upstream();
      done = true;
    }
    if (broken || client_close) break;
  }
  drop_upstream();
  client->Close();
}

}  // namespace ostrel::proxycore::inbound
