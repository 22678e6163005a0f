#include "internal/helper/policy.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/tree/tree.h"

namespace ostrel::helper {
namespace {

using tree::Tree;

// A route rule nested `levels` deep (the outer rule is level 1).
Tree NestedRule(int levels) {
  // The innermost rule is a plain match, so NestedRule(1) has no "rules" list. Each round of the
  // loop wraps the previous result in one more logical rule.
  Tree rule = {{"domain", "a.test"}, {"outbound", "DIRECT"}};
  for (int i = 1; i < levels; ++i) rule = {{"type", "logical"}, {"mode", "and"}, {"rules", Tree::array({rule})}};
  return rule;
}

// Runs validation alone, without the rewrite. The first case touches each permitted top-level
// section, and most others break a single rule, so the expected text shows which check refused
// them.
TEST(HelperPolicyTest, AllowListTable) {
  struct Case {
    const char* name;
    Tree doc;
    std::string want;  // empty: accepted
  };
  // The two nesting cases sit on either side of the limit. Under "route", level n of a rule is
  // checked at depth 2n + 1 and its fields at 2n + 2. Level 31 thus ends at depth 64, which
  // passes, while level 32 starts at 65 and is refused. A change to how Check counts depth moves
  // this edge.
  const Case cases[] = {
      {"every section",
       {{"$schema", "x"},
        {"log", {{"level", "info"}, {"timestamp", true}}},
        {"certificate", {{"store", "system"}}},
        {"dns",
         {{"servers", {{{"type", "udp"}, {"tag", "d"}, {"server", "1.1.1.1"}, {"domain_resolver", "dns-direct"}}}},
          {"rules", {{{"domain", "a"}, {"server", "d"}}}},
          {"final", "d"}}},
        {"inbounds", {{{"type", "mixed"}, {"listen_port", 7890}, {"set_system_proxy", false}},
                      {{"type", "tun"}, {"address", {"172.19.0.1/30"}}, {"auto_route", true}}}},
        {"outbounds",
         {{{"type", "direct"}, {"tag", "DIRECT"}},
          {{"type", "vless"}, {"tag", "v"}, {"server", "h"}, {"server_port", 443}, {"uuid", "u"},
           {"tls", {{"enabled", true}, {"reality", {{"enabled", true}, {"public_key", "k"}}}}},
           {"transport", {{"type", "ws"}, {"path", "/"}, {"headers", {{"X-Anything", "v"}}}}}},
          {{"type", "hysteria2"}, {"tag", "h2"}, {"server", "h"}, {"obfs", {{"type", "salamander"}, {"password", "p"}}}},
          {{"type", "urltest"}, {"tag", "auto"}, {"outbounds", {"v", "h2"}}, {"interval", "3m"}}}},
        {"endpoints", {{{"type", "wireguard"}, {"tag", "wg"}, {"peers", {{{"address", "h"}, {"port", 51820}}}}}}},
        {"route",
         {{"rules", {NestedRule(3)}},
          {"rule_set", {{{"rules", {{{"domain", "x"}}}}}, {{"type", "remote"}, {"tag", "r"}, {"url", "https://x"}}}},
          {"default_domain_resolver", {{"server", "d"}}}}},
        {"experimental", {{"cache_file", {{"enabled", true}}}, {"clash_api", {{"external_controller", "127.0.0.1:9090"}}}}}},
       ""},
      {"unknown section", {{"services", Tree::array()}}, "helper: unsupported config field"},
      {"unknown outbound field", {{"outbounds", {{{"type", "direct"}, {"tag", "d"}, {"bind", "x"}}}}},
       "helper: unsupported config field"},
      {"unknown outbound type", {{"outbounds", {{{"type", "wireguard"}, {"tag", "w"}}}}},
       "helper: unsupported config type"},
      {"untyped outbound", {{"outbounds", {{{"tag", "w"}}}}}, "helper: unsupported config type"},
      {"outbounds not a list", {{"outbounds", {{"type", "direct"}}}}, "helper: expected config array"},
      {"null log", {{"log", nullptr}}, "helper: expected config object"},
      {"hysteria obfs object", {{"outbounds", {{{"type", "hysteria"}, {"tag", "h"}, {"obfs", {{"type", "x"}}}}}}},
       "helper: invalid config scalar"},
      {"resolver name under route", {{"route", {{"default_domain_resolver", "dns-direct"}}}},
       "helper: expected config object"},
      {"header value object",
       {{"outbounds", {{{"type", "trojan"}, {"tag", "t"}, {"transport", {{"type", "ws"}, {"headers", {{"H", {{"a", 1}}}}}}}}}}},
       "helper: invalid config scalar"},
      {"list of objects as a scalar", {{"dns", {{"final", {{{"a", 1}}}}}}}, "helper: invalid config data list"},
      {"system proxy on", {{"inbounds", {{{"type", "mixed"}, {"set_system_proxy", true}}}}},
       "helper: core-managed system proxy is forbidden"},
      {"system proxy on socks", {{"inbounds", {{{"type", "socks"}, {"set_system_proxy", false}}}}},
       "helper: unsupported config field"},
      {"supported plugin",
       {{"outbounds", {{{"type", "shadowsocks"}, {"tag", "s"}, {"plugin", "obfs-local"},
                        {"plugin_opts", "obfs=tls;obfs-host=a\\;b;"}}}}},
       ""},
      {"plugin file option",
       {{"outbounds", {{{"type", "shadowsocks"}, {"tag", "s"}, {"plugin", "v2ray-plugin"}, {"plugin_opts", "tls;cert=/etc/shadow"}}}}},
       "helper: unsupported plugin option (file options are not permitted)"},
      {"other plugin", {{"outbounds", {{{"type", "shadowsocks"}, {"tag", "s"}, {"plugin", "/bin/sh"}}}}},
       "helper: unsupported plugin"},
      {"plugin number", {{"outbounds", {{{"type", "shadowsocks"}, {"tag", "s"}, {"plugin", 1}}}}}, "helper: invalid plugin"},
      {"options without plugin", {{"outbounds", {{{"type", "shadowsocks"}, {"tag", "s"}, {"plugin_opts", "obfs=tls"}}}}},
       "helper: plugin options require a supported plugin"},
      {"31 levels of rules", {{"route", {{"rules", {NestedRule(31)}}}}}, ""},
      {"32 levels of rules", {{"route", {{"rules", {NestedRule(32)}}}}}, "helper: config nesting exceeds policy limit"},
  };
  for (const auto& c : cases) {
    auto got = ValidateHelperConfig(c.doc);
    if (c.want.empty()) {
      // The message is evaluated just when the expectation fails, so error() is not called on a
      // success.
      EXPECT_TRUE(got) << c.name << ": " << got.error().message;
    } else {
      // Stops the test here if the document was accepted, because the next line reads an error
      // that would not exist.
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message, c.want) << c.name;
    }
  }
}

// Calls the option parser directly, to reach edges such as a lone trailing backslash without
// building a document around them.
TEST(HelperPolicyTest, PluginOptionReader) {
  struct Case {
    const char* plugin;
    std::string opts;
    std::string want;
  };
  // A doubled ";" fails because it leaves an empty key between the two. The long string has 65537
  // characters, one over the limit, and is refused for its size before its key is read.
  const Case cases[] = {
      {"obfs-local", "obfs=http;obfs-host=a.test", ""},
      {"obfs-local", "obfs=http;;obfs-host=a", "helper: unsupported plugin option (file options are not permitted)"},
      {"obfs-local", "obfs=http\\", "helper: incomplete plugin option escape"},
      {"v2ray-plugin", "tls;mode=websocket;host=a;path=/x;mux=1;certRaw=abc", ""},
      {"v2ray-plugin", "key=/root/k", "helper: unsupported plugin option (file options are not permitted)"},
      {"", "", ""},
      {"obfs-local", std::string(65537, 'a'), "helper: plugin options exceed the size limit"},
  };
  for (const auto& c : cases) {
    auto got = ValidatePluginOptions(c.plugin, c.opts);
    // Success is turned into an empty string, so one comparison serves both outcomes. The options
    // are cut to 40 characters to keep the oversized case out of the failure output.
    EXPECT_EQ(got ? std::string() : got.error().message, c.want) << c.plugin << " " << c.opts.substr(0, 40);
  }
}

TEST(HelperPolicyTest, RouteRangeComesFromTheFolder) {
  // Fixed numbers guard the hash itself: a changed constant or byte order would move an installed
  // helper to another table. Table 24080 means r = 80, and 20000 + 20 * 80 gives the priority
  // 21600.
  EXPECT_EQ(RouteRangeFor("/var/lib/dev.ostrel.helper").table, 24080);
  EXPECT_EQ(RouteRangeFor("/var/lib/dev.ostrel.helper").priority, 21600);
  // A doubled and a trailing slash must not change the result, which holds because the path is
  // cleaned before hashing.
  EXPECT_EQ(RouteRangeFor("/var/lib//dev.ostrel.helper/").table, 24080);
  for (const char* d : {"/a", "/b", "/var/lib/x"}) {
    auto r = RouteRangeFor(d);
    EXPECT_GE(r.table, 24000);
    EXPECT_LE(r.table, 24199);
    // Recovers r from both numbers, so table and priority must come from the same r.
    EXPECT_EQ((r.priority - 20000) / 20, r.table - 24000);
  }
}

TEST(HelperPolicyTest, RewriteTakesEverythingRootWouldTrust) {
  // Mixes values that must be replaced with lookalikes that must survive: a header named "x_path"
  // and a rule's "process_path". The first TUN inbound brings its own table index and the second
  // has none; both must end with the folder's numbers.
  Tree doc = {
      {"log", {{"level", "info"}, {"output", "/etc/cron.d/x"}}},
      {"inbounds", {{{"type", "tun"}, {"tag", "t1"}, {"iproute2_table_index", 254}}, {{"type", "tun"}, {"tag", "t2"}}}},
      {"outbounds",
       {{{"type", "trojan"}, {"tag", "t"},
         {"tls", {{"certificate_path", "/home/u/ca.pem"}, {"ech", {{"config_path", {"/home/u/e1", "/home/u/ca.pem"}}}}}},
         {"transport", {{"type", "http"}, {"headers", {{"x_path", "/not/a/file"}}}}}}}},
      {"route",
       {{"rules", {{{"process_path", "/usr/bin/curl"}, {"outbound", "t"}}}},
        {"rule_set", {{{"type", "local"}, {"tag", "l"}, {"path", "/home/u/rules.srs"}}}}}},
      {"experimental",
       {{"cache_file", {{"enabled", false}, {"path", "/etc/passwd"}, {"store_fakeip", true}}},
        {"clash_api", {{"external_controller", "127.0.0.1:9090"}, {"secret", ""}, {"external_ui", "/tmp/ui"}}}}}};
  // Records each path handed to the resolver, so the test can also notice a path resolved twice or
  // one that should not have been asked for.
  std::vector<std::string> asked;
  auto out = SanitizeConfig(doc.dump(), "/var/lib/h", [&](const std::string& p) {
    // The prefix makes a resolved path easy to tell from one that was left as sent.
    asked.push_back(p);
    return failure::Result<std::string>("/copy" + p);
  });
  ASSERT_TRUE(out) << out.error().message;
  auto got = tree::ReadJSON(*out);
  ASSERT_TRUE(got);
  EXPECT_FALSE((*got)["log"].contains("output"));
  // Compares the whole section, so a leftover controller or UI folder would fail. The sender's
  // "enabled": false has become true, its path is replaced, and `store_fakeip` is kept.
  EXPECT_EQ((*got)["experimental"],
            Tree::parse(R"({"cache_file":{"enabled":true,"path":"/var/lib/h/cache.db","store_fakeip":true}})"));
  const auto range = RouteRangeFor("/var/lib/h");
  for (const auto& in : (*got)["inbounds"]) {
    EXPECT_EQ(in["iproute2_table_index"], range.table);
    EXPECT_EQ(in["iproute2_rule_index"], range.priority);
  }
  const auto& tls = (*got)["outbounds"][0]["tls"];
  EXPECT_EQ(tls["certificate_path"], "/copy/home/u/ca.pem");
  // A list of paths stays a list, in the same order.
  EXPECT_EQ(tls["ech"]["config_path"], Tree::array({"/copy/home/u/e1", "/copy/home/u/ca.pem"}));
  // This value and the next end in a name like a file path but must come through unchanged.
  EXPECT_EQ((*got)["outbounds"][0]["transport"]["headers"]["x_path"], "/not/a/file");
  EXPECT_EQ((*got)["route"]["rules"][0]["process_path"], "/usr/bin/curl");
  EXPECT_EQ((*got)["route"]["rule_set"][0]["path"], "/copy/home/u/rules.srs");
  // One for the rule set, one for `certificate_path` and two for `config_path`. The file ca.pem is
  // named twice and asked for twice, as repeats are not merged.
  EXPECT_EQ(asked.size(), 4u);
}

// Covers refusals that arise after the shape check: these documents, apart from the one that does
// not parse, use permitted fields with values the rewrite rejects.
TEST(HelperPolicyTest, RewriteRefusals) {
  struct Case {
    const char* name;
    std::string doc;
    std::string want;
  };
  // "localhost" is refused although it usually means loopback, because the host must be a numeric
  // address. The number given as a path passes the shape check as a scalar and is caught just when
  // paths are resolved.
  const Case cases[] = {
      {"not json", "{", ""},
      {"wide controller", R"({"experimental":{"clash_api":{"external_controller":"0.0.0.0:9090"}}})",
       R"(controller "0.0.0.0:9090": the Ostrel Helper only listens on loopback)"},
      {"named controller", R"({"experimental":{"clash_api":{"external_controller":"localhost:9090"}}})",
       R"(controller "localhost:9090": the Ostrel Helper only listens on loopback)"},
      {"bare port controller", R"({"experimental":{"clash_api":{"external_controller":"9090"}}})",
       R"(controller "9090": the Ostrel Helper only listens on loopback)"},
      {"path number", R"({"certificate":{"certificate_path":3}})", "file path must be a string or an array of strings"},
      {"path list of numbers", R"({"certificate":{"certificate_path":[3]}})", "file path array must contain only strings"},
      {"rule set path number", R"({"route":{"rule_set":[{"type":"local","path":1}]}})",
       "local rule-set path must be a string"},
  };
  for (const auto& c : cases) {
    // This resolver accepts any path, so a failure must come from the policy itself.
    auto got = SanitizeConfig(c.doc, "/var/lib/h", [](const std::string& p) { return failure::Result<std::string>(p); });
    ASSERT_FALSE(got) << c.name;
    // Here an empty `want` does not mean success. The parser's own wording is left open, and just
    // the "config: " prefix is required.
    if (c.want.empty()) {
      EXPECT_EQ(got.error().message.rfind("config: ", 0), 0u) << got.error().message;
    } else {
      EXPECT_EQ(got.error().message, c.want) << c.name;
    }
  }
  // Loopback addresses in both families are accepted, the IPv6 one in brackets.
  for (const char* ok : {"127.0.0.1:9090", "[::1]:9090"}) {
    Tree d = {{"experimental", {{"clash_api", {{"external_controller", ok}, {"secret", "s"}}}}}};
    auto got = SanitizeConfig(d.dump(), "/d", [](const std::string& p) { return failure::Result<std::string>(p); });
    ASSERT_TRUE(got) << ok << ": " << got.error().message;
    // Being accepted does not keep the controller: its name must be gone from the written text,
    // and its secret goes with it.
    EXPECT_EQ(got->find("clash_api"), std::string::npos) << *got;
  }
}

}  // namespace
}  // namespace ostrel::helper
