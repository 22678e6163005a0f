#include "internal/core/context.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel::core {

struct Context::Registration::Node {
  // Held while `fn` runs, so that dropping the registration waits for a run
  // under way on another thread: `fn` often points into the dropper's frame.
  // Recursive, since `fn` may drop its own registration.
  std::recursive_mutex run;
  std::function<void()> fn;  // under `run` once registered
  std::thread::id runner;    // under `run`: the thread running `fn`
  std::weak_ptr<Context::State> owner;
};

struct Context::State {
  std::mutex mu;
  bool background = false;
  bool cancelled = false;
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<State>> children;
  std::vector<std::weak_ptr<Registration::Node>> callbacks;
  std::shared_ptr<State> parent;  // keeps the chain alive for Deadline()
};

namespace {

std::shared_ptr<Context::State> BackgroundState() {
  static const auto* kState = [] {
    auto* s = new std::shared_ptr<Context::State>(std::make_shared<Context::State>());
    (*s)->background = true;
    return s;
  }();
  return *kState;
}

void CancelState(const std::shared_ptr<Context::State>& s) {
  std::vector<std::weak_ptr<Context::State>> children;
  std::vector<std::weak_ptr<Context::Registration::Node>> callbacks;
  {
    std::lock_guard lock(s->mu);
    if (s->background || s->cancelled) return;
    s->cancelled = true;
    children.swap(s->children);
    callbacks.swap(s->callbacks);
  }
  for (auto& w : callbacks) {
    if (auto n = w.lock()) {
      std::lock_guard run(n->run);
      n->runner = std::this_thread::get_id();
      if (n->fn) n->fn();
      n->runner = {};
    }
  }
  for (auto& w : children) {
    if (auto c = w.lock()) CancelState(c);
  }
}

}  // namespace

Context::Context() : s_(BackgroundState()) {}

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  child->parent = s_;
  bool cancel_now = false;
  {
    std::lock_guard lock(s_->mu);
    child->deadline = s_->deadline;
    if (s_->cancelled) {
      cancel_now = true;
    } else if (!s_->background) {
      // Drop children that are gone so a long-lived parent does not grow.
      std::erase_if(s_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      s_->children.push_back(child);
    }
  }
  if (cancel_now) child->cancelled = true;
  return Context(std::move(child));
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context c = WithCancel();
  std::lock_guard lock(c.s_->mu);
  if (!c.s_->deadline || deadline < *c.s_->deadline) c.s_->deadline = deadline;
  return c;
}

Context Context::WithTimeout(Clock::duration timeout) const { return WithDeadline(Clock::now() + timeout); }

void Context::Cancel() const { CancelState(s_); }

bool Context::Cancelled() const {
  std::lock_guard lock(s_->mu);
  return s_->cancelled;
}

bool Context::Done() const {
  std::lock_guard lock(s_->mu);
  return s_->cancelled || (s_->deadline && Clock::now() >= *s_->deadline);
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(s_->mu);
  return s_->deadline;
}

failure::Error Context::Err() const {
  std::lock_guard lock(s_->mu);
  if (s_->cancelled) return failure::Error{std::string(kCanceled), "context canceled", {}};
  return failure::Error{std::string(kDeadlineExceeded), "context deadline exceeded", {}};
}

Context::Registration Context::OnCancel(std::function<void()> fn) const {
  Registration r;
  r.node_ = std::make_shared<Registration::Node>();
  r.node_->owner = s_;
  bool now = false;
  {
    std::lock_guard lock(s_->mu);
    if (s_->cancelled) {
      now = true;
    } else if (!s_->background) {
      std::erase_if(s_->callbacks, [](const auto& w) { return w.expired(); });
      r.node_->fn = std::move(fn);
      s_->callbacks.push_back(r.node_);
    }
  }
  if (now) fn();
  return r;
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Registration old(std::move(*this));
    node_ = std::move(o.node_);
  }
  return *this;
}

Context::Registration::~Registration() {
  if (!node_) return;
  if (auto s = node_->owner.lock()) {
    std::lock_guard lock(s->mu);
    std::erase_if(s->callbacks, [&](const auto& w) { return w.expired() || w.lock() == node_; });
  }
  // A cancel may have taken the callback off the list already and be
  // running it; wait for it, and keep it from starting later.
  std::lock_guard run(node_->run);
  if (node_->runner != std::this_thread::get_id()) node_->fn = nullptr;
}

namespace internal {

std::shared_ptr<ContextTimer> ArmContextTimer(const Context& ctx, proxycore::Executor ex) {
  auto t = std::make_shared<ContextTimer>(ex);
  if (auto d = ctx.Deadline()) {
    t->timer.expires_at(*d);
  } else {
    t->timer.expires_at(asio::steady_timer::time_point::max());
  }
  std::weak_ptr<ContextTimer> weak = t;
  t->reg = ctx.OnCancel([weak, ex] {
    asio::post(ex, [weak] {
      // Expiring (not just cancelling) also covers a wait that has not
      // started yet.
      if (auto t = weak.lock()) t->timer.expires_at(asio::steady_timer::time_point::min());
    });
  });
  return t;
}

}  // namespace internal

}  // namespace ostrel::core
