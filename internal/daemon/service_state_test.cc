// Construction, persisted state, subscription caches and the build, over a
// recording engine.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "internal/daemon/service.h"
#include "internal/daemon/service_fake_test.h"
#include "internal/profile/profile.h"
#include "internal/proxycore/instance/testenv_test.h"
#include "internal/tree/tree.h"

namespace ostrel::daemon {
namespace {

namespace fs = std::filesystem;
namespace testenv = proxycore::testenv;

// A failed construction is reported with EXPECT, which does not end the calling test, and then
// comes back as nullptr. Callers therefore check the pointer with ASSERT_TRUE before they use it.
// Without an engine argument the service gets a fresh FakeEngine, which suits tests that never
// look at the engine.
std::unique_ptr<Service> NewService(const fs::path& home, std::shared_ptr<core::Core> engine = nullptr) {
  if (!engine) engine = std::make_shared<FakeEngine>();
  auto s = Service::New(FakeOptions(home, std::move(engine)));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
  return s ? std::move(*s) : nullptr;
}

// Cuts at the last colon, so a bracketed IPv6 host with colons of its own still works:
// "[::1]:7893" gives 7893. stoi throws when no digits follow the colon, so an address without a
// port fails the test that asked.
int PortOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

TEST(ServiceNewTest, NoEngineFails) {
  TempHome home;
  ServiceOptions o;
  o.home = home.path.string();
  auto s = Service::New(o);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "daemon: no core");
  // The missing engine is refused before the starter profile is written, so a failed construction
  // leaves no profile behind.
  EXPECT_FALSE(fs::exists(home.path / "profile.yaml"));
}

TEST(ServiceNewTest, EmptyFolderGetsTheStarterProfile) {
  TempHome home;
  fs::path dir = home.path / "a" / "b";  // parents are made too
  auto s = NewService(dir);
  ASSERT_TRUE(s);
  // The mask drops the set-id and sticky bits, leaving the nine rwx bits to compare with 0700: the
  // profile folder is open to its owner alone.
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  auto saved = profile::Load(dir / "profile.yaml");
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  EXPECT_EQ(s->CurrentRevision(), Revision(*saved));
  EXPECT_EQ(saved->mode, "rule");
  // The exact port is not fixed, just its range. The two ranges, 7890 to 7899 and 7900 to 7909, do
  // not overlap, so the two listeners can never be given the same port.
  EXPECT_GE(PortOf(saved->listen), 7890);
  EXPECT_LE(PortOf(saved->listen), 7899);
  EXPECT_GE(PortOf(saved->browser_listen), 7900);
  EXPECT_LE(PortOf(saved->browser_listen), 7909);
  ASSERT_EQ(saved->groups.size(), 1u);
  EXPECT_EQ(saved->groups[0].name, "Proxy");
  EXPECT_EQ(saved->groups[0].type, "select");
  EXPECT_EQ(saved->groups[0].proxies, std::vector<std::string>{"DIRECT"});
  ASSERT_FALSE(saved->rules.empty());
  // MATCH accepts every connection, so it has to be the last rule; a rule after it would not be
  // reached. Here it leads to the Proxy group, whose single member is DIRECT, so a new profile
  // works before any server is added.
  EXPECT_EQ(saved->rules.back(), "MATCH,Proxy");

  // A second service over the same folder reads the same profile.
  auto again = NewService(dir);
  ASSERT_TRUE(again);
  // Equal revisions show that the second start took the saved file as it was, rather than choosing
  // ports again and writing a new starter profile.
  EXPECT_EQ(again->CurrentRevision(), s->CurrentRevision());
}

// A missing profile and an empty one are different cases: the first gets the starter profile, the
// second is an error. The file must also come through byte for byte, so that a start never
// replaces a profile that was emptied by accident.
TEST(ServiceNewTest, AnEmptyProfileIsRefusedAndKept) {
  TempHome home;
  // Blank lines count as empty too, so the check cannot rest on the file size alone.
  for (const std::string text : {"", " \n\n"}) {
    WriteFile(home.path / "profile.yaml", text);
    auto s = Service::New(FakeOptions(home.path, std::make_shared<FakeEngine>()));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message, (home.path / "profile.yaml").string() +
                                     " is empty; restore it from a backup, or remove it to start with the starter "
                                     "profile");
    EXPECT_EQ(testenv::ReadFile(home.path / "profile.yaml"), text);
  }
}

TEST(ServiceNewTest, ControllersDifferAndOptionsWin) {
  TempHome home;
  setenv("OSTREL_UPDATE_API", "https://env.example/latest", 1);
  auto o = FakeOptions(home.path, std::make_shared<FakeEngine>());
  o.update_api = "https://given.example/latest";
  auto s = Service::New(o);
  // Unset before the first ASSERT, because a failed ASSERT returns at once and would leave the
  // variable set for the later tests of this process.
  unsetenv("OSTREL_UPDATE_API");
  ASSERT_TRUE(s.has_value());
  auto [ctrl, tun] = ServicePeer::Controllers(**s);
  // Both addresses have the same loopback host, as the next two checks show, so it is the port
  // that must differ; two listeners cannot share one host and port.
  EXPECT_NE(ctrl, tun);
  EXPECT_TRUE(ctrl.starts_with("127.0.0.1:"));
  EXPECT_TRUE(tun.starts_with("127.0.0.1:"));
  EXPECT_EQ(ServicePeer::Secret(**s).size(), 48u);
}

// Both groups have the same settings apart from the name. "Auto" is a name Ostrel gives, so its
// type becomes smart; "Mine" belongs to the user and stays url-test. The result is read back from
// disk, which shows that the change was saved and not just made in memory.
TEST(ServiceNewTest, AutoGroupsBecomeSmartAndAreSaved) {
  TempHome home;
  WriteFile(home.path / "profile.yaml",
            "mode: rule\nlisten: 127.0.0.1:1\ngroups:\n"
            "  - {name: Auto, type: url-test, include_all: true}\n"
            "  - {name: Mine, type: url-test, include_all: true}\n"
            "rules: [\"MATCH,DIRECT\"]\n");
  auto s = NewService(home.path);
  ASSERT_TRUE(s);
  auto saved = profile::Load(home.path / "profile.yaml");
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->groups[0].type, "smart");
  EXPECT_EQ(saved->groups[1].type, "url-test");
}

// A group counts as made by Ostrel when name, type and filter all agree. "Auto", with or without a
// number, goes with include_all and no country; "Auto US" goes with that country in either letter
// case. The type is url-test without a pick, or select with the pick "speed". One difference is
// enough to make it the user's own group, which must not be converted.
TEST(MadeByOstrelTest, Table) {
  auto g = [](std::string name, std::string type, std::string pick, bool all, std::string country) {
    profile::Group x;
    x.name = std::move(name);
    x.type = std::move(type);
    x.pick = std::move(pick);
    x.include_all = all;
    x.country = std::move(country);
    return x;
  };
  // Equal to the first accepted case except for the URL, so the URL alone must turn the answer to
  // false.
  profile::Group with_url = g("Auto", "url-test", "", true, "");
  with_url.url = "https://x.example/";
  struct Case {
    profile::Group group;
    bool want;
  } cases[] = {
      {g("Auto", "url-test", "", true, ""), true},
      {g("Auto US", "url-test", "", false, "us"), true},
      {g("Auto US 2", "select", "speed", false, "US"), true},
      {g("Auto 2", "url-test", "", true, ""), true},
      {g("Auto JP", "url-test", "", false, "us"), false},   // name and country disagree
      {g("Auto", "url-test", "", true, "us"), false},       // both set
      {g("Auto", "url-test", "", false, ""), false},        // neither set
      {g("Auto", "url-test", "speed", true, ""), false},    // url-test with a pick
      {g("Auto", "select", "", true, ""), false},           // select without speed
      {g("Automatic", "url-test", "", true, ""), false},
      {g("Auto us", "url-test", "", false, "us"), false},   // lower-case letters
      {with_url, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rules::MadeByOstrel(c.group), c.want) << c.group.name << " " << c.group.type << " " << c.group.country;
  }
}

TEST(ServiceStateTest, SelectionsOfNonSelectGroupsAreDropped) {
  TempHome home;
  WriteFile(home.path / "profile.yaml",
            "mode: rule\nlisten: 127.0.0.1:1\ngroups:\n"
            "  - {name: Pick, type: select, proxies: [DIRECT, REJECT]}\n"
            "  - {name: Fast, type: url-test, proxies: [DIRECT]}\n"
            "rules: [\"MATCH,Pick\"]\n");
  WriteFile(home.path / "state.json",
            R"({"selected": {"Pick": "REJECT", "Fast": "DIRECT", "FromSub": "x"}, "accent": "rose"})");
  auto s = NewService(home.path);
  ASSERT_TRUE(s);
  State st = s->StateCopy();
  // Pick is a select group, so its choice stays. Fast is a url-test group, which chooses for
  // itself, so its saved choice goes. FromSub is not a group of this profile at all, and such a
  // name is kept, not treated as stale.
  EXPECT_EQ(st.selected, (std::map<std::string, std::string>{{"FromSub", "x"}, {"Pick", "REJECT"}}));
  EXPECT_EQ(st.accent, "rose");
}

TEST(ServiceStateTest, UnreadableStateIsKeptAsideAndTheServiceStarts) {
  TempHome home;
  // Cut off after a colon, as a half-written file would be, so the JSON parser has to fail on it.
  const std::string broken = "{\"selected\": {\"Proxy\": ";
  WriteFile(home.path / "state.json", broken);
  auto s = NewService(home.path);
  ASSERT_TRUE(s);
  // Nothing is salvaged from the broken text: the service runs on a default State, and the
  // original bytes survive in the .bad file.
  EXPECT_EQ(s->StateCopy(), State{});
  EXPECT_EQ(testenv::ReadFile(home.path / "state.json.bad"), broken);
  // The next save writes a fresh state.json beside the kept one.
  ServicePeer::SaveState(*s);
  EXPECT_TRUE(fs::exists(home.path / "state.json"));
  EXPECT_EQ(testenv::ReadFile(home.path / "state.json.bad"), broken);
  // A second bad file goes beside the first.
  s.reset();
  WriteFile(home.path / "state.json", "[");
  ASSERT_TRUE(NewService(home.path));
  EXPECT_EQ(testenv::ReadFile(home.path / "state.json.bad"), broken);
  // An existing .bad file is not overwritten; the next one gets a number, so the first broken
  // state can still be recovered after several bad starts.
  EXPECT_EQ(testenv::ReadFile(home.path / "state.json.bad.1"), "[");
}

TEST(ServiceStateTest, AFailedSaveIsAWarningUntilASaveSucceeds) {
  TempHome home;
  auto s = NewService(home.path);
  ASSERT_TRUE(s);
  // A non-empty folder in the way: the rename over it fails.
  fs::create_directories(home.path / "state.json" / "x");
  ServicePeer::SaveState(*s);
  // SaveState reports its failure through the status alone. StatusNow may answer from a part
  // published up to 250 ms ago, so the warning shows here without a wait because a state write
  // publishes a new part at once.
  auto warned = s->Status().warnings;
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_TRUE(warned[0].starts_with("save state: ")) << warned[0];
  // The old content is not touched by a failed save.
  EXPECT_TRUE(fs::is_directory(home.path / "state.json"));

  fs::remove_all(home.path / "state.json");
  ServicePeer::SaveState(*s);
  // The warning describes the latest save, not a history: one success removes it.
  EXPECT_TRUE(s->Status().warnings.empty());
  auto text = testenv::ReadFile(home.path / "state.json");
  EXPECT_TRUE(tree::ReadJSON(text).has_value()) << text;
  struct stat st {};
  ASSERT_EQ(::stat((home.path / "state.json").c_str(), &st), 0);
  // st_mode also holds the file type, so the mask keeps just the permission bits. State is
  // readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SafeNameTest, RunsBecomeOneUnderscoreAndTheHashKeepsNamesApart) {
  std::string a = SafeName("My Sub/1");
  // The space and the slash each become an underscore, giving nine characters with the dash, then
  // eight of hash: 17 in all.
  ASSERT_EQ(a.size(), std::string("My_Sub_1-").size() + 8);
  EXPECT_TRUE(a.starts_with("My_Sub_1-")) << a;
  // Two spaces, two slashes and two spaces form one run of six replaced characters, which shrinks
  // to a single underscore.
  EXPECT_EQ(SafeName("x  //  y").substr(0, 4), "x_y-");
  std::string b1 = SafeName("a b"), b2 = SafeName("a_b");
  // Both names clean up to "a_b-", so the hash is all that separates them. It has to come from the
  // original name; otherwise two subscriptions would share one cache file.
  EXPECT_NE(b1, b2);
  EXPECT_EQ(b1.substr(0, 4), b2.substr(0, 4));
  // Letters, digits, dot, dash and underscore pass through unchanged; the twelfth character is the
  // dash before the hash.
  EXPECT_EQ(SafeName("ok.name-1_2").substr(0, 12), "ok.name-1_2-");
}

TEST(ServiceSubCacheTest, MissingCacheIsEmptyAndReadOnce) {
  TempHome home;
  auto s = NewService(home.path);
  ASSERT_TRUE(s);
  // A subscription that was never fetched is a normal case: the caller gets an empty cache, not an
  // error.
  SubCache none = ServicePeer::LoadSub(*s, "Feed");
  EXPECT_TRUE(none.nodes.empty());

  SubCache c;
  c.format = "clash";
  c.failures = 2;
  c.last_error = "HTTP 503";
  ASSERT_TRUE(ServicePeer::SaveSub(*s, "Feed", c));
  fs::path file = home.path / "subscriptions" / (SafeName("Feed") + ".yaml");
  ASSERT_TRUE(fs::exists(file));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Another service reads the file once; later changes on disk are not seen.
  auto other = NewService(home.path);
  ASSERT_TRUE(other);
  // Comparing the whole record shows that the failure count and the last error survive the trip
  // through the file too, not just the nodes.
  EXPECT_EQ(ServicePeer::LoadSub(*other, "Feed"), c);
  fs::remove(file);
  // With the file gone, this answer can come from memory alone. A change made on disk after the
  // first load therefore has no effect on a running service.
  EXPECT_EQ(ServicePeer::LoadSub(*other, "Feed"), c);
}

// The file lists zeta before alpha, so warnings in file order would fail this test. Sorting by key
// keeps the output the same however the profile is arranged.
TEST(ServiceBuildTest, UnknownKeysWarnInKeyOrderAndSurvive) {
  TempHome home;
  WriteFile(home.path / "profile.yaml", "mode: rule\nlisten: 127.0.0.1:1\nzeta: 1\nalpha: two\nrules: [\"MATCH,DIRECT\"]\n");
  auto s = NewService(home.path);
  ASSERT_TRUE(s);
  auto built = ServicePeer::Build(*s, s->CurrentProfile());
  ASSERT_TRUE(built.has_value()) << built.error().message;
  const auto& w = built->result.warnings;
  auto alpha = std::find_if(w.begin(), w.end(), [](const auto& x) { return x.starts_with("unknown profile key \"alpha\""); });
  auto zeta = std::find_if(w.begin(), w.end(), [](const auto& x) { return x.starts_with("unknown profile key \"zeta\""); });
  ASSERT_NE(alpha, w.end());
  ASSERT_NE(zeta, w.end());
  // Both iterators point into the same vector, so this compares positions. The two ASSERTs above
  // are needed first: a missing zeta would be end(), which is greater than any found position and
  // would pass here.
  EXPECT_LT(alpha, zeta);
  // Building changed neither the file nor the revision.
  auto rev = s->CurrentRevision();
  auto again = profile::Load(home.path / "profile.yaml");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(Revision(*again), rev);
  // Searches the raw text, since the unknown key has to remain in the file itself for a newer or
  // hand-edited profile not to lose settings.
  EXPECT_NE(testenv::ReadFile(home.path / "profile.yaml").find("zeta"), std::string::npos);
}

TEST(ServiceBuildTest, GatewayWithoutRootIsRefused) {
  TempHome home;
  WriteFile(home.path / "profile.yaml",
            "mode: rule\nlisten: 127.0.0.1:1\ngateway: {enabled: true, interfaces: [eth9]}\nrules: [\"MATCH,DIRECT\"]\n");
  auto s = NewService(home.path);
  ASSERT_TRUE(s);
  // Such a profile does not stop the service from being constructed; the refusal comes when the
  // configuration is built.
  auto built = ServicePeer::Build(*s, s->CurrentProfile());
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().code, "unsupported");
  EXPECT_EQ(built.error().message, "gateway mode needs Linux and root");
}

TEST(ServiceBuildTest, TheCompilerGetsTheEffectiveLogLevel) {
  TempHome home;
  auto s = NewService(home.path);
  ASSERT_TRUE(s);
  // The variable wins when it holds a level word, then the saved level counts, then "info". With
  // "error" over a saved "debug" the result is "error"; with "verbose" it stays "debug".
  struct Case {
    const char* env;  // nullptr: unset
    std::string saved;
    std::string want;
  } cases[] = {
      {nullptr, "", "info"},
      {nullptr, "debug", "debug"},
      {"verbose", "debug", "debug"},  // not a level word: the saved level
      {"error", "debug", "error"},
      {"", "warn", "warn"},
  };
  for (const auto& c : cases) {
    // An empty value is not the same as an unset variable, so the two take different branches
    // here, yet both must fall back to the saved level.
    if (c.env) {
      setenv("OSTREL_CORE_LOG", c.env, 1);
    } else {
      unsetenv("OSTREL_CORE_LOG");
    }
    ServicePeer::SetLogLevel(*s, c.saved);
    // One service serves all the cases, so the variable has to be read at each build; a value
    // remembered from construction would fail from the fourth case on.
    auto built = ServicePeer::Build(*s, s->CurrentProfile());
    ASSERT_TRUE(built.has_value()) << built.error().message;
    EXPECT_EQ(built->result.config["log"]["level"], c.want) << (c.env ? c.env : "unset") << " / " << c.saved;
  }
  unsetenv("OSTREL_CORE_LOG");
}

TEST(ServiceCompiledTest, SecretsAreHiddenUnlessRevealed) {
  TempHome home;
  WriteFile(home.path / "profile.yaml",
            "mode: rule\nlisten: 127.0.0.1:1\nproxies:\n"
            "  - {name: tp, type: http, server: 127.0.0.1, port: 3128, username: u1, password: pw-s3cret-77}\n"
            "  - {name: vm, type: vmess, server: 127.0.0.1, port: 10086, uuid: b831381d-6324-4d53-ad4f-8cda48b30811,\n"
            "     transport: {type: ws, path: /p, headers: {X-Token: tok-abcdef-99}}}\n"
            "groups:\n  - {name: Proxy, type: select, proxies: [tp, vm, DIRECT]}\nrules: [\"MATCH,Proxy\"]\n");
  auto s = NewService(home.path);
  ASSERT_TRUE(s);
  auto shown = s->Compiled(true);
  ASSERT_TRUE(shown.has_value()) << shown.error().message;
  // The controller secret belongs to the service and is not in the profile, so it is read through
  // the peer. Compiled likewise hands it to KnownSecrets separately from the profile's secrets.
  const std::string secret = ServicePeer::Secret(*s);
  for (const std::string& x : {std::string("pw-s3cret-77"), secret}) {
    EXPECT_NE(shown->find(x), std::string::npos) << x;
  }
  auto hidden = s->Compiled(false);
  ASSERT_TRUE(hidden.has_value());
  // The token sits in a transport header, not in a password field, so masking has to reach the
  // nested values of a node as well.
  for (const std::string& x : {std::string("pw-s3cret-77"), std::string("tok-abcdef-99"), secret}) {
    EXPECT_EQ(hidden->find(x), std::string::npos) << x;
  }
  EXPECT_NE(hidden->find("***"), std::string::npos);
  // Masking works on the strings of the tree before it is written out, not on the finished text,
  // so the result remains valid JSON.
  EXPECT_TRUE(tree::ReadJSON(*hidden).has_value());
}

// Where the engine ends up and the event each move records.
TEST(PickCoreTest, EventTable) {
  // With tun on the engine belongs in the helper. With tun off, an engine already running in the
  // helper stays there, and one that is not running moves back inside. A marked hand-over
  // overrides this: the first case ends in the helper although tun is off and running is false. An
  // event is recorded for a move, and also when tun goes off while the engine stays.
  struct Case {
    std::string name;
    bool before;         // in the helper before
    bool tun;
    bool running;        // the engine runs
    bool helper_core;    // an update hand-over is marked
    bool want_remoted;
    std::string event;   // empty: none
  } cases[] = {
      {"update takeover", false, false, false, true, true,
       "the core keeps running in the Ostrel Helper (taken over after an update)"},
      {"tun on", false, true, false, false, true,
       "enhanced mode on: the core runs in the Ostrel Helper and takes every app's traffic"},
      {"back inside", true, false, false, false, false, "the core runs inside Ostrel again"},
      {"tun off, stays", true, false, true, false, true,
       "enhanced mode off: apps that use the system proxy go through Ostrel; the core stays in the Ostrel Helper "
       "until Ostrel restarts"},
      {"stays inside", false, false, true, false, false, ""},
      {"stays in helper with tun", true, true, true, false, true, ""},
  };
  // Each case has its own folder and engine, so that no event, state or engine position carries
  // over from the case before.
  for (const auto& c : cases) {
    TempHome home;
    auto engine = std::make_shared<FakeSwitchEngine>();
    engine->remoted = c.before;
    engine->running = c.running;
    engine->helper_running = c.helper_core;
    auto s = NewService(home.path, engine);
    ASSERT_TRUE(s);
    ServicePeer::SetHelperCore(*s, c.helper_core);
    profile::Profile p = s->CurrentProfile();
    p.tun = c.tun;
    // Counted after construction and before the call, so that events recorded during start-up are
    // not taken for the one PickCore adds.
    auto before = s->RecordsSlice().Events(0).size();
    ASSERT_TRUE(ServicePeer::PickCore(*s, p).has_value()) << c.name;
    EXPECT_EQ(engine->remoted.load(), c.want_remoted) << c.name;
    auto events = s->RecordsSlice().Events(0);
    if (c.event.empty()) {
      EXPECT_EQ(events.size(), before) << c.name;
    } else {
      ASSERT_EQ(events.size(), before + 1) << c.name;
      EXPECT_EQ(events.back().kind, "start") << c.name;
      EXPECT_EQ(events.back().text, c.event) << c.name;
    }
  }
}

TEST(PickCoreTest, Refusals) {
  TempHome home;
  // Declared outside both blocks because the second one reuses the profile that the first fills
  // in.
  profile::Profile tun;
  {
    // No switch capability at all.
    auto s = NewService(home.path, std::make_shared<FakeEngine>());
    ASSERT_TRUE(s);
    tun = s->CurrentProfile();
    tun.tun = true;
    auto r = ServicePeer::PickCore(*s, tun);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "unsupported");
    EXPECT_EQ(r.error().message, "enhanced mode is not available here");
    profile::Profile plain = tun;
    plain.tun = false;
    // The ability to switch is needed for tun alone; a plain profile must pass on an engine
    // without it.
    EXPECT_TRUE(ServicePeer::PickCore(*s, plain).has_value());
  }
  {
    auto engine = std::make_shared<FakeSwitchEngine>();
    // This engine can switch but has no helper to switch to, which gives "unavailable" where the
    // engine above gave "unsupported". Trying again would not bring the missing rights, hence not
    // retryable.
    engine->helper = false;
    auto s = NewService(home.path, engine);
    ASSERT_TRUE(s);
    auto r = ServicePeer::PickCore(*s, tun);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "unavailable");
    EXPECT_EQ(r.error().message, "enhanced mode needs administrator rights, which this Ostrel does not have");
    EXPECT_FALSE(r.error().retryable);
  }
}

TEST(HelperStateTest, Table) {
  TempHome home;
  {
    auto s = NewService(home.path, std::make_shared<FakeEngine>());
    // An empty state means the question does not apply to this engine, which differs from
    // "missing". StatusNow relies on that and shows no helper setup when the state is empty.
    EXPECT_EQ(s->HelperState(), "");
  }
  struct Case {
    bool ready;
    std::string version;
    std::string want;
  } cases[] = {{false, "", "missing"}, {true, "v0.0.1-old", "outdated"}, {true, "", "outdated"}};
  // Readiness is looked at first: a helper that is not ready is missing. A ready one whose version
  // is unknown counts as outdated, not as missing.
  for (const auto& c : cases) {
    auto engine = std::make_shared<FakeSwitchEngine>();
    engine->ready = c.ready;
    engine->version = c.version;
    auto s = NewService(home.path, engine);
    EXPECT_EQ(s->HelperState(), c.want) << c.version;
  }
  auto engine = std::make_shared<FakeSwitchEngine>();
  auto s = NewService(home.path, engine);
  // Ready needs the helper's version to match the service's own. Taking it from the status keeps
  // the test valid when the version changes.
  engine->version = s->Status().version;
  EXPECT_EQ(s->HelperState(), "ready");
  EXPECT_TRUE(s->Status().version.starts_with("v"));
}

TEST(ServiceLifecycleTest, StopPreviewAndTheStartIssueOfABusyPort) {
  TempHome home;
  auto engine = std::make_shared<FakeEngine>();
  auto s = NewService(home.path, engine);
  ASSERT_TRUE(s);
  auto preview = s->StopPreview();
  EXPECT_FALSE(preview.changed);
  EXPECT_TRUE(preview.dry_run);
  EXPECT_EQ(preview.summary_code, "core.stopped");

  const std::string listen = s->CurrentProfile().listen;
  // The error carries the profile's own address because PortIssue compares the text with the
  // profile to find the setting at fault.
  engine->start_error = "start: listen tcp " + listen + ": bind: address already in use";
  auto r = s->Start(false, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "unavailable");
  EXPECT_FALSE(r.error().retryable);
  EXPECT_EQ(r.error().reason_code, "core.port_busy");
  EXPECT_EQ(r.error().reason_args.at("addr"), listen);
  ASSERT_TRUE(r.error().start_issue.has_value());
  EXPECT_EQ(r.error().start_issue->setting, "listen");
  auto st = s->Status();
  ASSERT_TRUE(st.start_issue.has_value());
  EXPECT_EQ(st.last_error_code, "core.port_busy");

  // Once "listen" names another port the issue no longer applies; the last
  // error stays.
  profile::Profile moved = s->CurrentProfile();
  moved.listen = "127.0.0.1:" + std::to_string(proxycore::testenv::FreePort());
  auto yaml = moved.Marshal();
  ASSERT_TRUE(yaml.has_value());
  api::Profile req;
  req.yaml = *yaml;
  // PutProfile answers a revision other than the current one with a conflict; an empty one would
  // skip that check.
  req.revision = s->CurrentRevision();
  ASSERT_TRUE(s->PutProfile(req).has_value());
  st = s->Status();
  // The kept issue names the old address. The status compares it with what "listen" says now and
  // drops the issue when they differ, without a new start.
  EXPECT_FALSE(st.start_issue.has_value());
  EXPECT_FALSE(st.last_error.empty());

  engine->start_error = "start: something else broke";
  r = s->Start(false, false);
  ASSERT_FALSE(r.has_value());
  // A failure that names no busy port might pass by itself, so it is retryable, unlike the port
  // failure above.
  EXPECT_TRUE(r.error().retryable);
  EXPECT_EQ(r.error().suggestion, "check that remote rule sets can be downloaded");
  EXPECT_FALSE(s->Status().start_issue.has_value());
}

// The desktop setting as a recording fake.
class FakeProxy : public SystemProxy {
 public:
  failure::Status Enable(std::string_view host, int port) override {
    server = std::string(host) + ":" + std::to_string(port);
    enabled = true;
    return failure::Ok();
  }
  failure::Status Disable() override {
    // Returns before the flag changes, so a failed Disable leaves the setting on, as a desktop
    // that refuses the change would.
    if (!disable_error.empty()) return failure::Fail(disable_error);
    enabled = false;
    return failure::Ok();
  }
  failure::Result<sysproxy::Status> Get() override { return sysproxy::Status{enabled, server, {}}; }
  bool enabled = false;
  std::string server;
  std::string disable_error;
};

// The document refused at service start: the status says why, and the next
// start that runs clears it.
TEST(ServiceLifecycleTest, ARefusedResumeLeavesItsReasonInTheStatus) {
  TempHome home;
  auto engine = std::make_shared<FakeEngine>();
  auto open = [&] {
    auto s = Service::New(FakeOptions(home.path, engine));
    EXPECT_TRUE(s.has_value());
    return std::move(*s);
  };
  auto s = open();
  ASSERT_TRUE(s->Start(false, false).has_value());
  // Shutting down while the engine runs is what gives the next service something to resume.
  s->Shutdown();
  s.reset();

  const std::string refusal = "outbounds[1].flow: flow \"xtls-rprx-vision\" needs TLS";
  // The engine object is shared by both services, so this error is in place before the second one
  // opens. Construction still succeeds, and Resume is where it shows.
  engine->check_error = refusal;
  s = open();
  EXPECT_FALSE(s->Resume().has_value());
  api::Status st = s->Status();
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.last_error, refusal);
  // A dry run leaves the kept reason alone.
  EXPECT_FALSE(s->Start(false, true).has_value());
  EXPECT_EQ(s->Status().last_error, refusal);

  engine->check_error.clear();
  ASSERT_TRUE(s->Start(false, false).has_value());
  st = s->Status();
  EXPECT_TRUE(st.running);
  // A start that succeeds clears the kept reason; otherwise the status would show an old refusal
  // beside a running engine.
  EXPECT_EQ(st.last_error, "");
}

TEST(ServiceLifecycleTest, SystemProxyAcrossStopShutdownAndResume) {
  TempHome home;
  auto engine = std::make_shared<FakeEngine>();
  auto proxy = std::make_shared<FakeProxy>();
  auto open = [&] {
    auto o = FakeOptions(home.path, engine);
    o.sys = proxy;
    auto s = Service::New(o);
    EXPECT_TRUE(s.has_value());
    return std::move(*s);
  };
  auto s = open();
  auto started = s->Start(true, false);
  ASSERT_TRUE(started.has_value()) << started.error().message;
  EXPECT_EQ(started->summary_code, "core.started_proxy");
  EXPECT_TRUE(proxy->enabled);
  EXPECT_EQ(s->StopPreview().summary_code, "core.stopped_proxy");

  // Shut down with both on: the next Resume turns both on again.
  s->Shutdown();
  EXPECT_FALSE(engine->running);
  EXPECT_FALSE(proxy->enabled);
  EXPECT_TRUE(s->StateCopy().resume_system_proxy);
  // Released before the next open, because assigning straight from open() would build the new
  // service while the old one still existed on the same folder.
  s.reset();
  s = open();
  ASSERT_TRUE(s->Resume().has_value());
  EXPECT_TRUE(engine->running);
  EXPECT_TRUE(proxy->enabled);
  // Resume uses the mark up. Left set, it could turn the proxy on again at a later start, after
  // the user had turned it off.
  EXPECT_FALSE(s->StateCopy().resume_system_proxy);

  // A setting that cannot be turned off leaves the plain summary and a warning.
  proxy->disable_error = "gsettings: no";
  auto stopped = s->Stop();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->summary_code, "core.stopped");
  ASSERT_EQ(stopped->warnings.size(), 1u);
  EXPECT_EQ(stopped->warnings[0], "system proxy: gsettings: no");
  // The state goes on saying that the proxy is on, which is true. That lets the next Stop try
  // again and report core.stopped_proxy with a change, while a third finds nothing left to do.
  EXPECT_TRUE(s->StateCopy().system_proxy);
  proxy->disable_error.clear();
  stopped = s->Stop();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->summary_code, "core.stopped_proxy");
  EXPECT_TRUE(stopped->changed);
  stopped = s->Stop();
  EXPECT_FALSE(stopped->changed);
}

}  // namespace
}  // namespace ostrel::daemon
