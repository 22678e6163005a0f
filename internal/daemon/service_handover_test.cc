// The hand-over to the helper before an update, over the real helper
// protocol: a second in-process engine behind the helper handler on a Unix
// socket in a temp folder, and the switching engine the programs build.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "internal/core/dual/dual.h"
#include "internal/core/inproc/engine.h"
#include "internal/core/remote/client.h"
#include "internal/core/remote/handler.h"
#include "internal/core/remote/server.h"
#include "internal/daemon/service.h"
#include "internal/daemon/service_fake_test.h"
#include "internal/proxycore/instance/testenv_test.h"
#include "internal/proxycore/outbound/peers_test.h"
#include "internal/version/version.h"

namespace ostrel::daemon {
namespace {

namespace fs = std::filesystem;
namespace testenv = proxycore::testenv;
namespace peers = proxycore::peers;
using namespace std::chrono_literals;

// The helper: its own engine behind the protocol on `socket`.
struct Helper {
  std::shared_ptr<core::inproc::Core> engine = std::make_shared<core::inproc::Core>();
  std::unique_ptr<remote::Handler> handler;
  std::unique_ptr<remote::Server> server;

  Helper(const std::string& socket, std::string version) {
    handler = std::make_unique<remote::Handler>(engine, std::move(version));
    remote::Server::Options o;
    o.socket = socket;
    auto s = remote::Server::Listen(o, handler->AsServe());
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
    if (s) server = std::move(*s);
  }
  ~Helper() {
    if (server) server->Stop();
    (void)engine->Stop();
  }
};

std::shared_ptr<dual::Core> Switching(const std::string& socket) {
  return std::make_shared<dual::Core>(std::make_shared<core::inproc::Core>(), remote::Client::Dial(socket));
}

std::unique_ptr<Service> ServiceOver(const fs::path& home, std::shared_ptr<core::Core> engine) {
  auto s = Service::New(FakeOptions(home, std::move(engine)));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
  return s ? std::move(*s) : nullptr;
}

// Whether a GET through the mixed port answers 200 (a few tries: the port
// moves between engines).
bool Reaches(int mixed, int web) {
  for (int i = 0; i < 20; ++i) {
    auto r = testenv::RunProgram({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "5", "-x",
                                  "http://127.0.0.1:" + std::to_string(mixed),
                                  "http://127.0.0.1:" + std::to_string(web) + "/bytes/10"});
    if (r.out == "200") return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

bool HasEvent(Service& s, std::string_view kind, std::string_view text) {
  for (const auto& e : s.RecordsSlice().Events(0)) {
    if (e.kind == kind && e.text == text) return true;
  }
  return false;
}

std::string SimpleProfile(int mixed) {
  return "mode: rule\nlisten: 127.0.0.1:" + std::to_string(mixed) +
         "\ngroups:\n  - {name: Proxy, type: select, proxies: [DIRECT, REJECT]}\nrules: [\"MATCH,Proxy\"]\n";
}

TEST(ServiceHandOverTest, TheHelperTakesTheEngineAndTheNextServiceAdoptsIt) {
  if (std::system("command -v curl >/dev/null") != 0) GTEST_SKIP() << "curl missing";
  testenv::HttpServer web;
  TempHome home;
  const std::string socket = (home.path / "helper.sock").string();
  Helper helper(socket, std::string(version::kVersion));
  ASSERT_TRUE(helper.server);
  int mixed = testenv::FreePort();
  WriteFile(home.path / "profile.yaml", SimpleProfile(mixed));

  auto engine = Switching(socket);
  auto s = ServiceOver(home.path, engine);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->HelperState(), "ready");
  ASSERT_TRUE(s->Start(false, false).has_value());
  EXPECT_FALSE(engine->Remoted());
  ASSERT_TRUE(Reaches(mixed, web.port()));

  s->HandOffToHelper();
  EXPECT_TRUE(engine->Remoted());
  EXPECT_TRUE(helper.engine->Running());
  EXPECT_TRUE(s->StateCopy().helper_core);
  EXPECT_TRUE(HasEvent(*s, "update", "the core runs in the Ostrel Helper while Ostrel updates"));
  EXPECT_TRUE(Reaches(mixed, web.port()));

  // Quitting for the update leaves the helper's engine running.
  s->Shutdown();
  EXPECT_TRUE(helper.engine->Running());
  EXPECT_TRUE(Reaches(mixed, web.port()));
  s.reset();
  engine.reset();

  // The restarted program adopts it and clears the mark.
  auto engine2 = Switching(socket);
  auto s2 = ServiceOver(home.path, engine2);
  ASSERT_TRUE(s2);
  ASSERT_TRUE(s2->Resume().has_value());
  EXPECT_TRUE(engine2->Remoted());
  EXPECT_TRUE(helper.engine->Running());
  EXPECT_FALSE(s2->StateCopy().helper_core);
  EXPECT_TRUE(HasEvent(*s2, "start", "the core keeps running in the Ostrel Helper (taken over after an update)"));
  EXPECT_TRUE(Reaches(mixed, web.port()));
  ASSERT_TRUE(s2->Stop().has_value());
  EXPECT_FALSE(helper.engine->Running());
}

TEST(ServiceHandOverTest, ASilentHelperChangesNothing) {
  testenv::HttpServer web;
  TempHome home;
  // A socket that accepts and never answers.
  const std::string socket = (home.path / "mute.sock").string();
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 16), 0);

  int mixed = testenv::FreePort();
  WriteFile(home.path / "profile.yaml", SimpleProfile(mixed));
  auto engine = Switching(socket);
  auto s = ServiceOver(home.path, engine);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Start(false, false).has_value());
  auto state_before = testenv::ReadFile(home.path / "state.json");
  auto events_before = s->RecordsSlice().Events(0).size();

  auto t0 = std::chrono::steady_clock::now();
  s->HandOffToHelper();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  EXPECT_FALSE(engine->Remoted());
  EXPECT_FALSE(s->StateCopy().helper_core);
  EXPECT_EQ(testenv::ReadFile(home.path / "state.json"), state_before);
  EXPECT_EQ(s->RecordsSlice().Events(0).size(), events_before);
  EXPECT_TRUE(Reaches(mixed, web.port()));
  ::close(fd);
}

TEST(ServiceHandOverTest, HelperOfAnotherVersionIsOutdated) {
  TempHome home;
  const std::string socket = (home.path / "helper.sock").string();
  Helper helper(socket, "v0.0.1");
  ASSERT_TRUE(helper.server);
  auto s = ServiceOver(home.path, Switching(socket));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->HelperState(), "outdated");
  EXPECT_EQ(s->Status().helper, "outdated");
}

TEST(ServiceHandOverTest, TunWithoutAHelperNeedsAdministratorRights) {
  TempHome home;
  WriteFile(home.path / "profile.yaml", "mode: rule\nlisten: 127.0.0.1:" + std::to_string(testenv::FreePort()) +
                                            "\ntun: true\nrules: [\"MATCH,DIRECT\"]\n");
  auto engine = std::make_shared<dual::Core>(std::make_shared<core::inproc::Core>(), nullptr);
  auto s = ServiceOver(home.path, engine);
  ASSERT_TRUE(s);
  auto r = s->Start(false, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "unavailable");
  EXPECT_EQ(r.error().message, "enhanced mode needs administrator rights, which this Ostrel does not have");
  EXPECT_FALSE(engine->Running());
  EXPECT_FALSE(s->StateCopy().running);
}

}  // namespace
}  // namespace ostrel::daemon
