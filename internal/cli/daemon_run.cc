/*
 * Runs the proxy's background service in the foreground, from flag checks to a bounded shut-down.
 * DaemonRun first claims the data folder through ClaimDaemon, which yields either the folder's
 * lock or a record of the service already answering there. With the lock in hand it joins the
 * local core and the root helper's client into one engine, builds the service on it and blocks in
 * daemon::Run until the context is cancelled or serving fails. ShutdownWatch then limits how long
 * the rest may take. RegisterDaemonRun has to be called for the command to exist with its handler.
 */
#include "internal/cli/daemon_run.h"

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/cli/hosting.h"
#include "internal/cli/hosting_parts.h"
#include "internal/cli/output.h"
#include "internal/cli/rows.h"
#include "internal/cli/rows_build.h"
#include "internal/client/client.h"
#include "internal/core/dual/dual.h"
#include "internal/daemon/logring.h"
#include "internal/daemon/api/server.h"
#include "internal/daemon/service.h"
#include "internal/failure/try.h"
#include "internal/helper/helper.h"
#include "internal/proclog/proclog.h"
#include "internal/strfmt/format.h"
#include "internal/tree/tree.h"
#include "internal/version/version.h"

namespace ostrel::cli {

namespace fs = std::filesystem;
using strfmt::Sprintf;

// The flavours get different ports, so a preview service and a regular one can listen on the same
// host at once. Any flavour other than "preview" gets the regular address.
std::string_view APIAddrFor(std::string_view flavour) {
  return flavour == "preview" ? "127.0.0.1:9098" : "127.0.0.1:9097";
}

std::string_view HelperLabelFor(std::string_view flavour) {
  return flavour == "preview" ? "dev.ostrel.helper.preview" : "dev.ostrel.helper";
}

namespace {

bool Preview() { return version::kFlavour == "preview"; }

// From the cancel on, the process ends within the shut-down time whatever
// still runs: past it, it says which step did not end and exits with 1.
class ShutdownWatch {
 public:
  // Nothing is timed yet: the limit starts to count at the first Start.
  explicit ShutdownWatch(std::chrono::milliseconds limit) : limit_(limit) {}
  // Sets ended_ under the mutex before notifying, so the waiting thread either sees it in its
  // predicate or is woken by the notify. A watch that was never started has no thread to join.
  ~ShutdownWatch() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  ShutdownWatch(const ShutdownWatch&) = delete;
  ShutdownWatch& operator=(const ShutdownWatch&) = delete;

  // Callable more than once and from different threads: a second call finds a joinable thread and
  // leaves the running limit alone. After the destructor has set ended_ no thread is started, so
  // none can be left behind unjoined.
  void Start() {
    std::lock_guard lock(mu_);
    if (thread_.joinable() || ended_) return;
    thread_ = std::thread([this] {
      std::unique_lock lock(mu_);
      // The predicate covers spurious wake-ups and an end that came before this thread got the
      // mutex. True means a clean end in time; false means the limit ran out with ended_ still
      // unset.
      if (wake_.wait_for(lock, limit_, [this] { return ended_; })) return;
      // Whole seconds, rounded down: a limit of 2500 ms is printed as 2s.
      proclog::Printf("ostreld: the shut-down did not end within %ds: %v did not finish; exiting",
                      static_cast<long long>(limit_.count() / 1000), step_);
      // _Exit runs no destructors or atexit handlers, which could block on the very step that
      // hangs.
      std::_Exit(1);
    });
  }
  void Step(std::string_view name) {
    std::lock_guard lock(mu_);
    step_ = name;
  }

 private:
  std::chrono::milliseconds limit_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool ended_ = false;
  // Named in the message when the limit runs out before the first Step call.
  std::string step_ = "the service";
  std::thread thread_;
};

using rows::Switch;
using rows::Text;

// DaemonRun reads these flags from Env by the same names, so a rename has to be made in both
// places. The defaults for the address and the helper label follow the flavour this program was
// built as.
std::vector<Command> DaemonRunRows() {
  std::vector<Command> r;
  r.push_back({
      .noun = "daemon",
      .verb = "run",
      .summary = "run ostreld in the foreground: owns the profile, drives the core, serves the local API",
      .flags =
          {
              Text("addr", "API listen address (loopback)", std::string(APIAddrFor(version::kFlavour))),
              Text("helper-label", "the Ostrel Helper to use for enhanced mode",
                   std::string(HelperLabelFor(version::kFlavour))),
              Switch("no-updates",
                     "never look for Ostrel releases (a package manager updates this Ostrel, as on OpenWrt)"),
              Text("web-addr",
                   "also serve the web UI here for browsers on the LAN, behind `ostrel web password`: address:port, "
                   "or interface:port for that interface's address (a router: br-lan:9099)"),
              Switch("server",
                     "runs as a server's service without a desktop (set by `ostrel server install`): the web UI hides "
                     "the system proxy, launch at login and the menu bar"),
          },
      .local = true,
  });
  return r;
}

}  // namespace

std::string_view FlavourCommand() { return Preview() ? "ostrel-preview" : "ostrel"; }

std::string_view DefaultHelperLabel() { return HelperLabelFor(version::kFlavour); }

// A preview build without OSTREL_HOME gets a folder of its own, apart from the regular one.
// XDG_CONFIG_HOME counts only when absolute; a relative or empty value falls through to HOME, so
// HOME=/home/u gives /home/u/.config/ostrel-preview. With OSTREL_HOME set, or in a regular build,
// daemon::DefaultHome decides.
failure::Result<std::string> DefaultHome() {
  const char* env = std::getenv("OSTREL_HOME");
  if (Preview() && (env == nullptr || *env == '\0')) {
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && *x == '/') {
      return (fs::path(x) / "ostrel-preview").string();
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return failure::Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
    return (fs::path(home) / ".config" / "ostrel-preview").string();
  }
  return daemon::DefaultHome();
}

// The label is added only when it differs from the default. A regular build without systemd gives
// "sudo ostrel helper run"; with label "x" it gives "sudo ostrel helper run --label x".
api::HelperSetup HelperSetupFor(std::string_view label) {
  api::HelperSetup setup;
  setup.mode = helper::Systemd() ? "install" : "run";
  setup.command = "sudo " + std::string(FlavourCommand()) + " helper " + setup.mode;
  if (label != DefaultHelperLabel()) setup.command += " --label " + std::string(label);
  return setup;
}

std::shared_ptr<remote::Client> PlatformRemote(const std::shared_ptr<core::Core>&, std::string_view label) {
  return remote::Client::Dial(helper::PathsFor(label).socket);
}

// The limit is set both on the client and as the context's deadline, and a cancelled ctx ends the
// request too. Every failure, from creating the client to an error reply, reads as "does not
// answer".
bool Answers(const core::Context& ctx, const std::string& home, std::chrono::milliseconds limit) {
  auto c = client::Client::New(home);
  if (!c) return false;
  c->SetLimit(limit);
  tree::Tree ignored;
  return c->Do(ctx.WithTimeout(limit), api::routes::kGetStatus, nullptr, &ignored).has_value();
}

api::Result<std::variant<instance::Lock, DaemonRunning>> ClaimDaemon(const core::Context& ctx,
                                                                     const std::string& home, ClaimWaits waits) {
  using Claim = std::variant<instance::Lock, DaemonRunning>;
  // For errors other than "someone holds the lock": waiting would not cure those, so they end the
  // claim at once.
  auto lock_error = [](const failure::Error& e) {
    return std::unexpected(api::NewError(api::kUnavailable, "instance lock: " + e.message));
  };
  instance::Holder holder;
  auto lock = instance::Acquire(home, &holder);
  if (lock) return Claim(std::move(*lock));
  if (!instance::IsRunning(lock.error())) return lock_error(lock.error());

  const std::string self = instance::SelfExe();
  auto verdict = instance::Decide(
      holder, [&] { return Answers(ctx, home); }, instance::Alive, instance::ExeOf, self);
  if (verdict == instance::Verdict::kForward) {
    DaemonRunning running;
    running.pid = holder.pid;
    running.message = Sprintf("Ostrel is already running for %s (process %d); use it (ostrel status)", home,
                              holder.pid);
    return Claim(std::move(running));
  }
  // A holder judged gone may still have its lock for a moment, so the short wait comes first. If
  // the lock stays held, the code goes on to the longer wait below: with the default waits that is
  // 3 s + 5 s = 8 s at most for the two.
  if (verdict == instance::Verdict::kGone) {
    auto freed = instance::WaitFree(home, waits.gone);
    if (freed) return Claim(std::move(*freed));
    if (!instance::IsRunning(freed.error())) return lock_error(freed.error());
  }
  auto freed = instance::WaitFree(home, waits.stuck);
  if (freed) return Claim(std::move(*freed));
  if (!instance::IsRunning(freed.error())) return lock_error(freed.error());
  return std::unexpected(api::NewError(
      api::kUnavailable, Sprintf("another Ostrel (process %d) holds %s but does not answer", holder.pid, home),
      "quit it (or `kill " + std::to_string(holder.pid) + "` if it is stuck), then try again", true));
}

// The order matters: the address and the folder are checked before the lock is taken, and the lock
// is taken before a core or service exists, so two services never work on one folder.
api::Result<Value> DaemonRun(const core::Context& ctx, Env& env) {
  const std::string addr = env.Str("addr");
  if (auto ok = daemon::CheckAPIAddr(addr); !ok) return std::unexpected(BadRequest(ok.error().message));
  // A folder open to others is refused before the lock or the starter
  // profile writes anything into it; a missing one is made private later.
  if (std::error_code ec; std::filesystem::exists(env.home(), ec)) {
    if (auto ok = daemon::CheckPrivateHome(env.home()); !ok) return std::unexpected(client::FromFailure(ok.error()));
  }

  OSTREL_TRY_ASSIGN(auto claim, ClaimDaemon(ctx, env.home()));
  // A service that already answers is a success here, not an error: its record is returned as the
  // command's value.
  if (auto* running = std::get_if<DaemonRunning>(&claim)) return Value::Of(*running);
  // Released when this returns, after the service below has ended.
  instance::Lock lock = std::move(std::get<instance::Lock>(claim));

  // Tested because calling an unset NewCore would fail. It comes after the claim, so a running
  // service is reported even by a build without a core.
  if (!NewCore) return std::unexpected(api::NewError(api::kUnsupported, "this build has no proxy core"));
  const std::string label = env.Str("helper-label");
  std::shared_ptr<core::Core> local = NewCore();
  auto engine = std::make_shared<dual::Core>(local, PlatformRemote(local, label));

  daemon::ServiceOptions opts;
  opts.home = env.home();
  opts.core = engine;
  if (helper::CanInstallService()) {
    opts.install_helper = [label]() -> failure::Status {
      std::string exe = instance::SelfExe();
      if (exe.empty()) return failure::Fail("cannot find this program's executable");
      return helper::InstallWithPolkit(exe, label);
    };
  }
  opts.helper_setup = HelperSetupFor(label);
  if (env.Bool("no-updates")) opts.no_updates = "this Ostrel is updated by its package manager";
  opts.server = env.Bool("server");
  auto svc = daemon::Service::New(std::move(opts));
  if (!svc) return std::unexpected(api::Internal(svc.error()));

  proclog::SetOutput({});
  // The ring and the state belong to the service, which is why the output is set back before
  // svc->reset() below.
  daemon::CaptureLog((*svc)->LogRingRef(), (*svc)->LogStateRef(), {});
  daemon::RunOptions run;
  run.addr = addr;
  run.web_addr = env.Str("web-addr");
  // Copies the budget out of `run` before `run` is moved into daemon::Run. The callbacks below
  // hold a reference to the watch, so it has to outlive that call.
  ShutdownWatch watch(run.budget);
  run.on_step = [&watch](std::string_view step) { watch.Step(step); };
  auto on_cancel = ctx.OnCancel([&watch] { watch.Start(); });
  auto served = daemon::Run(ctx, **svc, std::move(run));
  watch.Start();  // Run also ends when serving fails
  // From here a hang in the service's destructor is reported under this name, still within the
  // budget that began at the cancel.
  watch.Step("the service's clean-up");
  // The log ring goes with the service.
  proclog::SetOutput({});
  svc->reset();
  if (!served) return std::unexpected(client::FromFailure(served.error()));
  return Value();
}

// The name must equal the row's noun and verb joined by a space, since handlers are bound to rows
// by that name.
void RegisterDaemonRun() {
  RegisterRows(DaemonRunRows());
  Register("daemon run", DaemonRun);
}

}  // namespace ostrel::cli
