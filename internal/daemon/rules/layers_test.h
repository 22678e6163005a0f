#ifndef OSTREL_INTERNAL_DAEMON_RULES_LAYERS_TEST_H_
#define OSTREL_INTERNAL_DAEMON_RULES_LAYERS_TEST_H_

// The service's layer steps for the layer and temporary-rule tests, and a
// service over the fake engine with a clock the test moves.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/daemon/rules/layers.h"
#include "internal/daemon/service.h"
#include "internal/daemon/service_fake_test.h"

namespace ostrel::daemon {

struct LayersPeer {
  static api::Result<api::Change> AddTemp(Service& s, rules::Layer l, api::Temporary t, const Summary& sum, bool dry) {
    std::lock_guard lock(s.mu_);
    return s.rules_->AddTemp(std::move(l), t, sum, dry);
  }
  static profile::Profile Laid(Service& s) {
    std::lock_guard lock(s.mu_);
    return s.WithOverlay(*s.prof_);
  }
  static LayerView View(Service& s) {
    std::lock_guard lock(s.mu_);
    return s.rules_->LayersLocked();
  }
  static std::vector<rules::Layer> Stored(Service& s) {
    std::lock_guard lock(s.mu_);
    return s.rules_->StoredLayers();
  }
  static void Store(Service& s, std::vector<rules::Layer> layers) {
    std::lock_guard lock(s.mu_);
    s.rules_->SetStoredLayers(layers);
  }
  static bool EndLayers(Service& s, std::vector<std::string> ids, bool notify) {
    std::lock_guard lock(s.mu_);
    return s.rules_->EndLayers(ids, notify);
  }
  static std::string LastError(Service& s) {
    std::lock_guard lock(s.mu_);
    return s.last_err_;
  }
  static std::string RowOwner(Service& s, int row) {
    std::lock_guard lock(s.mu_);
    return s.RowOwner(row);
  }
};

// A service over the fake engine with a clock the test moves.
struct LayersFixture : ::testing::Test {
  std::mutex clock_mu;
  TempHome home;
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  core::Instant now = core::ParseInstant("2026-12-01T10:00:00Z").value();
  std::unique_ptr<Service> s;
  std::chrono::nanoseconds temp_every{0};  // zero: the service's default

  void Open(const std::string& yaml, std::shared_ptr<core::Core> real = nullptr) {
    WriteFile(home.path / "profile.yaml", yaml);
    ServiceOptions o = FakeOptions(home.path, real ? std::move(real) : engine);
    if (temp_every > std::chrono::nanoseconds::zero()) o.temp_every = temp_every;
    o.clock = [this] {
      std::lock_guard lock(clock_mu);
      return now;
    };
    auto made = Service::New(o);
    ASSERT_TRUE(made.has_value()) << made.error().message;
    s = std::move(*made);
  }
  int EventsOf(std::string_view kind, std::string_view part) {
    int n = 0;
    for (const auto& e : s->RecordsSlice().Events(0)) n += (e.kind == kind && e.text.find(part) != std::string::npos) ? 1 : 0;
    return n;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(clock_mu);
    now.at += d;
  }
};

}  // namespace ostrel::daemon

#endif  // OSTREL_INTERNAL_DAEMON_RULES_LAYERS_TEST_H_
