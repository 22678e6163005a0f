/*
 * Polls a notification source from a background thread and forwards entries newer than since_ to
 * the shell as desktop notices. Start sets that mark from what already exists before the thread
 * begins, Poll moves it forward, and Stop wakes and joins the thread, which the destructor also
 * does.
 */
#include "cmd/ostrel-app/notifier.h"

#include "internal/i18n/i18n.h"
#include "internal/notify/notify.h"
#include "internal/strfmt/format.h"

namespace ostrel::app {

Notifier::Notifier(Deps deps) : d_(std::move(deps)) {}

Notifier::~Notifier() { Stop(); }

void Notifier::Start() {
  auto first = d_.list(0);
  {
    std::lock_guard lock(mu_);
    if (!first.recent.empty()) since_ = first.recent.back().id;
  }
  d_.shell->OnNoticeActivated([this](const std::map<std::string, std::string>& data) {
    auto it = data.find("page");
    d_.show(it != data.end() ? it->second : std::string());
  });
  poller_ = std::thread([this] {
    std::unique_lock lock(mu_);
    while (!wake_.wait_for(lock, d_.every, [this] { return stop_; })) {
      // Poll takes mu_ itself, and a std::mutex must not be locked twice by one thread.
      lock.unlock();
      Poll();
      lock.lock();
    }
  });
}

void Notifier::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (poller_.joinable()) poller_.join();
}

void Notifier::Poll() {
  std::int64_t since = 0;
  {
    std::lock_guard lock(mu_);
    since = since_;
  }
  auto fresh = d_.list(since);
  if (fresh.recent.empty()) return;
  const bool front = d_.front && d_.front();
  for (const auto& n : fresh.recent) {
    if (n.id <= since) continue;
    {
      std::lock_guard lock(mu_);
      // The mark moves even while the window is in front, so what was held back then is not shown
      // later.
      since_ = std::max(since_, n.id);
    }
    if (!front) Send(n);
  }
}

bool Notifier::Permitted(bool force) {
  if (!d_.authorized || d_.authorized()) return true;
  bool before = false;
  {
    std::lock_guard lock(mu_);
    // Exchanged under the lock, so of several unforced callers just one gets to ask.
    before = std::exchange(asked_, true);
  }
  if (before && !force) return false;
  return d_.request && d_.request();
}

void Notifier::Send(const api::Notification& n) {
  if (!Permitted(false)) return;
  auto [title, body] = notify::Text(d_.lang ? d_.lang() : i18n::AppLang(), n);
  appshell::Notice notice;
  notice.id = strfmt::Sprintf("ostrel-%d", n.id);
  notice.title = std::move(title);
  notice.body = std::move(body);
  notice.thread = n.category;
  notice.data["page"] = n.page;
  d_.shell->Notify(notice);
}

}  // namespace ostrel::app
