// The filtered engine over a fake core, with real input copies in a
// temporary owner's home (as root).

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/core/remote/fake_engine_test.h"
#include "internal/helper/filtered.h"
#include "internal/helper/policy.h"
#include "internal/proxycore/prototest/prototest.h"
#include "internal/tree/tree.h"

namespace ostrel::helper {
namespace {

namespace fs = std::filesystem;
using proxycore::prototest::TempDir;
using tree::Tree;

constexpr uid_t kOwner = 65534;

// Refuses a document holding "refuse"; keeps running after a refusal when
// `survives`.
class PickyEngine : public remote::testing::BareEngine {
 public:
  failure::Status Start(std::string_view config) override {
    if (config.find("refuse") != std::string_view::npos) {
      if (!survives) running = false;
      return failure::Fail("core: bad outbound");
    }
    return BareEngine::Start(config);
  }
  bool survives = true;
};

class FilteredTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
    home_ = (tmp_.path() / "home").string();
    fs::create_directories(home_);
    ::chown(home_.c_str(), kOwner, kOwner);
    opts_.dir = (tmp_.path() / "state").string();
    fs::create_directories(opts_.dir);
    ::chmod(opts_.dir.c_str(), 0700);
    opts_.owner_home = home_;
    opts_.owner_uid = kOwner;
    opts_.socket = (tmp_.path() / "s.sock").string();
    opts_.core = core_;
    opts_.flush = [this] { ++flushes_; };
    cert_ = home_ + "/ca.pem";
    std::ofstream(cert_) << "pem";
    ::chown(cert_.c_str(), kOwner, kOwner);
    engine_ = std::make_unique<Filtered>(opts_);
  }
  std::string Doc(const std::string& tag) const {
    return Tree{{"outbounds", {{{"type", "trojan"}, {"tag", tag}, {"tls", {{"certificate_path", cert_}}}}}}}.dump();
  }
  std::vector<std::string> CopyFolders() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(opts_.dir)) {
      if (e.path().filename().string().starts_with("config-inputs-")) out.push_back(e.path().string());
    }
    return out;
  }

  TempDir tmp_;
  std::string home_, cert_;
  std::shared_ptr<PickyEngine> core_ = std::make_shared<PickyEngine>();
  ServeOptions opts_;
  int flushes_ = 0;
  std::unique_ptr<Filtered> engine_;
};

TEST_F(FilteredTest, CopiesFollowTheRunningConfiguration) {
  ASSERT_TRUE(engine_->Start(Doc("one")));
  auto first = CopyFolders();
  ASSERT_EQ(first.size(), 1u);
  // The core sees the copy, never the owner's path.
  EXPECT_EQ(core_->started.back().find(cert_), std::string::npos);
  EXPECT_NE(core_->started.back().find(first[0]), std::string::npos);

  ASSERT_TRUE(engine_->Check(Doc("check")));
  EXPECT_EQ(CopyFolders(), first);

  auto refused = engine_->Start(R"({"outbounds":[{"type":"direct","tag":"d","bind_interface":"x"}]})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "helper: unsupported config field");
  EXPECT_EQ(core_->started.size(), 1u);
  EXPECT_EQ(CopyFolders(), first);

  auto failed = engine_->Start(Doc("refuse"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(CopyFolders(), first);

  ASSERT_TRUE(engine_->Start(Doc("two")));
  auto second = CopyFolders();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second, first);

  ASSERT_TRUE(engine_->Stop());
  EXPECT_TRUE(CopyFolders().empty());
  EXPECT_EQ(engine_->held_inputs(), 0u);
  EXPECT_GE(flushes_, 3);
}

TEST_F(FilteredTest, AFailedStartThatStopsTheCoreReleasesItsCopies) {
  core_->survives = false;
  ASSERT_TRUE(engine_->Start(Doc("one")));
  auto failed = engine_->Start(Doc("refuse"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "core: bad outbound");
  EXPECT_TRUE(CopyFolders().empty());
}

TEST_F(FilteredTest, AnEndedRequestChangesNothing) {
  core::Context ctx = core::Context().WithCancel();
  ctx.Cancel();
  auto s = engine_->StartContext(ctx, Doc("one"));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(core::kCanceled));
  EXPECT_TRUE(core_->started.empty());
  EXPECT_TRUE(CopyFolders().empty());
}

TEST_F(FilteredTest, NetworkStateAndRefusedCapabilities) {
  auto empty = engine_->NetworkState();
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(*empty, "{}");
  std::ofstream(opts_.dir + "/network-session.json") << R"({"interface":"tun0"})";
  auto bad = engine_->NetworkState();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid network session record");
  std::ofstream(opts_.dir + "/network-session.json") << R"({"started_at":"2026-12-28T10:00:00Z"})";
  std::ofstream(opts_.dir + "/dns-report.json") << R"({"changed":true})";
  auto both = engine_->NetworkState();
  ASSERT_TRUE(both) << both.error().message;
  EXPECT_EQ(tree::ReadJSON(*both)->size(), 2u);

  EXPECT_EQ(engine_->Totals().error().message, "core has no stats");
  EXPECT_EQ(engine_->ClosedConnections(7).error().message, "core keeps no connection history");
  EXPECT_EQ(engine_->Fetch(core::Context(), "d", "http://x").error().message, "core cannot fetch");
  EXPECT_EQ(engine_->QueryDNS(core::Context(), "a.test", "A").error().message, "core cannot answer DNS queries");
  EXPECT_EQ(engine_->ProbeGroup(core::Context(), "g", "a:1", true).error().message, "core cannot probe groups");
  EXPECT_EQ(engine_->Download(core::Context(), "d", "http://x", 1).error->message, "core cannot measure downloads");
}

TEST(ServeTest, MissingOptionsAreRefused) {
  auto s = Serve(core::Context(), ServeOptions{});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "helper: socket, dir, owner home and core are required");
}

}  // namespace
}  // namespace ostrel::helper
