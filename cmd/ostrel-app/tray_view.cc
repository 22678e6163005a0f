/*
 * Draws tray menu models on the UI thread, at a pace set by how long rebuilding takes. A queued
 * model waits in a single slot under mu_ until the posted draw takes it, decides whether the
 * entries must be recreated, and paints with the lock released. The icon's title and tooltip
 * follow each painted model, even when the rebuild is withheld.
 */
#include "cmd/ostrel-app/tray_view.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace ostrel::app {
namespace {

constexpr auto kMinGap = std::chrono::seconds(3);
constexpr auto kMaxGap = std::chrono::seconds(60);
constexpr auto kSlowRebuild = std::chrono::milliseconds(500);

}  // namespace

TrayView::TrayView(Deps d) : d_(std::move(d)) {}

TrayView::Clock::time_point TrayView::Now() const { return d_.now ? d_.now() : Clock::now(); }

void TrayView::Queue(traymenu::Model m, bool force) {
  {
    std::lock_guard lock(mu_);
    next_ = std::move(m);
    // Force sticks until a draw takes it, so an unforced model replacing a forced one is still
    // drawn as forced.
    force_ = force_ || force;
    if (queued_) return;
    queued_ = true;
  }
  // Posted with mu_ released: a post that runs its argument at once enters Draw, which locks mu_.
  d_.post([this] { Draw(); });
}

void TrayView::Draw() {
  std::unique_lock lock(mu_);
  // A draw entered while Paint runs returns here; the outer loop takes its model on the next pass.
  if (drawing_) return;
  drawing_ = true;
  while (next_) {
    traymenu::Model m = std::move(*next_);
    const bool force = force_;
    next_.reset();
    queued_ = false;
    force_ = false;
    std::string key = m.Shape();
    // Ten times the last rebuild's cost, held within 3 to 60 s: 2 s gives 20 s, 8 s gives 60 s.
    const Clock::duration gap =
        std::clamp<Clock::duration>(cost_ * 10, Clock::duration(kMinGap), Clock::duration(kMaxGap));
    // A withheld model is not kept: the rebuild comes with a later Queue, forced or past the gap.
    const bool rebuild = key != shape_ && (force || built_ == Clock::time_point{} || Now() - built_ >= gap);
    lock.unlock();
    Paint(m, key, rebuild);
    lock.lock();
  }
  drawing_ = false;
}

void TrayView::Paint(const traymenu::Model& m, const std::string& key, bool rebuild) {
  if (rebuild) {
    const auto start = Now();
    d_.menu->Clear();
    items_.clear();
    Add(*d_.menu, m.items);
    d_.menu->Render();
    const auto took = Now() - start;
    if (took > kSlowRebuild && d_.log) {
      d_.log(fmt::format("tray: rebuilding the menu ({} items) took {}ms", items_.size(),
                         std::chrono::round<std::chrono::milliseconds>(took).count()));
    }
    labels_ = m.Labels();
    std::lock_guard lock(mu_);
    shape_ = key;
    // Read after the work, so the gap runs from the end of the rebuild.
    built_ = Now();
    cost_ = took;
  } else {
    bool same_shape;
    {
      std::lock_guard lock(mu_);
      same_shape = key == shape_;
    }
    // A withheld rebuild leaves the old entries, whose actions belong to the
    // old shape: giving them the new labels could run one entry's action
    // under another's label, so they wait for the rebuild.
    const std::vector<std::string> labels = m.Labels();
    if (same_shape && labels.size() == items_.size() && labels.size() == labels_.size()) {
      bool changed = false;
      for (std::size_t i = 0; i < labels.size(); ++i) {
        if (labels[i] == labels_[i]) continue;
        items_[i]->SetLabel(labels[i]);
        labels_[i] = labels[i];
        changed = true;
      }
      if (changed) d_.menu->Render();
    }
  }
  if (m.title != title_) {
    d_.icon->SetTitle(m.title);
    title_ = m.title;
  }
  if (m.tooltip != tip_) {
    d_.icon->SetTooltip(m.tooltip);
    tip_ = m.tooltip;
  }
}

void TrayView::Add(TrayMenu& menu, const std::vector<traymenu::Item>& items) {
  for (const auto& it : items) {
    TrayEntry* e = nullptr;
    if (it.kind == "separator") {
      menu.AddSeparator();
      continue;
    }
    if (it.kind == "submenu") {
      // Submenu entries join items_ depth first; the submenu itself and separators take no slot
      // there.
      Add(*menu.AddSubmenu(it.label), it.items);
      continue;
    }
    if (it.kind == "check") {
      e = menu.AddCheck(it.label, it.checked);
    } else if (it.kind == "radio") {
      e = menu.AddRadio(it.label, it.checked);
    } else {
      e = menu.AddPlain(it.label);
    }
    e->SetDisabled(it.disabled || it.kind == "label");
    items_.push_back(e);
    if (!it.action.kind.empty()) {
      // The action is copied because the entry outlives the model, which Draw drops after
      // painting.
      e->OnClick([click = d_.click, act = it.action] { click(act); });
    }
  }
}

}  // namespace ostrel::app
