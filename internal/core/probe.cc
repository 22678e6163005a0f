#include "internal/core/probe.h"

#include <array>

#include "internal/netaddr/url.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::core {

namespace adapter = proxycore::adapter;

std::span<const std::string_view> ProbeHeaders() {
  static constexpr std::array<std::string_view, 4> kHeaders = {"User-Agent", "Accept", "Accept-Language", "Referer"};
  return kHeaders;
}

std::span<const std::string_view> PrivateSuffixes() {
  static constexpr std::array<std::string_view, 14> kSuffixes = {
      "localhost",   "local", "lan",     "internal", "intranet", "home",  "home.arpa",
      "localdomain", "corp",  "private", "test",     "invalid",  "onion", "example"};
  return kSuffixes;
}

failure::Status ValidateProbe(const ProbeRequest& request) {
  if (request.method != "GET" && request.method != "HEAD") return failure::Fail("probe: only GET and HEAD");
  if (request.max_body < 0 || request.max_body > kProbeBodyMax) return failure::Fail("probe: body cap out of range");
  return ValidateProbeURL(request.url);
}

namespace {

bool OnlyDigitsAndDots(std::string_view s) {
  for (char c : s) {
    if (c != '.' && (c < '0' || c > '9')) return false;
  }
  return true;
}

bool PublicName(std::string_view host) {
  if (host.find('.') == std::string_view::npos) return false;
  for (std::string_view suffix : PrivateSuffixes()) {
    if (host == suffix) return false;
    if (host.size() > suffix.size() && host.ends_with(suffix) && host[host.size() - suffix.size() - 1] == '.') {
      return false;
    }
  }
  for (char c : host) {
    const bool ok = c == '-' || c == '.' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
    if (!ok) return false;
  }
  return true;
}

}  // namespace

failure::Status ValidateProbeURL(std::string_view raw) {
  auto u = netaddr::ParseURLQuiet(raw);
  if (!u) return failure::Fail("probe: not a URL");
  if (u->scheme != "https") return failure::Fail("probe: https only");
  if (u->user.has_value()) return failure::Fail("probe: no user info in the URL");
  if (const std::string port = u->Port(); !port.empty() && port != "443") {
    return failure::Fail("probe: port 443 only");
  }
  std::string host = text::AsciiLower(u->Hostname());
  if (host.ends_with('.')) host.pop_back();
  if (host.empty()) return failure::Fail("probe: no host");
  if (netaddr::Addr::Parse(host) || OnlyDigitsAndDots(host) || host.starts_with("0x")) {
    return failure::Fail("probe: a host name, not an address");
  }
  if (!PublicName(host)) return failure::Fail("probe: a public host name");
  return failure::Ok();
}

bool IsLocalAddress(const netaddr::Addr& addr) {
  if (!addr.IsValid()) return false;
  if (addr.IsLoopback() || addr.IsUnspecified() || addr.IsLinkLocalUnicast() || addr.IsPrivate() ||
      addr.IsMulticast()) {
    return true;
  }
  // 100.64.0.0/10, also written as an IPv4-mapped IPv6 address.
  const std::uint8_t* b = addr.data();
  std::array<std::uint8_t, 2> v4{};
  if (addr.Is4()) {
    v4 = {b[0], b[1]};
  } else {
    static constexpr std::array<std::uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (!std::equal(kMapped.begin(), kMapped.end(), b)) return false;
    v4 = {b[12], b[13]};
  }
  return v4[0] == 100 && (v4[1] & 0xc0) == 64;
}

failure::Error LocalAddressError(std::string_view prefix, std::string_view host) {
  return failure::Error{
      std::string(failure::kLocalAddress), strfmt::Sprintf("%s: %s resolves to a local address", prefix, host), {}};
}

namespace {

// A coroutine of its own with copied arguments, so that it never refers to
// the lambda that started it.
proxycore::Awaitable<failure::Result<adapter::StreamPtr>> DialRefusingLocal(DialFunc dial, std::string prefix,
                                                                            Context ctx, std::string network,
                                                                            std::string address) {
  std::string host = address;
  if (auto hp = netaddr::SplitHostPort(address)) host = hp->host;
  if (auto ip = netaddr::Addr::Parse(host); ip && IsLocalAddress(*ip)) {
    co_return std::unexpected(LocalAddressError(prefix, host));
  }
  auto s = co_await dial(ctx, std::move(network), address);
  if (!s) co_return s;
  // A name is judged by where the connection went, before any byte of the
  // request is sent.
  const adapter::Destination remote = (*s)->RemoteAddress();
  if (remote.IsIP() && IsLocalAddress(remote.ip)) {
    (*s)->Close();
    co_return std::unexpected(LocalAddressError(prefix, host));
  }
  co_return s;
}

}  // namespace

DialFunc RefuseLocalTargets(DialFunc dial, std::string prefix) {
  return [dial = std::move(dial), prefix = std::move(prefix)](const Context& ctx, std::string network,
                                                              std::string address) {
    return DialRefusingLocal(dial, prefix, ctx, std::move(network), std::move(address));
  };
}

proxycore::Awaitable<failure::Result<ProbeResponse>> HTTPProbe(Context parent, DialFunc dial, TLSFactory tls,
                                                               ProbeRequest request) {
  if (auto v = ValidateProbe(request); !v) co_return std::unexpected(v.error());
  const Context ctx = parent.WithTimeout(kProbeTimeout);
  if (!netaddr::ParseURLQuiet(request.url)) co_return std::unexpected(failure::Error{{}, "probe: bad request", {}});

  HTTPClientOptions options;
  options.dial = std::move(dial);
  options.tls = std::move(tls);
  options.header_limit = 65536;
  const bool follow = request.follow_redirects;
  options.redirect = [follow](const HTTPResponse&, const netaddr::URL& next, int followed) -> failure::Result<bool> {
    if (!follow || followed >= kProbeMaxRedirects) return false;
    return ValidateProbeURL(next.String()).has_value();
  };

  HTTPRequest req;
  req.method = request.method;
  req.url = request.url;
  for (const auto& [name, value] : request.header) {
    for (std::string_view allowed : ProbeHeaders()) {
      if (text::AsciiEqualFold(name, allowed)) req.headers.push_back({std::string(allowed), value});
    }
  }

  auto sent = co_await HTTPSend(ctx, std::move(options), std::move(req));
  if (!sent) co_return std::unexpected(sent.error());
  HTTPResponse& resp = **sent;

  ProbeResponse out;
  out.status = resp.status;
  out.final_url = resp.url;
  for (const auto& h : resp.headers) {
    std::string name = CanonicalHeaderKey(h.name);
    if (name == "Set-Cookie" || name == "Set-Cookie2") continue;
    auto [it, fresh] = out.header.try_emplace(std::move(name), h.value);
    if (!fresh) it->second.append(", ").append(h.value);
  }
  if (request.method != "HEAD") {
    const std::size_t cap = request.max_body == 0 ? kProbeBodyDefault : static_cast<std::size_t>(request.max_body);
    auto body = co_await resp.ReadAll(cap);
    if (!body) co_return std::unexpected(body.error());
    out.body.data = std::move(body->data);
    out.truncated = body->truncated;
  }
  resp.Close();
  co_return out;
}

}  // namespace ostrel::core
