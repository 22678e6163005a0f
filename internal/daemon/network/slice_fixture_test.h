#ifndef OSTREL_INTERNAL_DAEMON_NETWORK_SLICE_FIXTURE_TEST_H_
#define OSTREL_INTERNAL_DAEMON_NETWORK_SLICE_FIXTURE_TEST_H_

// A real service over a temporary data folder with a fake engine of type
// `Engine`, reached through the route table: what the slice's tests share.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "internal/daemon/service.h"
#include "internal/daemon/service_fake_test.h"
#include "internal/proxycore/instance/testenv_test.h"
#include "internal/tree/tree.h"

namespace ostrel::daemon::network {

template <class Engine>
class SliceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    svc_.reset();
    std::filesystem::remove_all(home_);
  }
  // `options` adjusts the service's options before it is made.
  void OpenService(const std::string& yaml, const std::function<void(ServiceOptions&)>& options = {}) {
    WriteFile(home_ / "profile.yaml", yaml);
    if (!engine_) engine_ = std::make_shared<Engine>();
    ServiceOptions o = FakeOptions(home_, engine_);
    if (options) options(o);
    auto s = Service::New(std::move(o));
    ASSERT_TRUE(s) << s.error().message;
    svc_ = std::move(*s);
  }
  std::pair<int, tree::Tree> Post(std::string path, const tree::Tree& body) {
    return ServeRoute(*svc_, "POST", std::move(path), "", tree::WriteJSON(body));
  }
  std::pair<int, tree::Tree> Get(std::string path, std::string query = "") {
    return ServeRoute(*svc_, "GET", std::move(path), std::move(query), "");
  }

  std::filesystem::path home_ = proxycore::testenv::TempDir();
  std::shared_ptr<Engine> engine_;
  std::unique_ptr<Service> svc_;
};

}  // namespace ostrel::daemon::network

#endif  // OSTREL_INTERNAL_DAEMON_NETWORK_SLICE_FIXTURE_TEST_H_
