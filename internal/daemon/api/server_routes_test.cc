/*
 * Drives the route table over recorders instead of the real service. A case builds a request,
 * serves it through RouteMux into a Recorder, and then compares the status, the body and the list
 * of operation calls that were noted. That list shows which operation a route reached and with
 * what arguments, or that a refused request reached none. kPatterns fixes the registration order,
 * DiagnosticsOps adds working diagnostics, profile and icon operations, and the last test checks
 * LenientInt directly.
 */
#include "internal/daemon/api/server_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/daemon/api/server_routes_test.h"
#include "internal/strfmt/format.h"

namespace ostrel::daemon {
namespace {

using httpserve::Recorder;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// Every pattern, in registration order: the service's own rows, the rows
// not built yet, then each slice's.
const std::vector<std::string> kPatterns = {
    "GET /v1/status", "GET /v1/app", "POST /v1/core/start", "POST /v1/core/stop", "GET /v1/profile",
    "PUT /v1/profile", "POST /v1/profile/check", "GET /v1/profile/compiled", "POST /v1/app/show", "POST /v1/tun",
    "POST /v1/helper/install",
    // The records slice.
    "GET /v1/events", "GET /v1/notifications", "PATCH /v1/notifications", "GET /v1/logs",
    // The traffic slice.
    "GET /v1/traffic", "GET /v1/connections", "POST /v1/connections/close",
    // The nodes slice.
    "POST /v1/mode", "GET /v1/nodes", "GET /v1/nodes/share", "POST /v1/nodes/export", "POST /v1/nodes/import",
    "POST /v1/nodes/remove", "POST /v1/lines/from", "POST /v1/nodes/nickname", "POST /v1/nodes/via",
    "GET /v1/regions", "POST /v1/regions/locate",
    // The groups slice.
    "GET /v1/groups", "POST /v1/groups/set", "POST /v1/groups/probe", "POST /v1/groups/remove",
    "POST /v1/groups/select", "GET /v1/delays", "POST /v1/test",
    // The subscriptions slice.
    "GET /v1/subscriptions", "POST /v1/subscriptions/add", "POST /v1/subscriptions/set",
    "POST /v1/subscriptions/preview", "POST /v1/subscriptions/update", "POST /v1/subscriptions/remove",
    // The rules slice.
    "GET /v1/temporary", "POST /v1/temporary/extend", "POST /v1/temporary/remove", "GET /v1/sites",
    "POST /v1/sites/route", "POST /v1/rulelists", "POST /v1/rulelists/remove", "POST /v1/rulelists/update",
    "GET /v1/rulesets", "POST /v1/rulesets/update", "POST /v1/apps/route", "GET /v1/rules", "GET /v1/rules/types",
    "POST /v1/rules/check", "POST /v1/rules/update", "POST /v1/rules/add", "POST /v1/rules/move",
    "POST /v1/rules/remove", "POST /v1/route/explain",
    // The imports slice.
    "GET /v1/profile/detect", "POST /v1/profile/migrate", "POST /v1/profile/import-clash",
    "POST /v1/profile/import-surge",
    // The backups slice.
    "POST /v1/profile/checkpoint", "POST /v1/profile/backup", "GET /v1/profile/backups",
    "POST /v1/profile/restore/preview", "POST /v1/profile/restore", "GET /v1/backups/schedule",
    "PATCH /v1/backups/schedule", "POST /v1/backups/run", "GET /v1/backups/webdav", "PATCH /v1/backups/webdav",
    "GET /v1/backups/webdav/files", "POST /v1/backups/webdav/test", "POST /v1/backups/webdav/upload",
    // The checks slice.
    "GET /v1/unlock", "POST /v1/unlock/check", "POST /v1/unlock/cancel", "POST /v1/unlock/update",
    // The settings slice.
    "GET /v1/settings", "PATCH /v1/settings", "PUT /v1/settings", "POST /v1/dns/hosts/set",
    "POST /v1/dns/hosts/remove", "POST /v1/system-proxy",
    // The observe slice.
    "POST /v1/diagnose", "GET /v1/diagnostics", "GET /v1/diagnostics/profile", "POST /v1/check", "GET /v1/apps",
    "GET /v1/apps/icon", "GET /v1/requests",
    // The usage slice.
    "GET /v1/stats", "GET /v1/stats/series", "GET /v1/speed", "POST /v1/speed",
    // The modules slice.
    "GET /v1/modules", "POST /v1/modules/preview", "POST /v1/modules/apply", "POST /v1/modules/update",
    "POST /v1/modules/enable", "POST /v1/modules/disable", "POST /v1/modules/set", "POST /v1/modules/remove",
    "GET /v1/overrides", "POST /v1/overrides/set", "POST /v1/overrides/remove", "POST /v1/overrides/enable",
    "POST /v1/overrides/move", "POST /v1/overrides/import-cvr",
    // The network slice.
    "GET /v1/listeners", "POST /v1/listeners/set", "POST /v1/listeners/remove", "GET /v1/sub-rules",
    "POST /v1/sub-rules/set", "POST /v1/sub-rules/remove", "POST /v1/dns/query",
    "GET /v1/network", "POST /v1/network/policies", "GET /v1/net/audit", "POST /v1/gateway", "GET /v1/lan",
    "GET /v1/devices", "POST /v1/devices/route",
    // The update slice.
    "GET /v1/update", "POST /v1/update/download", "POST /v1/update/install", "POST /v1/update/cancel",
    "POST /v1/update/dismiss",
};

// The capability each not-built row names.
const std::map<std::string, std::vector<std::string>> kNotBuilt = {};

// The path goes in raw and the query without its question mark, so a test can send forms such as
// /v1//status that the mux has to normalise.
Request Req(std::string method, std::string path, std::string query = "", std::string body = "") {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.query = std::move(query);
  r.body = std::move(body);
  return r;
}

// A body that is not JSON fails the test through EXPECT_TRUE but does not stop it; the empty tree
// returned then lets the caller's remaining checks run without dereferencing an error.
tree::Tree Answer(const Recorder& w) {
  auto t = tree::ReadJSON(w.body());
  EXPECT_TRUE(t) << w.body();
  return t ? *t : tree::Tree();
}

// The vector comparison pins both the order and the number of rows, so a new route needs its
// pattern added to kPatterns at the same position. The set check is separate because the
// comparison alone would pass if a pattern stood twice in both the table and kPatterns.
TEST(RouteTableTest, EveryPatternOnceInOrder) {
  RecordingOps ops;
  std::vector<std::string> got;
  for (const auto& row : RouteTable(ops)) got.push_back(row.pattern);
  EXPECT_EQ(got, kPatterns);
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size()) << "a pattern is registered twice";
}

TEST(RouteTableTest, NotBuiltRowsAnswerTheEnvelope) {
  RecordingOps ops;
  auto mux = RouteMux(ops);
  std::set<std::string> seen;
  // A pattern listed in kNotBuilt is split at its first space into method and path and sent
  // through the mux. seen refuses a pattern named under two capabilities, and its size feeds the
  // sum below.
  for (const auto& [capability, patterns] : kNotBuilt) {
    for (const auto& pattern : patterns) {
      SCOPED_TRACE(pattern);
      EXPECT_TRUE(seen.insert(pattern).second);
      EXPECT_NE(std::find(kPatterns.begin(), kPatterns.end(), pattern), kPatterns.end());
      const auto space = pattern.find(' ');
      Recorder w;
      // A body a route would refuse is not read.
      mux->Serve(Req(pattern.substr(0, space), pattern.substr(space + 1), "", "[1,2"), w, core::Context());
      EXPECT_EQ(w.status(), 501);
      auto t = Answer(w);
      EXPECT_EQ(t["error"], "unsupported");
      EXPECT_EQ(t["message"], pattern + " is not available in this build yet");
      EXPECT_EQ(t["retryable"], false);
      EXPECT_EQ(t["reason_code"], "api.not_built");
      EXPECT_EQ(t["reason_args"]["capability"], capability);
      EXPECT_EQ(t["reason_args"]["route"], pattern);
    }
  }
  // A row that answers the envelope must not touch the service, so the recorder stays empty. The
  // sum below then has to account for the whole of kPatterns: with no entry in kNotBuilt, seen
  // counts 0 and the fixed numbers add up to 132, the length of the list. Adding a wired route
  // means raising one of those numbers.
  EXPECT_THAT(ops.Calls(), IsEmpty());
  // Every row is either wired or answers the envelope: 19 wired rows are
  // those the next test drives; 18 node and group rows and 25 subscription,
  // rule, site and app rows and 3 traffic and connection rows, the 4
  // import and migration rows, the 13 backup rows, the 4 service-check rows, the 7 observe
  // rows, the 4 usage and speed rows, the 14 module and override rows and the
  // 14 listener, sub-rule, DNS query, network policy, audit, router-mode
  // and LAN device rows are driven by their own tests on the real service
  // (the audit's query and the policy body by the next test too), and the 5
  // update rows by the next test too; so are the 2 enhanced-mode rows.
  EXPECT_EQ(seen.size() + 19 + 18 + 25 + 3 + 4 + 13 + 4 + 7 + 4 + 14 + 14 + 5 + 2, kPatterns.size());
}

// A row is one request with the status, the calls and a piece of the body it must yield. The calls
// must match exactly, so an empty list shows that the request was answered or refused without a
// recorded operation; a body of the wrong shape such as [1] gives 400 and no call.
TEST(RouteTableTest, WiredRows) {
  struct Case {
    std::string method, path, query, body;
    int status;
    std::vector<std::string> calls;
    std::string answer;  // a part of the answer's text
  };
  // The digits in a call are the request's flags: Start(11) is system proxy with dry run, and an
  // absent body gives Start(00). Of repeated query keys the first counts, so
  // secrets=true&secrets=false reveals. brief=TRUE and brief=1 leave the flag off. A limit of abc
  // falls back to 0, and one too long for 64 bits is clamped to the nearest end of the range.
  const Case cases[] = {
      {"GET", "/v1/status", "", "", 200, {"Status"}, R"("members":["a","b"])"},
      {"GET", "/v1/status", "brief=true", "", 200, {"Status"}, R"("members":[],"member_count":2)"},
      {"GET", "/v1/status", "brief=TRUE", "", 200, {"Status"}, R"("members":["a","b"])"},
      {"GET", "/v1/status", "brief=1", "", 200, {"Status"}, R"("scores":)"},
      {"HEAD", "/v1/status", "", "", 200, {"Status"}, ""},
      {"GET", "/v1/app", "", "", 200, {}, R"({"app":false,"restart":false})"},
      {"POST", "/v1/core/start", "", "", 200, {"Start(00)"}, R"("applied":true)"},
      {"POST", "/v1/core/start", "", R"({"system_proxy":true,"dry_run":true})", 200, {"Start(11)"}, ""},
      {"POST", "/v1/core/start", "", "[1]", 400, {}, "bad JSON: "},
      {"POST", "/v1/core/stop", "", "", 200, {"Stop"}, ""},
      {"POST", "/v1/core/stop", "", R"({"dry_run":true})", 200, {"StopPreview"}, R"("dry_run":true)"},
      {"GET", "/v1/profile", "", "", 200, {"GetProfile(0)"}, R"("yaml":"mode: rule\n")"},
      {"GET", "/v1/profile", "secrets=true&secrets=false", "", 200, {"GetProfile(1)"}, ""},
      {"GET", "/v1/profile", "secrets=1", "", 200, {"GetProfile(0)"}, ""},
      {"PUT", "/v1/profile", "", R"({"yaml":"y","revision":"r","dry_run":true,"secrets_hidden":true})", 200,
       {"PutProfile(y,r,1,1)"}, ""},
      {"POST", "/v1/profile/check", "", R"({"yaml":"y","revision":"r","dry_run":false})", 200, {"CheckProfile(y)"},
       ""},
      {"GET", "/v1/profile/compiled", "", "", 200, {"Compiled(0)"}, R"({"log":{"level":"info"}})"},
      {"GET", "/v1/profile/compiled", "secrets=true", "", 200, {"Compiled(1)"}, ""},
      {"GET", "/v1/events", "limit=2", "", 200, {"Events(2)"}, R"({"events":[]})"},
      {"GET", "/v1/events", "limit=abc", "", 200, {"Events(0)"}, ""},
      {"GET", "/v1/events", "limit=99999999999999999999", "", 200, {"Events(9223372036854775807)"}, ""},
      {"GET", "/v1/events", "limit=-99999999999999999999", "", 200, {"Events(-9223372036854775808)"}, ""},
      {"GET", "/v1/notifications", "since=7", "", 200, {"Notifications(7)"}, ""},
      {"GET", "/v1/notifications", "", "", 200, {"Notifications(0)"}, ""},
      {"PATCH", "/v1/notifications", "", R"({"settings":{"core":false},"dry_run":true})", 200,
       {"SetNotifications(core=0;,1)"}, R"("settings":{"core":false})"},
      {"POST", "/v1/app/show", "", R"({"args":["--x"]})", 501, {"ShowApp(--x;)"},
       R"x("message":"this Ostrel has no window (the CLI daemon)","suggestion":"open the Ostrel app instead")x"},
      {"GET", "/v1/settings", "", "", 200, {"Settings"}, ""},
      {"PATCH", "/v1/settings", "", R"({"allow_lan":true})", 200, {"PatchSettings(1)"}, ""},
      {"PATCH", "/v1/settings", "", "", 200, {"PatchSettings(-)"}, ""},
      {"PUT", "/v1/settings", "", R"({"listen":"127.0.0.1:7890"})", 200, {"SetSettings(127.0.0.1:7890)"}, ""},
      {"POST", "/v1/dns/hosts/set", "", R"({"name":"a.test","addresses":"1.2.3.4","dry_run":true})", 200,
       {"SetDNSHost(a.test,1)"}, ""},
      {"POST", "/v1/dns/hosts/remove", "", R"({"name":"a.test"})", 200, {"RemoveDNSHost(a.test,0)"}, ""},
      {"POST", "/v1/system-proxy", "", R"({"enabled":true})", 200, {"SetSystemProxy(10)"}, ""},
      {"GET", "/v1/logs", "", "", 200, {}, R"("logs":[])"},
      // The WebDAV transfers' lists are lists even when empty.
      {"POST", "/v1/backups/webdav/upload", "", R"({"dry_run":true})", 200, {"UploadWebDAV(1)"},
       R"({"dry_run":true,"file":"f","size":0,"encrypted":false,"removed":[]})"},
      {"GET", "/v1/backups/webdav/files", "", "", 200, {"WebDAVFiles"}, R"({"files":[]})"},
      {"POST", "/v1/backups/webdav/test", "", "not json", 400, {}, "bad JSON: "},
      {"GET", "/v1/profile/detect", "", "", 200, {"DetectProfiles"}, R"({"profiles":[]})"},
      {"POST", "/v1/profile/migrate", "", R"({"id":"source_1","dry_run":true,"override":["mode","dns.hosts"]})", 501,
       {"MigrateProfile(source_1,1,,2)"}, "not recorded"},
      {"POST", "/v1/profile/migrate", "", R"({"id":"source_1","preview_id":"p1"})", 501,
       {"MigrateProfile(source_1,0,p1,0)"}, ""},
      {"POST", "/v1/profile/migrate", "", "[1]", 400, {}, "bad JSON: "},
      // Any value of "force" forces; the bodies of download, install and
      // cancel are not read.
      {"GET", "/v1/update", "", "", 200, {"UpdateInfo(0)"}, R"({"current":"v0.3.29","newer":false,)"},
      {"GET", "/v1/update", "force=0", "", 200, {"UpdateInfo(1)"}, R"("published":"0001-01-01T00:00:00Z")"},
      {"POST", "/v1/update/cancel", "", "[1,2", 200, {"CancelUpdateDownload"}, R"("reminders":false)"},
      {"POST", "/v1/update/install", "", "[1,2", 501, {"InstallUpdate"}, "not recorded"},
      {"POST", "/v1/update/dismiss", "", R"({"version":"v0.4.0","dry_run":true})", 501,
       {"DismissUpdate(v0.4.0,1)"}, ""},
      {"POST", "/v1/update/dismiss", "", "[1]", 400, {}, "bad JSON: "},
      // The audit redacts unless "redact" is exactly "false"; other words fail.
      {"GET", "/v1/net/audit", "", "", 501, {"NetworkAudit(1)"}, ""},
      {"GET", "/v1/net/audit", "target=1.1.1.1&redact=false&target=::1", "", 501, {"NetworkAudit(0,1.1.1.1,::1)"}, ""},
      {"GET", "/v1/net/audit", "redact=yes", "", 400, {}, R"("message":"redact must be boolean")"},
      {"POST", "/v1/network/policies", "", R"({"policy":{"name":"Home","match":{}},"here":true,"dry_run":true})", 200,
       {"SetNetworkPolicy(Home,,1,1)"}, ""},
      {"POST", "/v1/network/policies", "", R"({"remove":"Home"})", 200, {"SetNetworkPolicy(,Home,0,0)"}, ""},
      // A dry-run key a route does not know is ignored and the request acts.
      {"POST", "/v1/system-proxy", "", R"({"enabled":false,"dry_run":false,"extra":1})", 200,
       {"SetSystemProxy(00)"}, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path + "?" + tc.query + " " + tc.body);
    // A fresh recorder per case keeps calls from adding up. The group gets two members and a score
    // so that the brief row has something to remove and the full rows something to show.
    RecordingOps ops;
    core::GroupState g;
    g.name = "auto";
    g.members = {"a", "b"};
    g.scores["a"] = {};
    ops.status.groups = {g};
    Recorder w;
    RouteMux(ops)->Serve(Req(tc.method, tc.path, tc.query, tc.body), w, core::Context());
    EXPECT_EQ(w.status(), tc.status) << w.body();
    EXPECT_EQ(ops.Calls(), tc.calls);
    // An empty answer is a substring of every body, so cases that leave it empty check only the
    // status and the calls.
    EXPECT_THAT(w.body(), HasSubstr(tc.answer));
    if (tc.query == "brief=true") {
      EXPECT_THAT(w.body(), testing::Not(HasSubstr("scores")));
      // The service's own record keeps its members.
      EXPECT_THAT(ops.status.groups[0].members, ElementsAre("a", "b"));
    }
  }
}

// Covers the answers that depend on the service's state. In the table above, the recorder's
// defaults give no server key and a 501 for the window; with both fields set, the whole body is
// compared, including the newline that ends it.
TEST(RouteTableTest, ServerFlagAndWindow) {
  RecordingOps ops;
  ops.server = true;
  ops.shown = true;
  auto mux = RouteMux(ops);
  Recorder app, show;
  mux->Serve(Req("GET", "/v1/app"), app, core::Context());
  EXPECT_EQ(app.body(), "{\"app\":false,\"restart\":false,\"server\":true}\n");
  mux->Serve(Req("POST", "/v1/app/show"), show, core::Context());
  EXPECT_EQ(show.body(), "{\"shown\":true}\n");
}

// An error returned by the operation must reach the client with its own code: the conflict turns
// into status 409, and the body carries no applied field, which a successful write would have had.
TEST(RouteTableTest, OperationErrorsPassThrough) {
  RecordingOps ops;
  ops.fail = api::NewError(api::kConflict, fmt::format("profile changed since revision {}", std::string("abc")),
                           "reload", true);
  Recorder w;
  RouteMux(ops)->Serve(Req("PUT", "/v1/profile", "", R"({"yaml":"y","revision":"abc"})"), w, core::Context());
  EXPECT_EQ(w.status(), 409);
  auto t = Answer(w);
  EXPECT_EQ(t["error"], "conflict");
  EXPECT_FALSE(t.contains("applied"));  // no partial value
}

// Covers what the mux decides when no row matches. A known path with another method is 404, not
// 405, and a trailing slash makes a different path. Doubled slashes and dot segments are
// redirected instead: /v1/x/../status drops x and ends at /v1/status.
TEST(RouteTableTest, Frame) {
  struct Case {
    std::string method, path;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"POST", "/v1/status", 404, "no endpoint POST /v1/status"},
      {"GET", "/v1/status/", 404, "no endpoint GET /v1/status/"},
      {"GET", "/v1/core/start", 404, "no endpoint GET /v1/core/start"},
      {"DELETE", "/v1/profile", 404, "no endpoint DELETE /v1/profile"},
      {"GET", "/v1/nope", 404, "no endpoint GET /v1/nope"},
      {"GET", "/v1//status", 301, ""},
      {"GET", "/v1/x/../status", 301, ""},
  };
  // One recorder serves all the cases, so the empty call list after the loop covers the redirects
  // and the 404s together.
  RecordingOps ops;
  auto mux = RouteMux(ops);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    Recorder w;
    mux->Serve(Req(tc.method, tc.path), w, core::Context());
    EXPECT_EQ(w.status(), tc.status);
    if (tc.status == 301) {
      EXPECT_EQ(w.GetHeader("Location"), "/v1/status");
    } else {
      auto t = Answer(w);
      EXPECT_EQ(t["error"], "not_found");
      EXPECT_EQ(t["message"], tc.message);
    }
  }
  EXPECT_THAT(ops.Calls(), IsEmpty());
}

// Sends three bodies to each route: dry_run true gets a 400 that names the route, a JSON array in
// place of an object also gets 400, and dry_run false passes both checks and ends in the 501. The
// extra url key in the first body shows that the refusal does not depend on dry_run standing
// alone.
TEST(RouteTableTest, DownloadsRefuseADryRun) {
  RecordingOps ops;
  auto mux = RouteMux(ops);
  for (std::string pattern :
       {"POST /v1/rulelists/update", "POST /v1/subscriptions/update", "POST /v1/update/download"}) {
    SCOPED_TRACE(pattern);
    const std::string path = pattern.substr(5);
    Recorder dry, bad, real;
    mux->Serve(Req("POST", path, "", R"({"dry_run":true,"url":"x"})"), dry, core::Context());
    EXPECT_EQ(dry.status(), 400);
    EXPECT_EQ(Answer(dry)["message"], pattern + " does not support a dry run");
    mux->Serve(Req("POST", path, "", "[true]"), bad, core::Context());
    EXPECT_EQ(bad.status(), 400);
    EXPECT_THAT(bad.body(), HasSubstr("bad JSON: "));
    mux->Serve(Req("POST", path, "", R"({"dry_run":false})"), real, core::Context());
    EXPECT_EQ(real.status(), 501);  // acts (here: the envelope until built, or the recorder's refusal)
  }
}

// The download rows over a recorder that has the report, the profile and
// an icon.
class DiagnosticsOps : public RecordingOps {
 public:
  // An empty code means success; a case that sets it makes Bundle fail after its call was noted.
  api::Error zip_fail;
  // The report's text and its time point name the same instant and must be changed together: the
  // body is checked against the text, the zip's file name against the time.
  api::Result<observe::DiagnosticsReport> Diagnostics() override {
    Note("Diagnostics");
    // 2026-01-02 03:04:05 UTC.
    return observe::DiagnosticsReport{tree::Tree{{"generated_at", "2026-01-02T03:04:05Z"}},
                                      std::chrono::system_clock::time_point(std::chrono::seconds(1767323045))};
  }
  // Notes the report it was given, which lets a case check that the zip is made from the report
  // Diagnostics returned.
  api::Result<std::string> Bundle(const observe::DiagnosticsReport& r) override {
    Note("DiagnosticsZip(" + tree::WriteJSON(r.report) + ")");
    if (!zip_fail.code.empty()) return std::unexpected(zip_fail);
    return std::string("PK\x03\x04zip", 7);
  }
  api::Result<api::CPUReport> Profile(const core::Context&, std::int64_t seconds) override {
    Note("Profile(" + std::to_string(seconds) + ")");
    // The route lets 61 through, so the upper limit is enforced at this level. Zero is what the
    // route passes when seconds is absent, and it is reported as 10; a literal seconds=0 is
    // refused by the route and does not get here.
    if (seconds > 60) {
      return std::unexpected(api::NewError(api::kBadRequest, "bad seconds " + std::to_string(seconds),
                                           "use 1 to 60 seconds"));
    }
    return api::CPUReport{.seconds = seconds == 0 ? 10 : seconds};
  }
  api::Result<std::string> AppIcon(std::string_view path) override {
    Note("AppIcon(" + std::string(path) + ")");
    // Only this path has an icon, so the query path=%2Fusr%2Fbin%2Fapp succeeds only when it is
    // decoded before the call. An absent path arrives as the empty string and gets the 404.
    if (path != "/usr/bin/app") {
      return std::unexpected(api::NewError(api::kNotFound, "no recent app at \"" + std::string(path) + "\"",
                                           "list apps first: ostrel app list"));
    }
    return std::string("\x89PNG", 4);
  }
};

TEST(RouteTableTest, DiagnosticsRows) {
  // The file name is in UTC whatever the local time zone.
  const char* tz = std::getenv("TZ");
  // Copied before setenv, which may overwrite the string getenv pointed to. Tokyo is nine hours
  // ahead of UTC, so a name built from local time would end in 120405 rather than 030405.
  const std::string old_tz = tz ? tz : "";
  ::setenv("TZ", "Asia/Tokyo", 1);
  ::tzset();
  struct Case {
    std::string path, query;
    bool zip_fails;
    int status;
    std::vector<std::string> calls;
    std::string type, answer;  // the Content-Type, a part of the body
  };
  // Used twice: as the expected body of the JSON form, and inside the expected DiagnosticsZip
  // call, whose argument is the same report written as JSON.
  const std::string kReport = R"({"generated_at":"2026-01-02T03:04:05Z"})";
  // The calls column tells who refused a request. Formats are matched exactly and the first one
  // given counts, so format=zip&format=json makes a zip, while ZIP fails after Diagnostics ran.
  // For seconds, the values 0, -5, abc and 1.5 are refused with no call and quoted as text,
  // whereas 61 reaches Profile and is refused there without quotes.
  const Case cases[] = {
      {"/v1/diagnostics", "", false, 200, {"Diagnostics"}, "application/json", kReport},
      {"/v1/diagnostics", "format=json", false, 200, {"Diagnostics"}, "application/json", kReport},
      {"/v1/diagnostics", "format=zip&format=json", false, 200, {"Diagnostics", "DiagnosticsZip(" + kReport + ")"},
       "application/zip", "PK"},
      // The report is built before the format is read.
      {"/v1/diagnostics", "format=ZIP", false, 400, {"Diagnostics"}, "application/json",
       R"("message":"unknown format \"ZIP\"","suggestion":"format is json or zip")"},
      {"/v1/diagnostics", "format=pdf", false, 400, {"Diagnostics"}, "application/json", "unknown format"},
      {"/v1/diagnostics", "format=zip", true, 500, {"Diagnostics", "DiagnosticsZip(" + kReport + ")"},
       "application/json", R"("error":"internal","message":"deflate: no memory")"},
      {"/v1/diagnostics/profile", "", false, 200, {"Profile(0)"}, "application/json", R"({"seconds":10,)"},
      {"/v1/diagnostics/profile", "seconds=5", false, 200, {"Profile(5)"}, "application/json", R"({"seconds":5,)"},
      {"/v1/diagnostics/profile", "seconds=61", false, 400, {"Profile(61)"}, "application/json",
       R"("message":"bad seconds 61")"},
      {"/v1/diagnostics/profile", "seconds=0", false, 400, {}, "application/json",
       R"("message":"bad seconds \"0\"","suggestion":"use 1 to 60 seconds")"},
      {"/v1/diagnostics/profile", "seconds=-5", false, 400, {}, "application/json", R"(bad seconds \"-5\")"},
      {"/v1/diagnostics/profile", "seconds=abc", false, 400, {}, "application/json", R"(bad seconds \"abc\")"},
      {"/v1/diagnostics/profile", "seconds=1.5", false, 400, {}, "application/json", R"(bad seconds \"1.5\")"},
      {"/v1/apps/icon", "path=%2Fusr%2Fbin%2Fapp", false, 200, {"AppIcon(/usr/bin/app)"}, "image/png", "PNG"},
      {"/v1/apps/icon", "", false, 404, {"AppIcon()"}, "application/json", R"("message":"no recent app at \"\"")"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path + "?" + tc.query);
    DiagnosticsOps ops;
    if (tc.zip_fails) ops.zip_fail = api::NewError(api::kInternal, "deflate: no memory");
    Recorder w;
    RouteMux(ops)->Serve(Req("GET", tc.path, tc.query), w, core::Context());
    EXPECT_EQ(w.status(), tc.status) << w.body();
    EXPECT_EQ(ops.Calls(), tc.calls);
    EXPECT_EQ(w.GetHeader("Content-Type"), tc.type);
    EXPECT_THAT(w.body(), HasSubstr(tc.answer));
    // The zip is marked as not to be stored and is offered as a download named after the report's
    // own time: 2026-01-02 03:04:05 becomes 20260102-030405. The body is compared in full, as the
    // check above only looked for its first two letters.
    if (tc.type == "application/zip") {
      EXPECT_EQ(w.GetHeader("Cache-Control"), "no-store");
      EXPECT_EQ(w.GetHeader("Content-Disposition"),
                "attachment; filename=\"ostrel-diagnostics-20260102-030405.zip\"");
      EXPECT_EQ(w.body(), std::string("PK\x03\x04zip", 7));
    }
    // Unlike the zip, an icon may be kept by the client for 86400 seconds, one day, but not by
    // shared caches.
    if (tc.type == "image/png") {
      EXPECT_EQ(w.GetHeader("Cache-Control"), "private, max-age=86400");
    }
  }
  // The time zone is process-wide state, so it is put back for the tests that follow. tz is only
  // tested for null here; the value comes from the copy. A variable that was unset is removed
  // again, because an empty TZ is not the same as none. The checks above are EXPECTs, so a failed
  // one still gets here.
  if (tz) {
    ::setenv("TZ", old_tz.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// The parse is all or nothing on syntax and clamps on size. 12x and 1.5 give 0 rather than 12 or
// 1, and a leading space is not skipped. A number too long for 64 bits becomes the limit on its
// side of zero, but 99999999999999999999x is 0: the trailing letter outweighs the overflow.
TEST(LenientIntTest, Values) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const std::pair<std::string, std::int64_t> cases[] = {
      {"", 0},          {"12", 12}, {"+12", 12},  {"-3", -3},
      {"abc", 0},       {"12x", 0}, {" 1", 0},    {"9223372036854775807", kMax},
      {"99999999999999999999", kMax},           {"-99999999999999999999", kMin},
      {"99999999999999999999x", 0},             {"1.5", 0},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(LenientInt(in), want) << in;
}

}  // namespace
}  // namespace ostrel::daemon
