// The everyday-site check: a few well-known sites fetched at once through
// the main listener, as an app on this computer would fetch them.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "internal/core/httpclient.h"
#include "internal/daemon/base/download.h"
#include "internal/daemon/base/summary.h"
#include "internal/daemon/observe/observe.h"
#include "internal/netaddr/url.h"

namespace ostrel::daemon::observe {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kSiteLimit = 8s;
constexpr std::size_t kBodyRead = 4096;

const std::vector<api::Site>& BuiltinSites() {
  static const std::vector<api::Site> sites = {
      {"google", "Google", "https://www.google.com/generate_204"},
      {"youtube", "YouTube", "https://www.youtube.com/"},
      {"chatgpt", "ChatGPT", "https://chatgpt.com/"},
      {"github", "GitHub", "https://github.com/"},
      {"netflix", "Netflix", "https://www.netflix.com/"},
      {"baidu", "百度", "https://www.baidu.com/"},
  };
  return sites;
}

// The failure's short word: "timeout", "refused", "dns", else its last part.
std::string SiteError(const std::string& text) {
  if (text.find("Client.Timeout") != std::string::npos || text.find("deadline exceeded") != std::string::npos ||
      text.find("i/o timeout") != std::string::npos) {
    return "timeout";
  }
  return ShortError(text);
}

proxycore::Awaitable<void> FetchOne(core::Context ctx, core::HTTPClientOptions opts, api::SiteResult& out) {
  const auto start = std::chrono::steady_clock::now();
  core::HTTPRequest req;
  req.url = out.url;
  req.headers.push_back({"User-Agent", "Mozilla/5.0 Ostrel-check"});
  auto sent = co_await core::HTTPSend(ctx, std::move(opts), std::move(req));
  if (!sent) {
    out.error = SiteError(sent.error().message);
    co_return;
  }
  core::HTTPResponse& resp = **sent;
  (void)co_await resp.ReadAll(kBodyRead);
  resp.Close();
  out.status = resp.status;
  out.ok = resp.status < 500;
  out.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

std::string HostOf(std::string_view url) {
  auto u = netaddr::ParseURLQuiet(url);
  if (!u) return std::string(url);
  std::string host = u->Hostname();
  return host;
}

api::Result<std::vector<api::SiteResult>> Slice::CheckSites(const core::Context& ctx, std::vector<api::Site> sites) {
  if (!kernel_.Engine()->Running()) {
    return std::unexpected(api::NewError(api::kUnavailable, "Ostrel is off", "turn Ostrel on first"));
  }
  if (sites.empty()) sites = BuiltinSites();
  if (!peers_.listen) return std::unexpected(api::NewError(api::kInvalid, "no main listener"));
  auto hp = peers_.listen();
  if (!hp) return std::unexpected(api::NewError(api::kInvalid, hp.error().message));
  const std::string host = hp->first.find(':') != std::string::npos ? "[" + hp->first + "]" : hp->first;

  std::vector<api::SiteResult> results(sites.size());
  asio::io_context io;
  for (std::size_t i = 0; i < sites.size(); ++i) {
    results[i].id = sites[i].id;
    results[i].name = sites[i].name;
    results[i].url = sites[i].url;
    core::HTTPClientOptions opts;
    opts.dial = DirectDial(kSiteLimit);
    opts.proxy = host + ":" + std::to_string(hp->second);
    opts.idle_timeout = kSiteLimit;
    asio::co_spawn(io, FetchOne(ctx.WithTimeout(kSiteLimit), std::move(opts), results[i]), asio::detached);
  }
  io.run();
  for (api::SiteResult& r : results) {
    if (peers_.explain) r.via = peers_.explain(ctx, HostOf(r.url));
  }
  return results;
}

}  // namespace ostrel::daemon::observe
