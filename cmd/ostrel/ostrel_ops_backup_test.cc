// Backups end to end: an encrypted backup written by `ostrel profile
// backup`, restored into a new data folder with a preview and an apply
// (rule modules and overrides included), a tampered public backup, a stale
// revision, the schedule commands, and the WebDAV commands against
// rclone's WebDAV server over https and a folder that is full.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "cmd/ostrel/daemon_fixture_test.h"

namespace ostrel {
namespace {

using namespace opstest;

// Drives the backup, restore and WebDAV commands against a real daemon, and checks both that the
// data comes back and that no secret shows where it shouldn't. These strings are the passwords in
// the profile that WriteSecretive writes; the tests search files and logs for them, so the two
// places must change together. A restore takes two calls: the preview returns an id and the apply
// names it. To play a second computer, a test stops the daemon, changes home_ and addr_ and starts
// again, so whatever it compares later must be read before the stop.
constexpr const char* kSecrets[] = {"trojan-secret-pw", "ss-secret-pw"};

// Adds to the daemon fixture a profile with secrets in it and two ways to read the state that a
// restore must bring back.
class BackupOps : public DaemonTest {
 protected:
  // Call it before StartDaemon. The profile has two nodes with passwords, a group to select in,
  // rules and an override, so a restore that drops one of these parts changes the yaml the tests
  // compare.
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
  // Asks for the secrets as well, so comparing two of these also compares the passwords.
  tree::Tree Profile() { return APIGet("/v1/profile?secrets=true"); }
  // The module list without the times, which a restore sets anew.
  tree::Tree Modules() {
    auto list = Ostrel({"--json", "module", "list"});
    EXPECT_EQ(list.code, 0) << list.err;
    tree::Tree mods = JSONOf(list.out)["modules"];
    // Taken by reference, so the erase changes the list that is returned.
    for (auto& m : mods) {
      for (const char* k : {"added", "updated", "checked"}) m.erase(k);
    }
    return mods;
  }
};

TEST_F(BackupOps, EncryptedBackupRestoresIntoANewFolder) {
  WriteSecretive();
  StartDaemon();
  // Osaka is the second member, so a restore that just fell back to the first one would be noticed
  // below.
  auto sel = Ostrel({"group", "select", "--group", "Proxy", "--member", "Osaka"});
  ASSERT_EQ(sel.code, 0) << sel.out << sel.err;
  // Two pasted modules: the second moved first, the first turned off.
  for (const char* text : {"name: Ads\nrules: [\"DOMAIN-SUFFIX,ads.test,REJECT\"]\nhosts: {nas.test: 10.0.0.7}\n",
                           "name: Local\nrules: [\"DOMAIN,l.test,DIRECT\"]\n"}) {
    auto added = Ostrel({"module", "add", "--file", "-", "--yes"}, text);
    ASSERT_EQ(added.code, 0) << added.out << added.err;
  }
  // Position 0 is the front: Ads, Local becomes Local, Ads. With Ads turned off next, both the
  // order and the switch differ from how the modules were added.
  ASSERT_EQ(Ostrel({"module", "set", "--name", "Local", "--position", "0"}).code, 0);
  ASSERT_EQ(Ostrel({"module", "disable", "--name", "Ads"}).code, 0);
  const tree::Tree mods_before = Modules();
  ASSERT_EQ(mods_before.size(), 2u);
  const std::string file = (dir_.path() / "b.enc").string();
  // The "-" takes the passphrase from standard input, so it never stands on a command line.
  auto made = Ostrel({"profile", "backup", "--include-secrets", "--passphrase", "-", "--file", file},
                     "correct horse battery\n");
  ASSERT_EQ(made.code, 0) << made.out << made.err;
  EXPECT_EQ(JSONOf(made.out)["encrypted"], true) << made.out;
  const std::string sealed = ReadAll(file);
  for (const char* s : kSecrets) EXPECT_EQ(sealed.find(s), std::string::npos) << s;
  // Read through the API, so it has to happen while the first daemon still runs.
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
  // The default of false makes a preview without can_apply stop the test here, before anything is
  // applied.
  ASSERT_TRUE(p.value("can_apply", false)) << preview.out;
  int added = 0;
  // Each comparison adds 0 or 1, so this counts the changes that add a module: Ads and Local make
  // 2.
  for (const auto& c : p["changes"]) added += c.value("section", "") == "modules" && c.value("kind", "") == "added";
  EXPECT_EQ(added, 2) << preview.out;
  // The id stands for the backup already opened, so neither the file nor the passphrase is given
  // again.
  auto applied = Ostrel({"profile", "restore", "--apply", "--preview", p.value("preview_id", "")});
  ASSERT_EQ(applied.code, 0) << applied.out << applied.err;
  EXPECT_EQ(JSONOf(applied.out)["summary_code"], "restore.done") << applied.out;
  EXPECT_EQ(JSONOf(applied.out).value("backup_id", "").size(), 32u) << applied.out;
  const tree::Tree after = Profile();
  EXPECT_EQ(after["yaml"], before["yaml"]) << "nodes, groups, rules, overrides and secrets as they were";
  // The chosen member is kept in state.json and not in the profile, so the yaml comparison above
  // doesn't cover it.
  EXPECT_EQ(ReadHomeJSON("state.json")["selected"]["Proxy"], "Osaka");
  EXPECT_EQ(Modules(), mods_before) << "content, order, on and off as they were";
  // A new process has to read the modules from disk, so this shows they were saved and not only
  // held in memory.
  RestartDaemon();
  EXPECT_EQ(Modules(), mods_before) << "and kept over a restart";

  const std::string log2 = daemon_->err();
  for (const char* s : kSecrets) EXPECT_EQ(log2.find(s), std::string::npos) << s;
  EXPECT_EQ(log2.find("correct horse battery"), std::string::npos);
  auto listed = Ostrel({"profile", "list-backups"});
  EXPECT_EQ(listed.code, 0);
  // The apply first saves what the folder held, so the restore itself can be undone.
  EXPECT_NE(listed.out.find("before backup import"), std::string::npos) << listed.out;
}

TEST_F(BackupOps, TamperedPublicBackupAndStaleRevision) {
  WriteSecretive();
  StartDaemon();
  const std::string file = (dir_.path() / "pub.json").string();
  // Without --include-secrets the backup is plain JSON with the passwords left out, which is why
  // it can be edited below.
  auto made = Ostrel({"profile", "backup", "--file", file});
  ASSERT_EQ(made.code, 0) << made.out << made.err;
  std::string text = ReadAll(file);
  for (const char* s : kSecrets) EXPECT_EQ(text.find(s), std::string::npos) << s;
  // TLS checks turned off in the file: the live password must not follow.
  tree::Tree doc = JSONOf(text);
  // Proxy 0 is Tokyo, whose password the file only marks as omitted. If a restore filled it in
  // from the live profile, the password would then go to a server whose certificate is no longer
  // checked.
  doc["profile"]["proxies"][0]["tls"]["insecure"] = true;
  WriteAll(dir_.path() / "tampered.json", tree::WriteJSON(doc, 2));
  auto tampered = Ostrel({"--json", "profile", "restore", "--file", (dir_.path() / "tampered.json").string()});
  EXPECT_NE(tampered.code, 0) << tampered.out;
  EXPECT_NE(tampered.err.find("inconsistent or invalid omission metadata"), std::string::npos) << tampered.err;

  auto point = Ostrel({"--json", "profile", "checkpoint", "--reason", "mark"});
  ASSERT_EQ(point.code, 0) << point.err;
  const std::string id = JSONOf(point.out).value("id", "");
  // The id is that of the checkpoint just made, so only the revision can be at fault.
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
  // Only the scheduled run is counted; the checkpoint made by hand above is not.
  EXPECT_EQ(JSONOf(Ostrel({"autobackup", "show"}).out)["backups"], 1);
  // A set with no option has nothing to change and is an error.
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
  // The view says only that a password is set; the search below makes sure that its text isn't
  // there.
  EXPECT_EQ(view["password_set"], true) << shown.out;
  EXPECT_EQ(view["username"], "me") << shown.out;
  EXPECT_EQ(view["keep"], 2) << shown.out;
  auto plain = Ostrel({"webdav", "set", "--url", "http://dav.site.test/backups/"});
  EXPECT_NE(plain.code, 0);
  EXPECT_NE((plain.out + plain.err).find("plain http to dav.site.test would send the password in the clear"),
            std::string::npos)
      << plain.out << plain.err;
  // The refused command left the earlier address in place.
  EXPECT_EQ(ReadHomeJSON("state.json")["webdav"]["url"], "https://dav.site.test/backups/");
  // Three places where the password could surface: the command's output, the state file and the
  // daemon's log.
  for (const std::string& text : {shown.out, ReadAll(home_ + "/state.json"), daemon_->err()}) {
    EXPECT_EQ(text.find("webdav-pass-xyz"), std::string::npos);
  }
}

// Plain-http folders on this computer: under /full every PUT is refused as
// full (507); under /blind a PUT is taken but the listing stays empty. Each
// DELETE is logged.
constexpr const char* kOddServer = R"py(
import http.server, sys
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, fmt, *args):
        pass
    def answer(self, status, body=b""):
        n = int(self.headers.get("Content-Length") or 0)
        if n:
            self.rfile.read(n)
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_MKCOL(self):
        self.answer(405)
    def do_PUT(self):
        self.answer(507 if self.path.startswith("/full/") else 201)
    def do_PROPFIND(self):
        self.answer(207, b'<?xml version="1.0"?><D:multistatus xmlns:D="DAV:"></D:multistatus>')
    def do_DELETE(self):
        sys.stderr.write("DELETE %s\n" % self.path)
        sys.stderr.flush()
        self.answer(204)
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
)py";

constexpr const char* kDAVPass = "dav-pass-Q7x";

// Adds an rclone server over https, with a folder that the tests can also read and fill directly
// on disk.
class WebDAVOps : public BackupOps {
 protected:
  // The base goes first, because the rest needs its folder. A skip or a failed assertion in here
  // keeps the test body from running.
  void SetUp() override {
    BackupOps::SetUp();
    if (!HasProgram("rclone")) GTEST_SKIP() << "rclone is not installed";
    // Needed before StartDaemon: a child gets SSL_CERT_FILE from the environment as it stands when
    // it is started, so setting it later would not reach the daemon.
    cert_ = proxycore::prototest::MakeCert(dir_);
    // The daemon trusts the test certificate as it would a system CA.
    ::setenv("SSL_CERT_FILE", cert_.cert_path.c_str(), 1);
    // rclone serves the parent folder "dav", so this one is /backups in the URL.
    folder_ = dir_.path() / "dav" / "backups";
    fs::create_directories(folder_);
    port_ = FreeTcpPort();
    // A config path inside the test's folder keeps the settings of whoever runs the test out of
    // it.
    rclone_ = std::make_unique<proxycore::prototest::Child>(
        std::vector<std::string>{"rclone", "--config", (dir_.path() / "rclone.conf").string(), "serve", "webdav",
                                 "--addr", "127.0.0.1:" + std::to_string(port_), "--user", "me", "--pass", kDAVPass,
                                 "--cert", cert_.cert_path, "--key", cert_.key_path, (dir_.path() / "dav").string()},
        (dir_.path() / "rclone.log").string());
    // Waits up to 30 seconds for the port to accept, so the first command doesn't race the
    // server's start.
    ASSERT_TRUE(rclone_->WaitTcp(port_, 30000)) << rclone_->Log();
  }
  // A directory is read in no fixed order, hence the sort. The names carry the time, so for one
  // device the sorted order is oldest first.
  std::vector<std::string> Folder() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  proxycore::prototest::Cert cert_;
  fs::path folder_;
  std::uint16_t port_ = 0;
  // Declared last and so destroyed first, while the certificate and the folder it was started with
  // still exist.
  std::unique_ptr<proxycore::prototest::Child> rclone_;
};

TEST_F(WebDAVOps, SealedUploadsKeepTwoListRestoreAndRefuse) {
  WriteSecretive();
  StartDaemon();
  WriteAll(dir_.path() / "pass", "correct horse battery\n");
  // The passphrase is given as a file in the settings, so that later uploads can be sealed without
  // asking.
  auto set = Ostrel({"webdav", "set", "--url", "https://127.0.0.1:" + std::to_string(port_) + "/backups",
                     "--username", "me", "--password", "-", "--keep", "2", "--device", "laptop",
                     "--include-secrets", "--passphrase-file", (dir_.path() / "pass").string()},
                    std::string(kDAVPass) + "\n");
  ASSERT_EQ(set.code, 0) << set.out << set.err;

  auto tested = Ostrel({"webdav", "test"});
  ASSERT_EQ(tested.code, 0) << tested.out << tested.err;
  EXPECT_EQ(JSONOf(tested.out)["ok"], true) << tested.out;
  // The probe that the test uploads isn't counted as a backup.
  EXPECT_EQ(JSONOf(tested.out)["files"], 0) << tested.out;
  EXPECT_TRUE(Folder().empty()) << "the probe is removed";
  auto dry = Ostrel({"webdav", "upload", "--dry-run"});
  // As with other dry runs, the exit code is 10 and nothing is written.
  EXPECT_EQ(dry.code, 10) << dry.out << dry.err;
  EXPECT_TRUE(Folder().empty());

  // Five uploads, a second apart so that each has a name of its own.
  std::vector<std::string> uploaded;
  for (int i = 0; i < 5; ++i) {
    // The time in a name goes down to the second, so a wait of 1.1 seconds always reaches the next
    // one.
    if (i > 0) std::this_thread::sleep_for(1100ms);
    auto up = Ostrel({"webdav", "upload"});
    ASSERT_EQ(up.code, 0) << up.out << up.err;
    const tree::Tree u = JSONOf(up.out);
    EXPECT_EQ(u["encrypted"], true) << up.out;
    uploaded.push_back(u.value("file", ""));
    // With keep at 2, the first two uploads remove nothing. The third makes three files, so the
    // oldest goes, and each later upload again removes one.
    EXPECT_EQ(u["removed"].size(), i < 2 ? 0u : 1u) << up.out;
  }
  // Of five uploads, 3 and 4 are left. The folder is read from disk, so this doesn't rely on what
  // the commands reported.
  EXPECT_EQ(Folder(), (std::vector<std::string>{uploaded[3], uploaded[4]}));
  for (const auto& name : Folder()) {
    const std::string sealed = ReadAll(folder_ / name);
    for (const char* s : kSecrets) EXPECT_EQ(sealed.find(s), std::string::npos) << s;
    // This marker stays readable in the sealed file, so it can be told apart from a plain backup
    // without the passphrase.
    EXPECT_NE(sealed.find("ostrel-backup-encrypted"), std::string::npos);
  }

  // Through Ostrel's own proxy: refused while it is off, then through it.
  ASSERT_EQ(Ostrel({"webdav", "set", "--via-proxy"}).code, 0);
  auto off = Ostrel({"webdav", "test"});
  // The core hasn't been started yet, so there is no proxy to go through.
  EXPECT_NE(off.code, 0);
  EXPECT_NE(off.err.find("uploading through Ostrel needs Ostrel on"), std::string::npos) << off.err;
  auto started = Ostrel({"core", "start"});
  ASSERT_EQ(started.code, 0) << started.out << started.err;
  auto via = Ostrel({"webdav", "test"});
  EXPECT_EQ(via.code, 0) << via.out << via.err;
  // The address matches none of the profile's earlier rules, so MATCH,DIRECT carries the request
  // on to rclone, where the two kept files are.
  EXPECT_EQ(JSONOf(via.out)["files"], 2) << via.out;
  ASSERT_EQ(Ostrel({"webdav", "set", "--no-via-proxy"}).code, 0);

  // Taken before the stop, for the comparison after the restore on the second computer.
  const tree::Tree before = Profile();
  for (const std::string& text : {ReadAll(home_ + "/state.json"), daemon_->err()}) {
    EXPECT_EQ(text.find(kDAVPass), std::string::npos);
    EXPECT_EQ(text.find("correct horse battery"), std::string::npos);
  }
  StopDaemon();

  // Another computer: a data folder of its own on the same WebDAV folder.
  home_ = (dir_.path() / "home2").string();
  addr_ = "127.0.0.1:" + std::to_string(FreeTcpPort());
  StartDaemon();
  // This computer is given no passphrase, so it can list the sealed files but needs the passphrase
  // for a restore.
  set = Ostrel({"webdav", "set", "--url", "https://127.0.0.1:" + std::to_string(port_) + "/backups", "--username",
                "me", "--password", "-", "--device", "desk"},
               std::string(kDAVPass) + "\n");
  ASSERT_EQ(set.code, 0) << set.out << set.err;
  auto listed = Ostrel({"webdav", "list"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  const tree::Tree files = JSONOf(listed.out)["files"];
  ASSERT_EQ(files.size(), 2u) << listed.out;
  EXPECT_EQ(files[0]["name"], uploaded[4]) << "newest first";
  EXPECT_EQ(files[0]["device"], "laptop");
  // The files are from "laptop" and this folder is set up as "desk".
  EXPECT_EQ(files[0]["this_device"], false);
  EXPECT_EQ(files[0]["encrypted"], true);
  // On a terminal the list is laid out as text, with the device and what the backup holds in
  // words.
  auto human = OnTerminal({"webdav", "list"});
  EXPECT_NE(human.out.find("  laptop  encrypted, with credentials, "), std::string::npos) << human.out;

  // The restore downloads the newest; its passphrase comes from stdin here.
  auto locked = Ostrel({"webdav", "restore", "--file", uploaded[4]});
  // Without the passphrase the command fails with a reason and gives no preview.
  EXPECT_NE(locked.code, 0);
  EXPECT_NE(locked.err.find("this backup is encrypted"), std::string::npos) << locked.err;
  auto preview = Ostrel({"--json", "webdav", "restore", "--file", uploaded[4], "--passphrase", "-"},
                        "correct horse battery\n");
  ASSERT_EQ(preview.code, 0) << preview.out << preview.err;
  const tree::Tree p = JSONOf(preview.out);
  ASSERT_TRUE(p.value("can_apply", false)) << preview.out;
  // A preview made from a WebDAV file is applied by the same command as one made from a local
  // file.
  auto applied = Ostrel({"profile", "restore", "--apply", "--preview", p.value("preview_id", "")});
  ASSERT_EQ(applied.code, 0) << applied.out << applied.err;
  EXPECT_EQ(JSONOf(applied.out)["summary_code"], "restore.done") << applied.out;
  // Profile() includes the passwords, so this also shows that the sealed upload carried them.
  EXPECT_EQ(Profile()["yaml"], before["yaml"]) << "nodes and their secrets as they were";

  // A wrong password is the user's to fix.
  ASSERT_EQ(Ostrel({"webdav", "set", "--password", "-"}, "not-the-password\n").code, 0);
  auto refused = Ostrel({"webdav", "test"});
  EXPECT_NE(refused.code, 0);
  EXPECT_NE(refused.err.find("\"unauthorized\""), std::string::npos) << refused.err;
  // MKCOL is the first request the test sends, so a wrong password shows there, before any file is
  // written.
  EXPECT_NE(refused.err.find("WebDAV MKCOL: 401 Unauthorized"), std::string::npos) << refused.err;

  // A full folder: the upload fails and is recorded.
  const std::uint16_t full = FreeTcpPort();
  // One server plays both odd folders; the path in the URL chooses which.
  proxycore::prototest::Child server({Python3(), "-c", kOddServer, std::to_string(full)},
                                     (dir_.path() / "odd.log").string());
  ASSERT_TRUE(server.WaitTcp(full, 30000)) << server.Log();
  const std::string plain = "http://127.0.0.1:" + std::to_string(full) + "/full";
  // Puts the right password back after the wrong one above, so the search at the end looks for one
  // that is really stored.
  ASSERT_EQ(Ostrel({"webdav", "set", "--url", plain, "--password", "-"}, std::string(kDAVPass) + "\n").code, 0);
  auto no_room = Ostrel({"webdav", "upload"});
  EXPECT_NE(no_room.code, 0);
  // This server answers MKCOL with 405, which is taken to mean that the folder exists, so the
  // failure comes only at the PUT.
  EXPECT_NE(no_room.err.find("WebDAV PUT: 507 Insufficient Storage"), std::string::npos) << no_room.err;
  const tree::Tree view = JSONOf(Ostrel({"webdav", "show"}).out);
  // Only the upload counts as a failure; the refused "webdav test" before it didn't add one.
  EXPECT_EQ(view["failures"], 1) << view.dump();
  EXPECT_EQ(view["last_error"], "WebDAV PUT: 507 Insufficient Storage");
  EXPECT_EQ(view["plain_http"], true);

  // A server that takes the probe but does not list it fails the test, and
  // the probe is deleted all the same.
  ASSERT_EQ(Ostrel({"webdav", "set", "--url", "http://127.0.0.1:" + std::to_string(full) + "/blind"}).code, 0);
  // The PUT is answered with 201 but the listing has no entries, so looking for the probe there
  // finds nothing.
  auto blind = Ostrel({"webdav", "test"});
  EXPECT_NE(blind.code, 0);
  EXPECT_NE(blind.err.find("the server took a file but did not list it"), std::string::npos) << blind.err;
  // The log is written by another process and may lag behind the command, so it is polled. Only
  // the start of the probe's name is matched.
  EXPECT_TRUE(Eventually([&] { return server.Log().find("DELETE /blind/.ostrel-probe-") != std::string::npos; }))
      << server.Log();

  // Plain http never goes through a node.
  ASSERT_EQ(Ostrel({"webdav", "set", "--via-proxy"}).code, 0);
  auto through = Ostrel({"webdav", "upload"});
  EXPECT_NE(through.code, 0);
  // The core isn't running in this folder, yet the reason given is plain http, so that is checked
  // before whether Ostrel is on. Being on this computer doesn't excuse it here, as it does for a
  // direct upload.
  EXPECT_NE(through.err.find("plain http through Ostrel would send the password in the clear"), std::string::npos)
      << through.err;

  // Searched again at the end, now that this folder has been through a restore, a refused login
  // and failed uploads, whose messages could have carried a secret.
  for (const std::string& text : {ReadAll(home_ + "/state.json"), daemon_->err()}) {
    EXPECT_EQ(text.find(kDAVPass), std::string::npos);
    EXPECT_EQ(text.find("correct horse battery"), std::string::npos);
  }
}

// A folder of 10,000 backups, put in rclone's folder directly, lists
// through one PROPFIND, newest first, with the one other file left out.
TEST_F(WebDAVOps, ListsTenThousandBackups) {
  constexpr int kFiles = 10000;
  // One a minute from 1 December 2026 00:00 on; the last is 7 December 22:39.
  auto name = [](int i) {
    char out[64];
    std::snprintf(out, sizeof out, "ostrel-desk-202612%02d-%02d%02d00.ostrel-backup.json", 1 + i / 1440,
                  i / 60 % 24, i % 60);
    return std::string(out);
  };
  // The content is only "{}", so the device and the time in the list can't come from inside the
  // file. It is also why the size below is 2.
  for (int i = 0; i < kFiles; ++i) WriteAll(folder_ / name(i), "{}");
  WriteAll(folder_ / "notes.txt", "not a backup");
  StartDaemon();
  auto set = Ostrel({"webdav", "set", "--url", "https://127.0.0.1:" + std::to_string(port_) + "/backups",
                     "--username", "me", "--password", "-", "--device", "laptop"},
                    std::string(kDAVPass) + "\n");
  ASSERT_EQ(set.code, 0) << set.out << set.err;

  auto listed = Ostrel({"webdav", "list"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  const tree::Tree files = JSONOf(listed.out)["files"];
  // Exactly the backups: notes.txt would make it one more, and a listing cut off at some limit
  // would make it fewer.
  ASSERT_EQ(files.size(), static_cast<std::size_t>(kFiles));
  EXPECT_EQ(files[0]["name"], name(kFiles - 1));
  // The time comes from the name and not from the file's own date, which is when this test wrote
  // it.
  EXPECT_EQ(files[0]["created_at"], "2026-12-07T22:39:00Z");
  EXPECT_EQ(files[kFiles - 1]["name"], name(0));
  EXPECT_EQ(files[0]["size"], 2);
  EXPECT_EQ(files[0]["device"], "desk");
  EXPECT_EQ(files[0]["this_device"], false);
}

}  // namespace
}  // namespace ostrel
