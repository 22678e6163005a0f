// The registries of the engine's checks and starts: every own type decodes
// and checks through them, not through the core's defaults alone, and no
// check sees another's registrations.

#include "internal/core/inproc/boxcontext.h"

#include <gtest/gtest.h>

#include "internal/core/inproc/engine.h"
#include "internal/proxycore/instance/instance.h"

namespace ostrel::core::inproc {
namespace {

// One outbound or DNS server of each own type, in the forms the compiler
// writes.
std::string Document() {
  // The groups are nested by tag: "smart" lists "fb", which lists "lb", so a check must resolve
  // groups as members of other groups. The three tailscale-direct outbounds differ in "resolve":
  // absent, "direct" and "policy".
  return R"({
    "dns": {"servers": [
      {"type": "ostrel-tailscale-dns", "tag": "ts-dns", "server": "100.100.100.100", "network": "udp"},
      {"type": "local", "tag": "local"}
    ]},
    "outbounds": [
      {"type": "direct", "tag": "DIRECT"},
      {"type": "direct", "tag": "n1"},
      {"type": "direct", "tag": "n2"},
      {"type": "ostrel-load-balance", "tag": "lb", "outbounds": ["n1", "n2"], "url": "", "interval": "3m"},
      {"type": "ostrel-load-balance", "tag": "lb-hash", "outbounds": ["n1", "n2"], "strategy": "consistent-hashing"},
      {"type": "ostrel-fallback", "tag": "fb", "outbounds": ["lb", "n2"], "url": "", "interval": "3m",
       "timeout": "5000ms"},
      {"type": "ostrel-smart", "tag": "smart", "outbounds": ["n1", "fb"], "url": "", "interval": "3m",
       "timeout": "5000ms"},
      {"type": "ostrel-tailscale-direct", "tag": "tailscale-direct"},
      {"type": "ostrel-tailscale-direct", "tag": "tailscale-direct-resolve", "resolve": "direct"},
      {"type": "ostrel-tailscale-direct", "tag": "tailscale-direct-policy", "resolve": "policy"}
    ],
    "route": {"final": "fb"}
  })";
}

// The same document passes through the engine and fails with the default registries, so the
// failure comes from the missing types and not from the document itself.
TEST(BoxContextTest, OwnTypesCheckOnlyThroughTheEnginesRegistries) {
  Core engine;
  auto s = engine.Check(Document());
  EXPECT_TRUE(s) << s.error().message;
  auto plain = proxycore::instance::Check(proxycore::instance::DefaultRegistries(), Document());
  // An ASSERT, because the next line reads error(), which a successful result does not have.
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().message.find("unknown"), std::string::npos) << plain.error().message;

  const auto regs = BoxContext(nullptr);
  for (const char* t : {"ostrel-load-balance", "ostrel-fallback", "ostrel-smart", "ostrel-tailscale-direct"}) {
    EXPECT_NE(regs.outbound.Find(t), nullptr) << t;
    // The defaults are made anew after BoxContext has run, so this also shows that its
    // registrations do not leak into them.
    EXPECT_EQ(proxycore::instance::DefaultRegistries().outbound.Find(t), nullptr) << t;
  }
  EXPECT_NE(regs.dns_transport.Find("ostrel-tailscale-dns"), nullptr);
}

// `two` is made before the extra registration and the last registries after it, so state shared
// between live results and state carried into later calls would both show.
TEST(BoxContextTest, EveryCallGetsFreshRegistries) {
  auto one = BoxContext(nullptr);
  auto two = BoxContext(nullptr);
  // Null callbacks are enough here: the type is looked up by name and nothing is decoded or built
  // with it.
  one.outbound.RegisterRaw("only-here", nullptr, nullptr);
  EXPECT_NE(one.outbound.Find("only-here"), nullptr);
  EXPECT_EQ(two.outbound.Find("only-here"), nullptr);
  EXPECT_EQ(BoxContext(nullptr).outbound.Find("only-here"), nullptr);
}

}  // namespace
}  // namespace ostrel::core::inproc
