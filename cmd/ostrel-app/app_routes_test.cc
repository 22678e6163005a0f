/*
 * Tests the handlers of the desktop window by calling them directly and reading the recorded
 * answer, without a socket. The save tests run SaveRoutes with FakeShell as the file dialog and a
 * hook that records what would be revealed; the route tests run AppRoutes with part of its
 * dependencies left empty. Both fixtures need the temporary folder first, since their own set-up
 * uses its path. The last handler in each chain gives an answer of its own, which shows that a
 * request was passed on.
 */
#include "cmd/ostrel-app/app_routes.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "cmd/ostrel-app/fake_shell_test.h"
#include "internal/b64/b64.h"
#include "internal/i18n/i18n.h"

namespace ostrel::app {
namespace {

namespace fs = std::filesystem;

struct Answer {
  int status;
  tree::Tree body;
};

// Demands a JSON body and content type on each call, so a plain text answer fails here. After a
// body that does not parse, the test goes on with an empty tree.
Answer Call(const httpserve::Handler& h, std::string method, std::string path, std::string body = {}) {
  httpserve::Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.body = std::move(body);
  httpserve::Recorder w;
  h(r, w, core::Context());
  auto t = tree::ReadJSON(w.body());
  EXPECT_TRUE(t.has_value()) << w.body();
  EXPECT_EQ(w.GetHeader("Content-Type"), "application/json");
  return {w.status(), t ? *t : tree::Tree()};
}

// The process id and test name in the folder's name keep test programs that run side by side
// apart.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("app-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// One handler object answers both requests, so the chain has to be looked up on each request, not
// once when AssetHandler is called.
TEST(AssetHandlerTest, StartingUntilTheChainIsStored) {
  auto chain = std::make_shared<ChainHolder>();
  auto h = AssetHandler(chain);
  httpserve::Request r;
  r.method = "GET";
  r.path = "/v1/status";
  httpserve::Recorder early;
  h(r, early, core::Context());
  EXPECT_EQ(early.status(), 503);
  EXPECT_EQ(early.body(), "Ostrel is starting\n");
  chain->store(std::make_shared<httpserve::Handler>(
      [](const httpserve::Request& q, httpserve::ResponseWriter& w, const core::Context&) { w.Write(q.path); }));
  httpserve::Recorder later;
  h(r, later, core::Context());
  EXPECT_EQ(later.status(), 200);
  EXPECT_EQ(later.body(), "/v1/status");
}

// A backslash separates like a slash. A path of slashes alone becomes "_", while an empty one or
// ".." gives the default name. In the tab case six characters are replaced one for one: the tab,
// then "|" and "<" before the x, then ">", "*" and the quote after it.
TEST(CleanFileNameTest, Cases) {
  const std::pair<std::string, std::string> cases[] = {
      {"../../etc/passwd", "passwd"},
      {"a\\b\\c.txt", "c.txt"},
      {"dir/what?:now.yaml", "what__now.yaml"},
      {"", "ostrel-file"},
      {"..", "ostrel-file"},
      {"/", "_"},
      {"///", "_"},
      {"name/", "name"},
      {"tab\there|<x>*\"", "tab_here__x___"},
      {"订阅 ✓.yaml", "订阅 ✓.yaml"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanFileName(in), want) << in;
}

class SaveTest : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    saver_ = std::make_shared<FileSaver>(shell_, nullptr);
    saver_->reveal_file = [this](const std::string& p) {
      revealed_.push_back(p);
      return failure::Ok();
    };
    h_ = SaveRoutes(saver_, [](const httpserve::Request&, httpserve::ResponseWriter& w, const core::Context&) {
      w.WriteHeader(299);
      w.Write("{}");
    });
    ::setenv("HOME", dir_.c_str(), 1);
  }
  std::string Reveal(const std::string& p) { return tree::WriteJSON(tree::Tree{{"path", p}}); }
  FakeShell shell_;
  std::shared_ptr<FileSaver> saver_;
  httpserve::Handler h_;
  std::vector<std::string> revealed_;
};

TEST_F(SaveTest, WritesPrivatelyAndRevealsOnlyWhatItSaved) {
  const fs::path target = dir_ / "out.yaml";
  // These 26 bytes are more than the 6 saved below, so a write that did not cut the file first
  // would leave a visible tail. Mode 0644 likewise shows that saving over a file tightens it.
  std::ofstream(target) << "old content that is longer";
  ::chmod(target.c_str(), 0644);
  shell_.save_answer = std::optional<std::string>(target.string());
  tree::Tree body = {{"filename", "../x/prof:ile.yaml"}, {"data", "text"}, {"data_base64", b64::Encode("bytes\n")}};
  auto a = Call(h_, "POST", "/v1/app/save", tree::WriteJSON(body));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body["path"], target.string());
  std::ifstream in(target);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "bytes\n");  // base64 wins
  struct stat st {};
  ::stat(target.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(shell_.asked.size(), 1u);
  EXPECT_EQ(shell_.asked[0].name, "prof_ile.yaml");
  EXPECT_EQ(shell_.asked[0].folder, dir_.string());  // no Downloads folder

  EXPECT_EQ(Call(h_, "POST", "/v1/app/reveal", Reveal(target.string())).status, 200);
  EXPECT_EQ(revealed_, std::vector<std::string>{target.string()});
  // This path was not saved here, so the hook is not called and revealed_ keeps its one entry.
  auto other = Call(h_, "POST", "/v1/app/reveal", Reveal("/etc/passwd"));
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body["message"], "reveal: not a file Ostrel saved");
  EXPECT_EQ(revealed_.size(), 1u);

  // Another run of the program knows nothing of it.
  auto fresh = SaveRoutes(std::make_shared<FileSaver>(shell_, nullptr), nullptr);
  // The saved paths belong to one FileSaver object. The empty next handler is fine because the
  // reveal route gives the 404 itself.
  EXPECT_EQ(Call(fresh, "POST", "/v1/app/reveal", Reveal(target.string())).status, 404);
}

// save_answer is left as the fake has it, which counts as a canceled dialog: status 200, not an
// error.
TEST_F(SaveTest, CancelWritesNothing) {
  fs::create_directories(dir_ / "Downloads");
  auto a = Call(h_, "POST", "/v1/app/save", R"({"filename":"a.txt","data":"x"})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, (tree::Tree{{"canceled", true}}));
  EXPECT_EQ(shell_.asked.at(0).folder, (dir_ / "Downloads").string());
}

// The limit counts the file's bytes, not the request's. The JSON around the data adds 11 bytes, so
// a body of 33554443 bytes passes with 33554432 bytes of data, and one more byte of data is
// refused.
TEST_F(SaveTest, SizeLimitAndBadInput) {
  shell_.save_answer = std::optional<std::string>((dir_ / "big").string());
  auto of_size = [](std::size_t n) { return R"({"data":")" + std::string(n, 'a') + "\"}"; };
  EXPECT_EQ(Call(h_, "POST", "/v1/app/save", of_size(kSaveLimit)).status, 200);
  EXPECT_EQ(fs::file_size(dir_ / "big"), kSaveLimit);
  auto big = Call(h_, "POST", "/v1/app/save", of_size(kSaveLimit + 1));
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.body["message"], "save: the file is too large");

  auto b64 = Call(h_, "POST", "/v1/app/save", R"({"data_base64":"!!!"})");
  EXPECT_EQ(b64.status, 400);
  EXPECT_TRUE(b64.body["message"].get<std::string>().starts_with("save: data_base64: "));
  auto junk = Call(h_, "POST", "/v1/app/save", "{nope");
  EXPECT_EQ(junk.status, 400);
  EXPECT_EQ(junk.body["error"], "bad_request");
  EXPECT_EQ(junk.body["retryable"], false);

  shell_.save_answer = failure::Fail("no portal");
  auto failed = Call(h_, "POST", "/v1/app/save", R"({"data":"x"})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body["message"], "save: no portal");

  // The folder does not exist, so the write fails, and a path that failed must not become one that
  // reveal accepts.
  shell_.save_answer = std::optional<std::string>((dir_ / "missing" / "f").string());
  EXPECT_EQ(Call(h_, "POST", "/v1/app/save", R"({"data":"x"})").status, 500);
  EXPECT_EQ(Call(h_, "POST", "/v1/app/reveal", Reveal((dir_ / "missing" / "f").string())).status, 404);
}

class AppRoutesTest : public TempDir {
 protected:
  // LANG alone is left to name the system language, which the last step of LanguageRoute relies
  // on. The other three variables are cleared because they would take precedence over it.
  void SetUp() override {
    TempDir::SetUp();
    ::setenv("LANG", "zh_CN.UTF-8", 1);
    ::unsetenv("LANGUAGE");
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    i18n::LoadLangPref(dir_);
    // The link, shortcut and notification members stay empty, which is why the capabilities test
    // expects false for notifications and hotkeys.
    AppRouteDeps d;
    d.home = [this]() -> failure::Result<std::string> { return dir_.string(); };
    // The change runs on a thread of its own, which may outlive the test:
    // the count is shared with it.
    d.on_lang_change = [changes = lang_changes_] { ++*changes; };
    d.restart = [this]() -> failure::Status {
      if (restart_fails_) return failure::Fail("cannot start the new process");
      return failure::Ok();
    };
    // Answers in JSON because Call accepts nothing else; the "next" key gives away a request that
    // was passed on.
    h_ = AppRoutes(std::move(d), [](const httpserve::Request& r, httpserve::ResponseWriter& w, const core::Context&) {
      w.SetHeader("Content-Type", "application/json");
      w.WriteHeader(404);
      w.Write(tree::WriteJSON(tree::Tree{{"next", r.path}}));
    });
  }
  httpserve::Handler h_;
  std::shared_ptr<std::atomic<int>> lang_changes_ = std::make_shared<std::atomic<int>>(0);
  bool restart_fails_ = false;
};

TEST_F(AppRoutesTest, CapabilitiesAndWhatGoesOn) {
  auto caps = Call(h_, "GET", "/v1/app");
  EXPECT_EQ(caps.status, 200);
  EXPECT_EQ(caps.body, (tree::Tree{{"app", true},
                                   {"restart", true},
                                   {"save", true},
                                   {"lang", true},
                                   {"notifications", false},
                                   {"hotkeys", false}}));
  EXPECT_EQ(Call(h_, "GET", "/v1/app/lang").body["next"], "/v1/app/lang");
  EXPECT_EQ(Call(h_, "GET", "/v1/nodes").body["next"], "/v1/nodes");
  auto admin = Call(h_, "POST", "/v1/app/restart-as-admin");
  EXPECT_EQ(admin.status, 501);
  EXPECT_EQ(admin.body["error"], "unsupported");
  EXPECT_EQ(Call(h_, "POST", "/v1/app/notifications/authorize").body, (tree::Tree{{"authorized", false}}));
}

TEST_F(AppRoutesTest, LanguageRoute) {
  // The value takes 16 bytes and spaces fill the body up to 2000; what follows the value does not
  // matter.
  std::string padded = R"({"lang":"zh-TW"})" + std::string(2000 - 16, ' ');
  auto ok = Call(h_, "PUT", "/v1/app/lang", padded);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, (tree::Tree{{"lang", "zh-TW"}}));
  // The callback runs on another thread, so wait for it up to 100 times 10 ms, about a second.
  for (int i = 0; i < 100 && *lang_changes_ == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(lang_changes_->load(), 1);

  // At 9 + 1100 + 2 = 1111 bytes this value runs past the part of the body the route reads, so the
  // string has no end.
  std::string late = R"({"lang":")" + std::string(1100, 'a') + "\"}";
  auto cut = Call(h_, "PUT", "/v1/app/lang", late);
  EXPECT_EQ(cut.status, 400);
  EXPECT_EQ(cut.body["error"], "invalid");
  EXPECT_TRUE(cut.body["message"].get<std::string>().starts_with("body: ")) << cut.body;

  auto fr = Call(h_, "PUT", "/v1/app/lang", R"({"lang":"fr"})");
  EXPECT_EQ(fr.status, 400);
  EXPECT_EQ(fr.body["message"], "unknown language \"fr\"");
  EXPECT_EQ(fr.body["suggestion"], "use en, zh, zh-TW or system");

  // The answer names the language that "system" resolves to, here zh from zh_CN.UTF-8, not the
  // word itself.
  EXPECT_EQ(Call(h_, "PUT", "/v1/app/lang", R"({"lang":"system"})").body["lang"], "zh");
}

TEST_F(AppRoutesTest, RestartAnswers) {
  EXPECT_EQ(Call(h_, "POST", "/v1/app/restart").body, (tree::Tree{{"restarting", true}}));
  restart_fails_ = true;
  auto failed = Call(h_, "POST", "/v1/app/restart");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body["message"], "restart: cannot start the new process");
  EXPECT_EQ(failed.body["retryable"], true);
}

}  // namespace
}  // namespace ostrel::app
