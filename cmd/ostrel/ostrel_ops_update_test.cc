// Program updates end to end: `ostrel update` against `daemon run`, with
// nginx serving a release over https (a test CA handed to the service): its
// record in GitHub's form, SHA256SUMS signed by the test build's key, and
// the file, once at full speed and once slowly enough to cancel.

#include <gtest/gtest.h>
#include <sodium.h>
#include <stdlib.h>

#include <array>
#include <string>
#include <vector>

#include "cmd/ostrel/daemon_fixture_test.h"
#include "internal/daemon/update/update.h"
#include "internal/update/sign_test.h"

namespace ostrel {
namespace {

using namespace opstest;
namespace prototest = proxycore::prototest;

#if defined(__aarch64__)
// The architecture word has to be the one the running program looks for, because the asset the
// check reports is compared with kAsset in full. On a 64-bit ARM build the name ends in
// linux_arm64.AppImage, otherwise in linux_amd64.AppImage.
constexpr const char* kArch = "arm64";
#else
constexpr const char* kArch = "amd64";
#endif
const std::string kTag = "v9.9.9";
const std::string kAsset = std::string("Ostrel_v9.9.9_linux_") + kArch + ".AppImage";

// Two lower-case digits per byte, high half first: 0x4f gives "4f". The unsigned type matters,
// since a negative char shifted right would index outside kDigits.
std::string Hex(const unsigned char* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

// A SHA-256 digest is 32 bytes, so the result has 64 digits, the same length as the filler digests
// written into the lists below.
std::string Sha256(const std::string& data) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return Hex(d, sizeof d);
}

using update::testing::Sign;

// nginx on loopback over https: /r/ the release's files at full speed,
// /slow/ the same at 64 KB/s.
struct ReleaseServer {
  // Declared before nginx, so it is destroyed after it: members go in reverse order, and the
  // server's files outlive the Child object.
  prototest::TempDir dir;
  int https = FreeTcpPort();
  prototest::Cert cert;
  std::unique_ptr<prototest::Child> nginx;
  bool ok = false;

  ReleaseServer() {
    const std::string d = dir.path().string();
    cert = prototest::MakeCert(dir);
    fs::create_directories(dir.path() / "www" / "r");
    // /slow/ is an alias of the directory behind /r/, so a file written once is served at both
    // speeds. The limit is per connection: 4 MiB at 64 KiB/s takes about 64 s, long enough to look
    // at a running download and cancel it.
    const std::string servers = "  server {\n    listen 127.0.0.1:" + std::to_string(https) +
                                " ssl;\n    ssl_certificate " + cert.cert_path + ";\n    ssl_certificate_key " +
                                cert.key_path + ";\n    root " + d + "/www;\n" +
                                "    location /slow/ { alias " + d + "/www/r/; limit_rate 64k; }\n  }\n";
    const std::string conf = dir.Write("nginx.conf", prototest::NginxConf(d, servers, "master_process off;"));
    // "daemon off" keeps nginx in the foreground, and "master_process off" in the configuration
    // keeps it to one process, so the child started here is the server itself.
    nginx = std::make_unique<prototest::Child>(
        std::vector<std::string>{"nginx", "-c", conf, "-p", d, "-g", "daemon off;"}, d + "/nginx.log");
    // Kept as a flag because gtest's fatal assertions cannot be used in a constructor; the test
    // asserts it before using the server.
    ok = nginx->WaitTcp(https);
  }
  std::string Https(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(https) + "/" + path;
  }
  // Publishes the release: its record (the file under `folder`), the list
  // and its signature.
  void Publish(const std::string& folder, const std::string& sums, const std::string& sig) const {
    WriteAll(dir.path() / "www" / "r" / "SHA256SUMS", sums);
    WriteAll(dir.path() / "www" / "r" / "SHA256SUMS.sig", sig);
    // Only the program file's address follows `folder`; the list and signature come from /r/ at
    // full speed in both cases. The size given for the program file, 4194304, must equal the 4 <<
    // 20 bytes the test writes, as it is also the total expected in the progress.
    const std::string record =
        R"({"tag_name":")" + kTag + R"(","name":"Ostrel )" + kTag + R"(","body":"faster","html_url":")" +
        Https("page") + R"(","published_at":"2026-12-01T10:00:00Z","draft":false,"prerelease":false,"assets":[)" +
        R"({"name":")" + kAsset + R"(","browser_download_url":")" + Https(folder + "/" + kAsset) +
        R"(","size":4194304},{"name":"SHA256SUMS","browser_download_url":")" + Https("r/SHA256SUMS") +
        R"(","size":100},{"name":"SHA256SUMS.sig","browser_download_url":")" + Https("r/SHA256SUMS.sig") +
        R"(","size":89}]})";
    WriteAll(dir.path() / "www" / "latest.json", record);
  }
};

class UpdateOps : public DaemonTest {};

// One daemon serves the whole test, so the order of the steps counts: both refusals and the
// cancelled download come before the one that succeeds, while the updates directory must still
// lack the finished file.
TEST_F(UpdateOps, CheckDownloadCancelRefuseAndDismissThroughTheProgram) {
  if (!HasProgram("nginx") || !HasProgram("openssl")) GTEST_SKIP() << "nginx or openssl missing";
  // sodium_init gives 0 the first time, 1 when already initialised and -1 on failure, so anything
  // from 0 up will do.
  ASSERT_GE(sodium_init(), 0);
  ReleaseServer srv;
  ASSERT_TRUE(srv.ok) << srv.nginx->Log();
  std::string app(4 << 20, '\0');
  // The bytes vary with their position (0, 1, 2, 3 and on, with a step skipped now and then), so
  // the comparison at the end would notice zeroed or shifted content, not just a wrong length.
  for (std::size_t i = 0; i < app.size(); ++i) app[i] = static_cast<char>((i * 131) >> 7);
  WriteAll(srv.dir.path() / "www" / "r" / kAsset, app);
  // The wanted file is on the second line, so its digest has to be found by name. " *" is the
  // binary mark of sha256sum; the wrong list below uses the two-space text form.
  const std::string sums = std::string(64, '0') + "  other.txt\n" + Sha256(app) + " *" + kAsset + "\n";
  const auto& seed = daemon::update::TestSigningSeed();
  srv.Publish("r", sums, Sign(sums, seed));

  ::setenv("SSL_CERT_FILE", srv.cert.cert_path.c_str(), 1);
  ::setenv("OSTREL_UPDATE_API", srv.Https("latest.json").c_str(), 1);
  ::setenv("APPIMAGE", (dir_.path() / "Ostrel.AppImage").c_str(), 1);
  // Started only after the variables are set, since a process gets its environment when it starts.
  StartDaemon();

  // The first check asks the release address; the text says what is out.
  auto check = Ostrel({"--json", "update", "check"});
  ASSERT_EQ(check.code, 0) << check.err;
  tree::Tree info = JSONOf(check.out);
  const std::string current = info.value("current", "");
  // With a start position of 0, rfind only tries the first character, which makes this a "starts
  // with v" test.
  EXPECT_EQ(current.rfind('v', 0), 0u) << check.out;
  EXPECT_EQ(info["latest"], kTag);
  EXPECT_EQ(info["newer"], true);
  EXPECT_EQ(info["asset"], kAsset) << check.out;
  EXPECT_FALSE(info.contains("can_install")) << "daemon run has no installer";
  auto text = OnTerminal({"update", "check"});
  EXPECT_EQ(text.out, "Ostrel v9.9.9 is out (this is " + current + "): " + srv.Https("page") + "\n") << text.err;

  // A file whose digest is not the listed one, and a list signed by a
  // stranger's key: both refused, nothing kept.
  struct Refusal {
    std::string name, sums, sig, message, reason;
  };
  std::array<unsigned char, 32> stranger{};
  // Any seed other than the release one will do. The list signed with it is the correct one, so
  // only the signer can be the reason for the refusal.
  stranger.fill(9);
  // This list is signed with the right key, so the signature passes and the refusal has to come
  // from comparing digests.
  const std::string wrong = std::string(64, 'f') + "  " + kAsset + "\n";
  for (const Refusal& r : std::vector<Refusal>{
           {"checksum", wrong, Sign(wrong, seed), "download: checksum mismatch", "update.checksum"},
           {"signature", sums, Sign(sums, stranger), "SHA256SUMS is not signed by the release key",
            "update.checksum"},
       }) {
    SCOPED_TRACE(r.name);
    // The folder stays "r", so the record reads the same in both cases and no new check is needed;
    // only the list and its signature change.
    srv.Publish("r", r.sums, r.sig);
    auto dl = Ostrel({"--json", "update", "download"});
    EXPECT_NE(dl.code, 0) << dl.out;
    EXPECT_NE((dl.out + dl.err).find(r.message), std::string::npos) << dl.out << dl.err;
    EXPECT_NE((dl.out + dl.err).find("\"unavailable\""), std::string::npos) << dl.out << dl.err;
    tree::Tree after = JSONOf(Ostrel({"--json", "update", "check"}).out);
    // Both cases share the reason code update.checksum, so the message is what tells them apart. A
    // later check still reports the failed download.
    EXPECT_EQ(after["download_error"], r.message);
    EXPECT_EQ(after["download_error_code"], r.reason);
    EXPECT_FALSE(fs::exists(Home() / "updates" / kAsset));
  }

  // A slow download shows its progress, is refused a second start, and
  // stops on cancel without leaving its part file.
  srv.Publish("slow", sums, Sign(sums, seed));
  // The record now points to /slow/, so a forced check makes the daemon read the new address
  // before the download starts.
  ASSERT_EQ(Ostrel({"update", "check", "--force"}).code, 0);
  // Run as a separate process because this command stays until the download ends, while the next
  // ones need it still running.
  Proc slow({OSTREL_BIN, "--home", home_, "--json", "update", "download"}, dir_.path());
  tree::Tree running;
  ASSERT_TRUE(Eventually([&] {
    running = JSONOf(Ostrel({"--json", "update", "check"}).out);
    // A count above 0 proves that bytes have arrived, so the cancel below interrupts a real
    // transfer and not one still connecting.
    return running.contains("progress") && running["progress"].value("done", 0) > 0;
  }, 60s)) << running.dump();
  EXPECT_EQ(running["downloading"], true);
  EXPECT_EQ(running["progress"]["total"], 4194304);
  auto pct = OnTerminal({"update", "check"});
  EXPECT_EQ(pct.out.rfind("downloading Ostrel v9.9.9: ", 0), 0u) << pct.out;
  auto twice = Ostrel({"--json", "update", "download"});
  EXPECT_NE((twice.out + twice.err).find("already downloading"), std::string::npos) << twice.out << twice.err;
  auto cancel = Ostrel({"--json", "update", "cancel"});
  ASSERT_EQ(cancel.code, 0) << cancel.err;
  EXPECT_FALSE(JSONOf(cancel.out).contains("downloading")) << cancel.out;
  // Waiting for the first command comes before the look for part files, so that its download is
  // over by then.
  EXPECT_NE(slow.Wait(), 0);
  EXPECT_NE((slow.out() + slow.err()).find("the download was cancelled"), std::string::npos)
      << slow.out() << slow.err();
  for (const auto& e : fs::directory_iterator(Home() / "updates")) {
    EXPECT_NE(e.path().extension(), ".part") << e.path();
  }

  // At full speed the file comes in verified; install is not this
  // service's; dismissing stops the reminder of this release.
  srv.Publish("r", sums, Sign(sums, seed));
  ASSERT_EQ(Ostrel({"update", "check", "--force"}).code, 0);
  auto dl = Ostrel({"--json", "update", "download"});
  ASSERT_EQ(dl.code, 0) << dl.err << dl.out;
  EXPECT_EQ(JSONOf(dl.out)["downloaded"], true) << dl.out;
  EXPECT_EQ(ReadAll(Home() / "updates" / kAsset), app);
  text = OnTerminal({"update", "check"});
  EXPECT_EQ(text.out,
            "Ostrel v9.9.9 is downloaded; `ostrel update install` installs it and restarts (this is " + current + ")\n");
  // Refused even with the verified file in place, which agrees with can_install being absent from
  // the check.
  auto install = Ostrel({"--json", "update", "install"});
  EXPECT_NE(install.code, 0);
  EXPECT_NE((install.out + install.err).find("this Ostrel cannot install updates itself"), std::string::npos)
      << install.out << install.err;

  // The preview names a version and gets that one back; the real call names none and takes the
  // release on offer, v9.9.9, which is then what state.json holds.
  auto dry = Ostrel({"--json", "update", "dismiss", "--version", "v1.0.0", "--dry-run"});
  EXPECT_EQ(dry.code, 10) << dry.err;
  EXPECT_EQ(JSONOf(dry.out)["dismissed"], "v1.0.0");
  auto dismiss = Ostrel({"--json", "update", "dismiss"});
  ASSERT_EQ(dismiss.code, 0) << dismiss.err;
  EXPECT_EQ(JSONOf(dismiss.out)["dismissed"], kTag);
  EXPECT_EQ(ReadHomeJSON("state.json")["update_dismissed"], kTag);

  ::unsetenv("APPIMAGE");
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace ostrel
