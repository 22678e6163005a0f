// Rule modules on a real service over a temporary data folder, through
// the route table.

#include "internal/daemon/modules/modules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "internal/daemon/service.h"
#include "internal/daemon/service_fake_test.h"
#include "internal/proxycore/instance/testenv_test.h"
#include "internal/strfmt/format.h"
#include "internal/tree/tree.h"

namespace ostrel::daemon::modules {
namespace {

namespace fs = std::filesystem;
namespace testenv = proxycore::testenv;
using testing::ElementsAre;
using testing::HasSubstr;

// ProfileYAML calls this once for each of its two listeners, so the ports are picked at run time
// and no test depends on a fixed port being free.
std::string Listen() { return "127.0.0.1:" + std::to_string(testenv::FreePort()); }

// The tests lean on three details here. The ads.example rule sends to Proxy what kModule rejects,
// so a changed answer shows which layer decided. The only group is spelled Proxy, so the module's
// PROXY matches no group name exactly. There are no rule list subscriptions, so a RULE-SET line
// has nothing to refer to.
std::string ProfileYAML() {
  return strfmt::Sprintf(R"(mode: rule
listen: %s
browser_listen: %s
proxies:
  - {name: hk, type: socks, server: 127.0.0.1, port: 1081}
groups:
  - {name: Proxy, type: select, proxies: [hk, DIRECT]}
rules:
  - DOMAIN-SUFFIX,mine.example,DIRECT
  - DOMAIN-SUFFIX,ads.example,Proxy
  - MATCH,Proxy
)",
                         Listen(), Listen());
}

// A module in the program's YAML form: a rule whose policy the profile
// lacks, one it has, a rule list it does not subscribe, and DNS entries.
constexpr std::string_view kModule = R"(name: Ad Block
description: blocks ads
rules:
  - DOMAIN-SUFFIX,ads.example,REJECT
  - DOMAIN-KEYWORD,tracker,PROXY
  - IP-CIDR,10.9.0.0/16,PROXY,no-resolve
  - RULE-SET,nosuchlist,REJECT
hosts:
  bank.example: 10.0.0.9
dns_policy:
  - {match: "+.corp.example", server: 10.0.0.53}
)";

// Nothing is started before a test calls Open, which leaves room to put files into the folder
// first. State lives in the folder and in svc_, so a restart can be played by replacing svc_
// alone.
class ModulesTest : public ::testing::Test {
 protected:
  // The service is destroyed first, so it is no longer using the folder when that is deleted.
  void TearDown() override {
    svc_.reset();
    fs::remove_all(home_);
  }
  // Each call makes a new engine and hands it to the new service, so a failure set on an earlier
  // engine does not carry over. Without write_profile the profile.yaml already in the folder is
  // used as it is.
  void Open(bool write_profile = true) {
    if (write_profile) std::ofstream(home_ / "profile.yaml") << ProfileYAML();
    engine_ = std::make_shared<FakeEngine>();
    auto s = Service::New(FakeOptions(home_, engine_));
    ASSERT_TRUE(s) << s.error().message;
    svc_ = std::move(*s);
  }
  // The old service must be gone before another one opens the same folder. Passing false matters
  // too: writing ProfileYAML again would pick new ports and discard edits made to the profile
  // during the test.
  void Reopen() {
    svc_.reset();
    Open(false);
  }
  // The status is returned unchecked, so refusals and successes go through the same helper.
  std::pair<int, tree::Tree> Post(std::string path, const tree::Tree& body) {
    return ServeRoute(*svc_, "POST", std::move(path), "", tree::WriteJSON(body));
  }
  tree::Tree List(std::string query = "") { return ServeRoute(*svc_, "GET", "/v1/modules", std::move(query)).second; }
  // Uses EXPECT because a fatal assertion cannot be used in a function that returns a value. A
  // refused preview is reported here and gives an empty id. Fields in extra, such as a name, go
  // along with the text.
  std::string Previewed(std::string_view text, tree::Tree extra = tree::Tree::object()) {
    extra["text"] = std::string(text);
    auto [status, body] = Post("/v1/modules/preview", extra);
    EXPECT_EQ(status, 200) << tree::WriteJSON(body);
    return body.value("preview_id", std::string());
  }
  // Reads the file on disk, not the service's memory, so a test can compare the two. A file that
  // cannot be parsed and a missing key both give null; the key is missing whenever the module list
  // is empty.
  tree::Tree StateModules() {
    auto t = tree::ReadJSON(testenv::ReadFile(home_ / "state.json"));
    if (!t || !t->contains("modules")) return nullptr;
    return (*t)["modules"];
  }

  fs::path home_ = testenv::TempDir();
  // Shared with the running service, so a test can make the engine fail after the service was
  // built.
  std::shared_ptr<FakeEngine> engine_;
  std::unique_ptr<Service> svc_;
};

TEST(ModuleStore, NamesIntervalsAndFiles) {
  struct NameCase {
    std::string name;
    std::string error;
  };
  // An empty error means the name is accepted. The first two rows sit on either side of the 64
  // byte limit, and a blank name gets its own message instead of the general one.
  for (const auto& c : std::vector<NameCase>{{std::string(64, 'a'), ""},
                                             {std::string(65, 'a'), "is not usable"},
                                             {"   ", "the module has no name"},
                                             {"a\tb", "is not usable"},
                                             {"Ad Block", ""}}) {
    auto r = CheckModuleName(c.name);
    EXPECT_EQ(r.has_value(), c.error.empty()) << c.name;
    if (!r) {
      EXPECT_THAT(r.error().message, HasSubstr(c.error));
    }
  }
  struct IntervalCase {
    std::string text;
    std::chrono::hours hours;
    std::string error;
  };
  using std::chrono::hours;
  // The hours in the failing rows are not compared. "59m" and "0d" parse well and fail on the one
  // hour minimum, which is why the message shows the parsed form 59m0s; "d" and "often" do not
  // parse, so their text is quoted back.
  for (const auto& c : std::vector<IntervalCase>{{"1h", hours(1), ""},
                                                 {"", hours(24), ""},
                                                 {"2d", hours(48), ""},
                                                 {"59m", hours(0), "interval 59m0s is too short"},
                                                 {"0d", hours(0), "too short"},
                                                 {"d", hours(0), "interval \"d\": "},
                                                 {"often", hours(0), "interval \"often\": "}}) {
    auto r = ModuleInterval(c.text);
    EXPECT_EQ(r.has_value(), c.error.empty()) << c.text;
    if (r) {
      EXPECT_EQ(*r, c.hours) << c.text;
    } else {
      EXPECT_THAT(r.error().message, HasSubstr(c.error)) << c.text;
    }
  }
  // The readable part of a file name can be the same for two modules, so the eight hex digits must
  // tell them apart; otherwise one module would overwrite the other's content.
  const std::string a = ModulePath("/h", "Ad Block").filename().string();
  const std::string b = ModulePath("/h", "Ad?Block").filename().string();
  EXPECT_THAT(a, testing::MatchesRegex("Ad_Block-[0-9a-f]{8}\\.json"));
  EXPECT_NE(a, b) << "names that differ only in replaced characters keep apart";
  // Cutting five characters removes ".json", so the waiting update is expected under the same stem
  // and digits as the module's own file.
  EXPECT_EQ(ModuleNextPath("/h", "Ad Block").filename().string(), a.substr(0, a.size() - 5) + ".next.json");

  profile::Module m{.name = "x", .rules = {"DOMAIN,a.example,DIRECT"}};
  const std::string h = ModuleHash(m);
  EXPECT_THAT(h, testing::MatchesRegex("[0-9a-f]{12}"));
  // The rules stay as they were and the added value is a default one, so only the new key can
  // account for a different hash.
  m.hosts["b.example"] = profile::HostValue{};
  EXPECT_NE(ModuleHash(m), h) << "hosts are part of the content";
}

// The steps build on each other: the preview id is first tried dry, then used up, and the later
// reorder, restart and removal work on the modules left by the steps before.
TEST_F(ModulesTest, AddLaysTheModuleAndEverySurvivesARestart) {
  Open();
  auto [status, preview] = Post("/v1/modules/preview", {{"text", std::string(kModule)}});
  ASSERT_EQ(status, 200) << tree::WriteJSON(preview);
  const std::string id = preview["preview_id"].get<std::string>();
  EXPECT_THAT(id, testing::MatchesRegex("a-[0-9a-f]{16}"));
  // Counts the lines of the source, including the RULE-SET line that is left out when the module
  // is laid; the list further down therefore shows three rules, not four.
  EXPECT_EQ(preview["rules"], 4);
  // Three sites come from four rules because the IP-CIDR line names no site. A keyword is shown
  // between stars and a rule list with a "list:" prefix.
  EXPECT_EQ(preview["sites"], tree::Tree({"ads.example", "*tracker*", "list:nosuchlist"}));
  EXPECT_EQ(preview["overrides"], tree::Tree({"ads.example"})) << "the user's own route it decides instead";
  // Nothing redirects a site unseen: the host answers and DNS servers are
  // named in the preview, not only counted.
  EXPECT_EQ(preview["hosts_changed"], tree::Tree({"bank.example"}));
  EXPECT_EQ(preview["dns_changed"].size(), 1u);

  // A dry run must neither use up the preview, whose id is applied for real below, nor create the
  // modules folder.
  auto [dry_status, dry] = Post("/v1/modules/apply", {{"preview_id", id}, {"dry_run", true}});
  ASSERT_EQ(dry_status, 200) << tree::WriteJSON(dry);
  EXPECT_EQ(dry["dry_run"], true);
  EXPECT_EQ(dry["applied"], false);
  EXPECT_EQ(List()["modules"].size(), 0u);
  EXPECT_FALSE(fs::exists(home_ / "modules"));

  auto [ok_status, applied] = Post("/v1/modules/apply", {{"preview_id", id}});
  ASSERT_EQ(ok_status, 200) << tree::WriteJSON(applied);
  EXPECT_EQ(applied["summary_code"], "module.added");
  EXPECT_EQ(applied["summary"], "module Ad Block added (4 rules)");
  EXPECT_TRUE(fs::exists(ModulePath(home_.string(), "Ad Block")));
  EXPECT_EQ(StateModules().size(), 1u);
  EXPECT_EQ(Post("/v1/modules/apply", {{"preview_id", id}}).first, 404) << "a preview is used once";

  auto listed = List()["modules"][0];
  EXPECT_EQ(listed["source"], "text");
  EXPECT_EQ(listed["via"], "proxy");
  // The request named no route, so the module goes via "proxy" and its PROXY lines are laid with
  // the profile's group Proxy. REJECT is kept, and no-resolve stays behind the replaced policy.
  EXPECT_EQ(listed["rules"], tree::Tree({"DOMAIN-SUFFIX,ads.example,REJECT", "DOMAIN-KEYWORD,tracker,Proxy",
                                         "IP-CIDR,10.9.0.0/16,Proxy,no-resolve"}));
  EXPECT_EQ(listed["left_out"], tree::Tree({"RULE-SET,nosuchlist,REJECT"}));
  EXPECT_EQ(listed["hosts"], 1);

  // The module decides before the user's own rule, and says so.
  auto [ex_status, ex] = Post("/v1/route/explain", {{"host", "x.ads.example"}});
  ASSERT_EQ(ex_status, 200) << tree::WriteJSON(ex);
  // The host x.ads.example matches a suffix rule in both places. REJECT can only come from the
  // module, since the profile's own rule says Proxy.
  EXPECT_EQ(ex["policy"], "REJECT");
  EXPECT_EQ(ex["layer"], "module:Ad Block");
  auto sites = ServeRoute(*svc_, "GET", "/v1/sites").second;
  EXPECT_THAT(tree::WriteJSON(sites), HasSubstr(R"("overridden_by":"Ad Block")"));

  // Off, a second module, reorder: all of it kept over a restart.
  ASSERT_EQ(Post("/v1/modules/disable", {{"name", "Ad Block"}}).first, 200);
  const std::string second = Previewed("name: Second\nrules: [\"DOMAIN,two.example,DIRECT\"]\n");
  ASSERT_EQ(Post("/v1/modules/apply", {{"preview_id", second}}).first, 200);
  ASSERT_EQ(Post("/v1/modules/set", {{"name", "Second"}, {"position", 0}}).first, 200);
  // With two modules the positions are 0 and 1, so 2 is refused instead of being moved to the end.
  // The order set just before must survive the refusal, which the list after the restart confirms.
  auto [bad_pos, bad] = Post("/v1/modules/set", {{"name", "Second"}, {"position", 2}});
  EXPECT_EQ(bad_pos, 400);
  EXPECT_EQ(bad["message"], "position 2 is out of range");
  EXPECT_EQ(bad["suggestion"], "a position from 0 to 1");
  Reopen();
  auto after = List()["modules"];
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0]["name"], "Second");
  EXPECT_EQ(after[1]["name"], "Ad Block");
  EXPECT_EQ(after[1]["enabled"], false);
  EXPECT_EQ(after[1]["rules"].size(), 3u) << "a disabled module shows what it would lay";
  // With the module off, the same host falls back to the profile's own ads.example rule.
  EXPECT_EQ(Post("/v1/route/explain", {{"host", "x.ads.example"}}).second["policy"], "Proxy");

  ASSERT_EQ(Post("/v1/modules/remove", {{"name", "Ad Block"}, {"dry_run", true}}).first, 200);
  EXPECT_TRUE(fs::exists(ModulePath(home_.string(), "Ad Block")));
  ASSERT_EQ(Post("/v1/modules/remove", {{"name", "Ad Block"}}).first, 200);
  EXPECT_FALSE(fs::exists(ModulePath(home_.string(), "Ad Block")));
  // Opening the folder again shows that the removal reached state.json and took only the named
  // module, leaving Second.
  Reopen();
  EXPECT_EQ(List()["modules"].size(), 1u);
}

// A module is laid again, not taken from the last layering, once its
// route, the profile it is laid over or its content changed.
TEST_F(ModulesTest, LaidAgainWhenWhatItCameFromChanged) {
  Open();
  ASSERT_EQ(Post("/v1/modules/apply", {{"preview_id", Previewed(kModule)}}).first, 200);
  // Asks the service anew each time, so every comparison sees the layering after the latest
  // change. Index 1 is the keyword rule, whose PROXY policy depends on both the route and the
  // groups.
  auto laid = [&] { return List()["modules"][0]["rules"]; };
  EXPECT_EQ(laid()[1], "DOMAIN-KEYWORD,tracker,Proxy");
  ASSERT_EQ(Post("/v1/modules/set", {{"name", "Ad Block"}, {"via", "direct"}}).first, 200);
  EXPECT_EQ(laid()[1], "DOMAIN-KEYWORD,tracker,DIRECT");

  // A group named as the module's policy: the rule keeps its own line.
  auto [get_status, prof] = ServeRoute(*svc_, "GET", "/v1/profile");
  ASSERT_EQ(get_status, 200);
  // The edit starts from the served text, which keeps the listen ports of the running profile;
  // ProfileYAML would return different ones.
  std::string yaml = prof["yaml"].get<std::string>();
  const std::size_t groups = yaml.find("groups:\n");
  ASSERT_NE(groups, std::string::npos) << yaml;
  // "groups:\n" is 8 bytes long, so this is the start of the first group's line. The whitespace
  // before its dash is copied to the inserted line, because the items of a YAML list must be
  // indented alike.
  const std::size_t item = groups + 8;
  const std::string indent = yaml.substr(item, yaml.find('-', item) - item);
  yaml.insert(item, indent + "- {name: PROXY, type: select, proxies: [hk]}\n");
  auto [put_status, put] = ServeRoute(*svc_, "PUT", "/v1/profile", "",
                                      tree::WriteJSON({{"yaml", yaml}, {"revision", prof["revision"]}}));
  ASSERT_EQ(put_status, 200) << tree::WriteJSON(put);
  // The module still goes via "direct", yet the line changes from DIRECT to PROXY: a group with
  // exactly that name wins over the route.
  EXPECT_EQ(laid()[1], "DOMAIN-KEYWORD,tracker,PROXY");

  // The same name with other content.
  ASSERT_EQ(Post("/v1/modules/remove", {{"name", "Ad Block"}}).first, 200);
  // The removal has to come before this preview, since a preview under a name in use is answered
  // with 409. Reusing the name shows that content kept under it from the removed module is not
  // laid again.
  ASSERT_EQ(Post("/v1/modules/apply",
                 {{"preview_id", Previewed("name: Ad Block\nrules: [\"DOMAIN,one.example,PROXY\"]\n")}})
                .first,
            200);
  EXPECT_EQ(laid(), tree::Tree({"DOMAIN,one.example,PROXY"}));
}

TEST_F(ModulesTest, Refusals) {
  Open();
  const std::string id = Previewed(kModule);
  ASSERT_EQ(Post("/v1/modules/apply", {{"preview_id", id}}).first, 200);
  struct Case {
    std::string path;
    tree::Tree body;
    int status;
    std::string message;
  };
  // Every row is refused, so none changes what the next one meets. Some are shaped to reach one
  // particular check: the long text is one byte over kModuleLimit, the unknown route comes with a
  // free name so the name clash does not answer first, and "1d" is a valid interval, so only the
  // missing address can be at fault.
  for (const Case& c : std::vector<Case>{
           {"/v1/modules/preview", {{"text", "x"}, {"url", "https://a.example/m"}}, 400, "two sources given"},
           {"/v1/modules/preview", tree::Tree::object(), 400, "no module given"},
           {"/v1/modules/preview", {{"url", "http://a.example/m"}}, 400, "not an https address"},
           {"/v1/modules/preview", {{"text", std::string((1 << 20) + 1, '#')}}, 422, "the module is larger than 1 MB"},
           {"/v1/modules/preview", {{"text", std::string(kModule)}}, 409, "a module named \"Ad Block\" exists"},
           {"/v1/modules/preview", {{"text", std::string(kModule)}, {"name", "B"}, {"via", "nosuchword"}}, 400, "unknown route \"nosuchword\""},
           {"/v1/modules/apply", {{"preview_id", "a-0000"}}, 404, "no preview \"a-0000\" (previews last a day)"},
           {"/v1/modules/apply", {{"preview_id", "u-0000"}}, 404, "no waiting update \"u-0000\""},
           {"/v1/modules/update", {{"name", "Ad Block"}}, 400, "module \"Ad Block\" has no address to check"},
           {"/v1/modules/set", {{"name", "Ad Block"}, {"interval", "1d"}}, 400, "module \"Ad Block\" has no address"},
           {"/v1/modules/enable", {{"name", "nope"}}, 404, "no module \"nope\""},
       }) {
    // The cut keeps the row with the oversized text from filling the log with a megabyte.
    SCOPED_TRACE(c.path + " " + tree::WriteJSON(c.body).substr(0, 200));
    auto [status, body] = Post(c.path, c.body);
    EXPECT_EQ(status, c.status) << tree::WriteJSON(body).substr(0, 300);
    if (!c.message.empty()) {
      EXPECT_EQ(body["message"], c.message);
    }
  }
  // Asking for the state a module already has is a success that changes nothing, not an error.
  auto [same_status, same] = Post("/v1/modules/enable", {{"name", "Ad Block"}});
  EXPECT_EQ(same_status, 200);
  EXPECT_EQ(same["changed"], false) << "already on";
}

// The module file comes before state.json names it; a failed write undoes
// everything and the preview stays.
TEST_F(ModulesTest, AFailedFileWriteKeepsNothing) {
  Open();
  const std::string id = Previewed(kModule);
  // A plain file under the folder's name makes creating the folder fail whatever the user's
  // permissions are. It is put there after the preview, so the failure falls on the apply.
  WriteFile(home_ / "modules", "a file where the folder goes");
  auto [status, body] = Post("/v1/modules/apply", {{"preview_id", id}});
  EXPECT_EQ(status, 503) << tree::WriteJSON(body);
  EXPECT_THAT(body["message"].get<std::string>(), HasSubstr("save the module: "));
  EXPECT_EQ(List()["modules"].size(), 0u);
  // Null and not an empty list: the key is absent from state.json, as it was before the attempt.
  EXPECT_TRUE(StateModules().is_null());
  fs::remove(home_ / "modules");
  EXPECT_EQ(Post("/v1/modules/apply", {{"preview_id", id}}).first, 200) << "the preview stayed";
}

// Only the reload fails: memory, state.json and the answer agree that the
// change is kept.
TEST_F(ModulesTest, AFailedReloadKeepsTheChangeEverywhere) {
  Open();
  // The engine has to be running for the apply to lead to a reload. Its error is set only
  // afterwards, so this start still succeeds.
  ASSERT_EQ(Post("/v1/core/start", tree::Tree::object()).first, 200);
  const std::string id = Previewed(kModule);
  {
    // The engine's mutex guards the field against use by the service. The inner block releases it
    // before the request is sent, so the engine can lock it again.
    std::lock_guard l(engine_->mu);
    engine_->start_error = "engine refused";
  }
  auto [status, body] = Post("/v1/modules/apply", {{"preview_id", id}});
  // The status is the same as for a failed file write, where nothing is kept, so only the
  // suggestion tells the caller that the change stands.
  EXPECT_EQ(status, 503) << tree::WriteJSON(body);
  EXPECT_THAT(body["suggestion"].get<std::string>(), HasSubstr("the change is kept"));
  EXPECT_EQ(List()["modules"].size(), 1u);
  EXPECT_EQ(StateModules().size(), 1u);
  EXPECT_TRUE(fs::exists(ModulePath(home_.string(), "Ad Block")));
  Reopen();
  EXPECT_EQ(List()["modules"].size(), 1u);
}

TEST_F(ModulesTest, AMissingFileIsListedAndRemovable) {
  Open();
  ASSERT_EQ(Post("/v1/modules/apply", {{"preview_id", Previewed(kModule)}}).first, 200);
  fs::remove(ModulePath(home_.string(), "Ad Block"));
  // The running service may still hold the content in its cache; only a new one has to read the
  // file and find it gone.
  Reopen();
  auto m = List()["modules"][0];
  EXPECT_EQ(m["rules"], tree::Tree::array());
  EXPECT_EQ(m["hosts"], 0);
  EXPECT_EQ(m["last_error"], "the module's file is missing; remove it and add it again");
  EXPECT_EQ(Post("/v1/modules/remove", {{"name", "Ad Block"}}).first, 200);
}


// The loop's choice of due modules on the service clock: a stored interval
// that is too short counts as a day, a failed fetch is recorded with its
// time and message.
TEST_F(ModulesTest, DueChecksFollowTheServiceClock) {
  // Open is not used here, because the state and the clock must be in place before the service is
  // built.
  std::ofstream(home_ / "profile.yaml") << ProfileYAML();
  // One fixed instant serves both the stored times and the service clock, so the ages below are
  // exact and do not depend on how fast the test runs.
  const core::Instant now(std::chrono::system_clock::now());
  auto ago = [&](std::chrono::minutes m) { return core::Instant(now.at - m); };
  using std::chrono::hours;
  using std::chrono::minutes;
  // "recent" was checked 23 hours 55 minutes ago and is not due, while "old" at exactly 24 hours
  // is. "short" would be due after an hour if its 30 minutes were taken as written; counted as a
  // day it is not. "never" has neither an interval nor a check time and is due. The loopback
  // addresses keep the failing fetches on this machine.
  std::vector<Meta> metas = {
      {.name = "recent", .url = "https://127.0.0.1:9/a", .interval = "24h", .enabled = true, .checked = ago(hours(24) - minutes(5))},
      {.name = "old", .url = "https://127.0.0.1:9/b", .interval = "24h", .enabled = true, .checked = ago(hours(24))},
      {.name = "short", .url = "https://127.0.0.1:9/c", .interval = "30m", .enabled = true, .checked = ago(hours(1))},
      {.name = "never", .url = "https://127.0.0.1:9/d", .enabled = true},
  };
  WriteFile(home_ / "state.json", tree::WriteJSON(tree::Tree{{"modules", EncodeMetas(metas)}}));
  // Each module needs its file, because a missing one is also reported in last_error and would
  // make the modules that are not due look checked.
  for (const auto& m : metas) {
    ASSERT_TRUE(WriteModuleFile(ModulePath(home_.string(), m.name),
                                File{.module = {.name = m.name, .rules = {"DOMAIN,x.example,DIRECT"}}}));
  }
  auto opts = FakeOptions(home_, std::make_shared<FakeEngine>());
  opts.clock = [now] { return now; };
  auto s = Service::New(std::move(opts));
  ASSERT_TRUE(s) << s.error().message;
  svc_ = std::move(*s);
  // Runs a single pass directly instead of waiting for the loop, and the results can be read as
  // soon as it returns.
  svc_->ModulesSlice().CheckModules(core::Context());
  const tree::Tree listed = List();
  ASSERT_EQ(listed["modules"].size(), 4u) << tree::WriteJSON(listed);
  std::map<std::string, tree::Tree> by_name;
  for (const auto& m : listed["modules"]) by_name[m["name"].get<std::string>()] = m;
  // Every fetch in this test is expected to fail and leave an error, so a missing last_error means
  // that no check was made.
  for (const std::string name : {"recent", "short"}) {
    EXPECT_FALSE(by_name[name].contains("last_error")) << name << " is not due";
  }
  for (const std::string name : {"old", "never"}) {
    EXPECT_THAT(by_name[name].value("last_error", ""), HasSubstr("could not read the module: ")) << name;
    // A failed check also moves the check time to the clock's now, so the module counts its
    // interval from the failure.
    EXPECT_EQ(by_name[name]["checked"], tree::Encode(now, tree::Form::kJSON)) << name;
  }
}

}  // namespace
}  // namespace ostrel::daemon::modules
