// The change transaction on the real in-process engine and a temporary data
// folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "internal/backup/backup.h"
#include "internal/core/inproc/engine.h"
#include "internal/daemon/service.h"
#include "internal/proxycore/instance/testenv_test.h"
#include "internal/strfmt/format.h"

namespace ostrel::daemon {

struct ServicePeer {
  static failure::Status SaveSub(Service& s, const std::string& name, SubCache cache) {
    std::lock_guard lock(s.mu_);
    return s.SaveSub(name, std::move(cache));
  }
};

namespace {

namespace fs = std::filesystem;
namespace testenv = proxycore::testenv;
using Edit = std::function<api::Result<void>(profile::Profile&)>;

// The root helper's part played over the real in-process engine: it offers
// the switch capability and runs a TUN configuration without its TUN
// inbound, which only a privileged helper can open.
class HelperStandIn final : public core::Core, public core::RuleChecker, public Switcher {
 public:
  failure::Status Check(std::string_view config) override { return real_.Check(config); }
  failure::Result<std::vector<std::string>> CheckRules(std::string_view config) override {
    return real_.CheckRules(config);
  }
  failure::Result<std::vector<core::GroupState>> Groups() override { return real_.Groups(); }
  std::string Name() override { return real_.Name(); }
  bool Running() override { return real_.Running(); }
  failure::Status Select(std::string_view group, std::string_view member) override {
    return real_.Select(group, member);
  }
  failure::Status Start(std::string_view config) override {
    auto doc = nlohmann::json::parse(config);
    auto& in = doc["inbounds"];
    for (auto it = in.begin(); it != in.end();) it = (*it)["type"] == "tun" ? in.erase(it) : it + 1;
    return real_.Start(doc.dump());
  }
  failure::Status Stop() override { return real_.Stop(); }
  failure::Result<std::vector<core::Delay>> Test(const core::Context& ctx, const std::vector<std::string>& names,
                                                 std::string_view url, std::chrono::nanoseconds timeout) override {
    return real_.Test(ctx, names, url, timeout);
  }
  std::string Version() override { return real_.Version(); }

  bool HelperReady(const core::Context&) override { return true; }
  bool Remoted() override { return remote_; }
  failure::Status UseRemote(bool want) override {
    remote_ = want;
    return {};
  }

 private:
  core::inproc::Core real_;
  bool remote_ = false;
};

std::string Listen(int port) { return "127.0.0.1:" + std::to_string(port); }

// Three rules to the node, one rule direct, one catch-all.
std::string ProfileYAML(bool tun = false) {
  return strfmt::Sprintf(R"(mode: rule
listen: %s
browser_listen: %s
tun: %v
dns:
  remote: [https://1.1.1.1/dns-query]
  direct: [127.0.0.1]
proxies:
  - name: n1
    type: socks
    server: 127.0.0.1
    port: 1
    username: u
    password: hunter2-secret
subscriptions:
  - name: s1
    url: https://sub.example/list
groups:
  - name: Proxy
    type: select
    proxies: [n1, DIRECT]
rules:
  - DOMAIN,a.example,Proxy
  - DOMAIN,b.example,Proxy
  - DOMAIN,c.example,Proxy
  - DOMAIN,d.example,DIRECT
  - MATCH,Proxy
)",
                         Listen(testenv::FreePort()), Listen(testenv::FreePort()), tun);
}

// Every file under the folder with its bytes.
std::map<std::string, std::string> Files(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    out[rel] = e.is_regular_file() ? testenv::ReadFile(e.path()) : "<dir>";
  }
  return out;
}

bool Contains(const std::vector<std::string>& list, std::string_view prefix) {
  for (const auto& s : list) {
    if (s.starts_with(prefix)) return true;
  }
  return false;
}

Edit RemoveRules(std::vector<std::string> lines) {
  return [lines](profile::Profile& p) -> api::Result<void> {
    for (const auto& l : lines) std::erase(p.rules, l);
    return {};
  };
}

TEST(SafeOff, OnlySwitchingOff) {
  using P = profile::Profile;
  struct Case {
    const char* name;
    std::function<void(P&)> current, next;
    bool want;
  } cases[] = {
      {"TUN off", [](P& p) { p.tun = true; }, [](P&) {}, true},
      {"LAN access off", [](P& p) { p.allow_lan = true; }, [](P&) {}, true},
      {"IPv6 from unset to off", [](P&) {}, [](P& p) { p.ipv6 = false; }, true},
      {"IPv6 from on to off", [](P& p) { p.ipv6 = true; }, [](P& p) { p.ipv6 = false; }, true},
      {"all three off at once",
       [](P& p) {
         p.tun = true;
         p.allow_lan = true;
       },
       [](P& p) { p.ipv6 = false; }, true},
      {"TUN off and the mode changed", [](P& p) { p.tun = true; }, [](P& p) { p.mode = "global"; }, false},
      {"TUN on", [](P&) {}, [](P& p) { p.tun = true; }, false},
      {"IPv6 from off to unset", [](P& p) { p.ipv6 = false; }, [](P& p) { p.ipv6.reset(); }, false},
      {"IPv6 from on to unset", [](P& p) { p.ipv6 = true; }, [](P& p) { p.ipv6.reset(); }, false},
      {"nothing switched", [](P&) {}, [](P& p) { p.mode = "direct"; }, false},
      {"no edit at all", [](P& p) { p.tun = true; }, [](P& p) { p.tun = true; }, false},
  };
  for (const auto& c : cases) {
    P current;
    current.mode = "rule";
    current.rules = {"MATCH,DIRECT"};
    c.current(current);
    P next = current;
    // Whatever the current profile had on is off in the edit unless the case says so.
    next.tun = false;
    next.allow_lan = false;
    c.next(next);
    EXPECT_EQ(SafeOff(current, next), c.want) << c.name;
  }
}

class ChangeTransaction : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = testenv::TempDir();
    ASSERT_NE(home_, fs::temp_directory_path());
  }
  void TearDown() override {
    if (svc_ && svc_->Engine()->Running()) (void)svc_->Stop();
    svc_.reset();
    // TempDir answers the shared folder itself when it cannot make one.
    if (home_ != fs::temp_directory_path()) fs::remove_all(home_);
  }

  void Open(const std::string& yaml, std::shared_ptr<core::Core> engine = std::make_shared<core::inproc::Core>()) {
    {
      std::ofstream(home_ / "profile.yaml") << yaml;
    }
    ServiceOptions o;
    o.home = home_.string();
    o.core = std::move(engine);
    o.sys = NoSystemProxy();
    auto s = Service::New(std::move(o));
    ASSERT_TRUE(s) << s.error().message;
    svc_ = std::move(*s);
  }

  void StartEngine() {
    auto started = svc_->Start(false, false);
    ASSERT_TRUE(started) << started.error().message;
    ASSERT_TRUE(svc_->Engine()->Running());
    // Every start sets off a location pass through an engine that can
    // fetch; it stores n1's failed attempt in regions.json.
    if (dynamic_cast<core::Fetcher*>(svc_->Engine().get()) == nullptr) return;
    for (int i = 0; i < 500 && !fs::exists(home_ / "regions.json"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(fs::exists(home_ / "regions.json"));
  }

  profile::Profile OnDisk() {
    auto p = profile::Load(home_ / "profile.yaml");
    EXPECT_TRUE(p) << p.error().message;
    return p ? *p : profile::Profile{};
  }

  fs::path home_;
  std::unique_ptr<Service> svc_;
};

TEST_F(ChangeTransaction, DryRunLeavesEveryFileAlone) {
  Open(ProfileYAML());
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  const auto before = Files(home_);
  const std::string rev = svc_->CurrentRevision();

  struct Case {
    const char* name;
    Summary sum;
    Edit edit;
    bool changed;
  } cases[] = {
      {"a bulk rule removal without a reason", {}, RemoveRules({"DOMAIN,a.example,Proxy", "DOMAIN,b.example,Proxy"}),
       true},
      {"a named edit that would save a recovery point", Sum("x.y", "mode set"),
       [](profile::Profile& p) -> api::Result<void> {
         p.mode = "global";
         p.global = "DIRECT";
         return {};
       },
       true},
      {"an edit that changes nothing", Sum("x.y", "nothing"), [](profile::Profile&) -> api::Result<void> { return {}; },
       false},
  };
  for (const auto& c : cases) {
    auto got = svc_->ChangeProfile(c.sum, true, c.edit);
    ASSERT_FALSE(got.error) << c.name << ": " << got.error->message;
    EXPECT_TRUE(got.change.dry_run) << c.name;
    EXPECT_FALSE(got.change.applied) << c.name;
    EXPECT_FALSE(got.change.reloaded) << c.name;
    EXPECT_EQ(got.change.changed, c.changed) << c.name;
    EXPECT_EQ(got.change.revision, rev) << c.name;
    EXPECT_EQ(got.change.changes.empty(), !c.changed) << c.name;
    EXPECT_TRUE(got.change.backup_id.empty()) << c.name;
    EXPECT_EQ(Files(home_), before) << c.name;
    EXPECT_EQ(svc_->CurrentRevision(), rev) << c.name;
    EXPECT_TRUE(svc_->Engine()->Running()) << c.name;
  }
}

// With the engine running, each dry run answers what the same change then
// does for real: the same refusal, or the same list of changes and warnings.
TEST_F(ChangeTransaction, DryRunAnswersAsTheChange) {
  Open(ProfileYAML());
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  struct Case {
    const char* name;
    Edit edit;
    bool refused;
  } cases[] = {
      {"a rule added",
       [](profile::Profile& p) -> api::Result<void> {
         p.rules.insert(p.rules.begin(), "DOMAIN,e.example,DIRECT");
         return {};
       },
       false},
      {"a rule to a policy that does not exist",
       [](profile::Profile& p) -> api::Result<void> {
         p.rules.insert(p.rules.begin(), "DOMAIN,f.example,Nowhere");
         return {};
       },
       true},
      {"the node moved",
       [](profile::Profile& p) -> api::Result<void> {
         p.proxies.at(0).node.port = 2;
         return {};
       },
       false},
      {"the group gone under its rules",
       [](profile::Profile& p) -> api::Result<void> {
         p.groups.clear();
         return {};
       },
       true},
      {"a rule removed after the node moved", RemoveRules({"DOMAIN,e.example,DIRECT"}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rev = svc_->CurrentRevision();
    auto dry = svc_->ChangeProfile(Sum("x.y", c.name), true, c.edit);
    EXPECT_EQ(svc_->CurrentRevision(), rev);
    auto real = svc_->ChangeProfile(Sum("x.y", c.name), false, c.edit);
    ASSERT_EQ(dry.error.has_value(), c.refused) << (dry.error ? dry.error->message : "");
    ASSERT_EQ(real.error.has_value(), c.refused) << (real.error ? real.error->message : "");
    if (c.refused) {
      EXPECT_EQ(dry.error->message, real.error->message);
      EXPECT_EQ(dry.error->code, real.error->code);
      EXPECT_EQ(svc_->CurrentRevision(), rev);
      continue;
    }
    EXPECT_TRUE(dry.change.dry_run);
    EXPECT_FALSE(dry.change.applied);
    EXPECT_TRUE(real.change.applied);
    EXPECT_TRUE(real.change.reloaded);
    EXPECT_EQ(dry.change.changed, real.change.changed);
    EXPECT_EQ(dry.change.changes, real.change.changes);
    EXPECT_EQ(dry.change.warnings, real.change.warnings);
    EXPECT_EQ(dry.change.summary, real.change.summary);
    EXPECT_NE(svc_->CurrentRevision(), rev);
    EXPECT_TRUE(svc_->Engine()->Running());
  }
}

TEST_F(ChangeTransaction, UnbuildableEditChangesNothing) {
  Open(ProfileYAML());
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  const auto before = Files(home_);
  const std::string rev = svc_->CurrentRevision();
  const profile::Profile current = svc_->CurrentProfile();

  // A bulk edit with a reason: it would save a recovery point if it built.
  auto got = svc_->ChangeProfile(Sum("x.y", "groups set"), false, [](profile::Profile& p) -> api::Result<void> {
    p.groups.push_back({.name = "Broken", .type = "select", .proxies = {"no-such-node"}});
    p.rules = {"MATCH,Broken"};
    return {};
  });
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->code, "invalid");
  EXPECT_NE(got.error->message.find("no-such-node"), std::string::npos) << got.error->message;
  EXPECT_FALSE(got.change.applied);
  EXPECT_EQ(Files(home_), before);
  EXPECT_EQ(svc_->CurrentRevision(), rev);
  EXPECT_EQ(svc_->CurrentProfile(), current);
  EXPECT_TRUE(svc_->Engine()->Running());

  // A failing edit is answered as it is.
  got = svc_->ChangeProfile(Sum("x.y", "refused"), false, [](profile::Profile& p) -> api::Result<void> {
    p.mode = "global";
    return std::unexpected(api::NewError(api::kNotFound, "no such rule"));
  });
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->message, "no such rule");
  EXPECT_EQ(got.change, api::Change{});
  EXPECT_EQ(Files(home_), before);
}

// The profile's group names a node of subscription s1; emptying the cache
// leaves a current profile that no longer builds.
TEST_F(ChangeTransaction, SwitchOffEditOfABrokenProfile) {
  struct Case {
    const char* name;
    Edit edit;
    bool saved;
  } cases[] = {
      {"TUN off alone is saved and stops the core",
       [](profile::Profile& p) -> api::Result<void> {
         p.tun = false;
         return {};
       },
       true},
      {"TUN off with another change is refused",
       [](profile::Profile& p) -> api::Result<void> {
         p.tun = false;
         p.mode = "direct";
         return {};
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    std::string yaml = ProfileYAML(true);
    yaml.replace(yaml.find("proxies: [n1, DIRECT]"), 21, "proxies: [n1, sub-node, DIRECT]\n    use: [s1]");
    Open(yaml, std::make_shared<HelperStandIn>());
    SubCache cache;
    cache.nodes.push_back({.name = "sub-node", .type = "socks", .server = "127.0.0.1", .port = 2});
    ASSERT_TRUE(ServicePeer::SaveSub(*svc_, "s1", cache));
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    ASSERT_TRUE(ServicePeer::SaveSub(*svc_, "s1", SubCache{}));
    const std::string rev = svc_->CurrentRevision();

    auto got = svc_->ChangeProfile(Sum("settings.saved", "settings saved"), false, c.edit);
    if (!c.saved) {
      ASSERT_TRUE(got.error);
      EXPECT_EQ(got.error->code, "invalid");
      EXPECT_TRUE(OnDisk().tun);
      EXPECT_EQ(svc_->CurrentRevision(), rev);
      EXPECT_TRUE(svc_->Engine()->Running());
      continue;
    }
    ASSERT_FALSE(got.error) << got.error->message;
    EXPECT_TRUE(got.change.applied);
    EXPECT_TRUE(got.change.changed);
    EXPECT_EQ(got.change.changes, (std::vector<api::ChangeItem>{{"update", "setting", "tun"}}));
    EXPECT_TRUE(Contains(got.change.warnings, "saved, but the profile does not build (")) << got.change.warnings[0];
    EXPECT_TRUE(Contains(got.change.warnings, "the core was stopped"));
    EXPECT_FALSE(svc_->Engine()->Running());
    EXPECT_FALSE(OnDisk().tun);
    EXPECT_EQ(svc_->CurrentRevision(), got.change.revision);
    EXPECT_FALSE(svc_->StateCopy().running);
    bool stop_event = false;
    for (const auto& e : svc_->RecordsSlice().Events(20)) {
      stop_event |= e.kind == "stop" && e.text.starts_with("settings saved, although the profile does not build (");
    }
    EXPECT_TRUE(stop_event);
  }
}

TEST_F(ChangeTransaction, LongChangeListIsCut) {
  Open(ProfileYAML());
  auto got = svc_->ChangeProfile(Sum("x.y", "rules added"), false, [](profile::Profile& p) -> api::Result<void> {
    for (int i = 0; i < 250; ++i) p.rules.insert(p.rules.begin(), "DOMAIN,h" + std::to_string(i) + ".example,DIRECT");
    return {};
  });
  ASSERT_FALSE(got.error) << got.error->message;
  EXPECT_TRUE(got.change.applied);
  ASSERT_EQ(got.change.changes.size(), 100u);
  EXPECT_EQ(got.change.changes_more, 150);
  EXPECT_EQ(got.change.changes[0], (api::ChangeItem{"add", "rule", "DOMAIN,h249.example,DIRECT"}));
  EXPECT_EQ(OnDisk().rules.size(), 255u);
}

TEST_F(ChangeTransaction, RecoveryPoints) {
  Open(ProfileYAML());
  const backup::Store store{.folder = home_ / "backups"};
  struct Case {
    const char* name;
    Summary sum;
    Edit edit;
    const char* reason;  // null: no point
  } cases[] = {
      {"one rule removed", {}, RemoveRules({"DOMAIN,d.example,DIRECT"}), nullptr},
      {"one rule line replaced", {},
       [](profile::Profile& p) -> api::Result<void> {
         p.rules[0] = "DOMAIN,a2.example,Proxy";
         return {};
       },
       nullptr},
      {"two rules removed", {}, RemoveRules({"DOMAIN,b.example,Proxy", "DOMAIN,c.example,Proxy"}),
       "before bulk rule change"},
      {"a named edit", Sum("group.set", "group Extra set"),
       [](profile::Profile& p) -> api::Result<void> {
         p.groups.push_back({.name = "Extra", .type = "select", .proxies = {"DIRECT"}});
         return {};
       },
       "group Extra set"},
      {"a named edit that changes nothing", Sum("group.set", "group Proxy set"),
       [](profile::Profile&) -> api::Result<void> { return {}; }, nullptr},
  };
  for (const auto& c : cases) {
    const profile::Profile before = svc_->CurrentProfile();
    const std::size_t points_before = store.Scan()->points.size();
    auto got = svc_->ChangeProfile(c.sum, false, c.edit);
    ASSERT_FALSE(got.error) << c.name << ": " << got.error->message;
    auto scan = store.Scan();
    ASSERT_TRUE(scan) << scan.error().message;
    EXPECT_TRUE(scan->damaged.empty()) << c.name;
    if (c.reason == nullptr) {
      EXPECT_EQ(scan->points.size(), points_before) << c.name;
      EXPECT_TRUE(got.change.backup_id.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(scan->points.size(), points_before + 1) << c.name;
    const backup::Info& info = scan->points[0];
    EXPECT_EQ(info.reason, c.reason) << c.name;
    EXPECT_EQ(got.change.backup_id, info.id) << c.name;
    EXPECT_EQ(got.change.backup_at, info.created_at) << c.name;

    // The file holds a full document of the profile as it was before.
    const std::string bytes = testenv::ReadFile(home_ / "backups" / (info.id + ".json"));
    auto stored = nlohmann::json::parse(bytes);
    EXPECT_EQ(stored["reason"], c.reason);
    auto doc = backup::Decode(stored["document"].dump());
    ASSERT_TRUE(doc) << doc.error().message;
    EXPECT_TRUE(doc->includes_secrets) << c.name;
    EXPECT_EQ(doc->profile.rules, before.rules) << c.name;
    EXPECT_EQ(doc->profile.groups, before.groups) << c.name;
    ASSERT_EQ(doc->profile.proxies.size(), 1u);
    EXPECT_EQ(doc->profile.proxies[0].node.password, "hunter2-secret") << c.name;
  }
}

TEST_F(ChangeTransaction, ReloadOfARunningEngine) {
  Open(ProfileYAML());
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor held(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string busy = Listen(held.local_endpoint().port());
  const int free_port = testenv::FreePort();
  const std::string free = Listen(free_port);

  auto listen_on = [](std::string addr) {
    return [addr](profile::Profile& p) -> api::Result<void> {
      p.listen = addr;
      return {};
    };
  };

  // A free port: reloaded, the engine listens there and keeps the live
  // choice of a select group.
  ASSERT_TRUE(svc_->Engine()->Select("Proxy", "DIRECT"));
  auto got = svc_->ChangeProfile(Sum("settings.saved", "settings saved"), false, listen_on(free));
  ASSERT_FALSE(got.error) << got.error->message;
  EXPECT_TRUE(got.change.applied);
  EXPECT_TRUE(got.change.reloaded);
  EXPECT_EQ(svc_->StateCopy().selected["Proxy"], "DIRECT");
  auto groups = svc_->Engine()->Groups();
  ASSERT_TRUE(groups);
  for (const auto& g : *groups) {
    if (g.name == "Proxy") {
      EXPECT_EQ(g.selected, "DIRECT");
    }
  }
  {
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(free_port)),
              ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  bool reload_event = false;
  for (const auto& e : svc_->RecordsSlice().Events(20)) {
    reload_event |= e.kind == "reload" && e.text.starts_with("settings changed (settings saved); reloaded");
  }
  EXPECT_TRUE(reload_event);

  // A busy port: saved and current, and the reload's failure answered.
  got = svc_->ChangeProfile(Sum("settings.saved", "settings saved"), false, listen_on(busy));
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->code, "unavailable");
  EXPECT_TRUE(got.error->message.starts_with("reload: ")) << got.error->message;
  EXPECT_EQ(got.error->suggestion, "the profile was saved; run `ostrel core start` after fixing the cause");
  EXPECT_FALSE(got.error->retryable);
  EXPECT_TRUE(got.change.applied);
  EXPECT_FALSE(got.change.reloaded);
  EXPECT_EQ(OnDisk().listen, busy);
  EXPECT_EQ(svc_->CurrentRevision(), got.change.revision);
}

// A reload keeps where every select group stands, whether the choice was
// remembered, made in the engine only or never made, and the saved file is
// the revision answered.
TEST_F(ChangeTransaction, ReloadKeepsEachGroupWhereItStands) {
  struct Case {
    const char* name;
    std::function<void(Service&)> choose;
    std::string want;
  } cases[] = {
      {"never chosen", [](Service&) {}, "n1"},
      {"chosen through the service",
       [](Service& s) {
         auto r = s.GroupsSlice().Select(api::SelectRequest{.group = "Proxy", .member = "DIRECT"});
         ASSERT_TRUE(r) << r.error().message;
       },
       "DIRECT"},
      {"chosen in the engine only", [](Service& s) { ASSERT_TRUE(s.Engine()->Select("Proxy", "DIRECT")); },
       "DIRECT"},
      {"the first member chosen in the engine", [](Service& s) { ASSERT_TRUE(s.Engine()->Select("Proxy", "n1")); },
       "n1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Open(ProfileYAML());
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    ASSERT_NO_FATAL_FAILURE(c.choose(*svc_));
    for (int round = 0; round < 2; ++round) {
      const int port = testenv::FreePort();
      auto got = svc_->ChangeProfile(Sum("settings.saved", "settings saved"), false,
                                     [port](profile::Profile& p) -> api::Result<void> {
                                       p.listen = Listen(port);
                                       return {};
                                     });
      ASSERT_FALSE(got.error) << got.error->message;
      ASSERT_TRUE(got.change.reloaded);
      EXPECT_EQ(Revision(OnDisk()), got.change.revision);
      EXPECT_EQ(svc_->CurrentRevision(), got.change.revision);
      auto groups = svc_->Engine()->Groups();
      ASSERT_TRUE(groups);
      for (const auto& g : *groups) {
        if (g.name == "Proxy") {
          EXPECT_EQ(g.selected, c.want) << "round " << round;
        }
      }
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket sock(io);
      boost::system::error_code ec;
      sock.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
      EXPECT_FALSE(ec) << "round " << round << ": the reloaded engine does not listen on the new port";
    }
  }
}

TEST_F(ChangeTransaction, WholeProfileRoundTrip) {
  Open(ProfileYAML());
  const std::string rev = svc_->CurrentRevision();
  const api::Profile masked = svc_->GetProfile(false);
  ASSERT_EQ(masked.yaml.find("hunter2-secret"), std::string::npos);
  ASSERT_NE(masked.yaml.find("***"), std::string::npos);

  auto same = svc_->PutProfile(api::Profile{.yaml = masked.yaml, .revision = masked.revision});
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_FALSE(same->changed);
  EXPECT_EQ(same->revision, rev);
  EXPECT_TRUE(same->backup_id.empty());
  EXPECT_EQ(svc_->CurrentProfile().proxies[0].node.password, "hunter2-secret");
  EXPECT_EQ(OnDisk().proxies[0].node.password, "hunter2-secret");
  EXPECT_FALSE(fs::exists(home_ / "backups"));
  const auto before = Files(home_);

  auto stale = svc_->PutProfile(api::Profile{.yaml = masked.yaml, .revision = "000000000000"});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code, "conflict");
  EXPECT_EQ(stale.error().reason_code, "profile.conflict");
  EXPECT_EQ(Files(home_), before);
}

}  // namespace
}  // namespace ostrel::daemon
