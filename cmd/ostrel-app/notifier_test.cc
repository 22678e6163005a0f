/*
 * Checks which notifications reach the desktop, in what language, and what activating one or
 * asking for permission does. Fixture plays the service with a locked list filtered by id and sets
 * a one-hour interval, so the background thread stays idle and the results come from the Poll
 * calls in the tests. A fake shell collects the notices and keeps the activation callback for a
 * test to fire.
 */
#include "cmd/ostrel-app/notifier.h"

#include <gtest/gtest.h>

#include <atomic>

#include "cmd/ostrel-app/fake_shell_test.h"

namespace ostrel::app {
namespace {

api::Notification Note(std::int64_t id, std::string code, api::Args args, std::string page = "subscriptions") {
  api::Notification n;
  n.id = id;
  n.code = std::move(code);
  n.args = std::move(args);
  n.category = "subscription";
  n.page = std::move(page);
  // The text carries the id, so a test can recognise it when it is used in place of a translation.
  n.text = "service text " + std::to_string(id);
  return n;
}

struct Fixture {
  Fixture() {
    Notifier::Deps d;
    d.shell = &shell;
    d.list = [this](std::int64_t since) {
      std::lock_guard lock(mu);
      api::Notifications out;
      for (const auto& n : notes) {
        if (n.id > since) out.recent.push_back(n);
      }
      return out;
    };
    d.front = [this] { return front.load(); };
    d.show = [this](const std::string& page) {
      std::lock_guard lock(mu);
      shown.push_back(page);
    };
    d.lang = [this] {
      std::lock_guard lock(mu);
      return lang;
    };
    d.every = std::chrono::hours(1);  // polled by hand
    n = std::make_unique<Notifier>(std::move(d));
  }
  void Add(api::Notification x) {
    std::lock_guard lock(mu);
    notes.push_back(std::move(x));
  }
  FakeShell shell;
  std::mutex mu;
  std::vector<api::Notification> notes;
  std::vector<std::string> shown;
  std::string lang = "en";
  std::atomic<bool> front{false};
  // Declared last, so its destructor joins the polling thread before the list, the mutex and the
  // shell go.
  std::unique_ptr<Notifier> n;
};

TEST(NotifierTest, ShowsOnlyNewNotificationsWhileTheWindowIsNotInFront) {
  Fixture f;
  f.Add(Note(1, "sub.expired", {{"name", "old"}, {"date", "2026-01-01"}}));
  f.n->Start();
  f.n->Poll();
  EXPECT_TRUE(f.shell.notices.empty());  // made before start

  f.front = true;
  f.Add(Note(2, "sub.low", {{"name", "A"}}));
  f.n->Poll();
  EXPECT_TRUE(f.shell.notices.empty());  // swallowed, and never shown later
  f.front = false;
  f.Add(Note(3, "sub.expired", {{"name", "Home"}, {"date", "2027-03-01"}}));
  f.n->Poll();
  // The mark is already 3, so this second poll finds nothing newer and the count below stays 1.
  f.n->Poll();
  ASSERT_EQ(f.shell.notices.size(), 1u);
  const auto& shown = f.shell.notices[0];
  EXPECT_EQ(shown.id, "ostrel-3");
  EXPECT_EQ(shown.title, "Subscription expired");
  EXPECT_EQ(shown.body, "Home: the plan expired on 2027-03-01.");
  EXPECT_EQ(shown.thread, "subscription");
  EXPECT_EQ(shown.data.at("page"), "subscriptions");
  f.n->Stop();
}

TEST(NotifierTest, TextsFollowTheUILanguage) {
  struct Case {
    std::string lang, code;
    api::Args args;
    std::string title, body;
  };
  // Besides translations, the rows cover the fallbacks: French gets the English text, a missing
  // argument leaves its placeholder such as {from} in the body, and change.summary yields the
  // program name with the service's own text.
  const Case cases[] = {
      {"zh-TW", "sub.expired", {{"name", "家"}, {"date", "2027-03-01"}}, "訂閱已到期", "家：方案已於 2027-03-01 到期。"},
      {"zh", "group.smart", {{"group", "G"}, {"from", "a"}, {"to", "b"}}, "已换到更好的线路", "G：b 比 a 更好，已改用 b。"},
      {"fr", "update.available", {{"version", "v0.4.0"}}, "Ostrel v0.4.0 is out", "Open Ostrel to update."},
      {"en", "group.failover", {{"group", "G"}}, "Switched lines", "G: {from} stopped answering; now using {to}."},
      {"zh", "change.summary", {}, "Ostrel", "service text 1"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.n->Start();
    // Set after Start, since the language is asked for again with each notice sent.
    f.lang = c.lang;
    f.Add(Note(1, c.code, c.args));
    f.n->Poll();
    ASSERT_EQ(f.shell.notices.size(), 1u) << c.code;
    EXPECT_EQ(f.shell.notices[0].title, c.title) << c.lang << " " << c.code;
    EXPECT_EQ(f.shell.notices[0].body, c.body) << c.lang << " " << c.code;
    f.n->Stop();
  }
}

TEST(NotifierTest, ActivationOpensThePage) {
  Fixture f;
  f.n->Start();
  ASSERT_TRUE(f.shell.activated);
  f.shell.activated({{"page", "backups"}});
  // Without a page entry the callback passes on an empty string, and show is still called.
  f.shell.activated({});
  EXPECT_EQ(f.shown, (std::vector<std::string>{"backups", ""}));
  f.n->Stop();
}

TEST(NotifierTest, PermissionIsAskedOnceUnlessForced) {
  FakeShell shell;
  std::atomic<int> asks{0};
  Notifier::Deps d;
  d.shell = &shell;
  d.list = [](std::int64_t) { return api::Notifications(); };
  d.authorized = [] { return false; };
  d.request = [&] {
    ++asks;
    return false;
  };
  Notifier n(std::move(d));
  EXPECT_FALSE(n.Permitted(false));
  // The first call set asked_, so this one is refused without another request.
  EXPECT_FALSE(n.Permitted(false));
  EXPECT_EQ(asks.load(), 1);
  // Authorize forces the question, so the counter rises to 2 despite the earlier refusal.
  EXPECT_FALSE(n.Authorize());
  EXPECT_EQ(asks.load(), 2);
}

}  // namespace
}  // namespace ostrel::app
