/*
 * Runs Parse and ToASCII over tables of links and host names with the expected action, message or
 * ASCII form. The Parse tests share a fixture that swaps the global clock for a fixed local time,
 * so the end of a route span can be compared exactly. Refusals are compared by their full message,
 * which also pins the order of the checks in the parser. A change of wording or of check order
 * there therefore shows up here.
 */
#include "internal/quickaction/quickaction.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace ostrel::quickaction {
namespace {

using Clock = std::chrono::system_clock;

// A local wall-clock moment, whatever the test machine's zone.
Clock::time_point Local(int hour, int min, int sec) {
  std::tm t{};
  // tm_year counts from 1900 and tm_mon from 0, so this is 17 May 2026.
  t.tm_year = 2026 - 1900;
  t.tm_mon = 4;
  t.tm_mday = 17;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  // Lets mktime decide whether daylight saving applies in the zone of the machine.
  t.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&t));
}

// Replaces the global clock for the length of one test. Tests set now_ before they call Parse, and
// the parser sees the new value at its next reading.
class QuickActionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = clock;
    // Captures the fixture and not a copy of the time, so a later change of now_ takes effect.
    clock = [this] { return now_; };
  }
  // The clock is global and its lambda points into this fixture; left in place, it would dangle
  // once the fixture is destroyed.
  void TearDown() override { clock = saved_; }
  // The 700 ms show that span ends are cut to whole seconds: one hour on is 13:00:00, not
  // 13:00:00.700.
  Clock::time_point now_ = Local(12, 0, 0) + std::chrono::milliseconds(700);

 private:
  std::function<Clock::time_point()> saved_;
};

// Each link breaks one rule, and several sit just past a limit. The first is 19 + 4090 = 4109
// bytes against 4096. A node name of 181 letters makes a 186-byte value, which passes the byte
// limit and fails on the count of code points. A newline in a node name is reported as a control
// character, because the general parameter check runs before the route check.
TEST_F(QuickActionTest, Refusals) {
  // 5 + 196 = 201 bytes, one over the limit for a parameter, so the length message comes before
  // the one about routes.
  const std::string long_via = "node:" + std::string(196, 'x');
  struct Case {
    std::string link, error;
  } cases[] = {
      {"ostrel://open?page=" + std::string(4090, 'a'), "link longer than 4096 characters"},
      {"ostrel://mo de/rule\x01", "not a link"},
      {"clash://mode/rule", "not a ostrel:// link"},
      {"ostrel://mode/Global", "mode must be rule, global or direct"},
      {"ostrel://mode/rule?x", "mode takes no parameters"},
      {"ostrel://mode/rule?a=1", "mode takes no parameters"},
      {"ostrel://launch", "unknown action"},
      {"ostrel:///", "unknown action"},
      {"ostrel://open?page=Home", "unknown page"},
      {"ostrel://open/x", "open takes no path"},
      {"ostrel://open?page=home&page=rules", "parameter \"page\" given more than once"},
      {"ostrel://open?page=home;x", "malformed parameters"},
      {"ostrel://open?page=%zz", "malformed parameters"},
      {"ostrel://open?tab=1", "unknown parameter \"tab\""},
      {"ostrel://route?site=a.com&via=us&for=1h", "via must be proxy, auto, direct, a country code or node:<line>"},
      {"ostrel://route?site=a.com&via=node:" + std::string(181, 'x') + "&for=1h",
       "via must be proxy, auto, direct, a country code or node:<line>"},
      {"ostrel://route?site=a.com&via=" + long_via + "&for=1h", "parameter \"via\" is too long"},
      {"ostrel://route?site=a.com&via=node:a%0Ab&for=1h", "parameter \"via\" has control characters"},
      {"ostrel://route?site=localhost&via=auto&for=1h", "site must be a domain such as example.com"},
      {"ostrel://route?site=-a.com&via=auto&for=1h", "site must be a domain such as example.com"},
      {"ostrel://route?site=a.com.&via=auto&for=1h", "site must be a domain such as example.com"},
      {"ostrel://route?site=a.com&via=auto&for=2h", "for must be 1h, 4h, tonight"},
      {"ostrel://route?site=a.com&via=auto&for=%20", "parameter \"for\" is required"},
      {"ostrel://route?site=a.com&via=auto", "parameter \"for\" is required"},
      {"ostrel://route?site=a.com&via=auto&for=1h#x", "unexpected parts in the link"},
      {"ostrel://route:99?site=a.com&via=auto&for=1h", "unexpected parts in the link"},
      {"ostrel://me@route?site=a.com&via=auto&for=1h", "unexpected parts in the link"},
      {"ostrel://route/x?site=a.com&via=auto&for=1h", "route takes no path"},
      {"ostrel://select?group=Proxy", "parameter \"member\" is required"},
      {"ostrel://select/x?group=a&member=b", "select takes no path"},
  };
  for (const auto& c : cases) {
    auto a = Parse(c.link, "ostrel");
    // Stops the test on an accepted link, since reading error() below needs a refusal.
    ASSERT_FALSE(a.has_value()) << c.link;
    // Only the start of the link is printed, as one of them is over 4000 bytes long.
    EXPECT_EQ(a.error().message, c.error) << c.link.substr(0, 120);
  }
}

// Whole actions are compared, so a field not named in a row must keep its default; a parser that
// fills a field of another kind fails here. The rows also cover letter case in the scheme and
// host, extra slashes around the path, '+' and percent escapes, parameters in another order, and a
// node name of exactly 180 characters.
TEST_F(QuickActionTest, Actions) {
  struct Case {
    std::string link;
    Action want;
  } cases[] = {
      {"OSTREL://MODE/global", {.kind = "mode", .mode = "global"}},
      {"ostrel://mode/rule/", {.kind = "mode", .mode = "rule"}},
      {"ostrel://mode//rule", {.kind = "mode", .mode = "rule"}},
      {"ostrel://open", {.kind = "open", .page = "home"}},
      {"ostrel://open?page=", {.kind = "open", .page = "home"}},
      {"ostrel://open?page=audit", {.kind = "open", .page = "audit"}},
      {"ostrel://select?group=Proxy+One&member=HK%20%E9%A6%99%E6%B8%AF",
       {.kind = "select", .group = "Proxy One", .member = "HK 香港"}},
      {"ostrel://route?site=WWW.Example.com&via=US&for=1h",
       {.kind = "route", .site = "www.example.com", .via = "US", .span = "1h",
        .until = std::chrono::floor<std::chrono::seconds>(now_) + std::chrono::hours(1)}},
      {"ostrel://route?for=4h&via=node:" + std::string(180, 'x') + "&site=a.b",
       {.kind = "route", .site = "a.b", .via = "node:" + std::string(180, 'x'), .span = "4h",
        .until = std::chrono::floor<std::chrono::seconds>(now_) + std::chrono::hours(4)}},
  };
  for (const auto& c : cases) {
    auto a = Parse(c.link, "ostrel");
    // The message is built only when the assertion fails, so error() is not touched on an accepted
    // link.
    ASSERT_TRUE(a.has_value()) << c.link << ": " << a.error().message;
    EXPECT_EQ(*a, c.want) << c.link;
  }
  EXPECT_FALSE(Parse("ostrel://open", "ostrel")->NeedsConfirm());
  EXPECT_TRUE(Parse("ostrel://mode/rule", "ostrel")->NeedsConfirm());
  // The scheme is an argument, and each one refuses links written for the other.
  EXPECT_EQ(Parse("ostrel-preview://mode/rule", "ostrel-preview")->mode, "rule");
  EXPECT_EQ(Parse("ostrel://mode/rule", "ostrel-preview").error().message, "not a ostrel-preview:// link");
}

TEST_F(QuickActionTest, Tonight) {
  // Exactly one minute before the end, the last moment at which "tonight" is still accepted.
  now_ = Local(23, 58, 0);
  auto a = Parse("ostrel://route?site=a.com&via=auto&for=tonight", "ostrel");
  ASSERT_TRUE(a.has_value()) << a.error().message;
  EXPECT_EQ(a->until, Local(23, 59, 0));
  // Thirty seconds are left, under the minimum of one minute, although 23:59 has not yet come.
  now_ = Local(23, 58, 30);
  EXPECT_EQ(Parse("ostrel://route?site=a.com&via=auto&for=tonight", "ostrel").error().message,
            "tonight has already ended");
}

// Covers how the address is put together again, where the name comes from, and what host is shown.
// Lengths are tried at the edge: one three-byte character with 63 letters is 64 code points in 66
// bytes and passes, while one more letter is refused. The overlong address is 14 + 2040 = 2054
// bytes against 2048, in a link still well under the limit for whole links.
TEST_F(QuickActionTest, InstallConfig) {
  struct Case {
    std::string link;
    std::string url, name, host;  // url empty: `error` expected
    bool insecure = false;
    std::string error;
  } cases[] = {
      // Unescaped pieces after "url" go back into the address; "name" stays ours.
      {"ostrel://install-config?url=https://s.example.com/api?token=1&flag=2&name=Mine",
       "https://s.example.com/api?token=1&flag=2", "Mine", "https://s.example.com/…"},
      {"ostrel://install-config?url=https://s.example.com/api&a+b=c;d", "https://s.example.com/api?a+b=c;d",
       "s.example.com", "https://s.example.com/…"},
      {"ostrel://install-config?flag=2&url=https://s.example.com/", "", "", "", false,
       "unknown parameter \"flag\""},
      // Name order: the address's fragment, the link's, the address's "name", the host.
      {"ostrel://install-config?url=https%3A%2F%2Fa.com%2Fs%3Fname%3DQ%23Frag#Link", "https://a.com/s?name=Q#Frag",
       "Frag", "https://a.com/…"},
      {"ostrel://install-config?url=https%3A%2F%2Fa.com%2Fs%3Fname%3DQ#Link", "https://a.com/s?name=Q", "Link",
       "https://a.com/…"},
      {"ostrel://install-config?url=https%3A%2F%2Fa.com%2Fs%3Fname%3DQ", "https://a.com/s?name=Q", "Q",
       "https://a.com/…"},
      {"ostrel://install-config?url=https://WWW.Mixed-Case.Org:8443/s", "https://WWW.Mixed-Case.Org:8443/s",
       "mixed-case.org", "https://www.mixed-case.org:8443/…"},
      {"ostrel://install-config?url=%20HTTP://[::1]:8080/x%20", "HTTP://[::1]:8080/x", "::1",
       "http://[::1]:8080/…", true},
      {"ostrel://install-config?url=http://[::1]/x", "http://[::1]/x", "::1", "http://::1/…", true},
      {"ostrel://install-config?url=https://%E4%BE%8B%E5%AD%90.%E6%B5%8B%E8%AF%95/s",
       "https://例子.测试/s", "例子.测试", "https://xn--fsqu00a.xn--0zwm56d/…"},
      {"ostrel://install-config?url=https://a.com/&name=" + std::string(64, 'x'), "https://a.com/",
       std::string(64, 'x'), "https://a.com/…"},
      {"ostrel://install-config?url=https://a.com/&name=%E6%B5%8B" + std::string(63, 'x'), "https://a.com/",
       "测" + std::string(63, 'x'), "https://a.com/…"},
      {"ostrel://install-config?url=https://a.com/&name=%E6%B5%8B" + std::string(64, 'x'), "", "", "", false,
       "subscription name longer than 64 characters"},
      {"ostrel://install-config/x?url=https://a.com/", "", "", "", false, "install-config takes no path"},
      {"ostrel://install-config?url=a&url=b", "", "", "", false, "parameter \"url\" given more than once"},
      {"ostrel://install-config?name=a&name=b", "", "", "", false, "parameter \"name\" given more than once"},
      {"ostrel://install-config?name=a", "", "", "", false, "parameter \"url\" is required"},
      {"ostrel://install-config?url=%zz", "", "", "", false, "malformed parameters"},
      {"ostrel://install-config?url=https://a.com/%09", "", "", "", false,
       "subscription address has control or invisible characters"},
      {"ostrel://install-config?url=https://a.com/%E2%80%8B", "", "", "", false,
       "subscription address has control or invisible characters"},
      {"ostrel://install-config?url=https://a.com/%C2%A0", "", "", "", false,
       "subscription address has control or invisible characters"},
      {"ostrel://install-config?url=https://a.com/a+b", "", "", "", false, "subscription address has spaces"},
      {"ostrel://install-config?url=https://a.com/" + std::string(2040, 'p'), "", "", "", false,
       "subscription address longer than 2048 characters"},
      {"ostrel://install-config?url=ftp://a.com/", "", "", "", false, "subscription address must be http or https"},
      {"ostrel://install-config?url=mailto:x", "", "", "", false, "subscription address is not a web address"},
      {"ostrel://install-config?url=https://u@a.com/", "", "", "", false,
       "subscription address must not carry a user name or password"},
      {"ostrel://install-config?url=https://u:p@a.com/", "", "", "", false,
       "subscription address must not carry a user name or password"},
      {"ostrel://install-config?url=https://:8080/", "", "", "", false,
       "subscription address has an invalid host name"},
      {"ostrel://install-config?url=https://xn--99999999999.com/&name=x", "", "", "", false,
       "subscription address has an invalid host name"},
      {"ostrel://install-config?url=https://a.com/&name=a%E2%80%8Eb", "", "", "", false,
       "subscription name has control or invisible characters"},
  };
  for (const auto& c : cases) {
    auto a = Parse(c.link, "ostrel");
    const std::string shown = c.link.substr(0, 100);
    // A row that names an error expects a refusal, and its address, name and host are not looked
    // at.
    if (!c.error.empty()) {
      ASSERT_FALSE(a.has_value()) << shown;
      EXPECT_EQ(a.error().message, c.error) << shown;
      continue;
    }
    ASSERT_TRUE(a.has_value()) << shown << ": " << a.error().message;
    EXPECT_EQ(a->kind, "install-config");
    EXPECT_EQ(a->sub_url, c.url) << shown;
    EXPECT_EQ(a->sub_name, c.name) << shown;
    EXPECT_EQ(a->sub_host, c.host) << shown;
    EXPECT_EQ(a->insecure, c.insecure) << shown;
    // Only route links carry an end time; here it has to stay at the zero value.
    EXPECT_EQ(a->until, Clock::time_point{}) << shown;
  }
}

// Checks the conversion of host names directly: non-ASCII labels are encoded one by one, plain
// ones stay as they are, and a label already in "xn--" form comes back unchanged.
TEST(PunycodeTest, KnownLabels) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"bücher.example", "xn--bcher-kva.example"},
      {"例子.测试", "xn--fsqu00a.xn--0zwm56d"},
      {"münchen.de", "xn--mnchen-3ya.de"},
      {"plain.com", "plain.com"},
      {"xn--bcher-kva.example", "xn--bcher-kva.example"},
  };
  for (const auto& c : cases) {
    auto got = ToASCII(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.out) << c.in;
  }
  // '$' is not a Punycode digit, so this label cannot be decoded.
  EXPECT_FALSE(ToASCII("xn--a$b.com").has_value());
  // Here each character is legal, but '9' has the digit value 35 and a number ends only at a digit
  // below its threshold, which is at most 26. The number never ends, so decoding must fail.
  EXPECT_FALSE(ToASCII("xn--99999999999.com").has_value());
}

}  // namespace
}  // namespace ostrel::quickaction
