#include "internal/clashlink/clashlink.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "internal/safefile/safefile.h"
#include "internal/tree/tree.h"

namespace ostrel::clashlink {

std::string EncodeState(const State& s) {
  // Keys in byte order; empty and false members are left out.
  tree::Tree o = tree::Tree::object();
  if (s.cancelled) o["cancelled"] = true;
  if (s.have) o["have"] = true;
  if (!s.ours.empty()) o["ours"] = s.ours;
  if (!s.previous.empty()) o["previous"] = s.previous;
  if (s.taken) o["taken"] = true;
  return tree::WriteJSON(o);
}

State DecodeState(std::string_view json) {
  State s;
  auto t = tree::ReadJSON(json);
  if (!t || !t->is_object()) return s;
  // A member of the wrong type reads as absent, so one bad value does not discard the others.
  auto flag = [&](const char* k) {
    auto it = t->find(k);
    return it != t->end() && it->is_boolean() && it->get<bool>();
  };
  auto text = [&](const char* k) {
    auto it = t->find(k);
    return it != t->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  s.have = flag("have");
  s.previous = text("previous");
  s.taken = flag("taken");
  s.ours = text("ours");
  s.cancelled = flag("cancelled");
  return s;
}

std::unique_ptr<Manager> Manager::Open(std::string path, System& sys, LogFn log) {
  std::unique_ptr<Manager> m(new Manager(std::move(path), sys, std::move(log)));
  if (auto data = safefile::ReadFile(m->path_)) m->st_ = DecodeState(*data);
  if (sys.Supported()) {
    std::lock_guard lock(m->mu_);
    m->Reconcile();
  }
  return m;
}

State Manager::Saved() {
  std::lock_guard lock(mu_);
  return st_;
}

failure::Status Manager::Save() {
  // An empty state is stored as no file; removing a file that is already gone is no error.
  if (st_.Empty()) {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    if (ec) return failure::Fail("remove " + path_ + ": " + ec.message());
    return failure::Ok();
  }
  return safefile::WriteFile(path_, EncodeState(st_), {.mode = 0600, .atomic = false, .sync = false});
}

bool Manager::Reconcile() {
  auto cur = sys_.Current();
  // With the handler unknown, the last confirmed answer stands.
  if (!cur) return st_.taken;
  const std::string id = sys_.ID();
  const bool mine = *cur == id;
  // Switched off before the desktop confirmed: once the registration does arrive, it is handed
  // back.
  if (st_.cancelled) {
    if (mine) {
      if (auto st = sys_.Restore(st_.previous); !st) Log("clash:// links: " + st.error().message);
      st_ = {};
      if (auto st = Save(); !st) Log("clash:// links: " + st.error().message);
    }
    return false;
  }
  if (st_.have && !st_.taken && mine) {
    st_.taken = true;
    if (auto st = Save(); !st) Log("clash:// links: " + st.error().message);
    return true;
  }
  if (st_.taken && !mine && !st_.ours.empty() && *cur == st_.ours) {
    // This program under an id it registered before: register afresh.
    if (sys_.TakeOver()) {
      st_.ours = id;
      if (auto st = Save(); !st) Log("clash:// links: " + st.error().message);
    }
    return true;
  }
  // Another handler was chosen since, so the state is dropped and that choice left alone.
  if (st_.taken && !mine) {
    st_ = {};
    if (auto st = Save(); !st) Log("clash:// links: " + st.error().message);
    return false;
  }
  // Being the handler without a recorded take-over counts as off.
  return mine && st_.taken;
}

bool Manager::On() {
  if (!sys_.Supported()) return false;
  std::lock_guard lock(mu_);
  return Reconcile();
}

failure::Status Manager::Set(bool on) {
  if (!sys_.Supported()) return failure::Fail(std::string(kUnsupported));
  std::lock_guard lock(mu_);
  const bool now = Reconcile();
  if (now == on) {
    // Already off, but a take-over still awaits confirmation; the mark lets Reconcile undo it
    // later.
    if (!on && st_.have && !st_.taken && !st_.cancelled) {
      st_.cancelled = true;
      return Save();
    }
    return failure::Ok();
  }
  return on ? TakeOver() : GiveBack();
}

failure::Status Manager::TakeOver() {
  auto snap = sys_.Snapshot();
  if (!snap) return std::unexpected(snap.error());
  // Saved before the desktop is changed, so the previous handler is still known if the program
  // stops in between.
  st_ = State{.have = true, .previous = *snap, .ours = sys_.ID()};
  if (auto st = Save(); !st) {
    st_ = {};
    return st;
  }
  if (auto st = sys_.TakeOver(); !st) {
    st_ = {};
    if (auto saved = Save(); !saved) Log("clash:// links: could not clear the saved state: " + saved.error().message);
    return st;
  }
  auto cur = sys_.Current();
  if (cur && *cur == sys_.ID()) {
    st_.taken = true;
    return Save();
  }
  // The state stays with have set and taken unset, so a later Reconcile can pick up the
  // confirmation.
  return failure::Fail(std::string(kNotYet));
}

failure::Status Manager::GiveBack() {
  auto cur = sys_.Current();
  if (!cur) return std::unexpected(cur.error());
  // Restores only while this program is the handler, so another program's registration is not
  // overwritten.
  if (*cur == sys_.ID() && st_.have) {
    if (auto st = sys_.Restore(st_.previous); !st) {
      Log("clash:// links: could not put the previous handler back (" + st.error().message +
          "); Ostrel stays registered but ignores them");
    }
  }
  st_ = {};
  return Save();
}

}  // namespace ostrel::clashlink
