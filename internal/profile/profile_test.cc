/*
 * Checks a profile's YAML and JSON forms, its saving and loading, its deep copy and the resolving
 * of single proxy entries. fsync and rename are replaced for the whole test binary by wrappers
 * that still do the real work and write to a log only while a test has switched it on. Several
 * tests start from one large document of awkward values, and a second constant holds the exact
 * text of a profile with nothing but defaults. Much of the output is compared character for
 * character, so a change in key order, indentation or quoting fails here. File tests work in a
 * temporary folder that is removed with its object.
 */
#include "internal/profile/profile.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "internal/node/share.h"
#include "internal/safefile/safefile.h"

// Records the file flushes and renames of a save, in order.
namespace {
// Null means recording is off, and the wrappers below then only forward. A test points this at its
// own vector around the one call it watches and resets it afterwards, because the wrappers serve
// other callers in the process too.
std::vector<std::string>* g_file_events = nullptr;

// Maps an open descriptor back to its path through the /proc link, which exists on Linux. readlink
// adds no terminating zero, so the string is built from the returned length; an error or an empty
// result gives "?".
std::string FdPath(int fd) {
  char buf[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "?";
}
}  // namespace

// Takes the place of the C library's fsync for this program. RTLD_NEXT looks up the next
// definition in load order, which is the real one; calling fsync by name here would recurse
// without end. The static keeps the lookup to the first call.
extern "C" int fsync(int fd) {
  static auto* real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  // Logged before the real call, so a flush that fails is recorded as well.
  if (g_file_events != nullptr) g_file_events->push_back("fsync " + FdPath(fd));
  return real(fd);
}

// The C library declares rename as not throwing, so the definition needs noexcept to match; fsync
// is declared without it.
extern "C" int rename(const char* from, const char* to) noexcept {
  static auto* real = reinterpret_cast<int (*)(const char*, const char*)>(::dlsym(RTLD_NEXT, "rename"));
  // Both paths go in exactly as the caller spelled them, so a test has to build the same spelling
  // to find the event.
  if (g_file_events != nullptr) g_file_events->push_back(std::string("rename ") + from + " " + to);
  return real(from, to);
}

namespace ostrel::profile {
namespace {

namespace fs = std::filesystem;

// Owns a fresh folder for as long as the object lives. The two random numbers in the name keep
// test processes that run at the same time apart.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("ostrel-profile-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    // With an error code, remove_all reports a file system error instead of throwing it; an
    // exception leaving a destructor would end the program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void WriteText(const fs::path& p, const std::string& text) {
  // Binary mode writes the bytes as given, without newline translation. The stream closes when the
  // function returns, so the file is complete for the Load that follows.
  std::ofstream out(p, std::ios::binary);
  out << text;
}

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value. The zeroed struct makes a failed stat yield mode 0.
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

std::string MustMarshal(const Profile& p) {
  auto y = p.Marshal();
  // The message is evaluated only when the expectation fails, so error() is not read from a
  // success. A failure yields empty text and lets the test go on.
  EXPECT_TRUE(y.has_value()) << y.error().message;
  return y.value_or("");
}

// The exact text saved for a profile that sets nothing. These keys are written even at their
// defaults, with empty lists as [], while optional settings such as fake_ip do not appear. The
// order is fixed too: browser_listen stands between groups and rules.
constexpr char kDefaultsYAML[] =
    "mode: rule\n"
    "listen: 127.0.0.1:7890\n"
    "test_url: https://www.gstatic.com/generate_204\n"
    "dns:\n"
    "    direct:\n"
    "        - system\n"
    "proxies: []\n"
    "groups: []\n"
    "browser_listen: 127.0.0.1:7891\n"
    "rules: []\n";

// An empty file is a valid profile: Load fills in the defaults instead of failing, and saving then
// spells them out.
TEST(ProfileTest, EmptyFileLoadsDefaultsAndSavesInKeyOrder) {
  TempDir dir;
  const fs::path file = dir.path() / "profile.yaml";
  WriteText(file, "");
  auto p = Load(file);
  ASSERT_TRUE(p.has_value()) << p.error().message;
  EXPECT_EQ(p->mode, "rule");
  EXPECT_EQ(p->listen, "127.0.0.1:7890");
  EXPECT_EQ(p->browser_listen, "127.0.0.1:7891");
  EXPECT_EQ(p->test_url, kDefaultTestURL);
  EXPECT_EQ(p->dns.direct, std::vector<std::string>{"system"});
  EXPECT_TRUE(p->extra.empty());
  EXPECT_EQ(MustMarshal(*p), kDefaultsYAML);

  // A document of comments only is empty too.
  auto q = Parse("# nothing here\n");
  ASSERT_TRUE(q.has_value()) << q.error().message;
  // Compares whole profiles, so reading from a file and reading from text must agree in every
  // compared field.
  EXPECT_EQ(*q, *p);
}

// Neither "a" nor "a/b" exists before the save, and both must come out as 0700, so Save has to
// create missing parents with the private mode too, not just the last folder.
TEST(ProfileTest, SaveCreatesPrivateFolderAndFileAtomically) {
  TempDir dir;
  const fs::path folder = dir.path() / "a" / "b";
  const fs::path file = folder / "profile.yaml";
  auto p = Parse("");
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE(p->Save(file).has_value());
  EXPECT_EQ(ModeOf(folder), 0700u);
  EXPECT_EQ(ModeOf(dir.path() / "a"), 0700u);
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_FALSE(fs::exists(folder / "profile.yaml.tmp"));
  auto text = safefile::ReadFile(file);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, kDefaultsYAML);

  // Saving again replaces the content and leaves nothing beside it.
  p->mode = "direct";
  ASSERT_TRUE(p->Save(file).has_value());
  auto again = Load(file);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->mode, "direct");
  // Listing the folder catches a leftover under any name, not just the ".tmp" one checked above.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"profile.yaml"});
}

// The order matters for a power cut: content must be on disk before the rename puts it under the
// final name, and the folder must be flushed afterwards so that the rename itself lasts.
TEST(ProfileTest, SaveFlushesBeforeAndAfterTheRename) {
  TempDir dir;
  // The /proc links show paths with symbolic links resolved. If the temporary folder lies behind
  // such a link, the expected strings match only when they are resolved too.
  const fs::path folder = fs::canonical(dir.path());
  const fs::path file = folder / "profile.yaml";
  auto p = Parse("");
  ASSERT_TRUE(p.has_value());
  std::vector<std::string> events;
  g_file_events = &events;
  // The result is kept and checked only after recording is off, so a failing ASSERT cannot leave
  // the pointer aimed at a dead vector.
  const auto saved = p->Save(file);
  g_file_events = nullptr;
  ASSERT_TRUE(saved.has_value()) << saved.error().message;

  const std::string tmp = file.string() + ".tmp";
  // Gives the index of the first equal event, or events.size() when there is none. A missing flush
  // of the temporary file therefore counts as later than the rename and fails the comparison
  // below.
  auto at = [&](const std::string& e) {
    return std::find(events.begin(), events.end(), e) - events.begin();
  };
  const auto flush_tmp = at("fsync " + tmp);
  const auto renamed = at("rename " + tmp + " " + file.string());
  const auto flush_dir = at("fsync " + folder.string());
  ASSERT_LT(renamed, static_cast<long>(events.size())) << ::testing::PrintToString(events);
  EXPECT_LT(flush_tmp, renamed) << ::testing::PrintToString(events);
  // A missing folder flush gives events.size(), which would pass the "after the rename" check, so
  // its presence is asserted first.
  ASSERT_LT(flush_dir, static_cast<long>(events.size())) << ::testing::PrintToString(events);
  EXPECT_GT(flush_dir, renamed) << ::testing::PrintToString(events);
}

// Each kind of failure must be recognisable: a missing file by its kNotFound kind, text that
// cannot be read by the "profile yaml: " prefix.
TEST(ProfileTest, LoadAndParseFailures) {
  TempDir dir;
  auto missing = Load(dir.path() / "none.yaml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(failure::kNotFound));

  auto bad = Parse("mode: [unclosed\n");
  ASSERT_FALSE(bad.has_value());
  // Only the start is compared here, whereas a value of the wrong kind has its message compared in
  // full, including the key it was found under.
  EXPECT_THAT(bad.error().message, ::testing::StartsWith("profile yaml: yaml: line"));

  auto kind = Parse("mode: rule\nproxies: {a: 1}\n");
  ASSERT_FALSE(kind.has_value());
  EXPECT_EQ(kind.error().message, "profile yaml: proxies: cannot read map as a list");

  // The document itself must be a map; a list at the top level is an error, not an empty profile.
  auto top = Parse("- a\n- b\n");
  ASSERT_FALSE(top.has_value());
  EXPECT_THAT(top.error().message, ::testing::StartsWith("profile yaml: "));
}

// Unknown keys, texts that read as other kinds, empty lists, long texts and
// non-ASCII names.
std::string UnusualDocument() {
  // Goes into a DOMAIN rule below, to show that a very long line comes back from a save in one
  // piece.
  const std::string long_text(5000, 'x');
  // The quotes inside are part of the test. Without them "0123", "1e3", "null" and "true" could be
  // read as a number, null or a boolean, so the writer must put quotes back where they are needed.
  return "zeta: keep me\n"
         "mode: global\n"
         "alpha:\n"
         "    nested: [1, \"2\", true, null, 1.5]\n"
         "    empty: []\n"
         "    text: \"0x1F\"\n"
         "global: \"yes\"\n"
         "lines_from: \"subscription:机场 A\"\n"
         "listen: \"0.0.0.0:7890\"\n"
         "allow_lan: true\n"
         "tun: true\n"
         "tun_mtu: 1500\n"
         "tun_strict_route: false\n"
         "ipv6: true\n"
         "fake_ip: false\n"
         "fake_ip_filter: [\"+.lan\", \"geosite:private\"]\n"
         "test_url: \"123\"\n"
         "dns:\n"
         "    remote: [\"tls://1.1.1.1\"]\n"
         "    hosts:\n"
         "        router.lan: 192.168.1.1\n"
         "        multi.test: [10.0.0.1, \"::1\"]\n"
         "        alias.test: real.example\n"
         "        none.test: []\n"
         "    policy:\n"
         "        - match: \"*.Corp.test\"\n"
         "          server: direct\n"
         "proxies:\n"
         "    - name: \"香港 01 🇭🇰\"\n"
         "      type: ss\n"
         "      server: hk.example\n"
         "      port: 8388\n"
         "      method: aes-128-gcm\n"
         "      password: \"0123\"\n"
         "    - name: \"null\"\n"
         "      type: trojan\n"
         "      server: \"1e3\"\n"
         "      port: 443\n"
         "      password: \"true\"\n"
         "      tls: {enabled: true, sni: \" spaced \", alpn: [h2, \"http/1.1\"]}\n"
         "subscriptions:\n"
         "    - name: \"机场 A\"\n"
         "      url: \"https://sub.example/x?token=a: b #c\"\n"
         "      rename: [{pattern: \"^\\\\[(.*)\\\\]\", replace: \"$1\"}]\n"
         "      flag: true\n"
         "groups:\n"
         "    - name: \"on\"\n"
         "      type: select\n"
         "      proxies: [\"香港 01 🇭🇰\", DIRECT]\n"
         "    - name: auto\n"
         "      type: url-test\n"
         "      use: [\"机场 A\"]\n"
         "      tolerance: 50\n"
         "rule_sets:\n"
         "    - {name: ads, url: \"https://rules.example/ads.list\", format: list, interval: 24h}\n"
         "browser_listen: \"127.0.0.1:7891\"\n"
         "rules:\n"
         "    - \"DOMAIN-SUFFIX,example.com,on\"\n"
         "    - \"DOMAIN,"
         + long_text +
         ",DIRECT\"\n"
         "    - \"MATCH,DIRECT\"\n"
         "listeners:\n"
         "    - name: work\n"
         "      type: socks\n"
         "      listen: \"0.0.0.0:7920\"\n"
         "      users: [{username: u, password: \"~\"}]\n"
         "      rules: t1\n"
         "sub_rules:\n"
         "    \"007\": [\"DOMAIN,a,DIRECT\"]\n"
         "    t1: []\n"
         "nicknames:\n"
         "    \"香港 01 🇭🇰\": \"false\"\n"
         "via:\n"
         "    \"null\": \"香港 01 🇭🇰\"\n"
         "network_policies:\n"
         "    - name: home\n"
         "      match: {ssid: [\"Home*\"], cidr: [192.168.1.0/24]}\n"
         "      select: {\"on\": DIRECT}\n"
         "android: {}\n"
         "gateway: {enabled: false, interfaces: [br-lan]}\n"
         "overrides:\n"
         "    - name: o1\n"
         "      scope: all\n"
         "      enabled: false\n"
         "      nodes:\n"
         "          remove: [\"^HK\"]\n"
         "          patch:\n"
         "              - match: \".*\"\n"
         "                set: {udp_over_tcp: true, \"transport.headers\": {Host: \"x\"}}\n"
         "                servers: []\n"
         "              - match: \"a\"\n"
         "                via: \"on\"\n"
         "          add:\n"
         "              - uri: \"trojan://pw@added.example:443#a\"\n"
         "                name: added\n"
         "          via: {added: \"on\"}\n"
         "      groups:\n"
         "          delete: [auto]\n"
         "          members: {\"on\": {append: [added]}}\n"
         "      rules:\n"
         "          prepend: [\"DOMAIN,x.test,DIRECT\"]\n"
         "    - name: o2\n"
         "      scope: \"subscription:机场 A\"\n"
         "      rules: {}\n"
         "beta: \"\"\n"
         "\"123\": 7\n";
}

// Parses the document, checks what was read, writes it and parses that text again. The second
// profile must equal the first, and writing it must give the same text, so one save already
// reaches the stable form.
TEST(ProfileTest, UnusualDocumentSurvivesLoadSaveLoad) {
  auto p1 = Parse(UnusualDocument());
  ASSERT_TRUE(p1.has_value()) << p1.error().message;

  // What was read.
  EXPECT_EQ(p1->global, "yes");
  EXPECT_EQ(p1->test_url, "123");
  // A written false has to stay apart from an absent key, which would leave the optional empty.
  EXPECT_EQ(p1->tun_strict_route, std::optional<bool>(false));
  EXPECT_EQ(p1->fake_ip, std::optional<bool>(false));
  EXPECT_EQ(p1->ipv6, std::optional<bool>(true));
  ASSERT_EQ(p1->proxies.size(), 2u);
  EXPECT_EQ(p1->proxies[0].node.name, "香港 01 🇭🇰");
  EXPECT_EQ(p1->proxies[0].node.password, "0123");
  EXPECT_EQ(p1->proxies[1].node.name, "null");
  EXPECT_EQ(p1->proxies[1].node.server, "1e3");
  EXPECT_EQ(p1->proxies[1].node.tls->sni, " spaced ");
  EXPECT_EQ(p1->groups[0].name, "on");
  // The 14 characters beside the 5000 are "DOMAIN," and ",DIRECT", seven each.
  EXPECT_EQ(p1->rules[1].size(), 5000u + 14u);
  // A host given as a plain string is held as a list of one, in the same field as a written list.
  EXPECT_EQ(p1->dns.hosts.at("router.lan").values, std::vector<std::string>{"192.168.1.1"});
  EXPECT_EQ(p1->dns.hosts.at("multi.test").values, (std::vector<std::string>{"10.0.0.1", "::1"}));
  EXPECT_TRUE(p1->dns.hosts.at("none.test").values.empty());
  // Written as "*.Corp.test": parsing drops the leading "*." and lowers the case.
  EXPECT_EQ(p1->dns.policy[0].match, "corp.test");
  EXPECT_EQ(p1->sub_rules.at("007"), std::vector<std::string>{"DOMAIN,a,DIRECT"});
  EXPECT_TRUE(p1->sub_rules.at("t1").empty());
  EXPECT_EQ(p1->listeners[0].users[0].password, "~");
  // "android: {}" holds no settings but is still present, which differs from leaving the key out.
  ASSERT_TRUE(p1->android.has_value());
  ASSERT_TRUE(p1->gateway.has_value());
  ASSERT_EQ(p1->overrides.size(), 2u);
  const Override& o1 = p1->overrides[0];
  EXPECT_EQ(o1.enabled, std::optional<bool>(false));
  ASSERT_TRUE(o1.nodes.has_value());
  // "servers: []" is a present, empty list, while the second patch has no servers key at all.
  // Patches must keep the two apart.
  ASSERT_TRUE(o1.nodes->patch[0].servers.keys.has_value());
  EXPECT_TRUE(o1.nodes->patch[0].servers.keys->empty());
  EXPECT_FALSE(o1.nodes->patch[1].servers.keys.has_value());
  // A dotted name is one key of the map here; it is not split into nested ones.
  EXPECT_EQ(o1.nodes->patch[0].set.at("transport.headers"), tree::Tree::parse(R"({"Host":"x"})"));
  EXPECT_EQ(o1.nodes->add[0].uri, "trojan://pw@added.example:443#a");
  EXPECT_EQ(o1.nodes->add[0].node.name, "added");
  EXPECT_EQ(o1.groups->delete_, std::vector<std::string>{"auto"});
  EXPECT_FALSE(p1->overrides[1].enabled.has_value());
  EXPECT_TRUE(p1->overrides[1].rules.has_value());

  // The unknown keys, sorted.
  std::vector<std::string> extra_keys;
  // The document lists zeta first, yet iteration starts at "123": parsing has sorted the unknown
  // keys, digits ahead of letters.
  for (auto it = p1->extra.begin(); it != p1->extra.end(); ++it) extra_keys.push_back(it.key());
  EXPECT_EQ(extra_keys, (std::vector<std::string>{"123", "alpha", "beta", "zeta"}));
  EXPECT_EQ(p1->extra["alpha"]["text"], "0x1F");

  const std::string y1 = MustMarshal(*p1);
  auto p2 = Parse(y1);
  ASSERT_TRUE(p2.has_value()) << p2.error().message << "\n" << y1;
  EXPECT_EQ(*p2, *p1);
  EXPECT_EQ(MustMarshal(*p2), y1);

  // The unknown keys come after every known key, in sorted order.
  const std::size_t overrides_at = y1.find("\noverrides:");
  ASSERT_NE(overrides_at, std::string::npos);
  // The key has to be written in quotes, or it would read back as a number. The leading newline in
  // these searches pins each key to the start of a line, so a nested key cannot match.
  const std::size_t k123 = y1.find("\n\"123\": 7\n");
  const std::size_t alpha = y1.find("\nalpha:\n");
  const std::size_t beta = y1.find("\nbeta: \"\"\n");
  const std::size_t zeta = y1.find("\nzeta: keep me\n");
  ASSERT_NE(k123, std::string::npos) << y1;
  EXPECT_LT(overrides_at, k123);
  EXPECT_LT(k123, alpha);
  EXPECT_LT(alpha, beta);
  EXPECT_LT(beta, zeta);
  EXPECT_TRUE(y1.ends_with("zeta: keep me\n")) << y1;

  // Through a file as well.
  TempDir dir;
  ASSERT_TRUE(p1->Save(dir.path() / "profile.yaml").has_value());
  auto p3 = Load(dir.path() / "profile.yaml");
  ASSERT_TRUE(p3.has_value());
  EXPECT_EQ(*p3, *p1);
}

// Switches that were never set stay out of the text, while one set to false is written. For an
// entry with a link, only the link and the name are kept; server and port beside it are dropped,
// and an entry without a name gets no name key.
TEST(ProfileTest, OptionalSwitchesAndLinkEntriesAreWrittenAsRead) {
  auto p = Parse(
      "fake_ip: false\n"
      "proxies:\n"
      "    - uri: \"ss://YWVzLTEyOC1nY206cGFzcw@10.0.0.1:8388#link\"\n"
      "      name: mine\n"
      "      server: ignored.example\n"
      "      port: 1\n"
      "    - uri: \"ss://YWVzLTEyOC1nY206cGFzcw@10.0.0.1:8388#link\"\n");
  ASSERT_TRUE(p.has_value()) << p.error().message;
  const std::string y = MustMarshal(*p);
  EXPECT_NE(y.find("\nfake_ip: false\n"), std::string::npos) << y;
  EXPECT_EQ(y.find("tun_strict_route"), std::string::npos);
  EXPECT_EQ(y.find("ipv6"), std::string::npos);
  // The searched text runs from "proxies:" up to "groups:", so an extra key in either entry would
  // break the match.
  EXPECT_NE(y.find("proxies:\n"
                   "    - uri: ss://YWVzLTEyOC1nY206cGFzcw@10.0.0.1:8388#link\n"
                   "      name: mine\n"
                   "    - uri: ss://YWVzLTEyOC1nY206cGFzcw@10.0.0.1:8388#link\n"
                   "groups: []\n"),
            std::string::npos)
      << y;

  // The JSON form has the same two keys for a link entry.
  const tree::Tree j = p->ToJSON();
  EXPECT_EQ(j["proxies"][0], tree::Tree::parse(
                                 R"({"uri":"ss://YWVzLTEyOC1nY206cGFzcw@10.0.0.1:8388#link","name":"mine"})"));
  EXPECT_EQ(j["fake_ip"], false);
}

// Unknown keys live in the YAML form only: ToJSON leaves them out, and ProfileFromJSON ignores one
// that is sent in.
TEST(ProfileTest, JSONFormHasNoExtraKeys) {
  auto p = Parse("mode: rule\nunknown_key: 1\nrules: [\"MATCH,DIRECT\"]\n");
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE(p->extra.contains("unknown_key"));
  const tree::Tree j = p->ToJSON();
  EXPECT_FALSE(j.contains("unknown_key"));
  EXPECT_EQ(j["rules"], tree::Tree::parse(R"(["MATCH,DIRECT"])"));
  EXPECT_TRUE(j["proxies"].is_null());  // an always-written list the profile does not hold
  EXPECT_EQ(j["dns"]["direct"], tree::Tree::parse(R"(["system"])"));

  tree::Tree in = j;
  in["unknown_key"] = 2;
  in["dns"]["hosts"] = tree::Tree::parse(R"({"a.test":"10.0.0.1","b.test":["10.0.0.2","::1"]})");
  auto back = ProfileFromJSON(in);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_TRUE(back->extra.empty());
  EXPECT_EQ(back->dns.hosts.at("a.test").values, std::vector<std::string>{"10.0.0.1"});
  // JSON shows a host's values as a list even when there is one, while YAML writes a single value
  // as plain text, as the next check shows.
  EXPECT_EQ(back->ToJSON()["dns"]["hosts"],
            tree::Tree::parse(R"({"a.test":["10.0.0.1"],"b.test":["10.0.0.2","::1"]})"));
  EXPECT_NE(MustMarshal(*back).find("        a.test: 10.0.0.1\n"), std::string::npos) << MustMarshal(*back);

  in["dns"]["hosts"]["c.test"] = 5;
  auto bad = ProfileFromJSON(in);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "hosts value: want a string or a list of strings");
}

// Parse accepts a host with no value or only blanks. CheckDNS reports both and leaves them out of
// its result, so one good host remains of three.
TEST(ProfileTest, HostsFromYAMLWithNoOrBlankValue) {
  auto p = Parse(
      "dns:\n"
      "    hosts:\n"
      "        a.test:\n"
      "        b.test: \"  \"\n"
      "        c.test: 10.0.0.1\n");
  ASSERT_TRUE(p.has_value()) << p.error().message;
  const DNSCheck c = CheckDNS(p->dns, {});
  std::vector<std::string> msgs;
  for (const auto& e : c.failures) msgs.push_back(e.message);
  EXPECT_EQ(msgs, (std::vector<std::string>{"dns.hosts \"a.test\": no address or domain",
                                            "dns.hosts \"b.test\": no address or domain"}));
  ASSERT_EQ(c.hosts.size(), 1u);
  EXPECT_EQ(c.hosts[0].key, "c.test");
}

// The saved form built the long way: the whole profile's tree, its extra
// keys moved to the end in sorted order when they are not sorted already.
std::string WholeTreeYAML(const Profile& p) {
  tree::Tree t = tree::Encode(p, tree::Form::kYAML);
  std::vector<std::string> keys;
  for (auto it = p.extra.begin(); it != p.extra.end(); ++it) keys.push_back(it.key());
  if (!std::is_sorted(keys.begin(), keys.end())) {
    std::sort(keys.begin(), keys.end());
    // Assigning to a key that is already in the tree would leave it where it stands. Erasing first
    // makes each key land at the end, in sorted order.
    for (const std::string& k : keys) t.erase(k);
    for (const std::string& k : keys) t[k] = p.extra.at(k);
  }
  return tree::WriteYAML(t);
}

// Holds Marshal to the slower reference above for six profiles, mostly differing in how their
// unknown keys are ordered or named.
TEST(ProfileTest, SavedFormIsTheWholeTreesText) {
  auto parsed = Parse(UnusualDocument());
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  const Profile& base = *parsed;
  Profile unsorted = base;
  // Lands behind zeta, as keys keep the order in which they are added, so the extra keys are no
  // longer sorted.
  unsorted.extra["aaa"] = "unsorted";
  Profile repeats_sorted = base;  // an extra key beside the declared one it repeats
  repeats_sorted.extra["zz_mode"] = 1;
  repeats_sorted.extra["mode"] = "from extra";
  // Clone sorts the extra keys, which turns the two just added into the sorted case.
  repeats_sorted.extra = repeats_sorted.Clone().extra;
  Profile repeats_unsorted = repeats_sorted;
  repeats_unsorted.extra["aaa"] = tree::Tree::array({"x", tree::Tree::object({{"k", 1}})});
  Profile long_key = base.Clone();
  // Longer than the 1024 characters that YAML allows for an implicit key.
  long_key.extra[std::string(1100, 'k')] = tree::Tree::array({1, 2});
  Profile bare;  // no defaults: empty lists and texts
  const struct {
    const char* name;
    const Profile& p;
  } cases[] = {
      {"parsed", base},
      {"unsorted extra", unsorted},
      {"sorted extra repeating a key", repeats_sorted},
      {"unsorted extra repeating a key", repeats_unsorted},
      {"long extra key", long_key},
      {"no defaults", bare},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MustMarshal(c.p), WholeTreeYAML(c.p)) << c.name;
  }
  // Pins which value wins when an extra key repeats a declared one: the extra value if the extra
  // keys had to be moved, the declared value if they were sorted already.
  EXPECT_NE(MustMarshal(repeats_unsorted).find("\nmode: from extra\n"), std::string::npos);
  EXPECT_EQ(MustMarshal(repeats_sorted).find("from extra"), std::string::npos);
}

// Clone must equal what writing and parsing again would give, so it applies the same defaults and
// clean-ups and does not merely copy fields.
TEST(ProfileTest, CloneIsADeepCopyEqualToARoundTrip) {
  auto p = Parse(UnusualDocument());
  ASSERT_TRUE(p.has_value()) << p.error().message;
  // Changes that a round trip would undo or redo.
  p->mode.clear();
  p->listen.clear();
  p->dns.direct.clear();
  p->dns.policy.push_back({".Upper.Case.", " remote "});
  p->dns.hosts["X.Test."] = HostValue{{" 10.0.0.9 "}};
  p->proxies[0].uri = "ss://YWVzLTEyOC1nY206cGFzcw@10.0.0.1:8388#link";  // node fields beside it go
  p->overrides[0].nodes->add[0].node.server = "dropped.example";
  p->extra["aaa"] = "unsorted";

  const Profile c = p->Clone();
  auto round = Parse(MustMarshal(*p));
  ASSERT_TRUE(round.has_value()) << round.error().message;
  EXPECT_EQ(c, *round);
  EXPECT_EQ(MustMarshal(c), MustMarshal(*round));
  EXPECT_EQ(c.mode, "rule");
  // Setting a link turned this entry into a link entry, so just the name is left of its node
  // fields.
  EXPECT_EQ(c.proxies[0].node, node::Node{.name = "香港 01 🇭🇰"});
  EXPECT_EQ(c.extra.begin().key(), "123");

  // Edits of the copy, lists and maps included, never reach the original.
  Profile d = p->Clone();
  // Each edit goes into a different nested container. One that Clone shared with the original
  // would show in the checks that follow.
  d.proxies[1].node.tls->alpn.push_back("h3");
  d.groups[0].proxies.clear();
  d.sub_rules["007"].push_back("MATCH,DIRECT");
  d.overrides[0].nodes->patch[0].set["udp_over_tcp"] = false;
  d.extra["alpha"]["nested"].push_back(9);
  d.network_policies[0].select["on"] = "x";
  EXPECT_EQ(p->proxies[1].node.tls->alpn, (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_EQ(p->groups[0].proxies.size(), 2u);
  EXPECT_EQ(p->sub_rules.at("007").size(), 1u);
  EXPECT_EQ(p->overrides[0].nodes->patch[0].set.at("udp_over_tcp"), true);
  // Still the five items of the document; the 9 went into the copy only.
  EXPECT_EQ(p->extra["alpha"]["nested"].size(), 5u);
  EXPECT_EQ(p->network_policies[0].select.at("on"), "DIRECT");
}

// MainGroup is the first group of type select, not simply the first group. Once the select groups
// are erased the answer is empty, although "auto" is still there.
TEST(ProfileTest, MainGroupAndFakeIP) {
  Profile p;
  EXPECT_EQ(p.MainGroup(), "");
  p.groups = {{.name = "auto", .type = "url-test"}, {.name = "main", .type = "select"},
              {.name = "second", .type = "select"}};
  EXPECT_EQ(p.MainGroup(), "main");
  p.groups.erase(p.groups.begin() + 1, p.groups.end());
  EXPECT_EQ(p.MainGroup(), "");

  struct Case {
    bool tun;
    std::optional<Gateway> gateway;
    std::string mode;
    std::optional<bool> fake_ip;
    bool want;
  };
  // Fake IP needs the tun or an enabled gateway. Given one of those it is on by default, and
  // either direct mode or an explicit false turns it off.
  const std::vector<Case> cases = {
      {true, std::nullopt, "rule", std::nullopt, true},
      {true, std::nullopt, "direct", std::nullopt, false},
      {true, std::nullopt, "global", true, true},
      {true, std::nullopt, "rule", false, false},
      {false, std::nullopt, "rule", std::nullopt, false},
      {false, Gateway{.enabled = false}, "rule", std::nullopt, false},
      {false, Gateway{.enabled = true}, "rule", std::nullopt, true},
  };
  for (const Case& c : cases) {
    Profile q;
    q.tun = c.tun;
    q.gateway = c.gateway;
    q.mode = c.mode;
    q.fake_ip = c.fake_ip;
    EXPECT_EQ(q.UsesFakeIP(), c.want) << c.tun << " " << c.mode;
  }
}

// An entry is either a link, which is parsed and may be given another name, or an inline node,
// which is validated. Errors from ParseURI and Validate come through with their message unchanged.
TEST(ProxyEntryTest, Resolve) {
  const std::string link = "ss://YWVzLTEyOC1nY206cGFzcw@10.0.0.1:8388#link";
  auto own = node::ParseURI(link);
  ASSERT_TRUE(own.has_value()) << own.error().message;

  ProxyEntry plain{link, {}};
  auto a = plain.Resolve();
  ASSERT_TRUE(a.has_value()) << a.error().message;
  EXPECT_EQ(a->name, own->name);

  ProxyEntry renamed{link, node::Node{.name = "mine"}};
  auto b = renamed.Resolve();
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->name, "mine");
  EXPECT_EQ(b->server, "10.0.0.1");

  ProxyEntry broken{"ss://", {}};
  auto c = broken.Resolve();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message, node::ParseURI("ss://").error().message);

  // Lacks only the password: the copy below that adds one resolves, and comes back as the same
  // node.
  ProxyEntry inline_bad{"", node::Node{.name = "x", .type = "trojan", .server = "a.example", .port = 443}};
  auto d = inline_bad.Resolve();
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message, inline_bad.node.Validate().error().message);

  ProxyEntry inline_ok = inline_bad;
  inline_ok.node.password = "pw";
  auto e = inline_ok.Resolve();
  ASSERT_TRUE(e.has_value()) << e.error().message;
  EXPECT_EQ(*e, inline_ok.node);
}

}  // namespace
}  // namespace ostrel::profile
