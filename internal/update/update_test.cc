/*
 * Runs the update functions against real surroundings instead of mocks: a local HTTP server,
 * temporary folders, a forked process and a key pair made on the spot. Parsing, version, naming,
 * checksum and signature tests are plain calls, while download and install tests share a fixture
 * that names a temporary folder and removes it. Derived fixtures call the base SetUp first, and
 * the download one stops its server before the folder is removed. Failure cases check the error
 * text or code where one is promised, and that no file stays behind.
 */
#include "internal/update/update.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/this_coro.hpp>

#include "internal/b64/b64.h"
#include "internal/httpserve/server.h"
#include "internal/netaddr/addr.h"
#include "internal/proxycore/adapter/dialer.h"

namespace ostrel::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The asset list names "a" twice, with sizes 5 and 7, so address and size must both come from the
// second entry. SHA256SUMS has size 0 and so gets an address but no entry in sizes.
TEST(ReleaseTest, PublishedReleasesOnly) {
  auto r = ParseRelease(R"({"tag_name":"v0.4.0","name":"Ostrel 0.4","body":"notes","html_url":"https://x/r",
    "published_at":"2027-01-02T03:04:05Z","draft":false,"prerelease":false,
    "assets":[{"name":"SHA256SUMS","browser_download_url":"https://x/s","size":0},
              {"name":"a","browser_download_url":"https://x/a1","size":5},
              {"name":"a","browser_download_url":"https://x/a2","size":7}]})");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->tag, "v0.4.0");
  EXPECT_EQ(r->notes, "notes");
  EXPECT_EQ(r->assets.at("a"), "https://x/a2");  // a later asset of the same name wins
  EXPECT_EQ(r->sizes.at("a"), 7);
  EXPECT_FALSE(r->sizes.contains("SHA256SUMS"));
  // Each body fails on its own ground: pre-release, draft, empty tag. The first two carry a valid
  // high tag, so the flag alone has to refuse them.
  for (const char* body : {R"({"tag_name":"v9.0.0","prerelease":true})", R"({"tag_name":"v9.0.0","draft":true})",
                           R"({"tag_name":""})"}) {
    EXPECT_EQ(ParseRelease(body).error().message, "no published release") << body;
  }
  // An array is valid JSON but not a release object, so the failure carries the "release: " prefix
  // and not the text for an unpublished release.
  EXPECT_TRUE(ParseRelease("[1]").error().message.starts_with("release: "));
  // Latest has to hand the fetch failure on with its message unchanged.
  auto failing = Latest(
      core::Context(), [](const core::Context&, std::string_view) -> failure::Result<std::string> {
        return failure::Fail("HTTP 404 Not Found");
      },
      "https://x");
  EXPECT_EQ(failing.error().message, "HTTP 404 Not Found");
}

TEST(VersionTest, Newer) {
  struct Case {
    const char* current;
    const char* candidate;
    bool want;
  };
  // Suffixes do not count: v0.3.29 and v0.3.29-rc1 both read as {0, 3, 29}, so neither is newer
  // than the other. Numbers compare as numbers, which puts 0.10.0 above 0.3.29, and a candidate
  // without three numbers is never newer. The 20-digit last part exceeds a 64-bit integer and must
  // still rank above 29, neither wrapping nor being rejected.
  const Case cases[] = {
      {"v0.3.29", "v0.3.30", true},  {"v0.3.29", "0.4.0", true},         {"v0.3.29", "v0.3.29", false},
      {"v0.3.29", "v0.3.29-rc1", false}, {"v0.3.29-rc1", "v0.3.29", false}, {"v0.3.29", "v0.3", false},
      {"v0.3.29", "latest", false},   {"v1.0.0", "v0.9.99", false},      {"v0.3.29", "v0.10.0", true},
      {"v0.3.29", "v0.3.99999999999999999999", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Newer(c.current, c.candidate), c.want) << c.current << " " << c.candidate;
}

// AssetName reads the APPIMAGE environment variable, which belongs to the whole process. The test
// therefore clears it first, and again at the end so that later tests do not inherit it.
TEST(AssetNameTest, OnlyFromAnAppImageOnKnownArchitectures) {
  ::unsetenv("APPIMAGE");
  EXPECT_EQ(AssetName("v0.4.0", "linux", "amd64"), "");
  ::setenv("APPIMAGE", "/home/u/Ostrel.AppImage", 1);
  EXPECT_EQ(AssetName("v0.4.0", "linux", "amd64"), "Ostrel_v0.4.0_linux_amd64.AppImage");
  EXPECT_EQ(AssetName("v0.4.0", "linux", "arm64"), "Ostrel_v0.4.0_linux_arm64.AppImage");
  EXPECT_EQ(AssetName("v0.4.0", "linux", "386"), "");
  EXPECT_EQ(AssetName("v0.4.0", "darwin", "arm64"), "");
  ::unsetenv("APPIMAGE");
}

TEST(ChecksumTest, Lines) {
  const std::string a(64, 'A'), b(64, 'b');
  // In order: a line with three fields, an upper-case digest with the "*" binary marker, another
  // file's line, and a digest of the wrong length. Only the second may supply the answer for
  // x.AppImage, and the last must not replace it.
  const std::string sums = b + " x.AppImage extra\n" + a + " *x.AppImage\n" + b + "  other\n" + "short x.AppImage\n";
  auto got = Checksum(sums, "x.AppImage");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::string(64, 'a'));  // three fields never match; lower-cased
  auto missing = Checksum(sums, "y");
  EXPECT_EQ(missing.error().message, "y is not in SHA256SUMS: checksum mismatch");
  EXPECT_EQ(missing.error().code, kChecksumMismatch);
}

TEST(SignatureTest, OnlyTheTrustedKeysSignature) {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  ASSERT_GE(sodium_init(), 0);
  // A fixed seed gives the same key pair on every run.
  unsigned char seed[crypto_sign_SEEDBYTES] = {7};
  PublicKey pk;
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk.data(), sk, seed);
  const std::string sums = std::string(64, 'a') + "  Ostrel_v0.4.0_linux_amd64.AppImage\n";
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(sums.data()), sums.size(), sk);
  // The newline mimics a signature stored as a text file; VerifySums has to tolerate it.
  const std::string sig_text = b64::Encode(std::string_view(reinterpret_cast<char*>(sig), sizeof sig)) + "\n";
  // The signing key stands second, so verification must go on after the first key fails.
  const PublicKey trusted[] = {ReleaseKey(), pk};
  EXPECT_TRUE(VerifySums(sums, sig_text, trusted).has_value());
  // The release key alone does not trust the test key.
  const PublicKey release_only[] = {ReleaseKey()};
  auto untrusted = VerifySums(sums, sig_text, release_only);
  EXPECT_EQ(untrusted.error().message, "SHA256SUMS is not signed by the release key");
  // One changed character in the list is enough to void a signature that is otherwise genuine.
  std::string tampered = sums;
  tampered[0] = 'b';
  EXPECT_FALSE(VerifySums(tampered, sig_text, trusted).has_value());
  // Text that is not base64, and an empty signature, must come back as failures just like a wrong
  // signature.
  EXPECT_FALSE(VerifySums(sums, "not base64!", trusted).has_value());
  EXPECT_FALSE(VerifySums(sums, "", trusted).has_value());
}

// A fresh folder per test.
class TempDirTest : public ::testing::Test {
 protected:
  // The process id and test name keep concurrent runs apart. Leftovers are removed but the folder
  // is not created, so a test either makes it or relies on the tested code to do so.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("update-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// A local HTTP server with one file, and a dial to it.
class DownloadTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    body_ = std::string(200000, 'x');
    httpserve::Server::Options o;
    // Port 0 lets the system pick a free port; URL() asks the server for the real address
    // afterwards.
    o.tcp = "127.0.0.1:0";
    // The handler captures this and reads body_, so the server has to be stopped while the fixture
    // still exists.
    auto s = httpserve::Server::Listen(o, [this](const httpserve::Request& r, httpserve::ResponseWriter& w,
                                                 const core::Context& ctx) {
      if (r.path == "/slow") {
        w.WriteHeader(200);
        // 400 chunks of 32 KiB with 20 ms pauses last at least 8 seconds, far beyond the 300 ms
        // after which the test cancels. The loop ends early once the context is done or a flush
        // fails.
        for (int i = 0; i < 400 && !ctx.Done(); ++i) {
          w.Write(std::string(32 << 10, 's'));
          if (!w.Flush()) return;
          std::this_thread::sleep_for(20ms);
        }
        return;
      }
      if (r.path != "/file") {
        w.WriteHeader(404);
        return;
      }
      w.Write(body_);
    });
    ASSERT_TRUE(s.has_value());
    server_ = std::move(*s);
    // Connects straight to the address without a name look-up, so the host must be a literal IP
    // address, as it is for the test server.
    client_.dial = [](const core::Context&, std::string, std::string address)
        -> proxycore::Awaitable<failure::Result<proxycore::adapter::StreamPtr>> {
      auto hp = netaddr::SplitHostPort(address);
      auto ip = netaddr::Addr::Parse(hp->host);
      const netaddr::Addr addrs[] = {*ip};
      co_return co_await proxycore::adapter::ConnectTCP(co_await boost::asio::this_coro::executor, addrs,
                                                        static_cast<std::uint16_t>(std::stoi(hp->port)), 5s);
    };
  }
  void TearDown() override {
    server_->Stop();
    TempDirTest::TearDown();
  }
  std::string URL(const char* path) { return "http://" + server_->Addr() + path; }
  static std::string Sha256(std::string_view s) {
    unsigned char d[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(s.data()), s.size());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    // High half first: byte 0xAB becomes "ab", the lower-case form DownloadProgress expects.
    for (unsigned char c : d) out += std::string{kHex[c >> 4], kHex[c & 15]};
    return out;
  }
  std::string body_;
  std::unique_ptr<httpserve::Server> server_;
  core::HTTPClientOptions client_;
};

// The "updates" folder does not exist beforehand, so the download has to create it, with mode
// 0700. At least two reports are due: the opening (0, 200000) and one after a written chunk, the
// last of them showing the full size.
TEST_F(DownloadTest, VerifiedWithProgress) {
  std::vector<std::pair<std::int64_t, std::int64_t>> seen;
  auto got = DownloadProgress(core::Context(), client_, URL("/file"), dir_ / "updates", "a.AppImage", Sha256(body_),
                              [&](std::int64_t d, std::int64_t t) { seen.emplace_back(d, t); });
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(*got, (dir_ / "updates" / "a.AppImage").string());
  EXPECT_EQ(fs::file_size(*got), body_.size());
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front(), (std::pair<std::int64_t, std::int64_t>{0, 200000}));
  EXPECT_EQ(seen.back(), (std::pair<std::int64_t, std::int64_t>{200000, 200000}));
  struct stat st {};
  ::stat((dir_ / "updates").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(DownloadTest, FailuresLeaveNoFile) {
  // The digest is deliberately not the body's, so the whole file arrives before the check fails.
  // The empty progress function must not be called, since calling an empty std::function throws.
  // The message quotes the first 12 digits of both digests.
  auto bad = DownloadProgress(core::Context(), client_, URL("/file"), dir_, "a.AppImage", std::string(64, '0'), {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, kChecksumMismatch);
  EXPECT_TRUE(bad.error().message.starts_with("a.AppImage: checksum " + Sha256(body_).substr(0, 12) +
                                              " does not match SHA256SUMS (000000000000)"))
      << bad.error().message;
  auto missing = DownloadProgress(core::Context(), client_, URL("/none"), dir_, "b", std::string(64, '0'), {});
  EXPECT_EQ(missing.error().message, "download: HTTP 404 Not Found");

  core::Context ctx = core::Context().WithCancel();
  // The thread uses ctx by reference, so it is joined before ctx goes out of scope; destroying a
  // thread that is still joinable would end the process.
  std::thread cancel([&] {
    std::this_thread::sleep_for(300ms);
    ctx.Cancel();
  });
  auto cancelled = DownloadProgress(ctx, client_, URL("/slow"), dir_, "c", std::string(64, '0'), {});
  cancel.join();
  EXPECT_FALSE(cancelled.has_value());
  // Covers all three failures at once: neither a target nor a ".part" file may remain. The
  // streamed path is evaluated only if the check fails, when the folder has an entry to name.
  EXPECT_TRUE(fs::is_empty(dir_)) << fs::begin(fs::directory_iterator(dir_))->path();
}

class InstallTest : public TempDirTest {
 protected:
  // The install tests write their files directly, and the base fixture leaves the folder missing.
  void SetUp() override {
    TempDirTest::SetUp();
    fs::create_directories(dir_);
  }
};

TEST_F(InstallTest, ReplacesTheAppImageAndRelaunchesAfterTheOldProcess) {
  const fs::path app = dir_ / "Ostrel.AppImage", next = dir_ / "download", marker = dir_ / "started";
  std::ofstream(app) << "#!/bin/sh\necho old\n";
  ::chmod(app.c_str(), 0644);
  std::ofstream(next) << "#!/bin/sh\necho new > " << marker.string() << "\n";
  // The child stands in for the running application for 800 ms. It leaves through _exit so that it
  // does not run the test program's exit handlers or flush its copied buffers.
  pid_t old = ::fork();
  if (old == 0) {
    ::usleep(800 * 1000);
    ::_exit(0);
  }
  // With the mask cleared, the mode checked below cannot depend on the umask of whoever runs the
  // tests.
  mode_t mask = ::umask(0);
  auto done = InstallAppImage(next.string(), app.string(), old, true);
  ::umask(mask);
  ASSERT_TRUE(done.has_value()) << done.error().message;
  struct stat st {};
  ::stat(app.c_str(), &st);
  // 0644 of the old file plus owner-execute 0100 gives 0744; the mode of the downloaded file plays
  // no part.
  EXPECT_EQ(st.st_mode & 0777, 0744u);
  EXPECT_FALSE(fs::exists(dir_ / "Ostrel.AppImage.new"));
  // This wait ends well within the child's 800 ms, so a marker found now would mean the new file
  // was started too early.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(marker));  // the old process still runs
  ::waitpid(old, nullptr, 0);
  // The waitpid above reaps the child; until then its pid would still exist as a zombie. The
  // relaunch then has up to 100 times 50 ms, 5 seconds, to write the marker.
  for (int i = 0; i < 100 && !fs::exists(marker); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(InstallTest, Refusals) {
  EXPECT_EQ(InstallAppImage("x", "", 1, false).error().message, "not running from an AppImage");
  const fs::path ro = dir_ / "ro";
  fs::create_directories(ro);
  std::ofstream(ro / "Ostrel.AppImage") << "old";
  std::ofstream(dir_ / "next") << "new";
  ::chmod(ro.c_str(), 0555);
  // Root may write despite mode 0555, so the refusal can be seen only as another user.
  if (::geteuid() != 0) {
    auto r = InstallAppImage((dir_ / "next").string(), (ro / "Ostrel.AppImage").string(), 1, false);
    EXPECT_TRUE(r.error().message.starts_with("cannot write next to Ostrel.AppImage (move the AppImage"));
  }
  ::chmod(ro.c_str(), 0755);
  // The folder is writable again, so the missing source is what must fail here. The old AppImage
  // has to keep its content and no ".new" file may remain.
  auto missing = InstallAppImage((dir_ / "none").string(), (ro / "Ostrel.AppImage").string(), 1, false);
  EXPECT_FALSE(missing.has_value());
  EXPECT_FALSE(fs::exists(ro / "Ostrel.AppImage.new"));
  std::ifstream in(ro / "Ostrel.AppImage");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "old");
}

}  // namespace
}  // namespace ostrel::update
