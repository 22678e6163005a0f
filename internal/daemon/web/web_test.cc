// The web UI server's rules, request by request, over a fake route table
// and an injected clock.

#include "internal/daemon/web/web.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/proxycore/instance/testenv_test.h"
#include "internal/safefile/safefile.h"
#include "internal/tree/tree.h"
#include "internal/webui/webui.h"

namespace ostrel::daemon::web {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Time = std::chrono::system_clock::time_point;

// At 13 bytes this falls inside the accepted 8 to 72, and it holds no quote or backslash, since
// Login() pastes it into JSON as it is.
const std::string kPassword = "correct horse";

// A finished response, copied out of the recorder so that it outlives the request. The accessors
// turn anything absent into an empty string or false, so tests compare without checking first.
struct Answer {
  int status = 0;
  std::string body;
  httpserve::Headers headers;
  std::string Header(std::string_view name) const { return std::string(httpserve::FindHeader(headers, name)); }
  // A body that does not parse gives a default tree, which the is_object() checks in Str() and
  // Bool() then turn into their empty answers.
  tree::Tree JSON() const {
    auto t = tree::ReadJSON(body);
    return t ? *t : tree::Tree();
  }
  std::string Str(const std::string& key) const {
    auto t = JSON();
    return t.is_object() && t.contains(key) && t[key].is_string() ? t[key].get<std::string>() : "";
  }
  // False stands for a missing key, a value of another type and a real false alike. Where the
  // difference matters, the tests compare the whole body.
  bool Bool(const std::string& key) const {
    auto t = JSON();
    return t.is_object() && t.contains(key) && t[key].is_boolean() && t[key].get<bool>();
  }
  // The session id of the Set-Cookie header.
  std::string CookieID() const {
    // For "ostrel_session=ab12; Path=/" the '=' is at 14 and the ';' at 19, so substr(15, 4) gives
    // "ab12". Without the header there is no '=' and the result is empty.
    std::string c = Header("Set-Cookie");
    auto eq = c.find('='), semi = c.find(';');
    return eq == std::string::npos ? "" : c.substr(eq + 1, semi - eq - 1);
  }
};

// Each test gets a fresh server over its own temporary home folder. Time moves only when a test
// adds to now_, and the password reaches the server through a file in that folder.
class WebTest : public ::testing::Test {
 protected:
  WebTest() : home_(proxycore::testenv::TempDir()) {
    Reset(false);
  }
  // This body runs before the members are destroyed, so the server still exists while its folder
  // is removed.
  ~WebTest() override { fs::remove_all(home_); }

  // Replaces the server but keeps home_, now_ and api_paths_: a password set before the call still
  // works after it.
  void Reset(bool server_flag, bool secure = false) {
    WebServerOptions o;
    o.home = home_.string();
    o.server = server_flag;
    o.secure_cookie = secure;
    // Records the path before it answers, so a request refused ahead of the API leaves api_paths_
    // unchanged.
    o.api = [this](const httpserve::Request& r, httpserve::ResponseWriter& w, const core::Context&) {
      api_paths_.push_back(r.path);
      w.SetHeader("Content-Type", "application/json");
      w.Write("{\"api\":true}\n");
    };
    o.ui = webui::HandlerFor(
        {{"index.html", "<title>Ostrel</title>"}, {"assets/app.js", "js"}, {"favicon.ico", "icon"}});
    // Reads the member at each call, so advancing now_ takes effect on the running server.
    o.now = [this] { return now_; };
    o.hosts = {"router"};
    web_ = std::make_unique<WebServer>(o);
  }

  // The defaults make a plain GET of "/", and a test names just the fields that differ. Designated
  // initializers must follow the order of declaration here.
  struct Req {
    std::string method = "GET";
    std::string target = "/";
    std::string body;
    httpserve::Headers headers;
    std::string remote = "192.0.2.7:50000";
  };
  // Calls the handler directly, with no socket. The target is split at its first '?':
  // "/?session=header" becomes the path "/" and the query "session=header", and without a '?' the
  // whole target is the path.
  Answer Do(Req q) {
    httpserve::Request r;
    r.method = q.method;
    r.target = q.target;
    auto qm = q.target.find('?');
    r.path = q.target.substr(0, qm);
    if (qm != std::string::npos) r.query = q.target.substr(qm + 1);
    r.body = q.body;
    r.headers = q.headers;
    // The cross-site cases compare their Origin with this host and port, so changing it changes
    // which of them match.
    r.headers.emplace_back("Host", "router.lan:8080");
    r.remote = q.remote;
    httpserve::Recorder w;
    web_->ServeHTTP(r, w, core::Context());
    return Answer{w.status(), w.body(), w.headers()};
  }
  // The remote address is what the wrong-password throttle counts by, so tests pass another one to
  // act as another client.
  Answer Login(std::string_view password, std::string remote = "192.0.2.7:50000") {
    return Do({.method = "POST", .target = "/v1/web/login", .body = "{\"password\":\"" + std::string(password) + "\"}",
               .remote = remote});
  }
  // The unrelated cookie in front makes each use also check that the session cookie is found when
  // it is not the first.
  Answer WithCookie(std::string target, const std::string& id) {
    return Do({.target = std::move(target), .headers = {{"Cookie", "theme=x; ostrel_session=" + id}}});
  }
  // ASSERT_TRUE leaves only this helper when it fails; the calling test carries on with the
  // failure recorded.
  void SetPassword(std::string_view pw) { ASSERT_TRUE(SetWebPassword(home_.string(), pw)); }

  fs::path home_;
  // A fixed start 18250 days after the epoch, in December 2019, so no result depends on the real
  // time.
  Time now_ = Time() + std::chrono::hours(24 * 365 * 50);
  std::vector<std::string> api_paths_;
  // Declared last and so destroyed first, while now_ and api_paths_, which its callbacks use
  // through `this`, still exist.
  std::unique_ptr<WebServer> web_;
};

TEST_F(WebTest, PasswordLengthsAndFile) {
  struct Case {
    std::string password;
    bool ok;
  };
  // Both sides of each bound: 7 and 73 bytes are refused, 8 and 72 accepted.
  const Case cases[] = {
      {std::string(7, 'a'), false},
      {std::string(73, 'a'), false},
      {"\xe5\xaf\x86\xe7\xa0\x81\xe5\xaf\x86\xe7\xa0\x81\xe5\xaf\x86\xe7\xa0\x81\xe5\xaf\x86\xe7\xa0\x81", true},  // 8 characters, 24 bytes
      {std::string(8, 'a'), true},
      {std::string(72, 'a'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password.size());
    auto r = SetWebPassword(home_.string(), c.password);
    // This has to stop the test on a mismatch, because the lines below read error() on the
    // strength of it.
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().code, "bad_request");
      EXPECT_EQ(r.error().message, "the password must be 8 to 72 bytes long");
      EXPECT_EQ(r.error().suggestion, "use 8 to 72 characters");
      EXPECT_FALSE(r.error().retryable);
      continue;
    }
    const fs::path file = home_ / "web-password";
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The file holds the password's hash, so only its owner may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = *safefile::ReadFile(file);
    // The bcrypt prefix with cost 10, which means 2^10 = 1024 rounds. Bcrypt takes in at most 72
    // bytes, which agrees with the upper length limit.
    EXPECT_TRUE(text.starts_with("$2b$10$")) << text;
    EXPECT_EQ(text.back(), '\n');
    // The reader strips the line end that the file carries, so the hash can be used as returned.
    EXPECT_EQ(ReadWebPassword(home_.string()), text.substr(0, text.size() - 1));
    EXPECT_FALSE(fs::exists(home_ / "web-password.tmp"));
  }
  // Clearing, twice: the second time there is nothing to remove.
  EXPECT_TRUE(SetWebPassword(home_.string(), ""));
  EXPECT_FALSE(ReadWebPassword(home_.string()));
  EXPECT_TRUE(SetWebPassword(home_.string(), ""));
  // An empty file means no password.
  ASSERT_TRUE(safefile::WriteFile(home_ / "web-password", "\n"));
  EXPECT_FALSE(ReadWebPassword(home_.string()));
}

TEST_F(WebTest, FailedRenameLeavesNoTemporaryFile) {
  fs::create_directories(home_ / "web-password" / "busy");  // a folder cannot be replaced by a file
  auto r = SetWebPassword(home_.string(), kPassword);
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(home_ / "web-password.tmp"));
  // The failed call must also leave what stood in its way untouched.
  EXPECT_TRUE(fs::is_directory(home_ / "web-password"));
}

TEST_F(WebTest, SecurityHeadersOnEveryAnswer) {
  // The rows take different ways through the server: pages, a file, the API without a session, a
  // wrong method, a cross-site refusal and a body that is not JSON. Only the headers matter here,
  // so the status is not checked.
  const Req reqs[] = {
      {.target = "/login"},
      {.target = "/"},
      {.target = "/assets/app.js"},
      {.target = "/v1/status"},
      {.target = "/v1/web/state"},
      {.target = "/v1/web/login"},
      {.method = "POST", .target = "/v1/web/logout"},
      {.method = "POST", .target = "/v1/status", .headers = {{"Origin", "https://evil.example"}}},
      {.method = "POST", .target = "/v1/web/login", .body = "{"},
  };
  for (const Req& q : reqs) {
    SCOPED_TRACE(q.method + " " + q.target);
    Answer a = Do(q);
    EXPECT_EQ(a.Header("X-Frame-Options"), "DENY");
    EXPECT_EQ(a.Header("Content-Security-Policy"), "frame-ancestors 'none'");
    EXPECT_EQ(a.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(a.Header("Referrer-Policy"), "no-referrer");
  }
}

TEST_F(WebTest, CrossSiteRefusals) {
  struct Case {
    std::string method;
    httpserve::Headers headers;
    bool refused;
  };
  // GET and HEAD pass whatever the headers say. For other methods an Origin must match the Host in
  // name, letter case and port, while the scheme is not compared, so the https row passes.
  // Sec-Fetch-Site "cross-site" refuses even when the Origin matches, and a request with neither
  // header passes.
  const Case cases[] = {
      {"POST", {{"Origin", "http://evil.example"}}, true},
      {"POST", {{"Origin", "http://router.lan"}}, true},  // the port is part of the origin
      {"POST", {{"Origin", "http://ROUTER.lan:8080"}}, true},
      {"POST", {{"Origin", "http://[::1"}}, true},
      {"POST", {{"Origin", "null"}}, true},
      {"POST", {{"Origin", ""}}, false},  // an empty one counts as none
      {"PUT", {{"Sec-Fetch-Site", "cross-site"}}, true},
      {"POST", {{"Origin", "http://router.lan:8080"}, {"Sec-Fetch-Site", "cross-site"}}, true},
      {"POST", {}, false},
      {"POST", {{"Origin", "http://router.lan:8080"}, {"Sec-Fetch-Site", "same-origin"}}, false},
      {"POST", {{"Origin", "https://router.lan:8080"}}, false},
      {"GET", {{"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}}, false},
      {"HEAD", {{"Origin", "http://evil.example"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + (c.headers.empty() ? "" : c.headers[0].second));
    // No password is set, so a row that passes the check still does not sign in. That is why the
    // accepted branch looks at the message and not at the status.
    Answer a = Do({.method = c.method, .target = "/v1/web/login", .body = "{}", .headers = c.headers});
    if (c.refused) {
      EXPECT_EQ(a.status, 401);
      EXPECT_EQ(a.Str("error"), "unauthorized");
      EXPECT_EQ(a.Str("message"), "cross-site request refused");
    } else {
      EXPECT_NE(a.Str("message"), "cross-site request refused");
    }
  }
  // A GET of the sign-in route is not a sign-in.
  Answer get = Do({.target = "/v1/web/login"});
  EXPECT_EQ(get.status, 400);
  EXPECT_EQ(get.Str("message"), "use POST");
}

// The steps build on each other: no password, a wrong one, a right one, use of the session,
// sign-out, then a second server over the same folder.
TEST_F(WebTest, SignInSessionAndSignOut) {
  // Without a password the page still works and says so.
  EXPECT_EQ(Do({.target = "/login"}).Header("Cache-Control"), "no-store");
  EXPECT_EQ(Do({.target = "/login"}).Header("Content-Type"), "text/html; charset=utf-8");
  Answer none = Login("anything at all");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.Str("message"), "no password is set");
  EXPECT_EQ(none.Str("reason_code"), "web.no_password");
  EXPECT_EQ(none.Str("suggestion"), "on the router's console run: ostrel web password");
  EXPECT_EQ(Do({.target = "/v1/web/state"}).body, "{\"password_set\":false,\"signed_in\":false}\n");

  SetPassword(kPassword);
  Answer wrong = Login("wrong horse");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.Str("message"), "wrong password");
  EXPECT_EQ(wrong.Str("reason_code"), "web.wrong_password");
  EXPECT_EQ(wrong.Header("Set-Cookie"), "");

  Answer ok = Login(kPassword);
  ASSERT_EQ(ok.status, 200) << ok.body;
  // The id only in the HttpOnly cookie, where no script reads it.
  const std::string id = ok.CookieID();
  // 64 hexadecimal digits are 32 bytes, or 256 bits.
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(ok.body, "{\"password_set\":true,\"signed_in\":true}\n");
  // 604800 s is 7 x 24 x 3600, the same seven days after which the server ends a session.
  EXPECT_EQ(ok.Header("Set-Cookie"), "ostrel_session=" + id + "; Path=/; Max-Age=604800; HttpOnly; SameSite=Strict");

  EXPECT_EQ(WithCookie("/v1/web/state", id).body, "{\"password_set\":true,\"signed_in\":true}\n");
  EXPECT_EQ(WithCookie("/v1/app", id).body, "{\"app\":false,\"restart\":false,\"web\":true}\n");
  EXPECT_EQ(WithCookie("/v1/status", id).body, "{\"api\":true}\n");
  // Of all the requests so far only /v1/status reached the API handler; /v1/app and the /v1/web
  // routes are answered by the server itself.
  EXPECT_EQ(api_paths_, std::vector<std::string>{"/v1/status"});
  EXPECT_EQ(WithCookie("/", id).body, "<title>Ostrel</title>");
  // The header works as well as the cookie.
  EXPECT_TRUE(Do({.target = "/v1/web/state", .headers = {{"X-Ostrel-Session", id}}}).Bool("signed_in"));
  // The cookie wins over a different header, whichever of the two is valid.
  EXPECT_TRUE(Do({.target = "/v1/web/state", .headers = {{"Cookie", "ostrel_session=" + id}, {"X-Ostrel-Session", "x"}}})
                  .Bool("signed_in"));
  EXPECT_FALSE(Do({.target = "/v1/web/state", .headers = {{"Cookie", "ostrel_session=x"}, {"X-Ostrel-Session", id}}})
                   .Bool("signed_in"));
  // A prefix or an extended id is no session.
  EXPECT_FALSE(WithCookie("/v1/web/state", id.substr(0, 63)).Bool("signed_in"));
  EXPECT_FALSE(WithCookie("/v1/web/state", id + "0").Bool("signed_in"));

  Answer out = Do({.method = "POST", .target = "/v1/web/logout", .headers = {{"Cookie", "ostrel_session=" + id}}});
  EXPECT_EQ(out.body, "{\"signed_in\":false}\n");
  // Max-Age=0 makes the browser drop the cookie, and name and path must equal those of the sign-in
  // for it to hit the same one.
  EXPECT_EQ(out.Header("Set-Cookie"), "ostrel_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  // Presenting the old id again shows that the session ended on the server and not merely in the
  // browser.
  EXPECT_FALSE(WithCookie("/v1/web/state", id).Bool("signed_in"));
  EXPECT_EQ(web_->SessionCount(), 0u);

  // The installed headless server says so; behind TLS the cookie is Secure.
  Reset(true, true);
  Answer again = Login(kPassword);
  EXPECT_TRUE(again.Header("Set-Cookie").ends_with("; HttpOnly; SameSite=Strict; Secure")) << again.Header("Set-Cookie");
  // The "server" key appears only with the option set; the first server's answer above has no such
  // key at all.
  EXPECT_EQ(WithCookie("/v1/app", again.CookieID()).body, "{\"app\":false,\"restart\":false,\"web\":true,\"server\":true}\n");
}

TEST_F(WebTest, WithoutSession) {
  struct Case {
    std::string target;
    int status;
    std::string location;
  };
  // Pages redirect to the sign-in, while API routes answer 401 with JSON. Asset files are served
  // to anyone, and a missing one is a 404, not a redirect. The query session=header gets the page
  // itself without a session; session=cookie does not.
  const Case cases[] = {
      {"/", 302, "/login"},
      {"/nodes", 302, "/login"},
      {"/?session=cookie", 302, "/login"},
      {"/?session=header", 200, ""},
      {"/assets/app.js", 200, ""},
      {"/assets/missing.js", 404, ""},
      {"/favicon.ico", 200, ""},
      {"/v1/status", 401, ""},
      {"/v1/app", 401, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Answer a = Do({.target = c.target});
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.Header("Location"), c.location);
    if (c.status == 302) {
      EXPECT_EQ(a.Header("Cache-Control"), "no-store");
    }
    if (c.status == 401) {
      EXPECT_EQ(a.Str("message"), "not signed in");
      EXPECT_EQ(a.Str("suggestion"), "sign in on the web page");
      EXPECT_EQ(a.Str("reason_code"), "web.signed_out");
      EXPECT_FALSE(a.Bool("retryable"));
    }
  }
  // The refusal must come before the API handler runs, not after.
  EXPECT_TRUE(api_paths_.empty());
}

TEST_F(WebTest, SessionLifetimes) {
  SetPassword(kPassword);
  const std::string id = Login(kPassword).CookieID();
  // Exactly 12 h idle still counts.
  now_ += 12h;
  EXPECT_TRUE(WithCookie("/v1/web/state", id).Bool("signed_in"));
  // Used every 11 h, the session still ends after 7 days.
  for (int i = 0; i < 14; ++i) {
    // Each step stays under the 12 h idle limit, and each request starts the idle time anew. After
    // the loop 12 + 14 x 11 = 166 of the 168 hours have passed.
    now_ += 11h;
    ASSERT_TRUE(WithCookie("/v1/web/state", id).Bool("signed_in")) << i;
  }
  // 12 h + 154 h = exactly 7 days since sign-in: still valid.
  now_ += 2h;
  EXPECT_TRUE(WithCookie("/v1/web/state", id).Bool("signed_in"));
  // The session was used one second ago, so this refusal can come only from the seven-day limit.
  now_ += 1s;
  EXPECT_FALSE(WithCookie("/v1/web/state", id).Bool("signed_in"));

  const std::string idle = Login(kPassword).CookieID();
  now_ += 12h + 1s;
  EXPECT_FALSE(WithCookie("/v1/web/state", idle).Bool("signed_in"));
  // Expired sessions are removed, not just refused: both ids of this test are gone.
  EXPECT_EQ(web_->SessionCount(), 0u);
}

TEST_F(WebTest, ChangingThePasswordSignsEveryoneOut) {
  SetPassword(kPassword);
  const std::string a = Login(kPassword).CookieID();
  const std::string b = Login(kPassword, "192.0.2.8:1").CookieID();
  // Nothing here tells the server about the change. It has to notice from the password file when
  // the next request comes.
  SetPassword("another password");
  Answer api = WithCookie("/v1/status", a);
  EXPECT_EQ(api.status, 401);
  EXPECT_EQ(api.Str("reason_code"), "web.signed_out");
  Answer page = WithCookie("/", b);
  EXPECT_EQ(page.status, 302);
  EXPECT_EQ(page.Header("Location"), "/login");
  // Clearing it does the same.
  const std::string c = Login("another password").CookieID();
  // With an empty id the last check would pass without testing anything.
  ASSERT_FALSE(c.empty());
  SetPassword("");
  EXPECT_FALSE(WithCookie("/v1/web/state", c).Bool("signed_in"));
}

TEST_F(WebTest, WrongPasswordThrottle) {
  SetPassword(kPassword);
  for (int i = 1; i <= 5; ++i) {
    Answer a = Login("wrong horse");
    ASSERT_EQ(a.Str("reason_code"), "web.wrong_password") << i;
  }
  // Locked out for 2 s after the fifth.
  Answer wait = Login(kPassword);
  // The right password was sent here: during a lock-out even that is refused.
  EXPECT_EQ(wait.status, 401);
  EXPECT_EQ(wait.Str("reason_code"), "web.wait");
  EXPECT_EQ(wait.Str("message"), "too many wrong passwords: try again in 2 s");
  EXPECT_EQ(wait.Header("Retry-After"), "2");
  EXPECT_TRUE(wait.Bool("retryable"));
  EXPECT_EQ(wait.JSON()["reason_args"]["seconds"], "2");
  now_ += 1400ms;  // 0.6 s left rounds to 1
  EXPECT_EQ(Login(kPassword).Header("Retry-After"), "1");
  now_ += 100ms;  // 0.5 s left: halves round up
  EXPECT_EQ(Login(kPassword).Header("Retry-After"), "1");
  // Another address is not locked out.
  EXPECT_EQ(Login(kPassword, "192.0.2.99:4").status, 200);

  // The streak is not reset by waiting: the lock-out doubles to 300 s.
  const int expect[] = {4, 8, 16, 32, 64, 128, 256, 300, 300};
  for (int secs : expect) {
    // 301 s outlasts the longest lock-out, so the first attempt is judged and adds to the streak,
    // and the second meets the new lock-out. That second one does not count as a failure, or the
    // wait would double twice a round. After 256 s, doubling would give 512, which is cut to 300.
    now_ += 301s;
    ASSERT_EQ(Login("wrong horse").Str("reason_code"), "web.wrong_password");
    EXPECT_EQ(Login("wrong horse").Header("Retry-After"), std::to_string(secs));
  }
  // A right password after the lock-out ends the streak.
  now_ += 301s;
  EXPECT_EQ(Login(kPassword).status, 200);
  EXPECT_EQ(Login("wrong horse").Str("reason_code"), "web.wrong_password");
  // With the old streak of 14 failures still standing, the wrong attempt just before would have
  // caused a lock-out and this one would have to wait.
  EXPECT_EQ(Login("wrong horse").Str("reason_code"), "web.wrong_password");
}

TEST_F(WebTest, GlobalBudgetPerMinute) {
  SetPassword(kPassword);
  // Right passwords give their attempt back.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Login(kPassword, "198.51.100.200:1").status, 200);
  // The minute runs from the first wrong attempt, and the expected waits below are worked out from
  // here.
  const Time first = now_;
  // Each address fails once, far from its own lock-out, so only the shared budget of 30 can run
  // out. Had the three right passwords above counted, it would have run out after 27.
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(Login("wrong horse", "198.51.100." + std::to_string(i) + ":1").Str("reason_code"), "web.wrong_password")
        << i;
    now_ += 1s;
  }
  // Past the budget an address with wrong passwords waits for the minute...
  Answer a = Login("wrong horse", "198.51.100.0:1");
  // The clock stands at first + 30 s, so 30 s of the minute are left.
  EXPECT_EQ(a.Str("reason_code"), "web.wait");
  EXPECT_EQ(a.Header("Retry-After"), std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                         first + 60s - now_).count()));
  // ...and new addresses get one try each, one address a second, so that
  // a flood from many addresses cannot keep the owner out.
  EXPECT_EQ(Login("wrong horse", "198.51.100.31:1").Str("reason_code"), "web.wrong_password");
  Answer next = Login(kPassword, "198.51.100.32:1");
  // The address .31 has used this second's single try, so even the right password waits. Being
  // refused does not cost .32 its own try, which succeeds a second later.
  EXPECT_EQ(next.Str("reason_code"), "web.wait");
  EXPECT_EQ(next.Header("Retry-After"), "1");
  EXPECT_EQ(Login("wrong horse", "198.51.100.31:1").Str("reason_code"), "web.wait");
  now_ += 1s;
  EXPECT_EQ(Login(kPassword, "198.51.100.32:1").status, 200);
  now_ = first + 60s;  // the minute is over: nothing left to wait
  EXPECT_EQ(Login(kPassword, "198.51.100.0:1").status, 200);
}

TEST_F(WebTest, AddressTableResetsPastItsLimit) {
  // No password: attempts are cheap and give their budget back.
  for (int i = 0; i < 1025; ++i) Login("x", "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ":1");
  EXPECT_EQ(web_->FailRecords(), 1025u);
  Login("x", "10.9.9.9:1");
  // This sign-in found 1025 records, emptied the table and added its own.
  EXPECT_EQ(web_->FailRecords(), 1u);
}

TEST_F(WebTest, OldestSessionEvictedAt32) {
  SetPassword(kPassword);
  std::vector<std::string> ids;
  for (int i = 0; i < 33; ++i) {
    ids.push_back(Login(kPassword).CookieID());
    // Distinct sign-in times make ids[0] the oldest beyond doubt, and 33 s in total lets no
    // session expire.
    now_ += 1s;
  }
  EXPECT_EQ(web_->SessionCount(), 32u);
  EXPECT_FALSE(WithCookie("/v1/web/state", ids[0]).Bool("signed_in"));
  for (int i = 1; i < 33; ++i) EXPECT_TRUE(WithCookie("/v1/web/state", ids[i]).Bool("signed_in")) << i;
}

TEST(WebListenAddr, Cases) {
  const std::string lo = "lo";  // an interface every Linux has
  auto list = [](std::vector<std::string> addrs) {
    // The lister keeps its own copy of the addresses, as it is called long after list() has
    // returned.
    return [addrs](const std::string&) -> std::optional<std::vector<netinfo::InterfaceAddr>> {
      std::vector<netinfo::InterfaceAddr> out;
      for (const auto& a : addrs) {
        auto ip = netaddr::Addr::Parse(a);
        // Passes the address as raw bytes: BitLen() / 8 is 4 for IPv4 and 16 for IPv6. The parse
        // result is not checked, so the cases must hold valid addresses.
        out.push_back({std::string(reinterpret_cast<const char*>(ip->data()), ip->BitLen() / 8), 24});
      }
      return out;
    };
  };
  struct Case {
    std::string addr;
    netinfo::AddrLister lister;
    std::string want;  // or the error
  };
  // Address literals, an empty host and unknown names come back unchanged. For an interface,
  // link-local addresses (169.254.x.x and fe80::) are skipped, and the first IPv4 address wins
  // even behind an IPv6 one. The first IPv6 address is taken only when no IPv4 is left. The last
  // row has no lister and asks the real interface.
  const Case cases[] = {
      {"192.0.2.1:8080", {}, "192.0.2.1:8080"},
      {"[::1]:8080", {}, "[::1]:8080"},
      {":8080", {}, ":8080"},
      {"no-such-interface0:8080", {}, "no-such-interface0:8080"},
      {"lo:8080", list({"fe80::1", "169.254.3.3", "2001:db8::5", "10.1.2.3", "10.9.9.9"}), "10.1.2.3:8080"},
      {"lo:8080", list({"fe80::1", "2001:db8::5", "2001:db8::6"}), "[2001:db8::5]:8080"},
      {"lo:8080", list({"fe80::1", "169.254.3.3"}), "error: lo has no address yet"},
      {"lo:8080", list({}), "error: lo has no address yet"},
      {"lo:8080", [](const std::string&) { return std::optional<std::vector<netinfo::InterfaceAddr>>(); },
       "error: cannot list the addresses of lo"},
      {"lo:8080", {}, "127.0.0.1:8080"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr + " -> " + c.want);
    auto got = WebListenAddr(c.addr, c.lister);
    // Folds a result and an error into one string, so a single column can state either.
    EXPECT_EQ(got ? *got : "error: " + got.error().message, c.want);
  }
  EXPECT_FALSE(WebListenAddr("no port"));
}

TEST(WebAddr, LoopbackMeansPlainHTTP) {
  EXPECT_TRUE(WebAddrIsLoopback("127.0.0.1:8080"));
  EXPECT_TRUE(WebAddrIsLoopback("127.3.4.5:8080"));
  EXPECT_TRUE(WebAddrIsLoopback("[::1]:8080"));
  EXPECT_TRUE(WebAddrIsLoopback("localhost:8080"));
  EXPECT_FALSE(WebAddrIsLoopback(":8080"));
  EXPECT_FALSE(WebAddrIsLoopback("0.0.0.0:8080"));
  EXPECT_FALSE(WebAddrIsLoopback("192.168.1.1:8080"));
  EXPECT_FALSE(WebAddrIsLoopback("eth0:8080"));
  EXPECT_FALSE(WebAddrIsLoopback("lo:8080"));
}

}  // namespace
}  // namespace ostrel::daemon::web
