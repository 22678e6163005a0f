/*
 * Holds the compiled text patterns and fixed tables and hands them out by reference. A thread that
 * asks for a pattern uses its own Patterns object, built at its first request and reused
 * afterwards, while the user agent, the list error and the label set are function-local statics
 * shared by all threads. A separate, short-lived Patterns is compiled during static
 * initialization, so a malformed expression aborts the process there.
 */
#include "internal/daemon/base/startup.h"

#include <cstdlib>

#include "internal/core/records.h"
#include "internal/strfmt/format.h"
#include "internal/version/version.h"

namespace ostrel::daemon {

namespace {

constexpr const char* kUserInfo = R"((?i)\b([a-z][a-z0-9+.\-]*://)[^\s/@"'<>]+@)";
constexpr const char* kPlainURL = R"((?i)https?://[^\s"'<>]+)";
constexpr const char* kDatePrefix = R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}(\.\d+)? )";
constexpr const char* kCountryCode = R"(^[A-Za-z]{2}$)";
constexpr const char* kAutoGroup = R"(^Auto( [A-Z]{2})?( [0-9]+)?$)";
// The "re" delimiter is needed because the pattern itself contains )" which would end a plain raw
// string.
constexpr const char* kSchemeURL = R"re((?i)[a-z][a-z0-9+.\-]*://[^\s,()"'<>]+)re";
constexpr const char* kQuotedValue = R"re("(?:[^"\\]|\\.)*"|'[^']*')re";
constexpr const char* kPortInUse =
    R"(listen tcp ([^ ]+?): bind: (?:address already in use|Only one usage of each socket address))";
constexpr const char* kUnsafeFileChars = R"([^A-Za-z0-9._-]+)";
// Capitals count as foreign characters, so text must be lower-cased first: "My-PC" would become
// "-y--".
constexpr const char* kDeviceChars = R"([^a-z0-9-]+)";
constexpr const char* kWebDAVBackup = R"(^ostrel-([a-z0-9-]+)-(\d{8}-\d{6})\.ostrel-backup\.(json|enc)$)";

struct Patterns {
  re2::RE2 user_info{kUserInfo};
  re2::RE2 plain_url{kPlainURL};
  re2::RE2 date_prefix{kDatePrefix};
  re2::RE2 country_code{kCountryCode};
  re2::RE2 auto_group{kAutoGroup};
  re2::RE2 scheme_url{kSchemeURL};
  re2::RE2 quoted_value{kQuotedValue};
  re2::RE2 port_in_use{kPortInUse};
  re2::RE2 unsafe_file_chars{kUnsafeFileChars};
  re2::RE2 device_chars{kDeviceChars};
  re2::RE2 webdav_backup{kWebDAVBackup};

  // RE2 reports a bad pattern through ok() instead of throwing; a new member must join this list
  // to be checked.
  bool ok() const {
    for (const re2::RE2* r : {&user_info, &plain_url, &date_prefix, &country_code, &auto_group, &scheme_url,
                              &quoted_value, &port_in_use, &unsafe_file_chars, &device_chars, &webdav_backup}) {
      if (!r->ok()) return false;
    }
    return true;
  }
};

// A matcher shares its compiled automaton under a lock; every thread that
// logs gets its own copy, so redaction on many threads never contends.
const Patterns& ThreadPatterns() {
  // Destroyed when its thread ends, so a reference to a pattern must not outlive the thread that
  // asked for it.
  thread_local const Patterns patterns;
  return patterns;
}

// Checked once at start: a fixed pattern only fails through a programming error.
[[maybe_unused]] const bool kPatternsOk = [] {
  const Patterns p;
  if (!p.ok()) std::abort();
  return true;
}();

}  // namespace

const re2::RE2& UserInfoPattern() { return ThreadPatterns().user_info; }

const re2::RE2& PlainURLPattern() { return ThreadPatterns().plain_url; }

const re2::RE2& DatePrefixPattern() { return ThreadPatterns().date_prefix; }

const re2::RE2& CountryCodePattern() { return ThreadPatterns().country_code; }

const re2::RE2& AutoGroupPattern() { return ThreadPatterns().auto_group; }

const re2::RE2& SchemeURLPattern() { return ThreadPatterns().scheme_url; }

const re2::RE2& QuotedValuePattern() { return ThreadPatterns().quoted_value; }

const re2::RE2& PortInUsePattern() { return ThreadPatterns().port_in_use; }

const re2::RE2& UnsafeFileCharsPattern() { return ThreadPatterns().unsafe_file_chars; }

const re2::RE2& DeviceCharsPattern() { return ThreadPatterns().device_chars; }

const re2::RE2& WebDAVBackupPattern() { return ThreadPatterns().webdav_backup; }

std::span<const std::string_view> LogLevelWords() { return core::LogLevels(); }

const std::string& UserAgent() {
  static const std::string kUserAgent = "Ostrel/" + std::string(version::kVersion) + " clash.meta";
  return kUserAgent;
}

const failure::Error& ErrListTooLarge() {
  // The 256 is only message text; no size is checked here.
  static const failure::Error kErr = strfmt::Errorf("the list is larger than %d KB", 256);
  return kErr;
}

const std::set<std::string, std::less<>>& CommonDNSLabels() {
  // std::less<> allows lookup by string_view without building a string. Matching is
  // case-sensitive, and scrub_test.cc expects exactly 13 labels.
  static const std::set<std::string, std::less<>> kLabels = {
      "dns",    "doh",        "dot",    "one",  "public", "family", "security",
      "adblock", "unfiltered", "common", "base", "dns64",
      "cloudflare-dns",  // the first label of a large public resolver's DNS-over-HTTPS host
  };
  return kLabels;
}

}  // namespace ostrel::daemon
