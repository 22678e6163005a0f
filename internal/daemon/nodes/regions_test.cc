// Node exit locations: the two answer readers, the cache file, and location
// passes over the real in-process engine, with dante (leaving from
// 127.0.0.2) and tinyproxy (leaving from 127.0.0.3) as nodes and a geo
// server in the test that answers by the caller's address.

#include "internal/daemon/nodes/regions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/inproc/engine.h"
#include "internal/daemon/service.h"
#include "internal/daemon/service_fake_test.h"
#include "internal/httpserve/server.h"
#include "internal/proxycore/instance/testenv_test.h"
#include "internal/proxycore/outbound/peers_test.h"
#include "internal/tree/tree.h"

namespace ostrel::daemon::nodes {
namespace {

namespace fs = std::filesystem;
namespace testenv = proxycore::testenv;
namespace peers = proxycore::peers;
using namespace std::chrono_literals;

TEST(ParseProbe, Answers) {
  struct Case {
    std::string body;
    Region want;
  };
  const Case cases[] = {
      {R"({"ip":"203.0.113.7","city":"Berlin","region":"Land Berlin","country":"de","org":"AS1 Net"})",
       {.country = "DE", .city = "Berlin", .area = "Land Berlin", .org = "AS1 Net", .ip = "203.0.113.7"}},
      // A long country name gives way to the code.
      {R"({"country":"Germany","country_code":"de","organization":"Carrier"})", {.country = "DE", .org = "Carrier"}},
      {R"({"country":"JP","country_code":"de"})", {.country = "JP"}},
      {R"({"org":"First","organization":"Second","country_code":"nl"})", {.country = "NL", .org = "First"}},
      {R"(  {"country":null,"country_code":"fr","extra":[1,2]}  )", {.country = "FR"}},
      {R"({"country":"Germany"})", {}},
      // A member of another type makes the answer unreadable.
      {R"({"country":"DE","ip":5})", {}},
      {R"({"country":"DE")", {}},
      {"[1,2]", {}},
      // Anything else is read as trace lines.
      {"fl=1\nip=198.51.100.1\nloc=jp\nwarp=off\n", {.country = "JP", .ip = "198.51.100.1"}},
      {"<html>blocked</html>", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseProbe(c.body), c.want) << c.body;
}

TEST(ParseTrace, Lines) {
  struct Case {
    std::string body;
    TraceAnswer want;
  };
  const Case cases[] = {
      {"h=example\nloc=jp\nip=203.0.113.7\n", {"JP", "203.0.113.7"}},
      {"ip=203.0.113.7\r\nts=1\r\nloc=de\r\n", {"DE", "203.0.113.7"}},
      {"  loc = x\n ip=1.2.3.4 \nloc=us", {"US", "1.2.3.4"}},  // key "loc " is not "loc"; later lines win
      {"loc=sg\nloc=hk", {"HK", ""}},
      {"LOC=de\nIP=1.1.1.1\nlocation=fr", {"", ""}},  // keys are exact
      {"loc=\nip=", {"", ""}},
      {"ip=a=b\nno equals here", {"", "a=b"}},  // cut at the first "="
      {"", {"", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseTrace(c.body), c.want) << c.body;
}

core::Instant At(std::string_view rfc3339) { return *core::ParseInstant(rfc3339); }

TEST(RegionCache, DamagedFilesLoadEmptyAndTheNextEntryRewritesThem) {
  for (std::string damaged : {"null", R"({"a": {"country": "DE", "checked_at": "2026-01-0)", "[]", ""}) {
    TempHome home;
    const fs::path path = home.path / "data" / "regions.json";
    WriteFile(path, damaged);
    RegionCache c;
    c.Load(path);
    EXPECT_TRUE(c.Get().empty()) << damaged;
    c.Put("b", {.country = "JP", .checked_at = At("2026-03-01T10:00:00.25Z")});
    RegionCache again;
    again.Load(path);
    EXPECT_EQ(again.Get(), c.Get()) << damaged;
    EXPECT_EQ(testenv::ReadFile(path),
              "{\n  \"b\": {\n    \"country\": \"JP\",\n    \"checked_at\": \"2026-03-01T10:00:00.25Z\"\n  }\n}\n");
  }
}

TEST(RegionCache, WritesThroughATemporaryFileWithPrivateModes) {
  TempHome home;
  const fs::path dir = home.path / "fresh";
  RegionCache c;
  c.Load(dir / "regions.json");
  EXPECT_TRUE(c.Get().empty());
  c.Put("z", {.checked_at = At("2026-03-01T10:00:00Z"), .error = "timeout"});
  c.Put("a", {.country = "DE", .checked_at = At("2026-03-01T10:00:00Z")});
  struct stat st {};
  ASSERT_EQ(::stat((dir / "regions.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(dir / "regions.json.tmp"));
  const std::string text = testenv::ReadFile(dir / "regions.json");
  EXPECT_LT(text.find("\"a\""), text.find("\"z\""));  // sorted keys

  // A stale temporary file from a crash is replaced, never read.
  WriteFile(dir / "regions.json.tmp", "{\"a\":");
  c.Put("b", {.country = "JP", .checked_at = At("2026-03-01T10:00:00Z")});
  RegionCache again;
  again.Load(dir / "regions.json");
  EXPECT_EQ(again.Get().size(), 3u);

  // A cache without a path stays in memory.
  RegionCache memory;
  memory.Load("");
  memory.Put("x", {.country = "DE"});
  EXPECT_EQ(memory.Get().size(), 1u);
}

TEST(RegionCache, TimedPutsRewriteAtMostOncePerInterval) {
  TempHome home;
  const fs::path path = home.path / "regions.json";
  RegionCache c;
  c.Load(path);
  const core::Instant t0 = At("2026-03-01T10:00:00Z");
  auto in_file = [&] {
    RegionCache f;
    f.Load(path);
    std::vector<std::string> names;
    for (const auto& [name, r] : f.Get()) names.push_back(name);
    return names;
  };
  using Names = std::vector<std::string>;
  struct Step {
    std::string name;
    std::chrono::milliseconds after;  // since t0
    Names file;
  } steps[] = {
      {"a", 0ms, {"a"}},                          // the first rewrites at once
      {"b", 500ms, {"a"}},                        // waits
      {"c", 999ms, {"a"}},
      {"d", 1000ms, {"a", "b", "c", "d"}},        // a second after the last
      {"e", 1500ms, {"a", "b", "c", "d"}},
      {"f", -5000ms, {"a", "b", "c", "d", "e", "f"}},  // the clock went back
  };
  for (const auto& s : steps) {
    c.Put(s.name, {.country = "DE"}, core::Instant(t0.at + s.after));
    EXPECT_EQ(in_file(), s.file) << s.name;
    EXPECT_EQ(c.Get().size(), static_cast<std::size_t>(&s - steps + 1)) << s.name;
  }
  c.Put("g", {.country = "DE"}, core::Instant(t0.at - 5500ms));  // a little out of order
  EXPECT_EQ(in_file().size(), 6u);
  c.Flush();
  EXPECT_EQ(in_file().size(), 7u);
  EXPECT_FALSE(fs::exists(home.path / "regions.json.tmp"));
}

TEST(RegionCache, CountriesAreASnapshotUntilTheNextPut) {
  RegionCache c;
  c.Load("");
  c.Put("de", {.country = "DE"});
  c.Put("failed", {.error = "timeout"});
  auto first = c.Countries();
  EXPECT_EQ(*first, (CountryMap{{"de", "DE"}}));
  EXPECT_EQ(c.Countries(), first);  // shared, not rebuilt
  c.Put("jp", {.country = "JP"}, At("2026-03-01T10:00:00Z"));
  auto second = c.Countries();
  EXPECT_EQ(*second, (CountryMap{{"de", "DE"}, {"jp", "JP"}}));
  EXPECT_EQ(*first, (CountryMap{{"de", "DE"}}));  // a held snapshot stays as it was
}

TEST(RegionCache, Fresh) {
  RegionCache c;
  c.Load("");
  const core::Instant now = At("2026-03-02T12:00:00Z");
  c.Put("recent", {.country = "DE", .checked_at = At("2026-03-02T11:00:00Z")});
  c.Put("edge", {.country = "DE", .checked_at = At("2026-03-01T12:00:00.000000001Z")});
  c.Put("day", {.country = "DE", .checked_at = At("2026-03-01T12:00:00Z")});
  c.Put("failed now", {.checked_at = now, .error = "timeout"});
  c.Put("kept with error", {.country = "SG", .checked_at = At("2026-03-02T00:00:00Z"), .error = "timeout"});
  c.Put("ahead", {.country = "DE", .checked_at = At("2026-03-03T12:00:00Z")});
  const std::map<std::string, bool> want = {{"recent", true},         {"edge", true},  {"day", false},
                                            {"failed now", false},    {"ahead", false}, {"missing", false},
                                            {"kept with error", true}};
  for (const auto& [name, fresh] : want) EXPECT_EQ(c.Fresh(name, now), fresh) << name;
}

// A node that never answers is tried by background passes after 1, 2, 4 ...
// minutes, never more than an hour apart; a success ends the back-off, and
// a located node that fails later keeps its place without one.
TEST(RegionCache, BackgroundRetriesBackOff) {
  using namespace std::chrono_literals;
  RegionCache c;
  c.Load("");
  core::Instant t = At("2026-03-02T12:00:00Z");
  EXPECT_TRUE(c.DueInBackground("dead", t));
  std::vector<std::chrono::minutes> waits;
  for (int i = 0; i < 9; ++i) {
    c.Put("dead", {.checked_at = t, .error = "timeout"}, t);
    std::chrono::minutes wait{0};
    while (!c.DueInBackground("dead", core::Instant(t.at + wait))) ++wait;
    waits.push_back(wait);
    t = core::Instant(t.at + wait);
  }
  const std::vector<std::chrono::minutes> want = {1min, 2min, 4min, 8min, 16min, 32min, 60min, 60min, 60min};
  EXPECT_EQ(waits, want);
  // The clock set back past the longest wait: try at once.
  EXPECT_TRUE(c.DueInBackground("dead", core::Instant(t.at - 2h)));

  c.Put("dead", {.country = "DE", .checked_at = t}, t);
  EXPECT_FALSE(c.DueInBackground("dead", t));  // fresh now
  c.Put("dead", {.country = "DE", .checked_at = t, .error = "timeout"}, t);
  EXPECT_TRUE(c.DueInBackground("dead", core::Instant(t.at + 25h)));
}

// --- location passes ---

// Answers "/json" (the trace address), "/geoip" and "/cdn-cgi/trace" by the
// caller's address; the countries and failures are set by the test.
class GeoServer {
 public:
  std::string URL(std::string_view path) const { return "http://" + http_.Addr() + std::string(path); }

  void SetCountry(const std::string& ip, const std::string& country) {
    std::lock_guard lock(mu_);
    countries_[ip] = country;
  }
  void Fail(const std::string& path, int status) {
    std::lock_guard lock(mu_);
    fail_[path] = status;
  }
  int Hits(const std::string& path) {
    std::lock_guard lock(mu_);
    return hits_[path];
  }
  // Each answer waits this long; MostAtOnce tells how many overlapped.
  void Delay(std::chrono::milliseconds d) { delay_ms_ = static_cast<int>(d.count()); }
  int MostAtOnce() const { return most_; }

 private:
  void Serve(const httpserve::Request& r, httpserve::ResponseWriter& w) {
    const int now = ++in_flight_;
    for (int most = most_; now > most && !most_.compare_exchange_weak(most, now);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_.load()));
    Answer(r, w);
    --in_flight_;
  }
  void Answer(const httpserve::Request& r, httpserve::ResponseWriter& w) {
    const std::string ip = r.remote.substr(0, r.remote.rfind(':'));
    std::string country;
    {
      std::lock_guard lock(mu_);
      ++hits_[r.path];
      if (auto f = fail_.find(r.path); f != fail_.end()) {
        w.WriteHeader(f->second);
        return;
      }
      auto it = countries_.find(ip);
      if (it == countries_.end()) {
        w.WriteHeader(404);
        return;
      }
      country = it->second;
    }
    if (r.path == "/cdn-cgi/trace") {
      w.Write("fl=1\nip=" + ip + "\nloc=" + country + "\nwarp=off\n");
    } else {
      w.Write(R"({"ip":")" + ip + R"(","city":"City of )" + country + R"(","country_code":")" + country +
              R"(","org":"Test Net"})");
    }
  }

  std::mutex mu_;
  std::map<std::string, std::string> countries_;
  std::map<std::string, int> fail_;
  std::map<std::string, int> hits_;
  std::atomic<int> delay_ms_{0};
  std::atomic<int> in_flight_{0};
  std::atomic<int> most_{0};
  LoopbackHTTP http_{[this](const httpserve::Request& r, httpserve::ResponseWriter& w) { Serve(r, w); }};
};

bool HavePeers() {
  return fs::exists("/usr/sbin/danted") &&
         testenv::RunProgram({"sh", "-c", "command -v tinyproxy >/dev/null"}).code == 0;
}

// dante (exit 127.0.0.2), tinyproxy (exit 127.0.0.3), a node nothing
// answers for, and the geo server.
struct Nodes {
  TempHome dir;
  int dante_port = testenv::FreePort();
  int tiny_port = testenv::FreePort();
  int dead_port = testenv::FreePort();
  std::unique_ptr<peers::Peer> dante = peers::StartDante(dir.path, dante_port, "127.0.0.2");
  std::unique_ptr<peers::Peer> tiny = peers::StartTinyproxy(dir.path, tiny_port, "u1", "pw1", "127.0.0.3");
  GeoServer geo;

  Nodes() {
    geo.SetCountry("127.0.0.2", "de");
    geo.SetCountry("127.0.0.3", "jp");
  }
  std::string Profile(int mixed, bool country_group) const {
    return "mode: rule\nlisten: 127.0.0.1:" + std::to_string(mixed) +
           "\nproxies:\n  - {name: de, type: socks, server: 127.0.0.1, port: " + std::to_string(dante_port) +
           "}\n  - {name: jp, type: http, server: 127.0.0.1, port: " + std::to_string(tiny_port) +
           ", username: u1, password: pw1}\n  - {name: dead, type: socks, server: 127.0.0.1, port: " +
           std::to_string(dead_port) + "}\ngroups:\n  - {name: Proxy, type: select, proxies: [DIRECT, de, jp, dead]}\n" +
           (country_group ? "  - {name: Germany, type: select, country: DE}\n" : "") + "rules: [\"MATCH,Proxy\"]\n";
  }
};

struct Located {
  TempHome home;
  std::atomic<std::int64_t> now_s{At("2026-03-02T12:00:00Z").at.time_since_epoch().count() / 1000000000};
  std::unique_ptr<Service> svc;

  Located(const Nodes& n, bool country_group, const std::string& regions_json = "") {
    WriteFile(home.path / "profile.yaml", n.Profile(testenv::FreePort(), country_group));
    if (!regions_json.empty()) WriteFile(home.path / "regions.json", regions_json);
    ServiceOptions o = FakeOptions(home.path, std::make_shared<core::inproc::Core>());
    o.trace_url = n.geo.URL("/json");
    o.geoip_url = n.geo.URL("/geoip");
    o.cdn_trace_url = n.geo.URL("/cdn-cgi/trace");
    o.clock = [this] { return core::Instant(std::chrono::system_clock::time_point(std::chrono::seconds(now_s.load()))); };
    auto s = Service::New(std::move(o));
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
    if (s) svc = std::move(*s);
  }
  int Reloads() {
    int n = 0;
    for (const auto& e : svc->RecordsSlice().Events(1000)) n += e.kind == "reload" ? 1 : 0;
    return n;
  }
  std::vector<std::string> Members(const std::string& group) {
    auto groups = svc->Engine()->Groups();
    if (!groups) return {"error: " + groups.error().message};
    for (const auto& g : *groups) {
      if (g.name == group) return g.members;
    }
    return {};
  }
  // Waits for the background work a start or reload set off.
  bool WaitFor(const std::function<bool()>& done) {
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }
};

TEST(LocateNodes, StartLocatesEveryNodeAndCountryGroupsFollow) {
  if (!HavePeers()) GTEST_SKIP() << "dante or tinyproxy missing";
  Nodes n;
  ASSERT_TRUE(n.dante->ok && n.tiny->ok) << n.dante->Log() << n.tiny->Log();
  // "dead" was in Singapore two days ago: a failed attempt keeps that.
  Located l(n, true, R"({"dead": {"country": "SG", "city": "Singapore", "checked_at": "2026-02-28T12:00:00Z"}})");
  ASSERT_TRUE(l.svc);
  auto started = l.svc->Start(false, false);
  ASSERT_TRUE(started.has_value()) << started.error().message;

  // The pass after the start finds DE and JP, moves them into place and
  // reloads once, so the country group takes the German node.
  ASSERT_TRUE(l.WaitFor([&] { return l.Reloads() == 1 && l.Members("Germany") == std::vector<std::string>{"de"}; }))
      << tree::WriteJSON(tree::Encode(*l.svc->NodesSlice().Regions(), tree::Form::kJSON)) << " members "
      << testing::PrintToString(l.Members("Germany"));
  auto regions = *l.svc->NodesSlice().Regions();
  EXPECT_EQ(regions["de"], (Region{.country = "DE", .city = "City of de", .org = "Test Net", .ip = "127.0.0.2",
                                   .checked_at = l.svc->Now()}));
  EXPECT_EQ(regions["jp"].country, "JP");
  EXPECT_EQ(regions["jp"].ip, "127.0.0.3");
  EXPECT_EQ(regions["dead"].country, "SG");
  EXPECT_EQ(regions["dead"].city, "Singapore");
  EXPECT_EQ(regions["dead"].checked_at, At("2026-02-28T12:00:00Z"));
  EXPECT_EQ(regions["dead"].error, "refused");

  // Fresh entries are skipped; only the dead node is tried again, and
  // nothing moves.
  const int json_hits = n.geo.Hits("/json");
  auto again = l.svc->NodesSlice().LocateNodes(core::Context(), {}, false);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(n.geo.Hits("/json"), json_hits);
  EXPECT_EQ((*again)["dead"].country, "SG");
  EXPECT_EQ(l.Reloads(), 1);

  // Tokyo's node moves to Germany: one more reload, and the group has both.
  n.geo.SetCountry("127.0.0.3", "de");
  auto moved = l.svc->NodesSlice().LocateNodes(core::Context(), {"jp"}, true);
  ASSERT_TRUE(moved.has_value()) << moved.error().message;
  EXPECT_EQ((*moved)["jp"].country, "DE");
  EXPECT_EQ(moved->size(), 3u);  // the whole cache, not only the names asked
  EXPECT_EQ(l.Reloads(), 2);
  EXPECT_EQ(l.Members("Germany"), (std::vector<std::string>{"de", "jp"}));
  EXPECT_EQ(l.svc->CurrentRevision(), Revision(l.svc->CurrentProfile()));

  // The trace address fails: the geo-IP fallback fails too, the trace lines
  // answer (country and address only).
  n.geo.Fail("/json", 500);
  n.geo.Fail("/geoip", 503);
  const int lines_hits = n.geo.Hits("/cdn-cgi/trace");
  auto fallback = l.svc->NodesSlice().LocateNodes(core::Context(), {"de"}, true);
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ((*fallback)["de"], (Region{.country = "DE", .ip = "127.0.0.2", .checked_at = l.svc->Now()}));
  EXPECT_EQ(n.geo.Hits("/cdn-cgi/trace"), lines_hits + 1);
  EXPECT_EQ(l.Reloads(), 2);

  // A name that is no node: an entry with the engine's reason and a time.
  auto ghost = l.svc->NodesSlice().LocateNodes(core::Context(), {"ghost"}, false);
  ASSERT_TRUE(ghost.has_value());
  EXPECT_EQ((*ghost)["ghost"], (Region{.checked_at = l.svc->Now(), .error = R"(outbound "ghost" not found)"}));

  // A day later every entry is stale again; with all three addresses
  // failing, the located nodes keep their countries and get the reason.
  l.now_s += 86400;
  n.geo.Fail("/cdn-cgi/trace", 502);
  auto failing = l.svc->NodesSlice().LocateNodes(core::Context(), {}, false);
  ASSERT_TRUE(failing.has_value());
  EXPECT_EQ((*failing)["de"].country, "DE");
  EXPECT_EQ((*failing)["de"].error, "HTTP 502 Bad Gateway");
  EXPECT_EQ(l.Reloads(), 2);

  // The file holds what the service answers.
  RegionCache file;
  file.Load(l.home.path / "regions.json");
  EXPECT_EQ(file.Get(), *failing);
  l.svc->Shutdown();
}

TEST(LocateNodes, WithoutCountryGroupsNothingReloads) {
  if (!HavePeers()) GTEST_SKIP() << "dante or tinyproxy missing";
  Nodes n;
  ASSERT_TRUE(n.dante->ok && n.tiny->ok) << n.dante->Log() << n.tiny->Log();
  Located l(n, false);
  ASSERT_TRUE(l.svc);
  auto started = l.svc->Start(false, false);
  ASSERT_TRUE(started.has_value()) << started.error().message;
  auto r = l.svc->NodesSlice().LocateNodes(core::Context(), {"de", "jp"}, true);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ((*r)["de"].country, "DE");
  EXPECT_EQ((*r)["jp"].country, "JP");
  EXPECT_EQ(l.Reloads(), 0);
  l.svc->Shutdown();
}

TEST(LocateNodes, SixNodesAtATime) {
  if (!HavePeers()) GTEST_SKIP() << "dante or tinyproxy missing";
  Nodes n;
  ASSERT_TRUE(n.dante->ok) << n.dante->Log();
  n.geo.Delay(100ms);
  TempHome home;
  std::string proxies;
  std::vector<std::string> names;
  for (int i = 0; i < 14; ++i) {
    names.push_back("d" + std::to_string(i));
    proxies += "  - {name: " + names.back() + ", type: socks, server: 127.0.0.1, port: " +
               std::to_string(n.dante_port) + "}\n";
  }
  WriteFile(home.path / "profile.yaml", "mode: rule\nlisten: 127.0.0.1:" + std::to_string(testenv::FreePort()) +
                                            "\nproxies:\n" + proxies + "rules: [\"MATCH,DIRECT\"]\n");
  auto s = Service::New(FakeOptions(home.path, std::make_shared<core::inproc::Core>()));
  ASSERT_TRUE(s.has_value()) << s.error().message;
  Service& svc = **s;
  auto r = svc.Start(false, false);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // The pass after the start asks the discard port and fails everywhere;
  // once it is over, the geo server becomes the trace address.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       svc.NodesSlice().Regions()->size() < names.size() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(svc.NodesSlice().Regions()->size(), names.size());
  EXPECT_EQ(n.geo.Hits("/json"), 0);
  svc.NodesSlice().SetTraceURL(n.geo.URL("/json"));

  auto located = svc.NodesSlice().LocateNodes(core::Context(), names, true);
  ASSERT_TRUE(located.has_value()) << located.error().message;
  for (const auto& name : names) EXPECT_EQ((*located)[name].country, "DE") << name;
  EXPECT_EQ(n.geo.Hits("/json"), 14);
  EXPECT_LE(n.geo.MostAtOnce(), 6);
  EXPECT_GE(n.geo.MostAtOnce(), 3);
  svc.Shutdown();
}

TEST(LocateNodes, RefusalsAndTheRoutes) {
  TempHome home;
  WriteFile(home.path / "profile.yaml", "mode: rule\nlisten: 127.0.0.1:" + std::to_string(testenv::FreePort()) +
                                            "\nrules: [\"MATCH,DIRECT\"]\n");
  auto s = Service::New(FakeOptions(home.path, std::make_shared<core::inproc::Core>()));
  ASSERT_TRUE(s.has_value()) << s.error().message;
  Service& svc = **s;
  auto mux = RouteMux(svc);
  auto serve = [&](std::string method, std::string path, std::string body) {
    httpserve::Request r{.method = std::move(method), .path = std::move(path), .body = std::move(body)};
    httpserve::Recorder w;
    mux->Serve(r, w, core::Context());
    return std::pair(w.status(), w.body());
  };

  EXPECT_EQ(serve("GET", "/v1/regions", ""), std::pair(200, std::string("{}\n")));
  auto [status, body] = serve("POST", "/v1/regions/locate", R"({"names":["x"],"force":true})");
  EXPECT_EQ(status, 503);
  auto err = tree::ReadJSON(body);
  ASSERT_TRUE(err.has_value()) << body;
  EXPECT_EQ((*err)["error"], "unavailable");
  EXPECT_EQ((*err)["message"], "Ostrel is off");
  EXPECT_EQ((*err)["suggestion"], "turn Ostrel on first");
  EXPECT_EQ(serve("POST", "/v1/regions/locate", "{").first, 400);

  // An engine that cannot fetch through a node; the stored map is still
  // answered.
  TempHome other;
  WriteFile(other.path / "regions.json", R"({"hk": {"country": "HK", "checked_at": "2026-03-01T10:00:00Z"}})");
  auto fake = Service::New(FakeOptions(other.path, std::make_shared<FakeEngine>()));
  ASSERT_TRUE(fake.has_value());
  ASSERT_TRUE((*fake)->Start(false, false).has_value());
  auto refused = (*fake)->NodesSlice().LocateNodes(core::Context(), {}, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "unsupported");
  EXPECT_EQ(refused.error().message, "this core cannot fetch through a node");
  httpserve::Request get{.method = "GET", .path = "/v1/regions"};
  httpserve::Recorder w;
  RouteMux(**fake)->Serve(get, w, core::Context());
  EXPECT_EQ(w.body(), "{\"hk\":{\"country\":\"HK\",\"checked_at\":\"2026-03-01T10:00:00Z\"}}\n");
}

}  // namespace
}  // namespace ostrel::daemon::nodes
