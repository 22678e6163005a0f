// A subscription's download: the body read as nodes, the plan headers, and
// a failure worded for the user with the address's secrets scrubbed.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/daemon/base/download.h"
#include "internal/daemon/base/scrub.h"
#include "internal/daemon/subscriptions/subscriptions.h"
#include "internal/daemon/subscriptions/usage.h"
#include "internal/duration/duration.h"
#include "internal/netaddr/addr.h"
#include "internal/netaddr/url.h"
#include "internal/node/subscription.h"
#include "internal/strfmt/format.h"

namespace ostrel::daemon::subscriptions {

std::expected<SubCache, FetchError> Slice::Fetch(const core::Context& ctx, std::string_view url) {
  const HTTPClient& http = kernel_.HTTP();
  auto got = DownloadHeader(ctx, url, http);
  bool both = false;
  if (!got) {
    if (std::optional<HTTPClient> via = kernel_.ViaOstrel()) {
      both = true;
      auto through = DownloadHeader(ctx, url, *via);
      // Our own proxy's 502 or 504 says only that it could not reach the
      // server either: the direct failure says why.
      const auto status = through ? std::nullopt : AsHTTPStatusError(through.error());
      if (through || !(status && (status->code == 502 || status->code == 504))) got = std::move(through);
    }
  }
  if (!got) {
    std::string msg = SubError(got.error(), url);
    if (auto where = netaddr::ParseURLQuiet(url)) {
      const std::string server =
          where->Port().empty() ? netaddr::JoinHostPort(where->Hostname(), where->scheme == "https" ? "443" : "80")
                                : where->host;
      if (got.error().Is(failure::kRefused)) msg = "connection refused by " + server;
      if (got.error().Is(core::kDeadlineExceeded) || got.error().Is(failure::kTimeout)) {
        msg = strfmt::Sprintf("no answer from %s within %s", server, duration::Format(http.header_timeout));
      }
    }
    if (both) msg += " (tried directly and through Ostrel)";
    if (auto status = AsHTTPStatusError(got.error())) {
      return std::unexpected(FetchError{msg, std::string(kReasonSubHTTP), {{"status", std::to_string(status->code)}}});
    }
    // A body over the cap is not a list this program takes.
    if (got.error().Is(kTooLarge)) return std::unexpected(FetchError{msg, std::string(kReasonSubFormat), {}});
    return std::unexpected(FetchError{msg, std::string(kReasonSubNetwork), {}});
  }
  auto parsed = node::ParseSubscription(got->body);
  if (!parsed) return std::unexpected(FetchError{SubError(parsed.error(), url), std::string(kReasonSubFormat), {}});

  SubCache c;
  c.nodes = node::Dedupe(parsed->nodes);
  c.format = parsed->format;
  for (auto& s : parsed->skipped) c.skipped.push_back(SubSkip{std::move(s.item), std::move(s.reason)});
  const core::Instant now = kernel_.Now();
  c.updated_at = now;
  c.last_attempt = now;
  c.suggested_interval = ParseUpdateInterval(got->Header("Profile-Update-Interval"));
  c.usage = ParseUserinfo(got->Header("Subscription-Userinfo"));
  return c;
}

}  // namespace ostrel::daemon::subscriptions
