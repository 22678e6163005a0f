/*
 * Drives links through a real LinkHandler and broker, with the service, the clock and the window
 * replaced by fields of the fixture. Each test builds its handler from Deps, and MakeReady
 * connects it to the fake runner; Call sends a request through Routes and returns what a Recorder
 * caught. The callbacks read clash_on, trusted and now at the time of the call, so a test can
 * change them between two links. What happened is then read from ran, shown, logged and
 * remembered.
 */
#include "cmd/ostrel-app/link_handler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/tree/tree.h"

namespace ostrel::app {
namespace {

using namespace std::chrono_literals;

// Records what a link ran on the service.
struct FakeRunner : quickaction::Runner {
  // One line for each call, in order, added before the result is chosen, so a call that fails is
  // listed too.
  std::vector<std::string> ran;
  api::Result<api::Change> InstallSubscription(const api::SubscriptionInstall& req) override {
    ran.push_back("install " + req.name + " " + req.url);
    return api::Change{};
  }
  api::Result<api::Change> RouteSite(const api::SiteRouteRequest& req) override {
    ran.push_back("route " + req.domain + " " + req.via);
    return api::Change{};
  }
  api::Result<api::Change> Select(const api::SelectRequest& req) override {
    ran.push_back("select " + req.group + " " + req.member);
    return api::Change{};
  }
  api::Result<api::Change> SetMode(const api::ModeRequest& req) override {
    ran.push_back("mode " + req.mode);
    // The one call here that fails; the tests use it to reach the error paths of both a trusted
    // run and an allowed one.
    if (req.mode == "direct") return std::unexpected(api::NewError(api::kInvalid, "no direct today"));
    return api::Change{};
  }
};

struct Reply {
  int status = 0;
  std::string body;
};

// The callbacks capture the fixture, so a handler must not outlive it; the tests keep theirs as
// locals.
class LinksTest : public ::testing::Test {
 protected:
  LinkHandler::Deps Deps() {
    return LinkHandler::Deps{
        .scheme = "ostrel",
        .clash = [this] { return clash_on; },
        .log = [this](const std::string& l) { logged.push_back(l); },
        .now = [this] { return now; },
    };
  }
  // Kept apart from building the handler, so a test can send links before the service is there.
  void MakeReady(LinkHandler& h) {
    h.Ready(LinkHandler::Service{
                .runner = &runner,
                .trusted = [this](std::string_view k) { return k == trusted; },
                .trust = [this](std::string_view k) { remembered.emplace_back(k); },
                .existing = [](const std::string& url) { return url == "http://127.0.0.1:9/old.yaml" ? "Old" : ""; },
            },
            [this](const std::string& page) { shown.push_back(page); });
  }
  // Expects that Routes took the request. A path or method it should leave alone has to be tested
  // by calling Routes directly.
  Reply Call(LinkHandler& h, std::string method, std::string path, std::string body = {}) {
    httpserve::Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.body = std::move(body);
    httpserve::Recorder w;
    EXPECT_TRUE(h.Routes(r, w)) << r.method << " " << r.path;
    return {w.status(), std::string(w.body())};
  }

  bool clash_on = true;
  // The single kind that counts as trusted. The trust callback does not change it; it only adds to
  // remembered.
  std::string trusted;
  // A fixed start that moves only when a test adds to it, so expiry needs no real waiting.
  std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point{} + 1000h;
  FakeRunner runner;
  std::vector<std::string> logged, shown, remembered;
};

// The program's own scheme counts in any letter case and with the clash setting off, while clash
// links need it on. "clash:" has exactly the six characters that are compared; "clash" has five
// and is no link.
TEST_F(LinksTest, WhatCountsAsALink) {
  LinkHandler h(Deps());
  struct Case {
    std::string arg;
    bool clash_on;
    bool want;
  } cases[] = {
      {"ostrel://mode/global", false, true},
      {"OSTREL://mode/global", false, true},
      {"ostrel-preview://mode/global", false, false},
      {"clash://install-config?url=x", true, true},
      {"CLASH://install-config?url=x", true, true},
      {"clash://install-config?url=x", false, false},
      {"clash:", true, true},
      {"clash", true, false},
      {"--hidden", true, false},
      {"https://example.com", true, false},
  };
  for (const auto& c : cases) {
    clash_on = c.clash_on;
    EXPECT_EQ(h.IsLink(c.arg), c.want) << c.arg << " clash " << c.clash_on;
  }
}

// Only "mode" is trusted, so the mode links run at once and the select link has to wait for an
// answer.
TEST_F(LinksTest, DecisionsRunOpenAskOrRefuse) {
  LinkHandler h(Deps());
  MakeReady(h);
  trusted = "mode";
  h.Handle("ostrel://mode/global");
  EXPECT_EQ(runner.ran, std::vector<std::string>{"mode global"});
  EXPECT_TRUE(shown.empty()) << "a trusted link runs without the window";

  h.Handle("ostrel://open?page=rules");
  EXPECT_EQ(shown, std::vector<std::string>{"rules"});
  EXPECT_FALSE(h.broker().Current());

  h.Handle("ostrel://select?group=Proxy&member=a");
  // The count is still the one run from the first link.
  EXPECT_EQ(runner.ran.size(), 1u) << "an untrusted kind never runs before the answer";
  ASSERT_TRUE(h.broker().Current());
  EXPECT_EQ(h.broker().Current()->action.kind, "select");

  h.Handle("ostrel://nonsense");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("link not run (")) << logged[0];
  EXPECT_TRUE(logged[0].ends_with("); opening the window")) << logged[0];

  // The kind is trusted, so it runs without a question; the runner then refuses it, which is
  // logged and opens the window.
  h.Handle("ostrel://mode/direct");
  EXPECT_EQ(logged.back(), "link: mode failed: no direct today");
  // "rules" comes from the open link; the three empty pages come from the held select, the refused
  // link and the failed run, in that order.
  EXPECT_EQ(shown, (std::vector<std::string>{"rules", "", "", ""}));
}

TEST_F(LinksTest, InstallConfigFetchesNothingBeforeConsent) {
  LinkHandler h(Deps());
  MakeReady(h);
  h.Handle("clash://install-config?url=http://127.0.0.1:9/old.yaml&name=x");
  EXPECT_TRUE(runner.ran.empty());
  auto p = h.broker().Current();
  ASSERT_TRUE(p);
  // The name was looked up by address before the offer, so the window can say which subscription
  // the link would meet.
  EXPECT_EQ(p->action.existing, "Old");
  Reply got = Call(h, "GET", "/v1/app/action");
  EXPECT_EQ(got.status, 200);
  EXPECT_NE(got.body.find(p->id), std::string::npos);
  EXPECT_EQ(got.body.find("old.yaml"), std::string::npos) << "the full address stays in the program: " << got.body;

  got = Call(h, "POST", "/v1/app/action/" + p->id, R"({"allow": true})");
  EXPECT_EQ(got.status, 200) << got.body;
  // The leading comma shows that another key, the change, was written before done.
  EXPECT_NE(got.body.find(R"(,"done":true})"), std::string::npos) << "keys in byte order: " << got.body;
  EXPECT_EQ(runner.ran, std::vector<std::string>{"install x http://127.0.0.1:9/old.yaml"});

  clash_on = false;
  h.Handle("clash://install-config?url=http://127.0.0.1:9/new.yaml");
  // The earlier action was answered above, so an action held now could only have come from this
  // link.
  EXPECT_FALSE(h.broker().Current()) << "with clash:// handling off the link only brings the window";
  EXPECT_EQ(shown.back(), "");
}

TEST_F(LinksTest, RoutesAnswerTheHeldAction) {
  LinkHandler h(Deps());
  MakeReady(h);
  // With nothing held the reply is an empty 204, not an error.
  EXPECT_EQ(Call(h, "GET", "/v1/app/action").status, 204);

  h.Handle("ostrel://mode/global");
  const std::string id = h.broker().Current()->id;
  // An empty body fails to decode, and the handler answers before it asks the broker.
  Reply bad = Call(h, "POST", "/v1/app/action/" + id, "");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find(R"("error":"bad_request")"), std::string::npos) << bad.body;
  ASSERT_TRUE(h.broker().Current()) << "a body that is no JSON leaves the action held";

  // Without "allow" the answer is a refusal, and a refusal uses up the action: the later yes for
  // the same id gets 409 and runs nothing.
  Reply no = Call(h, "POST", "/v1/app/action/" + id, "{}");
  EXPECT_EQ(no.status, 200);
  EXPECT_EQ(no.body, "{\"done\":false}\n");
  EXPECT_TRUE(runner.ran.empty());
  EXPECT_EQ(Call(h, "POST", "/v1/app/action/" + id, R"({"allow": true})").status, 409);

  h.Handle("ostrel://mode/global");
  const std::string id2 = h.broker().Current()->id;
  // The unknown key is ignored, and "remember" passes the kind on to the trust callback.
  Reply yes = Call(h, "POST", "/v1/app/action/" + id2, R"({"allow": true, "remember": true, "other": 1})");
  EXPECT_EQ(yes.status, 200);
  EXPECT_EQ(remembered, std::vector<std::string>{"mode"});
  EXPECT_EQ(runner.ran, std::vector<std::string>{"mode global"});

  // remembered now has "mode" but trusted is unchanged, so this link is held again and there is an
  // id to answer.
  h.Handle("ostrel://mode/direct");
  Reply failed = Call(h, "POST", "/v1/app/action/" + h.broker().Current()->id, R"({"allow": true})");
  // The user allowed it and the run failed, so the reply is 400 with the runner's error, not the
  // 409 of an expired link.
  EXPECT_EQ(failed.status, 400);
  EXPECT_NE(failed.body.find(R"("error":"invalid")"), std::string::npos) << failed.body;

  h.Handle("ostrel://mode/rule");
  const std::string old = h.broker().Current()->id;
  // Only the test's clock moves. After 121 s the action is gone for the reader and for a late
  // answer alike.
  now += 121s;
  EXPECT_EQ(Call(h, "GET", "/v1/app/action").status, 204);
  Reply late = Call(h, "POST", "/v1/app/action/" + old, R"({"allow": true})");
  EXPECT_EQ(late.status, 409);
  EXPECT_NE(late.body.find("this link expired or was already answered"), std::string::npos);

  httpserve::Request other{.method = "DELETE", .path = "/v1/app/action"};
  httpserve::Recorder w;
  // Routes leaves these two to others: the first has the right path with a method it does not
  // take, the second only begins like the path.
  EXPECT_FALSE(h.Routes(other, w));
  other = {.method = "GET", .path = "/v1/app/actions"};
  EXPECT_FALSE(h.Routes(other, w));
}

TEST_F(LinksTest, FourLinksWaitForReady) {
  LinkHandler h(Deps());
  // Makes the links run as soon as they are handled; otherwise they would be held for an answer
  // and ran would stay empty.
  trusted = "mode";
  // The fifth link finds four waiting and is dropped, so the run after Ready ends with the second
  // "rule".
  for (const char* m : {"global", "rule", "global", "rule", "global"}) h.Handle(std::string("ostrel://mode/") + m);
  // There is no window to call yet, and the page is not kept for later.
  h.Show("x");
  EXPECT_TRUE(shown.empty()) << "nothing is shown before ready";
  MakeReady(h);
  EXPECT_EQ(runner.ran, (std::vector<std::string>{"mode global", "mode rule", "mode global", "mode rule"}));
}

TEST_F(LinksTest, SecondLaunchRoutesJumpsAndLinks) {
  LinkHandler h(Deps());
  MakeReady(h);
  std::vector<std::function<void()>> tasks;
  JumpRunner jumps([&](std::function<void()> fn) { tasks.push_back(std::move(fn)); });
  std::vector<std::string> jumped;
  // Nothing is waiting, so Ready starts no task, and tasks holds only what the launches below add.
  jumps.Ready([&](const traymenu::Action& a) { jumped.push_back(a.kind + a.mode); });

  SecondLaunch(h, jumps, {"--jump=quit"});
  // The jump was only stored as a task, so it has no effect until the test runs it.
  for (auto& t : tasks) t();
  EXPECT_EQ(jumped, std::vector<std::string>{"quit"});
  EXPECT_TRUE(shown.empty());

  tasks.clear();
  // The link is handled and the jump argument is passed over, since it is no link either.
  SecondLaunch(h, jumps, {"ostrel://open?page=rules", "--jump=quit"});
  EXPECT_TRUE(tasks.empty()) << "a jump beside another argument is no jump";
  EXPECT_EQ(shown, std::vector<std::string>{"rules"});

  // Four launches that name nothing to do: no arguments, a mode value that is not accepted as a
  // jump, a flag, and a clash link while the setting is off. Each must bring the window forward
  // exactly once.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"--jump=mode:Global"}, {"--hidden"}, {"clash://install-config?url=http://a/b"}}) {
    clash_on = false;
    shown.clear();
    SecondLaunch(h, jumps, args);
    EXPECT_EQ(shown, std::vector<std::string>{""}) << (args.empty() ? "none" : args[0]);
  }
  EXPECT_TRUE(tasks.empty());
  // The clash link was passed over before Handle, so it left nothing to answer.
  EXPECT_FALSE(h.broker().Current());
}

}  // namespace
}  // namespace ostrel::app
