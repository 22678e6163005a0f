// Backups end to end: an encrypted backup written by `ostrel profile
// backup`, restored into a new data folder with a preview and an apply,
// a tampered public backup, a stale revision, and the schedule commands.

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
                 "rules:\n  - DOMAIN-SUFFIX,example.org,Proxy\n  - MATCH,DIRECT\n");
  }
  tree::Tree Profile() { return APIGet("/v1/profile?secrets=true"); }
};

TEST_F(BackupOps, EncryptedBackupRestoresIntoANewFolder) {
  WriteSecretive();
  StartDaemon();
  auto sel = Ostrel({"group", "select", "--group", "Proxy", "--member", "Osaka"});
  ASSERT_EQ(sel.code, 0) << sel.out << sel.err;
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
  auto applied = Ostrel({"profile", "restore", "--apply", "--preview", p.value("preview_id", "")});
  ASSERT_EQ(applied.code, 0) << applied.out << applied.err;
  EXPECT_EQ(JSONOf(applied.out)["summary_code"], "restore.done") << applied.out;
  EXPECT_EQ(JSONOf(applied.out).value("backup_id", "").size(), 32u) << applied.out;
  const tree::Tree after = Profile();
  EXPECT_EQ(after["yaml"], before["yaml"]) << "nodes, groups, rules and secrets as they were";
  EXPECT_EQ(ReadHomeJSON("state.json")["selected"]["Proxy"], "Osaka");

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

}  // namespace
}  // namespace ostrel
