/*
 * Calls the address, port and patch functions directly, with no service and no data folder. The
 * listener cases run from tables, while the patch case chains PatchedRecord and
 * ApplySettingsToProfile, since a key the first leaves unset must be left alone by the second.
 * Each such step works on a fresh copy of one profile, so results do not mix.
 */
#include "internal/daemon/settings/checks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/daemon/service.h"

namespace ostrel::daemon::settings {
namespace {

TEST(SettingsChecks, ListenerAddresses) {
  struct Case {
    std::string listen;
    std::string host;  // empty: a failure
    int port;
  } cases[] = {
      {"0.0.0.0:7890", "127.0.0.1", 7890},
      {"[::]:7890", "127.0.0.1", 7890},
      {":7890", "127.0.0.1", 7890},
      {"192.168.1.2:8080", "192.168.1.2", 8080},
      {"[::1]:1", "::1", 1},
      {"127.0.0.1", "", 0},
      {"127.0.0.1:x", "", 0},
      {"127.0.0.1:99999", "", 0},
  };
  for (const Case& c : cases) {
    auto got = ListenerHostPort(c.listen);
    if (c.host.empty()) {
      EXPECT_FALSE(got) << c.listen;
      continue;
    }
    // ASSERT, since the next lines dereference got; a failure here ends the test with the
    // remaining rows unrun.
    ASSERT_TRUE(got) << c.listen << ": " << got.error().message;
    EXPECT_EQ(got->first, c.host) << c.listen;
    EXPECT_EQ(got->second, c.port) << c.listen;
  }

  struct Same {
    std::string server, host;
    int port;
    bool same;
  } same[] = {
      {"localhost:7890", "127.0.0.1", 7890, true},
      {"[::1]:7890", "localhost", 7890, true},
      {"10.0.0.1:7890", "10.0.0.1", 7890, true},
      {"127.0.0.1:07890", "127.0.0.1", 7890, false},  // the port text must match
      {"127.0.0.1:8080", "127.0.0.1", 7890, false},
      {"192.0.2.7:7890", "127.0.0.1", 7890, false},
      {"127.0.0.1", "127.0.0.1", 7890, false},
  };
  for (const Same& c : same) EXPECT_EQ(SameProxyServer(c.server, c.host, c.port), c.same) << c.server;
}

TEST(SettingsChecks, PortsApartNameTheLastUser) {
  profile::Profile p;
  p.listen = "127.0.0.1:7890";
  p.browser_listen = "127.0.0.1:7890";
  // All three listeners use port 7890. The browser listener may share it with the main one, so
  // socks_listen is the offender; it clashes with both others, and the error names browser_listen,
  // the later of the two.
  p.socks_listen = "127.0.0.2:7890";
  auto got = CheckPortsApart(p);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "socks_listen 127.0.0.2:7890 uses the same port as browser_listen");
  EXPECT_EQ(got.error().suggestion, "choose another port for socks_listen");
  EXPECT_EQ(got.error().reason_args, (api::Args{{"setting", "socks_listen"}, {"other", "browser_listen"}, {"port", "7890"}}));

  // Addresses that do not split are the listen check's, not this one's.
  p.socks_listen = "nonsense";
  EXPECT_TRUE(CheckPortsApart(p));
}

TEST(SettingsChecks, APatchCarriesOnlyWhatItWasSent) {
  api::Settings read;
  read.listen = "127.0.0.1:7890";
  read.browser_listen = "127.0.0.1:7900";
  read.allow_lan = true;
  read.test_url = "https://probe.example/";
  read.socks_listen = ":1080";
  read.http_listen = "";
  // Set but empty, which differs from unset: carried into the patched record, it would be stored
  // as ["system"].
  read.dns_direct = std::vector<std::string>{};
  read.dns_remote = std::vector<std::string>{" https://1.1.1.1/dns-query"};
  read.tun_preserve_tailscale = false;
  read.accent = "mist";
  read.log_level = "info";

  api::Settings got = PatchedRecord(read, {.tun_mtu = 1500});
  EXPECT_EQ(got.tun_mtu, 1500);
  EXPECT_FALSE(got.dns_direct);  // an empty direct list is not sent back as ["system"]
  EXPECT_FALSE(got.dns_remote);
  EXPECT_FALSE(got.socks_listen);
  EXPECT_FALSE(got.http_listen);
  EXPECT_FALSE(got.tun_preserve_tailscale);
  EXPECT_TRUE(got.allow_lan);
  EXPECT_EQ(got.listen, read.listen);
  EXPECT_EQ(got.log_level, "");
  EXPECT_EQ(got.accent, "");

  // Laid on a profile, such a patch leaves the other keys as they are.
  profile::Profile p;
  p.listen = read.listen;
  p.browser_listen = read.browser_listen;
  p.allow_lan = true;
  p.socks_listen = ":1080";
  p.test_url = read.test_url;
  profile::Profile clone = p;
  ASSERT_TRUE(ApplySettingsToProfile(got, clone));
  EXPECT_EQ(clone.socks_listen, ":1080");
  EXPECT_TRUE(clone.dns.direct.empty());
  EXPECT_EQ(clone.tun_mtu, 1500);

  // Here the list is sent. Its one blank item is dropped, and the empty list that remains is
  // stored as "system", whereas the unsent list above left dns.direct empty.
  got = PatchedRecord(read, {.dns_direct = std::vector<std::string>{" "}});
  clone = p;
  ASSERT_TRUE(ApplySettingsToProfile(got, clone));
  EXPECT_EQ(clone.dns.direct, std::vector<std::string>{"system"});
}

}  // namespace
}  // namespace ostrel::daemon::settings
