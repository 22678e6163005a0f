#include "internal/netaddr/url.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::netaddr {
namespace {

TEST(URLTest, ParsesEveryPart) {
  struct Case {
    std::string in;
    std::string scheme, opaque, username, password;
    bool password_set;
    std::string host, hostname, port, path, raw_path, raw_query, fragment;
    std::string back;  // String(); empty means the input
  };
  const Case cases[] = {
      {"https://user:p%40ss@Example.com:8443/a/b?x=1&y=2#frag", "https", "", "user", "p@ss", true,
       "Example.com:8443", "Example.com", "8443", "/a/b", "", "x=1&y=2", "frag", ""},
      {"HTTP://[fe80::1%25eth0]:80/", "http", "", "", "", false, "[fe80::1%eth0]:80",
       "fe80::1%eth0", "80", "/", "", "", "", "http://[fe80::1%25eth0]:80/"},
      {"trojan://pa%20ss@[2001:db8::1]:443?sni=a.b#My%20Node", "trojan", "", "pa ss", "", false,
       "[2001:db8::1]:443", "2001:db8::1", "443", "", "", "sni=a.b", "My Node", ""},
      {"ss://YWVzLTEyOC1nY206dGVzdA@192.168.100.1:8888#Example1", "ss", "",
       "YWVzLTEyOC1nY206dGVzdA", "", false, "192.168.100.1:8888", "192.168.100.1", "8888", "", "",
       "", "Example1", ""},
      {"socks5://u%3Ax:p%3Ay@h:1080", "socks5", "", "u:x", "p:y", true, "h:1080", "h", "1080", "",
       "", "", "", ""},
      {"ss://a;b=c+d$e&f,:x!y*@h:1", "ss", "", "a;b=c+d$e&f,", "x!y*", true, "h:1", "h", "1", "",
       "", "", "", "ss://a;b=c+d$e&f,:x%21y%2A@h:1"},
      {"ssh://@h:22", "ssh", "", "", "", false, "h:22", "h", "22", "", "", "", "", ""},
      {"vless://id@host:443?type=ws&path=%2Fws%3Fed%3D2048#n", "vless", "", "id", "", false,
       "host:443", "host", "443", "", "", "type=ws&path=%2Fws%3Fed%3D2048", "n", ""},
      {"mailto:joe@example.com", "mailto", "joe@example.com", "", "", false, "", "", "", "", "",
       "", "", ""},
      {"http://h/a%2Fb", "http", "", "", "", false, "h", "h", "", "/a/b", "/a%2Fb", "", "", ""},
      {"http://h/a b", "http", "", "", "", false, "h", "h", "", "/a b", "/a b", "", "",
       "http://h/a%20b"},
      {"http://h/caf%C3%A9", "http", "", "", "", false, "h", "h", "", "/caf\xc3\xa9", "", "", "",
       ""},
      {"http://h:/", "http", "", "", "", false, "h:", "h", "", "/", "", "", "", ""},
      {"file:///etc/hosts", "file", "", "", "", false, "", "", "", "/etc/hosts", "", "", "", ""},
      {"//host/path", "", "", "", "", false, "host", "host", "", "/path", "", "", "", ""},
      {"/relative?q", "", "", "", "", false, "", "", "", "/relative", "", "q", "", ""},
      {"*", "", "", "", "", false, "", "", "", "*", "", "", "", ""},
      {"http://h/?a=1?b#x#y", "http", "", "", "", false, "h", "h", "", "/", "", "a=1?b", "x#y",
       "http://h/?a=1?b#x%23y"},
      {"http://h#a%2fb", "http", "", "", "", false, "h", "h", "", "", "", "", "a/b", ""},
      {"http://h#", "http", "", "", "", false, "h", "h", "", "", "", "", "", "http://h"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u.has_value()) << c.in << ": " << u.error().message;
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->opaque, c.opaque) << c.in;
    // Every hierarchical input here with an "@" carries user information.
    const bool want_user = c.opaque.empty() && c.in.find('@') != std::string::npos;
    EXPECT_EQ(u->user.has_value(), want_user) << c.in;
    if (u->user) {
      EXPECT_EQ(u->user->username, c.username) << c.in;
      EXPECT_EQ(u->user->password, c.password) << c.in;
      EXPECT_EQ(u->user->password_set, c.password_set) << c.in;
    }
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->Hostname(), c.hostname) << c.in;
    EXPECT_EQ(u->Port(), c.port) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->raw_path, c.raw_path) << c.in;
    EXPECT_EQ(u->raw_query, c.raw_query) << c.in;
    EXPECT_EQ(u->fragment, c.fragment) << c.in;
    EXPECT_EQ(u->String(), c.back.empty() ? c.in : c.back) << c.in;
  }
}

TEST(URLTest, ForceQueryAndOpaqueQuery) {
  auto u = ParseURL("http://h/p?");
  ASSERT_TRUE(u.has_value());
  EXPECT_TRUE(u->force_query);
  EXPECT_EQ(u->raw_query, "");
  EXPECT_EQ(u->String(), "http://h/p?");

  u = ParseURL("magnet:?xt=urn:btih:abc");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->opaque, "");
  EXPECT_EQ(u->raw_query, "xt=urn:btih:abc");
  EXPECT_EQ(u->String(), "magnet:?xt=urn:btih:abc");
}

TEST(URLTest, ParseFailures) {
  struct Case {
    std::string in;
    std::string message;
  };
  const Case cases[] = {
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
      {"http://[::1]x/", "parse \"http://[::1]x/\": invalid port \"x\" after host"},
      {"http://h:x/", "parse \"http://h:x/\": invalid port \":x\" after host"},
      {"hysteria2://p@h:443,5000-6000/?x=1",
       "parse \"hysteria2://p@h:443,5000-6000/?x=1\": invalid port \":443,5000-6000\" after host"},
      {":foo", "parse \":foo\": missing protocol scheme"},
      {"1a:b", "parse \"1a:b\": first path segment in URL cannot contain colon"},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://h/%4", "parse \"http://h/%4\": invalid URL escape \"%4\""},
      {"http://a b.com/", "parse \"http://a b.com/\": invalid character \" \" in host name"},
      {"http://%41:8080/", "parse \"http://%41:8080/\": invalid URL escape \"%41\""},
      {"http://us er@h/", "parse \"http://us er@h/\": net/url: invalid userinfo"},
      {"http://u:p%zz@h/", "parse \"http://u:p%zz@h/\": invalid URL escape \"%zz\""},
      {"http://h/\n", "parse \"http://h/\\n\": net/url: invalid control character in URL"},
      // A bad path names the text before "#"; a bad fragment names all of it.
      {"http://h/x%zz#frag", "parse \"http://h/x%zz\": invalid URL escape \"%zz\""},
      {"http://h/#a%zz", "parse \"http://h/#a%zz\": invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_FALSE(u.has_value()) << c.in;
    EXPECT_EQ(u.error().message, c.message) << c.in;
  }
}

TEST(URLTest, QuietFailureKeepsTheSecretOut) {
  auto u = ParseURLQuiet("socks5://user:s3cret@h:x/");
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().message, "invalid port \":x\" after host");
  ASSERT_TRUE(ParseURLQuiet("socks5://user:s3cret@h:1/").has_value());
}

TEST(URLTest, StringOfBuiltURL) {
  URL u;
  u.scheme = "ss";
  u.user = Userinfo{"a@b", "c:d/e?f", true};
  u.host = "h:1";
  u.fragment = "n m/#";
  EXPECT_EQ(u.String(), "ss://a%40b:c%3Ad%2Fe%3Ff@h:1#n%20m/%23");

  URL rel;
  rel.host = "h";
  rel.path = "x";
  rel.scheme = "http";
  EXPECT_EQ(rel.String(), "http://h/x");

  URL colon;
  colon.path = "a:b/c";
  EXPECT_EQ(colon.String(), "./a:b/c");

  URL user_only;
  user_only.scheme = "ssh";
  user_only.user = Userinfo{"", "", false};
  user_only.host = "[::1]:22";
  EXPECT_EQ(user_only.String(), "ssh://@[::1]:22");
}

TEST(EscapeTest, KeptBytesPerEncoding) {
  const std::string alnum =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  struct Case {
    Encoding mode;
    std::string kept;  // besides letters and digits
  };
  const Case cases[] = {
      {Encoding::kPath, "-_.~$&+,/:;=@"},
      {Encoding::kPathSegment, "-_.~$&+:=@"},
      {Encoding::kUserPassword, "-_.~$&+,;="},
      {Encoding::kQueryComponent, "-_.~"},
      {Encoding::kFragment, "-_.~$&+,/:;=?@!()*"},
      {Encoding::kHost, "-_.~!$&'()*+,;=:[]<>\""},
      {Encoding::kZone, "-_.~!$&'()*+,;=:[]<>\""},
  };
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const auto& c : cases) {
    const std::string kept = alnum + c.kept;
    for (int b = 0; b < 256; ++b) {
      const std::string in(1, static_cast<char>(b));
      std::string want;
      if (kept.find(static_cast<char>(b)) != std::string::npos) {
        want = in;
      } else if (b == ' ' && c.mode == Encoding::kQueryComponent) {
        want = "+";
      } else {
        want = {'%', kHex[b >> 4], kHex[b & 15]};
      }
      EXPECT_EQ(Escape(in, c.mode), want) << "mode " << static_cast<int>(c.mode) << " byte " << b;
    }
  }
}

TEST(EscapeTest, UnescapeRoundTripsAndFailures) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  for (auto mode : {Encoding::kPath, Encoding::kPathSegment, Encoding::kUserPassword,
                    Encoding::kQueryComponent, Encoding::kFragment}) {
    auto back = Unescape(Escape(all, mode), mode);
    ASSERT_TRUE(back.has_value()) << static_cast<int>(mode);
    EXPECT_EQ(*back, all);
  }

  EXPECT_EQ(PathUnescape("a%20b+c").value(), "a b+c");
  EXPECT_EQ(QueryUnescape("a%20b+c").value(), "a b c");
  EXPECT_EQ(QueryUnescape("caf%c3%A9").value(), "caf\xc3\xa9");
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(PathEscape("a b/c;d"), "a%20b%2Fc%3Bd");

  struct Bad {
    std::string in;
    Encoding mode;
    std::string message;
  };
  const Bad bad[] = {
      {"%zz", Encoding::kQueryComponent, "invalid URL escape \"%zz\""},
      {"abc%4", Encoding::kPath, "invalid URL escape \"%4\""},
      {"abc%", Encoding::kPath, "invalid URL escape \"%\""},
      {"%g0xyz", Encoding::kFragment, "invalid URL escape \"%g0\""},
      {"%41", Encoding::kHost, "invalid URL escape \"%41\""},
      {"a/b", Encoding::kHost, "invalid character \"/\" in host name"},
      {"%0a", Encoding::kZone, "invalid URL escape \"%0a\""},
  };
  for (const auto& b : bad) {
    auto r = Unescape(b.in, b.mode);
    ASSERT_FALSE(r.has_value()) << b.in;
    EXPECT_EQ(r.error().message, b.message) << b.in;
  }
  EXPECT_EQ(Unescape("caf%C3%A9.com", Encoding::kHost).value(), "caf\xc3\xa9.com");
  EXPECT_EQ(Unescape("eth%200", Encoding::kZone).value(), "eth 0");
}

TEST(QueryTest, ParseKeepsOrderPerKeyAndDropsBadPairs) {
  auto q = ParseQuery("b=2&a=1&a=3&c&d=&e=x%20y+z&&f==");
  EXPECT_FALSE(q.error.has_value());
  const Values want = {{"a", {"1", "3"}}, {"b", {"2"}}, {"c", {""}},
                       {"d", {""}},       {"e", {"x y z"}}, {"f", {"="}}};
  EXPECT_EQ(q.values, want);
  EXPECT_EQ(Get(q.values, "a"), "1");
  EXPECT_EQ(Get(q.values, "zz"), "");

  q = ParseQuery("a=1;b=2&c=3");
  ASSERT_TRUE(q.error.has_value());
  EXPECT_EQ(q.error->message, "invalid semicolon separator in query");
  EXPECT_EQ(q.values, (Values{{"c", {"3"}}}));

  q = ParseQuery("a=%zz&b=2&c=%y&%q=1");
  ASSERT_TRUE(q.error.has_value());
  EXPECT_EQ(q.error->message, "invalid URL escape \"%zz\"");  // the first one
  EXPECT_EQ(q.values, (Values{{"b", {"2"}}}));
}

TEST(QueryTest, EncodeSortsKeysAndRoundTrips) {
  const Values v = {{"b", {"2"}}, {"a", {"1", "3"}}, {"k y", {"v&w=x"}}, {"Z", {""}}};
  const std::string text = EncodeQuery(v);
  EXPECT_EQ(text, "Z=&a=1&a=3&b=2&k+y=v%26w%3Dx");
  EXPECT_EQ(ParseQuery(text).values, v);
  EXPECT_EQ(EncodeQuery({}), "");

  auto u = ParseURL("tuic://id:pw@h:1/?congestion_control=bbr&alpn=h3%2Ch2");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(Get(u->Query(), "alpn"), "h3,h2");
  EXPECT_EQ(Get(u->Query(), "congestion_control"), "bbr");
}

}  // namespace
}  // namespace ostrel::netaddr
