/*
 * Funnels requests to show, toggle and close the main window through one shared WinState, so that
 * concurrent callers agree on who builds it. Show goes to Ensure, which asks WinState whether this
 * call has to build, and then to Present, which raises the window and, for one already open,
 * switches the page by script. OnClose picks between quitting, freeing the web view and hiding. A
 * page asked for during a build or a teardown is picked up afterwards from the Pending value.
 */
#include "cmd/ostrel-app/main_window.h"

#include <array>
#include <thread>

#include "internal/proclog/proclog.h"
#include "internal/tree/tree.h"

namespace ostrel::app {

namespace {

constexpr std::array<std::string_view, 18> kPages = {
    "home",    "policies", "subscriptions", "rules",   "overview", "sites",  "apps",  "settings",  "profile",
    "requests", "stats",   "locations",     "devices", "backups",  "agents", "audit", "logs", "whats-new"};

std::string EscapeSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned bytes keep c >> 4 between 0 and 15, a valid index into kHex; a slash, 0x2F, becomes
  // %2F.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

bool KnownPage(std::string_view page) {
  for (auto p : kPages) {
    if (p == page) return true;
  }
  return false;
}

std::string GoScript(std::string_view page) {
  std::string detail;
  tree::AppendJSONString(detail, page);
  return "window.dispatchEvent(new CustomEvent(\"ostrel-go\", {detail: " + detail + "}))";
}

MainWindow::MainWindow(Deps deps) : d_(std::move(deps)) {
  if (!d_.sleep) d_.sleep = [](std::chrono::milliseconds t) { std::this_thread::sleep_for(t); };
}

std::pair<MainWindow::WindowPtr, bool> MainWindow::Ensure(bool hidden, std::string page) {
  if (!page.empty() && !KnownPage(page)) {
    proclog::Printf("window: no page %q; opening the window as it is", page);
    page.clear();
  }
  auto [w, action] = st_.Begin(!hidden, page);
  if (action != appshell::Action::kBuild) return {w, false};
  appshell::WindowOptions o = d_.opts;
  o.start_hidden = hidden;
  if (!page.empty()) o.url = "/#" + EscapeSegment(page);
  WindowPtr built = d_.shell->NewWindow(o, [this](const WindowPtr& win) { return OnClose(win); });
  appshell::Pending p = st_.Built(built);
  // Answers a request that came in during the build. If it names a page, fresh is false and
  // Present sends the script, since the address was fixed before that page was known.
  if (p.pending) Present(built, p.page.empty(), p.page);
  return {built, true};
}

void MainWindow::Show(std::string page) {
  if (!page.empty() && !KnownPage(page)) page.clear();
  auto [w, built] = Ensure(false, page);
  if (w) Present(w, built, page);
}

void MainWindow::Present(const WindowPtr& w, bool fresh, const std::string& page) {
  w->Show();
  if (page.empty() || fresh || !KnownPage(page)) return;
  w->RunScript(GoScript(page));
}

void MainWindow::Toggle() {
  if (WindowPtr w = st_.Current(); w && w->Visible()) {
    w->Hide();
    return;
  }
  Show("");
}

bool MainWindow::InFront() {
  WindowPtr w = st_.Current();
  return w && w->Visible() && w->Focused();
}

bool MainWindow::WaitForTray(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (d_.tray_shown && d_.tray_shown()) return true;
    // Testing the time after the tray gives even a zero limit one look at the tray.
    if (std::chrono::steady_clock::now() >= end) return false;
    d_.sleep(std::chrono::milliseconds(250));
  }
}

// On the UI thread: true keeps the window.
bool MainWindow::OnClose(const WindowPtr& w) {
  if (!d_.tray_shown || !d_.tray_shown()) {
    std::thread(d_.quit).detach();
    return false;
  }
  if (d_.lightweight && d_.lightweight()) {
    // Marked as closing before the view goes, so that a Show from here on is held in WinState and
    // comes back from Destroyed.
    st_.Closing(w);
    bool ended = w->FreeWebView();
    proclog::Printf(
        "window closed (lightweight mode): web view freed (web process ended: %v); the tray and the core keep "
        "running",
        ended);
    std::thread([this, w] {
      // Waits about 250 times 20 ms, 5 s, at the longest for the shell to forget the name before a
      // successor is built.
      for (int i = 0; i < 250 && d_.shell->HasWindow(d_.opts.name); ++i) d_.sleep(std::chrono::milliseconds(20));
      appshell::Pending p = st_.Destroyed(w);
      if (p.pending) Show(p.page);
    }).detach();
    return false;
  }
  w->Hide();
  return true;
}

}  // namespace ostrel::app
