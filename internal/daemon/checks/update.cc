// The check list's download: an https address in place of the list in use.

#include <filesystem>

#include "internal/daemon/base/download.h"
#include "internal/daemon/base/scrub.h"
#include "internal/daemon/checks/checks.h"
#include "internal/netaddr/url.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::daemon::checks {

namespace {

constexpr std::string_view kRefusedHint = "the list in use stays; fix the list or use another address";

// The size refusal, told apart from every other download failure.
constexpr std::string_view kListTooLarge = "list_too_large";

// Carries its own code so that Fetch can skip the second attempt and UpdateUnlockList can answer
// "invalid" rather than "unavailable".
failure::Error TooLarge() {
  return failure::Error{std::string(kListTooLarge),
                        strfmt::Sprintf("the list is larger than %d KB",
                                        static_cast<std::int64_t>(unlock::kMaxListBytes / 1024)),
                        {}};
}

// One attempt through `base`: https redirects only, at most 4 of them, 200
// only, the body cut one byte past the list's limit.
failure::Result<std::string> Attempt(const core::Context& ctx, const std::string& url, HTTPClient client) {
  // `client` is this function's own copy, so the rule does not reach the caller's client. `via`
  // holds the requests made so far, the first included: the fourth redirect sees 4 and passes, the
  // fifth sees 5 and fails.
  client.redirect = [](const netaddr::URL& next, std::span<const netaddr::URL> via) -> failure::Status {
    if (text::AsciiLower(next.scheme) != "https") return failure::Fail("redirected to an address that is not https");
    if (via.size() >= 5) return failure::Fail("too many redirects");
    return failure::Ok();
  };
  auto got = DownloadHeader(ctx, url, client, unlock::kMaxListBytes);
  if (!got) {
    if (got.error().Is(kTooLarge)) return std::unexpected(TooLarge());
    return std::unexpected(got.error());
  }
  return std::move(got->body);
}

}  // namespace

// Tries the plain client first, then the one through Ostrel if the kernel has one. A list over the
// size limit is not tried again, since another way there would not make it smaller. When both
// attempts fail, the second one's error is returned.
failure::Result<std::string> Slice::Fetch(const core::Context& ctx, const std::string& url) {
  auto first = Attempt(ctx, url, kernel_.HTTP());
  if (first || first.error().Is(kListTooLarge)) return first;
  if (auto via = kernel_.ViaOstrel()) return Attempt(ctx, url, *via);
  return first;
}

// Picks the address, downloads and parses before it changes anything, so a failure up to there
// leaves the list in use as it was.
api::Result<api::UnlockUpdate> Slice::UpdateUnlockList(const core::Context& ctx, const api::UnlockUpdateRequest& req) {
  std::string url = req.url;
  // An empty address means the recorded one, or the default when none is recorded.
  if (url.empty()) {
    if (auto src = cache_->Source()) url = src->url;
  }
  if (url.empty()) url = opts_.default_list_url;

  auto parsed = netaddr::ParseURLQuiet(url);
  if (!parsed || text::AsciiLower(parsed->scheme) != "https" || parsed->Hostname().empty() ||
      parsed->user.has_value()) {
    return std::unexpected(
        api::NewError(api::kBadRequest, "not an https address", "the list's address starts with https://", false));
  }
  auto bytes = Fetch(ctx, url);
  if (!bytes) {
    if (bytes.error().Is(kListTooLarge)) {
      return std::unexpected(api::NewError(
          api::kInvalid, strfmt::Sprintf("the list was refused: %s", bytes.error().message), std::string(kRefusedHint)));
    }
    return std::unexpected(api::NewError(api::kUnavailable,
                                         strfmt::Sprintf("could not download the list: %s", SubError(bytes.error(), url)),
                                         "check the address, or try again later", true));
  }
  auto list = unlock::Parse(*bytes);
  if (!list) {
    return std::unexpected(api::NewError(
        api::kInvalid, strfmt::Sprintf("the list was refused: %s", list.error().message), std::string(kRefusedHint)));
  }
  const InUse in_use = ListInUse();
  const core::Instant now = kernel_.Now();
  // `changed` compares bytes, so a different comment alone counts as a change. The answer shows
  // the address through `Shown`, while the cache further down records it whole.
  api::UnlockUpdate answer{.dry_run = req.dry_run,
                           .changed = *bytes != in_use.raw,
                           .list = {.source = Shown(url), .updated = now},
                           .targets = (*list)->Info()};
  // A dry run has really downloaded and parsed the list by now; it just stores nothing.
  if (req.dry_run) return answer;

  // Held over the file and the fields together, so two updates cannot leave one's file beside the
  // other's list. The cache is used under it, in the lock order the class sets.
  std::lock_guard lock(mu_);
  // The file goes first: if it cannot be written, the list in memory and the recorded source stay
  // as they were.
  if (auto s = unlock::WriteFile(std::filesystem::path(kernel_.Home()) / "unlock-targets.yaml", *bytes); !s) {
    return std::unexpected(
        api::NewError(api::kInternal, strfmt::Sprintf("could not save the list: %s", s.error().message), "", false));
  }
  // A run that shares the old list keeps it alive, so its target pointers stay valid after the
  // swap.
  list_ = *list;
  raw_ = std::move(*bytes);
  // The whole address is needed for a later request without one, and Load takes the saved file
  // only when the cache names a source.
  cache_->SetSource(unlock::ListSource{.url = url, .updated = now});
  (void)cache_->Save();
  return answer;
}

}  // namespace ostrel::daemon::checks
