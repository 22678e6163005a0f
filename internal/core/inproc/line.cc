// The service's own traffic through one outbound of the running instance
// (fetch, download, probe) and DNS queries through its DNS router.

#include <algorithm>
#include <array>
#include <atomic>

#include "internal/core/httpclient.h"
#include "internal/core/inproc/engine.h"
#include "internal/core/inproc/run.h"
#include "internal/core/inproc/smart_group.h"
#include "internal/core/probe.h"
#include "internal/failure/try.h"
#include "internal/netaddr/addr.h"
#include "internal/netaddr/url.h"
#include "internal/proxycore/adapter/group.h"
#include "internal/proxycore/dns/message.h"
#include "internal/proxycore/dns/router.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::core::inproc {

namespace adapter = proxycore::adapter;
namespace dns = proxycore::dns;
using proxycore::Awaitable;

namespace {

// Fetch hands this limit, 64 KiB, to ReadAll; Download takes its limit from the caller instead.
constexpr std::size_t kFetchLimit = 65536;
constexpr int kMaxRedirects = 10;
constexpr std::chrono::seconds kDNSTimeout{10};

// The type string decides whether the local-address checks in DialVia apply. A further outbound
// type that connects to destinations itself has to be listed here, or those checks pass it by.
bool IsDirectType(std::string_view type) { return type == "direct" || type == "ostrel-tailscale-direct"; }

// Whether the outbound that carried a dial (the last of its chain) reaches
// destinations itself.
bool DialedDirectly(const adapter::OutboundManager& outbounds, const std::vector<std::string>& chain) {
  // DialVia seeds the chain with the tag of the outbound it dials, so back() is that outbound
  // unless the dial added others behind it. An empty chain or a tag that is not found counts as
  // not direct.
  if (chain.empty()) return false;
  const adapter::Outbound* last = outbounds.Find(chain.back());
  return last != nullptr && IsDirectType(last->Type());
}

// Dials through `out`. With `refuse_local`, a dial that reaches its
// destination directly fails with LocalAddressError(prefix, host) when the
// destination is a local address: an address literal before the dial, a
// name by the address the connection reached, before any byte is sent.
// Through a proxy the proxy decides.
Awaitable<failure::Result<adapter::StreamPtr>> DialVia(adapter::Outbound* out, const adapter::OutboundManager* outbounds,
                                                       bool refuse_local, std::string prefix, std::string address) {
  auto hp = netaddr::SplitHostPort(address);
  if (!hp) co_return std::unexpected(hp.error());
  auto port = netaddr::ParsePort(hp->port);
  if (!port) co_return std::unexpected(port.error());
  adapter::Destination dest = adapter::Destination::FromHost(hp->host, *port);
  // An address literal can be judged without a connection. RealTag turns a group into the outbound
  // it uses now. That choice may differ by the time of the dial, so the check after the dial goes
  // by the chain the dial really took.
  if (refuse_local && dest.IsIP() && IsLocalAddress(dest.ip)) {
    adapter::Outbound* real = outbounds->Find(adapter::RealTag(*outbounds, *out, adapter::Network::kTCP));
    if (real != nullptr && IsDirectType(real->Type())) co_return std::unexpected(LocalAddressError(prefix, hp->host));
  }
  proxycore::Executor ex = co_await asio::this_coro::executor;
  // The chain starts with this outbound's tag and is read back below to learn who carried the
  // dial.
  adapter::ConnContext cc{ex, nullptr, {out->Tag()}};
  auto stream = co_await out->DialStream(cc, dest);
  if (!stream) co_return std::unexpected(stream.error());
  // This catches what the first check cannot: a host name shows its address once the connection
  // stands. The stream is closed here, so a refused connection is not handed on.
  if (refuse_local && DialedDirectly(*outbounds, cc.chain)) {
    adapter::Destination reached = (*stream)->RemoteAddress();
    if (reached.IsIP() && IsLocalAddress(reached.ip)) {
      (*stream)->Close();
      co_return std::unexpected(LocalAddressError(prefix, hp->host));
    }
  }
  co_return std::move(*stream);
}

// The returned function keeps plain pointers, so the outbound and its manager must outlive it. It
// ignores the context and the network name it is given and dials a TCP stream whatever they say.
// DialVia takes the prefix and address by value because its coroutine can still run after this
// call has returned.
DialFunc OutboundDial(adapter::Outbound& out, const adapter::OutboundManager& outbounds, bool refuse_local,
                      std::string prefix) {
  return [out = &out, outbounds = &outbounds, refuse_local, prefix = std::move(prefix)](
             const Context&, std::string, std::string address) {
    return DialVia(out, outbounds, refuse_local, prefix, std::move(address));
  };
}

bool HTTPScheme(std::string_view url) {
  auto u = netaddr::ParseURLQuiet(url);
  return u && (u->scheme == "http" || u->scheme == "https");
}

failure::Error OnlyHTTP() { return failure::Error{{}, "fetch: only http and https URLs", {}}; }

// GET of `url` through `out`: User-Agent "Ostrel", no keep-alive, at most
// 10 redirects (http and https only, through the same outbound). An answer
// other than 200 fails with "HTTP <status line>".
Awaitable<failure::Result<std::unique_ptr<HTTPResponse>>> Get(const Context& ctx, adapter::Outbound& out,
                                                              const adapter::OutboundManager& outbounds,
                                                              bool public_only, std::string url) {
  HTTPClientOptions opts;
  // The refusal sits in the dial function and not in a check of the URL, so it also holds for the
  // connections redirects lead to.
  opts.dial = OutboundDial(out, outbounds, public_only, "fetch");
  opts.redirect = [](const HTTPResponse&, const netaddr::URL& next, int followed) -> failure::Result<bool> {
    if (next.scheme != "http" && next.scheme != "https") return failure::Fail(OnlyHTTP());
    // With a limit of 10, a call with followed at 9 passes and one with 10 ends the request.
    if (followed >= kMaxRedirects) {
      return failure::Fail(strfmt::Sprintf("fetch: stopped after %d redirects", kMaxRedirects));
    }
    return true;
  };
  HTTPRequest req;
  req.method = "GET";
  req.url = std::move(url);
  req.headers.push_back({"User-Agent", "Ostrel"});
  auto resp = co_await HTTPSend(ctx, opts, std::move(req));
  if (!resp) co_return std::unexpected(resp.error());
  // Other success codes fail too: a 204 or 206 becomes an error. The status line is copied before
  // the response is closed.
  if ((*resp)->status != 200) {
    std::string line = (*resp)->StatusLine();
    (*resp)->Close();
    co_return failure::Fail("HTTP " + line);
  }
  // The response goes back open, and the caller has to read the body and close it.
  co_return std::move(*resp);
}

failure::Error OutboundNotFound(std::string_view tag) {
  return strfmt::Errorf("outbound %q not found", tag);
}

}  // namespace

// The outbound and the scheme are checked on the calling thread, so a wrong tag or URL fails
// before work reaches the worker. `run` stays in scope until RunOnWorker returns, and the
// coroutine uses raw pointers into its instance.
failure::Result<std::string> Core::Fetch(const Context& ctx, std::string_view outbound, std::string_view url) {
  OSTREL_TRY_ASSIGN(auto run, running());
  adapter::Outbound* out = run->inst->outbounds().Find(outbound);
  if (out == nullptr) return failure::Fail(OutboundNotFound(outbound));
  if (!HTTPScheme(url)) return failure::Fail(OnlyHTTP());
  bool public_only = public_targets_only();
  // The lambda captures nothing and gets all it needs as parameters. Parameters are copied into
  // the coroutine frame, while captures would stay in the lambda object and could be gone when the
  // coroutine resumes. For the same reason the URL is passed as a string, not as a view.
  auto op = [](Context ctx, adapter::Outbound* out, const adapter::OutboundManager* outbounds, bool public_only,
               std::string url) -> Awaitable<failure::Result<std::string>> {
    auto resp = co_await Get(ctx, *out, *outbounds, public_only, std::move(url));
    if (!resp) co_return std::unexpected(resp.error());
    // The response is closed before the result is tested, so a failed read closes it as well.
    auto body = co_await (*resp)->ReadAll(kFetchLimit);
    (*resp)->Close();
    if (!body) co_return std::unexpected(body.error());
    co_return std::move(body->data);
  };
  return RunOnWorker<std::string>(*run, ctx, op(ctx, out, &run->inst->outbounds(), public_only, std::string(url)));
}

// Errors travel inside the result, next to the byte count and the time. The failures before the
// transfer starts report zero for both.
DownloadResult Core::Download(const Context& ctx, std::string_view outbound, std::string_view url, std::int64_t max) {
  auto run = running();
  if (!run) return DownloadResult{0, {}, run.error()};
  adapter::Outbound* out = (*run)->inst->outbounds().Find(outbound);
  if (out == nullptr) return DownloadResult{0, {}, OutboundNotFound(outbound)};
  if (!HTTPScheme(url)) return DownloadResult{0, {}, OnlyHTTP()};
  bool public_only = public_targets_only();
  // Kept outside the coroutine: a download that the caller's context cuts
  // short still tells how far it got.
  struct Progress {
    // Both values are written on the worker and read by the calling thread, hence the atomics. The
    // shared pointer keeps them alive for whichever side finishes last.
    std::atomic<std::int64_t> bytes{0};
    std::atomic<std::int64_t> took_ns{0};
  };
  auto progress = std::make_shared<Progress>();
  auto op = [](Context ctx, adapter::Outbound* out, const adapter::OutboundManager* outbounds, bool public_only,
               std::string url, std::int64_t max,
               std::shared_ptr<Progress> progress) -> Awaitable<failure::Result<std::int64_t>> {
    auto resp = co_await Get(ctx, *out, *outbounds, public_only, std::move(url));
    if (!resp) co_return std::unexpected(resp.error());
    // The clock starts when Get has returned, so the time covers the body and not the dial, the
    // redirects or the wait for the headers.
    auto started = std::chrono::steady_clock::now();
    auto note_time = [&] {
      progress->took_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now() - started).count());
    };
    std::vector<char> buf(64 * 1024);
    std::int64_t copied = 0;
    failure::Status status;
    while (copied < max) {
      // The last read is cut to what is left. With max 100000, a first read that fills the
      // 65536-byte buffer leaves room for 34464. A max of zero or less skips the loop and succeeds
      // with 0 bytes.
      std::size_t room = static_cast<std::size_t>(std::min<std::int64_t>(max - copied, static_cast<std::int64_t>(buf.size())));
      auto n = co_await (*resp)->ReadSome(std::span<char>(buf.data(), room));
      if (!n) {
        status = std::unexpected(n.error());
        break;
      }
      // A read of zero bytes is the end of the body and leaves the status good.
      if (*n == 0) break;
      copied += static_cast<std::int64_t>(*n);
      // Stored after each read, so a transfer stopped at the next await has already reported these
      // bytes.
      progress->bytes.store(copied);
      note_time();
    }
    note_time();
    (*resp)->Close();
    if (!status) co_return std::unexpected(status.error());
    co_return copied;
  };
  auto r = RunOnWorker<std::int64_t>(
      **run, ctx, op(ctx, out, &(*run)->inst->outbounds(), public_only, std::string(url), max, progress));
  DownloadResult res;
  res.bytes = progress->bytes.load();
  res.took = std::chrono::nanoseconds(progress->took_ns.load());
  // Three outcomes are told apart. A finished transfer gives its own count. With 5000 bytes read
  // and the context done, the result is 5000 bytes and no error. With 5000 bytes read and a
  // connection that broke while the context was still live, it is 5000 bytes with the error.
  if (r) {
    res.bytes = *r;
  } else if (!(res.bytes > 0 && ctx.Done())) {
    // A download cut short by the caller's time limit still counts.
    res.error = r.error();
  }
  return res;
}

// The request is validated before the running instance is looked up, so a bad request is reported
// even when nothing runs. Local addresses are refused here whatever public_targets_only says,
// unlike in Fetch and Download.
failure::Result<ProbeResponse> Core::Probe(const Context& ctx, std::string_view outbound,
                                           const ProbeRequest& request) {
  OSTREL_RETURN_IF_ERROR(ValidateProbe(request));
  OSTREL_TRY_ASSIGN(auto run, running());
  adapter::Outbound* out = run->inst->outbounds().Find(outbound);
  if (out == nullptr) return failure::Fail(OutboundNotFound(outbound));
  DialFunc dial = OutboundDial(*out, run->inst->outbounds(), true, "probe");
  return RunOnWorker<ProbeResponse>(*run, ctx, HTTPProbe(ctx, std::move(dial), nullptr, request));
}

failure::Result<GroupProbe> Core::ProbeGroup(const Context& ctx, std::string_view group, std::string_view dest,
                                             bool dry_run) {
  OSTREL_TRY_ASSIGN(auto run, running());
  adapter::Outbound* o = run->inst->outbounds().Find(group);
  if (o == nullptr) return failure::Fail(strfmt::Sprintf("no group %q", group));
  Smart* sm = AsSmart(*o);
  if (sm == nullptr) return failure::Fail("not a smart group");
  auto hp = netaddr::SplitHostPort(dest);
  std::optional<adapter::Destination> target;
  if (hp && !hp->host.empty()) {
    // Port 0 parses but is refused. A missing port, an empty host as in ":443" and "host:0" all
    // leave target empty and end in the same message below.
    if (auto port = netaddr::ParsePort(hp->port); port && *port != 0) {
      target = adapter::Destination::FromHost(hp->host, *port);
    }
  }
  if (!target || !target->IsValid()) return failure::Fail(strfmt::Sprintf("dest %q: want host:port", dest));
  auto op = [](Smart* sm, adapter::Destination d, bool dry) -> Awaitable<failure::Result<GroupProbe>> {
    co_return co_await sm->Diagnose(std::move(d), dry);
  };
  return RunOnWorker<GroupProbe>(*run, ctx, op(sm, std::move(*target), dry_run));
}

failure::Result<DNSResponse> Core::QueryDNS(const Context& ctx, std::string_view name, std::string_view qtype) {
  OSTREL_TRY_ASSIGN(auto run, running());
  // An empty type means A, and "aaaa" is looked up as "AAAA". The error quotes the caller's own
  // spelling.
  std::string type_text = qtype.empty() ? std::string("A") : text::AsciiUpper(qtype);
  auto type = dns::TypeByName(type_text);
  if (!type) return failure::Fail(strfmt::Sprintf("unknown query type %q", qtype));
  std::string fqdn(name);
  // The query needs a rooted name: "example.com" becomes "example.com.", a name that ends in a dot
  // stays as it is, and an empty name becomes ".", the root.
  if (fqdn.empty() || fqdn.back() != '.') fqdn += '.';
  auto query = dns::BuildQuery(fqdn, *type, dns::RandomID());
  if (!query) return std::unexpected(query.error());
  auto op = [](dns::Router* router, dns::Bytes query) -> Awaitable<failure::Result<dns::Bytes>> {
    // Its answers name no later connection.
    proxycore::Executor ex = co_await asio::this_coro::executor;
    dns::ExchangeOptions options;
    options.no_reverse_mapping = true;
    co_return co_await router->Exchange(ex, query, options);
  };
  // The time limit is derived from the caller's context, so a caller without a deadline does not
  // wait forever.
  OSTREL_TRY_ASSIGN(auto reply, RunOnWorker<dns::Bytes>(*run, ctx.WithTimeout(kDNSTimeout),
                                                        op(&run->inst->dns_router(), std::move(*query))));
  OSTREL_TRY_ASSIGN(auto described, dns::Describe(reply));
  DNSResponse out;
  // The response code is not tested, so a reply with NXDOMAIN comes back as a result with that
  // name and not as a failure.
  out.rcode = described.rcode_name;
  for (auto& a : described.answers) {
    out.answers.push_back(DNSRecord{std::move(a.name), std::move(a.type), a.ttl, std::string(text::TrimSpace(a.data))});
  }
  return out;
}

}  // namespace ostrel::core::inproc
