// Temporary rules: their end times, AddTemp, the routes, and the expiry
// with the fake engine (reload counts) and with the real engine (a live
// switch of the timer group that closes only its connections).

#include "internal/daemon/rules/temp.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "internal/core/inproc/engine.h"
#include "internal/daemon/rules/layers_test.h"
#include "internal/proxycore/instance/testenv_test.h"
#include "internal/proxycore/prototest/prototest.h"
#include "internal/tree/tree.h"

namespace ostrel::daemon::rules {
namespace {

using namespace std::chrono_literals;
namespace testenv = proxycore::testenv;

const core::Instant kNow = core::ParseInstant("2026-12-01T10:00:00Z").value();

TEST(TempEndTest, Cases) {
  struct Case {
    const char* for_;
    const char* until;
    std::chrono::nanoseconds span;  // when accepted
    const char* message;            // when refused
  };
  const std::vector<Case> cases = {
      {"7d", "", 168h, nullptr},
      {"1m", "", 1min, nullptr},
      {" 36h ", "", 36h, nullptr},
      {"1h30m", "", 90min, nullptr},
      {"", "2026-12-01T12:00:00+02:00", 0s, "it would last 0s"},
      {"", "2026-12-01T12:00:00Z", 2h, nullptr},
      {"8d", "", 0s, "it would last 192h0m0s"},
      {"59s", "", 0s, "it would last 59s"},
      {"1.5d", "", 0s, "for \"1.5d\": "},
      {"", "2026-12-01T09:59:00Z", 0s, "it would last -1m0s"},
      {"", "tomorrow", 0s, "until \"tomorrow\": "},
      {"2h", "2026-12-01T12:00:00Z", 0s, "two ends given"},
      {"", "", 0s, "for \"\": "},
      {"7d1s", "", 0s, "for \"7d1s\": "},
      {"168h0m1s", "", 0s, "it would last 168h0m1s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.for_) + " / " + c.until);
    auto end = TempEnd(kNow, c.for_, c.until);
    if (c.message == nullptr) {
      ASSERT_TRUE(end.has_value()) << end.error().message;
      EXPECT_EQ(end->at - kNow.at, c.span);
    } else {
      ASSERT_FALSE(end.has_value());
      EXPECT_EQ(end.error().code, "bad_request");
      EXPECT_TRUE(end.error().message.starts_with(c.message)) << end.error().message;
      EXPECT_FALSE(end.error().suggestion.empty());
    }
  }
}

TEST(TempTextTest, UntilSubjectAndRefusal) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(UntilText(core::ParseInstant("2026-12-07T09:05:59Z").value()), "Dec 7 09:05");
  EXPECT_EQ(UntilText(core::ParseInstant("2026-01-20T23:00:00+01:00").value()), "Jan 20 22:00");
  EXPECT_EQ(SubjectValue("category:ai"), "ai");
  EXPECT_EQ(SubjectValue("rule:DOMAIN,a:b"), "DOMAIN,a:b");
  EXPECT_EQ(SubjectValue("nocolon"), "");
  const std::string id = NewLayerID();
  EXPECT_EQ(id.size(), 8u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  api::Error e = TempSubjectErr("a device rule");
  EXPECT_EQ(e.code, "bad_request");
  EXPECT_EQ(e.message, "a device rule cannot be temporary");
}

constexpr const char* kProfile =
    "mode: rule\n"
    "proxies:\n"
    "  - {name: n1, type: socks, server: 127.0.0.1, port: 1080}\n"
    "groups:\n"
    "  - {name: Proxy, type: select, proxies: [DIRECT, n1]}\n"
    "rules:\n"
    "  - SRC-IP-CIDR,192.168.1.7/32,DIRECT\n"
    "  - SRC-IP-CIDR,192.168.1.8/32,Proxy\n"
    "  - DOMAIN-SUFFIX,other.test,DIRECT\n"
    "  - MATCH,Proxy\n";

Layer RuleLayer(std::string match, std::string via) {
  Layer l;
  l.subject = "rule:" + match;
  l.matches = {match};
  l.via = std::move(via);
  return l;
}

Summary RuleSum(std::string_view line) {
  return Sum("rule.added", "added %s", "rule", std::string(line));
}

using TempFixture = LayersFixture;

TEST_F(TempFixture, AddLaysAfterDeviceRulesAndReplacesBySubject) {
  ASSERT_NO_FATAL_FAILURE(Open(kProfile));
  ASSERT_TRUE(s->Start(false, false).has_value());
  const std::size_t starts = engine->configs.size();
  const std::string rev = s->CurrentRevision();

  // A dry run stores nothing.
  auto dry = LayersPeer::AddTemp(*s, RuleLayer("DOMAIN,a.test", "n1"), {.for_ = "2m"}, RuleSum("x"), true);
  ASSERT_TRUE(dry.has_value()) << dry.error().message;
  EXPECT_TRUE(dry->dry_run);
  EXPECT_FALSE(dry->applied);
  ASSERT_TRUE(dry->temporary.has_value());
  EXPECT_FALSE(dry->temporary->switches_live);
  EXPECT_TRUE(LayersPeer::Stored(*s).empty());
  EXPECT_EQ(engine->configs.size(), starts);

  auto c = LayersPeer::AddTemp(*s, RuleLayer("DOMAIN,a.test", "n1"), {.for_ = "2m"},
                               RuleSum("DOMAIN,a.test,n1"), false);
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_TRUE(c->applied);
  EXPECT_TRUE(c->reloaded);
  EXPECT_EQ(c->revision, rev);
  EXPECT_EQ(c->summary_args.at("until"), "2026-12-01T10:02:00Z");
  EXPECT_EQ(c->summary_args.at("rule"), "DOMAIN,a.test,n1");
  EXPECT_TRUE(c->summary.starts_with("added DOMAIN,a.test,n1 until ")) << c->summary;
  EXPECT_EQ(c->temporary->rules, std::vector<std::string>{"DOMAIN,a.test,n1"});
  EXPECT_EQ(engine->configs.size(), starts + 1);
  EXPECT_EQ(LayersPeer::Laid(*s).rules,
            (std::vector<std::string>{"SRC-IP-CIDR,192.168.1.7/32,DIRECT", "SRC-IP-CIDR,192.168.1.8/32,Proxy",
                                      "DOMAIN,a.test,n1", "DOMAIN-SUFFIX,other.test,DIRECT", "MATCH,Proxy"}));
  // state.json carries it.
  auto st = tree::ReadJSON(testenv::ReadFile(home.path / "state.json"));
  ASSERT_TRUE(st.has_value());
  ASSERT_EQ((*st)["layers"].size(), 1u);
  EXPECT_EQ((*st)["layers"][0]["subject"], "rule:DOMAIN,a.test");

  // The same subject again replaces it; the list shows only the newer one.
  Advance(10s);
  auto again = LayersPeer::AddTemp(*s, RuleLayer("DOMAIN,a.test", "DIRECT"), {.for_ = "1h"},
                                   RuleSum("DOMAIN,a.test,DIRECT"), false);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  auto list = s->RulesSlice().TempRules();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->rules.size(), 1u);
  EXPECT_EQ(list->rules[0].via, "DIRECT");
  EXPECT_EQ(list->rules[0].id, again->temporary->id);
  // The rule list shows it where it matches, beside the profile's lines
  // without taking an index of theirs.
  auto rules = s->RulesSlice().Rules();
  ASSERT_TRUE(rules.has_value()) << rules.error().message;
  ASSERT_EQ(rules->rules.size(), 4u);
  ASSERT_EQ(rules->temporary.size(), 1u);
  EXPECT_EQ(rules->temporary[0].line, "DOMAIN,a.test,DIRECT");
  EXPECT_EQ(rules->temporary[0].id, again->temporary->id);
  EXPECT_EQ(rules->temporary[0].before, 2);
  EXPECT_EQ(rules->temporary[0].expires, list->rules[0].expires);

  // A route that does not exist is refused and changes nothing.
  auto bad = LayersPeer::AddTemp(*s, RuleLayer("DOMAIN,b.test", "n9"), {.for_ = "1h"}, RuleSum("b"), false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, "invalid");
  EXPECT_EQ(LayersPeer::Stored(*s).size(), 1u);
}

TEST_F(TempFixture, FailedReloadKeepsTheNewLayer) {
  ASSERT_NO_FATAL_FAILURE(Open(kProfile));
  ASSERT_TRUE(s->Start(false, false).has_value());
  engine->start_error = "port in use";
  auto c = LayersPeer::AddTemp(*s, RuleLayer("DOMAIN,a.test", "n1"), {.for_ = "1h"}, RuleSum("a"), false);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().code, "unavailable");
  EXPECT_EQ(c.error().message, "reload: port in use");
  EXPECT_NE(c.error().suggestion.find("the change is kept"), std::string::npos);
  // Kept in memory and on disk alike.
  ASSERT_EQ(LayersPeer::Stored(*s).size(), 1u);
  auto st = tree::ReadJSON(testenv::ReadFile(home.path / "state.json"));
  ASSERT_TRUE(st.has_value());
  ASSERT_EQ((*st)["layers"].size(), 1u);
  EXPECT_EQ(LayersPeer::LastError(*s), "port in use");
}

TEST_F(TempFixture, TwoEndsTenSecondsApartShareOneReload) {
  ASSERT_NO_FATAL_FAILURE(Open(kProfile));
  ASSERT_TRUE(s->Start(false, false).has_value());
  ASSERT_TRUE(LayersPeer::AddTemp(*s, RuleLayer("DOMAIN,a.test", "n1"), {.for_ = "2m"}, RuleSum("a"), false));
  Advance(10s);
  ASSERT_TRUE(LayersPeer::AddTemp(*s, RuleLayer("DOMAIN,b.test", "n1"), {.for_ = "2m"}, RuleSum("b"), false));
  const std::size_t starts = engine->configs.size();

  s->RulesSlice().ExpireTemp();  // nothing due yet
  EXPECT_EQ(engine->configs.size(), starts);

  Advance(111s);  // 1 s past the first end, 9 s before the second
  s->RulesSlice().ExpireTemp();
  EXPECT_EQ(engine->configs.size(), starts + 1);
  EXPECT_TRUE(LayersPeer::Stored(*s).empty());
  EXPECT_EQ(EventsOf("rules", "temporary rule for DOMAIN,a.test ended"), 1);
  EXPECT_EQ(EventsOf("rules", "temporary rule for DOMAIN,b.test ended"), 1);
  EXPECT_EQ(LayersPeer::Laid(*s).rules.size(), 4u);

  Advance(20s);
  s->RulesSlice().ExpireTemp();
  EXPECT_EQ(engine->configs.size(), starts + 1);
}

TEST_F(TempFixture, LayPastTheEndLeavesItOutAndTheExpiryStillEndsIt) {
  ASSERT_NO_FATAL_FAILURE(Open(kProfile));
  ASSERT_TRUE(s->Start(false, false).has_value());
  auto added = LayersPeer::AddTemp(*s, RuleLayer("DOMAIN,a.test", "n1"), {.for_ = "2m"}, RuleSum("a"), false);
  ASSERT_TRUE(added.has_value()) << added.error().message;
  const std::size_t starts = engine->configs.size();
  auto explain = [&] {
    api::ExplainRequest req;
    req.host = "a.test";
    auto ex = s->RulesSlice().Explain(core::Context(), req);
    EXPECT_TRUE(ex.has_value()) << ex.error().message;
    return ex ? *ex : route::Explanation{};
  };
  // Explained before the end, then again after it: the second explanation
  // is not the first one's lay.
  route::Explanation before = explain();
  EXPECT_EQ(before.layer, added->temporary->id);
  EXPECT_EQ(before.policy, "n1");
  Advance(2min);  // the end: no longer live
  route::Explanation after = explain();
  EXPECT_EQ(after.layer, "");
  EXPECT_EQ(after.rule, "MATCH,Proxy");

  // A build in between (an explanation, a dry run) lays without it but does
  // not drop it: the running engine still has its line.
  auto dry = ServicePeer::Build(*s, s->CurrentProfile());
  ASSERT_TRUE(dry.has_value()) << dry.error().message;
  EXPECT_EQ(LayersPeer::Laid(*s).rules.size(), 4u);
  EXPECT_EQ(LayersPeer::Stored(*s).size(), 1u);
  auto list = s->RulesSlice().TempRules();
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->rules.empty());

  s->RulesSlice().ExpireTemp();
  EXPECT_EQ(engine->configs.size(), starts + 1);
  EXPECT_EQ(engine->configs.back().find("a.test"), std::string::npos);
  EXPECT_TRUE(LayersPeer::Stored(*s).empty());
  EXPECT_EQ(EventsOf("rules", "temporary rule for DOMAIN,a.test ended"), 1);
  bool coded = false;
  for (const auto& e : s->RecordsSlice().Events(0)) coded = coded || e.code == "temp.expired";
  EXPECT_TRUE(coded);
}

TEST_F(TempFixture, RestartDropsEndedLayersSilently) {
  ASSERT_NO_FATAL_FAILURE(Open(kProfile));
  ASSERT_TRUE(LayersPeer::AddTemp(*s, RuleLayer("DOMAIN,a.test", "n1"), {.for_ = "2m"}, RuleSum("a"), false));
  ASSERT_TRUE(LayersPeer::AddTemp(*s, RuleLayer("DOMAIN,b.test", "n1"), {.for_ = "1h"}, RuleSum("b"), false));
  s.reset();
  Advance(5min);
  ASSERT_NO_FATAL_FAILURE(Open(kProfile));
  auto list = s->RulesSlice().TempRules();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->rules.size(), 1u);
  EXPECT_EQ(list->rules[0].subject, "rule:DOMAIN,b.test");
  s->RulesSlice().ExpireTemp();
  for (const auto& e : s->RecordsSlice().Events(0)) EXPECT_NE(e.code, "temp.expired") << e.text;
  EXPECT_EQ(LayersPeer::Stored(*s).size(), 1u);
}

TEST_F(TempFixture, Routes) {
  ASSERT_NO_FATAL_FAILURE(Open(kProfile));
  ASSERT_TRUE(s->Start(false, false).has_value());
  auto made = LayersPeer::AddTemp(*s, RuleLayer("DOMAIN,a.test", "n1"), {.for_ = "2m"}, RuleSum("a"), false);
  ASSERT_TRUE(made.has_value());
  const std::string id = made->temporary->id;

  auto [code, list] = ServeRoute(*s, "GET", "/v1/temporary");
  ASSERT_EQ(code, 200) << list.dump();
  ASSERT_EQ(list["rules"].size(), 1u);
  EXPECT_EQ(list["rules"][0]["id"], id);
  EXPECT_EQ(list["rules"][0]["switches_live"], false);

  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  const std::vector<Case> refusals = {
      {R"({"id":"ffffffff","for":"1h"})", 404, "no temporary rule \"ffffffff\""},
      {R"({"id":")" + id + R"("})", 400, "for \"\": "},
      {R"({"id":")" + id + R"(","for":"8d"})", 400, "it would last 192h0m0s"},
  };
  for (const Case& c : refusals) {
    auto [st, body] = ServeRoute(*s, "POST", "/v1/temporary/extend", "", c.body);
    EXPECT_EQ(st, c.status) << c.body;
    EXPECT_TRUE(body["message"].get<std::string>().starts_with(c.error)) << body.dump();
  }

  auto [dst, dry] = ServeRoute(*s, "POST", "/v1/temporary/extend", "", R"({"id":")" + id + R"(","for":"3h","dry_run":true})");
  ASSERT_EQ(dst, 200) << dry.dump();
  EXPECT_EQ(dry["applied"], false);
  EXPECT_EQ(dry["temporary"]["expires"], "2026-12-01T13:00:00Z");
  EXPECT_EQ(LayersPeer::Stored(*s)[0].expires, core::ParseInstant("2026-12-01T10:02:00Z").value());

  Advance(1min);
  auto [est, ext] = ServeRoute(*s, "POST", "/v1/temporary/extend", "", R"({"id":")" + id + R"(","for":"3h"})");
  ASSERT_EQ(est, 200) << ext.dump();
  EXPECT_EQ(ext["summary_code"], "temp.extended");
  EXPECT_EQ(ext["summary_args"]["until"], "2026-12-01T13:01:00Z");
  EXPECT_EQ(LayersPeer::Stored(*s)[0].expires, core::ParseInstant("2026-12-01T13:01:00Z").value());
  Advance(1h);
  s->RulesSlice().ExpireTemp();  // the old end passed: still there
  EXPECT_EQ(LayersPeer::Stored(*s).size(), 1u);

  const std::size_t starts = engine->configs.size();
  auto [rst, rem] = ServeRoute(*s, "POST", "/v1/temporary/remove", "", R"({"id":")" + id + R"("})");
  ASSERT_EQ(rst, 200) << rem.dump();
  EXPECT_EQ(rem["summary_code"], "temp.removed");
  EXPECT_EQ(rem["reloaded"], true);  // no fallback: a reload
  EXPECT_EQ(engine->configs.size(), starts + 1);
  EXPECT_TRUE(LayersPeer::Stored(*s).empty());
  for (const auto& e : s->RecordsSlice().Events(0)) EXPECT_NE(e.code, "temp.expired");
  auto [gst, gone] = ServeRoute(*s, "POST", "/v1/temporary/remove", "", R"({"id":")" + id + R"("})");
  EXPECT_EQ(gst, 404);
}

// A CONNECT through the mixed port, left open; -1 when it failed.
int OpenTunnel(int mixed, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(mixed));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  (void)!::write(fd, req.data(), req.size());
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) head += c;
  if (head.find(" 200") == std::string::npos) {
    ::close(fd);
    return -1;
  }
  // The first half of a request: the server waits for the rest, the
  // tunnel stays open.
  const std::string part = "GET /bytes/5 HTTP/1.1\r\n";
  (void)!::write(fd, part.data(), part.size());
  return fd;
}

// Whether the tunnel still carries the rest of the request and its answer.
bool TunnelAnswers(int fd) {
  const std::string rest = "Host: x\r\n\r\n";
  if (::write(fd, rest.data(), rest.size()) != static_cast<ssize_t>(rest.size())) return false;
  char buf[512];
  return ::read(fd, buf, sizeof buf) > 0;
}

// Whether the far side closed the tunnel (not merely a read timeout).
bool TunnelClosed(int fd) {
  char buf[16];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

std::size_t LiveConnections(core::Core& engine) {
  auto* stats = dynamic_cast<core::Stats*>(&engine);
  if (stats == nullptr) return 0;
  auto conns = stats->Connections();
  return conns ? conns->size() : 0;
}

std::string Selected(core::Core& engine, const std::string& group) {
  auto groups = engine.Groups();
  if (!groups) return "error";
  for (const auto& g : *groups) {
    if (g.name == group) return g.selected;
  }
  return "";
}

TEST_F(TempFixture, EndSwitchesTheTimerGroupLiveWithTheRealEngine) {
  proxycore::prototest::HttpServer web;
  const int mixed = testenv::FreePort();
  auto real = std::make_shared<core::inproc::Core>();
  temp_every = 20ms;
  ASSERT_NO_FATAL_FAILURE(Open("mode: rule\nlisten: 127.0.0.1:" + std::to_string(mixed) +
                                   "\ndns:\n  hosts: {timer.test: 127.0.0.1, other.test: 127.0.0.1}\n"
                                   "groups:\n  - {name: Proxy, type: select, proxies: [DIRECT]}\n"
                                   "rules: [\"MATCH,Proxy\"]\n",
                               real));
  ASSERT_TRUE(s->Start(false, false).has_value());

  Layer l = RuleLayer("DOMAIN,timer.test", "DIRECT");
  l.hosts = {"timer.test"};
  auto made = LayersPeer::AddTemp(*s, l, {.for_ = "10m"}, RuleSum("DOMAIN,timer.test,DIRECT"), false);
  ASSERT_TRUE(made.has_value()) << made.error().message;
  ASSERT_TRUE(made->temporary->switches_live);
  EXPECT_EQ(made->temporary->fallback, "Proxy");
  const std::string timer = "\xE2\x8F\xB1 " + made->temporary->id;
  EXPECT_EQ(Selected(*real, timer), "DIRECT");

  const std::string port = std::to_string(web.port());
  const int through_timer = OpenTunnel(mixed, "timer.test:" + port);
  const int elsewhere = OpenTunnel(mixed, "other.test:" + port);
  ASSERT_GE(through_timer, 0);
  ASSERT_GE(elsewhere, 0);
  for (int i = 0; i < 200 && LiveConnections(*real) < 2; ++i) std::this_thread::sleep_for(25ms);
  ASSERT_EQ(LiveConnections(*real), 2u);

  // The loop on its own short period does the expiry.
  core::Context ctx = core::Context().WithCancel();
  std::thread loop([&] { s->RulesSlice().TempLoop(ctx); });
  const std::size_t reloads = static_cast<std::size_t>(EventsOf("reload", ""));
  Advance(10min);
  // The switch is seen before its event is written: wait for both.
  const char* kBack = "back to Proxy; closed 1 of its connections";
  for (int i = 0; i < 200 && (Selected(*real, timer) != "Proxy" || EventsOf("rules", kBack) < 1); ++i) {
    std::this_thread::sleep_for(25ms);
  }
  ctx.Cancel();
  loop.join();

  EXPECT_EQ(Selected(*real, timer), "Proxy");
  EXPECT_EQ(static_cast<std::size_t>(EventsOf("reload", "")), reloads);  // no restart
  EXPECT_EQ(EventsOf("rules", kBack), 1);
  EXPECT_TRUE(TunnelClosed(through_timer));
  EXPECT_TRUE(TunnelAnswers(elsewhere));
  ::close(through_timer);
  ::close(elsewhere);
  // Ended but kept until the next lay, which drops it.
  ASSERT_EQ(LayersPeer::Stored(*s).size(), 1u);
  EXPECT_TRUE(LayersPeer::Stored(*s)[0].expired);
  (void)LayersPeer::Laid(*s);
  EXPECT_TRUE(LayersPeer::Stored(*s).empty());
  s->Shutdown();
}

}  // namespace
}  // namespace ostrel::daemon::rules
