/*
 * Checks with tables of exact expected output that addresses keep their scheme, host and port but
 * lose whatever could carry a token. The cases go from masking one address, through listing its
 * secret parts, to cleaning free text and error messages with those parts, and end with DNS server
 * addresses. The tests share no state and can run in any order.
 */
#include "internal/daemon/base/scrub.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/daemon/base/startup.h"

namespace ostrel::daemon {
namespace {

using Parts = std::vector<std::string>;

TEST(Scrub, MaskURL) {
  // The "/…" is added even where the input has no path, so the output does not tell whether
  // something was cut. The third case drops "User:Pw@" but keeps port 8443, and lower-cases the
  // scheme while the host keeps its capital.
  const std::pair<const char*, const char*> cases[] = {
      {"https://sub.example.com/api/v1/client/subscribe?token=abcdef123", "https://sub.example.com/…"},
      {"https://host.example", "https://host.example/…"},
      {"HTTP://User:Pw@Host.example:8443/p#f", "http://Host.example:8443/…"},
      {"plainword", "…"},
      {"/etc/ostrel/file.yaml", "…"},
      {"", "…"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(MaskURL(in), want) << in;
}

TEST(Scrub, SecretParts) {
  // Vectors compare element by element, so order and repeats count: a path such as "/a" is
  // expected twice. The value "abc%2Fdef" is listed both decoded and as written, since a text may
  // quote either form. "/short/path" has no query and no segment over 11 bytes, so its token list
  // is empty.
  struct Case {
    const char* address;
    Parts all;
    Parts token;
  } cases[] = {
      {"", {}, {}},
      {"https://h.example/a?x=12345", {"https://h.example/a?x=12345", "x=12345", "/a", "/a"},
       {"https://h.example/a?x=12345", "x=12345", "/a", "/a"}},
      {"https://h.example/sub?token=abc%2Fdef",
       {"https://h.example/sub?token=abc%2Fdef", "token=abc%2Fdef", "abc/def", "abc%2Fdef", "/sub", "/sub"},
       {"https://h.example/sub?token=abc%2Fdef", "token=abc%2Fdef", "abc/def", "abc%2Fdef", "/sub", "/sub"}},
      {"https://h.example/link/0123456789abcdef", {"https://h.example/link/0123456789abcdef",
                                                    "/link/0123456789abcdef", "/link/0123456789abcdef",
                                                    "0123456789abcdef"},
       {"https://h.example/link/0123456789abcdef", "/link/0123456789abcdef", "/link/0123456789abcdef",
        "0123456789abcdef"}},
      {"https://@h.example/", {"https://@h.example/"}, {}},
      {"https://u:p@h.example/", {"https://u:p@h.example/", "u:p"}, {"https://u:p@h.example/", "u:p"}},
      {"https://h.example/short/path", {"https://h.example/short/path", "/short/path", "/short/path"}, {}},
      {"not a url%zz", {"not a url%zz"}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(URLSecretParts(c.address), c.all) << c.address;
    EXPECT_EQ(TokenURLParts(c.address), c.token) << c.address;
  }
}

TEST(Scrub, ScrubURLsAndSubError) {
  const std::string addr = "https://sub.example.com/s/0123456789abcdef?token=SeCrEtToKeN";
  // Holds the secret in three forms: inside the full address, as the bare token value and as the
  // bare path. The path must become one "…": if its 16-byte segment were replaced before the
  // 19-byte path, "/s/…" would be left.
  const std::string text = "fetch " + addr + " failed; token SeCrEtToKeN again, path /s/0123456789abcdef";
  const std::string got = ScrubURLs(text, std::vector<std::string>{addr});
  EXPECT_EQ(got, "fetch https://sub.example.com/… failed; token … again, path …");

  const failure::Error timeout{"", "Get \"" + addr + "\": context deadline exceeded (Client.Timeout exceeded)", {}};
  EXPECT_EQ(SubError(timeout, addr), "context deadline exceeded (Client.Timeout exceeded)");
  // Text in front of "Get" goes too, so the subscription's name does not reach the result.
  const failure::Error wrapped{"", "subscription \"s\": Get \"" + addr + "\": dial tcp: connection refused", {}};
  EXPECT_EQ(SubError(wrapped, addr), "dial tcp: connection refused");
  EXPECT_EQ(SubError(failure::Error{}, addr), "");
  const failure::Error plain{"", "HTTP 403 Forbidden for token SeCrEtToKeN", {}};
  EXPECT_EQ(SubError(plain, addr), "HTTP 403 Forbidden for token …");
}

TEST(Scrub, DNSServers) {
  // An id is expected in its original case ("Acct9"), and only for encrypted schemes: the udp
  // address keeps its first label. A bare trailing "/" is dropped without leaving "/…".
  struct Case {
    const char* server;
    Parts id;
    const char* masked;
  } cases[] = {
      {"https://abcd1234.dns.nextdns.io/dns-query", {"abcd1234"}, "https://***.dns.nextdns.io/…"},
      {"tls://Acct9.dns.example.net", {"Acct9"}, "tls://***.dns.example.net"},
      {"quic://abcd.dns.example.org:853", {"abcd"}, "quic://***.dns.example.org:853"},
      {"https://dns.google/dns-query", {}, "https://dns.google/…"},
      {"https://dns.quad9.example/dns-query", {}, "https://dns.quad9.example/…"},
      {"https://abc.dns.example/dns-query", {}, "https://abc.dns.example/…"},
      {"https://cloudflare-dns.com/dns-query", {}, "https://cloudflare-dns.com/…"},
      {"https://cloudflare-dns.example.com/", {}, "https://cloudflare-dns.example.com"},
      {"https://1.1.1.1/dns-query", {}, "https://1.1.1.1/…"},
      {"udp://abcd1234.dns.example.net", {}, "udp://abcd1234.dns.example.net"},
      {"https://dns.example.com/q?token=xyz", {}, "https://dns.example.com/…"},
      {"8.8.8.8", {}, "8.8.8.8"},
      {"system", {}, "system"},
      {"https://", {}, "…"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DNSAccountID(c.server), c.id) << c.server;
    EXPECT_EQ(MaskDNSServer(c.server), c.masked) << c.server;
  }
  // A set drops duplicates, so a label entered twice would not raise this count.
  EXPECT_EQ(CommonDNSLabels().size(), 13u);
}

}  // namespace
}  // namespace ostrel::daemon
