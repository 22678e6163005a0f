#include "internal/proxycore/instance/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/proxycore/instance/instance.h"

namespace ostrel::proxycore::instance {
namespace {

TEST(CheckTest, RefusesBadDocumentsWithKeyPath) {
  struct Case {
    const char* doc;
    const char* want;
  };
  const Case cases[] = {
      {R"({"inbounds":[{"type":"mixed","tag":"m","listen_port":"x"}]})", "inbounds[0].listen_port: "},
      {R"({"inbounds":[{"type":"mixed","tag":"m","listen":"localhost","listen_port":1}]})",
       "inbounds[0].listen: \"localhost\" is not an IP address"},
      {R"({"inbounds":[{"type":"mixed","tag":"m","listen_port":70000}]})", "inbounds[0].listen_port: port 70000 out of range"},
      {R"({"inbounds":[{"type":"mixed","tag":"m","lisen":""}]})", "inbounds[0].lisen: unknown field"},
      {R"({"inbounds":[{"type":"mixed","tag":"m","users":[{"password":"p"}]}]})",
       "inbounds[0].users[0].username: missing"},
      {R"({"inbounds":[{"type":"socks","tag":"s","set_system_proxy":false}]})",
       "inbounds[0].set_system_proxy: unknown field"},
      {R"({"outbounds":[{"type":"direct","tag":"a"},{"type":"teleport","tag":"b"}]})",
       "outbounds[1].type: unknown outbound type \"teleport\""},
      {R"({"outbounds":[{"tag":"a"}]})", "outbounds[0].type: missing"},
      {R"({"outbounds":[{"type":"direct","tag":"a","connect_timeout":"soon"}]})", "outbounds[0].connect_timeout: "},
      {R"({"outbounds":[{"type":"direct","tag":"a"},{"type":"block","tag":"a"}]})",
       "outbounds[1].tag: duplicate outbound tag \"a\""},
      {R"({"outbounds":[{"type":"direct","tag":"a","detour":"b"},{"type":"direct","tag":"b","detour":"a"}]})",
       "dependency loop: a -> b -> a"},
      {R"({"outbounds":[{"type":"direct","tag":"a","detour":"nowhere"}]})",
       "outbounds[0]: dependency \"nowhere\" not found"},
      {R"({"outbounds":[{"type":"direct","tag":"a"}],"route":{"rules":[{"domain":["x"],"outbound":"b"}]}})",
       "route.rules[0].outbound: outbound \"b\" not found"},
      {R"({"outbounds":[{"type":"direct","tag":"a"}],"route":{"final":"z"}})", "route.final: outbound \"z\" not found"},
      {R"({"log":{"level":"loud"}})", "log.level: unknown level \"loud\""},
      {R"({"dns":{"servers":[{"type":"carrier-pigeon","tag":"d"}]}})",
       "dns.servers[0].type: unknown DNS server type \"carrier-pigeon\""},
      {R"({"services":[{"type":"x"}]})", "services[0].type: unknown service type \"x\""},
      {R"({"inbounds":[{"type":"tun","tag":"t","address":["nonsense"]}]})", "inbounds[0].address[0]: "},
      {R"({"outbounds":[{"type":"shadowsocks","tag":"s","server":"127.0.0.1","server_port":1,"method":"aes-128-gcm",)"
       R"("password":"p","plugin":"simple-obfs"}]})",
       "outbounds[0].plugin: shadowsocks plug-in \"simple-obfs\" is not supported"},
      {R"({"nonsense":1})", "nonsense: unknown field"},
      {R"([1,2])", "config: expected a JSON object"},
      {R"({"inbounds":[)", "json: "},
  };
  auto regs = DefaultRegistries();
  for (const auto& c : cases) {
    auto s = Check(regs, c.doc);
    ASSERT_FALSE(s) << c.doc;
    EXPECT_THAT(s.error().message, testing::HasSubstr(c.want)) << c.doc;
  }
}

// The form the profile compiler writes, inbounds and DNS servers included,
// passes the check without opening anything.
TEST(CheckTest, AcceptsCompiledDocument) {
  const char* doc = R"({
    "log": {"level": "warn", "timestamp": true},
    "dns": {"servers": [{"type": "udp", "tag": "dns-direct", "server": "223.5.5.5"},
                        {"type": "fakeip", "tag": "fakeip", "inet4_range": "198.18.0.0/15"}],
            "rules": [{"domain_suffix": ["cn"], "server": "dns-direct"}], "final": "dns-direct"},
    "inbounds": [
      {"type": "mixed", "tag": "mixed-in", "listen": "", "listen_port": 7890},
      {"type": "socks", "tag": "socks-in", "listen": "127.0.0.1", "listen_port": 7891},
      {"type": "http", "tag": "http-in", "listen": "::", "listen_port": 7892,
       "users": [{"username": "u", "password": "p"}]},
      {"type": "tun", "tag": "tun-in", "address": ["172.19.0.1/30", "fdfe:dcba:9876::1/126"],
       "auto_route": true, "strict_route": true, "stack": "mixed"},
      {"type": "direct", "tag": "dns-in", "listen": "127.0.0.1", "listen_port": 1053, "network": "udp"}],
    "outbounds": [{"type": "direct", "tag": "DIRECT"}, {"type": "block", "tag": "REJECT"}],
    "route": {"rules": [{"action": "sniff"}, {"protocol": "dns", "action": "hijack-dns"},
                        {"domain_suffix": ["ads.test"], "action": "reject"},
                        {"ip_is_private": true, "action": "route", "outbound": "DIRECT"}],
              "final": "DIRECT", "auto_detect_interface": true,
              "default_domain_resolver": {"server": "dns-direct"}},
    "experimental": {"cache_file": {"enabled": true, "path": "/tmp/none/cache.db"}}
  })";
  auto regs = DefaultRegistries();
  auto s = Check(regs, doc);
  EXPECT_TRUE(s) << s.error().message;
}

// The plug-ins come from the registry: a known one with good options
// passes, its options are checked as the outbound is made.
TEST(CheckTest, ShadowsocksPluginsFromTheRegistry) {
  auto doc = [](const std::string& plugin, const std::string& opts) {
    return R"({"outbounds":[{"type":"shadowsocks","tag":"s","server":"127.0.0.1","server_port":1,)"
           R"("method":"aes-128-gcm","password":"p","plugin":")" +
           plugin + R"(","plugin_opts":")" + opts + R"("}]})";
  };
  auto regs = DefaultRegistries();
  for (const char* plugin : {"obfs-local", "v2ray-plugin"}) {
    auto ok = Check(regs, doc(plugin, std::string(plugin) == "obfs-local" ? "obfs=http" : "host=a.test"));
    EXPECT_TRUE(ok.has_value()) << plugin << ": " << ok.error().message;
  }
  auto bad = Check(regs, doc("obfs-local", "obfs=websocket"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message, testing::HasSubstr("obfs-local obfs \"websocket\", want http or tls"));
}

TEST(CheckTest, LaterRegistrationReplacesEarlier) {
  auto regs = DefaultRegistries();
  const char* doc = R"({"outbounds":[{"type":"block","tag":"b","extra":1}]})";
  ASSERT_FALSE(Check(regs, doc));
  struct Opt {};
  regs.outbound.Register<Opt>(
      "block", [](const tree::Tree&, std::string_view) -> failure::Result<Opt> { return Opt{}; },
      [](adapter::Context&, adapter::Router&, adapter::Logger, const std::string&,
         const Opt&) -> failure::Result<adapter::OutboundPtr> { return failure::Fail("built by the replacement"); });
  auto s = Check(regs, doc);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "outbounds[0]: built by the replacement");
  // A fresh set still has the core's own entry.
  EXPECT_FALSE(Check(DefaultRegistries(), doc).error().message.starts_with("outbounds[0]: built"));
}

TEST(CheckTest, RuleTextsWithoutStarting) {
  auto regs = DefaultRegistries();
  auto opts = Parse(regs, R"({"outbounds":[{"type":"direct","tag":"DIRECT"}],
      "inbounds":[{"type":"mixed","tag":"m","listen_port":1}],
      "route":{"rules":[{"domain":["a.test"],"action":"route","outbound":"DIRECT"}]}})");
  ASSERT_TRUE(opts) << opts.error().message;
  InstanceOptions io;
  io.console_log = false;
  auto inst = Instance::Create(regs, std::move(*opts), io);
  ASSERT_TRUE(inst) << inst.error().message;
  auto texts = (*inst)->router().RuleTexts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_THAT(texts[0], testing::HasSubstr(" => "));
  EXPECT_FALSE((*inst)->running());
}

// A document given up lends its route section to the instance, which hands
// it back once closed; the rest of the document stays.
TEST(CheckTest, GivenUpDocumentLendsItsRoute) {
  auto regs = DefaultRegistries();
  auto doc = tree::ReadJSON(R"({"outbounds":[{"type":"direct","tag":"DIRECT"}],
      "route":{"rules":[{"domain":["a.test"],"action":"route","outbound":"DIRECT"}],"find_process":true}})");
  ASSERT_TRUE(doc) << doc.error().message;
  const tree::Tree original = *doc;
  auto copied = Decode(regs, original);
  auto moved = Decode(regs, std::move(*doc));
  ASSERT_TRUE(copied && moved);
  EXPECT_EQ(moved->route, original["route"]);
  EXPECT_TRUE(moved->find_process);
  EXPECT_EQ((*doc)["outbounds"], original["outbounds"]);
  InstanceOptions io;
  io.console_log = false;
  auto inst = Instance::Create(regs, std::move(*moved), io);
  ASSERT_TRUE(inst) << inst.error().message;
  EXPECT_EQ((*inst)->TakeRoute(), original["route"]) << "a copy while open";
  ASSERT_TRUE((*inst)->Close());
  EXPECT_EQ((*inst)->TakeRoute(), original["route"]);
  EXPECT_EQ((*inst)->TakeRoute(), tree::Tree::object()) << "handed over";
}

}  // namespace
}  // namespace ostrel::proxycore::instance
