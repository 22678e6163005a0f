/*
 * Holds recent events and the notifications derived from them, both in memory and both trimmed
 * from the old end. RecordEventCode is the link between the two: the event is logged first, and
 * the stamped copy is then offered to NoteStore, whose switches and last times decide whether it
 * becomes a notification.
 */
#include "internal/daemon/records/events.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/notify/notify.h"

namespace ostrel::daemon::records {

api::Event EventLog::Add(std::string_view kind, std::string_view text, std::string_view code, api::Args args) {
  api::Event e;
  // The clock runs before the lock is taken; an empty one falls back to the system time.
  e.time = clock_ ? clock_() : core::Instant::Now();
  e.kind = std::string(kind);
  e.text = std::string(text);
  e.code = std::string(code);
  e.args = std::move(args);
  std::lock_guard lock(mu_);
  events_.push_back(e);
  if (events_.size() > kMax) {
    events_ = std::vector<api::Event>(std::make_move_iterator(events_.end() - static_cast<std::ptrdiff_t>(kMax)),
                                      std::make_move_iterator(events_.end()));
  }
  return e;
}

std::vector<api::Event> EventLog::Events(std::int64_t n) const {
  std::lock_guard lock(mu_);
  // Past this check 0 < n < size, so the subtraction below stays inside the vector.
  if (n <= 0 || static_cast<std::size_t>(n) >= events_.size()) return events_;
  return std::vector<api::Event>(events_.end() - n, events_.end());
}

void NoteStore::LoadSettings(std::optional<std::map<std::string, bool>> saved) {
  std::lock_guard lock(mu_);
  settings_ = std::move(saved);
}

void NoteStore::Consider(const api::Event& event) {
  std::lock_guard lock(mu_);
  if (!last_) last_.emplace();
  auto d = notify::Decide(settings_ ? &*settings_ : nullptr, *last_, event.time, event.kind, event.text,
                          event.code, event.args);
  // A suppressed event leaves last_ untouched, so repeats do not extend the quiet time: after a
  // notification at 0 minutes and a repeat at 10, the one at 60 passes.
  if (!d.notify) return;
  (*last_)[d.key] = event.time;
  // Ids start at 1 and are not reused after trimming, which lets callers pass the last id they saw
  // as `since`.
  d.note.id = ++next_id_;
  items_.push_back(std::move(d.note));
  if (items_.size() > kMax) {
    items_ = std::vector<api::Notification>(
        std::make_move_iterator(items_.end() - static_cast<std::ptrdiff_t>(kMax)), std::make_move_iterator(items_.end()));
  }
}

// Locks mu_ itself, so it must not be called with that lock held.
api::Notifications NoteStore::Notifications(std::int64_t since) const {
  api::Notifications out;
  std::lock_guard lock(mu_);
  for (const auto& d : api::kNotificationDefaults) {
    bool on = d.on;
    if (settings_) {
      if (auto it = settings_->find(std::string(d.category)); it != settings_->end()) on = it->second;
    }
    out.settings.emplace(std::string(d.category), on);
  }
  for (const auto& n : items_) {
    if (n.id > since) out.recent.push_back(n);
  }
  return out;
}

api::Result<NoteStore::SetResult> NoteStore::SetNotifications(const std::map<std::string, bool>& settings,
                                                              bool dry_run) {
  // Checks all names before changing anything, so one unknown category rejects the whole request.
  for (const auto& [category, on] : settings) {
    if (api::NotificationDefault(category)) continue;
    std::string suggestion = "categories: ";
    for (std::size_t i = 0; i < api::Categories().size(); ++i) {
      if (i > 0) suggestion += ", ";
      suggestion += api::Categories()[i];
    }
    return std::unexpected(api::NewError(
        api::kBadRequest, fmt::format("unknown notification category {}", strfmt::Quote(category)), suggestion));
  }
  SetResult r;
  if (dry_run) {
    r.answer = Notifications(0);
    for (const auto& [category, on] : settings) r.answer.settings[category] = on;
    return r;
  }
  {
    // This scope ends before Notifications locks the same non-recursive mutex.
    std::lock_guard lock(mu_);
    if (!settings_) settings_.emplace();
    for (const auto& [category, on] : settings) (*settings_)[category] = on;
    // Holds the switches set explicitly, not the defaults: a saved update=false plus a new
    // smart=true gives those two entries.
    r.save = *settings_;
  }
  r.answer = Notifications(0);
  return r;
}

api::Event RecordEventCode(EventLog& log, NoteStore& notes, std::string_view kind, std::string_view code,
                           std::string_view text, const api::Args& args) {
  api::Event e = log.Add(kind, text, code, args);
  notes.Consider(e);
  return e;
}

}  // namespace ostrel::daemon::records
