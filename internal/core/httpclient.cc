/*
 * Sends one HTTP/1.1 request per connection and hands back the answer as soon as its header is
 * parsed, leaving the body to be pulled by the caller. HTTPSend loops over redirects and calls
 * SendOnce for each hop, which dials, tunnels through a proxy or does a TLS handshake where
 * needed, writes the request and feeds the input to a Beast parser. The parser, the unread input
 * and the stream then live on in HTTPResponse::Impl, so ReadSome continues exactly where the
 * header loop stopped. Each wait on the network goes through Step, which applies the caller's
 * context and the idle limit. The rest resolves Location values, wraps Unix sockets as streams and
 * builds TLS clients.
 */
#include "internal/core/httpclient.h"

#include <cstring>
#include <map>
#include <sstream>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "internal/netaddr/addr.h"
#include "internal/proxycore/adapter/errors.h"
#include "internal/proxycore/transport/http1.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::core {

namespace adapter = proxycore::adapter;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using proxycore::Awaitable;
using proxycore::ErrorCode;

namespace {

// A redirect chain longer than this ends whatever the hook says.
constexpr int kRedirectHardLimit = 20;
// Upper bound for one read from the stream, and for the scratch buffer of ReadAll.
constexpr std::size_t kReadChunk = 65536;

// An empty code leaves the failure without a class, so callers can only go by its message.
failure::Error HTTPError(std::string message, std::string_view code = {}) {
  return failure::Error{std::string(code), std::move(message), {}};
}

// Stream operations as Results, so that RunWithin can bound them.
Awaitable<failure::Result<adapter::IoResult>> ReadOnce(adapter::Stream& s, asio::mutable_buffer buf) {
  co_return co_await s.ReadSome(buf);
}
Awaitable<failure::Result<ErrorCode>> WriteOnce(adapter::Stream& s, asio::const_buffer data) {
  co_return co_await s.WriteAll(data);
}

// Runs one step of a request within `ctx` and, when `idle` is set, within
// `idle` of its own: a step that takes longer fails with "<what>: i/o timeout".
template <class R>
Awaitable<R> Step(const Context& ctx, std::chrono::nanoseconds idle, std::string what, Awaitable<R> op) {
  // Without an idle limit the context alone bounds the step, and its error is passed on unchanged.
  if (idle.count() <= 0) co_return co_await RunWithin(ctx, std::move(op));
  const Context bounded = ctx.WithTimeout(idle);
  auto r = co_await RunWithin(bounded, std::move(op));
  // The step's own timeout is reported only when the caller's context is still live. If both have
  // ended, the context's error wins, so a cancelled request reads as cancelled and not as a slow
  // peer.
  if (!r && bounded.Done() && !ctx.Done()) co_return std::unexpected(adapter::TimeoutError(what));
  co_return r;
}

std::string DialAddress(const netaddr::URL& u) {
  std::string port = u.Port();
  if (port.empty()) port = u.scheme == "https" ? "443" : "80";
  return netaddr::JoinHostPort(u.Hostname(), port);
}

// The path and query for the request line, never the fragment: "/v1/x?a=1#frag" gives "/v1/x?a=1".
// An empty path becomes "/", because a request line needs a target, and force_query keeps a bare
// "?" with nothing after it.
std::string Target(const netaddr::URL& u) {
  std::string t = u.EscapedPath();
  if (t.empty()) t = "/";
  if (!u.raw_query.empty() || u.force_query) t.append("?").append(u.raw_query);
  return t;
}

}  // namespace

// The state that outlives the send. ReadSome needs the same context, stream, parser and leftover
// input that SendOnce worked with, so they are stored together here.
struct HTTPResponse::Impl {
  Context ctx;
  adapter::StreamPtr stream;
  std::string peer;  // for error messages
  std::optional<http::response_parser<http::buffer_body>> parser_slot{std::in_place};
  // Stays valid when the slot is emplaced again, since the new parser is built in the same
  // storage. It must be declared after parser_slot, because members are initialized in order.
  http::response_parser<http::buffer_body>& parser = *parser_slot;
  // Input read from the stream but not yet taken by the parser. After the header it may already
  // hold the start of the body.
  beast::flat_buffer in;
  std::size_t header_limit = 65536;
  std::chrono::nanoseconds idle{0};
  // Set once the body has ended or the connection was closed; ReadSome then answers 0 without
  // touching the stream.
  bool done = false;

  failure::Error ReadError(const ErrorCode& ec) const { return adapter::OpError("read", "tcp", peer, "", ec); }

  // Reads more input into `in`. Sets `eof` at the end of the stream.
  Awaitable<failure::Status> Fill(bool& eof) {
    eof = false;
    // The prepared space is not part of the readable input until commit, so a failed read leaves
    // `in` as it was.
    auto room = in.prepare(kReadChunk);
    auto r = co_await Step(ctx, idle, "read tcp " + peer, ReadOnce(*stream, room));
    if (!r) co_return std::unexpected(r.error());
    // The end of the stream is not a failure here, because a body without a length ends this way.
    // The caller decides with put_eof or by how far the header got.
    if (r->ec == asio::error::eof) {
      eof = true;
      co_return failure::Ok();
    }
    if (r->ec) co_return std::unexpected(ReadError(r->ec));
    in.commit(r->n);
    co_return failure::Ok();
  }

  // Turns a parser error into a protocol failure. The header limit gets its own text, as it
  // depends on the caller's options and not on the answer being malformed.
  failure::Error ParseError(const ErrorCode& ec) const {
    if (ec == http::error::header_limit) {
      return HTTPError(strfmt::Sprintf("http: answer header larger than %d bytes", header_limit), "protocol");
    }
    return HTTPError("http: bad answer: " + ec.message(), "protocol");
  }
};

// The friend through which SendOnce reaches the private constructor and impl_. A plain `new` is
// used because std::make_unique has no access to that constructor.
struct HTTPSendAccess {
  static std::unique_ptr<HTTPResponse> Make() { return std::unique_ptr<HTTPResponse>(new HTTPResponse()); }
  static HTTPResponse::Impl& Get(HTTPResponse& r) { return *r.impl_; }
};

HTTPResponse::HTTPResponse() : impl_(std::make_unique<Impl>()) {}

// Defined here, where Impl is a complete type, as the unique_ptr needs that to destroy it.
HTTPResponse::~HTTPResponse() { Close(); }

// May be called more than once. A later ReadSome sees `done` and answers 0, the same as at the end
// of the body.
void HTTPResponse::Close() {
  if (impl_ && impl_->stream) {
    impl_->stream->Close();
    impl_->done = true;
  }
}

std::string HTTPResponse::StatusLine() const {
  std::string s = std::to_string(status);
  if (!reason.empty()) s.append(" ").append(reason);
  return s;
}

std::string HTTPResponse::Header(std::string_view name) const {
  for (const auto& h : headers) {
    // The first match wins; later headers of the same name are reachable only through `headers`.
    if (text::AsciiEqualFold(h.name, name)) return h.value;
  }
  return {};
}

Awaitable<failure::Result<std::size_t>> HTTPResponse::ReadSome(std::span<char> buf) {
  Impl& m = *impl_;
  // An empty buffer also gives 0, so a caller that takes 0 as the end of the body must pass room
  // for at least one byte.
  if (m.done || buf.empty()) co_return 0;
  for (;;) {
    // Beast writes body bytes straight into the caller's buffer and moves data and size forward as
    // it does. They are set anew on each turn; nothing is overwritten, because a turn that
    // produced bytes has already returned.
    auto& body = m.parser.get().body();
    body.data = buf.data();
    body.size = buf.size();
    if (m.parser.is_done()) {
      m.done = true;
      co_return 0;
    }
    if (m.in.size() > 0) {
      ErrorCode ec;
      const std::size_t used = m.parser.put(m.in.data(), ec);
      m.in.consume(used);
      // The parser lowers body.size by what it wrote: a 100-byte buffer with 40 left means 60
      // bytes were delivered.
      const std::size_t got = buf.size() - body.size;
      // need_buffer only says that the caller's buffer is full, and need_more that the input ran
      // out inside an element. Neither is a malformed body.
      if (ec == http::error::need_buffer) ec = {};
      if (ec && ec != http::error::need_more) co_return std::unexpected(m.ParseError(ec));
      if (got > 0) co_return got;
      if (m.parser.is_done()) {
        m.done = true;
        co_return 0;
      }
      // Input was used up without yielding body bytes, as with a chunk size line, so the parser
      // gets another turn on what is left before more is read.
      if (!ec && used > 0) continue;
      // A chunk line that never ends must not grow the buffer without bound.
      if (m.in.size() > m.header_limit) co_return std::unexpected(m.ParseError(http::error::bad_chunk));
    }
    bool eof = false;
    if (auto f = co_await m.Fill(eof); !f) co_return std::unexpected(f.error());
    if (eof) {
      ErrorCode ec;
      m.parser.put_eof(ec);
      // put_eof accepts the end of a body that runs until the stream closes, and fails when more
      // was promised: "Content-Length: 10" followed by "abc" first delivers 3 bytes and ends here
      // on the next read.
      if (ec) {
        co_return std::unexpected(
            adapter::CodedError(adapter::kErrClosed, "http: connection closed before the end of the body"));
      }
      m.done = true;
      co_return 0;
    }
  }
}

Awaitable<failure::Result<HTTPResponse::Body>> HTTPResponse::ReadAll(std::size_t max) {
  Body out;
  // One byte past the cap tells a cut body from one that fits exactly.
  const std::size_t limit = max == SIZE_MAX ? max : max + 1;
  std::string buf(std::min(kReadChunk, limit), '\0');
  while (out.data.size() < limit) {
    // At least 1 here, because the loop runs only below the limit and buf holds at least one byte.
    // So a result of 0 can only mean the end of the body.
    const std::size_t want = std::min(buf.size(), limit - out.data.size());
    auto n = co_await ReadSome(std::span<char>(buf.data(), want));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) break;
    out.data.append(buf.data(), *n);
  }
  if (out.data.size() > max) {
    out.data.resize(max);
    out.truncated = true;
  }
  co_return out;
}

// Other 3xx codes, such as 304, are handed to the caller as ordinary answers.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    const bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    // The check covers the whole name before anything is changed, so a name is either fully
    // converted or returned untouched.
    if (!token) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Each "-" makes the next letter a capital, and any other character ends that state:
    // "SET-COOKIE" becomes "Set-Cookie".
    upper = c == '-';
  }
  return out;
}

namespace {

// Removes "." and ".." segments (RFC 3986 section 5.2.4).
std::string RemoveDotSegments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  const bool absolute = path.starts_with('/');
  if (absolute) pos = 1;
  bool trailing = false;
  // The condition is <= so that a path ending in "/" yields one last empty segment, which puts the
  // slash back when the parts are joined: "/a/" gives "a" and "", hence "/a/".
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(pos, end - pos);
    trailing = false;
    if (seg == ".") {
      trailing = true;
    } else if (seg == "..") {
      // A ".." with nothing left to remove is dropped, so a path cannot climb above the root:
      // "/../x" gives "/x".
      if (!out.empty()) out.pop_back();
      trailing = true;
    } else {
      out.push_back(seg);
    }
    pos = end + 1;
  }
  std::string r = absolute ? "/" : "";
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) r += '/';
    r.append(out[i]);
  }
  // A path ending in "." or ".." names a directory and keeps a final slash: "/a/b/.." gives "/a/".
  if (trailing && !r.ends_with('/')) r += '/';
  return r;
}

}  // namespace

failure::Result<netaddr::URL> ResolveLocation(const netaddr::URL& base, std::string_view location) {
  auto ref = netaddr::ParseURLQuiet(location);
  if (!ref) return failure::Fail("http: bad redirect location: " + ref.error().message, failure::kProtocol);
  if (!ref->scheme.empty()) return *ref;
  // A location such as "//cdn.com/y" names a new host but no scheme, so it takes the scheme of the
  // base URL.
  if (location.starts_with("//")) {
    auto abs = netaddr::ParseURLQuiet(base.scheme + ":" + std::string(location));
    if (!abs) return failure::Fail("http: bad redirect location: " + abs.error().message, "protocol");
    return *abs;
  }
  netaddr::URL u = base;
  // User info in the base URL is not carried into a relative redirect.
  u.user.reset();
  u.fragment = ref->fragment;
  u.raw_fragment = ref->raw_fragment;
  // Without a path the base path stays, and the base query too unless the location has its own:
  // "?z=2" against "/a/b/c?q=1" gives "/a/b/c?z=2", while "#top" keeps "q=1".
  if (ref->path.empty()) {
    if (!ref->raw_query.empty() || ref->force_query) {
      u.raw_query = ref->raw_query;
      u.force_query = ref->force_query;
    }
    return u;
  }
  std::string merged;
  const std::string ref_path = ref->EscapedPath();
  if (ref_path.starts_with('/')) {
    merged = ref_path;
  } else {
    std::string dir = base.EscapedPath();
    if (dir.empty()) dir = "/";
    // Drops the last segment but keeps its slash: from "/a/b/c" the directory is "/a/b/", so
    // "../up" merges to "/a/b/../up" and then becomes "/a/up".
    dir.erase(dir.rfind('/') + 1);
    merged = dir + ref_path;
  }
  merged = RemoveDotSegments(merged);
  // The URL is rebuilt from escaped text and parsed again, so its path fields come from one parse.
  // The fragment is left out of the text and copied over afterwards.
  std::string rebuilt = u.scheme + "://" + u.host + merged;
  if (!ref->raw_query.empty() || ref->force_query) rebuilt += "?" + ref->raw_query;
  auto out = netaddr::ParseURLQuiet(rebuilt);
  if (!out) return failure::Fail("http: bad redirect location: " + out.error().message, "protocol");
  out->fragment = ref->fragment;
  out->raw_fragment = ref->raw_fragment;
  return *out;
}

namespace {

// A Unix-domain stream connection as a Stream.
class UnixStream final : public adapter::Stream {
 public:
  explicit UnixStream(asio::local::stream_protocol::socket s) : socket_(std::move(s)) {}
  proxycore::Executor GetExecutor() override { return socket_.get_executor(); }
  Awaitable<adapter::IoResult> ReadSome(asio::mutable_buffer buf) override {
    auto [ec, n] = co_await socket_.async_read_some(buf, proxycore::kUseAwaitable);
    co_return adapter::IoResult{ec, n};
  }
  Awaitable<ErrorCode> WriteAll(asio::const_buffer data) override {
    auto [ec, n] = co_await asio::async_write(socket_, data, proxycore::kUseAwaitable);
    (void)n;
    co_return ec;
  }
  void ShutdownWrite() override {
    ErrorCode ec;
    socket_.shutdown(asio::socket_base::shutdown_send, ec);
  }
  void Close() override {
    // The overloads with an error code are used because the plain ones throw; a failure to close
    // is ignored, and closing again does nothing.
    ErrorCode ec;
    if (socket_.is_open()) socket_.close(ec);
  }

 private:
  asio::local::stream_protocol::socket socket_;
};

// Takes the path by value so that it lives in the coroutine frame, independent of the function
// object that DialUnix returned.
Awaitable<failure::Result<adapter::StreamPtr>> ConnectUnix(std::string path) {
  asio::local::stream_protocol::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect(asio::local::stream_protocol::endpoint(path), proxycore::kUseAwaitable);
  if (ec) co_return std::unexpected(adapter::OpError("dial", "unix", path, "", ec));
  co_return std::make_unique<UnixStream>(std::move(s));
}

}  // namespace

DialFunc DialUnix(std::string path) {
  return [path = std::move(path)](const Context&, std::string, std::string) { return ConnectUnix(path); };
}

TLSFactory TLSFor(proxycore::tls::ClientOptions base) {
  return [base = std::move(base)](const std::string& host) {
    proxycore::tls::ClientOptions o = base;
    o.enabled = true;
    // Offers only HTTP/1.1 unless the caller chose otherwise, because this client can write and
    // parse nothing newer.
    if (o.alpn.empty()) o.alpn = {"http/1.1"};
    return proxycore::tls::Client::New(o, host, proxycore::tls::Above::kHttp1);
  };
}

namespace {

using TLSCache = std::map<std::string, std::shared_ptr<proxycore::tls::Client>>;

// The request target an HTTP proxy takes: the whole URL without a fragment.
std::string AbsoluteTarget(const netaddr::URL& u) { return u.scheme + "://" + u.host + Target(u); }

// Opens a tunnel to `target` ("host:port") through the HTTP proxy at the
// other end of `s`; an answer other than 2xx fails with its status.
Awaitable<failure::Result<adapter::StreamPtr>> Connect(adapter::StreamPtr s, std::string target, std::string what) {
  // For a target of "web.local:443" the request reads "CONNECT web.local:443 HTTP/1.1" with the
  // same value as Host.
  const std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  if (ErrorCode ec = co_await s->WriteAll(asio::buffer(req))) {
    co_return std::unexpected(adapter::OpError("write", "tcp", what, "", ec));
  }
  auto head = co_await proxycore::transport::ReadResponseHead(*s, what);
  if (!head) co_return std::unexpected(head.error());
  if (head->status < 200 || head->status > 299) {
    std::string text = what + ": CONNECT " + target + ": " + std::to_string(head->status);
    if (!head->reason.empty()) text += " " + head->reason;
    co_return std::unexpected(HTTPError(std::move(text)));
  }
  // Bytes that arrived behind the proxy's header already belong to the tunnel. They are put in
  // front of the stream, or the TLS handshake would miss its first input.
  if (head->rest.empty()) co_return std::move(s);
  std::vector<std::byte> prefix(head->rest.size());
  std::memcpy(prefix.data(), head->rest.data(), prefix.size());
  co_return std::make_unique<adapter::PrefixedStream>(std::move(s), std::move(prefix));
}

// One request on a fresh connection; answers once the header is read.
Awaitable<failure::Result<std::unique_ptr<HTTPResponse>>> SendOnce(const Context& ctx, const HTTPClientOptions& options,
                                                                   const HTTPRequest& request, const netaddr::URL& u,
                                                                   TLSCache& tls_cache) {
  const bool https = u.scheme == "https";
  const bool proxied = !options.proxy.empty();
  // With a proxy the dial goes to the proxy, and the server's own address appears only in the
  // CONNECT or in the absolute target.
  const std::string address = proxied ? options.proxy : DialAddress(u);
  if (!options.dial) co_return std::unexpected(HTTPError("http: no dial function"));

  auto dialed = co_await Step(ctx, options.idle_timeout, "dial tcp " + address, options.dial(ctx, "tcp", address));
  if (!dialed) co_return std::unexpected(dialed.error());
  adapter::StreamPtr stream = std::move(*dialed);

  // The tunnel has to stand before the handshake below, so that TLS runs with the server and not
  // with the proxy.
  if (proxied && https) {
    auto tunnel = co_await Step(ctx, options.idle_timeout, "proxy CONNECT via " + address,
                                Connect(std::move(stream), DialAddress(u), "proxy " + address));
    if (!tunnel) co_return std::unexpected(tunnel.error());
    stream = std::move(*tunnel);
  }

  if (https) {
    const std::string host = u.Hostname();
    // A reference into the map, so the client made below is stored for later hops.
    auto& client = tls_cache[host];
    if (!client) {
      auto made = options.tls ? options.tls(host) : TLSFor({})(host);
      if (!made) {
        stream->Close();
        co_return std::unexpected(made.error());
      }
      client = *made;
    }
    auto secured =
        co_await Step(ctx, options.idle_timeout, "tls handshake with " + host, client->Handshake(std::move(stream)));
    if (!secured) co_return std::unexpected(secured.error());
    stream = std::move(*secured);
  }

  http::request<http::string_body> req;
  req.version(11);
  req.method_string(request.method);
  // Only a plain http request through a proxy carries the whole URL; inside a CONNECT tunnel the
  // server sees an ordinary path.
  req.target(proxied && !https ? AbsoluteTarget(u) : Target(u));
  req.set(http::field::host, u.host);
  for (const auto& h : request.headers) {
    // These headers are decided here. A caller's "Connection: keep-alive" would contradict the
    // single use of the connection, and a length of its own could disagree with the body.
    if (text::AsciiEqualFold(h.name, "Host") || text::AsciiEqualFold(h.name, "Connection") ||
        text::AsciiEqualFold(h.name, "Content-Length") || text::AsciiEqualFold(h.name, "Transfer-Encoding")) {
      continue;
    }
    req.insert(h.name, h.value);
  }
  req.set(http::field::connection, "close");
  req.body() = request.body;
  // Adds the Content-Length: a body of "{}" gives 2. A GET without a body skips this step.
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
    req.prepare_payload();
  }
  std::ostringstream os;
  os << req;
  const std::string wire = os.str();

  auto resp = HTTPSendAccess::Make();
  HTTPResponse::Impl& m = HTTPSendAccess::Get(*resp);
  m.ctx = ctx;
  // Has to be read before the stream is moved into the response on the next line. The dialed
  // address stands in when the stream has no valid remote one.
  m.peer = stream->RemoteAddress().IsValid() ? stream->RemoteAddress().String() : address;
  m.stream = std::move(stream);
  m.header_limit = options.header_limit;
  m.idle = options.idle_timeout;
  // A Beast parser handles a single message, so each interim answer needs a new one with the
  // limits set again. The body limit is lifted because Beast's default would fail large downloads,
  // and HEAD skips the body because its Content-Length announces bytes that never come.
  const auto fresh_parser = [&] {
    m.parser_slot.emplace();
    m.parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
    m.parser.body_limit(boost::none);
    if (request.method == "HEAD") m.parser.skip(true);
  };
  fresh_parser();

  auto wrote = co_await Step(ctx, m.idle, "write tcp " + m.peer, WriteOnce(*m.stream, asio::buffer(wire)));
  if (!wrote) co_return std::unexpected(wrote.error());
  if (*wrote) co_return std::unexpected(adapter::OpError("write", "tcp", m.peer, "", *wrote));

  bool any = false;
  for (;;) {
    if (m.parser.is_header_done()) {
      // An interim answer (100 Continue, 103 Early Hints) comes before the
      // real one on the same connection.
      const unsigned code = m.parser.get().result_int();
      // A 101 ends the exchange of HTTP messages on the connection, so it counts as the final
      // answer and not as an interim one.
      if (code < 100 || code >= 200 || code == 101) break;
      fresh_parser();
    }
    if (m.in.size() > 0) {
      ErrorCode ec;
      const std::size_t used = m.parser.put(m.in.data(), ec);
      m.in.consume(used);
      if (ec == http::error::need_buffer) ec = {};
      if (ec && ec != http::error::need_more) co_return std::unexpected(m.ParseError(ec));
      // Back to the top to tell an interim answer from the real one. Input behind this header
      // stays in `in`, for the next parser or for ReadSome.
      if (m.parser.is_header_done()) continue;
      if (!ec && used > 0) continue;
      // Beast checks the limit only on what it was given; bound the
      // buffered header ourselves as well.
      if (m.in.size() > options.header_limit) {
        co_return std::unexpected(m.ParseError(http::error::header_limit));
      }
    }
    bool eof = false;
    if (auto f = co_await m.Fill(eof); !f) co_return std::unexpected(f.error());
    if (eof) {
      co_return std::unexpected(adapter::CodedError(
          adapter::kErrClosed, any || m.in.size() > 0 ? "http: connection closed inside the answer header"
                                                      : "http: connection closed before the answer"));
    }
    // Remembers that input has arrived, since the parser may have emptied the buffer by the time
    // the stream ends; the two failure texts above depend on it.
    any = true;
  }

  const auto& msg = m.parser.get();
  resp->status = static_cast<int>(msg.result_int());
  resp->reason = std::string(msg.reason());
  for (const auto& f : msg) resp->headers.push_back({std::string(f.name_string()), std::string(f.value())});
  resp->url = u.String();
  // An answer without a body, such as one to HEAD, is complete already, so ReadSome never waits on
  // the stream for it.
  if (m.parser.is_done()) m.done = true;
  co_return resp;
}

}  // namespace

Awaitable<failure::Result<std::unique_ptr<HTTPResponse>>> HTTPSend(Context ctx, HTTPClientOptions options,
                                                                   HTTPRequest request) {
  auto parsed = netaddr::ParseURLQuiet(request.url);
  if (!parsed) co_return std::unexpected(HTTPError("http: bad URL: " + parsed.error().message, "bad_request"));
  netaddr::URL u = std::move(*parsed);
  if (u.scheme != "http" && u.scheme != "https") {
    co_return std::unexpected(HTTPError(strfmt::Sprintf("http: unsupported scheme %q", u.scheme), "bad_request"));
  }
  if (u.Hostname().empty()) co_return std::unexpected(HTTPError("http: no host in the URL", "bad_request"));
  TLSCache tls_cache;
  // Each turn sends one request. Changes to the method, body and headers made for a redirect stay
  // in `request` for all later hops.
  for (int followed = 0;; ++followed) {
    auto resp = co_await SendOnce(ctx, options, request, u, tls_cache);
    if (!resp) co_return resp;
    if (!IsRedirect((*resp)->status) || !options.redirect) co_return resp;
    const std::string location = (*resp)->Header("Location");
    if (location.empty()) co_return resp;
    auto next = ResolveLocation(u, location);
    if (!next) co_return std::unexpected(next.error());
    // The hook is asked before the limit and the scheme check, so its own failure text takes
    // precedence over theirs.
    auto follow = options.redirect(**resp, *next, followed);
    if (!follow) co_return std::unexpected(follow.error());
    if (!*follow) co_return resp;
    // `followed` starts at 0, so the check fires at 19: at most 20 requests are sent, and the
    // twentieth redirect the hook accepts ends the chain.
    if (followed + 1 >= kRedirectHardLimit) {
      co_return std::unexpected(HTTPError(strfmt::Sprintf("http: stopped after %d redirects", kRedirectHardLimit)));
    }
    if (next->scheme != "http" && next->scheme != "https") {
      co_return std::unexpected(HTTPError(strfmt::Sprintf("http: unsupported scheme %q", next->scheme), "bad_request"));
    }
    const int status = (*resp)->status;
    (*resp)->Close();
    // A 303 turns every method but HEAD into GET, while 301 and 302 do so only for POST. After 307
    // and 308 the method and body are sent again unchanged.
    if ((status == 303 && request.method != "HEAD") || ((status == 301 || status == 302) && request.method == "POST")) {
      request.method = "GET";
      request.body.clear();
    }
    // Credentials stay with the host they were meant for.
    if (next->Hostname() != u.Hostname()) {
      std::erase_if(request.headers, [](const HTTPHeader& h) {
        return text::AsciiEqualFold(h.name, "Authorization") || text::AsciiEqualFold(h.name, "Cookie");
      });
    }
    u = std::move(*next);
  }
}

}  // namespace ostrel::core
