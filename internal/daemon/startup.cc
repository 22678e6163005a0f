#include "internal/daemon/startup.h"

#include <cstdlib>

namespace ostrel::daemon {

namespace {

constexpr const char* kUserInfo = R"((?i)\b([a-z][a-z0-9+.\-]*://)[^\s/@"'<>]+@)";
constexpr const char* kPlainURL = R"((?i)https?://[^\s"'<>]+)";
constexpr const char* kDatePrefix = R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}(\.\d+)? )";

struct Patterns {
  re2::RE2 user_info{kUserInfo};
  re2::RE2 plain_url{kPlainURL};
  re2::RE2 date_prefix{kDatePrefix};
};

// A matcher shares its compiled automaton under a lock; every thread that
// logs gets its own copy, so redaction on many threads never contends.
const Patterns& ThreadPatterns() {
  thread_local const Patterns patterns;
  return patterns;
}

// Checked once at start: a fixed pattern only fails through a programming error.
[[maybe_unused]] const bool kPatternsOk = [] {
  const Patterns p;
  if (!p.user_info.ok() || !p.plain_url.ok() || !p.date_prefix.ok()) std::abort();
  return true;
}();

}  // namespace

const re2::RE2& UserInfoPattern() { return ThreadPatterns().user_info; }

const re2::RE2& PlainURLPattern() { return ThreadPatterns().plain_url; }

const re2::RE2& DatePrefixPattern() { return ThreadPatterns().date_prefix; }

const std::set<std::string, std::less<>>& CommonDNSLabels() {
  static const std::set<std::string, std::less<>> kLabels = {
      "dns",    "doh",        "dot",    "one",  "public", "family", "security",
      "adblock", "unfiltered", "common", "base", "dns64",
      "cloudflare-dns",  // the first label of a large public resolver's DNS-over-HTTPS host
  };
  return kLabels;
}

}  // namespace ostrel::daemon
