// The DNS query: which DNS step would answer a name under the live
// profile, and what the running engine answers for it.

#include <chrono>
#include <string>
#include <utility>

#include "internal/daemon/network/network.h"
#include "internal/netaddr/addr.h"
#include "internal/route/route.h"

namespace ostrel::daemon::network {

namespace {

constexpr auto kQueryLimit = std::chrono::seconds(6);

// The engine's fake-IP ranges, parsed once.
const netaddr::Prefix& FakeV4() {
  static const netaddr::Prefix p = *netaddr::Prefix::Parse("198.18.0.0/15");
  return p;
}
const netaddr::Prefix& FakeV6() {
  static const netaddr::Prefix p = *netaddr::Prefix::Parse("fc00::/18");
  return p;
}

}  // namespace

bool IsFakeIP(std::string_view text) {
  auto a = netaddr::Addr::Parse(text);
  if (!a) return false;
  // The parser reads "::ffff:a.b.c.d" as IPv4; written with colons it is an
  // IPv6 address, and no mapped address lies inside the IPv6 range.
  if (text.find(':') != std::string_view::npos) return a->Is6() && FakeV6().Contains(*a);
  return a->Is4() && FakeV4().Contains(*a);
}

api::Result<api::DNSQueryResult> Slice::DNSQuery(const core::Context& ctx, const api::DNSQuery& req) {
  failure::Result<profile::Resolved> resolved = std::unexpected(failure::Error{});
  std::shared_ptr<core::Core> engine;
  {
    auto lock = kernel_.Lock();
    // Laid as a build lays it, so module hosts, DNS policies and the
    // network policy's mode show as the engine has them.
    resolved = kernel_.Resolve(kernel_.LaidLocked(kernel_.ProfileLocked()));
    engine = kernel_.Engine();
  }
  if (!resolved) return std::unexpected(api::NewError(api::kInvalid, resolved.error().message));
  auto ex = route::ExplainDNS(*resolved, req.name, req.type);
  if (!ex) return std::unexpected(api::NewError(api::kBadRequest, ex.error().message));

  api::DNSQueryResult result{.explanation = std::move(*ex)};
  const route::DNSExplanation& e = result.explanation;
  api::DNSLive& out = result.live;
  auto* dns = dynamic_cast<core::DNSResolver*>(engine.get());
  if (engine == nullptr || !engine->Running()) {
    out.live_error = "the core is not running; start it to see the answer";
  } else if (dns == nullptr) {
    out.live_error = "this core cannot answer DNS queries";
  } else {
    const core::Context limited = ctx.WithTimeout(kQueryLimit);
    auto answer = dns->QueryDNS(limited, e.name, e.type);
    limited.Cancel();
    if (!answer) {
      out.live_error = answer.error().message;
    } else {
      out.live = true;
      out.rcode = std::move(answer->rcode);
      out.answers = std::move(answer->answers);
      result.explanation.fake_ip = false;
      for (const core::DNSRecord& r : out.answers) {
        if ((r.type == "A" || r.type == "AAAA") && IsFakeIP(r.data)) result.explanation.fake_ip = true;
      }
    }
  }
  return result;
}

}  // namespace ostrel::daemon::network
