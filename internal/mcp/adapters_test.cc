#include "internal/mcp/adapters.h"

#include <gtest/gtest.h>

#include "internal/mcp/mcp_testing.h"

namespace ostrel::mcp {
namespace {

struct SendCase {
  std::string tool;
  std::string args;
  std::string method;
  std::string path;
  std::optional<std::string> body;  // nullopt: no body
};

TEST(AdaptersTest, EachToolSendsItsCall) {
  const std::vector<SendCase> cases = {
      {"get_logs", R"({"level":"warn","limit":50,"foo":1})", "GET", "/v1/logs?level=warn&limit=50", std::nullopt},
      {"list_requests", R"({"limit":20.7,"q":"","collapse":false})", "GET", "/v1/requests?limit=20", std::nullopt},
      {"list_requests", R"({"limit":-2.9})", "GET", "/v1/requests?limit=-2", std::nullopt},
      {"list_requests", R"({"host":"a b&c","app":["x"]})", "GET", "/v1/requests?host=a+b%26c", std::nullopt},
      {"list_requests", R"({})", "GET", "/v1/requests", std::nullopt},
      {"status", R"({"brief":true})", "GET", "/v1/status?brief=true", std::nullopt},
      {"traffic", R"({"x":1})", "GET", "/v1/traffic", std::nullopt},
      {"list_events", R"({})", "GET", "/v1/events?limit=100", std::nullopt},
      {"check_sites", R"({})", "POST", "/v1/check", "{}"},
      {"add_rule", R"({"rule":"DOMAIN,a.com,DIRECT","position":0.0,"dry_run":true})", "POST", "/v1/rules/add",
       R"({"dry_run":true,"position":0,"rule":"DOMAIN,a.com,DIRECT"})"},
      {"set_notifications", R"({"settings":{"failover":true}})", "PATCH", "/v1/notifications",
       R"({"settings":{"failover":true}})"},
      {"set_group", R"({"name":"G","type":"select","dry_run":true})", "POST", "/v1/groups/set",
       R"({"dry_run":true,"group":{"name":"G","type":"select"}})"},
      {"set_group", R"({"name":"G","type":"select"})", "POST", "/v1/groups/set",
       R"({"group":{"name":"G","type":"select"}})"},
      {"set_listener", R"({"name":"l","listen":"127.0.0.1:7920"})", "POST", "/v1/listeners/set",
       R"({"listener":{"listen":"127.0.0.1:7920","name":"l"}})"},
      {"set_listener", R"({"name":"l","listen":"0.0.0.0:7920","users":[{"username":"u","password":"p"}]})", "POST",
       "/v1/listeners/set",
       R"({"listener":{"listen":"0.0.0.0:7920","name":"l","users":[{"password":"p","username":"u"}]}})"},
      {"export_profile_backup", R"({"include_secrets":false,"backup_id":"b","extra":1})", "POST", "/v1/profile/backup",
       R"({"backup_id":"b","include_secrets":false})"},
      {"export_profile_backup", R"({"include_secrets":true,"confirm":true})", "POST", "/v1/profile/backup",
       R"({"include_secrets":true})"},
      {"preview_profile_restore", R"({"data":null,"x":1})", "POST", "/v1/profile/restore/preview", R"({"data":null})"},
      {"set_webdav", R"({"url":"https://d/","password":"p"})", "PATCH", "/v1/backups/webdav",
       R"({"url":"https://d/"})"},
      {"remove_network_policy", R"({"name":"Home","dry_run":true})", "POST", "/v1/network/policies",
       R"({"dry_run":true,"remove":"Home"})"},
      {"set_network_policy", R"({"name":"Home","here":true,"mode":"direct"})", "POST", "/v1/network/policies",
       R"({"dry_run":false,"here":true,"policy":{"match":{"cidr":null,"gateway":null,"router":null,"ssid":null,)"
       R"("type":null},"mode":"direct","name":"Home","select":null}})"},
      {"set_network_policy", R"({"name":7,"ssid":["a",1,"b"],"cidr":[2]})", "POST", "/v1/network/policies",
       R"({"dry_run":false,"here":false,"policy":{"match":{"cidr":null,"gateway":null,"router":null,)"
       R"("ssid":["a","b"],"type":null},"mode":"","name":"","select":null}})"},
      {"preview_override", R"({"override":{"name":"o"},"dry_run":false})", "POST", "/v1/overrides/set",
       R"({"dry_run":true,"override":{"name":"o"}})"},
      {"audit_network", R"({})", "GET", "/v1/net/audit?redact=true", std::nullopt},
      {"audit_network", R"({"redact":false,"targets":["192.0.2.1","::1"]})", "GET",
       "/v1/net/audit?redact=false&target=192.0.2.1&target=%3A%3A1", std::nullopt},
      {"set_module_enabled", R"({"name":"m","enabled":true})", "POST", "/v1/modules/enable", R"({"name":"m"})"},
      {"set_module_enabled", R"({"name":"m","enabled":false,"dry_run":true})", "POST", "/v1/modules/disable",
       R"({"dry_run":true,"name":"m"})"},
      {"share_node", R"({"name":"HK 01"})", "GET", "/v1/nodes/share?name=HK+01", std::nullopt},
      {"share_node", R"({"name":"n","secrets":true,"confirm":true})", "GET", "/v1/nodes/share?name=n&secrets=true",
       std::nullopt},
      {"export_nodes", R"({"format":"clash"})", "POST", "/v1/nodes/export", R"({"format":"clash","names":null})"},
      {"export_nodes", R"({"format":"links","secrets":true,"confirm":true})", "POST", "/v1/nodes/export?secrets=true",
       R"({"format":"links","names":null})"},
      {"list_listeners", R"({"secrets":true,"confirm":true})", "GET", "/v1/listeners?secrets=true", std::nullopt},
      {"list_overrides", R"({})", "GET", "/v1/overrides", std::nullopt},
      {"install_update", R"({"confirm":true})", "POST", "/v1/update/install", std::nullopt},
      {"remove_nodes", R"({"names":["a"],"if_exists":false})", "POST", "/v1/nodes/remove", R"({"names":["a"]})"},
      {"check_module_update", R"({"name":"m"})", "POST", "/v1/modules/update", R"({"name":"m"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args);
    Recorder rec;
    auto got = CallTool(rec, c.tool, c.args);
    EXPECT_FALSE(got.is_error) << got.text.dump();
    ASSERT_EQ(rec.sent.size(), 1u);
    EXPECT_EQ(rec.sent[0].method, c.method);
    EXPECT_EQ(rec.sent[0].path, c.path);
    EXPECT_EQ(rec.sent[0].body, c.body);
  }
}

struct RefusalCase {
  std::string tool;
  std::string args;
  std::string message;  // a part of it
};

// Refusals of the tools themselves: bad_request, and nothing sent.
TEST(AdaptersTest, RefusedArgumentsSendNothing) {
  const std::vector<RefusalCase> cases = {
      {"audit_network", R"({"redact":"no"})", "redact must be boolean"},
      {"audit_network", R"({"targets":"192.0.2.1"})", "targets must be an array"},
      {"audit_network", R"({"targets":["192.0.2.1",5]})", "targets must contain IP strings"},
      {"install_update", R"({})", "install_update restarts Ostrel into the new version"},
      {"install_update", R"({"confirm":false})", "install_update restarts Ostrel into the new version"},
      {"install_update", R"({"confirm":"true"})", "confirm must be boolean"},
      // Text is never a boolean: "true" must not disable a module.
      {"set_module_enabled", R"({"name":"m","enabled":"true"})", "enabled must be boolean"},
      {"set_module_enabled", R"({"name":"m"})", "enabled must be boolean"},
      {"remove_rule", R"({"index":1,"if_exists":"yes"})", "if_exists must be boolean"},
      {"status", R"({"brief":1})", "brief must be boolean"},
      // Credentials only with an explicit confirm.
      {"share_node", R"({"name":"n","secrets":true})", "secrets hands out credentials"},
      {"export_nodes", R"({"format":"clash","secrets":true,"confirm":false})", "secrets hands out credentials"},
      {"list_listeners", R"({"secrets":true})", "secrets hands out credentials"},
      {"list_overrides", R"({"secrets":true})", "secrets hands out credentials"},
      {"export_profile_backup", R"({"include_secrets":true})", "include_secrets hands out credentials"},
      // Nothing opens to the network without credentials.
      {"set_listener", R"({"name":"l","listen":"0.0.0.0:7920"})", "open to other devices and needs users"},
      {"set_listener", R"({"name":"l","listen":":7920","users":[]})", "open to other devices and needs users"},
      {"set_listener", R"({"name":"l","listen":"[::]:7920","dry_run":true})", "needs users"},
      {"set_settings", R"({"socks_listen":"0.0.0.0:7892"})", "would be open to other devices"},
      {"set_settings", R"({"allow_lan":true,"socks_listen":"","http_listen":"127.0.0.1:7893"})",
       "allow_lan would open http_listen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args);
    Recorder rec;
    auto got = CallTool(rec, c.tool, c.args);
    EXPECT_TRUE(got.is_error);
    EXPECT_EQ(got.text.value("error", ""), "bad_request");
    EXPECT_NE(got.text.value("message", "").find(c.message), std::string::npos) << got.text.dump();
    EXPECT_EQ(got.text.value("retryable", true), false);
    EXPECT_TRUE(rec.sent.empty());
  }
}

TEST(AdaptersTest, SettingsWithLanLookAtTheExtraPortsInForce) {
  struct Case {
    std::string args;
    std::string current;
    bool refused;
  };
  const std::vector<Case> cases = {
      {R"({"allow_lan":true})", R"({"allow_lan":false,"socks_listen":"127.0.0.1:7892"})", true},
      {R"({"allow_lan":true})", R"({"allow_lan":false})", false},
      {R"({"http_listen":"127.0.0.1:7893"})", R"({"allow_lan":true})", true},
      {R"({"http_listen":"127.0.0.1:7893"})", R"({"allow_lan":false})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args + " over " + c.current);
    Recorder rec;
    rec.answers.push_back(c.current);
    auto got = CallTool(rec, "set_settings", c.args);
    EXPECT_EQ(got.is_error, c.refused) << got.text.dump();
    ASSERT_FALSE(rec.sent.empty());
    EXPECT_EQ(rec.sent[0].path, "/v1/settings");
    EXPECT_EQ(rec.sent[0].method, "GET");
    EXPECT_EQ(rec.sent.size(), c.refused ? 1u : 2u);
  }
  Recorder plain;
  EXPECT_FALSE(CallTool(plain, "set_settings", R"({"test_url":"http://x/"})").is_error);
  ASSERT_EQ(plain.sent.size(), 1u);
  EXPECT_EQ(plain.sent[0].method, "PATCH");
}

TEST(AdaptersTest, RemoveRuleRefusesAnIndexAndTextThatDisagree) {
  const std::string rules = R"({"rules":[{"type":"DOMAIN","line":"DOMAIN,a.com,DIRECT"},)"
                            R"({"type":"MATCH","line":"MATCH,Proxy"}]})";
  Recorder disagree;
  disagree.answers.push_back(rules);
  auto refused = CallTool(disagree, "remove_rule", R"({"rule":"DOMAIN,a.com,DIRECT","index":1})");
  EXPECT_TRUE(refused.is_error);
  EXPECT_EQ(refused.text["error"], "bad_request");
  EXPECT_EQ(refused.text["message"], "rule 1 is \"MATCH,Proxy\", not \"DOMAIN,a.com,DIRECT\"");
  ASSERT_EQ(disagree.sent.size(), 1u);

  Recorder agree;
  agree.answers.push_back(rules);
  EXPECT_FALSE(CallTool(agree, "remove_rule", R"({"rule":"DOMAIN,a.com,DIRECT","index":0})").is_error);
  ASSERT_EQ(agree.sent.size(), 2u);
  EXPECT_EQ(agree.sent[1].path, "/v1/rules/remove");
  EXPECT_EQ(agree.sent[1].body, R"({"index":0,"rule":"DOMAIN,a.com,DIRECT"})");

  Recorder one;
  EXPECT_FALSE(CallTool(one, "remove_rule", R"({"index":0})").is_error);
  EXPECT_EQ(one.sent.size(), 1u);
}

TEST(AdaptersTest, IfExistsTurnsNotFoundIntoNoChange) {
  const api::Error missing = api::NewError(api::kNotFound, "node \"x\" not found");
  Recorder rec;
  rec.answers.push_back(std::unexpected(missing));
  auto quiet = CallTool(rec, "remove_nodes", R"({"names":["x"],"if_exists":true,"dry_run":true})");
  EXPECT_FALSE(quiet.is_error);
  EXPECT_EQ(quiet.text.dump(), Json::parse(R"({"dry_run":true,"applied":false,"revision":"","reloaded":false,)"
                                           R"("changed":false,"summary":"nothing to remove: node \"x\" not found"})")
                                   .dump());
  EXPECT_EQ(rec.sent[0].body, R"({"dry_run":true,"names":["x"]})");

  Recorder loud;
  loud.answers.push_back(std::unexpected(missing));
  auto failed = CallTool(loud, "remove_nodes", R"({"names":["x"]})");
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(failed.text["error"], "not_found");

  Recorder other;
  other.answers.push_back(std::unexpected(api::NewError(api::kInvalid, "bad rule")));
  auto invalid = CallTool(other, "remove_rule", R"({"rule":"x","if_exists":true})");
  EXPECT_TRUE(invalid.is_error);
  EXPECT_EQ(invalid.text["error"], "invalid");
}

TEST(AdaptersTest, ListenAddressesReachableFromThisComputerOnly) {
  for (std::string_view yes : {"127.0.0.1:1", "127.9.9.9:1", "localhost:1", "[::1]:1", "[::ffff:127.0.0.1]:1"}) {
    EXPECT_TRUE(adapt::LoopbackListen(yes)) << yes;
  }
  for (std::string_view no : {"0.0.0.0:1", ":1", "[::]:1", "192.168.1.2:1", "example.com:1", "", "128.0.0.1:1"}) {
    EXPECT_FALSE(adapt::LoopbackListen(no)) << no;
  }
}

}  // namespace
}  // namespace ostrel::mcp
