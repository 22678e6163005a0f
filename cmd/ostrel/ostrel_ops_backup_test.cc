// Backups end to end: an encrypted backup written by `ostrel profile
// backup`, restored into a new data folder with a preview and an apply
// (rule modules and overrides included), a tampered public backup, a stale
// revision, and the schedule commands.

#include <gtest/gtest.h>

#include <string>

#include "cmd/ostrel/daemon_fixture_test.h"

namespace ostrel {
namespace {

using namespace opstest;

constexpr const char* kSecrets[] = {"trojan-secret-pw", "ss-secret-pw"};

class BackupOps : public DaemonTest {
 protected:
  void WriteSecretive() {
    WriteProfile(ProfileHead() +
                 "proxies:\n"
                 "  - {name: Tokyo, type: trojan, server: t.example, port: 443, password: trojan-secret-pw, "
                 "tls: {enabled: true, sni: t.example}}\n"
                 "  - {name: Osaka, type: shadowsocks, server: 127.0.0.1, port: 8388, method: aes-256-gcm, "
                 "password: ss-secret-pw}\n"
                 "groups:\n  - {name: Proxy, type: select, proxies: [Tokyo, Osaka, DIRECT]}\n"
                 "rules:\n  - DOMAIN-SUFFIX,example.org,Proxy\n  - MATCH,DIRECT\n"
                 "overrides:\n  - name: work\n    scope: all\n    rules:\n      prepend: ['DOMAIN,o1.test,DIRECT']\n");
  }
  tree::Tree Profile() { return APIGet("/v1/profile?secrets=true"); }
  // The module list without the times, which a restore sets anew.
  tree::Tree Modules() {
    auto list = Ostrel({"--json", "module", "list"});
    EXPECT_EQ(list.code, 0) << list.err;
    tree::Tree mods = JSONOf(list.out)["modules"];
    for (auto& m : mods) {
      for (const char* k : {"added", "updated", "checked"}) m.erase(k);
    }
    return mods;
  }
};

TEST_F(BackupOps, EncryptedBackupRestoresIntoANewFolder) {
  WriteSecretive();
  StartDaemon();
  auto sel = Ostrel({"group", "select", "--group", "Proxy", "--member", "Osaka"});
  ASSERT_EQ(sel.code, 0) << sel.out << sel.err;
  // Two pasted modules: the second moved first, the first turned off.
  for (const char* text : {"name: Ads\nrules: [\"DOMAIN-SUFFIX,ads.test,REJECT\"]\nhosts: {nas.test: 10.0.0.7}\n",
                           "name: Local\nrules: [\"DOMAIN,l.test,DIRECT\"]\n"}) {
    auto added = Ostrel({"module", "add", "--file", "-", "--yes"}, text);
    ASSERT_EQ(added.code, 0) << added.out << added.err;
  }
  ASSERT_EQ(Ostrel({"module", "set", "--name", "Local", "--position", "0"}).code, 0);
  ASSERT_EQ(Ostrel({"module", "disable", "--name", "Ads"}).code, 0);
  const tree::Tree mods_before = Modules();
  ASSERT_EQ(mods_before.size(), 2u);
  const std::string file = (dir_.path() / "b.enc").string();
  auto made = Ostrel({"profile", "backup", "--include-secrets", "--passphrase", "-", "--file", file},
                     "correct horse battery\n");
  ASSERT_EQ(made.code, 0) << made.out << made.err;
  EXPECT_EQ(JSONOf(made.out)["encrypted"], true) << made.out;
  const std::string sealed = ReadAll(file);
  for (const char* s : kSecrets) EXPECT_EQ(sealed.find(s), std::string::npos) << s;
  const tree::Tree before = Profile();
  // Neither the secrets nor the passphrase reach the log.
  const std::string log = daemon_->err();
  for (const char* s : kSecrets) EXPECT_EQ(log.find(s), std::string::npos) << s;
  EXPECT_EQ(log.find("correct horse battery"), std::string::npos);
  StopDaemon();

  // A new computer: a data folder of its own.
  home_ = (dir_.path() / "home2").string();
  addr_ = "127.0.0.1:" + std::to_string(FreeTcpPort());
  StartDaemon();
  auto preview = Ostrel({"--json", "profile", "restore", "--file", file, "--passphrase", "-"}, "correct horse battery\n");
  ASSERT_EQ(preview.code, 0) << preview.out << preview.err;
  const tree::Tree p = JSONOf(preview.out);
  ASSERT_TRUE(p.value("can_apply", false)) << preview.out;
  int added = 0;
  for (const auto& c : p["changes"]) added += c.value("section", "") == "modules" && c.value("kind", "") == "added";
  EXPECT_EQ(added, 2) << preview.out;
  auto applied = Ostrel({"profile", "restore", "--apply", "--preview", p.value("preview_id", "")});
  ASSERT_EQ(applied.code, 0) << applied.out << applied.err;
  EXPECT_EQ(JSONOf(applied.out)["summary_code"], "restore.done") << applied.out;
  EXPECT_EQ(JSONOf(applied.out).value("backup_id", "").size(), 32u) << applied.out;
  const tree::Tree after = Profile();
  EXPECT_EQ(after["yaml"], before["yaml"]) << "nodes, groups, rules, overrides and secrets as they were";
  EXPECT_EQ(ReadHomeJSON("state.json")["selected"]["Proxy"], "Osaka");
  EXPECT_EQ(Modules(), mods_before) << "content, order, on and off as they were";
  RestartDaemon();
  EXPECT_EQ(Modules(), mods_before) << "and kept over a restart";

  const std::string log2 = daemon_->err();
  for (const char* s : kSecrets) EXPECT_EQ(log2.find(s), std::string::npos) << s;
  EXPECT_EQ(log2.find("correct horse battery"), std::string::npos);
  auto listed = Ostrel({"profile", "list-backups"});
  EXPECT_EQ(listed.code, 0);
  EXPECT_NE(listed.out.find("before backup import"), std::string::npos) << listed.out;
}

TEST_F(BackupOps, TamperedPublicBackupAndStaleRevision) {
  WriteSecretive();
  StartDaemon();
  const std::string file = (dir_.path() / "pub.json").string();
  auto made = Ostrel({"profile", "backup", "--file", file});
  ASSERT_EQ(made.code, 0) << made.out << made.err;
  std::string text = ReadAll(file);
  for (const char* s : kSecrets) EXPECT_EQ(text.find(s), std::string::npos) << s;
  // TLS checks turned off in the file: the live password must not follow.
  tree::Tree doc = JSONOf(text);
  doc["profile"]["proxies"][0]["tls"]["insecure"] = true;
  WriteAll(dir_.path() / "tampered.json", tree::WriteJSON(doc, 2));
  auto tampered = Ostrel({"--json", "profile", "restore", "--file", (dir_.path() / "tampered.json").string()});
  EXPECT_NE(tampered.code, 0) << tampered.out;
  EXPECT_NE(tampered.err.find("inconsistent or invalid omission metadata"), std::string::npos) << tampered.err;

  auto point = Ostrel({"--json", "profile", "checkpoint", "--reason", "mark"});
  ASSERT_EQ(point.code, 0) << point.err;
  const std::string id = JSONOf(point.out).value("id", "");
  auto stale = Ostrel({"--json", "profile", "restore", "--backup", id, "--expect-revision", "000000000000"});
  EXPECT_NE(stale.code, 0);
  EXPECT_NE(stale.err.find("\"conflict\""), std::string::npos) << stale.err;

  auto sched = Ostrel({"autobackup", "set", "--enabled", "--keep", "3"});
  ASSERT_EQ(sched.code, 0) << sched.err;
  EXPECT_EQ(JSONOf(sched.out)["enabled"], true) << sched.out;
  EXPECT_EQ(JSONOf(sched.out)["keep"], 3) << sched.out;
  auto run = Ostrel({"autobackup", "run"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(JSONOf(run.out)["saved"], true) << run.out;
  EXPECT_EQ(JSONOf(Ostrel({"autobackup", "show"}).out)["backups"], 1);
  EXPECT_EQ(Ostrel({"autobackup", "set"}).code == 0, false);
}

TEST_F(BackupOps, WebDAVSettingsKeepThePasswordOutOfSightAndRefusePlainHttpOut) {
  WriteSecretive();
  StartDaemon();
  auto set = Ostrel({"webdav", "set", "--url", "https://dav.site.test/backups/", "--username", "me", "--password", "-",
                     "--keep", "2"},
                    "webdav-pass-xyz\n");
  ASSERT_EQ(set.code, 0) << set.out << set.err;
  auto shown = Ostrel({"webdav", "show"});
  ASSERT_EQ(shown.code, 0) << shown.err;
  const tree::Tree view = JSONOf(shown.out);
  EXPECT_EQ(view["password_set"], true) << shown.out;
  EXPECT_EQ(view["username"], "me") << shown.out;
  EXPECT_EQ(view["keep"], 2) << shown.out;
  auto plain = Ostrel({"webdav", "set", "--url", "http://dav.site.test/backups/"});
  EXPECT_NE(plain.code, 0);
  EXPECT_NE((plain.out + plain.err).find("plain http to dav.site.test would send the password in the clear"),
            std::string::npos)
      << plain.out << plain.err;
  EXPECT_EQ(ReadHomeJSON("state.json")["webdav"]["url"], "https://dav.site.test/backups/");
  for (const std::string& text : {shown.out, ReadAll(home_ + "/state.json"), daemon_->err()}) {
    EXPECT_EQ(text.find("webdav-pass-xyz"), std::string::npos);
  }
}

}  // namespace
}  // namespace ostrel
