// The rule-set folder, rule lists and rule-set downloads against nginx on
// loopback (http, and https with a test certificate), with the fake engine
// so that reloads can be counted and the compiled documents read.

#include "internal/daemon/rules/rulesets.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "internal/core/inproc/rulesets.h"
#include "internal/daemon/service.h"
#include "internal/daemon/service_fake_test.h"
#include "internal/proxycore/prototest/prototest.h"
#include "internal/ruleset/ruleset.h"
#include "internal/safefile/safefile.h"

namespace ostrel::daemon::rules {

// Private steps for the tests.
struct RuleSetsPeer {
  // The service lock is taken first and held until the returned vector is built, because
  // ProfileLocked is read under it.
  static std::vector<RuleSetTarget> Targets(Service& s) {
    auto lock = s.Lock();
    return s.RulesSlice().RuleSetTargets(s.ProfileLocked());
  }
  // Stands in for an engine start: the sets passed become the last start's sets and are also
  // merged into geo.json. An empty list clears the former and leaves the latter.
  static void NoteGeo(Service& s, const std::vector<compile::GeoSet>& sets) { s.RulesSlice().NoteGeoSets(sets); }
  // An empty optional means that no set is waiting for its data, so the tests check has_value()
  // before they read pending or error.
  static std::optional<api::RuleDataState> DataState(Service& s, bool running) {
    return s.RulesSlice().RuleDataState(running);
  }
};

namespace {

namespace fs = std::filesystem;
namespace prototest = proxycore::prototest;
using namespace std::chrono_literals;

// Reads in binary mode so that stored sets compare byte for byte. A file that cannot be opened
// gives an empty string, the same as an empty file, so tests about presence use fs::exists
// instead.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Keeps only the permission bits. A missing file gives 0, so expecting 0600 also proves that the
// file is there.
unsigned Mode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Covers the pure text helpers, which need neither a service nor nginx and so run even where the
// download tests are skipped.
TEST(RuleSetTexts, Table) {
  // Only trailing zero units are dropped: 72h loses its minutes and seconds, but 25h and 1s keeps
  // the zero minutes between them and gives "25h0m1s". Hours do not roll over into days.
  struct Dur {
    std::chrono::nanoseconds span;
    const char* want;
  } durs[] = {{72h, "72h"}, {1h + 30min, "1h30m"}, {30min, "30m"}, {90s, "1m30s"}, {45s, "45s"}, {25h + 1s, "25h0m1s"}};
  for (const auto& d : durs) EXPECT_EQ(ShortDuration(d.span), d.want) << d.want;

  // The fallback applies both to text that does not parse ("bad", "1d", empty) and to spans that
  // parse but are not positive ("0s", "-1h"). "1d" gives 24h here only because that is the default
  // of a list. A valid interval wins over the default even when it is shorter, as 30m does for a
  // geoip set.
  struct Ev {
    const char* kind;
    const char* interval;
    std::chrono::nanoseconds want;
  } evs[] = {{"list", "12h", 12h},  {"list", "1d", 24h},    {"list", "", 24h},    {"asn", "0s", 24h},
             {"list", "-1h", 24h}, {"geosite", "", 72h},  {"geoip", "bad", 72h}, {"geoip", "30m", 30min}};
  for (const auto& e : evs) {
    EXPECT_EQ(Every(RuleSetTarget{.kind = e.kind, .interval = e.interval}), e.want) << e.kind << " " << e.interval;
  }

  // A geo key just loses its prefix, while an ASN key has its prefix replaced by "AS". A key with
  // neither prefix comes back unchanged.
  EXPECT_EQ(RuleSetDisplayName("__ostrel_geo_geosite-cn"), "geosite-cn");
  EXPECT_EQ(RuleSetDisplayName("__ostrel_ip_asn_13335"), "AS13335");
  EXPECT_EQ(RuleSetDisplayName("Ads"), "Ads");

  // The stem depends on the name alone, case included.
  EXPECT_EQ(RuleSetStem("Ads"), RuleSetStem("Ads"));
  // Names that differ only in case get different files, although adding a list refuses such a pair
  // as a conflict (see AddRefusals).
  EXPECT_NE(RuleSetStem("Ads"), RuleSetStem("ads"));
  EXPECT_EQ(RuleSetStem("Ads").size(), 16u);
  EXPECT_EQ(RuleSetStem("Ads").find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(RuleListMeta, StoredFormRoundTrips) {
  RuleListMeta fresh;  // nothing stored yet
  const std::string text = EncodeRuleListMeta(fresh);
  // Empty strings and zero counts are left out of the text, but both times are written even when
  // unset. The text ends with a newline.
  EXPECT_EQ(text, "{\n  \"updated_at\": \"0001-01-01T00:00:00Z\",\n  \"tried_at\": \"0001-01-01T00:00:00Z\"\n}\n");
  auto back = DecodeRuleListMeta(text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  // The comparison is the defaulted operator==, so a field later added to the struct but not to
  // the encoder or decoder fails here once a test gives it a value other than its default.
  EXPECT_EQ(*back, fresh);

  // Gives each field a value other than its default, so that none is left out of the text. The
  // count of -1 must survive as a negative number, because it means "not counted" and differs from
  // an omitted 0.
  RuleListMeta full{.kind = "core binary",
                    .format = "binary",
                    .rules = -1,
                    .skipped = 2,
                    .updated_at = core::Instant(std::chrono::sys_seconds(1767225600s)),
                    .tried_at = core::Instant(std::chrono::sys_seconds(1767225700s)),
                    .error = "refused"};
  const std::string full_text = EncodeRuleListMeta(full);
  // Keys in their fixed order.
  EXPECT_LT(full_text.find("\"kind\""), full_text.find("\"format\""));
  EXPECT_LT(full_text.find("\"skipped\""), full_text.find("\"updated_at\""));
  EXPECT_LT(full_text.find("\"tried_at\""), full_text.find("\"error\""));
  back = DecodeRuleListMeta(full_text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, full);

  // In turn: no text, a cut-off object, a top level that is not an object, a string where a count
  // belongs and a time that does not parse. Empty text is an error and not a fresh record, so a
  // file cut to nothing cannot pass for a set that was never downloaded.
  for (const char* bad : {"", "{\"kind\":", "[]", "{\"rules\":\"x\"}", "{\"updated_at\":\"yesterday\"}"}) {
    EXPECT_FALSE(DecodeRuleListMeta(bad).has_value()) << bad;
  }
}

TEST(WriteFileSynced, ReplacesWholeOrNotAtAll) {
  TempHome home;
  const fs::path p = home.path / "data.json";
  // An old file must exist first, so that the next call has to replace it and not merely create
  // it.
  WriteFile(p, "old");
  ASSERT_TRUE(WriteFileSynced(p, "new contents"));
  EXPECT_EQ(Slurp(p), "new contents");
  // The mode belongs to the new file that was renamed into place, whatever mode the old file had.
  EXPECT_EQ(Mode(p), 0600u);
  // A folder that does not exist: a failure, nothing left behind.
  EXPECT_FALSE(WriteFileSynced(home.path / "missing" / "x.json", "data"));
  // A path that is a folder: the rename fails, the temporary file goes.
  fs::create_directories(home.path / "dir");
  // The write itself can succeed here, since the parent folder exists; it is the rename onto a
  // folder that fails. This reaches the clean-up after a complete temporary file.
  EXPECT_FALSE(WriteFileSynced(home.path / "dir", "data"));
  // Only data.json may be counted. The temporary file is made beside its target, so one left by
  // the failed rename would lie in this same folder and raise the count to 2; "dir" itself is no
  // regular file.
  int files = 0;
  for (const auto& e : fs::directory_iterator(home.path)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1);
}

// A binary rule set of the engine for these domain suffixes.
std::string BinarySet(std::vector<std::string> suffixes) {
  ruleset::Set set{ruleset::SetRule{.domain_suffix = std::move(suffixes)}};
  auto bytes = core::inproc::CompileRuleSet(std::move(set));
  // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void. On
  // failure the caller gets an empty string and the test is already marked as failed.
  EXPECT_TRUE(bytes.has_value());
  return bytes ? *bytes : std::string();
}

// One rule with two prefixes. Rules are counted and not their entries, which is why the table in
// AddEachKindStoresAndRoutes expects 1.
constexpr const char* kASNList = R"({"version":2,"rules":[{"ip_cidr":["1.1.1.0/24","2606:4700::/32"]}]})";

// One nginx serves the whole suite, while each test has its own home folder, fake engine and
// clock. Tests change what is served with Put and Drop and move time by setting now_, so nothing
// has to wait for a real interval to pass.
class RuleSetsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without the two programs env_ stays null, and SetUp turns that into a skip of each test
    // instead of a failure.
    if (!prototest::HasProgram("nginx") || !prototest::HasProgram("openssl")) return;
    env_ = new Env();
  }
  static void TearDownTestSuite() {
    delete env_;
    // The pointer is reset so that a repeated run of the suite, or one that now lacks a program,
    // does not see the deleted object.
    env_ = nullptr;
  }
  void SetUp() override {
    if (env_ == nullptr) GTEST_SKIP() << "nginx or openssl missing";
    // A fatal failure in SetUp keeps the test body from running, so no test goes on against a
    // server that did not come up. The server's log becomes the message.
    ASSERT_TRUE(env_->ok) << env_->log;
    // The served files are written again before each test, since some tests drop or replace them.
    // This list holds two usable lines and one that the converter skips, hence the counts rules 2
    // and skipped 1 in the tests.
    Put("lists/ads.list", "DOMAIN-SUFFIX,ads.test\nDOMAIN,x.ads.test\nUSER-AGENT,nope*\n");
    Put("lists/clash.yaml", "payload:\n  - '+.clash.test'\n  - 'DOMAIN,c.test'\n");
    Put("lists/plain.txt", "plain.test\n.more.test\n");
    Put("lists/bin.srs", BinarySet({"bin.test"}));
    Put("asn/AS13335.json", kASNList);
    Put("geo/geosite-test.srs", BinarySet({"geo.test"}));
    Put("geo/geosite-text.srs", "plain.test\n");
  }

  // Member order matters on destruction: nginx is declared after dir and is therefore destroyed
  // first, before the folder that holds its configuration, certificate and served files.
  struct Env {
    prototest::TempDir dir;
    std::uint16_t http = prototest::FreeTcpPort();
    std::uint16_t https = prototest::FreeTcpPort();
    prototest::Cert cert;
    std::unique_ptr<prototest::Child> nginx;
    bool ok = false;
    std::string log;

    // The order is fixed by what nginx needs at its start: the certificate paths go into the
    // configuration text, and the www folder and the configuration must exist before the process
    // is launched.
    Env() {
      const std::string d = dir.path().string();
      cert = prototest::MakeCert(dir);
      fs::create_directories(dir.path() / "www");
      // Both servers share one root, so a path is reachable over http and https alike. Only the
      // https server redirects /down/ to plain http, which is the downgrade that AddRefusals
      // expects to be turned down.
      const std::string servers =
          "  server {\n    listen 127.0.0.1:" + std::to_string(http) + ";\n    root " + d + "/www;\n  }\n" +
          "  server {\n    listen 127.0.0.1:" + std::to_string(https) + " ssl;\n" +
          "    ssl_certificate " + cert.cert_path + ";\n    ssl_certificate_key " + cert.key_path + ";\n" +
          "    root " + d + "/www;\n" + "    location /down/ { return 302 http://127.0.0.1:" + std::to_string(http) +
          "/lists/ads.list; }\n  }\n";
      // With the master process off here and daemon mode off on the command line, nginx stays one
      // foreground process, the very one that Child started.
      const std::string conf = dir.Write("nginx.conf", prototest::NginxConf(d, servers, "master_process off;"));
      nginx = std::make_unique<prototest::Child>(
          std::vector<std::string>{"nginx", "-c", conf, "-p", d, "-g", "daemon off;"}, d + "/nginx.log");
      // Ready only when both ports accept connections. The log is copied right after, so it holds
      // the start-up messages and not those of later requests.
      ok = nginx->WaitTcp(http) && nginx->WaitTcp(https);
      log = nginx->Log();
    }
  };
  static Env* env_;

  static void Put(const std::string& path, const std::string& data) { WriteFile(env_->dir.path() / "www" / path, data); }
  // Dropping a file that is not there is no error: fs::remove just returns false.
  static void Drop(const std::string& path) { fs::remove(env_->dir.path() / "www" / path); }
  // The path is given without a leading slash, and a query string in it passes through unchanged.
  static std::string Http(std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(env_->http) + "/" + std::string(path);
  }
  static std::string Https(std::string_view path) {
    return "https://127.0.0.1:" + std::to_string(env_->https) + "/" + std::string(path);
  }

  // A service on the fake engine whose profile has `rules` (and `extra`
  // YAML), with the clock at `now_`.
  std::unique_ptr<Service> Make(const std::string& rules, const std::string& extra = "") {
    // `rules` is pasted as a YAML flow list and `extra` as whole top-level lines, so `extra` must
    // start at column one and end its own lines.
    WriteFile(home_.path / "profile.yaml",
              "mode: rule\nlisten: 127.0.0.1:" + std::to_string(prototest::FreeTcpPort()) +
                  "\ngroups:\n  - {name: Proxy, type: select, proxies: [DIRECT]}\nrules: " + rules + "\n" + extra);
    ServiceOptions o = FakeOptions(home_.path, engine_);
    HTTPClient c;
    proxycore::tls::ClientOptions tls;
    // The client needs the test server's certificate for the handshake to succeed. Without it the
    // https redirect case would fail on TLS and never reach the redirect.
    tls.certificate_path = env_->cert.cert_path;
    c.tls = core::TLSFor(tls);
    c.timeout = c.header_timeout = c.tls_timeout = 3s;
    o.http = c;
    // The bases replace the public download places. A target's URL is its base plus the file name:
    // AS13335 gives asn/AS13335.json and geosite-test gives geo/geosite-test.srs.
    o.asn_base_url = Http("asn/");
    o.geosite_base_url = Http("geo/");
    o.geoip_base_url = Http("geo/");
    // The clock reads now_ at each call, so assigning now_ moves the service's time at once. It
    // captures the fixture, which must outlive the service; the tests ensure this by keeping the
    // service in a local variable.
    o.clock = [this] { return now_; };
    auto s = Service::New(std::move(o));
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
    return s ? std::move(*s) : nullptr;
  }

  fs::path Base(std::string_view name) const { return home_.path / "rulesets" / RuleSetStem(name); }
  // The extension is appended with += because / would make it a file inside a folder named after
  // the stem.
  fs::path File(std::string_view name, std::string_view ext) const {
    fs::path p = Base(name);
    p += ext;
    return p;
  }

  // Belongs to one test. A second Make in the same test reuses this home and therefore finds the
  // rule sets that the first service stored.
  TempHome home_;
  std::shared_ptr<FakeEngine> engine_ = std::make_shared<FakeEngine>();
  core::Instant now_ = core::Instant(std::chrono::sys_seconds(1767225600s));
};
RuleSetsTest::Env* RuleSetsTest::env_ = nullptr;

TEST_F(RuleSetsTest, AddEachKindStoresAndRoutes) {
  struct Case {
    const char* path;
    const char* kind;
    std::int64_t rules;
    const char* code;
  } cases[] = {
      {"lists/ads.list", "surge", 2, "rulelist.added"},
      {"lists/clash.yaml", "clash", 2, "rulelist.added"},
      {"lists/plain.txt", "domains", 2, "rulelist.added"},
      {"lists/bin.srs", "core binary", -1, "rulelist.added_kind"},
      {"asn/AS13335.json", "core", 1, "rulelist.added"},
  };
  auto svc = Make("[\"SRC-IP-CIDR,192.168.1.9/32,DIRECT\", \"DOMAIN,lead.test,DIRECT\", \"GEOIP,CN,DIRECT\", "
                  "\"MATCH,Proxy\"]");
  ASSERT_TRUE(svc);
  for (const auto& c : cases) {
    auto change = svc->RulesSlice().AddRuleList(core::Context(), api::RuleListAdd{.url = Http(c.path), .via = "DIRECT"});
    ASSERT_TRUE(change.has_value()) << c.path << ": " << change.error().message;
    EXPECT_TRUE(change->applied) << c.path;
    EXPECT_EQ(change->summary_code, c.code) << c.path;
    const std::string name = fs::path(c.path).stem().string();
    const RuleListMeta m = svc->RulesSlice().RuleListMetaOf(name);
    EXPECT_EQ(m.kind, c.kind) << c.path;
    EXPECT_EQ(m.rules, c.rules) << c.path;
    EXPECT_EQ(m.updated_at, now_) << c.path;
    EXPECT_TRUE(m.error.empty()) << c.path;
    // The stored format decides the extension, so the file is looked up through the record and not
    // through the extension in the URL.
    const fs::path data = File(name, m.format == "binary" ? ".srs" : ".json");
    EXPECT_TRUE(fs::is_regular_file(data)) << c.path << " " << m.format;
    EXPECT_EQ(Mode(data), 0600u) << c.path;
    EXPECT_EQ(Mode(File(name, ".meta.json")), 0600u) << c.path;
    EXPECT_EQ(Mode(home_.path / "rulesets"), 0700u);
  }
  // Each RULE-SET line right after the leading zone (device rule, then
  // domain rules), the newest first, before the address rules.
  const auto rules = svc->CurrentProfile().rules;
  ASSERT_GE(rules.size(), 3u);
  EXPECT_EQ(rules[0], "SRC-IP-CIDR,192.168.1.9/32,DIRECT");
  EXPECT_EQ(rules[1], "DOMAIN,lead.test,DIRECT");
  EXPECT_EQ(rules[2], "RULE-SET,AS13335,DIRECT");
  // Five lists were added, each placed at index 2 ahead of the earlier ones. They fill 2 to 6, and
  // the first one added, ads, has been pushed to 6; the GEOIP rule follows at 7 and MATCH at 8.
  EXPECT_EQ(rules[6], "RULE-SET,ads,DIRECT");
  EXPECT_EQ(rules.back(), "MATCH,Proxy");
  // A second list from the same file gets " 2"; the default route is the main group.
  auto again = svc->RulesSlice().AddRuleList(core::Context(), api::RuleListAdd{.url = Http("lists/ads.list")});
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(again->summary, "rule list ads 2 (2 rules, surge) goes through Proxy");
  // The compiler is handed the stored files.
  ASSERT_TRUE(svc->Start(false, false).has_value());
  ASSERT_FALSE(engine_->configs.empty());
  const std::string ext = svc->RulesSlice().RuleListMetaOf("ads").format == "binary" ? ".srs" : ".json";
  // Looks for the full path of the stored file in the compiled document, which shows that the
  // engine reads the local copy.
  EXPECT_NE(engine_->configs.back().find(File("ads", ext).string()), std::string::npos);
}

TEST_F(RuleSetsTest, AddRefusals) {
  auto svc = Make("[\"MATCH,DIRECT\"]");
  ASSERT_TRUE(svc);
  ASSERT_TRUE(svc->RulesSlice().AddRuleList(core::Context(), {.name = "Ads", .url = Http("lists/ads.list")}).has_value());
  // Compared after the refusals and after the dry run: a request that does not go through must
  // leave the profile's revision alone.
  const std::string rev = svc->CurrentRevision();
  // Empty code and message mean "any failure": the code check is skipped, and searching for an
  // empty text succeeds. The interval "1d" is refused here, although Every quietly falls back to
  // 24h when a profile already contains it.
  struct Case {
    api::RuleListAdd req;
    const char* code;
    const char* message;  // a part of it
  } cases[] = {
      {{.url = "ftp://h.test/x"}, "bad_request", "\"ftp://h.test/x\" is not a web address"},
      {{.url = "https:///x"}, "bad_request", "is not a web address"},
      {{.url = Http("lists/ads.list"), .interval = "1d"}, "bad_request", "interval \"1d\""},
      {{.url = Http("lists/ads.list"), .interval = "0s"}, "bad_request", "interval \"0s\""},
      {{.name = "ADS", .url = Http("lists/ads.list")}, "conflict", "a rule list named \"ADS\" exists"},
      {{.name = "a/b", .url = Http("lists/ads.list")}, "bad_request", "name \"a/b\""},
      {{.url = Http("lists/missing.list?token=sekrit0123456789")}, "unavailable", "download: HTTP 404 Not Found"},
      {{.url = Https("down/x")}, "unavailable", "download: redirected from https to an address that is not https"},
      {{.url = Http("geo/none"), .via = "DIRECT"}, "unavailable", "download: HTTP 404"},
      {{.url = Http("lists/ads.list"), .via = "no such word"}, "", ""},
  };
  for (const auto& c : cases) {
    auto got = svc->RulesSlice().AddRuleList(core::Context(), c.req);
    ASSERT_FALSE(got.has_value()) << c.req.url;
    if (*c.code != 0) {
      EXPECT_EQ(got.error().code, c.code) << c.req.url;
    }
    EXPECT_NE(got.error().message.find(c.message), std::string::npos) << got.error().message;
    // The query string of a URL may carry a token, so it must not show up in an error text. One of
    // the cases has such a query.
    EXPECT_EQ(got.error().message.find("sekrit"), std::string::npos) << got.error().message;
    // Failed downloads share one reason code and are retryable, since the same request may succeed
    // later. The conflict has its own code.
    if (got.error().code == "unavailable") {
      EXPECT_EQ(got.error().reason_code, "rulelist.fetch");
      EXPECT_TRUE(got.error().retryable);
    }
    if (got.error().code == "conflict") {
      EXPECT_EQ(got.error().reason_code, "rulelist.exists");
    }
  }
  EXPECT_EQ(svc->CurrentRevision(), rev);
  // Not a list: "invalid" with the accepted kinds.
  Put("lists/html.txt", "<html><body>Sign in</body></html>\n");
  auto html = svc->RulesSlice().AddRuleList(core::Context(), {.url = Http("lists/html.txt")});
  ASSERT_FALSE(html.has_value());
  EXPECT_EQ(html.error().code, "invalid");
  EXPECT_NE(html.error().suggestion.find("Surge lists, Clash rule-providers"), std::string::npos);
  // A dry run downloads but writes nothing.
  auto dry = svc->RulesSlice().AddRuleList(core::Context(), {.name = "Dry", .url = Http("lists/plain.txt"), .dry_run = true});
  ASSERT_TRUE(dry.has_value()) << dry.error().message;
  EXPECT_FALSE(dry->applied);
  EXPECT_FALSE(fs::exists(File("Dry", ".meta.json")));
  EXPECT_EQ(svc->CurrentRevision(), rev);
}

TEST_F(RuleSetsTest, UpdateKeepsOldCopyAndRemoveDeletes) {
  auto svc = Make("[\"MATCH,DIRECT\"]");
  ASSERT_TRUE(svc);
  ASSERT_TRUE(svc->RulesSlice().AddRuleList(core::Context(), {.name = "Ads", .url = Http("lists/ads.list")}).has_value());
  ASSERT_TRUE(svc->RulesSlice().AddRuleList(core::Context(), {.name = "Plain", .url = Http("lists/plain.txt")}).has_value());
  const RuleListMeta first = svc->RulesSlice().RuleListMetaOf("Ads");
  const fs::path data = File("Ads", first.format == "binary" ? ".srs" : ".json");
  const std::string bytes = Slurp(data);
  // The write time tells a rewrite with equal bytes from no write at all, which comparing the
  // contents could not.
  const auto written = fs::last_write_time(data);

  // Unchanged: no rewrite, times renewed.
  now_.at += 1h;
  auto same = svc->RulesSlice().UpdateRuleLists(core::Context(), {"Ads"});
  ASSERT_TRUE(same.has_value()) << same.error().message;
  ASSERT_EQ(same->size(), 1u);
  EXPECT_FALSE((*same)[0].changed);
  EXPECT_EQ((*same)[0].kind, "surge");
  EXPECT_EQ((*same)[0].rules, 2);
  EXPECT_EQ((*same)[0].skipped, 1);
  EXPECT_EQ(fs::last_write_time(data), written);
  // The record is written even though the data is not. The renewed updated_at is what starts the
  // next interval.
  EXPECT_EQ(svc->RulesSlice().RuleListMetaOf("Ads").updated_at, now_);
  const core::Instant renewed = now_;

  // The server loses the list: the old copy and its record stay, the try is noted.
  Drop("lists/ads.list");
  now_.at += 1h;
  // An empty name list selects all lists. One failed download does not fail the call: its error
  // stands in its own result, and the other list is still updated.
  auto failed = svc->RulesSlice().UpdateRuleLists(core::Context(), {});
  ASSERT_TRUE(failed.has_value()) << failed.error().message;
  ASSERT_EQ(failed->size(), 2u);
  EXPECT_EQ((*failed)[0].name, "Ads");
  EXPECT_EQ((*failed)[0].error, "HTTP 404 Not Found");
  EXPECT_TRUE((*failed)[1].error.empty());
  // After a failure only error and tried_at move. Kind, format and rule count must go on
  // describing the copy that is still on disk, because format also decides which file is used.
  const RuleListMeta kept = svc->RulesSlice().RuleListMetaOf("Ads");
  EXPECT_EQ(kept.error, "HTTP 404 Not Found");
  EXPECT_EQ(kept.tried_at, now_);
  EXPECT_EQ(kept.updated_at, renewed);
  EXPECT_EQ(kept.kind, first.kind);
  EXPECT_EQ(kept.format, first.format);
  EXPECT_EQ(kept.rules, first.rules);
  EXPECT_EQ(Slurp(data), bytes);

  // A name that matches no list fails the whole call, unlike a download error.
  auto none = svc->RulesSlice().UpdateRuleLists(core::Context(), {"nope"});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code, "not_found");

  // Removal: a dry run keeps the files; the real one deletes them.
  auto dry = svc->RulesSlice().RemoveRuleLists({.names = {"Ads", "ghost"}, .dry_run = true});
  ASSERT_TRUE(dry.has_value()) << dry.error().message;
  EXPECT_TRUE(fs::exists(data));
  auto gone = svc->RulesSlice().RemoveRuleLists({.names = {"Ads", "ghost"}});
  ASSERT_TRUE(gone.has_value()) << gone.error().message;
  // The unknown "ghost" is passed over as long as another name matches, and the summary names only
  // what was removed. When no name matches, as further down, the call is an error.
  EXPECT_EQ(gone->summary, "rule lists removed: Ads");
  EXPECT_FALSE(fs::exists(data));
  EXPECT_FALSE(fs::exists(File("Ads", ".meta.json")));
  // The routing line has to go together with the list, or the profile would refer to a set that no
  // longer exists.
  for (const auto& line : svc->CurrentProfile().rules) EXPECT_EQ(line.find("RULE-SET,Ads,"), std::string::npos);
  EXPECT_TRUE(fs::exists(File("Plain", ".meta.json")));
  auto nothing = svc->RulesSlice().RemoveRuleLists({.names = {"ghost"}});
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error().code, "not_found");
}

TEST_F(RuleSetsTest, DueSetsFollowTheClock) {
  auto svc = Make("[\"IP-ASN,13335,DIRECT\", \"MATCH,DIRECT\"]",
                  "rule_sets:\n  - {name: Half, url: \"" + Http("lists/ads.list") +
                      "\", format: list, interval: 12h}\n  - {name: Daily, url: \"" + Http("lists/plain.txt") +
                      "\", format: list, interval: 1d}\n");
  ASSERT_TRUE(svc);
  const std::string asn = "__ostrel_ip_asn_13335";
  auto due = [&] { return svc->RulesSlice().DueRuleSets(); };
  // Without copies everything is due.
  EXPECT_EQ(due(), (std::vector<std::string>{"Half", "Daily", asn}));
  auto r = svc->RulesSlice().UpdateRuleSets(core::Context(), {});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->reload, "none");  // the engine is stopped
  EXPECT_TRUE(due().empty());
  const core::Instant t0 = now_;
  struct Step {
    std::chrono::nanoseconds after;  // since t0
    std::vector<std::string> want;
  } steps[] = {
      {12h - 1s, {}},
      {12h, {"Half"}},
      {24h, {"Half", "Daily", asn}},  // "1d" is no duration here: 24 h
  };
  for (const auto& s : steps) {
    now_ = t0;
    now_.at += s.after;
    EXPECT_EQ(due(), s.want) << std::chrono::duration_cast<std::chrono::seconds>(s.after).count();
  }
  // Failures hold a set back: 10 minutes with a copy, 1 minute without.
  Drop("lists/ads.list");
  now_ = t0;
  now_.at += 13h;
  // The lower-case "half" matches Half. The call succeeds although the download fails, since that
  // failure is reported in the set's result.
  ASSERT_TRUE(svc->RulesSlice().UpdateRuleSets(core::Context(), {.names = {"half"}}).has_value());
  const core::Instant failed_at = now_;
  // Half's copy dates from t0, so past 13h it is over its 12h interval throughout, and only the
  // failed try holds it back. The wait ends exactly 10 minutes after that try.
  for (auto [after, want_half] : std::vector<std::pair<std::chrono::nanoseconds, bool>>{
           {30s, false}, {2min, false}, {10min - 1s, false}, {10min, true}}) {
    now_ = failed_at;
    now_.at += after;
    const auto d = due();
    EXPECT_EQ(std::ranges::find(d, "Half") != d.end(), want_half) << after.count();
  }
  // A set that never had a copy is retried after a minute.
  svc = nullptr;
  // The same missing URL under a new name: the stem comes from the name, so Lost has no stored
  // copy even though the home folder is shared.
  auto fresh = Make("[\"MATCH,DIRECT\"]", "rule_sets:\n  - {name: Lost, url: \"" + Http("lists/ads.list") +
                                              "\", format: list}\n");
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(fresh->RulesSlice().UpdateRuleSets(core::Context(), {}).has_value());
  const core::Instant lost_at = now_;
  now_.at += 30s;
  EXPECT_TRUE(fresh->RulesSlice().DueRuleSets().empty());
  now_ = lost_at;
  now_.at += 2min;
  EXPECT_EQ(fresh->RulesSlice().DueRuleSets(), (std::vector<std::string>{"Lost"}));
}

TEST_F(RuleSetsTest, UpdateSelectsAndReloadsOnFirstCopy) {
  auto svc = Make("[\"IP-ASN,13335,DIRECT\", \"GEOSITE,test,DIRECT\", \"MATCH,DIRECT\"]");
  ASSERT_TRUE(svc);
  ASSERT_TRUE(svc->Start(false, false).has_value());
  // Later checks count restarts relative to this number, one compiled document for each engine
  // start.
  const std::size_t starts = engine_->configs.size();
  // The engine start recorded the geo set the configuration uses.
  auto targets = RuleSetsPeer::Targets(*svc);
  // The two targets have different origins: the ASN set follows from the rule in the profile, the
  // geo set from what the last engine start recorded.
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].name, "AS13335");
  EXPECT_EQ(targets[0].url, Http("asn/AS13335.json"));
  EXPECT_EQ(targets[1].key, "__ostrel_geo_geosite-test");
  EXPECT_EQ(targets[1].url, Http("geo/geosite-test.srs"));
  // Only the geo set waits: the IP-ASN rule is left out until its set arrives.
  auto state = RuleSetsPeer::DataState(*svc, true);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->pending, (api::List<std::string>{std::vector<std::string>{"geosite-test"}}));

  auto unknown = svc->RulesSlice().UpdateRuleSets(core::Context(), {.names = {"AS1"}});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message, "no rule set \"AS1\"");

  // A user's dry run names the waiting sets and downloads nothing.
  auto dry = svc->RulesSlice().UpdateRuleSets(core::Context(), {.names = {"as13335", "__ostrel_ip_asn_13335"}, .dry_run = true});
  ASSERT_TRUE(dry.has_value()) << dry.error().message;
  EXPECT_EQ(dry->reload, "would_reload");
  // Both names mean one set, once by display name in another case and once by its full key, so
  // there is a single result and a single download.
  EXPECT_EQ(dry->results.size(), 1u);
  EXPECT_EQ(dry->reload_for, (std::vector<std::string>{"AS13335"}));
  EXPECT_EQ(dry->reload_reason, ReloadReason({"AS13335"}));
  EXPECT_FALSE(fs::exists(File("__ostrel_ip_asn_13335", ".meta.json")));

  // The first copy restarts the engine; the same bytes again do not.
  auto first = svc->RulesSlice().UpdateRuleSets(core::Context(), {.names = {"as13335", "__ostrel_ip_asn_13335"}});
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_EQ(first->results.size(), 1u);
  EXPECT_TRUE(first->results[0].changed);
  EXPECT_GT(first->results[0].bytes, 0);
  EXPECT_EQ(first->reload, "reloaded");
  EXPECT_EQ(engine_->configs.size(), starts + 1);
  auto second = svc->RulesSlice().UpdateRuleSets(core::Context(), {.names = {"AS13335"}});
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_FALSE(second->results[0].changed);
  // A restart follows changed data and not the mere fact of a download, so a refresh with equal
  // bytes leaves the engine running.
  EXPECT_EQ(second->reload, "none");
  EXPECT_EQ(engine_->configs.size(), starts + 1);

  // A geo set whose data is a text list fails, naming the kind found.
  Put("geo/geosite-test.srs", "plain.test\n");
  auto text = svc->RulesSlice().UpdateRuleSets(core::Context(), {.names = {"geosite-test"}});
  ASSERT_TRUE(text.has_value()) << text.error().message;
  // Geo data must be a rule set for the engine; a text list is not converted here as it is for a
  // profile's list. The set stays pending, and the state below repeats this same error.
  EXPECT_NE(text->results[0].error.find("(found domains)"), std::string::npos) << text->results[0].error;
  state = RuleSetsPeer::DataState(*svc, true);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->pending, (api::List<std::string>{std::vector<std::string>{"geosite-test"}}));
  EXPECT_EQ(state->error, text->results[0].error);

  // The automatic update downloads the geo set once it is right.
  Put("geo/geosite-test.srs", BinarySet({"geo.test"}));
  now_.at += 2min;
  // The clock was moved by 2 minutes because the failed try holds back a set without a copy for 1
  // minute. Without that step this call would find nothing due.
  svc->RulesSlice().FetchDueRuleSets(core::Context());
  // Two restarts since the start: one for the first ASN copy and one for this geo set.
  EXPECT_EQ(engine_->configs.size(), starts + 2);
  EXPECT_NE(engine_->configs.back().find(File("__ostrel_geo_geosite-test", ".srs").string()), std::string::npos);
  EXPECT_FALSE(RuleSetsPeer::DataState(*svc, true).has_value());
  auto listed = svc->RulesSlice().RuleSets();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->rule_sets.size(), 2u);
  EXPECT_EQ(listed->rule_sets[1].loaded, "local");
  EXPECT_EQ(listed->rule_sets[1].interval, "72h");
  EXPECT_EQ(listed->rule_sets[0].interval, "24h");
  // The source shows only scheme, host and port, with the rest of the URL cut, so a path or query
  // is not displayed.
  EXPECT_EQ(listed->rule_sets[0].source, "http://127.0.0.1:" + std::to_string(env_->http) + "/\xE2\x80\xA6");
}

// An IP-ASN rule that only a temporary rule carries gets its per-AS set as
// a permanent one does, and loses it when the rule ends.
TEST_F(RuleSetsTest, TemporaryIPASNRuleGetsItsSet) {
  auto svc = Make("[\"MATCH,DIRECT\"]");
  ASSERT_TRUE(svc);
  ASSERT_TRUE(svc->Start(false, false).has_value());
  // Without an IP-ASN rule or a geo set there is nothing to download.
  EXPECT_TRUE(RuleSetsPeer::Targets(*svc).empty());
  auto added = svc->RulesSlice().AddRule({.rule = "IP-ASN,13335,DIRECT", .position = 0, .for_ = "1h"});
  ASSERT_TRUE(added.has_value()) << added.error().message;
  ASSERT_TRUE(added->temporary);
  auto targets = RuleSetsPeer::Targets(*svc);
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].name, "AS13335");
  EXPECT_EQ(targets[0].url, Http("asn/AS13335.json"));

  const std::size_t starts = engine_->configs.size();
  auto first = svc->RulesSlice().UpdateRuleSets(core::Context(), {.names = {"AS13335"}});
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_EQ(first->results.size(), 1u);
  EXPECT_TRUE(first->results[0].changed) << first->results[0].error;
  EXPECT_EQ(first->reload, "reloaded");
  ASSERT_EQ(engine_->configs.size(), starts + 1);
  // Searches for the path without its extension, so the check holds whether the set was stored as
  // .srs or as .json.
  EXPECT_NE(engine_->configs.back().find(Base("__ostrel_ip_asn_13335").string()), std::string::npos);

  now_.at += 2h;
  // The rule was given 1h and the clock now stands 2h later. The expiry step is called directly,
  // and the targets must then be empty again.
  svc->RulesSlice().ExpireTemp();
  EXPECT_TRUE(RuleSetsPeer::Targets(*svc).empty());
}

TEST_F(RuleSetsTest, GeoIndexOnlyGrows) {
  auto svc = Make("[\"MATCH,DIRECT\"]");
  ASSERT_TRUE(svc);
  const fs::path geo = home_.path / "rulesets" / "geo.json";
  RuleSetsPeer::NoteGeo(*svc, {{"geosite-b", "http://x/b"}, {"geoip-a", "http://x/a"}});
  // The entries are given as geosite-b, geoip-a but written sorted by key, so the same sets give
  // the same text whatever order they come in.
  EXPECT_EQ(Slurp(geo), "{\n  \"geoip-a\": \"http://x/a\",\n  \"geosite-b\": \"http://x/b\"\n}\n");
  EXPECT_EQ(Mode(geo), 0600u);
  const auto written = fs::last_write_time(geo);
  RuleSetsPeer::NoteGeo(*svc, {{"geoip-a", "http://x/a"}});  // nothing new: not written
  EXPECT_EQ(fs::last_write_time(geo), written);
  RuleSetsPeer::NoteGeo(*svc, {{"geoip-a", "http://y/a"}});  // a moved URL replaces, b stays
  EXPECT_EQ(svc->RulesSlice().GeoIndex(), (std::map<std::string, std::string>{{"geoip-a", "http://y/a"}, {"geosite-b", "http://x/b"}}));
  // Targets come from the last start's sets; with none, from the index.
  auto t = RuleSetsPeer::Targets(*svc);
  // The last call named only geoip-a, so it is the only target, although the index still holds
  // both sets.
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].name, "geoip-a");
  // An empty start leaves the index as the source of targets, and both recorded sets return.
  RuleSetsPeer::NoteGeo(*svc, {});
  EXPECT_EQ(RuleSetsPeer::Targets(*svc).size(), 2u);
}

// A process killed while it stores again and again leaves the old or the
// new data and a record that reads.
TEST_F(RuleSetsTest, KillDuringStoreLeavesWholeFiles) {
  auto svc = Make("[\"MATCH,DIRECT\"]");
  ASSERT_TRUE(svc);
  // 4 MiB each, so that a store takes long enough for a kill to land inside it. Each text is a
  // single repeated letter, so a mix of the two or a cut-off file equals neither.
  const std::string a(4 << 20, 'a'), b(4 << 20, 'b');
  // A complete copy must exist before the first fork, so that there is an old state to fall back
  // on however early the kill comes.
  ASSERT_TRUE(svc->RulesSlice().StoreRuleList("Big", {.format = "source", .data = a, .kind = "core", .rules = 1}).has_value());
  for (int round = 0; round < 5; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child never leaves this loop. If it returned, it would go on as a second test run and
    // destroy the fixture's home folder, which the parent still uses. The contents alternate
    // because a store of unchanged data would not rewrite the file.
    if (pid == 0) {
      for (int i = 0;; ++i) {
        (void)svc->RulesSlice().StoreRuleList("Big", {.format = "source", .data = i % 2 ? a : b, .kind = "core", .rules = i});
      }
    }
    // The delay grows from 40 to 108 ms over the five rounds, so the kills hit different points of
    // the store cycle.
    std::this_thread::sleep_for(std::chrono::milliseconds(40 + 17 * round));
    ::kill(pid, SIGKILL);
    // Waiting for the child ensures that it has ended before the files are read, and it leaves no
    // zombie process behind.
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::string now = Slurp(File("Big", ".json"));
    EXPECT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
    // Data and record are two files replaced one after the other, so a kill between them can pair
    // new data with an older record. The test therefore asks only that each is whole, and checks
    // the format, which is the same in each store.
    auto meta = DecodeRuleListMeta(Slurp(File("Big", ".meta.json")));
    EXPECT_TRUE(meta.has_value()) << "round " << round;
    if (meta) {
      EXPECT_EQ(meta->format, "source");
    }
  }
}

}  // namespace
}  // namespace ostrel::daemon::rules
