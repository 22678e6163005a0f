/*
 * Keeps a status item's menu in step with the in-process service and carries out what is clicked
 * in it. The ticker thread, finished clicks and outside callers each build a model on their own
 * thread and queue it on the view, which posts its work to the shell. A click runs on a detached
 * thread, and each action but quit ends in a forced update. The cached routes have a lock of their
 * own; the other lock guards only the flag that ends the ticker.
 */
#include "cmd/ostrel-app/live_tray.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <utility>

#include "internal/i18n/i18n.h"
#include "internal/proclog/proclog.h"

namespace ostrel::app {
namespace {

using namespace std::chrono_literals;

// A shut-down or helper restart in progress is not the user's fault and
// needs no dialog.
constexpr std::string_view kRestarting = "admin.restarting";

}  // namespace

LiveTray::LiveTray(Deps d) : d_(std::move(d)) {}

failure::Result<std::unique_ptr<LiveTray>> LiveTray::New(Deps d) {
  std::unique_ptr<LiveTray> t(new LiveTray(std::move(d)));
  // The callbacks keep the object's address, which stays the same when the unique_ptr is returned;
  // a reference to t itself would dangle.
  LiveTray* self = t.get();
  // An error here returns before the ticker exists, so the destructor's Stop finds nothing to
  // join.
  OSTREL_TRY_ASSIGN(t->item_, StatusItem::New(StatusItem::Options{
                                  .id = t->d_.id,
                                  .title = t->d_.name,
                                  .icon_name = t->d_.id,
                                  .activate = [self] { self->d_.show(""); },
                              }));
  t->view_ = std::make_unique<TrayView>(TrayView::Deps{
      .menu = t->item_->Menu(),
      .icon = t->item_.get(),
      .post = [sh = t->d_.shell](std::function<void()> fn) { sh->Post(std::move(fn)); },
      .click = [self](traymenu::Action a) { std::thread([self, a] { self->Run(a); }).detach(); },
      .log = [](const std::string& line) { proclog::Print(line); },
  });
  t->Update(true);
  t->ticker_ = std::thread([self] {
    // Named, so that a hang report or a profile tells it from the rest.
    pthread_setname_np(pthread_self(), "tray");
    std::unique_lock lock(self->mu_);
    // The predicate makes a spurious wake-up go back to waiting. A timeout gives false and draws;
    // a set flag gives true and ends the thread.
    while (!self->cv_.wait_for(lock, 1s, [self] { return self->stopped_; })) {
      // The model is built unlocked: Stop needs this mutex to set its flag, and Routes takes
      // routes_mu_, which must not be held together with it.
      lock.unlock();
      self->Update(false);
      lock.lock();
    }
  });
  return t;
}

LiveTray::~LiveTray() { Stop(); }

void LiveTray::Stop() {
  {
    // Set under the lock, or the ticker could test the flag, miss the notification and sleep out
    // its second.
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
  // The destructor may follow an explicit Stop, so a second call must find nothing to join. The
  // join also waits out an update in progress.
  if (ticker_.joinable()) ticker_.join();
}

traymenu::Model LiveTray::Model() {
  daemon::Service& svc = *d_.svc;
  traymenu::Input in;
  in.status = svc.Status();
  in.delays = svc.RecentDelays();
  in.show_speed = svc.SettingsSlice().MenuBarSpeed();
  in.language = i18n::AppLang();
  in.name = d_.name;
  if (in.status.running) in.traffic = svc.TrafficSlice().Traffic();
  Routes(in);
  return traymenu::Build(in);
}

void LiveTray::Routes(traymenu::Input& in) {
  std::lock_guard lock(routes_mu_);
  const auto now = std::chrono::steady_clock::now();
  // A read at 100 s serves the models of 101 to 104 s, and the one at 105 s reads again. Zero is
  // tested by itself because the steady clock may have started less than 5 s ago.
  if (apps_at_ == std::chrono::steady_clock::time_point{} || now - apps_at_ >= 5s) {
    daemon::Service& svc = *d_.svc;
    apps_ = svc.ObserveSlice().Apps().apps;
    apps_read_ = core::Instant::Now();
    if (auto sites = svc.RulesSlice().Sites()) {
      sites_ = std::move(*sites);
    } else {
      // Failed reads differ: the sites are dropped, while the regions below keep their last good
      // value.
      sites_.reset();
    }
    if (auto regions = svc.NodesSlice().Regions()) regions_ = std::move(*regions);
    // Set even when a read failed, so a failing service is asked again after 5 s and not on every
    // tick.
    apps_at_ = now;
  }
  in.apps = apps_;
  in.apps_at = apps_read_;
  in.sites = sites_;
  in.regions = regions_;
}

void LiveTray::RereadRoutes() {
  std::lock_guard lock(routes_mu_);
  apps_at_ = {};
}

void LiveTray::Update(bool force) { view_->Queue(Model(), force); }

void LiveTray::Run(const traymenu::Action& a) {
  daemon::Service& svc = *d_.svc;
  appshell::Shell* sh = d_.shell;
  std::optional<api::Error> failed;
  auto keep = [&failed](const auto& r) {
    if (!r) failed = r.error();
  };
  if (a.kind == "quit") {
    sh->Post([sh] { sh->Quit(); });
    return;
  }
  if (a.kind == "open") {
    // Posted closures copy the strings they need, since the action may be gone by the time the UI
    // thread runs them.
    sh->Post([show = d_.show, page = a.page] { show(page); });
  } else if (a.kind == "copy") {
    sh->Post([text = a.text] {
      if (GdkDisplay* dpy = gdk_display_get_default()) gdk_clipboard_set_text(gdk_display_get_clipboard(dpy), text.c_str());
    });
  } else if (a.kind == "tun") {
    keep(svc.SetTUN(api::TUNRequest{.enabled = a.on}));
  } else if (a.kind == "test") {
    keep(svc.Test(core::Context().WithTimeout(30s), api::TestRequest{.group = a.group}));
  } else if (a.kind == "mode") {
    keep(svc.NodesSlice().SetMode(a.mode, false));
  } else if (a.kind == "helper") {
    if (!d_.install_helper) {
      failed = api::NewError(api::kUnsupported, "this system cannot install the helper from here");
    } else if (auto st = d_.install_helper(); !st) {
      failed = api::Internal(st.error());
    }
  } else if (a.kind == "select") {
    keep(svc.GroupsSlice().Select(api::SelectRequest{.group = a.group, .member = a.member}));
  } else if (a.kind == "route-app") {
    keep(svc.RulesSlice().RouteApp(api::AppRoute{.name = a.app, .via = a.via}));
    // Without this the update below could draw the old route from a cache up to 5 s old.
    RereadRoutes();
  } else if (a.kind == "lines-from") {
    keep(svc.NodesSlice().SetLinesFrom(a.source, false));
  } else if (a.kind == "route-site") {
    keep(svc.RulesSlice().RouteSite(api::SiteRouteRequest{
        .category = a.category, .domain = a.domain, .exact = a.exact, .list = a.list, .via = a.via}));
    RereadRoutes();
  } else if (a.kind == "toggle-core") {
    if (a.on) {
      keep(svc.Start(true, false));
    } else {
      keep(svc.Stop());
    }
  } else if (a.kind == "system-proxy") {
    keep(svc.SettingsSlice().SetSystemProxy(a.on, false));
  }
  if (failed && failed->reason_code != kRestarting) {
    proclog::Printf("tray: %s failed: %s", a.kind, failed->message);
    if (d_.alert) d_.alert(failed->message);
  }
  // Runs after a failure too, so the menu shows the service's state and not the one that was asked
  // for.
  Update(true);
}

api::Result<api::Change> ServiceRunner::InstallSubscription(const api::SubscriptionInstall& req) {
  return svc_.SubscriptionsSlice().InstallSubscription(req);
}
api::Result<api::Change> ServiceRunner::RouteSite(const api::SiteRouteRequest& req) {
  return svc_.RulesSlice().RouteSite(req);
}
api::Result<api::Change> ServiceRunner::Select(const api::SelectRequest& req) { return svc_.GroupsSlice().Select(req); }
api::Result<api::Change> ServiceRunner::SetMode(const api::ModeRequest& req) {
  return svc_.NodesSlice().SetMode(req.mode, req.dry_run);
}

bool TrayShown() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Checked first, because without an address GIO may look for a bus or launch one itself.
  if (addr == nullptr || *addr == '\0') return false;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  // Asks the bus about the name instead of calling its owner. A timeout after 1000 ms, like any
  // other error, comes back as null.
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner",
                                            g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  g_object_unref(bus);
  if (r == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(r, "(b)", &owned);
  g_variant_unref(r);
  return owned;
}

}  // namespace ostrel::app
