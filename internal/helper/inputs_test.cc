#include "internal/helper/inputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "internal/proxycore/prototest/prototest.h"
#include "internal/tree/tree.h"

namespace ostrel::helper {
namespace {

namespace fs = std::filesystem;
using proxycore::prototest::TempDir;
using tree::Tree;

constexpr uid_t kOwner = 65534;
constexpr std::string_view kNotUsable =
    "helper input must be a readable regular file owned by the installed user, without hard links";

// An owner's home (owned by kOwner) and a root-owned state folder.
class InputsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
    home_ = (tmp_.path() / "home").string();
    dir_ = (tmp_.path() / "state").string();
    fs::create_directories(home_);
    fs::create_directories(dir_);
    ::chmod(dir_.c_str(), 0700);
    ASSERT_EQ(::chown(home_.c_str(), kOwner, kOwner), 0);
  }
  std::string File(const std::string& name, std::size_t size = 4, uid_t owner = kOwner) {
    std::string p = home_ + "/" + name;
    fs::create_directories(fs::path(p).parent_path());
    { std::ofstream(p) << std::string(size < 4096 ? size : 0, 'x'); }
    if (size >= 4096) fs::resize_file(p, size);
    EXPECT_EQ(::chown(p.c_str(), owner, owner), 0);
    return p;
  }
  // A document naming `paths` as certificate files of trojan outbounds.
  static std::string Doc(const std::vector<std::string>& paths) {
    Tree outs = Tree::array();
    for (std::size_t i = 0; i < paths.size(); ++i) {
      outs.push_back({{"type", "trojan"}, {"tag", "t" + std::to_string(i)}, {"tls", {{"certificate_path", paths[i]}}}});
    }
    return Tree{{"outbounds", outs}}.dump();
  }
  failure::Result<PreparedConfig> Prepare(const std::vector<std::string>& paths, const std::string& home = {}) {
    return PrepareConfig(core::Context(), Doc(paths), home.empty() ? home_ : home, dir_, kOwner);
  }
  int CopyFolders() {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir_)) n += e.path().filename().string().starts_with("config-inputs-");
    return n;
  }

  TempDir tmp_;
  std::string home_, dir_;
};

TEST_F(InputsTest, RefusalsTable) {
  const std::string good = File("ok.pem");
  const std::string root_owned = File("root.pem", 4, 0);
  const std::string linked = File("linked.pem");
  ASSERT_EQ(::link(linked.c_str(), (home_ + "/second-name.pem").c_str()), 0);
  ASSERT_EQ(::symlink(good.c_str(), (home_ + "/sym.pem").c_str()), 0);
  fs::create_directories(home_ + "/real");
  File("real/in.pem");
  ASSERT_EQ(::symlink((home_ + "/real").c_str(), (home_ + "/via").c_str()), 0);
  const std::string big = File("big.bin", (32u << 20) + 1);
  const std::string exact = File("exact.bin", 32u << 20);
  TempDir other;
  const std::string outside = other.Write("x.pem", "x");
  ::chown(outside.c_str(), kOwner, kOwner);

  struct Case {
    const char* name;
    std::string path;
    std::string want;  // empty: accepted; a prefix for system failures
  };
  const Case cases[] = {
      {"owner's file", good, ""},
      {"exactly 32 MiB", exact, ""},
      {"one byte more", big, "helper input file size limit exceeded"},
      {"symbolic link", home_ + "/sym.pem", std::string(kNotUsable)},
      {"hard link", linked, std::string(kNotUsable)},
      {"another owner's file", root_owned, std::string(kNotUsable)},
      {"a folder", home_ + "/real", std::string(kNotUsable)},
      {"link on the way", home_ + "/via/in.pem", "open "},
      {"outside the home", outside, "helper input is outside the owner's home"},
      {"the home itself", home_, "helper input is outside the owner's home"},
      {"a neighbour of the home", home_ + "2/x", "helper input is outside the owner's home"},
      {"unclean", home_ + "/real/../ok.pem", "helper input must be a clean absolute path inside home"},
      {"relative", "ok.pem", "helper input must be a clean absolute path inside home"},
  };
  for (const auto& c : cases) {
    auto got = Prepare({c.path});
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().message;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message.rfind(c.want, 0), 0u) << c.name << ": " << got.error().message;
  }
  // Only the accepted ones left copies, and those went with their configs.
  EXPECT_EQ(CopyFolders(), 0);
}

TEST_F(InputsTest, SwapBetweenCheckAndOpenIsCaught) {
  const std::string p = File("swap.pem");
  const std::string other = File("other.pem");
  testing::BetweenCheckAndOpen = [&](const std::string& path) {
    if (path == p) fs::rename(other, p);
  };
  auto got = Prepare({p});
  testing::BetweenCheckAndOpen = nullptr;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "helper input changed while opening");
  EXPECT_EQ(CopyFolders(), 0);
}

TEST_F(InputsTest, LimitsOnCountAndTotal) {
  std::vector<std::string> paths;
  for (int i = 0; i < 65; ++i) paths.push_back(File("f" + std::to_string(i) + ".pem"));
  {
    auto ok = Prepare(std::vector<std::string>(paths.begin(), paths.begin() + 64));
    ASSERT_TRUE(ok) << ok.error().message;
  }
  auto over = Prepare(paths);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "too many helper input files");

  std::vector<std::string> big;
  for (int i = 0; i < 4; ++i) big.push_back(File("big" + std::to_string(i), 32u << 20));
  EXPECT_TRUE(Prepare(big));
  big.push_back(File("one-more", 1));
  auto total = Prepare(big);
  ASSERT_FALSE(total);
  EXPECT_EQ(total.error().message, "helper input file size limit exceeded");
  EXPECT_EQ(CopyFolders(), 0);
}

TEST_F(InputsTest, CopiesAreNamedOnceAndReleased) {
  const std::string a = File("ca.pem");
  const std::string b = File("key");
  auto prepared = Prepare({a, b, a});
  ASSERT_TRUE(prepared) << prepared.error().message;
  auto doc = tree::ReadJSON(prepared->data());
  ASSERT_TRUE(doc);
  const std::string c0 = (*doc)["outbounds"][0]["tls"]["certificate_path"];
  const std::string c1 = (*doc)["outbounds"][1]["tls"]["certificate_path"];
  EXPECT_EQ((*doc)["outbounds"][2]["tls"]["certificate_path"], c0);
  EXPECT_EQ(fs::path(c0).filename(), "0.pem");
  EXPECT_EQ(fs::path(c1).filename(), "1");
  struct stat st {};
  ASSERT_EQ(::stat(c0.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(::stat(fs::path(c0).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(prepared->has_copies());
  prepared->Close();
  EXPECT_FALSE(fs::exists(c0));
  EXPECT_EQ(CopyFolders(), 0);

  auto none = Prepare({});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_copies());
  EXPECT_EQ(CopyFolders(), 0);
}

TEST_F(InputsTest, HomeAndStorageChecks) {
  File("in.pem");
  const std::string link = (tmp_.path() / "home-link").string();
  ASSERT_EQ(::symlink(home_.c_str(), link.c_str()), 0);
  EXPECT_TRUE(Prepare({link + "/in.pem"}, link));
  EXPECT_TRUE(Prepare({home_ + "/in.pem"}, link));

  auto foreign = PrepareConfig(core::Context(), Doc({home_ + "/in.pem"}), home_, dir_, 4242);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message, "helper home owner does not match the installed user");
  EXPECT_EQ(OpenInputHome("/", -1).error().message, "helper home must not be a filesystem root");
  EXPECT_EQ(OpenInputHome("rel", -1).error().message, "helper home must be absolute");

  ::chmod(dir_.c_str(), 0777);
  auto open_dir = Prepare({home_ + "/in.pem"});
  ASSERT_FALSE(open_dir);
  EXPECT_EQ(open_dir.error().message, "helper input storage must be helper-owned and not writable by other users");
  ::chmod(dir_.c_str(), 0700);

  const std::string shared = (tmp_.path() / "shared").string();
  fs::create_directories(shared + "/state");
  ::chown(shared.c_str(), kOwner, kOwner);
  ::chmod(shared.c_str(), 0775);
  auto untrusted = PrepareConfig(core::Context(), Doc({home_ + "/in.pem"}), home_, shared + "/state", kOwner);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().message, "helper input storage has an untrusted ancestor");
}

}  // namespace
}  // namespace ostrel::helper
