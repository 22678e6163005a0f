// The public form, restore preparation, differences and the store's
// durability across a killed writer and a full disk.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/backup/backup.h"
#include "internal/proxycore/prototest/prototest.h"
#include "internal/safefile/safefile.h"
#include "internal/tree/tree.h"

namespace ostrel::backup {
namespace {

namespace fs = std::filesystem;
using proxycore::prototest::TempDir;

// A profile full of secrets, each a distinct word the tests grep for.
profile::Profile Secretive() {
  // Order and names in this fixture matter: tests reach the trojan node as proxies[0] and the
  // subscription as subscriptions[0], and expected rows such as "override_node:o1 / extra" are
  // built from the names.
  auto p = profile::Parse(R"(mode: rule
listen: 127.0.0.1:7890
test_url: https://probe.example/generate_204?token=SECRETTESTURL
dns:
    remote: ["https://dns.example/dns-query?key=SECRETDOHKEY"]
    direct: [system]
proxies:
    - {name: tro, type: trojan, server: t.example, port: 443, password: SECRETTROJANPW, tls: {sni: t.example}}
    - name: vl
      type: vless
      server: v.example
      port: 443
      uuid: 11111111-2222-3333-4444-SECRETUUID00
      transport: {type: ws, path: /SECRETWSPATH, host: v.example, headers: {X-Key: SECRETHEADER}}
      tls: {sni: v.example}
    - {name: plain, type: socks5, server: s.example, port: 1080}
subscriptions:
    - {name: sub1, url: "https://sub.example/api?token=SECRETSUBTOKEN"}
rule_sets:
    - {name: rs1, url: "https://rules.example/list?key=SECRETRULEKEY"}
groups:
    - {name: Proxy, type: select, proxies: [tro, vl, plain, DIRECT], url: "https://check.example/?k=SECRETGROUPURL"}
listeners:
    - {name: lan, type: socks, listen: "127.0.0.1:1081", users: [{username: me, password: SECRETLISTENERPW}]}
rules: ["MATCH,Proxy"]
overrides:
    - name: o1
      scope: all
      nodes:
          add:
              - {name: extra, type: trojan, server: e.example, port: 443, password: SECRETOVERRIDEPW}
          patch:
              - {match: "^vl", set: {transport.headers: {X-Tok: SECRETPATCHHDR}, transport.path: /SECRETPATCHPATH}}
)");
  EXPECT_TRUE(p) << p.error().message;
  return *p;
}

// SECRETUUID is only the start of the fixture's last uuid group, SECRETUUID00, which is enough for
// a substring search. A new secret in the fixture needs its word here, or neither the leak checks
// nor the table check will cover it.
const std::vector<std::string> kSecretWords = {
    "SECRETTESTURL", "SECRETDOHKEY",     "SECRETTROJANPW",   "SECRETUUID",      "SECRETWSPATH",
    "SECRETHEADER",  "SECRETSUBTOKEN",   "SECRETRULEKEY",    "SECRETGROUPURL",  "SECRETLISTENERPW",
    "SECRETOVERRIDEPW", "SECRETPATCHHDR", "SECRETPATCHPATH"};

// Looks for plain substrings, so a word is also caught inside a longer value such as a URL's
// query.
void ExpectNoSecret(const std::string& text, const std::string& what) {
  for (const auto& w : kSecretWords) EXPECT_EQ(text.find(w), std::string::npos) << what << " shows " << w;
}

TEST(PublicForm, CarriesNoSecretAndRowsForEach) {
  const profile::Profile p = Secretive();
  // The full export is the control: the password must show in its encoded text, which proves that
  // the search can find a word that was left in.
  auto full = Export(p, Selections{{"Proxy", "tro"}}, {}, true);
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_TRUE(full->omitted.empty());
  EXPECT_NE(Encode(*full).find("SECRETTROJANPW"), std::string::npos);

  auto pub = Export(p, Selections{{"Proxy", "tro"}}, {}, false);
  ASSERT_TRUE(pub) << pub.error().message;
  const std::string text = Encode(*pub);
  ExpectNoSecret(text, "the public document");
  // Keyed as "kind:name", the form of the expected keys below.
  std::map<std::string, std::string> rows;
  for (const auto& o : pub->omitted) rows[o.kind + ":" + o.name] = o.identity;
  // The node "plain" is expected too: an entry gets its row even when it has no credential to
  // leave out.
  for (const char* key : {"node:tro", "node:vl", "node:plain", "subscription:sub1", "rule_set:rs1", "url:test_url",
                          "url:dns.remote.0", "url:group_url:Proxy", "listener_user:lan / me",
                          "override_node:o1 / extra", "override_headers:o1 / patch 0",
                          "override_field:o1 / patch 0 / transport.path"}) {
    // This must stop the test before the next line, where rows[key] would insert an empty entry
    // for a missing key.
    ASSERT_TRUE(rows.contains(key)) << key;
    EXPECT_EQ(rows[key].size(), 64u) << key;
  }
  EXPECT_FALSE(rows.contains("url:dns.direct.0")) << "\"system\" has no scheme";
  for (const auto& o : pub->omitted) {
    // "plain" has nothing to ask back, while "vl" names three fields. The vectors are compared in
    // order, so the field names must come sorted.
    if (o.name == "plain") EXPECT_TRUE(o.required.empty());
    if (o.name == "vl") EXPECT_EQ(o.required, (std::vector<std::string>{"transport.headers", "transport.path", "uuid"}));
  }
  // A fresh salt each time.
  auto again = Export(p, {}, {}, false);
  // The salt goes into each identity, so the same unchanged entry gets another identity in the
  // next export. Rows of two exports therefore cannot be matched by identity.
  EXPECT_NE(again->salt, pub->salt);
  EXPECT_NE(again->omitted[0].identity, pub->omitted[0].identity);

  // The one table lists every secret of the fixture.
  const auto secrets = ProfileSecrets(p);
  // Walks the words and not the table, so a secret that ProfileSecrets misses fails under its own
  // name. Further entries in the table do no harm.
  for (const auto& w : kSecretWords) {
    if (w == "SECRETTESTURL" || w == "SECRETDOHKEY" || w == "SECRETSUBTOKEN" || w == "SECRETRULEKEY" ||
        w == "SECRETGROUPURL") {
      continue;  // addresses, not credentials
    }
    bool found = false;
    // A substring match, since a value can be longer than its word: the fixture's path is
    // "/SECRETWSPATH".
    for (const auto& s : secrets) found = found || s.find(w) != std::string::npos;
    EXPECT_TRUE(found) << w;
  }
}

TEST(Prepare, TakesSecretsBackOnlyForTheSameEntry) {
  const profile::Profile live = Secretive();
  auto pub = Export(live, {}, {}, false);
  ASSERT_TRUE(pub);
  // The document goes through its text form and back, so anything the encoding lost would show in
  // the comparison with the live profile below.
  auto back = Decode(Encode(*pub));
  ASSERT_TRUE(back) << back.error().message;
  auto prepared = Prepare(*back, live, {});
  ASSERT_TRUE(prepared) << prepared.error().message;
  EXPECT_TRUE(prepared->issues.empty()) << ::testing::PrintToString(prepared->issues);
  EXPECT_TRUE(prepared->missing_credentials.empty());
  // Whole profiles are compared, which covers URLs, listener users and overrides as well as the
  // nodes.
  EXPECT_EQ(prepared->profile, live) << "everything came back from the live twin";

  // Against a fresh data folder nothing can be taken back.
  profile::Profile empty = *profile::Parse("mode: rule\n");
  // Prepare still succeeds with nothing to copy from: it reports the gaps instead of refusing the
  // document.
  auto fresh = Prepare(*back, empty, {});
  ASSERT_TRUE(fresh) << fresh.error().message;
  // Nodes are listed by bare name here, and the other gaps go to issues as "kind: name" in sorted
  // order. "plain" is in neither list because it needed nothing back.
  EXPECT_EQ(fresh->missing_credentials, (std::vector<std::string>{"tro", "vl"}));
  EXPECT_EQ(fresh->issues,
            (std::vector<std::string>{"listener user: lan / me", "override field: o1 / patch 0 / transport.path",
                                      "override headers: o1 / patch 0", "override node: o1 / extra", "rule set: rs1",
                                      "setting: dns.remote.0", "setting: group_url:Proxy", "setting: test_url",
                                      "subscription: sub1"}));
  for (const auto& e : fresh->profile.proxies) {
    if (e.node.name == "tro") EXPECT_TRUE(e.node.missing_credentials);
  }
}

// A public backup edited after export cannot receive the live secrets.
TEST(Prepare, TamperedPublicNodeGetsNoSecret) {
  const profile::Profile live = Secretive();
  auto pub = Export(live, {}, {}, false);
  ASSERT_TRUE(pub);
  struct Case {
    std::string name;
    std::function<void(node::Node&)> edit;
  } cases[] = {
      {"insecure TLS", [](node::Node& n) { n.tls->insecure = true; }},
      {"TLS removed", [](node::Node& n) { n.tls.reset(); }},
      {"other server", [](node::Node& n) { n.server = "evil.example"; }},
  };
  // Each edit changes where or how the password of "tro" would be sent, while the node keeps its
  // name and type.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy for each case, so the edits do not add up.
    Document d = *pub;
    c.edit(d.profile.proxies[0].node);
    // The document's node no longer matches its row: refused outright.
    EXPECT_FALSE(Prepare(d, live, {}));
    // A forger who also recomputes the row: accepted, but no secret is copied.
    for (auto& o : d.omitted) {
      if (o.kind == "node" && o.name == "tro") {
        // A row's identity is the digest of the salt and the node's JSON form. Computed again
        // after the edit, it fits the edited node, which still differs from the live "tro".
        o.identity = internal::Digest(d.salt, tree::Encode(d.profile.proxies[0].node, tree::Form::kJSON));
      }
    }
    auto p = Prepare(d, live, {});
    ASSERT_TRUE(p) << p.error().message;
    // Both checks are needed: the empty password shows that nothing was copied, and the mark shows
    // that the node is known to be incomplete.
    EXPECT_EQ(p->profile.proxies[0].node.password, "");
    EXPECT_TRUE(p->profile.proxies[0].node.missing_credentials);
  }
}

TEST(Prepare, RefusesInconsistentDocuments) {
  const profile::Profile live = Secretive();
  auto pub = *Export(live, {}, {}, false);
  auto full = *Export(live, {}, {}, true);
  struct Case {
    std::string name;
    Document doc;
    std::string want;
  };
  // Each case breaks one rule in its own copy of a good document, so the exact message tells which
  // check refused it.
  std::vector<Case> cases;
  {
    Document d = full;
    // The identity has the 64 characters of an exported row, so the fault lies in a full document
    // having a row at all.
    d.omitted.push_back({"node", "tro", std::string(64, 'a'), {}});
    cases.push_back({"full with omission", d, "full backup cannot contain omissions"});
  }
  {
    Document d = pub;
    // The copy repeats the whole row, so kind and name occur twice.
    d.omitted.push_back(d.omitted[0]);
    cases.push_back({"duplicate", d, "duplicate omission"});
  }
  {
    Document d = pub;
    // A share link can carry a credential in its text, so a public node may not have one even when
    // its fields are clean of secrets.
    d.profile.proxies[0].uri = "trojan://x@t.example:443#tro";
    cases.push_back({"share link", d, "invalid public node or omission metadata"});
  }
  {
    Document d = pub;
    // The row for sub1 still says that the address was left out, which the filled-in url
    // contradicts.
    d.profile.subscriptions[0].url = "https://sub.example/left";
    cases.push_back({"address left in", d, "invalid public subscription metadata"});
  }
  {
    Document d = pub;
    d.profile.test_url = "https://left.example/";
    cases.push_back({"URL left in", d, "public backup contains an unredacted URL"});
  }
  for (const auto& c : cases) {
    auto r = Prepare(c.doc, live, {});
    // Has to be an ASSERT, because r.error() below may only be read when r holds no value.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.want) << c.name;
  }
}

TEST(Diff, ShowsNoSecretAndFailsWhenAProfileCannotBeRead) {
  const profile::Profile a = Secretive();
  profile::Profile b = a;
  // This word is not in kSecretWords, so ExpectNoSecret would miss it and the test searches for it
  // separately below.
  b.proxies[0].node.password = "SECRETOTHERPW";
  b.mode = "global";
  // The fixture's only rule moves to second place, so the added line is the one reported as "Rule
  // 1".
  b.rules = {"DOMAIN,x.example,DIRECT", "MATCH,Proxy"};
  auto d = Diff(a, b, {{"Proxy", "tro"}}, {{"Proxy", "vl"}});
  ASSERT_TRUE(d) << d.error().message;
  std::string all;
  for (const auto& x : *d) all += tree::EncodeJSON(x) + "\n";
  ExpectNoSecret(all, "the differences");
  EXPECT_EQ(all.find("SECRETOTHERPW"), std::string::npos);
  // Returns a pointer into *d, or null when there is no such row. That is why each lookup is
  // asserted before its fields are read.
  auto find = [&](const std::string& section, const std::string& name) -> const Difference* {
    for (const auto& x : *d) {
      if (x.section == section && x.name == name) return &x;
    }
    return nullptr;
  };
  ASSERT_TRUE(find("nodes", "tro"));
  // A changed credential is told by the name of its field alone; fixed text stands where the old
  // value would be.
  EXPECT_EQ(find("nodes", "tro")->before, "[sensitive fields hidden]");
  EXPECT_EQ(find("nodes", "tro")->fields, std::vector<std::string>{"password"});
  ASSERT_TRUE(find("settings", "mode"));
  // Values are shown as JSON, hence the quotes inside the string.
  EXPECT_EQ(find("settings", "mode")->after, "\"global\"");
  ASSERT_TRUE(find("selected", "Proxy"));
  ASSERT_TRUE(find("rules", "Rule 1"));
  EXPECT_TRUE(Diff(a, a, {}, {})->empty());

  profile::Profile broken = a;
  // Only the new side is broken, yet the whole call must fail and not return a partial list.
  broken.proxies[0] = profile::ProxyEntry{"notalink://", {}};
  EXPECT_FALSE(Diff(a, broken, {}, {})) << "a failed export is no \"unchanged\"";
}

TEST(RuleDiff, LineNumbersAndTies) {
  auto diff = internal::RuleDiff({"A", "B"}, {"B", "A"});
  ASSERT_EQ(diff.size(), 2u);
  EXPECT_EQ(diff[0], (internal::RuleChange{false, 1, "A"}));
  EXPECT_EQ(diff[1], (internal::RuleChange{true, 2, "A"}));
  // The common prefix takes two of the X lines, so the one left over is the third: removals carry
  // the old list's line number.
  auto three = internal::RuleDiff({"X", "X", "X"}, {"X", "X"});
  ASSERT_EQ(three.size(), 1u);
  EXPECT_EQ(three[0].line, 3);
}

// --- the store's durability ---

Document Small() { return *Export(*profile::Parse("mode: rule\nrules: [\"MATCH,DIRECT\"]\n"), {}, {}, true); }

TEST(StoreDurability, KillAtEachStepLeavesAReadableStore) {
  for (const char* step : {"written", "renamed", "synced"}) {
    SCOPED_TRACE(step);
    TempDir dir;
    const Store store{.folder = dir.path() / "backups"};
    // One complete point exists before the kill, so there is something that the killed writer
    // could damage.
    ASSERT_TRUE(store.Save(Small(), "before"));
    pid_t child = ::fork();
    if (child == 0) {
      // Set after the fork, the hook exists only in the child's memory and the parent's later
      // saves run without it.
      internal::save_step = [step](std::string_view s) {
        // SIGKILL cannot be caught, so no cleanup code runs and the files stay just as they were
        // at this step.
        if (s == step) ::kill(::getpid(), SIGKILL);
      };
      (void)store.Save(Small(), "killed");
      // Reached only if the step never fired; the parent then sees a normal exit and fails. _exit
      // skips the exit handlers the child inherited from the test program.
      _exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    auto scanned = store.Scan();
    ASSERT_TRUE(scanned);
    EXPECT_TRUE(scanned->damaged.empty());
    ASSERT_GE(scanned->points.size(), 1u);
    // At "written" the second point still has its temporary name, which Scan passes over, leaving
    // 1. From "renamed" on it has its final name, making 2.
    EXPECT_EQ(scanned->points.size(), std::string(step) == "written" ? 1u : 2u);
    for (const auto& info : scanned->points) EXPECT_TRUE(store.Read(info.id)) << info.id;
    // The store goes on saving beside a leftover temporary file.
    EXPECT_TRUE(store.Save(Small(), "after"));
  }
}

TEST(StoreDurability, FullDiskInside) {
  const char* dir = std::getenv("OSTREL_FULL_DISK");
  if (!dir) GTEST_SKIP() << "run by StoreDurability.FullDiskInNamespace";
  const Store store{.folder = fs::path(dir) / "backups"};
  ASSERT_TRUE(store.Save(Small(), "fits"));
  // A document larger than the whole file system.
  profile::Profile big = *profile::Parse("mode: rule\n");
  // Each rule has at least 32 characters, so 4000 make 128,000 bytes or more: too much for the 64k
  // mount, yet far below the store's 8 MiB limit. The write has to fail, not the size check.
  for (int i = 0; i < 4000; ++i) big.rules.push_back("DOMAIN,host-" + std::to_string(i) + ".example.com,DIRECT");
  auto doc = Export(big, {}, {}, true);
  auto saved = store.Save(*doc, "too big");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "cannot write recovery point");
  // Counts whatever is in the folder, so the single entry must be the point saved as "fits".
  int entries = 0;
  for (const auto& e : fs::directory_iterator(store.folder)) {
    ++entries;
    EXPECT_FALSE(e.path().filename().string().starts_with(".tmp-")) << "half-written file left";
  }
  EXPECT_EQ(entries, 1);
  EXPECT_EQ(store.Scan()->points.size(), 1u);
}

TEST(StoreDurability, FullDiskInNamespace) {
  // The variable marks the inner run, which must not start another one.
  if (std::getenv("OSTREL_FULL_DISK")) GTEST_SKIP();
  // A trial run: -r maps the user to root in a new user namespace and -m adds a mount namespace,
  // which together allow the mount below without real root rights.
  if (std::system("unshare -rm true 2>/dev/null") != 0) GTEST_SKIP() << "no user namespaces here";
  TempDir mnt;
  // Resolved here, in the test process; inside the shell the same link would name the shell.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // The mount exists only in the new namespace and goes away with it. With exec the test replaces
  // the shell, so its exit status is what std::system gets.
  const std::string cmd = "unshare -rm sh -c 'mount -t tmpfs -o size=64k tmpfs " + mnt.path().string() +
                          " && OSTREL_FULL_DISK=" + mnt.path().string() + " exec " + self +
                          " --gtest_filter=StoreDurability.FullDiskInside'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace
}  // namespace ostrel::backup
