// ostrel-app: the desktop program. One process runs the service with its
// API and, over it, a window whose web view is served in process.

#include <execinfo.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/ostrel-app/app_routes.h"
#include "cmd/ostrel-app/clash_links.h"
#include "cmd/ostrel-app/instance_claim.h"
#include "cmd/ostrel-app/jump_runner.h"
#include "cmd/ostrel-app/link_handler.h"
#include "cmd/ostrel-app/live_tray.h"
#include "cmd/ostrel-app/main_window.h"
#include "cmd/ostrel-app/notifier.h"
#include "internal/appshell/gtk_shell.h"
#include "internal/appshell/watchdog.h"
#include "internal/autostart/autostart.h"
#include "internal/cli/daemon_run.h"
#include "internal/cli/hosting.h"
#include "internal/cli/rows.h"
#include "internal/client/client.h"
#include "internal/core/dual/dual.h"
#include "internal/core/inproc/engine.h"
#include "internal/daemon/logring.h"
#include "internal/daemon/api/server.h"
#include "internal/daemon/service.h"
#include "internal/failure/try.h"
#include "internal/helper/helper.h"
#include "internal/hotkey/hotkey.h"
#include "internal/i18n/i18n.h"
#include "internal/instance/instance.h"
#include "internal/jumplist/jumplist.h"
#include "internal/proclog/proclog.h"
#include "internal/tree/tree.h"
#include "internal/update/update.h"
#include "internal/version/version.h"

namespace ostrel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool Preview() { return version::kFlavour == "preview"; }
std::string DisplayName() { return Preview() ? "Ostrel Preview" : "Ostrel"; }

// Unset and empty look the same to callers: both give an empty string.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

failure::Result<std::string> AppHome() { return cli::DefaultHome(); }

std::string APIAddr() {
  if (std::string a = Env("OSTREL_API_ADDR"); !a.empty()) return a;
  return Preview() ? "127.0.0.1:9098" : std::string(daemon::kDefaultAPIAddr);
}

// ok tells only whether the file opened, so a missing file (empty, false) differs from an empty
// one (empty, true). Trimming turns the kernel's "1\n" into "1", which callers compare exactly.
std::string ReadTrimmed(const char* path, bool* ok) {
  std::ifstream in(path);
  *ok = static_cast<bool>(in);
  std::string s((std::istreambuf_iterator<char>(in)), {});
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.erase(0, 1);
  return s;
}

// The web view's sandbox needs unprivileged user namespaces. Where AppArmor
// restricts them and Ostrel runs without its own profile, the sandbox
// cannot start: say how to fix it, and run without it only when the user
// agrees.
void WebkitSandbox() {
  // Any value already in the environment counts as the decision made, and nothing is asked.
  if (!Env("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS").empty()) return;
  bool ok = false;
  if (ReadTrimmed("/proc/sys/kernel/apparmor_restrict_unprivileged_userns", &ok) != "1" || !ok) return;
  std::string label = ReadTrimmed("/proc/self/attr/current", &ok);
  // A confined process reads its profile name followed by the mode, as in "name (enforce)", hence
  // a prefix test and not equality.
  if (ok && label.starts_with(autostart::kAppID)) return;
  const std::string text =
      "This system restricts user namespaces, so the window's web sandbox cannot start, and Ostrel runs without "
      "its AppArmor profile. The .deb package installs that profile; or allow them with `sudo sysctl -w "
      "kernel.apparmor_restrict_unprivileged_userns=0`. Open the window without its sandbox this time?";
  // Asked before the shell is created, so that the web view's processes inherit the variable if it
  // gets set.
  if (NativeConfirm(DisplayName(), text, "Open without the sandbox", "Quit")) {
    ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    proclog::Print(
        "webkit sandbox off: this system restricts user namespaces and Ostrel runs without its AppArmor profile "
        "(the user agreed to run without it)");
  } else {
    proclog::Print(
        "webkit sandbox: this system restricts user namespaces and Ostrel runs without its AppArmor profile; the "
        "sandbox stays on and the window may not open");
  }
}

// The shell's single-instance id for the folder; empty without a session bus.
std::string UniqueID(const std::string& home) {
  if (Env("DBUS_SESSION_BUS_ADDRESS").empty()) return {};
  // Hashing the folder gives each home its own id and the same home the same one, without putting
  // path characters in an application id.
  gchar* sum = g_compute_checksum_for_string(G_CHECKSUM_SHA256, home.c_str(), -1);
  // A digest that begins "3fa9" gives "dev.ostrel.app.h3fa9" and eight more digits. The "h" is
  // needed because no part of an application id may start with a digit.
  std::string id = "dev.ostrel.app.h" + std::string(sum, 12);
  g_free(sum);
  return id;
}

// Opened ahead of time, since a signal handler gets no context and should not have to open files;
// -1 means that there is no crash log.
int crash_fd = -1;

// Writes the stack straight to the descriptor, then restores the default action and raises the
// signal again, so the process still dies of the original signal and the system sees it as a
// crash.
void OnFatal(int sig) {
  if (crash_fd >= 0) {
    char head[64];
    int n = std::snprintf(head, sizeof head, "fatal signal %d; stack:\n", sig);
    (void)!::write(crash_fd, head, static_cast<std::size_t>(n));
    void* frames[128];
    int depth = ::backtrace(frames, 128);
    ::backtrace_symbols_fd(frames, depth, crash_fd);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Appending puts each write at the file's current end, even when two processes have it open. Only
// the owner can read it, and programs started from here do not inherit it.
int OpenLog(const fs::path& p) { return ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600); }

// The outcome of the service's Run, kept for whichever reads it first.
struct RunResult {
  // Guards both fields below. The start-up wait, the serve watcher, the shut-down callback and the
  // end of Run all wait on them.
  std::mutex mu;
  std::condition_variable cv;
  // Stays true after the service ends, so it means "has served", not "is serving".
  bool ready = false;
  // Two levels: an empty optional means that the service still runs or has not begun; a filled one
  // holds its success or its error.
  std::optional<failure::Status> done;
};

// Sets up in order: folder and logs, instance claim, shell, service on its own thread, window,
// routes, tray, links. It then blocks in the shell's loop and takes things down again. Launches
// that another instance handles return Ok early, before any service is made. Many callbacks hold
// references to this function's locals, so the order in which they are created and published
// matters.
failure::Status Run(const std::vector<std::string>& args) {
  appshell::GtkShell::KeepGLOut();
  if (Preview()) autostart::SetAppID(std::string(autostart::kPreviewAppID));
  OSTREL_TRY_ASSIGN(std::string home, AppHome());
  std::error_code ec;
  fs::create_directories(home, ec);
  if (ec) return failure::Fail("create " + home + ": " + ec.message());
  // Applies to a folder that was already there as well. A failure is ignored; only a folder that
  // cannot be created ends the start.
  fs::permissions(home, fs::perms::owner_all, ec);

  i18n::LoadLangPref(home);
  if (int fd = OpenLog(fs::path(home) / "app.log"); fd >= 0) {
    // This descriptor is left open on purpose, as the log sink writes to it until the output is
    // reset near the end of Run.
    proclog::SetOutput([fd](std::string_view line) { (void)!::write(fd, line.data(), line.size()); });
  }
  if (int fd = OpenLog(fs::path(home) / "crash.log"); fd >= 0) {
    crash_fd = ::dup(fd);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
      if (::signal(sig, OnFatal) == SIG_ERR) proclog::Printf("crash log: %v", std::strerror(errno));
    }
    ::close(fd);
  }
  OSTREL_RETURN_IF_ERROR(WaitForPrevious(home));
  Claim claim = ClaimInstance(home, args, DisplayName());
  if (claim.handled) return failure::Ok();
  WebkitSandbox();

  // The request chain, stored once the service serves; until then 503.
  auto chain = std::make_shared<ChainHolder>();
  // The shut-down callback is built before the hotkeys and the service exist. It copies these
  // pointers, and the functions behind them are replaced later; a quit before that calls the empty
  // ones.
  auto stop_hotkeys = std::make_shared<std::function<void()>>([] {});
  auto cancel_service = std::make_shared<std::function<void()>>([] {});
  auto result = std::make_shared<RunResult>();
  // The preview flavour never handles clash:// links.
  ClashSystem clash_sys;
  ClashLinks clash(Preview() ? std::string() : home, &clash_sys, [](const std::string& line) { proclog::Print(line); });
  LinkHandler links(LinkHandler::Deps{
      .scheme = Preview() ? "ostrel-preview" : "ostrel",
      .clash = [&clash] { return clash.On(); },
      .log = [](const std::string& line) { proclog::Print(line); },
  });
  JumpRunner jumps;
  std::unique_ptr<daemon::Service> svc_holder;

  appshell::GtkShell::Options so;
  so.name = DisplayName();
  so.app_id = UniqueID(home);
  so.icon_name = autostart::AppID();
  {
    const std::string lang = i18n::AppLang();
    // The web view gets one language tag: the two Chinese settings map to their own, and anything
    // else becomes en-US.
    so.languages = {lang == i18n::kZh ? "zh-CN" : lang == i18n::kZhTW ? "zh-TW" : "en-US"};
  }
  so.handler = AssetHandler(chain);
  // Drops the program name; the test keeps begin() + 1 from running past the end of an empty list.
  so.second_launch = [&links, &jumps](const std::vector<std::string>& argv) {
    SecondLaunch(links, jumps, std::vector<std::string>(argv.begin() + (argv.empty() ? 0 : 1), argv.end()));
  };
  // The time limits nest: the service gets a 7 s budget, this callback waits 8 s for it, and the
  // forced exit comes at 12 s. The timer starts first, so it also covers a hotkey stop that hangs
  // and whatever runs after this callback.
  so.on_shutdown = [stop_hotkeys, cancel_service, result] {
    std::thread([] {
      std::this_thread::sleep_for(12s);
      proclog::Printf("quit: not done after %v; exiting", "12s");
      std::_Exit(0);
    }).detach();
    (*stop_hotkeys)();
    (*cancel_service)();
    std::unique_lock lock(result->mu);
    // Returns at once if the service has already ended, since the predicate is tested before any
    // waiting.
    result->cv.wait_for(lock, 8s, [&] { return result->done.has_value(); });
  };
  OSTREL_TRY_ASSIGN(auto shell, appshell::GtkShell::New(std::move(so)));
  // Tested before the service is made, so a process that only passes its launch on never starts a
  // second service for the folder.
  if (shell->Remote()) {
    shell->Run(args);
    return failure::Ok();
  }

  std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  if (auto j = jumplist::Parse(rest)) {
    // Nothing was running to be quit, so the launch ends here instead of starting the program only
    // to stop it.
    if (j->kind == "quit") {
      proclog::Printf("jump list: quit, but %s was not running", DisplayName());
      return failure::Ok();
    }
    // Handed over now, though jumps gets its target only at the end of set-up. Other kinds fall
    // through to a normal start.
    if (j->kind == "mode") jumps.Handle(*j);
  }
  // A first launch takes a link only as its one argument. A page to open is
  // where the new window starts: its web UI is not listening for a later
  // "go" yet.
  std::string first_page;
  if (rest.size() == 1 && rest[0].find("://") != std::string::npos && links.IsLink(rest[0])) {
    if (auto d = quickaction::Decide(rest[0], links.Scheme()); d.decision == quickaction::Decision::kOpen) {
      first_page = d.action.page;
    } else {
      links.Handle(rest[0]);
    }
  }

  // A service that answers for the folder though the lock was free.
  if (auto c = client::Client::New(home); c) {
    c->SetLimit(2s);
    tree::Tree ignored;
    // Success is the bad case here: something answered. An error or 2 s of silence is what a
    // normal start expects.
    if (c->Do(core::Context().WithTimeout(2s), api::routes::kGetStatus, nullptr, &ignored)) {
      return failure::Fail("another Ostrel daemon is already running for " + home + "; quit it (ostrel daemon) first");
    }
  }

  const std::string exe = instance::SelfExe();
  std::shared_ptr<core::Core> local = std::make_shared<core::inproc::Core>();
  const std::string label(cli::HelperLabelFor(version::kFlavour));
  auto engine = std::make_shared<dual::Core>(local, cli::PlatformRemote(local, label));
  daemon::ServiceOptions opts;
  opts.home = home;
  opts.core = engine;
  opts.app_exe = exe;
  // Left empty where the helper cannot be installed. The service and the tray get the same
  // function, and the tray's Run reports an empty one as unsupported.
  std::function<failure::Status()> install_helper;
  if (helper::CanInstallService()) {
    install_helper = [label]() -> failure::Status {
      std::string self = instance::SelfExe();
      if (self.empty()) return failure::Fail("cannot find this program's executable");
      return helper::InstallWithPolkit(self, label);
    };
  }
  opts.install_helper = install_helper;
  opts.helper_setup = cli::HelperSetupFor(label);
  // Only an AppImage can replace itself: the new file goes over it and
  // starts once this process has quit.
  if (!Env("APPIMAGE").empty()) {
    opts.install_update = [sh = static_cast<appshell::Shell*>(shell.get())](const std::string& path) -> failure::Status {
      OSTREL_RETURN_IF_ERROR(update::InstallAppImage(path, Env("APPIMAGE"), ::getpid(), true));
      // Quitting from another thread after 300 ms lets this call return its Ok first.
      std::thread([sh] {
        std::this_thread::sleep_for(300ms);
        sh->Quit();
      }).detach();
      return failure::Ok();
    };
  }
  if (Preview()) opts.no_updates = "a preview build; it is rebuilt, not updated";
  OSTREL_TRY_ASSIGN(auto made, daemon::Service::New(std::move(opts)));
  svc_holder = std::move(made);
  daemon::Service& svc = *svc_holder;
  daemon::CaptureLog(svc.LogRingRef(), svc.LogStateRef(), {});

  // Copies of a context share one cancellation, so cancelling any of them reaches the service, the
  // serve watcher and the watchdog.
  core::Context svc_ctx = core::Context().WithCancel();
  *cancel_service = [svc_ctx] { svc_ctx.Cancel(); };
  std::thread api([&svc, svc_ctx, result] {
    daemon::RunOptions ro;
    ro.addr = APIAddr();
    // The HTTP drain and the background wait fit inside the 8 s that the
    // shut-down step waits for the service.
    ro.budget = 7s;
    // Called from inside daemon::Run once the API serves; it releases the start-up wait below
    // while Run goes on.
    ro.ready = [result] {
      std::lock_guard lock(result->mu);
      result->ready = true;
      result->cv.notify_all();
    };
    auto st = daemon::Run(svc_ctx, svc, std::move(ro));
    // Reached however Run ends, so those who wait for done always get an answer, even if the
    // service never became ready.
    std::lock_guard lock(result->mu);
    result->done = std::move(st);
    result->cv.notify_all();
  });
  {
    std::unique_lock lock(result->mu);
    // Waits for either outcome: with ready alone, a service that failed to start would block the
    // launch forever.
    result->cv.wait(lock, [&] { return result->ready || result->done.has_value(); });
    if (!result->ready) {
      // The service may also end without an error before it served. The error is then empty, and
      // the text below stands in for it.
      failure::Error e = result->done->has_value() ? failure::Error{} : result->done->error();
      lock.unlock();
      svc_ctx.Cancel();
      // Destroying a std::thread that is still joinable terminates the process, so this early
      // return has to join first.
      api.join();
      if (e.message.empty()) e.message = "the API ended before it served";
      e.message = "daemon: " + e.message;
      return std::unexpected(std::move(e));
    }
  }
  appshell::Shell* sh = shell.get();
  // Serving that fails after ready ends the program with the error shown,
  // never a window over a dead service.
  auto fatal = std::make_shared<std::optional<failure::Error>>();
  // Sleeps until the service ends, then tells a failure from a wanted end. The error is stored
  // before the quit is asked for, so that Run can return it after the loop.
  std::thread serve_watch([result, svc_ctx, sh, fatal] {
    std::unique_lock lock(result->mu);
    result->cv.wait(lock, [&] { return result->done.has_value(); });
    // A cancelled context means that shut-down was requested, and a success needs no alarm; only
    // an unasked failure goes on.
    if (svc_ctx.Done() || result->done->has_value()) return;
    *fatal = result->done->error();
    const std::string text = "Ostrel's service stopped: " + result->done->error().message;
    // Released before Quit, because the shut-down callback takes the same mutex.
    lock.unlock();
    // The dialog gets its own thread, so the program does not wait for it to be closed before it
    // quits.
    std::thread([text] { NativeAlert(DisplayName(), text); }).detach();
    sh->Quit();
  });
  auto quit_app = [sh] {
    std::this_thread::sleep_for(300ms);
    sh->PostWait([sh] { sh->Quit(); });
  };

  MainWindow::Deps wd;
  wd.shell = sh;
  wd.opts.name = "main";
  wd.opts.title = DisplayName();
  wd.opts.width = 1120;
  wd.opts.height = 740;
  wd.opts.min_width = 860;
  wd.opts.min_height = 560;
  wd.opts.url = "/";
  wd.opts.background = {246, 246, 248, 255};
  // This and the setting below are passed as functions, so a tray host or a choice that changes
  // while the program runs is seen at the next call.
  wd.tray_shown = TrayShown;
  wd.lightweight = [&svc] { return svc.SettingsSlice().LightweightWindow(); };
  wd.quit = [sh] { sh->Quit(); };
  MainWindow window(std::move(wd));
  // A launch that arrives through the service takes the same path as one that arrives through the
  // shell.
  svc.SetAppShow([&links, &jumps](const std::vector<std::string>& more) { SecondLaunch(links, jumps, more); });

  bool hidden = false;
  for (size_t i = 1; i < args.size(); ++i) hidden = hidden || args[i] == "--hidden";
  // The flag alone is not enough: with "--hidden" but the setting off, the window is shown as
  // usual.
  hidden = hidden && svc.SettingsSlice().LaunchSilently();
  // Three cases: a normal start shows the window at first_page; a hidden one prepares it unseen; a
  // hidden one with the lightweight setting makes no window yet.
  if (!hidden) {
    window.Ensure(false, first_page);
  } else if (!svc.SettingsSlice().LightweightWindow()) {
    window.Ensure(true, "");
  }
  // At login the tray host may come up after this program. The wait runs off the main thread, and
  // if no tray appears within 5 s the window is shown, since otherwise nothing on screen would
  // lead to the program.
  if (hidden && !TrayShown()) {
    std::thread([&window] {
      if (!window.WaitForTray(5s)) {
        proclog::Printf("no tray after %s: showing the window", "5s");
        window.Show("");
      }
    }).detach();
  }
  // Not fatal: a login item that cannot be refreshed is only logged.
  if (auto st = svc.SettingsSlice().RefreshLoginItem(); !st) {
    proclog::Printf("launch at login: %v", st.error().message);
  }

  // Global shortcuts: X11 sessions only; registered once the loop runs.
  auto hotkeys = std::make_shared<hotkey::Manager>(
      hotkey::X11Backend(), "linux", svc.SettingsSlice().GlobalHotkeys(),
      [&svc](const std::map<std::string, std::string>& keys) {
        return svc.SettingsSlice().SaveGlobalHotkeys(keys);
      },
      [&svc, &window](const std::string& action) -> std::pair<hotkey::RunResult, std::optional<std::string>> {
        if (action == "window") {
          window.Toggle();
          return {};
        }
        // A result has to hold something from the start. This error is not seen, as each branch
        // below either replaces it or returns.
        api::Result<api::Change> done = std::unexpected(api::NewError(api::kInvalid, "unknown action"));
        if (action.starts_with("mode_")) {
          // Cuts off the five characters of "mode_", so "mode_rule" sets the mode "rule".
          done = svc.NodesSlice().SetMode(action.substr(5), false);
        } else if (action == "system_proxy") {
          auto st = svc.Status();
          // Flips the current state; a status without proxy details counts as off, so the shortcut
          // then turns the proxy on.
          done = svc.SettingsSlice().SetSystemProxy(!(st.system_proxy && st.system_proxy->enabled), false);
        } else if (action == "tun") {
          done = svc.SetTUN(api::TUNRequest{.enabled = !svc.Status().tun});
        } else {
          return {};
        }
        if (!done) {
          std::string text = "Shortcut action failed: " + done.error().message;
          // Shown from its own thread, so the shortcut's callback returns without waiting for the
          // dialog.
          std::thread([text] { NativeAlert(DisplayName(), text); }).detach();
          return {{}, done.error().message};
        }
        return {{done->warnings}, std::nullopt};
      });
  *stop_hotkeys = [hotkeys] { hotkeys->Stop(); };

  auto saver = std::make_shared<FileSaver>(*sh, [&window] { return window.Current(); });
  std::unique_ptr<Notifier> notifier;
  AppRouteDeps ad;
  ad.home = AppHome;
  ad.link_routes = [&links, &clash](const httpserve::Request& r, httpserve::ResponseWriter& w) {
    // True means that the request was answered; the clash routes see only what the link routes
    // left alone.
    return links.Routes(r, w) || clash.Routes(r, w);
  };
  ad.hotkeys_supported = [hotkeys] { return hotkeys->Supported(); };
  ad.hotkey_routes = [hotkeys](const httpserve::Request& r, httpserve::ResponseWriter& w) {
    return HotkeyRoutes(*hotkeys, r, w);
  };
  ad.restart = [&svc, quit_app, rest] {
    RestartDeps rd;
    // Copied into the callback, so the restarted program gets the same arguments, without the
    // program name.
    rd.args = rest;
    rd.quit = quit_app;
    rd.prepare = [&svc] { svc.UpdateSlice().PrepareRestart(); };
    rd.cancel = [&svc] { svc.UpdateSlice().CancelRestart(); };
    return RestartApp(rd);
  };
  // Captures the pointer by reference because the notifier is created after the routes go live; a
  // request in between gets nullopt.
  ad.authorize = [&notifier]() -> std::optional<bool> {
    if (!notifier) return std::nullopt;
    return notifier->Authorize();
  };
  auto handler = SaveRoutes(saver, AppRoutes(std::move(ad), daemon::InProcessHandler(svc)));
  // From here on requests reach the routes, so whatever they use must already exist or be checked
  // first, as the notifier is.
  chain->store(std::make_shared<httpserve::Handler>(std::move(handler)));

  notifier = std::make_unique<Notifier>(Notifier::Deps{
      .shell = sh,
      .list = [&svc](std::int64_t since) { return svc.RecordsSlice().Notifications(since); },
      .front = [&window] { return window.InFront(); },
      .show = [&window](const std::string& page) { window.Show(page); },
  });
  notifier->Start();

  std::unique_ptr<LiveTray> tray;
  {
    LiveTray::Deps td;
    td.svc = &svc;
    td.shell = sh;
    td.name = DisplayName();
    td.id = autostart::AppID();
    td.show = [&window](const std::string& page) { window.Show(page); };
    td.install_helper = install_helper;
    td.alert = [](const std::string& text) { std::thread([text] { NativeAlert(DisplayName(), text); }).detach(); };
    // The tray is optional: without one the reason is logged and the program goes on, with jumps
    // wired up differently below.
    if (auto made = LiveTray::New(std::move(td)); made) {
      tray = std::move(*made);
    } else {
      proclog::Printf("%v", made.error().message);
    }
  }
  // Links keep its address, so it lives in Run's own scope and not in a block that ends before the
  // loop.
  ServiceRunner runner(svc);
  // Comes after the service, window and runner exist, because it gives the links everything they
  // act on.
  links.Ready(
      LinkHandler::Service{
          .runner = &runner,
          .trusted = [&svc](std::string_view kind) { return svc.SettingsSlice().QuickLinkTrusted(kind); },
          .trust = [&svc](std::string_view kind) { svc.SettingsSlice().TrustQuickLink(kind); },
          .existing = [&svc](const std::string& url) { return svc.SubscriptionsSlice().SubscriptionWithURL(url); },
      },
      [&window](const std::string& page) { window.Show(page); });
  if (tray) {
    // Through the tray a failed jump also gets an alert, and the menu is refreshed; the branch
    // below only logs it.
    jumps.Ready([t = tray.get()](const traymenu::Action& a) { t->Run(a); });
  } else {
    // Without a tray the same three jumps, straight on the window and service.
    jumps.Ready([&window, &svc, sh](const traymenu::Action& a) {
      if (a.kind == "open") window.Show("");
      if (a.kind == "quit") sh->Post([sh] { sh->Quit(); });
      if (a.kind == "mode") {
        if (auto done = svc.NodesSlice().SetMode(a.mode, false); !done) proclog::Printf("jump list: %s", done.error().message);
      }
    });
  }

  // The UI-thread watchdog, from the loop's start to the service's end.
  std::thread watchdog;
  // Runs when the loop starts, not now: probes posted to a loop that is not yet running would look
  // like a hang.
  shell->OnStarted([&watchdog, sh, svc_ctx, home, hotkeys] {
    // Registered on a separate thread, so the loop's start does not wait for it.
    std::thread([hotkeys] { hotkeys->Start(); }).detach();
    watchdog = std::thread([sh, svc_ctx, home] {
      appshell::Watchdog::Options wo;
      wo.post = [sh](std::function<void()> fn) { sh->Post(std::move(fn)); };
#ifdef OSTREL_TEST_BUILD
      // Tests: the first probe holds the UI thread this long before it answers.
      if (long ms = std::atol(Env("OSTREL_TEST_BLOCK_UI_MS").c_str()); ms > 0) {
        // A std::function can be copied, so the flag sits behind a shared pointer and its copies
        // agree on which probe was first. The exchange yields true exactly once.
        wo.post = [sh, ms, first = std::make_shared<std::atomic<bool>>(true)](std::function<void()> fn) {
          if (first->exchange(false)) {
            fn = [fn = std::move(fn), ms] {
              std::this_thread::sleep_for(std::chrono::milliseconds(ms));
              fn();
            };
          }
          sh->Post(std::move(fn));
        };
      }
#endif
      wo.report = [home](std::chrono::milliseconds waited) {
        auto st = appshell::WriteHang(fs::path(home) / "hang.log", std::chrono::system_clock::now(), waited);
        proclog::Printf("the UI thread has not answered for %s: the stacks of all tasks were written to hang.log (%s)",
                        appshell::Seconds(waited), st ? std::string("written") : st.error().message);
      };
      appshell::Watchdog(std::move(wo)).Run(svc_ctx);
    });
  });

  // Blocks until the loop ends. The notifier and the tray are stopped next, while the service they
  // read from is still there.
  int rc = shell->Run(args);
  notifier->Stop();
  if (tray) tray->Stop();
  // Repeats the shut-down callback's cancel for a loop that ended without it. The watchdog runs on
  // this context, so the join below depends on it.
  svc_ctx.Cancel();
  // Not joinable if the loop never reached its start, as the thread is created only there.
  if (watchdog.joinable()) watchdog.join();
  bool finished = false;
  {
    std::unique_lock lock(result->mu);
    // Gives the predicate's value: false means that the service was still running after 8 s.
    finished = result->cv.wait_for(lock, 8s, [&] { return result->done.has_value(); });
  }
  if (finished) {
    // Both joins are short, since done is already set: the service thread has only to return, and
    // the watcher wakes on the same condition.
    api.join();
    serve_watch.join();
    // The queued state write goes out whole before the process ends.
    proclog::SetOutput({});
    // Must follow the join, because the service thread works on this object by reference.
    svc_holder.reset();
  } else {
    api.detach();
    serve_watch.detach();
  }
  // Tested before the shell's status, so a dead service is reported as the cause even if the loop
  // itself ended with 0.
  if (*fatal) {
    failure::Error e = **fatal;
    e.message = "daemon: " + e.message;
    return std::unexpected(std::move(e));
  }
  if (rc != 0) return failure::Fail("the window shell ended with status " + std::to_string(rc));
  return failure::Ok();
}

}  // namespace
}  // namespace ostrel::app

int main(int argc, char** argv) {
  using namespace ostrel;
  std::vector<std::string> args(argv, argv + argc);
  auto st = app::Run(args);
  if (!st) {
    proclog::Print(st.error().message);
    std::_Exit(1);
  }
  // Detached threads, such as an open dialog or the quit timer, may still be running. _Exit ends
  // the process without running static destructors under them.
  std::_Exit(0);
}
